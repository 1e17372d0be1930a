// IPMI LED commands: the configuration's raw command line and the OEM drive
// state of servers whose BMC drives the slot LEDs.
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/ipmi.h"
#include "zelkoserver/platform/string_utils.h"

namespace {

constexpr size_t kLineResponse = 256;
constexpr size_t kOemResponse = 20;
// A network function has six bits in IPMI, hence the limit of 63.
constexpr uint8_t kMaxNetfn = 0x3F;

// The remembered server generation and the IPMI connection are process-wide;
// their callers hold different locks (the device lock, the core mutex), so
// this one mutex serialises every command sequence.
std::mutex g_ipmi_mutex;
// Empty until a system information answer has been received, and again after a reset. Access
// requires g_ipmi_mutex.
std::optional<uint8_t> g_generation;

// A number in one of the two forms "0x<hex>" or "<decimal>", else none.
std::optional<uint64_t> parse_number(const std::string& token) {
    // A bare "0x" is too short to count as hex, so it is checked as decimal and refused because of
    // the "x".
    const bool hex = token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X');
    const std::string digits = hex ? token.substr(2) : token;
    // Sixteen hex digits fill exactly 64 bits and sixteen decimal digits fit as well, so the
    // conversion below cannot overflow.
    if (digits.empty() || digits.size() > 16) {
        return std::nullopt;
    }
    for (char ch : digits) {
        const bool ok =
            hex ? std::isxdigit(static_cast<unsigned char>(ch)) != 0 : (ch >= '0' && ch <= '9');
        if (!ok) {
            return std::nullopt;
        }
    }
    // The base is given explicitly so that a leading zero does not mean octal: "010" is 10.
    return std::strtoull(digits.c_str(), nullptr, hex ? 16 : 10);
}

// Sends one command and closes the connection; true when the BMC answered
// with completion code 0.
bool send(uint8_t netfn, uint8_t command, const std::vector<uint8_t>& data, uint8_t* response,
          size_t* length) {
    IpmiRequest r;
    r.netfn = netfn;
    r.command = command;
    r.data = data.data();
    r.length = data.size();
    uint8_t completion = 0;
    const int rc = ipmi_cmdraw(r, response, length, &completion);
    // Closed on failure too, before the result is examined, so each command starts with a new
    // connection. The caller must hold g_ipmi_mutex.
    ipmi_close();
    if (rc < 0 || completion != 0) {
        spdlog::debug("Send IPMI raw command failed. rc = {}, ccode = {}", rc, completion);
        return false;
    }
    return true;
}

}  // namespace

// Runs commands separated by "&". For example, "ipmitool raw 0x06 0x01" becomes network function
// 6, command 1 and no data. The whole line is parsed before anything is sent, so one bad token in
// the last command means that none goes out.
int issue_ipmi_command_line(const std::string& line) {
    std::vector<std::string> commands;
    split_string(line, "&", commands);
    struct Command {
        uint8_t netfn;
        uint8_t command;
        std::vector<uint8_t> data;
    };
    std::vector<Command> parsed;
    for (const auto& text : commands) {
        std::vector<std::string> tokens;
        split_string(text, " ", tokens);
        std::vector<uint64_t> numbers;
        for (const auto& token : tokens) {
            // Only these leading words are skipped, compared by prefix; other words or options
            // make the line invalid.
            if (token.starts_with("ipmitool") || token.starts_with("raw")) {
                continue;
            }
            const auto n = parse_number(token);
            if (!n) {
                spdlog::error("IPMI command line refused: \"{}\" is not a number", token);
                return kErrInvalid;
            }
            numbers.push_back(*n);
        }
        if (numbers.size() < 2) {
            spdlog::error(
                "IPMI command line refused: \"{}\" needs a network function and a command", text);
            return kErrInvalid;
        }
        // Checked before narrowing to a byte, as 0x106 would otherwise turn into 0x06 and reach a
        // different function.
        if (numbers[0] > kMaxNetfn) {
            spdlog::error("IPMI command line refused: network function {:#x} is above {:#x}",
                          numbers[0], kMaxNetfn);
            return kErrInvalid;
        }
        Command c{static_cast<uint8_t>(numbers[0]), 0, {}};
        for (size_t i = 1; i < numbers.size(); ++i) {
            if (numbers[i] > 0xFF) {
                spdlog::error("IPMI command line refused: {} does not fit a byte", numbers[i]);
                return kErrInvalid;
            }
        }
        c.command = static_cast<uint8_t>(numbers[1]);
        for (size_t i = 2; i < numbers.size(); ++i) {
            c.data.push_back(static_cast<uint8_t>(numbers[i]));
        }
        parsed.push_back(std::move(c));
    }
    // Held for the whole line so that a drive state sequence from another thread cannot come
    // between its commands.
    std::lock_guard lock(g_ipmi_mutex);
    bool ok = true;
    for (const auto& c : parsed) {
        uint8_t response[kLineResponse];
        size_t length = sizeof(response);
        // send() stands left of && so that the remaining commands still go out after one has
        // failed; the failure is kept for the return value.
        ok = send(c.netfn, c.command, c.data, response, &length) && ok;
    }
    return ok ? 0 : -5;
}

