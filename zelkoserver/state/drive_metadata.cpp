#include "zelkoserver/state/drive_metadata.h"

#include <cstring>
#include <limits>

#include <spdlog/spdlog.h>
#include <zlib.h>

uint32_t meta_crc32(const void* data, size_t length) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const auto* bytes = static_cast<const Bytef*>(data);
    // zlib takes at most 4 GiB - 1 bytes per call.
    while (length > 0) {
        const uInt part =
            static_cast<uInt>(std::min<size_t>(length, std::numeric_limits<uInt>::max()));
        crc = crc32(crc, bytes, part);
        bytes += part;
        length -= part;
    }
    return static_cast<uint32_t>(crc);
}

MetaHeaderBlock build_meta_header(uint64_t uuid_low, uint64_t uuid_high, const std::string& config,
                                  uint64_t time) {
    MetaHeader header{};
    std::memcpy(header.magic, kMetaMagic, sizeof(header.magic));
    header.version = kMetaHeaderVersion;
    header.time = time;
    header.uuid_low = uuid_low;
    header.uuid_high = uuid_high;
    header.config_length = static_cast<uint32_t>(config.size());
    header.config_crc = meta_crc32(config.data(), config.size());
    header.header_crc = meta_crc32(&header, offsetof(MetaHeader, header_crc));
    MetaHeaderBlock block{};
    std::memcpy(block.data(), &header, sizeof(header));
    return block;
}

MetaHeaderCheck check_meta_header(const uint8_t* bytes, uint64_t uuid_low, uint64_t uuid_high,
                                  MetaCopyInfo* copy) {
    MetaHeader header;
    std::memcpy(&header, bytes, sizeof(header));
    if (std::memcmp(header.magic, kMetaMagic, sizeof(header.magic)) != 0) {
        return MetaHeaderCheck::kNoMagic;
    }
    if (header.legacy_length != 0) {
        copy->length = header.legacy_length;
        copy->crc = 0;
        return MetaHeaderCheck::kLegacy;
    }
    if (header.version != kMetaHeaderVersion) {
        return MetaHeaderCheck::kBadVersion;
    }
    if (meta_crc32(bytes, offsetof(MetaHeader, header_crc)) != header.header_crc) {
        return MetaHeaderCheck::kBadChecksum;
    }
    if (header.uuid_low != uuid_low || header.uuid_high != uuid_high) {
        return MetaHeaderCheck::kForeign;
    }
    copy->length = header.config_length;
    copy->crc = header.config_crc;
    return MetaHeaderCheck::kValid;
}

int write_pd_metadata(PhysicalDriveConfigSource& drive, const MetaHeaderBlock& header,
                      const std::string& config) {
    const int32_t pd_id = drive.config_fields().pd_id;
    const MetaRegion& region = kMetaRegions[kMetaConfigRegion];
    if (config.size() > region.size) {
        spdlog::warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id, region.name,
                     config.size(), region.size);
        return kMetaTooLarge;
    }
    // The copy goes first: until the new header is written, the old header's
    // checksum no longer matches the region, so a torn save is seen as such
    // and never as a header that describes a copy that is not there.
    int rc = drive.write_metadata(kMetaConfigRegion, config.data(), config.size());
    if (rc < 0) {
        spdlog::error("Failed to write config to PD{} ", pd_id);
        return rc;
    }
    rc = drive.write_metadata(kMetaHeaderRegion, header.data(), header.size());
    if (rc < 0) {
        spdlog::error("Failed to write meta header to PD{} ", pd_id);
        return rc;
    }
    spdlog::debug("PD{}: metadata updated successfully", pd_id);
    return 0;
}
