#pragma once
// The base of every drive the service can put into a drive group: one object
// per configured drive record, for as long as the record exists. The kinds
// (NVMe on PCI Express, fabric, SCSI, block device, placeholder) derive from
// it and differ only through the virtual operations below.
//
// State: `state` is never set directly. Every change of `flags` (group
// membership, markers, rebuild) ends in `update_state`, which derives it:
//
//   event -1 (drive gone)     -> PDS_MISSING, whatever the flags say
//   event  1 (drive is back)  -> the flags decide again
//   then, unless missing, first matching row:
//     PDF_DISABLED                 -> PDS_OFFLINE
//     PDF_USED + PDF_ERROR         -> PDS_FAILED
//     PDF_USED + PDF_DEGRADED      -> PDS_REBUILD
//     PDF_USED                     -> PDS_ONLINE
//     PDF_ERROR                    -> PDS_UNCONFIGURED_BAD
//     otherwise                    -> PDS_UNCONFIGURED_GOOD
//
// PDS_UNKNOWN holds only before the first derivation; PDS_FOREIGN is never
// derived. A missing drive stays missing through event 0. Every derivation
// refreshes the drive's IPC page entries (when it has an instance) and pushes a
// ZELKO_PD change; a changed state also updates the LED and records an event.
//
// Locking: the drive has no lock of its own. Every caller holds the storage
// core's mutex; the parallel tasks the core starts under it (bring-up,
// metadata writes, resets, flushes) each work on a different drive.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "zelkoapi_private.pb.h"
#include "zelkoapi_public.pb.h"
#include "zelkoserver/gpu/gpu_device_memory.h"
#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/platform/storage_records.h"
#include "zelkoserver/state/config_source.h"
#include "zelkoserver/state/event_catalogue.h"

class DMASpace;
class GPUDevice;
class ResourceUpdateNotifier;
class ZelkoHandle;
struct IPCPage;

// PCI address: function in bits 0..7, device 8..15, bus 16..23, segment
// 24..40. A slot address whose low 32 bits are all ones is unknown.
inline constexpr uint64_t kUnknownSlotBdf = 0xFFFFFFFFull;
inline constexpr uint64_t kUnknownDevBdf = ~0ull;
inline constexpr uint64_t kNoRebuild = ~0ull;

// What `update_state` and the operations ending in it answer.
enum PdChange : uint8_t {
    kPdUnchanged = 0,
    kPdChanged = 1,         // neither side of the change is healthy, or both are
    kPdBecameHealthy = 2,   // into online or rebuild
    kPdBecameUnhealthy = 3  // out of online or rebuild
};

// Answer of `check_metadata` when the drive's copy cannot be used.
inline constexpr uint8_t kMetaCheckFailed = 234;

class ZelkoPhysicalDrive : public PhysicalDriveConfigSource {
  public:
    ZelkoPhysicalDrive(std::shared_ptr<ZelkoHandle> kernel_handle,
                       std::shared_ptr<DMASpace> dma_space, std::shared_ptr<GPUDevice> gpu_device,
                       std::shared_ptr<ZelkoLedManager> led_manager, IPCPage* ipc_page,
                       const zkapi::PhysicalDriveConfig& config);
    ~ZelkoPhysicalDrive() override;
    ZelkoPhysicalDrive(const ZelkoPhysicalDrive&) = delete;
    ZelkoPhysicalDrive& operator=(const ZelkoPhysicalDrive&) = delete;

    // Virtual operations; the kinds override them.
    virtual GPUDeviceMemory doorbell_memory() = 0;
    virtual int32_t doorbell_stride() = 0;
    bool is_rotational() override = 0;
    virtual void setup_doorbell_forwarding() {}
    virtual void unmap_doorbell() {}
    virtual void update_led() {}
    virtual int reset_device() { return 0; }
    // Fills the records of the drive's queues in the host queue-pair table
    // and adds their indices to `indices`.
    virtual void reset_qps(std::set<int>& indices);
    // Marks the records of the drive's queues invalid (a drive taken out of
    // the kernels: its doorbells are unmapped) and adds their indices to
    // `indices`. A hot-removed drive clears the instance it had.
    void clear_qps(std::set<int>& indices);
    virtual int dealloc() = 0;
    // `dealloc`, which covers the whole drive, with the metadata area behind
    // the usable sectors read before and written back at once after it: a
    // drive must never be left without the copy a save gave it, since a crash
    // before the next save would have start-up find a blank header. Answers
    // the deallocation's answer; a failed write-back is logged and leaves the
    // area to the next save.
    int dealloc_keeping_metadata();
    virtual int disable_controller() { return 0; }
    virtual bool check_smart() { return false; }
    virtual int get_vwc(uint8_t& value) = 0;
    virtual int set_vwc(int value) = 0;
    virtual int namespace_id() { return 1; }
    virtual int internal_io(InternalIoParams& params) = 0;
    virtual int hot_plug() = 0;
    virtual int hot_remove() = 0;

