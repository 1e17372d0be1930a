/*
 * Keeps one physical drive's state, queue pairs and metadata area. Operations such as join_dg,
 * set_marker and mark_offline change the flags and rebuild_pos, then call update_state, which
 * derives the state from the flags, publishes it to the IPC page and, on a change, updates the LED
 * and records an event. Metadata lies behind the usable sectors: read_metadata and write_metadata
 * reach it by region, and check_metadata compares the stored copy with the running configuration
 * and may take the drive offline.
 */
#include "zelkoserver/storage/physical_drive.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/gpu/nvme_qp_table.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/state/resource_update_notifier.h"
#include "zelkoserver/state/drive_metadata.h"
#include "zelkoserver/state/event_catalogue.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/state/resource_update_notifier.h"
#include "zelkoserver/storage/queue_pairs.h"

namespace {

// A rebuilding drive counts as healthy, so going from ONLINE to REBUILD is no loss of health, and
// mark_rebuild_needed leaves such a drive alone.
bool is_healthy(int32_t state) {
    return state == zkapi::PDS_ONLINE || state == zkapi::PDS_REBUILD;
}

bool is_usable(int32_t state) {
    return pd_state_is_usable(static_cast<zkapi::PhysicalDriveState>(state));
}

// Reports whether the drive crossed the line between healthy and unhealthy: REBUILD to FAILED is
// kPdBecameUnhealthy, UNCONFIGURED_GOOD to ONLINE is kPdBecameHealthy, and ONLINE to REBUILD or
// FAILED to OFFLINE is plain kPdChanged.
uint8_t change_code(int32_t old_state, int32_t new_state) {
    if (old_state == new_state) {
        return kPdUnchanged;
    }
    if (is_healthy(old_state) && !is_healthy(new_state)) {
        return kPdBecameUnhealthy;
    }
    if (!is_healthy(old_state) && is_healthy(new_state)) {
        return kPdBecameHealthy;
    }
    return kPdChanged;
}

// Bytes the metadata wipe zeroes: the header and the start of the copy, enough
// that no later check takes the drive for a member of this configuration.
constexpr uint64_t kMetaWipeBytes = 32768;

// What brings back a drive the metadata check took offline, in the words of
// the management API.
constexpr const char* kOfflineRecovery = "PhysicalDriveEdit marker \"online\"";

bool all_zero(const MetaHeaderBlock& block) {
    return std::all_of(block.begin(), block.end(), [](uint8_t byte) { return byte == 0; });
}

}  // namespace

ZelkoPhysicalDrive::ZelkoPhysicalDrive(std::shared_ptr<ZelkoHandle> kernel_handle_in,
                                       std::shared_ptr<DMASpace> dma_space_in,
                                       std::shared_ptr<GPUDevice> gpu_device_in,
                                       std::shared_ptr<ZelkoLedManager> led_manager_in,
                                       IPCPage* ipc_page_in,
                                       const zkapi::PhysicalDriveConfig& config)
    : kernel_handle(std::move(kernel_handle_in)),
      dma_space(std::move(dma_space_in)),
      gpu_device(std::move(gpu_device_in)),
      led_manager(std::move(led_manager_in)),
      ipc_page(ipc_page_in),
      notifier(ResourceUpdateNotifier::get_instance()),
      pd_type(config.pd_type()),
      guid(config.guid()),
      dg_id(config.dg_id()),
      pd_id(config.pd_id()),
      flags(config.flags()),
      rebuild_pos(config.rebuild_pos()),
      sed_key(config.sed_key()),
      timeout_ms(config.timeout_ms()),
      uuid(config.uuid()),
      restricted_nr_sects(config.restricted_nr_sects()) {
    // Only the NVMe PCI kind can have its doorbells forwarded.
    if (pd_type != zkapi::PDT_NVME_PCI) {
        // Cleared in the member itself, so config_fields reports the flags without it too.
        flags &= ~static_cast<uint32_t>(zkapi::PDF_DBLFWD);
    }
}