// Each named pattern has bit 0x0002 set, and all but normal and missing add one more: failure is
// 0x0002 | 0x0020 = 0x0022. Other patterns give 0.
uint16_t dell_state_word(zkapi::LedPattern pattern) {
    switch (pattern) {
        case zkapi::LP_NORMAL:
        case zkapi::LP_MISSING:
            return 0x0002;
        case zkapi::LP_FAILURE:
            return 0x0022;
        case zkapi::LP_REBUILD:
            return 0x0012;
        case zkapi::LP_LOCATE:
            return 0x000A;
        case zkapi::LP_HOTSPARE:
            return 0x0006;
        default:
            return 0x0000;
    }
}

// Makes the next dell_set_drive_state() ask the BMC for the generation again.
void reset_dell_generation() {
    std::lock_guard lock(g_ipmi_mutex);
    g_generation.reset();
}

// Works in three steps under one lock: learn the generation, ask which bay and slot belong to the
// PCI address, then write the state there. Failures are only logged; the result is 0 on every
// path.
int dell_set_drive_state(uint32_t bus, uint32_t device, uint32_t function, uint16_t state) {
    std::lock_guard lock(g_ipmi_mutex);
    uint8_t response[kOemResponse];
    size_t length = sizeof(response);
    if (!g_generation) {
        // Byte 10 is read next, so at least 11 bytes are needed. Nothing is remembered on failure,
        // and the next call asks again.
        if (!send(0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}, response, &length) || length < 11) {
            spdlog::debug("Unable to issue IPMI command GetSystemInfo");
            return 0;
        }
        g_generation = response[10];
    }
    uint8_t g;
    uint8_t h;
    // The generation selects two request bytes, the first for the bay and slot query and the
    // second for the state write. They belong together and must be changed as a pair.
    switch (*g_generation) {
        case 0x10:
        case 0x11:
            g = 0x07;
            h = 0x04;
            break;
        case 0x20:
        case 0x21:
            g = 0x17;
            h = 0x14;
            break;
        case 0x30:
        case 0x31:
        case 0x40:
        case 0x41:
        case 0x50:
        case 0x51:
            g = 0x37;
            h = 0x34;
            break;
        default:
            spdlog::debug("Unable to determine Dell Server type");
            // Forgotten so that an unrecognised value is queried afresh on the next call.
            g_generation.reset();
            return 0;
    }
    // The previous command may have changed the length, so the full buffer size is restored before
    // each send.
    length = sizeof(response);
    const auto b = static_cast<uint8_t>(bus);
    // The usual PCI packing, device in the upper five bits and function in the lower three: device
    // 2, function 1 gives 0x11.
    const auto df = static_cast<uint8_t>(device << 3 | (function & 7));
    // The length test comes before bytes 7 and 8 are read. 0xFF in either one is taken as no bay
    // or slot, and no state is written.
    if (!send(0x30, 0xD5, {0x01, g, 0x06, 0x00, 0x00, 0x00, b, df}, response, &length) ||
        length < 9 || response[7] == 0xFF || response[8] == 0xFF) {
        spdlog::error("Unable to determine bay and slot of device {:x}:{:x}.{:x}", bus, device,
                      function);
        return 0;
    }
    const uint8_t bay = response[7];
    const uint8_t slot = response[8];
    length = sizeof(response);
    // The state goes low byte first, so 0x0022 is sent as 0x22, 0x00. These 12 bytes are then
    // padded with zeros to 20.
    std::vector<uint8_t> data = {0x00,
                                 h,
                                 0x0E,
                                 0x00,
                                 0x00,
                                 0x00,
                                 0x0E,
                                 0x00,
                                 bay,
                                 slot,
                                 static_cast<uint8_t>(state & 0xFF),
                                 static_cast<uint8_t>(state >> 8)};
    data.resize(20, 0x00);
    if (!send(0x30, 0xD5, data, response, &length)) {
        spdlog::error("Unable to set drive state of device {:x}:{:x}.{:x}", bus, device, function);
    }
    return 0;
}
