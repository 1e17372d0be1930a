// A self-encrypting drive's Level 0 Discovery answer as the client receives
// it: up to 2048 bytes, walked descriptor by descriptor under the drive's own
// parameter length and descriptor lengths.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zelkoserver/storage/opal/opal_device.h"

namespace {

// One feature descriptor of a seed: the 16-bit feature code and the bytes that follow its
// four-byte header. The data must stay within 255 bytes, as its length is written as one byte.
struct FeatureSeed {
    uint16_t code;
    std::vector<uint8_t> data;
};

// Appends the descriptors to a 48-byte zero header and fills in the length last, when the total is
// known. For opal2_locked that is 48 + 16 + 16 + 20 = 100 bytes.
std::string discovery_answer(const std::vector<FeatureSeed>& features) {
    std::string out(48, '\0');
    for (const auto& f : features) {
        out += static_cast<char>(f.code >> 8);
        out += static_cast<char>(f.code);
        out += static_cast<char>(0x10);
        out += static_cast<char>(f.data.size());
        out.append(f.data.begin(), f.data.end());
    }
    // The big-endian length does not count its own four bytes, so an answer of 100 bytes stores
    // 96, as 00 00 00 60.
    const auto length = static_cast<uint32_t>(out.size() - 4);
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<char>(length >> (24 - 8 * i));
    }
    return out;
}

// The ComID goes in high byte first, so 0x07FE becomes 07 FE. The size must be at least 4, because
// d[3] is written without a check.
std::vector<uint8_t> ssc_data(uint16_t com_id, size_t size) {
    std::vector<uint8_t> d(size, 0);
    d[0] = static_cast<uint8_t>(com_id >> 8);
    d[1] = static_cast<uint8_t>(com_id);
    d[3] = 1;
    return d;
}

}  // namespace

namespace zelko::fuzz {

std::vector<Seed> seeds() {
    const std::vector<uint8_t> tper = {0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> locked = {0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<Seed> out;
    out.push_back({"opal2_locked", discovery_answer({{0x0001, tper},
                                                     {0x0002, locked},
                                                     {0x0203, ssc_data(0x1000, 16)}})});
    out.push_back({"every_ssc", discovery_answer({{0x0001, tper},
                                                  {0x0002, locked},
                                                  {0x0100, ssc_data(0x07FE, 16)},
                                                  {0x0200, ssc_data(0x0FF0, 12)},
                                                  {0x0203, ssc_data(0x1000, 16)}})});
    // A descriptor without data still takes its four header bytes, so the locked one starts at
    // offset 52.
    out.push_back({"first_length_zero", discovery_answer({{0x0001, {}}, {0x0002, locked}})});
    return out;
}

}  // namespace zelko::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // TakeDiscovery gets no length, so it is handed a full-size buffer: a short input is padded
    // with zeros and a long one is cut.
    uint8_t answer[kOpalDiscoverySize] = {};
    std::memcpy(answer, data, std::min<size_t>(size, sizeof answer));
    CZelkoOpalDevice device(nullptr, 0, 10);
    device.TakeDiscovery(answer);
    (void)device.IsLocked();
    (void)device.GetBaseComId();
    return 0;
}