ZelkoPhysicalDrive::~ZelkoPhysicalDrive() = default;

// Describes this drive to the free function of the same name; the leading :: picks that one over
// this method. Without a DMA space the call leaves the table and indices alone.
void ZelkoPhysicalDrive::reset_qps(std::set<int>& indices) {
    if (!dma_space) {
        return;
    }
    QueuePairDrive drive;
    drive.pd_qp_id = pd_qp_id;
    drive.nrq = nrq;
    drive.doorbell_memory = doorbell_memory();
    drive.doorbell_stride = static_cast<uint32_t>(doorbell_stride());
    drive.force_kmem = force_kmem;
    drive.missing = state == zkapi::PDS_MISSING;
    ::reset_qps(drive, *dma_space, nvme_qp_table().records, indices);
}

// A drive that no longer has a queue pair id is cleared through removed_qp_id. That id serves one
// call: it goes back to -1 here, so a second call cannot clear the same slot again.
void ZelkoPhysicalDrive::clear_qps(std::set<int>& indices) {
    ::clear_qps(pd_qp_id >= 0 ? pd_qp_id : removed_qp_id, nvme_qp_table().records, indices);
    removed_qp_id = -1;
}

// The page is indexed by queue pair id, so a drive without one publishes nothing. The state is
// stored before the rebuild position, an order that finish_rebuild has to allow for.
void ZelkoPhysicalDrive::publish_ipc() {
    if (pd_qp_id < 0 || ipc_page == nullptr) {
        return;
    }
    ipc_store(ipc_page->pd_state[pd_qp_id], static_cast<uint32_t>(state));
    publish_rebuild_pos();
}

void ZelkoPhysicalDrive::publish_rebuild_pos() {
    if (pd_qp_id < 0 || ipc_page == nullptr) {
        return;
    }
    ipc_store(ipc_page->pd_rebuild_pos[pd_qp_id], rebuild_pos);
}

void ZelkoPhysicalDrive::push_pd_change() {
    notifier->push_changes({zkapi::ZELKO_PD});
}

uint8_t ZelkoPhysicalDrive::update_state(int event) {
    return update_state(event, {});
}

// MISSING sticks: event -1 sets it, event 1 lifts it, and until then the flags are not looked at.
// Otherwise the first match wins: DISABLED, USED with ERROR, USED with DEGRADED, USED, ERROR. A
// drive with USED, ERROR and DEGRADED is therefore FAILED, and becomes REBUILD once ERROR is
// cleared.
uint8_t ZelkoPhysicalDrive::update_state(int event, const EventKeys& event_keys) {
    const int32_t old_state = state;
    if (event == -1) {
        state = zkapi::PDS_MISSING;
    } else if (event == 1) {
        // UNKNOWN does not outlast this call; it takes the drive out of MISSING so that the flags
        // below are evaluated. old_state still holds the earlier state, so a missing member that
        // returns as ONLINE is reported as kPdBecameHealthy.
        state = zkapi::PDS_UNKNOWN;
    }
    if (state != zkapi::PDS_MISSING) {
        if (has_flag(zkapi::PDF_DISABLED)) {
            state = zkapi::PDS_OFFLINE;
        } else if (has_flag(zkapi::PDF_USED) && has_flag(zkapi::PDF_ERROR)) {
            state = zkapi::PDS_FAILED;
        } else if (has_flag(zkapi::PDF_USED) && has_flag(zkapi::PDF_DEGRADED)) {
            state = zkapi::PDS_REBUILD;
        } else if (has_flag(zkapi::PDF_USED)) {
            state = zkapi::PDS_ONLINE;
        } else if (has_flag(zkapi::PDF_ERROR)) {
            state = zkapi::PDS_UNCONFIGURED_BAD;
        } else {
            state = zkapi::PDS_UNCONFIGURED_GOOD;
        }
    }
    // Rewritten on every call: the GPU engine may have overwritten its copy.
    publish_ipc();
    const uint8_t change = change_code(old_state, state);
    if (change != kPdUnchanged) {
        update_led();
        const int code = pd_state_to_event_code(static_cast<zkapi::PhysicalDriveState>(state));
        auto events = ZelkoEventDB::get_instance();
        // A negative code means the state has no event of its own.
        if (code >= 0 && events) {
            // A failed insertion must not stop the state change.
            EventKeys keys = event_keys;
            // Set after the caller's keys are copied, so these two replace entries of the same
            // name.
            keys["pd_id"] = std::to_string(pd_id);
            keys["st_old"] = physical_drive_state_name(old_state);
            events->insert_event(static_cast<uint64_t>(code), keys);
        }
    }
    if (state == zkapi::PDS_REBUILD) {
        spdlog::debug("PD{}: rebuild pos {}", pd_id, rebuild_pos);
    }
    // Sent for an unchanged state too, because the group, the flags or the rebuild position may
    // have changed before the call.
    push_pd_change();
    return change;
}