    // State and group membership; each answers a PdChange.
    uint8_t update_state(int event);
    uint8_t join_dg(int32_t group, bool rebuild);
    uint8_t leave_dg();
    uint8_t finish_rebuild();
    // Whether the drive is online or rebuilding; otherwise it is set to be
    // rebuilt from the start when it returns, without publishing anything.
    bool mark_rebuild_needed();
    void update_rebuild_progress(uint64_t position);
    // -1 nothing to change, -2 unknown marker, else the change code.
    int set_marker(zkapi::PhysicalDriveMarker marker);

    // 0, or the kind's error after which the drive was hot-removed.
    int reset();
    int disable();
    int flush_cache();

    LedTarget get_led_status() const;
    int get_numa_node() const;

    // The metadata area behind the usable sectors.
    uint8_t check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low);
    int read_metadata(int region, void* buffer, uint64_t length);
    int write_metadata(int region, const void* buffer, uint64_t length) override;
    int internal_write(const void* buffer, uint64_t offset, uint64_t length);
    int wipe_metadata();

    Fields config_fields() const override;

    // Members, readable by the storage core and the groups. Only the drive's
    // own operations write `flags`, `state` and `rebuild_pos`.
    std::shared_ptr<ZelkoHandle> kernel_handle;
    std::shared_ptr<DMASpace> dma_space;
    std::shared_ptr<GPUDevice> gpu_device;
    std::shared_ptr<ZelkoLedManager> led_manager;
    IPCPage* ipc_page;
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    zkapi::PhysicalDriveType pd_type;
    std::string guid;
    std::string devpath;
    int32_t slot_id = -1;
    int32_t dg_id;
    int32_t pd_id;
    int32_t pd_qp_id = -1;
    // The queue-pair instance a hot removal took from the drive, kept until
    // the GPU thread has cleared the instance's records (`clear_qps`): the
    // records still name the drive's doorbells, which are unmapped with it.
    int32_t removed_qp_id = -1;
    uint64_t slot_bdf = kUnknownSlotBdf;
    std::string model;
    std::string serial = "N/A";
    uint64_t usable_sectors = 0;
    int32_t nrq = 0;
    int32_t qlen = 0;
    int32_t lba_shift = 0;
    uint32_t flags;
    int32_t state = zkapi::PDS_UNKNOWN;
    uint64_t rebuild_pos;
    std::string sed_key;
    uint32_t timeout_ms;
    uint64_t uuid;
    bool dbl_fwd = false;
    bool force_kmem = false;
    uint64_t restricted_nr_sects;
    bool internal_io_failed = false;
    uint64_t dev_bdf = kUnknownDevBdf;
    uint8_t smart_log[512] = {};
    bool smart_valid = false;
    int16_t temperature = 0;

  protected:
    // The LED update of the kinds that drive LEDs: the locate pattern while
    // locating, else the pattern of the state.
    void show_led();

  private:
    bool has_flag(uint32_t flag) const { return (flags & flag) != 0; }
    // Refreshes the GPU engine's copy of the state and rebuild position.
    void publish_ipc();
    void publish_rebuild_pos();
    void push_pd_change();
    // `update_state` whose state event, when there is one, also carries
    // `event_keys`.
    uint8_t update_state(int event, const EventKeys& event_keys);
    // Sets PDF_DISABLED (rebuild from the start) unless it is set already,
    // after the metadata check found the area unusable: the error line
    // `logged` ("...; mark offline") goes on with `reason` and how the drive
    // is brought back, and the state event carries both as keys.
    void mark_offline(const char* logged, const char* reason);
    // The retry of `reset` and `disable`: up to three calls while busy.
    int retry_busy(int (ZelkoPhysicalDrive::*operation)(), const char* verb, const char* noun,
                   const char* done);
};

// A new drive of the record's kind, brought up (missing when that failed), or
// null for a kind without a class.
std::shared_ptr<ZelkoPhysicalDrive> create_physical_drive(
    std::shared_ptr<ZelkoHandle> kernel_handle, std::shared_ptr<DMASpace> dma_space,
    std::shared_ptr<GPUDevice> gpu_device, std::shared_ptr<ZelkoLedManager> led_manager,
    IPCPage* ipc_page, const zkapi::PhysicalDriveConfig& config);
