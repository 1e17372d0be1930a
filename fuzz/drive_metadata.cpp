// The metadata area read back from a member drive: the 4096-byte header block,
// then the configuration copy it describes. The header is checked against the
// identity of the running configuration; the copy is read no further than the
// header's length, the region and the bytes read, and parsed when its
// checksum matches.
#include <algorithm>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "fuzz/proto_bytes.h"
#include "zelkoapi_private.pb.h"
#include "zelkoserver/state/drive_metadata.h"

namespace {

constexpr uint64_t kUuidLow = 0x1122334455667788ULL;
constexpr uint64_t kUuidHigh = 0x99AABBCCDDEEFF00ULL;

zkapi::ZelkoConfig config_copy() {
    zkapi::ZelkoConfig c;
    c.set_config_ver(4);
    c.set_uuid_low(kUuidLow);
    c.set_uuid_high(kUuidHigh);
    c.set_config_epoch(3);
    auto& pd = (*c.mutable_pd_map_v3())[0];
    pd.set_guid("nqn.member-0");
    pd.set_pd_type(zkapi::PDT_NVME_PCI);
    auto& group = (*c.mutable_dg_map())[0];
    group.set_mode(zkapi::DGM_RAID0);
    (*group.mutable_physical_drives_map())[0] = "nqn.member-0";
    return c;
}

std::string area(const MetaHeaderBlock& header, const std::string& copy) {
    return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + copy;
}

}  // namespace

namespace zelko::fuzz {

std::vector<Seed> seeds() {
    const std::string copy = stable_bytes(config_copy());
    std::vector<Seed> out;
    out.push_back({"current", area(build_meta_header(kUuidLow, kUuidHigh, copy, 1700000000), copy)});
    out.push_back({"foreign", area(build_meta_header(1, 2, copy, 1700000000), copy)});
    // The older header: magic, then the copy's length, nothing checked.
    MetaHeaderBlock legacy{};
    std::memcpy(legacy.data(), kMetaMagic, sizeof(kMetaMagic));
    const uint32_t length = static_cast<uint32_t>(copy.size());
    std::memcpy(legacy.data() + offsetof(MetaHeader, legacy_length), &length, sizeof(length));
    out.push_back({"legacy", area(legacy, copy)});
    return out;
}

}  // namespace zelko::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MetaHeaderBlock header{};
    std::memcpy(header.data(), data, std::min(size, header.size()));
    const uint8_t* copy = data + std::min(size, header.size());
    const size_t copy_read = size - std::min(size, header.size());

    MetaCopyInfo info;
    const MetaHeaderCheck check = check_meta_header(header.data(), kUuidLow, kUuidHigh, &info);
    if (check != MetaHeaderCheck::kValid && check != MetaHeaderCheck::kLegacy) {
        return 0;
    }
    const uint64_t region = kMetaRegions[1].size;
    if (info.length > region || info.length > copy_read) {
        return 0;
    }
    if (check == MetaHeaderCheck::kValid && meta_crc32(copy, info.length) != info.crc) {
        return 0;
    }
    zkapi::ZelkoConfig config;
    if (config.ParseFromArray(copy, static_cast<int>(info.length))) {
        (void)zelko::fuzz::stable_bytes(config);
    }
    return 0;
}