// The fields are set first because update_state derives the state from them and publishes the
// position with it. Without a rebuild, rebuild_pos and an existing DEGRADED flag stay as they
// were.
uint8_t ZelkoPhysicalDrive::join_dg(int32_t group, bool rebuild) {
    dg_id = group;
    flags |= zkapi::PDF_USED;
    if (rebuild) {
        rebuild_pos = 0;
        flags |= zkapi::PDF_DEGRADED;
    }
    return update_state(0);
}

// ERROR and DISABLED survive, so a FAILED member leaves as UNCONFIGURED_BAD rather than
// UNCONFIGURED_GOOD.
uint8_t ZelkoPhysicalDrive::leave_dg() {
    flags &= ~static_cast<uint32_t>(zkapi::PDF_USED | zkapi::PDF_DEGRADED);
    dg_id = -1;
    rebuild_pos = 0;
    return update_state(0);
}

uint8_t ZelkoPhysicalDrive::finish_rebuild() {
    rebuild_pos = kNoRebuild;
    // Published ahead of the state change. update_state stores the state first, so without this
    // line a reader of the page could briefly see ONLINE beside the old rebuild position.
    publish_rebuild_pos();
    flags &= ~static_cast<uint32_t>(zkapi::PDF_DEGRADED);
    return update_state(0);
}

// True means the drive is healthy and nothing was changed. False means DEGRADED is set and the
// position is back at 0, but the state itself does not move until the next update_state.
bool ZelkoPhysicalDrive::mark_rebuild_needed() {
    if (is_healthy(state)) {
        return true;
    }
    flags |= zkapi::PDF_DEGRADED;
    rebuild_pos = 0;
    return false;
}

// Refusing other states keeps a late progress report from overwriting the kNoRebuild that
// finish_rebuild stored. The state does not change here, so the position is published without
// going through update_state.
void ZelkoPhysicalDrive::update_rebuild_progress(uint64_t position) {
    if (state != zkapi::PDS_REBUILD) {
        spdlog::error("Update rebuild progress on PD state: {}", physical_drive_state_name(state));
        return;
    }
    rebuild_pos = position;
    publish_rebuild_pos();
    push_pd_change();
}

// Answers -1 when the marker is already in effect, kErrNotFound for a marker it does not handle,
// and otherwise the change code from update_state, which is not negative. A missing drive takes
// the flag but stays MISSING.
int ZelkoPhysicalDrive::set_marker(zkapi::PhysicalDriveMarker marker) {
    switch (marker) {
        case zkapi::PDM_OFFLINE:
            if (has_flag(zkapi::PDF_DISABLED)) {
                return -1;
            }
            rebuild_pos = 0;
            flags |= zkapi::PDF_DISABLED;
            break;
        case zkapi::PDM_ONLINE:
            if (!has_flag(zkapi::PDF_DISABLED)) {
                return -1;
            }
            // USED, ERROR and DEGRADED are kept and decide which state the drive returns to.
            flags &= ~static_cast<uint32_t>(zkapi::PDF_DISABLED);
            break;
        case zkapi::PDM_BAD:
            if (has_flag(zkapi::PDF_ERROR)) {
                return -1;
            }
            // A member that fails while online must be rebuilt once it is good again.
            if (state == zkapi::PDS_ONLINE) {
                flags |= zkapi::PDF_DEGRADED;
            }
            rebuild_pos = 0;
            flags |= zkapi::PDF_ERROR;
            break;
        case zkapi::PDM_GOOD:
            if (!has_flag(zkapi::PDF_ERROR)) {
                return -1;
            }
            // A member marked bad while ONLINE was given DEGRADED as well, so clearing ERROR takes
            // it from FAILED to REBUILD at position 0, not straight to ONLINE.
            flags &= ~static_cast<uint32_t>(zkapi::PDF_ERROR);
            break;
        default:
            return kErrNotFound;
    }
    return update_state(0);
}

