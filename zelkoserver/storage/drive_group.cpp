/*
 * Builds, tracks and tears down a RAID group of physical drives, and prepares what two other
 * parties need to know of it: a record staged for the GPU engine in the IPC page, and the
 * parameters sent to the kernel driver. A group is made by checking its members and settling its
 * flags and sync position, after which its first state is worked out from the member states.
 * Changes to members, flags or position stay in the object until publish re-evaluates the state
 * and stages a new record; start and resume send the kernel the state last evaluated. Volumes are
 * laid one behind another in a single run of blocks. Nothing here takes a lock, so the caller has
 * to serialise the calls.
 */
#include "zelkoserver/storage/drive_group.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelkoserver/base/task_group.h"
#include "zelkoserver/gpu/device/raid_layout.h"
#include "zelkoserver/gpu/device/virtual_queue.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/disk.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/state/event_catalogue.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/state/drive_group_limits.h"

namespace {

// Byte 4 of a group record: the member count, 0 for an inactive group.
constexpr size_t kRecordMemberCount = 4;
// Byte 5 of a group record: the policy of a consistency check under way.
constexpr size_t kRecordCheckPolicy = 5;

// Events of the read-only attribute.
constexpr uint64_t kEventDgSetReadonly = 20035;    // ov.raid.dg.set_readonly
constexpr uint64_t kEventDgUnsetReadonly = 20036;  // ov.raid.dg.unset_readonly

// Offset basis and prime of the 64-bit FNV-1a hash used by make_identity. Changing either one
// changes the identity computed for every volume.
constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

bool is_online(const ZelkoPhysicalDrive& drive) {
    return drive.state == zkapi::PDS_ONLINE;
}
bool is_rebuilding(const ZelkoPhysicalDrive& drive) {
    return drive.state == zkapi::PDS_REBUILD;
}
// Its data must be rebuilt before it counts again.
bool is_stale(const ZelkoPhysicalDrive& drive) {
    return (drive.flags & zkapi::PDF_DEGRADED) != 0;
}

// Why a record cannot make a group, beyond the member list itself: a member
// share larger than a present member would have the engine write into that
// drive's metadata area behind its usable sectors.
std::string capacity_refusal(int32_t mode, uint64_t block_num,
                             const ZelkoDriveGroup::Members& members) {
    // The share follows from the full member count, missing drives included. A missing member is
    // then passed over, so a group can still be assembled without it, and a present member with
    // exactly the needed sectors is accepted.
    const uint64_t needed = zk::member_sectors(static_cast<uint32_t>(mode),
                                               static_cast<uint32_t>(members.size()), block_num);
    for (const auto& member : members) {
        if (member->state != zkapi::PDS_MISSING && member->usable_sectors < needed) {
            return fmt::format("PD{} has {} usable sectors, each member needs {}", member->pd_id,
                               member->usable_sectors, needed);
        }
    }
    return {};
}

}  // namespace

// Returns null on a refusal, before any member has been deallocated or reset. Otherwise the flags
// and sync position are settled first, because the constructor already evaluates and stages the
// group from them. The kernel driver hears nothing until start is called.
std::shared_ptr<ZelkoDriveGroup> ZelkoDriveGroup::create(
    int32_t dg_id, int32_t mode, uint64_t block_num, Members members, IPCPage* ipc_page,
    std::shared_ptr<ZelkoHandle> kernel, uint32_t flags, uint64_t uuid, uint64_t sync_pos,
    int32_t init_type, int32_t rebuild_speed, Origin origin) {
    spdlog::info("DG{}: Create DG{} start", dg_id, dg_id);

    std::vector<std::string> guids;
    for (const auto& member : members) {
        guids.push_back(member->guid);
    }
    std::string refusal = dg_refusal(dg_id, mode, guids);
    // Capacity is looked at only once the id, mode and member list have been accepted, so the log
    // shows the first reason found.
    if (refusal.empty()) {
        refusal = capacity_refusal(mode, block_num, members);
    }
    if (!refusal.empty()) {
        spdlog::error("DG{}: Cannot create DG: {}", dg_id, refusal);
        return nullptr;
    }

    // The dirty marker: set while the service runs, cleared by a clean stop.
    if ((flags & zkapi::DGF_INCONSISTENT) != 0) {
        // An inconsistent group keeps what it has until it is rescued.
    } else if ((flags & zkapi::DGF_DIRTY) == 0) {
        // The marker was clear, so this is a new group or one that was stopped cleanly: the stored
        // sync position is kept and a sync goes on from there.
        flags |= zkapi::DGF_DIRTY;
    } else {
        // The last run ended without a clean stop: what was written last may
        // differ between the copies or against the parity.
        sync_pos = 0;
        // RAID0 has neither copy nor parity to compare, and a group still initialising simply
        // starts over from position 0. For example, an initialised RAID5 stored with the dirty
        // marker and position 5000 comes back with position 0 and a resync due.
        if ((flags & zkapi::DGF_INIT) == 0 && mode != zkapi::DGM_RAID0) {
            flags |= zkapi::DGF_RESYNC;
        }
    }

    // One rotational member is enough to rule out deallocation below and, with the default
    // initialisation type, to choose zeroing instead.
    const bool all_ssd = std::none_of(members.begin(), members.end(),
                                      [](const auto& member) { return member->is_rotational(); });

    if ((flags & zkapi::DGF_INIT) != 0) {
        // Only a group created now: a stored group still initialising (its
        // deallocation failed at creation) serves its volumes meanwhile, and
        // an unclean stop starts its initialisation over from row 0, so a
        // deallocation at start-up would discard what they wrote.
        if (origin == Origin::kNew && sync_pos == 0 && init_type == zkapi::DGIT_DEFAULT &&
            all_ssd) {
            // Deallocated solid-state members read zeros, which is already a
            // consistent array of every mode. Each keeps its metadata area:
            // until the group's save, start-up must still find it there.
            TaskGroup deallocs;
            // Each task holds its own shared pointer to the drive. A member that is not online
            // answers -2 instead of 0, because an array with one member left undeallocated is not
            // known to be consistent.
            for (const auto& member : members) {
                deallocs.add([member] {
                    return member->state == zkapi::PDS_ONLINE ? member->dealloc_keeping_metadata()
                                                              : -2;
                });
            }
            // With INIT gone and the position at its end, the group can come up optimal at once.
            // If deallocation did not succeed, INIT stays set and the ordinary initialisation does
            // the work.
            if (deallocs.wait_all() == 0) {
                sync_pos = kSyncDone;
                flags &= ~static_cast<uint32_t>(zkapi::DGF_INIT | zkapi::DGF_ZERO_INIT);
            }
        }
        // INIT is tested again because the deallocation above may have cleared it. A default group
        // of solid-state drives whose deallocation failed gets no zeroing flag; it initialises
        // without it.
        if ((flags & zkapi::DGF_INIT) != 0 && (init_type == zkapi::DGIT_FOREGROUND ||
                                               (init_type == zkapi::DGIT_DEFAULT && !all_ssd))) {
            flags |= zkapi::DGF_ZERO_INIT;
        }
    }

    // PCI NVMe members are left out. The answer of reset is dropped, so a drive that fails to
    // reset does not stop the creation, but all tasks are waited for before the group object
    // exists.
    TaskGroup resets;
    for (const auto& member : members) {
        resets.add([member] {
            if (member->pd_type != zkapi::PDT_NVME_PCI) {
                member->reset();
            }
            return 0;
        });
    }
    resets.wait_all();

    spdlog::info("DG{}: Create DG{} end", dg_id, dg_id);
    return std::make_shared<ZelkoDriveGroup>(Token{}, dg_id, mode, block_num, std::move(members),
                                             ipc_page, std::move(kernel), flags, uuid, sync_pos,
                                             rebuild_speed);
}

