// virtport's service requests as the bound service process sends them through
// the kernel interface: any command code, header, lengths and payload, one
// request after another, on a driver with two drive groups (one holding a
// virtual drive) over four registered member drives. Each input starts from a
// freshly loaded driver, so an input replays alone.
//
// The request buffer is exactly as large as the larger of the two lengths, as
// the I/O manager's system buffer is, so a read or write beyond it is seen.
#include <zelkodriver_dll.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/storport_host.h"
#include "sim/zelkodriver/control.h"
#include "zelkodriver/windows/virtport/virtport.h"

namespace {

namespace storport = sim::kernel::storport;

constexpr char kServiceImage[] = "C:\\Program Files\\OrvexRAID\\zelko_server.exe";
constexpr ULONG kCreateGroup = 0x42430;
constexpr ULONG kAttachDrive = 0x42438;

// The command codes the driver serves: 0x42400 to 0x42488 in steps of four,
// then the port and configuration-space commands.
std::vector<ULONG> command_codes() {
    std::vector<ULONG> codes;
    for (ULONG code = 0x42400; code <= 0x42488; code += 4) {
        codes.push_back(code);
    }
    for (ULONG code = 0x43444; code <= 0x43450; code += 4) {
        codes.push_back(code);
    }
    return codes;
}

void put(std::vector<UCHAR>& bytes, size_t at, const void* value, size_t size) {
    std::memcpy(bytes.data() + at, value, size);
}

std::vector<UCHAR> create_group(ULONG dg, std::initializer_list<USHORT> drives) {
    std::vector<UCHAR> p(160, 0);
    const ULONG64 blocks = 1 << 20;
    const ULONG state_word = 1, raid_mode = 5;
    put(p, 0, &dg, 4);
    put(p, 8, &blocks, 8);
    p[16] = 1;
    p[17] = static_cast<UCHAR>(drives.size());
    put(p, 20, &state_word, 4);
    put(p, 24, &raid_mode, 4);
    size_t i = 0;
    for (USHORT drive : drives) {
        const ULONG pair = ULONG(drive) << 16 | 2;  // usable member
        put(p, 28 + 4 * i++, &pair, 4);
    }
    return p;
}

std::vector<UCHAR> attach_drive(ULONG dg, ULONG vd) {
    std::vector<UCHAR> p(392, 0);
    const ULONG64 offset = 4096, size = 8192;
    const ULONG direct_reads = 1, granularity = 3, bounce = 1;
    put(p, 0, &offset, 8);
    put(p, 8, &size, 8);
    put(p, 16, &dg, 4);
    put(p, 20, &vd, 4);
    put(p, 24, &direct_reads, 4);
    put(p, 32, &granularity, 4);
    std::memcpy(p.data() + 68, "nqn.2026-01.com.zelko.sim:vd", 28);
    std::memcpy(p.data() + 291, "MODEL", 5);
    std::memcpy(p.data() + 331, "SERIAL", 6);
    std::memcpy(p.data() + 351, "FW01", 4);
    p[383] = 5;
    put(p, 384, &bounce, 4);
    return p;
}

// One request: the header (total length, code, payload length), the payload,
// the lengths the caller passes.
struct Request {
    ULONG code = 0;
    ULONG input_length = 0;
    ULONG output_length = 0;
    ULONG header_length = 0;
    ULONG payload_length = 0;
    std::string payload;
};

NTSTATUS send(storport::Adapter* adapter, const Request& r) {
    std::vector<UCHAR> buffer(std::max<size_t>({r.input_length, r.output_length, 1}), 0);
    const ULONG header[3] = {r.header_length, r.code, r.payload_length};
    std::memcpy(buffer.data(), header, std::min<size_t>(sizeof(header), r.input_length));
    if (r.input_length > sizeof(header)) {
        std::memcpy(buffer.data() + sizeof(header), r.payload.data(),
                    std::min<size_t>(r.payload.size(), r.input_length - sizeof(header)));
    }
    ULONG_PTR information = 0;
    return storport::service_request(adapter, buffer.data(), r.input_length, r.output_length,
                                     &information);
}

Request framed(ULONG code, const std::vector<UCHAR>& payload) {
    Request r;
    r.code = code;
    r.input_length = static_cast<ULONG>(payload.size() + 16);
    r.header_length = r.input_length;
    r.payload_length = static_cast<ULONG>(payload.size() + 4);
    r.payload.assign(payload.begin(), payload.end());
    return r;
}

// The input form of one request; writes and reads the same fields as
// read_request.
void write_request(zelko::fuzz::InputWriter& w, uint8_t selector, const Request& r) {
    w.u8(selector);
    if (selector >= 0xF0) {
        w.u32(r.code);
    }
    w.u16(static_cast<uint16_t>(r.input_length)).u16(static_cast<uint16_t>(r.output_length));
    w.u8(0);  // header words as framed
    w.chunk(r.payload);
}

Request read_request(zelko::fuzz::InputReader& in, const std::vector<ULONG>& codes) {
    Request r;
    const uint8_t selector = in.u8();
    r.code = selector < 0xF0 ? codes[selector % codes.size()] : in.u32();
    r.input_length = in.u16() % 8193;
    r.output_length = in.u16() % 8193;
    const uint8_t framing = in.u8();
    r.header_length = (framing & 1) != 0 ? in.u32() : r.input_length;
    r.payload_length = (framing & 2) != 0 ? in.u32() : (r.input_length >= 16 ? r.input_length - 16 : 0);
    r.payload = in.chunk();
    return r;
}

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(what);
    }
}

}  // namespace

