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
#include "zelkoserver/platform/storage_records.h"

class ZelkoDriveGroup;
class ZelkoHandle;

// Identity text lengths the kernel payload has room for.
inline constexpr size_t kVdNqnMax = 222;
inline constexpr size_t kVdModelMax = 40;
inline constexpr size_t kVdSerialMax = 20;
inline constexpr size_t kVdFwRevMax = 8;

// The stored path of a virtual drive whose disk was looked for and not found.
inline constexpr const char* kNoDevPath = "N/A";
// The path shown for a volume that serves as another's stripe cache.
inline constexpr const char* kStripeCachePath = "= Stripe Cache =";

// The optimal transfer in 4 KiB blocks the kernel driver is told for a
// volume of a group of `n` members with `parity` parity members.
uint32_t vd_transfer_hint(int32_t mode, uint32_t n, uint32_t parity);
// The unit shift e for transfer hint `x`: 5 below 256, else floor(log2 x) - 2,
// at most 9.
uint8_t vd_unit_shift(uint32_t x);
// The EUI-64 and NGUID made from a serial read as a hexadecimal 64-bit
// number; a serial that does not read as one gives 0 (logged).
void vd_eui64_nguid(const std::string& serial, uint8_t (&eui64)[8], uint8_t (&nguid)[16]);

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
    // The path the management replies show: "= Stripe Cache =" for a volume
    // that serves as a stripe cache, the mapped device (or nothing) for a
    // cached one, else the stored path (`stored_only`) or dev_path().
    std::string display_dev_path(bool stored_only) const;
    // Erases the partition tables of its disk (logged, not answered).
    void clean_layout() const;
    // Turns its disk's read and write caches on (logged, not answered).
    void enable_write_back() const;

    // Presents it in the kernel driver when its group is active and not
    // zero-filling (otherwise 0 without a command); 0 or the command's error.
    int start();
    // Removes it from the kernel driver; 0 without a command when it never
    // started. `started` stays when the command fails.
    int stop();
    // Refreshes the kernel driver's health flag of a started volume.
    int resume();
    // The state of its stripe cache when that is not optimal, else its
    // group's.
    int32_t state() const;
    // 0 when it may be removed, -16 when it is busy (a paired volume: while
    // its mapped device is open or its open count cannot be read).
    int check() const;
    // Stripe cache, called on the cached volume. Sets up the mapped device
    // in front of it once both disks are found (up to six tries a second
    // apart, -19 after), zeroing the start of the cache disk first with
    // `wipe`; 0, -22 when the pair is not set or not started, or the failing
    // step's negative answer.
    int setup_stripe_cache(bool wipe);
    // Starts writing the cache's dirty blocks back; 0 or the command's error.
    int start_cache_flush();
    // The written-back fraction of the dirty blocks (1.0 without a cache);
    // 0, -22 for an answer that does not parse, or the command's error.
    int cache_flush_progress(float& progress) const;
    // Removes the mapped device; with `wait` only once every dirty block is
    // written back (-11 before; the fraction goes to `progress` when given).
    // 0 when none is set up, else the platform's answer.
    int remove_stripe_cache(bool wait, float* progress);
    // Logs when a volume is removed while still presented.
    void destroy_running() const;
    // The payload start sends.
    VdCreateParams create_params() const;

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

  private:
    // "dg<g>vd<v>" and "/dev/mapper/dg<g>vd<v>": the device its stripe cache
    // maps it to.
    std::string mapped_device_name() const;
    std::string mapped_device_path() const;
    // The dirty total and the written-back count the cache reports; 0, -22
    // when the answer does not parse or the total is 0, or the command's
    // error.
    int cache_flush_counts(uint64_t& total, uint64_t& done) const;
    // The busy check of a paired volume: 0 when the mapped device is not set
    // up or nobody has it open, else -16.
    int open_count_check() const;
    // Opens its disk for reading and writing and hands the handle to `send`;
    // a disk that does not open is logged and `send` is not called.
    template <typename Send>
    void with_disk(Send send) const;
};
