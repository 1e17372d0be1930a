// A self-encrypting drive's answer as the client receives it: the whole
// receive buffer (at most 4096 bytes) read as the SyncSession answer to
// StartSession, with its status and session number, and as the answer to a
// Set, with its status. The lengths in the headers are the drive's and are
// checked against the bytes received.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zelkoserver/storage/opal/tests/opal_test_bytes.h"
#include "zelkoserver/storage/opal/opal_packet.h"

namespace {

// A response packet around `payload`, as a drive sends it.
std::string packet(const std::string& payload) {
    const auto bytes = opal_test::response_packet(
        std::vector<uint8_t>(payload.begin(), payload.end()), 0);
    return std::string(bytes.begin(), bytes.end());
}

std::string hex_bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

}  // namespace

namespace zelko::fuzz {

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    out.push_back({"sync_session",
                   packet(hex_bytes({0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0,
                                     0, 0xFF, 0x03, 0xF0, 0x84, 0, 0, 1, 1, 0x84, 0, 0, 0x10,
                                     0x02, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}))});
    out.push_back({"set_answer", packet(hex_bytes({0xF0, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1}))});
    out.push_back({"set_refused", packet(hex_bytes({0xF0, 0xF1, 0xF9, 0xF0, 1, 0, 0, 0xF1}))});
    return out;
}

}  // namespace zelko::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> received(data, data + std::min<size_t>(size, 4096));
    COpalSessionResp session(received.data(), received.size());
    (void)session.GetStatus();
    (void)session.GetTsn(257);
    COpalMethodResp method(received.data(), received.size());
    (void)method.GetStatus();
    return 0;
}