// Shared by reset and disable, which pass the operation as a member pointer along with the words
// for the log. A missing drive is skipped with 0. An error that remains after the retries
// hot-removes the drive before it is returned, so a caller that gets a negative answer must expect
// the drive to be gone.
int ZelkoPhysicalDrive::retry_busy(int (ZelkoPhysicalDrive::*operation)(), const char* verb,
                                   const char* noun, const char* done) {
    spdlog::debug("{} PD{}", verb, pd_id);
    if (state == zkapi::PDS_MISSING) {
        spdlog::debug("Cannot {} missing PD", noun);
        return 0;
    }
    int rc = (this->*operation)();
    // -16 is the one answer that is tried again, without a pause. calls counts the attempts
    // already made, so there are at most three.
    for (int calls = 1; rc == -16 && calls < 3; ++calls) {
        rc = (this->*operation)();
    }
    if (rc < 0) {
        spdlog::error("Failed to {} PD{}: {}", noun, pd_id, rc);
        hot_remove();
        return rc;
    }
    // A controller reset turns the volatile write cache back on.
    if (has_flag(zkapi::PDF_VWC_OFF)) {
        set_vwc(0);
    }
    spdlog::debug("{} PD{} done", done, pd_id);
    return 0;
}

int ZelkoPhysicalDrive::reset() {
    return retry_busy(&ZelkoPhysicalDrive::reset_device, "Resetting", "reset", "Reset");
}

int ZelkoPhysicalDrive::disable() {
    return retry_busy(&ZelkoPhysicalDrive::disable_controller, "Disabling", "disable", "Disable");
}

int ZelkoPhysicalDrive::flush_cache() {
    InternalIoParams params{};
    params.request = kInternalIoFlush;
    params.length = 4096;
    return internal_io(params);
}

LedTarget ZelkoPhysicalDrive::get_led_status() const {
    LedTarget target;
    target.slot_bdf = slot_bdf;
    target.dev_bdf = dev_bdf;
    target.devpath = devpath;
    target.state = static_cast<zkapi::PhysicalDriveState>(state);
    target.hotspare = has_flag(zkapi::PDF_HOTSPARE);
    target.locating = has_flag(zkapi::PDF_LOCATING);
    return target;
}

void ZelkoPhysicalDrive::show_led() {
    auto manager = ZelkoLedManager::get_instance(nullptr);
    const LedTarget target = get_led_status();
    // Locating takes precedence: while the flag is set, the state is not shown from here.
    if (has_flag(zkapi::PDF_LOCATING)) {
        manager->set_locate_led(target);
    } else {
        manager->set_state_led(target);
    }
}

// -1 covers other drive kinds, unusable states and a failed lookup alike, so callers cannot tell
// them apart.
int ZelkoPhysicalDrive::get_numa_node() const {
    if (pd_type != zkapi::PDT_NVME_PCI || !is_usable(state)) {
        return -1;
    }
    int node = -1;
    if (get_numa_node_by_path(devpath, node) != 0) {
        return -1;
    }
    return node;
}