// Starts with all blocks free and then moves the reserved head from free to used. With 1000 blocks
// and a head of 64, 936 stay free, and the first volume has to begin behind the head.
ZelkoDriveGroup::ZelkoDriveGroup(Token, int32_t dg_id_in, int32_t mode_in, uint64_t block_num_in,
                                 Members members_in, IPCPage* ipc_page_in,
                                 std::shared_ptr<ZelkoHandle> kernel_in, uint32_t flags_in,
                                 uint64_t uuid_in, uint64_t sync_pos_in, int32_t rebuild_speed_in)
    : dg_id(dg_id_in),
      mode(mode_in),
      parity_count(static_cast<int32_t>(zk::parity_count(static_cast<uint32_t>(mode_in)))),
      block_num(block_num_in),
      free_block_num(block_num_in),
      members(std::move(members_in)),
      ipc_page(ipc_page_in),
      kernel(std::move(kernel_in)),
      flags(flags_in),
      rebuild_speed(rebuild_speed_in),
      sync_pos(sync_pos_in),
      uuid(uuid_in) {
    // One member that needs kernel memory is enough to set this for the whole group.
    force_kmem = std::any_of(members.begin(), members.end(),
                             [](const auto& member) { return member->force_kmem; });
    const uint64_t head = head_reserved_blocks();
    used_block_num += head;
    free_block_num -= head;
    // Has to come last: it evaluates the state from the members and flags set above, may insert a
    // state event and writes the staged record.
    publish();
}

ZelkoDriveGroup::~ZelkoDriveGroup() = default;

// The mask may hold several bits at once; finish_sync clears three in one call.
void ZelkoDriveGroup::set_flag(uint32_t flag, bool on) {
    flags = on ? (flags | flag) : (flags & ~flag);
}

// ---------------------------------------------------------------------------
// Geometry

int32_t ZelkoDriveGroup::data_member_count() const {
    return static_cast<int32_t>(
        zk::data_member_count(static_cast<uint32_t>(mode), static_cast<uint32_t>(members.size())));
}

// Takes bytes but returns blocks. A size that does not fit the group's layout is adjusted and
// logged, so the caller should go on with the returned count rather than its own figure.
uint64_t ZelkoDriveGroup::align_vd_size(uint64_t bytes) const {
    const uint64_t blocks = zk::align_vd_blocks(static_cast<uint32_t>(mode),
                                                static_cast<uint32_t>(members.size()), bytes);
    const uint64_t aligned = blocks * zk::kBlockBytes;
    if (aligned != bytes) {
        spdlog::info("Align VD size from {} bytes to {} bytes", bytes, aligned);
    }
    return blocks;
}

// Answers 0 for an unknown mode, which means no answer and not an empty share.
uint64_t ZelkoDriveGroup::member_sectors() const {
    if (!zk::raid_level(static_cast<uint32_t>(mode)).known()) {
        spdlog::error("Unknown DG{} mode: {}", dg_id, mode);
        return 0;
    }
    return zk::member_sectors(static_cast<uint32_t>(mode), static_cast<uint32_t>(members.size()),
                              block_num);
}

// The end depends on the zeroing flag, so a value fetched while the group is being zeroed need not
// hold once finish_sync has cleared that flag.
uint64_t ZelkoDriveGroup::sync_end_pos() const {
    if (!zk::raid_level(static_cast<uint32_t>(mode)).known()) {
        spdlog::error("Unknown DG{} mode: {}", dg_id, mode);
        return 0;
    }
    return zk::sync_end_pos(static_cast<uint32_t>(mode), static_cast<uint32_t>(members.size()),
                            block_num, has_flag(zkapi::DGF_ZERO_INIT));
}

