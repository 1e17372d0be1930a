#pragma once
// A virtual drive: a contiguous range of its group's blocks that the kernel
// driver presents as one NVMe namespace. The group holds its virtual drives by
// value and is the only one that creates and destroys them (create_vd,
// delete_vd); the record here keeps what names the drive (ids, identity texts,
// its Windows disk) and its range.
//
// Locking: none of its own. Every caller holds the storage core's mutex.
#include <cstdint>
#include <memory>
#include <string>

#include "zelkoapi_private.pb.h"

class ZelkoDriveGroup;
class ZelkoHandle;

// Identity text lengths the kernel payload has room for.
inline constexpr size_t kVdNqnMax = 222;
inline constexpr size_t kVdModelMax = 40;
inline constexpr size_t kVdSerialMax = 20;
inline constexpr size_t kVdFwRevMax = 8;

// The stored path of a virtual drive whose disk was looked for and not found.
inline constexpr const char* kNoDevPath = "N/A";

class ZelkoVirtualDrive {
  public:
    ZelkoVirtualDrive(ZelkoDriveGroup* group, const zkapi::VirtualDriveConfig& config,
                      std::shared_ptr<ZelkoHandle> kernel_handle);
    ZelkoVirtualDrive(const ZelkoVirtualDrive&) = delete;
    ZelkoVirtualDrive& operator=(const ZelkoVirtualDrive&) = delete;

    // The Windows path of its disk: the stored one, or else the one the
    // system finds for its NQN now ("N/A" when no disk carries it).
    std::string dev_path() const;
    // Stores the path found for its NQN when none is stored yet.
    void refresh_dev_path();

    ZelkoDriveGroup* dg;
    int32_t dg_id;
    int32_t vd_id;
    uint32_t id_word;  // (dg_id << 16) | vd_id, names it in the kernel commands
    uint64_t block_offset;
    uint64_t block_num;
    std::string nqn;
    std::string model;
    std::string serial;
    std::string fw_rev;
    std::shared_ptr<ZelkoHandle> kernel;
    bool started = false;
    int32_t cache_dg_vd_id;
    ZelkoVirtualDrive* cache_vd = nullptr;
    ZelkoVirtualDrive* cached_vd = nullptr;
    // "\\.\PHYSICALDRIVEn" of its disk; empty or "N/A" until it is found.
    std::string stored_dev_path;
    bool stripe_cache_active = false;
};