PhysicalDriveConfigSource::Fields ZelkoPhysicalDrive::config_fields() const {
    Fields fields;
    fields.pd_id = pd_id;
    fields.dg_id = dg_id;
    fields.guid = guid;
    fields.pd_type = pd_type;
    fields.flags = flags;
    fields.state = state;
    fields.rebuild_pos = rebuild_pos;
    fields.timeout_ms = timeout_ms;
    fields.usable_sectors = usable_sectors;
    fields.slot_bdf = slot_bdf;
    return fields;
}

// Metadata area.

int ZelkoPhysicalDrive::read_metadata(int region, void* buffer, uint64_t length) {
    // A drive without metadata makes a read fail, since nothing could fill the caller's buffer,
    // while write_metadata skips the same drive and answers 0.
    if (has_flag(zkapi::PDF_NO_METADATA)) {
        spdlog::error("PD{}: can not internal read metadata in legacy PD", pd_id);
        return -1;
    }
    // region indexes the table unchecked, so it has to be one of the region constants. The
    // region's offset counts from the end of the usable sectors: with 1000 sectors, an offset of
    // 4096 means byte 512000 + 4096 = 516096.
    const MetaRegion& meta = kMetaRegions[region];
    if (length > meta.size) {
        spdlog::warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id, meta.name,
                     length, meta.size);
        return kMetaTooLarge;
    }
    // The buffer is left untouched although the answer is 0.
    if (length == 0) {
        spdlog::warn("PD{}: Internal read size = 0", pd_id);
        return 0;
    }
    if (length > usable_sectors * 512) {
        spdlog::error("PD{}: Internal read size = {} exceeds PD size = {}", pd_id, length,
                      usable_sectors * 512);
        return kMetaTooLarge;
    }
    InternalIoParams params{};
    params.request = kInternalIoRead;
    params.data = reinterpret_cast<uintptr_t>(buffer);
    params.offset = usable_sectors * 512 + meta.offset;
    params.length = length;
    return internal_io(params);
}

int ZelkoPhysicalDrive::write_metadata(int region, const void* buffer, uint64_t length) {
    if (has_flag(zkapi::PDF_NO_METADATA)) {
        spdlog::debug("PD{}: skip internal write metadata in legacy PD", pd_id);
        return 0;
    }
    const MetaRegion& meta = kMetaRegions[region];
    // This check keeps a write inside its region, since internal_write bounds the length alone and
    // takes the offset as given.
    if (length > meta.size) {
        spdlog::warn("PD{}: Internal write {} size = {} too large. Need <= {}", pd_id, meta.name,
                     length, meta.size);
        return kMetaTooLarge;
    }
    return internal_write(buffer, usable_sectors * 512 + meta.offset, length);
}

int ZelkoPhysicalDrive::internal_write(const void* buffer, uint64_t offset, uint64_t length) {
    if (length == 0) {
        spdlog::warn("PD{}: Internal write size = 0", pd_id);
        return 0;
    }
    // Only the length is bounded: metadata writes lie behind the usable sectors.
    if (length > usable_sectors * 512) {
        spdlog::error("PD{}: Internal write size = {} exceeds PD size = {}", pd_id, length,
                      usable_sectors * 512);
        return kMetaTooLarge;
    }
    InternalIoParams params{};
    params.request = kInternalIoWrite;
    params.data = reinterpret_cast<uintptr_t>(buffer);
    params.offset = offset;
    params.length = length;
    return internal_io(params);
}

int ZelkoPhysicalDrive::wipe_metadata() {
    if (!is_usable(state)) {
        spdlog::info("PD{}: Skip wiping PD metadata in {} state", pd_id,
                     physical_drive_state_name(state));
        return 0;
    }
    // One write covers the header and the start of the copy, so it goes to internal_write directly
    // instead of through a single region.
    const std::vector<uint8_t> zeros(kMetaWipeBytes, 0);
    return internal_write(zeros.data(), usable_sectors * 512, zeros.size());
}

