#pragma once
// What the configuration store reads of the live storage objects and what it
// asks of a drive. The physical drive, drive group and virtual drive classes
// implement these; the store knows the objects only through them, so the
// interface sits with the store, below the objects that implement it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Metadata regions of a drive (the area behind its usable sectors).
enum MetaRegionIndex : int {
    kMetaHeaderRegion = 0,
    kMetaConfigRegion = 1,
};

class PhysicalDriveConfigSource {
  public:
    // The drive's fields as the store copies them into its record.
    struct Fields {
        int32_t pd_id = -1;
        int32_t dg_id = -1;
        std::string guid;
        int32_t pd_type = 0;  // zkapi::PhysicalDriveType
        uint32_t flags = 0;   // zkapi::PhysicalDriveFlag bits
        int32_t state = 0;    // zkapi::PhysicalDriveState
        uint64_t rebuild_pos = ~0ULL;
        uint32_t timeout_ms = 0;
        uint64_t usable_sectors = 0;  // 512-byte sectors lent to drive groups
        uint64_t slot_bdf = 0;        // PCI address of the drive's slot
    };

    virtual ~PhysicalDriveConfigSource() = default;

    virtual Fields config_fields() const = 0;
    virtual bool is_rotational() = 0;
    // Writes `length` bytes at the start of metadata region `region`: 0, or a
    // negative error (-132 when the length exceeds the region's size).
    virtual int write_metadata(int region, const void* buffer, uint64_t length) = 0;
};

class DriveGroupConfigSource {
  public:
    struct Fields {
        int32_t dg_id = -1;
        uint32_t flags = 0;         // zkapi::DriveGroupFlag bits
        int32_t rebuild_speed = 0;  // zkapi::RebuildSpeed
        uint64_t sync_pos = 0;
    };

    virtual ~DriveGroupConfigSource() = default;

    virtual Fields config_fields() const = 0;
    // The member drives in member order.
    virtual std::vector<std::shared_ptr<PhysicalDriveConfigSource>> config_members() const = 0;
    // The serial number of volume `vd_id` with `block_count` blocks: 16
    // upper-case hexadecimal digits.
    virtual std::string make_identity(int32_t vd_id, uint64_t block_count) const = 0;
};

class VirtualDriveConfigSource {
  public:
    struct CacheLink {
        int32_t dg_id;
        int32_t vd_id;
    };
    struct Fields {
        int32_t dg_id = -1;
        int32_t vd_id = -1;
        std::optional<CacheLink> cache;  // the cache volume placed in front of it
        bool exported = false;
    };

    virtual ~VirtualDriveConfigSource() = default;

    virtual Fields config_fields() const = 0;
};
