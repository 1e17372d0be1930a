#pragma once
// A drive group: member drives bound into one RAID0, RAID1, RAID10, RAID5 or
// RAID6 array whose data space, counted in 4 KiB blocks, is lent to virtual
// drives. The geometry (data members, per-member sectors, synchronisation end,
// head reservation, volume size alignment) is the engine's own
// (gpu/device/raid_layout.h), so the service, the kernels and the virtual
// miniport agree on it.
//
// State: `state` is never set directly; evaluate_state derives it from the
// mode, the flags and the members, and publish runs that evaluation. A new
// group is DGS_UNKNOWN until its constructor publishes it.
//
//   walk of the members by mode (members online, rebuilding, down; a down
//   member is stale when it carries PDF_DEGRADED)
//     -> DGS_OPTIMAL, DGS_PARTIALLY_DEGRADED (degraded, redundancy left),
//        DGS_DEGRADED, DGS_RECOVERY (a member rebuilds), DGS_OFFLINE (too many
//        down), DGS_FAILED (too many stale: data lost)
//   then the flags: DGF_RESCUE turns offline into failed and anything else
//   into DGS_RESCUE; DGF_INIT turns optimal into DGS_INIT; DGF_RESYNC turns a
//   resynchronisable group into DGS_RESYNC.
//   DGS_FAILED sets DGF_INCONSISTENT, which holds the group failed until
//   DGF_RESCUE is set.
//
// Staleness grows only while the group is active: publish marks the members
// of an active group that are neither online nor rebuilding for a rebuild
// from the start, which is what makes them stale at the next evaluation. An
// offline group marks nothing, so it recovers when its members return.
//
// Every state change records one event (its old state named).
//
// Dirty marker and initialisation: DGF_DIRTY is set at every construction and
// cleared by a clean stop of the service; finding it set rewinds `sync_pos`
// and asks for a resynchronisation. DGF_INIT (with DGF_ZERO_INIT for a
// zero-filling initialisation) stays until finish_sync, unless deallocating
// every member at creation already left the members reading zeros.
//
// Locking: none of its own. Every call comes from a thread that holds the
// storage core's mutex, or from the GPU thread while the thread that kicked it
// holds that mutex. Creation runs member work on one thread per member, and
// waits for all of it before going on.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelkoapi_private.pb.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoapi_public.pb.h"
#include "zelkoserver/platform/storage_records.h"
#include "zelkoserver/state/config_source.h"
#include "zelkoserver/storage/physical_drive.h"
#include "zelkoserver/storage/virtual_drive.h"

class ZelkoHandle;
struct IPCPage;

// `sync_pos` when nothing is left to initialise or resynchronise.
inline constexpr uint64_t kSyncDone = ~0ull;

class ZelkoDriveGroup : public DriveGroupConfigSource {
    struct Token {};

  public:
    using Members = std::vector<std::shared_ptr<ZelkoPhysicalDrive>>;

    // Where a group's record comes from: a creation asked for now (its
    // members hold nothing of it yet), or the stored configuration at start-up
    // (its volumes may hold data, whatever its initialisation state says).
    enum class Origin { kNew, kStored };

    // A group from its configuration record: settles the dirty marker,
    // initialises a new group by deallocation where it can, resets the
    // members and publishes the group. Empty (after an error line naming the
    // reason) when the record cannot make a group: an id outside 0..3, a mode
    // outside 1..5, too few or more than 32 members, an odd RAID10 count, a
    // drive named twice, or a member share larger than a present member.
    static std::shared_ptr<ZelkoDriveGroup> create(int32_t dg_id, int32_t mode, uint64_t block_num,
                                                   Members members, IPCPage* ipc_page,
                                                   std::shared_ptr<ZelkoHandle> kernel,
                                                   uint32_t flags, uint64_t uuid, uint64_t sync_pos,
                                                   int32_t init_type, int32_t rebuild_speed,
                                                   Origin origin);

    ZelkoDriveGroup(Token, int32_t dg_id, int32_t mode, uint64_t block_num, Members members,
                    IPCPage* ipc_page, std::shared_ptr<ZelkoHandle> kernel, uint32_t flags,
                    uint64_t uuid, uint64_t sync_pos, int32_t rebuild_speed);
    ~ZelkoDriveGroup() override;
    ZelkoDriveGroup(const ZelkoDriveGroup&) = delete;
    ZelkoDriveGroup& operator=(const ZelkoDriveGroup&) = delete;