// Deallocation would take the metadata along with the data, so header and copy are read before it
// and written back after it. Having nothing to keep is no error: the deallocation runs either way.
int ZelkoPhysicalDrive::dealloc_keeping_metadata() {
    if (has_flag(zkapi::PDF_NO_METADATA) || pd_type == zkapi::PDT_FAKE) {
        return dealloc();
    }
    // The area as the last save left it: the header, and the copy it
    // describes. A header that cannot be read, has no magic or names a copy
    // longer than its region leaves nothing to keep.
    MetaHeaderBlock header{};
    std::string copy;
    bool kept = read_metadata(kMetaHeaderRegion, header.data(), header.size()) == 0 &&
                std::memcmp(header.data(), kMetaMagic, sizeof(kMetaMagic)) == 0;
    if (kept) {
        MetaHeader fields;
        std::memcpy(&fields, header.data(), sizeof(fields));
        // A nonzero legacy_length wins over config_length. The value comes from the drive, so it
        // is compared with the region size before it sizes a buffer. A length of 0 keeps the
        // header alone.
        const uint64_t length =
            fields.legacy_length != 0 ? fields.legacy_length : fields.config_length;
        if (length > kMetaRegions[kMetaConfigRegion].size) {
            kept = false;
        } else if (length > 0) {
            copy.assign(length, '\0');
            kept = read_metadata(kMetaConfigRegion, copy.data(), copy.size()) == 0;
        }
    }
    const int rc = dealloc();
    // After a failed deallocation nothing is written back, and the caller gets that error.
    if (rc != 0 || !kept) {
        return rc;
    }
    // The copy before the header, as a save writes them: a write-back cut
    // short leaves a blank header, never one that describes a missing copy.
    int written = copy.empty() ? 0 : write_metadata(kMetaConfigRegion, copy.data(), copy.size());
    if (written == 0) {
        written = write_metadata(kMetaHeaderRegion, header.data(), header.size());
    }
    // A failed write-back is logged but not returned: the result speaks for the deallocation
    // alone.
    if (written != 0) {
        spdlog::error("PD{}: failed to write the metadata back after deallocation: {}", pd_id,
                      written);
    }
    return rc;
}

// The log line appears at every call, but the event and the state change come once, because a
// drive already DISABLED returns early. The flag ranks first in update_state, so a drive that is
// present stays OFFLINE until PDM_ONLINE clears it.
void ZelkoPhysicalDrive::mark_offline(const char* logged, const char* reason) {
    spdlog::error("PD{}: {} ({}); {} brings it back", pd_id, logged, reason, kOfflineRecovery);
    if (has_flag(zkapi::PDF_DISABLED)) {
        return;
    }
    rebuild_pos = 0;
    flags |= zkapi::PDF_DISABLED;
    update_state(0, {{"reason", reason}, {"recovery", kOfflineRecovery}});
}