uint64_t ZelkoDriveGroup::head_reserved_blocks() const {
    return zk::head_reserved_blocks(static_cast<uint32_t>(mode),
                                    static_cast<uint32_t>(members.size()),
                                    has_flag(zkapi::DGF_SKIP_HEAD_STRIPE));
}

// The text hashed is the mode, the member guids in slot order, the volume id and its block count.
// The same inputs give the same identity again, while a swapped member or another slot order gives
// a different one.
std::string ZelkoDriveGroup::make_identity(int32_t vd_id, uint64_t block_count) const {
    std::ostringstream text;
    text << mode;
    for (const auto& member : members) {
        text << member->guid;
    }
    text << vd_id << block_count;
    uint64_t hash = kFnvOffsetBasis;
    // The byte has to be unsigned: a negative char would be sign-extended and flip the upper bits
    // of the hash as well.
    for (const unsigned char byte : text.str()) {
        hash = (hash ^ byte) * kFnvPrime;
    }
    // Padded with zeros to 16 upper-case hex digits, so the identity has a fixed length.
    return fmt::format("{:016X}", hash);
}

// ---------------------------------------------------------------------------
// Members

std::shared_ptr<ZelkoPhysicalDrive> ZelkoDriveGroup::find_member(int32_t pd_qp_id) const {
    for (const auto& member : members) {
        if (member->pd_qp_id == pd_qp_id) {
            return member;
        }
    }
    return nullptr;
}

// Matches by guid, so another object for the same drive is found too. The slot is returned so that
// replace_member can fill the same place. Until it does, members is one short, and the geometry
// helpers, which go by its size, answer for a smaller group.
int ZelkoDriveGroup::remove_member(const std::shared_ptr<ZelkoPhysicalDrive>& drive) {
    for (size_t slot = 0; slot < members.size(); ++slot) {
        if (members[slot]->guid == drive->guid) {
            drive->leave_dg();
            members.erase(members.begin() + static_cast<std::ptrdiff_t>(slot));
            return static_cast<int>(slot);
        }
    }
    return kErrNotFound;
}

// Counterpart of remove_member. The slot matters because position decides which drives mirror each
// other in RAID10. The staged record keeps the old members until publish runs.
void ZelkoDriveGroup::replace_member(const std::shared_ptr<ZelkoPhysicalDrive>& drive, int slot) {
    drive->join_dg(dg_id, true);
    drive->reset();
    // Clamps the slot to the list: a negative one becomes 0 and one past the end appends. With
    // three members left, slot 2 inserts before the last and slot 9 goes to the end.
    const auto at = std::min(static_cast<size_t>(std::max(slot, 0)), members.size());
    members.insert(members.begin() + static_cast<std::ptrdiff_t>(at), drive);
}

// Exchanges the drive in place, so the member count and the other slots never change, unlike
// remove_member followed by replace_member. The new drive is not reset here, and publish is still
// needed to stage the change.
int ZelkoDriveGroup::swap_member(const std::shared_ptr<ZelkoPhysicalDrive>& old_drive,
                                 const std::shared_ptr<ZelkoPhysicalDrive>& new_drive) {
    for (auto& member : members) {
        if (member->guid == old_drive->guid) {
            new_drive->join_dg(dg_id, true);
            old_drive->leave_dg();
            member = new_drive;
            return 0;
        }
    }
    return kErrNotFound;
}

// ---------------------------------------------------------------------------
// Virtual drives

ZelkoVirtualDrive* ZelkoDriveGroup::create_vd(const zkapi::VirtualDriveConfig& config) {
    // Returns a pointer to a volume that the group owns in vds; it must not be used after
    // delete_vd has erased that volume. Null means refused, with nothing changed.
    const int32_t vd_id = config.vd_id();
    spdlog::info("DG{}: Create VD{} start, VD{} size: {} blocks, {} bytes", dg_id, vd_id, vd_id,
                 config.block_num(), config.block_num() * zk::kBlockBytes);
    // An empty name is refused just like one that is too long.
    const auto length_ok = [](const std::string& text, size_t max) {
        return !text.empty() && text.size() <= max;
    };
    if (!length_ok(config.nqn(), kVdNqnMax) || !length_ok(config.model(), kVdModelMax) ||
        !length_ok(config.serial(), kVdSerialMax) || !length_ok(config.fw_rev(), kVdFwRevMax)) {
        spdlog::error("{}: Invalid nvme name size", "create_vd");
        return nullptr;
    }
    // Everything is checked before the blocks are taken, so that a refused
    // volume leaves the group's accounting as it was.
    if (vd_id < 0 || vd_id >= kMaxVdsPerDg) {
        spdlog::error("DG{}: VD id {} outside 0..{}", dg_id, vd_id, kMaxVdsPerDg - 1);
        return nullptr;
    }
    if (vds.contains(vd_id)) {
        spdlog::error("DG{}: VD{} exists already", dg_id, vd_id);
        return nullptr;
    }
    // Volumes are packed without gaps, so a new one has to begin exactly where the used blocks
    // end. With 64 blocks used and a first volume of 1000, the next offset must be 1064.
    if (config.block_offset() != used_block_num) {
        spdlog::error("DG{}: VD{} block offset {} != {}", dg_id, vd_id, config.block_offset(),
                      used_block_num);
        return nullptr;
    }
    // A volume may take exactly what is left. A larger one would make the unsigned free count wrap
    // below zero.
    if (config.block_num() > free_block_num) {
        spdlog::error("DG{}: VD{} of {} blocks does not fit into {} free blocks", dg_id, vd_id,
                      config.block_num(), free_block_num);
        return nullptr;
    }

    // The id is known to be absent, so this always constructs a new entry, in place inside the
    // map.
    ZelkoVirtualDrive& vd = vds.try_emplace(vd_id, this, config, kernel).first->second;
    spdlog::info("VD{}: offb {} lenb {}", vd_id, vd.block_offset, vd.block_num);
    free_block_num -= vd.block_num;
    used_block_num += vd.block_num;
    last_vd_id = std::max(last_vd_id, vd_id);
    spdlog::info("DG{}: Create VD{} end, DG{} free: {} blocks, {} bytes", dg_id, vd_id, dg_id,
                 free_block_num, free_block_num * zk::kBlockBytes);
    return &vd;
}