namespace zelko::fuzz {

std::vector<Seed> seeds() {
    const auto codes = command_codes();
    std::vector<Seed> out;
    // One valid request of each command, on the groups and drive in place.
    for (size_t i = 0; i < codes.size(); ++i) {
        std::vector<UCHAR> payload(400, 0);
        if (codes[i] == kCreateGroup) {
            payload = create_group(2, {0, 1});
        } else if (codes[i] == kAttachDrive) {
            payload = attach_drive(1, 0);
        }
        Request r = framed(codes[i], payload);
        r.output_length = 4096;
        InputWriter w;
        write_request(w, static_cast<uint8_t>(i), r);
        char name[32];
        std::snprintf(name, sizeof(name), "command-%05x", static_cast<unsigned>(codes[i]));
        out.push_back({name, w.str()});
    }
    return out;
}

}  // namespace zelko::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<ULONG> codes = command_codes();
    sim::Faults::reset();
    sim::Clock::use_virtual(true);
    // The input's requests come from a thread of the simulated machine (the
    // service's): while it works, time holds still, as it does for any
    // running thread. Unregistered, it would leave the machine looking idle,
    // and the driver's threads with timed waits (the controller monitor's
    // one-second tick) would spin through virtual time for as long as each
    // request takes in real time.
    sim::Clock::Thread service_thread;
    sim::kernel::reset();
    sim::zelkodriver::reset();
    virtport::ResetDriverGlobals();
    // Two processors: the drive attached below starts a retry thread per
    // processor and the end of the input stops them, and under the
    // sanitizers thread start and exit cost more than the requests.
    sim::kernel::set_processor_count(2, 1);

    const auto loaded = sim::kernel::load_driver("virtport", virtport::DriverEntry);
    check(loaded.status == STATUS_SUCCESS, "virtport does not load");
    storport::Adapter* adapter = storport::add_adapter(loaded.driver);
    check(adapter != nullptr, "virtport's adapter does not start");
    PEPROCESS service = sim::kernel::create_process(kServiceImage);
    sim::kernel::set_default_process(service);

    // Four member drives on the member driver, two groups, one drive.
    PDRIVER_OBJECT members = sim::kernel::create_driver_object("\\Driver\\zelkonvme");
    for (LONG id = 0; id < 4; ++id) {
        PDEVICE_OBJECT device = nullptr;
        check(IoCreateDevice(members, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &device) ==
                  STATUS_SUCCESS,
              "no member device");
        device->StackSize = 4;
        UCHAR record[ZELKO_PCI_NVME_RECORD_SIZE] = {};
        std::memcpy(record + ZELKO_PCI_NVME_QP_ID_OFFSET, &id, 4);
        const std::string nqn = "nqn.2026-01.com.zelko.sim:member-" + std::to_string(id);
        std::memcpy(record + ZELKO_PCI_NVME_NQN_OFFSET, nqn.data(), nqn.size());
        std::memcpy(record + ZELKO_PCI_NVME_DEVICE_OFFSET, &device, sizeof(device));
        check(zelko_register_pci_nvme(record, 0) == STATUS_SUCCESS, "member not registered");
    }
    check(send(adapter, framed(kCreateGroup, create_group(0, {0, 1, 2}))) == STATUS_SUCCESS,
          "group 0 not created");
    check(send(adapter, framed(kCreateGroup, create_group(1, {3}))) == STATUS_SUCCESS,
          "group 1 not created");
    check(send(adapter, framed(kAttachDrive, attach_drive(0, 0))) == STATUS_SUCCESS,
          "drive not attached");

    zelko::fuzz::InputReader in(data, size);
    for (int n = 0; n < 64 && !in.empty(); ++n) {
        (void)send(adapter, read_request(in, codes));
    }

    sim::kernel::set_default_process(nullptr);
    storport::remove_adapter(adapter);
    sim::kernel::unload_driver(loaded.driver);
    sim::kernel::reset();
    return 0;
}