// Answers 0 when the stored copy is current or the check does not apply, otherwise
// kMetaCheckFailed. A failed check need not mean an offline drive: metadata that is unreadable or
// foreign, or lacks the magic on a drive that is not blank and unconfigured, goes through
// mark_offline. A bad version, checksum, parse or epoch is logged and leaves the state alone. The
// copy is not read until the header has been accepted.
uint8_t ZelkoPhysicalDrive::check_metadata(uint64_t epoch, uint64_t uuid_high, uint64_t uuid_low) {
    if (has_flag(zkapi::PDF_NO_METADATA)) {
        spdlog::debug("PD{}: skip checking metadata in legacy PD", pd_id);
        return 0;
    }
    // A placeholder has no metadata area (the save writes none to it either):
    // reading one would fail and take it offline at every start.
    if (pd_type == zkapi::PDT_FAKE) {
        spdlog::debug("PD{}: skip checking metadata in placeholder PD", pd_id);
        return 0;
    }
    if (!is_usable(state)) {
        spdlog::debug("PD{}: skip checking metadata in {} state", pd_id,
                      physical_drive_state_name(state));
        return 0;
    }
    MetaHeaderBlock header{};
    if (read_metadata(kMetaHeaderRegion, header.data(), header.size()) != 0) {
        mark_offline("failed to read metadata header; mark offline",
                     "the metadata header could not be read from the drive");
        return kMetaCheckFailed;
    }
    MetaCopyInfo copy;
    // The UUID halves are passed low first, the reverse of this method's own parameter order.
    const MetaHeaderCheck verdict = check_meta_header(header.data(), uuid_low, uuid_high, &copy);
    switch (verdict) {
        case MetaHeaderCheck::kNoMagic:
            // A blank header is one never written, or deallocated with the
            // rest of the drive (a group's creation does that before its save
            // rewrites the area). A drive in no group holds nothing that
            // using it could lose, and the next save writes its area; a
            // member's blank area may mean a drive wiped behind the service's
            // back, whose data cannot be trusted.
            if (state == zkapi::PDS_UNCONFIGURED_GOOD && all_zero(header)) {
                spdlog::warn("PD{}: metadata header is blank; the drive is in no group and stays "
                             "unconfigured good, the next save writes its metadata",
                             pd_id);
                return kMetaCheckFailed;
            }
            mark_offline("invalid metadata header; mark offline",
                         "the metadata header could not be read: it does not begin with the "
                         "magic");
            return kMetaCheckFailed;
        // Goes on to the configuration copy like a valid header, but the checksum comparison
        // further down is skipped for it.
        case MetaHeaderCheck::kLegacy:
            spdlog::debug("PD{}: detected old metadata format", pd_id);
            break;
        case MetaHeaderCheck::kBadVersion:
            spdlog::warn("PD{}: invalid metadata version", pd_id);
            return kMetaCheckFailed;
        case MetaHeaderCheck::kBadChecksum:
            spdlog::warn("PD{}: invalid metadata checksum", pd_id);
            return kMetaCheckFailed;
        case MetaHeaderCheck::kForeign:
            mark_offline("config UUID mismatch; mark offline",
                         "the metadata belongs to another configuration");
            return kMetaCheckFailed;
        case MetaHeaderCheck::kValid:
            break;
    }
    // The length comes from the drive (up to 4 GiB in the older format): it is
    // bounded by the region before a buffer of that size is made.
    int rc = kMetaTooLarge;
    std::string config;
    const MetaRegion& region = kMetaRegions[kMetaConfigRegion];
    // rc still holds kMetaTooLarge when the read is skipped, so an oversized copy takes the drive
    // offline by the same path as a failed read.
    if (copy.length > region.size) {
        spdlog::warn("PD{}: Internal read {} size = {} too large. Need <= {}", pd_id, region.name,
                     copy.length, region.size);
    } else {
        config.assign(copy.length, '\0');
        rc = read_metadata(kMetaConfigRegion, config.data(), config.size());
    }
    if (rc != 0) {
        mark_offline("failed to read config in metadata; mark offline",
                     "the configuration copy in the metadata could not be read");
        return kMetaCheckFailed;
    }
    if (verdict != MetaHeaderCheck::kLegacy && meta_crc32(config.data(), config.size()) != copy.crc) {
        spdlog::warn("PD{}: invalid config checksum in metadata", pd_id);
        return kMetaCheckFailed;
    }
    zkapi::ZelkoConfig parsed;
    if (!parsed.ParseFromArray(config.data(), static_cast<int>(config.size()))) {
        spdlog::warn("PD{}: failed to parse config in metadata", pd_id);
        return kMetaCheckFailed;
    }
    const uint64_t stored = parsed.config_epoch();
    // An equal epoch is required. With a running epoch of 7, a stored 6 is outdated and a stored 8
    // is ahead of the service; both fail the check without changing the drive's state.
    if (stored < epoch) {
        spdlog::warn("PD{}: config in metadata valid but outdated ({} < {})", pd_id, stored, epoch);
        return kMetaCheckFailed;
    }
    if (stored > epoch) {
        spdlog::warn("PD{}: config in metadata valid but epoch invalid ({} > {})", pd_id, stored,
                     epoch);
        return kMetaCheckFailed;
    }
    spdlog::debug("PD{}: config in metadata valid and up-to-date", pd_id);
    return 0;
}