int ZelkoDriveGroup::delete_vd(int32_t vd_id) {
    spdlog::info("DG{}: Delete VD{} start", dg_id, vd_id);
    auto it = vds.find(vd_id);
    if (it == vds.end()) {
        spdlog::error("DG{}: Can not remove nonexistent VD{}", dg_id, vd_id);
        return -1;
    }
    // The size is read before the erase, which destroys the volume the iterator points to.
    free_block_num += it->second.block_num;
    used_block_num -= it->second.block_num;
    last_vd_id -= 1;
    vds.erase(it);
    spdlog::info("DG{}: Delete VD{} end, DG free = {} bytes", dg_id, vd_id,
                 free_block_num * zk::kBlockBytes);
    return 0;
}

ZelkoVirtualDrive* ZelkoDriveGroup::find_vd(int32_t vd_id) {
    auto it = vds.find(vd_id);
    return it == vds.end() ? nullptr : &it->second;
}

ZelkoVirtualDrive* ZelkoDriveGroup::find_vd_by_block(uint64_t block) {
    for (auto it = vds.rbegin(); it != vds.rend(); ++it) {
        ZelkoVirtualDrive& vd = it->second;
        if (block >= vd.block_offset + vd.block_num) {
            return nullptr;
        }
        if (block >= vd.block_offset) {
            return &vd;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// State

struct ZelkoDriveGroup::Walk {
    // Stays optimal unless the walk meets a member that is not online. An unknown mode would leave
    // it optimal too, which is why evaluate_state tests the mode before walking.
    int32_t state = zkapi::DGS_OPTIMAL;
    bool redundant = false;  // degraded with redundancy left
    bool copies = false;     // a mirror keeps at least two usable copies
};

// Only reads; evaluate_state turns the findings into the group's state and flags. A member flagged
// stale pushes towards FAILED, one that is merely absent towards OFFLINE. INIT tightens the rules,
// since an array not yet consistent cannot make up for a lost member.
ZelkoDriveGroup::Walk ZelkoDriveGroup::walk_members() const {
    const bool rescue = has_flag(zkapi::DGF_RESCUE);
    const bool init = has_flag(zkapi::DGF_INIT);
    const bool resync = has_flag(zkapi::DGF_RESYNC);
    const int n = static_cast<int>(members.size());
    Walk walk;
    int32_t& st = walk.state;

    switch (mode) {
        case zkapi::DGM_RAID0:
            // No redundancy, so one lost member decides. Outside a rescue a stale member gives
            // FAILED and ends the loop, whereas OFFLINE lets it run on, as a later stale member
            // still turns the result into FAILED. In a rescue a rebuilding member is tolerated.
            for (const auto& member : members) {
                if (is_online(*member))
                    continue;
                if (rescue) {
                    if (!is_rebuilding(*member))
                        st = zkapi::DGS_OFFLINE;
                } else if (is_stale(*member)) {
                    st = zkapi::DGS_FAILED;
                    break;
                } else {
                    st = zkapi::DGS_OFFLINE;
                }
            }
            break;

        case zkapi::DGM_RAID1: {
            // Online and rebuilding members count as usable. Outside a rescue a rebuilding member
            // also counts as down, as it cannot carry the mirror alone. With two members, one
            // missing gives DEGRADED; when the second goes, down reaches 2 and the result is
            // OFFLINE.
            int usable = 0, online = 0, stale = 0, down = 0;
            for (const auto& member : members) {
                if (is_online(*member)) {
                    ++usable;
                    ++online;
                    if (usable >= 2)
                        walk.copies = true;
                    // Two complete copies mean that one more can be lost. A three-way mirror with
                    // one drive missing therefore ends as partially degraded.
                    if (online >= 2)
                        walk.redundant = walk.copies = true;
                    continue;
                }
                const bool rebuilding = is_rebuilding(*member);
                if (rebuilding) {
                    ++usable;
                    if (usable >= 2)
                        walk.copies = true;
                }
                if (!rescue && is_stale(*member)) {
                    ++stale;
                    if (init) {
                        st = zkapi::DGS_FAILED;
                        break;
                    }
                }
                if (!rescue || !rebuilding || st == zkapi::DGS_OFFLINE) {
                    ++down;
                    if (init) {
                        st = zkapi::DGS_OFFLINE;
                        // Goes on instead of stopping, because a stale member further along still
                        // has to turn OFFLINE into FAILED.
                        continue;
                    }
                }
                if (stale == n) {
                    st = zkapi::DGS_FAILED;
                    break;
                }
                if (down == n) {
                    st = zkapi::DGS_OFFLINE;
                    break;
                }
                // RECOVERY sticks: one online, one rebuilding and one missing member give RECOVERY
                // in whichever order they are met.
                st = rebuilding || st == zkapi::DGS_RECOVERY ? zkapi::DGS_RECOVERY
                                                             : zkapi::DGS_DEGRADED;
            }
            break;
        }

        case zkapi::DGM_RAID10:
            // Member j mirrors member n - 1 - j.
            for (int j = 0; j < n / 2; ++j) {
                // Six members form the pairs 0-5, 1-4 and 2-3. The pairing follows from the slot
                // alone, so the order of members must be kept.
                const ZelkoPhysicalDrive& a = *members[static_cast<size_t>(j)];
                const ZelkoPhysicalDrive& b = *members[static_cast<size_t>(n - 1 - j)];
                // Initialising needs both members of every pair online. A stale one ends the walk
                // with FAILED; once OFFLINE is reached, the remaining pairs are looked at only for
                // stale members.
                if (init) {
                    if (is_stale(a) || is_stale(b)) {
                        st = zkapi::DGS_FAILED;
                        break;
                    }
                    if (st == zkapi::DGS_OFFLINE || !is_online(a) || !is_online(b)) {
                        st = zkapi::DGS_OFFLINE;
                        continue;
                    }
                }
                if (is_online(a)) {
                    if (is_online(b)) {
                        walk.redundant = walk.copies = true;
                    } else if (is_rebuilding(b) || st == zkapi::DGS_RECOVERY) {
                        // A rebuilding pair outranks a degraded one, so the group shows RECOVERY
                        // when one pair rebuilds and another has merely lost a drive.
                        st = zkapi::DGS_RECOVERY;
                        walk.copies = true;
                    } else {
                        st = zkapi::DGS_DEGRADED;
                    }
                    continue;
                }
                if (rescue && !is_rebuilding(a)) {
                    if (is_online(b)) {
                        if (st == zkapi::DGS_RECOVERY) {
                            walk.copies = true;
                        } else {
                            st = zkapi::DGS_DEGRADED;
                        }
                        continue;
                    }
                    if (!is_rebuilding(b)) {
                        st = zkapi::DGS_OFFLINE;
                        continue;
                    }
                } else if (is_online(b)) {
                    if (is_rebuilding(a) || st == zkapi::DGS_RECOVERY) {
                        st = zkapi::DGS_RECOVERY;
                        walk.copies = true;
                    } else {
                        st = zkapi::DGS_DEGRADED;
                    }
                    continue;
                }
                // Neither member of the pair is online.
                st = is_stale(a) && is_stale(b) ? zkapi::DGS_FAILED : zkapi::DGS_OFFLINE;
                // No other pair holds this pair's data, so the remaining pairs cannot change the
                // outcome. FAILED needs both members stale; otherwise the group is OFFLINE and may
                // return with its drives.
                break;
            }
            break;

        case zkapi::DGM_RAID5:
        case zkapi::DGM_RAID6: {
            // RAID6 of six members with parity count 2: one missing leaves 5 online, still
            // redundant. Two missing leave 4, which is not more than 6 - 2, so redundancy is gone
            // but the data is served. A third makes down 3 and the group OFFLINE, or FAILED if all
            // three are stale.
            int online = n, stale = 0, down = 0;
            walk.redundant = true;
            for (const auto& member : members) {
                if (is_online(*member))
                    continue;
                const bool rebuilding = is_rebuilding(*member);
                --online;
                if (!rescue && is_stale(*member)) {
                    ++stale;
                    // Until an initialisation or resync is through, parity may not match the data,
                    // so nothing can be reconstructed from it and the first lost member already
                    // decides.
                    if (init || resync) {
                        st = zkapi::DGS_FAILED;
                        break;
                    }
                }
                if (!rescue || !rebuilding || st == zkapi::DGS_OFFLINE) {
                    ++down;
                    if (init || resync) {
                        st = zkapi::DGS_OFFLINE;
                        continue;
                    }
                }
                if (online <= n - parity_count)
                    walk.redundant = false;
                if (stale > parity_count) {
                    st = zkapi::DGS_FAILED;
                    break;
                }
                if (down > parity_count) {
                    st = zkapi::DGS_OFFLINE;
                    break;
                }
                st = rebuilding || st == zkapi::DGS_RECOVERY ? zkapi::DGS_RECOVERY
                                                             : zkapi::DGS_DEGRADED;
            }
            break;
        }
    }
    return walk;
}

// Recomputes the state from flags and members, stores it and inserts an event when it changed. A
// group marked inconsistent stays FAILED without a look at its members, unless it is being
// rescued.
int32_t ZelkoDriveGroup::evaluate_state() {
    // Dropped at each evaluation, so finish_sync sees only a restart requested since the last one.
    sync_restart = false;
    int32_t result = zkapi::DGS_FAILED;
    // Changes are gathered in a copy and stored once at the end. The tests below thus see the
    // flags as they were on entry, and the early returns leave both flags and state untouched.
    uint32_t new_flags = flags;
    if (!has_flag(zkapi::DGF_INCONSISTENT) || has_flag(zkapi::DGF_RESCUE)) {
        if (!zk::raid_level(static_cast<uint32_t>(mode)).known()) {
            spdlog::error("Unknown DG{} mode: {}", dg_id, mode);
            return state;
        }
        const Walk walk = walk_members();
        result = walk.state;
        // Applies to mirrors and RAID6. RAID5 cannot get here, since its first lost member already
        // uses up the parity.
        if (result == zkapi::DGS_DEGRADED && walk.redundant) {
            result = zkapi::DGS_PARTIALLY_DEGRADED;
        }
        // A rescued group is served in whatever condition it is, and only OFFLINE counts as
        // failed. This comes before the INIT and RESYNC steps, which then leave the result alone.
        if (has_flag(zkapi::DGF_RESCUE)) {
            result = result == zkapi::DGS_OFFLINE ? zkapi::DGS_FAILED : zkapi::DGS_RESCUE;
        }
        if (has_flag(zkapi::DGF_INIT) && result == zkapi::DGS_OPTIMAL) {
            result = zkapi::DGS_INIT;
        }
        if (has_flag(zkapi::DGF_RESYNC) && result != zkapi::DGS_FAILED &&
            result != zkapi::DGS_OFFLINE && result != zkapi::DGS_RESCUE) {
            // A parity group can resynchronise only with every member online, as parity has to be
            // recomputed from complete data.
            if (mode == zkapi::DGM_RAID5 || mode == zkapi::DGM_RAID6) {
                result = result == zkapi::DGS_OPTIMAL ? zkapi::DGS_RESYNC : zkapi::DGS_FAILED;
            } else if (walk.copies) {
                // Also covers a mirror with one online and one rebuilding member: RESYNC then
                // replaces RECOVERY, and finish_sync completes both.
                result = zkapi::DGS_RESYNC;
            } else if (result == zkapi::DGS_DEGRADED) {
                // One copy left: nothing to resynchronise against.
                new_flags &= ~static_cast<uint32_t>(zkapi::DGF_RESYNC);
            } else {
                spdlog::error("Unexpected DG{} state: {}", dg_id, result);
                return state;
            }
        }
        // Makes the failure permanent: with INCONSISTENT set, the next evaluation answers FAILED
        // even if the drives are back, until a rescue. OFFLINE sets no such mark and can clear by
        // itself.
        if (result == zkapi::DGS_FAILED) {
            new_flags |= zkapi::DGF_INCONSISTENT;
            new_flags &=
                ~static_cast<uint32_t>(zkapi::DGF_INIT | zkapi::DGF_RESYNC | zkapi::DGF_ZERO_INIT);
        }
    }
    flags = new_flags;

    if (result != state) {
        // The event has to be built before state is overwritten, because it names the old state. A
        // negative code means that the new state has no event.
        const int code = dg_state_to_event_code(static_cast<zkapi::DriveGroupState>(result));
        auto events = ZelkoEventDB::get_instance();
        if (code >= 0 && events) {
            // A failed insertion must not stop the state change.
            events->insert_event(
                static_cast<uint64_t>(code),
                {{"dg_id", std::to_string(dg_id)}, {"st_old", drive_group_state_name(state)}});
        }
        state = result;
    }
    return state;
}

namespace {

DgMemberRecord dg_member_record(ZelkoPhysicalDrive& drive) {
    DgMemberRecord record{};
    record.instance = static_cast<uint8_t>(drive.pd_qp_id);
    record.state = static_cast<uint8_t>(drive.state);
    record.kind = static_cast<uint8_t>(drive.pd_type);
    // Type and properties share one byte, so type values must keep clear of the two property bits.
    if (drive.is_rotational()) {
        record.kind |= kDgMemberRotational;
    }
    if (drive.force_kmem) {
        record.kind |= kDgMemberForceKmem;
    }
    // Sector shift in the upper four bits, queue length in the lower four. Shift 12 with length 8
    // gives 0xC8; a length of 100 is clamped to 15 and gives 0xCF instead of spilling into the
    // shift.
    const int32_t qlen = std::clamp(drive.qlen, 0, 15);
    record.queue = static_cast<uint8_t>((drive.lba_shift & 0xF) << 4 | qlen);
    record.namespace_id = drive.namespace_id();
    return record;
}

}  // namespace

int ZelkoDriveGroup::stop_vd(int32_t vd_id) {
    ZelkoVirtualDrive* vd = find_vd(vd_id);
    if (vd == nullptr) {
        spdlog::error("DG{}: Can not stop nonexistent VD{}", dg_id, vd_id);
        return -1;
    }
    return vd->stop();
}

int ZelkoDriveGroup::check_vd(int32_t vd_id) {
    ZelkoVirtualDrive* vd = find_vd(vd_id);
    if (vd == nullptr) {
        spdlog::error("DG{}: Can not check nonexistent VD{}", dg_id, vd_id);
        return -1;
    }
    return vd->check();
}

// Has to run after each change to members, flags, position or speed that the engine should see. It
// changes more than the record: the group's state and flags are re-evaluated and its members are
// marked.
void ZelkoDriveGroup::publish() {
    // The staged table is the host's alone; the GPU thread copies it to the
    // live table while no kernel runs.
    DriveGroupRecord record{};
    if (ipc_page != nullptr) {
        // Begins with the record staged last, so that whatever is not set below survives, such as
        // the flag bits other than read-only.
        std::memcpy(&record, ipc_page->staged_dgs[dg_id], sizeof record);
    }
    record.mode = static_cast<uint16_t>(mode);
    record.block_num = block_num;
    // Comes before the fields below are filled, since it may change the state and also clear flags
    // that they are taken from.
    evaluate_state();
    if (!dg_state_is_active(static_cast<zkapi::DriveGroupState>(state))) {
        // A member count of 0 marks the group inactive. Mode and size are still refreshed, while
        // the other fields keep their last values.
        record.member_count = 0;
        store_staged(record);
        return;
    }
    record.member_count = static_cast<uint8_t>(members.size());
    record.state = static_cast<uint16_t>(state);
    record.sync_pos = sync_pos;
    record.flags = static_cast<uint8_t>((record.flags & ~kDgRecordReadOnly) |
                                        (has_flag(zkapi::DGF_READONLY) ? kDgRecordReadOnly : 0));
    record.zero_init = has_flag(zkapi::DGF_ZERO_INIT) ? 1 : 0;

    record.check_policy = 0;
    // A check compares copies or parity, so it is announced only in states that still have
    // redundancy. Its own position then replaces the group's sync position in the record.
    if (state == zkapi::DGS_OPTIMAL || state == zkapi::DGS_PARTIALLY_DEGRADED) {
        if (auto cc = CCManager::get_instance()) {
            const zkapi::CCTask& task = cc->task();
            // The index is tested against both ends before it is used to fetch the sub-task, so
            // the order of these conditions matters.
            if (task.running() && task.cur_idx() >= 0 && task.cur_idx() < task.sub_tasks_size() &&
                static_cast<int32_t>(task.sub_tasks(task.cur_idx()).dg_id()) == dg_id) {
                // A stored policy of none is a check that stops at the first
                // error; 0 would tell the engine that no check runs.
                const int policy =
                    task.policy() == zkapi::CCP_NONE ? zkapi::CCP_STOP_ON_ERROR : task.policy();
                record.check_policy = static_cast<uint8_t>(policy);
                record.sync_pos = task.sub_tasks(task.cur_idx()).cur_pos();
            }
        }
    }
    // Zeroing is staged with a fixed speed of 16, whatever rebuild speed is configured.
    record.rebuild_speed =
        has_flag(zkapi::DGF_ZERO_INIT) ? 16 : static_cast<uint8_t>(rebuild_speed & 0xFF);
    // The second bound keeps the writes within the record's member array. Each member is marked
    // only after its entry has been taken, so the mark cannot show in this record.
    for (size_t slot = 0; slot < members.size() && slot < kIpcDriveInstances; ++slot) {
        record.members[slot] = dg_member_record(*members[slot]);
        members[slot]->mark_rebuild_needed();
    }
    store_staged(record);
}

// Without an IPC page the group still keeps its state, and only the copy is skipped.
void ZelkoDriveGroup::store_staged(const DriveGroupRecord& record) {
    if (ipc_page == nullptr) {
        return;
    }
    std::memcpy(ipc_page->staged_dgs[dg_id], &record, sizeof record);
}

// ---------------------------------------------------------------------------
// The group in the kernel driver

uint32_t ZelkoDriveGroup::kernel_state_word() const {
    // The kernel tells fewer states apart. A resync looks like an initialisation, and everything
    // not listed, recovery, rescue and partial degradation included, is sent as degraded.
    switch (state) {
        case zkapi::DGS_OPTIMAL:
            return zk_vq::kGroupOptimal;
        case zkapi::DGS_OFFLINE:
        case zkapi::DGS_FAILED:
            return zk_vq::kGroupOffline;
        case zkapi::DGS_INIT:
        case zkapi::DGS_RESYNC:
            return zk_vq::kGroupInitialising;
        default:
            return zk_vq::kGroupDegraded;
    }
}

namespace {

uint32_t member_word(const ZelkoPhysicalDrive& drive) {
    return zk_vq::member_word(static_cast<uint32_t>(drive.pd_qp_id),
                              static_cast<uint32_t>(drive.state));
}

}  // namespace

// Sends the fixed geometry together with the current state. Slots beyond the member count stay
// zero, and the loop never writes past the parameter array.
DgCreateParams ZelkoDriveGroup::create_params() const {
    DgCreateParams params{};
    params.dg_id = static_cast<uint32_t>(dg_id);
    params.block_num = block_num;
    params.parity_count = static_cast<uint8_t>(parity_count);
    params.member_count = static_cast<uint8_t>(members.size());
    params.state_word = kernel_state_word();
    params.mode = static_cast<uint32_t>(mode);
    for (size_t slot = 0; slot < members.size() && slot < kDgParamsMembers; ++slot) {
        params.members[slot] = member_word(*members[slot]);
    }
    return params;
}

// Carries only what can change while the group exists: state, read-only and member states. The
// read-only attribute is not among the creation parameters set above, so the kernel learns of it
// through a resume.
DgResumeParams ZelkoDriveGroup::resume_params() const {
    DgResumeParams params{};
    params.dg_id = static_cast<uint32_t>(dg_id);
    params.state_word = kernel_state_word();
    params.read_only = has_flag(zkapi::DGF_READONLY) ? 1 : 0;
    for (size_t slot = 0; slot < members.size() && slot < kDgParamsMembers; ++slot) {
        params.members[slot] = member_word(*members[slot]);
    }
    return params;
}

int ZelkoDriveGroup::start() {
    spdlog::info("DG{}: Start DG{} start", dg_id, dg_id);
    // Sends the state as last evaluated; the constructor has already done that once. Any answer
    // other than 0 is a failure here, whereas resume and reset fail only on a negative one.
    const int answer = ioctl_dg_create(kernel, create_params());
    if (answer != 0) {
        spdlog::error("DG{}: Can not create DG in kernel module: {}", dg_id, answer);
        return answer;
    }
    spdlog::info("DG{}: Start DG{} end (mode {} size {} bytes)", dg_id, dg_id,
                 drive_group_mode_name(static_cast<zkapi::DriveGroupMode>(mode)), block_num * 4096);
    return 0;
}

int ZelkoDriveGroup::resume() {
    spdlog::debug("DG{}: Resume start", dg_id);
    // State and member words are taken at this moment, so a member change has to be evaluated
    // first or the kernel goes on with the old state. A positive answer is reported as 0.
    const int answer = ioctl_dg_resume(kernel, resume_params());
    if (answer < 0) {
        spdlog::error("DG{}: Failed to resume : {}", dg_id, answer);
        return answer;
    }
    spdlog::debug("DG{}: Resume end", dg_id);
    return 0;
}

int ZelkoDriveGroup::stop() {
    spdlog::info("DG{}: Stop DG{} start", dg_id, dg_id);
    const int answer = ioctl_dg_destroy(kernel, static_cast<uint32_t>(dg_id));
    if (answer != 0) {
        spdlog::error("DG{}: Can not destroy DG in kernel module", dg_id);
        return answer;
    }
    spdlog::info("DG{}: Stop DG{} end", dg_id, dg_id);
    return 0;
}

int ZelkoDriveGroup::reset() {
    spdlog::info("DG{}: Reset DG{} start", dg_id, dg_id);
    const int answer = ioctl_dg_reset(kernel, static_cast<uint32_t>(dg_id));
    if (answer < 0) {
        spdlog::error("DG{}: Can not reset DG in kernel module", dg_id);
        return answer;
    }
    spdlog::info("DG{}: Reset DG{} end", dg_id, dg_id);
    return 0;
}

// Flushes the members that can take I/O and report their write cache as on. The caches are queried
// one by one here, the flushes run as tasks, and any failure among them is reduced to -1.
int ZelkoDriveGroup::flush_vwc_pds() {
    TaskGroup tasks;
    for (const auto& member : members) {
        if (!pd_state_is_online_or_rebuild(static_cast<zkapi::PhysicalDriveState>(member->state))) {
            continue;
        }
        uint8_t vwc = 0;
        // A drive that cannot tell its cache state is skipped and does not count as a failure;
        // drives that do not offer the query would otherwise make every flush fail.
        if (member->get_vwc(vwc) != 0 || vwc != 1) {
            continue;
        }
        spdlog::info("DG{}: flush vwc-on PD{}", dg_id, member->pd_id);
        tasks.add([member] { return member->flush_cache(); });
    }
    return tasks.wait_all() != 0 ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Small state-keeping operations

void ZelkoDriveGroup::finish_sync() {
    // Ends an initialisation, resync or rebuild. If a restart was requested meanwhile, the
    // position is kept instead of being marked done. The state and the staged record follow only
    // with the next publish.
    if (!sync_restart) {
        sync_pos = kSyncDone;
    }
    set_flag(zkapi::DGF_INIT | zkapi::DGF_RESYNC | zkapi::DGF_ZERO_INIT, false);
    // One pass over the group serves all rebuilding members, so they finish together.
    for (const auto& member : members) {
        if (member->state == zkapi::PDS_REBUILD) {
            member->finish_rebuild();
        }
    }
    if (auto cc = CCManager::get_instance()) {
        cc->clear_cc_error(dg_id);
    }
}

// Tells whether the new speed matters to work under way, so that the caller knows if it must be
// passed on. The value is stored even when the answer is false.
bool ZelkoDriveGroup::set_rebuild_speed(int32_t speed) {
    if (speed == rebuild_speed) {
        return false;
    }
    rebuild_speed = speed;
    if (state == zkapi::DGS_RECOVERY || state == zkapi::DGS_INIT || state == zkapi::DGS_RESYNC) {
        return true;
    }
    // In the remaining states a running consistency check can still use the speed. This reads the
    // live table, which shows what the engine works with, and not the staged one.
    return ipc_page != nullptr && ipc_load(ipc_page->dgs[dg_id][kRecordCheckPolicy]) != 0;
}

void ZelkoDriveGroup::set_readonly(bool on) {
    for (auto& [vd_id, vd] : vds) {
        // A disk that refuses is only logged: the remaining volumes are still switched and the
        // group's flag changes regardless. The engine and the kernel get the flag later, through
        // publish and resume.
        if (set_disk_readonly(vd.dev_path(), on) != 0) {
            spdlog::warn("Failed to set readonly {} of DG{}/VD{}", on, dg_id, vd_id);
        }
    }
    set_flag(zkapi::DGF_READONLY, on);
    if (auto events = ZelkoEventDB::get_instance()) {
        events->insert_event(on ? kEventDgSetReadonly : kEventDgUnsetReadonly,
                             {{"dg_id", std::to_string(dg_id)}});
    }
}

void ZelkoDriveGroup::delete_dg() {
    spdlog::info("DG{}: Delete DG{} start", dg_id, dg_id);
    // Volumes have to be deleted first. Otherwise nothing is changed, and as there is no return
    // value the caller sees the refusal only in the log.
    if (!vds.empty()) {
        spdlog::error("DG{}: Deleting DG which contains VD", dg_id);
        return;
    }
    for (const auto& member : members) {
        member->leave_dg();
    }
    // Gives up the group's share in the drives, which live on as long as someone else holds them.
    // They have left the group just above, while the list could still be walked.
    members.clear();
    if (ipc_page != nullptr) {
        // Clearing this single byte makes the staged record inactive; the rest of it is left as it
        // was.
        ipc_store(ipc_page->staged_dgs[dg_id][kRecordMemberCount], uint8_t{0});
    }
    if (auto cc = CCManager::get_instance()) {
        cc->clear_cc_error(dg_id);
    }
    spdlog::info("DG{}: Delete DG{} end", dg_id, dg_id);
}

// ---------------------------------------------------------------------------
// What the configuration store reads

DriveGroupConfigSource::Fields ZelkoDriveGroup::config_fields() const {
    Fields fields;
    fields.dg_id = dg_id;
    fields.flags = flags;
    fields.rebuild_speed = rebuild_speed;
    fields.sync_pos = sync_pos;
    return fields;
}

std::vector<std::shared_ptr<PhysicalDriveConfigSource>> ZelkoDriveGroup::config_members() const {
    // Copies the shared pointers, so the returned list stays valid and keeps its drives alive even
    // if the group changes its members afterwards.
    return {members.begin(), members.end()};
}