    // Geometry.
    int32_t data_member_count() const;
    // A volume of `bytes` in whole rows across the data members, in blocks.
    uint64_t align_vd_size(uint64_t bytes) const;
    uint64_t member_sectors() const;
    uint64_t sync_end_pos() const;
    // Blocks held back at the head of the space before the first volume.
    uint64_t head_reserved_blocks() const;

    // The serial of a new volume: FNV-1a over mode, member guids, vd_id and
    // block count, as 16 upper-case hexadecimal digits.
    std::string make_identity(int32_t vd_id, uint64_t block_count) const override;

    // Members.
    std::shared_ptr<ZelkoPhysicalDrive> find_member(int32_t pd_qp_id) const;
    // The former slot of the drive, or -2 when it is no member.
    int remove_member(const std::shared_ptr<ZelkoPhysicalDrive>& drive);
    void replace_member(const std::shared_ptr<ZelkoPhysicalDrive>& drive, int slot);
    // 0, or -2 when `old_drive` is no member.
    int swap_member(const std::shared_ptr<ZelkoPhysicalDrive>& old_drive,
                    const std::shared_ptr<ZelkoPhysicalDrive>& new_drive);

    // Virtual drives.
    ZelkoVirtualDrive* create_vd(const zkapi::VirtualDriveConfig& config);
    // 0, or -1 when there is no such volume.
    int delete_vd(int32_t vd_id);
    ZelkoVirtualDrive* find_vd(int32_t vd_id);
    ZelkoVirtualDrive* find_vd_by_block(uint64_t block);
    // The volume's stop and check answers; -1 when there is no such volume.
    int stop_vd(int32_t vd_id);
    int check_vd(int32_t vd_id);

    // State.
    int32_t evaluate_state();
    // Writes the group into its staged record of the IPC page after
    // evaluating its state: an inactive group gets only mode, block count and
    // a member count of 0; an active one the whole record, its members'
    // records in slot order, and its members that are neither online nor
    // rebuilding are marked for a rebuild from the start.
    void publish();

    // The group in the kernel driver. Each answers 0 or the command's error.
    int start();
    int resume();
    int stop();
    int reset();
    // The payloads start and resume send.
    DgCreateParams create_params() const;
    DgResumeParams resume_params() const;
    // The kernel driver's view of the group's state: 1 optimal, 3 offline or
    // failed, 4 initialising or resynchronising, 2 anything else.
    uint32_t kernel_state_word() const;

    // Flushes the volatile write cache of every online or rebuilding member
    // whose cache is on, one thread per member; -1 when a flush failed (all
    // are tried), else 0.
    int flush_vwc_pds();

    // The end of an initialisation, resynchronisation or rebuild.
    void finish_sync();
    // Whether the new speed must reach the GPU now.
    bool set_rebuild_speed(int32_t speed);
    void set_readonly(bool on);
    // Releases the members and marks the group inactive; refused while a
    // volume remains.
    void delete_dg();

    Fields config_fields() const override;
    std::vector<std::shared_ptr<PhysicalDriveConfigSource>> config_members() const override;

    // Readable by the storage core; only the group's own operations write them.
    int32_t dg_id;
    int32_t mode;
    int32_t parity_count;
    uint64_t block_num;
    uint64_t free_block_num;
    uint64_t used_block_num = 0;
    int32_t last_vd_id = -1;
    int32_t state = zkapi::DGS_UNKNOWN;
    Members members;
    std::map<int32_t, ZelkoVirtualDrive> vds;
    IPCPage* ipc_page;
    std::shared_ptr<ZelkoHandle> kernel;
    uint32_t flags;
    int32_t rebuild_speed;
    uint64_t sync_pos;
    bool sync_restart = false;
    bool force_kmem = false;
    uint64_t uuid;

  private:
    bool has_flag(uint32_t flag) const { return (flags & flag) != 0; }
    void store_staged(const DriveGroupRecord& record);
    void set_flag(uint32_t flag, bool on);
    // The state the walk over the members gives, before the flags adjust it.
    struct Walk;
    Walk walk_members() const;
};
