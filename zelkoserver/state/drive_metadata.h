#pragma once
// The metadata area of a member drive: a 4096-byte header block that ties the
// drive to a configuration and carries checksums, then the serialised
// configuration itself. All integers are little-endian.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "zelkoserver/state/config_source.h"

struct MetaRegion {
    const char* name;
    uint64_t offset;  // within the metadata area
    uint64_t size;
};

inline constexpr MetaRegion kMetaRegions[2] = {
    {"ZELKO_META_HEADER", 0, 4096},
    {"ZELKO_META_CONFIG", 4096, 0x200000},
};

inline constexpr char kMetaMagic[16] = "ZelkoWare Magic";
inline constexpr uint64_t kMetaHeaderVersion = 1;

#pragma pack(push, 1)
struct MetaHeader {
    char magic[16];
    uint32_t legacy_length;  // non-zero only in headers of the older format
    uint32_t reserved;
    uint64_t version;
    uint64_t time;  // seconds since 1970-01-01 00:00 UTC; informative
    uint64_t uuid_low;
    uint64_t uuid_high;
    uint32_t config_length;
    uint32_t config_crc;
    uint32_t header_crc;  // CRC-32 of bytes 0..63
    uint8_t zero[4096 - 68];
};
#pragma pack(pop)
static_assert(sizeof(MetaHeader) == 4096);
static_assert(offsetof(MetaHeader, legacy_length) == 16);
static_assert(offsetof(MetaHeader, version) == 24);
static_assert(offsetof(MetaHeader, time) == 32);
static_assert(offsetof(MetaHeader, uuid_low) == 40);
static_assert(offsetof(MetaHeader, uuid_high) == 48);
static_assert(offsetof(MetaHeader, config_length) == 56);
static_assert(offsetof(MetaHeader, config_crc) == 60);
static_assert(offsetof(MetaHeader, header_crc) == 64);

using MetaHeaderBlock = std::array<uint8_t, 4096>;

// CRC-32 as zlib computes it, started from 0.
uint32_t meta_crc32(const void* data, size_t length);

// The header of one save: magic, version 1, `time`, the identity, the length
// and CRC-32 of `config`, then the CRC-32 of bytes 0..63.
MetaHeaderBlock build_meta_header(uint64_t uuid_low, uint64_t uuid_high, const std::string& config,
                                  uint64_t time);

// What a header block says about the drive's copy.
enum class MetaHeaderCheck {
    kValid,   // current format; length and CRC of the copy are set
    kLegacy,  // older format; only the length is set, nothing is checked
    kNoMagic,
    kBadVersion,
    kBadChecksum,
    kForeign,  // belongs to another configuration
};

struct MetaCopyInfo {
    uint32_t length = 0;
    uint32_t crc = 0;
};

MetaHeaderCheck check_meta_header(const uint8_t* header, uint64_t uuid_low, uint64_t uuid_high,
                                  MetaCopyInfo* copy);

// The metadata write of one drive for one save: the copy first, then the
// header that describes it. The length is checked before anything is written,
// so a copy that does not fit leaves the drive's previous metadata whole. Answers 0 or the negative
// result of the failed write (-132 when the copy is too large).
int write_pd_metadata(PhysicalDriveConfigSource& drive, const MetaHeaderBlock& header,
                      const std::string& config);

inline constexpr int kMetaTooLarge = -132;
