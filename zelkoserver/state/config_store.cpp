/*
 * Keeps the whole RAID configuration as one protobuf message, conf_, and moves it between memory,
 * the configuration file and the drives' metadata regions. get_instance() reads the file and hands
 * it to load(), which creates a fresh configuration or brings an older one up to date. The add,
 * update, remove and set methods change memory only; nothing reaches the disk until save() is
 * called. save() replaces the file first and then, if given the drives, writes a copy to each
 * eligible one. Drive keys rest in a key map in transformed form, while the clear copies in the
 * drive records exist only in memory.
 */
#include "zelkoserver/state/config_store.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "zelkoserver/base/process_singleton.h"
#include "zelkoserver/base/task_group.h"
#include "zelkoserver/gpu/device/raid_layout.h"
#include "zelkoserver/platform/atomic_file.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/file_io.h"
#include "zelkoserver/platform/install_paths.h"
#include "zelkoserver/state/config_version.h"
#include "zelkoserver/state/drive_group_limits.h"
#include "zelkoserver/state/object_id.h"

namespace {

ProcessSingleton<ZelkoConfig> g_config;
// Read only by upgrade_running_version(), which runs inside load(). While it is empty, each
// controller asked for counts as not found.
ZelkoConfig::ControllerLookup g_controller_lookup;

// Serves as the rebuild position of a newly added drive, as the sync position of a group that
// needs no initial sync, and as the start value when searching for a minimum.
constexpr uint64_t kAllOnes = ~0ULL;
constexpr uint32_t kUpgradeTimeoutMs = 120000;
// The more significant version parts sit in the higher bits, so a plain numeric comparison orders
// versions.
constexpr uint64_t kRunningVersionWithoutResync = 0x10200030000;  // 1.2.3-0
// Failures are negative so that they cannot be mistaken for an id or for the 0 of success.
constexpr int kNoFreeId = -28;
constexpr int kNotFound = -2;
constexpr int kInvalid = -22;
constexpr int kIoError = -5;

// Empty text passes, which is why set_sed_key() tests for an empty guid separately.
bool printable_ascii(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) {
            return false;
        }
    }
    return true;
}

// Byte i of the text combined with byte L-1-(i mod L) of the guid; its own
// inverse.
std::string transform_key(const std::string& text, const std::string& guid) {
    std::string out = text;
    // The guid must not be empty, or the modulo below divides by zero; both callers rule that out
    // first.
    const size_t length = guid.size();
    for (size_t i = 0; i < out.size(); ++i) {
        // With the guid "AB", bytes 0, 1 and 2 are combined with 'B', 'A' and 'B'. Thus 'x' (0x78)
        // becomes 0x78 ^ 0x42 = 0x3A, and the same step turns 0x3A back into 'x'.
        out[i] = static_cast<char>(out[i] ^ guid[length - 1 - (i % length)]);
    }
    return out;
}

// Decides which drives save() may write to: the drive must be real, in a usable state and not
// flagged PDF_NO_METADATA. Records taken over from the older map get that flag in
// upgrade_config().
bool metadata_eligible(const PhysicalDriveConfigSource::Fields& f) {
    return f.pd_type != zkapi::PDT_FAKE &&
           pd_state_is_usable(static_cast<zkapi::PhysicalDriveState>(f.state)) &&
           (f.flags & zkapi::PDF_NO_METADATA) == 0;
}

uint64_t unix_seconds_now() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // A FILETIME counts 100 ns ticks from 1601; the constant is the distance to 1970. For example,
    // 116444736010000000 ticks leave 10,000,000 after the subtraction, which is second 1.
    return (ticks - 116444736000000000ULL) / 10'000'000ULL;
}

// Takes over only what changes while a drive is in use. The record's uuid, guid, type and key stay
// as add_pd() or an upgrade set them, and the drive's state is not stored at all.
void copy_drive_fields(zkapi::PhysicalDriveConfig& record,
                       const PhysicalDriveConfigSource::Fields& f) {
    record.set_dg_id(f.dg_id);
    record.set_flags(f.flags);
    record.set_rebuild_pos(f.rebuild_pos);
    record.set_timeout_ms(f.timeout_ms);
}

// Serialises and parses the result back: a string field that is not valid
// UTF-8 serialises without complaint but could never be loaded again.
bool serialise_checked(const zkapi::ZelkoConfig& message, std::string& bytes) {
    if (!message.SerializeToString(&bytes)) {
        return false;
    }
    zkapi::ZelkoConfig check;
    return check.ParseFromString(bytes);
}

}  // namespace

const char* product_name() {
    return "OrvexRAID";
}

// ---------------------------------------------------------------------------
// Instance and load

std::shared_ptr<ZelkoConfig> ZelkoConfig::get_instance() {
    return g_config.get([]() -> std::shared_ptr<ZelkoConfig> {
        const std::string path = get_config_path();
        const int64_t running = parse_running_version();
        if (running < 0) {
            return nullptr;
        }
        std::string bytes;
        const int rc = read_file(path, bytes, false);
        // A missing file is the normal first start and goes on to load() as not existing. Any
        // other read error gives up, because carrying on would replace a configuration that is
        // there but unreadable with a new, empty one.
        if (rc < 0 && rc != -static_cast<int>(ERROR_FILE_NOT_FOUND)) {
            spdlog::error("Failed to open config file {}: {}", path, std::strerror(errno));
            return nullptr;
        }
        auto config = std::make_shared<ZelkoConfig>();
        if (!config->load(path, bytes, rc == 0, static_cast<uint64_t>(running))) {
            return nullptr;
        }
        spdlog::info("Config UUID: {}", config->uuid_text());
        return config;
    });
}

void ZelkoConfig::reset_instance() {
    g_config.release();
}

// Has to be called before the get_instance() that loads the file: the load is the only time the
// lookup is used.
void ZelkoConfig::set_controller_lookup(ControllerLookup lookup) {
    g_controller_lookup = std::move(lookup);
}

bool ZelkoConfig::load(const std::string& path, const std::string& bytes, bool exists,
                       uint64_t running) {
    // An empty file is treated like a missing one. The new identity is saved at once so that the
    // next start finds the same one; save() raises the epoch first, so the first file carries
    // epoch 1.
    if (!exists || bytes.empty()) {
        conf_.set_config_ver(kConfigLayoutVersion);
        conf_.set_zelko_ver(running);
        conf_.set_config_epoch(0);
        conf_.set_uuid_low(random_uuid_half());
        conf_.set_uuid_high(random_uuid_half());
        if (save() < 0) {
            spdlog::error("Failed to create config file {}", path);
            return false;
        }
        return true;
    }
    if (!conf_.ParseFromString(bytes)) {
        spdlog::error("Invalid Zelko config file: {}", path);
        return false;
    }
    // Before any upgrade saves the file, which keeps no key in a drive record.
    fill_sed_keys();

    // The layout version and the program version are upgraded separately, layout first, each with
    // its own save. On a failure load() returns false and get_instance() yields no configuration.
    const uint32_t stored_layout = conf_.config_ver();
    if (stored_layout < kConfigLayoutVersion) {
        spdlog::info("Detected config of previous version; upgrade config...");
        // The backup has to exist before anything is changed. If a step fails, nothing is saved,
        // so the file still holds the old layout.
        if (!keep_backup(path, bytes) || !upgrade_config()) {
            spdlog::error("Failed to upgrade config from version {} to {}", stored_layout,
                          kConfigLayoutVersion);
            return false;
        }
        // Set only now, because upgrade_config() reads the old number to choose its steps.
        conf_.set_config_ver(kConfigLayoutVersion);
        fill_sed_keys();  // the records the upgrade took over from the older map
        if (save() < 0) {
            spdlog::error("Failed to upgrade config from version {} to {}", stored_layout,
                          kConfigLayoutVersion);
            return false;
        }
        // A newer layout may hold fields whose meaning is unknown here, so it is refused rather
        // than rewritten.
        spdlog::info("ZELKO config upgrade done");
    } else if (stored_layout > kConfigLayoutVersion) {
        spdlog::error("Detected config of newer version; abort...");
        return false;
    } else if (conf_.uuid_low() == 0 && conf_.uuid_high() == 0) {
        // Kept in memory; the identity reaches the file with the next save.
        conf_.set_uuid_low(random_uuid_half());
        conf_.set_uuid_high(random_uuid_half());
    }

    // Reached with the current layout only. A stored version equal to or above the running one is
    // left as it is, and the configuration still loads.
    const uint64_t stored_version = conf_.zelko_ver();
    if (stored_version < running) {
        spdlog::info("Detected old Zelko version {}; upgrade Zelko version to v{}...",
                     version_text(stored_version), version_text(running));
        // If the layout upgrade already made the backup, this call returns at once, so the copy
        // keeps the bytes as they were first read.
        bool done = keep_backup(path, bytes) && upgrade_running_version();
        if (done) {
            conf_.set_zelko_ver(running);
            done = save() >= 0;
        }
        if (!done) {
            spdlog::error("Failed to upgrade running version from {} to {}",
                          version_text(stored_version), build_version_text());
            return false;
        }
        spdlog::info("ZELKO running version upgrade done");
    }
    return true;
}

// The first save of an upgraded configuration replaces the file; the original
// stays beside it.
bool ZelkoConfig::keep_backup(const std::string& path, const std::string& bytes) {
    // One load can run both upgrades; the flag makes them share one backup.
    if (backed_up_) {
        return true;
    }
    const std::string backup = path + ".bak";
    // Writes the bytes as read, not the parsed message, so the copy matches the original file
    // exactly.
    if (write_file_atomic(backup, bytes, true) < 0) {
        spdlog::error("Failed to keep a backup of config file {} as {}", path, backup);
        return false;
    }
    backed_up_ = true;
    return true;
}

// The drive records carry their keys only in memory (the file keeps them
// only in the key map); give them back after a load. A record of an older
// file that still carries its key in clear hands it to the key map, so it is
// not lost when the record is saved without it.
void ZelkoConfig::fill_sed_keys() {
    for (auto& [id, record] : *conf_.mutable_pd_map_v3()) {
        // Only range 0 is mirrored into the records. A key in the key map wins over one still
        // standing in the record. set_sed_key() touches the key map alone, so the loop over the
        // drive records stays valid.
        if (has_sed_key(record.guid(), 0)) {
            record.set_sed_key(get_sed_key(record.guid(), 0));
        } else if (!record.sed_key().empty() &&
                   set_sed_key(record.guid(), 0, record.sed_key()) < 0) {
            spdlog::error("PD{}: its SED key cannot be kept in the config", id);
        }
    }
}

std::string ZelkoConfig::uuid_text() const {
    // The leading :: reaches the free function; without it the name would resolve to this member,
    // which takes no arguments.
    return ::uuid_text(conf_.uuid_low(), conf_.uuid_high());
}

// ---------------------------------------------------------------------------
// Save

int ZelkoConfig::save(const DriveMap* drive_map) {
    const std::string path = get_config_path();
    // The epoch rises with each attempt, so it also moves on when the write below fails.
    conf_.set_config_epoch(conf_.config_epoch() + 1);

    // The file keeps the keys only in the key map, never in the drive records.
    zkapi::ZelkoConfig stored = conf_;
    // Only the copy is stripped; conf_ keeps its clear keys for use at run time.
    for (auto& [id, record] : *stored.mutable_pd_map_v3()) {
        record.clear_sed_key();
    }
    for (auto& [guid, record] : *stored.mutable_pd_map()) {
        record.clear_sed_key();
    }
    std::string bytes;
    // Checked before the write, so a message that could not be loaded again never replaces a file
    // that can.
    if (!serialise_checked(stored, bytes)) {
        spdlog::error("Failed to serialize config");
        return kIoError;
    }
    if (const int rc = write_file_atomic(path, bytes, true); rc < 0) {
        spdlog::error("Failed to write config to file {}", path);
        return rc;
    }
    // Without a drive map only the file is written; load() relies on this, as it has no drives at
    // that point.
    if (drive_map == nullptr) {
        return 0;
    }

    // The drives' copy carries no keys at all.
    if (stored.has_sed_conf()) {
        stored.mutable_sed_conf()->clear_key_map();
    }
    std::string copy;
    // No second parse check is needed: this is the message checked above with its key map removed.
    if (!stored.SerializeToString(&copy)) {
        spdlog::error("Failed to serialize config");
        return kIoError;
    }
    // Built once and shared, so each drive gets the same header and the same time stamp.
    const MetaHeaderBlock header =
        build_meta_header(conf_.uuid_low(), conf_.uuid_high(), copy, unix_seconds_now());

    TaskGroup tasks;
    for (const auto& [guid, drive] : *drive_map) {
        // Empty entries and drives that may not carry metadata are passed over without making the
        // save fail.
        if (!drive || !metadata_eligible(drive->config_fields())) {
            continue;
        }
        // The header and the copy are captured by reference, which holds only because wait_all()
        // runs before this function returns. The shared pointer is captured by value and keeps the
        // drive alive for its task.
        tasks.add([drive = drive, &header, &copy] {
            return write_pd_metadata_task(drive, header, copy);
        });
    }
    // A negative result here comes after the file was replaced: the caller sees an error although
    // the new configuration is already on disk.
    const int result = tasks.wait_all();
    if (result < 0) {
        spdlog::error("Failed to write config to metadata");
    }
    return result;
}

int ZelkoConfig::write_pd_metadata_task(std::shared_ptr<PhysicalDriveConfigSource> drive,
                                        const MetaHeaderBlock& header, const std::string& config) {
    return write_pd_metadata(*drive, header, config);
}

// ---------------------------------------------------------------------------
// Physical drives

int ZelkoConfig::add_pd(const std::string& guid, int32_t pd_type, uint32_t flags, int32_t pd_id,
                        uint32_t timeout_ms, uint64_t restricted_nr_sects, uint64_t uuid) {
    auto& drives = *conf_.mutable_pd_map_v3();
    // -1 asks for the lowest free id: with 0, 1 and 3 taken the new drive gets 2. The id is preset
    // to an error value, so when all 32 are taken the range check below refuses the request.
    if (pd_id == -1) {
        pd_id = kNoFreeId;
        for (int32_t id = 0; id < 32; ++id) {
            if (!drives.contains(id)) {
                pd_id = id;
                break;
            }
        }
    }
    // A requested id must be free: taking it over would drop the record of
    // a drive that is still configured.
    if (pd_id < 0 || pd_id >= 32 || drives.contains(pd_id)) {
        return kNoFreeId;
    }
    zkapi::PhysicalDriveConfig& record = drives[pd_id];
    record.Clear();
    // A caller that already has an identity for the drive passes it in; 0 asks for a new one.
    record.set_uuid(uuid != 0 ? uuid : new_object_uuid(kObjectPhysicalDrive));
    record.set_pd_id(pd_id);
    record.set_dg_id(-1);
    record.set_guid(guid);
    record.set_flags(flags);
    record.set_rebuild_pos(kAllOnes);
    record.set_pd_type(static_cast<zkapi::PhysicalDriveType>(pd_type));
    record.set_timeout_ms(timeout_ms);
    record.set_restricted_nr_sects(restricted_nr_sects);
    // remove_pd() leaves the key map alone, so a drive added again under the same guid gets its
    // key back here.
    if (has_sed_key(guid, 0)) {
        record.set_sed_key(get_sed_key(guid, 0));
    }
    return pd_id;
}

// Meant for a drive that add_pd() has recorded. The map's operator[] would create a missing
// record, but with these four fields alone, lacking guid and uuid.
void ZelkoConfig::update_pd(const PhysicalDriveConfigSource& drive) {
    const auto f = drive.config_fields();
    copy_drive_fields((*conf_.mutable_pd_map_v3())[f.pd_id], f);
}

void ZelkoConfig::update_pd_slot(const PhysicalDriveConfigSource& drive) {
    const auto f = drive.config_fields();
    auto& record = (*conf_.mutable_pd_map_v3())[f.pd_id];
    // The low 24 bits go into one field and the rest into the domain: 0x01030000 gives domain 1
    // and 0x030000.
    record.set_backup_slot_domain(static_cast<uint32_t>(f.slot_bdf >> 24));
    record.set_backup_slot_bdf(static_cast<uint32_t>(f.slot_bdf & 0xFFFFFF));
}

// Removes the drive's record only. Its keys stay in the key map, and a group that lists its guid
// is not changed.
void ZelkoConfig::remove_pd(int32_t pd_id) {
    conf_.mutable_pd_map_v3()->erase(pd_id);
}

// On an unknown id the caller's string is left untouched.
int ZelkoConfig::get_pd_guid(int32_t pd_id, std::string& guid) const {
    auto it = conf_.pd_map_v3().find(pd_id);
    if (it == conf_.pd_map_v3().end()) {
        return kNotFound;
    }
    guid = it->second.guid();
    return 0;
}

// ---------------------------------------------------------------------------
// Drive groups and virtual drives

zkapi::DriveGroupConfig* ZelkoConfig::add_dg(int32_t mode, int32_t init_type,
                                             const DriveList& members) {
    // Every check comes before the first write to conf_, so a refused group leaves the
    // configuration as it was. The returned pointer refers to the record inside the map and ends
    // with remove_dg().
    const uint64_t n = members.size();
    const zk::RaidLevel level = zk::raid_level(static_cast<uint32_t>(mode));
    if (!level.known() || n < level.min_members) {
        spdlog::error("Invalid number of PDs for {}: {}",
                      drive_group_mode_name(static_cast<zkapi::DriveGroupMode>(mode)), n);
        return nullptr;
    }
    auto& groups = *conf_.mutable_dg_map();
    // Takes the lowest free id, so the number of a removed group is used again. The loop has no
    // upper bound of its own; dg_refusal() judges the id it finds.
    int32_t dg_id = 0;
    while (groups.contains(dg_id)) {
        ++dg_id;
    }
    // The group's own checks, before any record: a fifth group, a 33rd
    // member or a drive named twice would overrun or alias records that the
    // kernel driver and the GPU hold for exactly four groups of 32 members.
    std::vector<std::string> guids;
    for (const auto& member : members) {
        guids.push_back(member->config_fields().guid);
    }
    if (const std::string why = dg_refusal(dg_id, mode, guids); !why.empty()) {
        spdlog::error("Cannot add DG{}: {}", dg_id, why);
        return nullptr;
    }

    // The smallest member sets the size used from each: members of 1000, 900 and 1000 sectors
    // count as 900 each.
    uint64_t m = kAllOnes;
    bool rotational = false;
    for (const auto& member : members) {
        m = std::min(m, member->config_fields().usable_sectors);
        // The call stands left of the ||, so each member is asked even after a rotational one was
        // found. One such member is enough for the low rebuild speed.
        rotational = member->is_rotational() || rotational;
    }
    const uint64_t block_num =
        zk::group_blocks(static_cast<uint32_t>(mode), static_cast<uint32_t>(n), m);

    zkapi::DriveGroupConfig& record = groups[dg_id];
    record.set_uuid(new_object_uuid(kObjectDriveGroup));
    record.set_dg_id(dg_id);
    record.set_mode(static_cast<zkapi::DriveGroupMode>(mode));
    record.set_block_num(block_num);
    record.set_rebuild_speed(rotational ? zkapi::RBS_LOW : zkapi::RBS_HIGH);
    record.set_init_type(static_cast<zkapi::DriveGroupInitType>(init_type));
    // RAID0 and a forced clean start need no initial sync, so their position is already at the
    // end. Other groups carry DGF_INIT and begin at 0.
    if (mode == zkapi::DGM_RAID0 || init_type == zkapi::DGIT_FORCE_CLEAN) {
        record.set_flags(zkapi::DGF_SKIP_HEAD_STRIPE);
        record.set_sync_pos(kAllOnes);
    } else {
        record.set_flags(zkapi::DGF_SKIP_HEAD_STRIPE | zkapi::DGF_INIT);
        record.set_sync_pos(0);
    }
    // The map key is the position within the group, so the order of the members passed in is kept.
    // Each drive's group id is copied as the drive itself reports it.
    for (size_t i = 0; i < members.size(); ++i) {
        const auto f = members[i]->config_fields();
        (*record.mutable_physical_drives_map())[static_cast<int32_t>(i)] = f.guid;
        copy_drive_fields((*conf_.mutable_pd_map_v3())[f.pd_id], f);
    }
    return &record;
}

// Mode, size, uuid and init type are fixed when the group is added and are not touched here.
void ZelkoConfig::update_dg(const DriveGroupConfigSource& group) {
    const auto g = group.config_fields();
    zkapi::DriveGroupConfig& record = (*conf_.mutable_dg_map())[g.dg_id];
    record.set_flags(g.flags);
    record.set_rebuild_speed(static_cast<zkapi::RebuildSpeed>(g.rebuild_speed));
    record.set_sync_pos(g.sync_pos);
    const auto members = group.config_members();
    // Slots are overwritten by position, so a replacement drive's guid takes the place of the one
    // it replaces.
    for (size_t i = 0; i < members.size(); ++i) {
        const auto f = members[i]->config_fields();
        (*record.mutable_physical_drives_map())[static_cast<int32_t>(i)] = f.guid;
        copy_drive_fields((*conf_.mutable_pd_map_v3())[f.pd_id], f);
    }
}

// The group's virtual drives are nested in its record and go with it; the records of its member
// drives remain.
void ZelkoConfig::remove_dg(int32_t dg_id) {
    conf_.mutable_dg_map()->erase(dg_id);
}

zkapi::VirtualDriveConfig* ZelkoConfig::add_vd(const DriveGroupConfigSource& group,
                                               uint64_t block_offset, uint64_t block_num) {
    const int32_t dg_id = group.config_fields().dg_id;
    // The group must already have its record, since operator[] would otherwise create an empty
    // one.
    auto& volumes = *(*conf_.mutable_dg_map())[dg_id].mutable_virtual_drives_map();
    int32_t vd_id = 0;
    // The lowest free id is taken, so an id freed by remove_vd() is given out again.
    while (volumes.contains(vd_id)) {
        ++vd_id;
    }
    zkapi::VirtualDriveConfig& record = volumes[vd_id];
    const std::string model = "SER0001";
    const std::string serial = group.make_identity(vd_id, block_num);
    record.set_uuid(new_object_uuid(kObjectVirtualDrive));
    record.set_dg_id(dg_id);
    record.set_vd_id(vd_id);
    record.set_block_offset(block_offset);
    record.set_block_num(block_num);
    record.set_model(model);
    record.set_serial(serial);
    // The name is the prefix, a colon, the model and the serial, so it depends on the volume's id
    // and size through make_identity().
    record.set_nqn(std::string(kVolumeNqnPrefix) + ":" + model + serial);
    record.set_fw_rev("0.01");
    record.set_cache_dg_vd_id(-1);
    return &record;
}

void ZelkoConfig::update_vd(const VirtualDriveConfigSource& vd) {
    const auto v = vd.config_fields();
    auto& record = (*(*conf_.mutable_dg_map())[v.dg_id].mutable_virtual_drives_map())[v.vd_id];
    // Packs both ids into one number, the group in the upper 16 bits: group 1, volume 2 gives
    // 0x10002. -1 stands for no cache volume. The shift is done unsigned to keep it clear of the
    // sign bit.
    record.set_cache_dg_vd_id(
        v.cache ? static_cast<int32_t>((static_cast<uint32_t>(v.cache->dg_id) << 16) |
                                       static_cast<uint32_t>(v.cache->vd_id))
                : -1);
    record.set_exported(v.exported);
}

void ZelkoConfig::remove_vd(int32_t dg_id, int32_t vd_id) {
    // Uses find() so that an unknown group is ignored; operator[] would add an empty group
    // instead.
    auto it = conf_.mutable_dg_map()->find(dg_id);
    if (it != conf_.mutable_dg_map()->end()) {
        it->second.mutable_virtual_drives_map()->erase(vd_id);
    }
}

// ---------------------------------------------------------------------------
// Self-encrypting-drive keys, LED configuration, subscription

bool ZelkoConfig::has_sed_key(const std::string& guid, uint32_t range) const {
    if (!conf_.has_sed_conf()) {
        return false;
    }
    const auto& keys = conf_.sed_conf().key_map();
    auto it = keys.find(guid);
    return it != keys.end() && it->second.range_key().contains(range);
}

std::string ZelkoConfig::get_sed_key(const std::string& guid, uint32_t range) const {
    // A missing key also reads as empty text; has_sed_key() tells whether one is stored. The at()
    // calls below rely on this check.
    if (guid.empty() || !has_sed_key(guid, range)) {
        return {};
    }
    return transform_key(conf_.sed_conf().key_map().at(guid).range_key().at(range), guid);
}

int ZelkoConfig::set_sed_key(const std::string& guid, uint32_t range, const std::string& key) {
    // Printable ASCII on both sides keeps every combined byte below 0x80, so
    // the stored text is valid UTF-8 and the file can be read back.
    if (guid.empty()) {
        spdlog::error("SED key refused: the drive guid is empty");
        return kInvalid;
    }
    if (!printable_ascii(guid)) {
        spdlog::error("SED key refused: the drive guid holds bytes outside printable ASCII");
        return kInvalid;
    }
    if (!printable_ascii(key)) {
        spdlog::error("SED key for {} refused: the key holds bytes outside printable ASCII", guid);
        return kInvalid;
    }
    // Creates the drive's entry when needed and replaces a key already held for this range. The
    // copy in the drive record is not updated here.
    auto& entry = (*conf_.mutable_sed_conf()->mutable_key_map())[guid];
    (*entry.mutable_range_key())[range] = transform_key(key, guid);
    return 0;
}

void ZelkoConfig::delete_sed_key(const std::string& guid, uint32_t range) {
    // Returns before the mutable accessors below, which would create the SED section just to
    // delete from it.
    if (!conf_.has_sed_conf()) {
        return;
    }
    auto& keys = *conf_.mutable_sed_conf()->mutable_key_map();
    auto it = keys.find(guid);
    if (it == keys.end()) {
        return;
    }
    it->second.mutable_range_key()->erase(range);
    // An entry goes with its last range, so no drive stays listed without a key.
    if (it->second.range_key().empty()) {
        keys.erase(it);
    }
}

// Replaces the LED section as a whole; fields not set in the argument do not keep their old
// values.
void ZelkoConfig::set_led_config(const zkapi::LedConfig& led) {
    conf_.mutable_led_conf()->CopyFrom(led);
}

void ZelkoConfig::enable_subscription() {
    conf_.mutable_subscription_conf()->set_enabled(true);
}

// The mutable accessor creates the section when it is absent, which is why this query cannot be
// const.
bool ZelkoConfig::subscription_enabled() {
    return conf_.mutable_subscription_conf()->enabled();
}

// ---------------------------------------------------------------------------
// Upgrades

bool ZelkoConfig::upgrade_config() {
    // The version is read once and the steps run in order, each for all versions below its limit:
    // version 0 passes through all four, version 3 only through the last. Returning false may
    // leave conf_ half changed, and load() then drops it without saving.
    const uint32_t version = conf_.config_ver();
    auto& groups = *conf_.mutable_dg_map();

    // The volume steps expect ids 0..n-1 in every group; a gap means the data
    // is incomplete, and nothing is made up for it.
    auto volume = [](zkapi::DriveGroupConfig& group, int32_t vd_id) -> zkapi::VirtualDriveConfig* {
        auto it = group.mutable_virtual_drives_map()->find(vd_id);
        if (it == group.mutable_virtual_drives_map()->end()) {
            spdlog::error("DG{}: VD{} missing in config", group.dg_id(), vd_id);
            return nullptr;
        }
        return &it->second;
    };

    // Lays the volumes end to end in id order: sizes 100, 50 and 200 get offsets 0, 100 and 150.
    // Counting ids matters, because iterating over the map itself has no fixed order.
    if (version == 0) {
        for (auto& [dg_id, group] : groups) {
            const int32_t n = static_cast<int32_t>(group.virtual_drives_map_size());
            uint64_t offset = 0;
            for (int32_t vd_id = 0; vd_id < n; ++vd_id) {
                auto* vd = volume(group, vd_id);
                if (vd == nullptr) {
                    return false;
                }
                vd->set_block_offset(offset);
                offset += vd->block_num();
            }
        }
    }
    // No volume of these versions has a cache link, so each gets -1. The configuration also
    // receives a fresh identity.
    if (version < 2) {
        for (auto& [dg_id, group] : groups) {
            const int32_t n = static_cast<int32_t>(group.virtual_drives_map_size());
            for (int32_t vd_id = 0; vd_id < n; ++vd_id) {
                auto* vd = volume(group, vd_id);
                if (vd == nullptr) {
                    return false;
                }
                vd->set_cache_dg_vd_id(-1);
            }
        }
        conf_.set_uuid_low(random_uuid_half());
        conf_.set_uuid_high(random_uuid_half());
    }
    // Joins the two older maps, id to guid and guid to record, into one map keyed by id. An id
    // whose guid has no record stops the upgrade.
    if (version < 3) {
        for (const auto& [pd_id, guid] : conf_.pd_id_map()) {
            auto it = conf_.pd_map().find(guid);
            if (it == conf_.pd_map().end()) {
                spdlog::error("PD{}: no record of guid {} in config", pd_id, guid);
                return false;
            }
            zkapi::PhysicalDriveConfig record(it->second);
            // This flag makes save() pass these drives over when it writes metadata.
            record.set_flags(record.flags() | zkapi::PDF_NO_METADATA);
            record.set_timeout_ms(kUpgradeTimeoutMs);
            record.set_pd_type(zkapi::PDT_NVME_PCI);
            record.set_guid(guid);
            (*conf_.mutable_pd_map_v3())[pd_id].CopyFrom(record);
        }
        for (auto& [dg_id, group] : groups) {
            // An initialisation that had already advanced, say to position 4096, counts as a
            // background one; one still at 0 gets the default type.
            const bool background = (group.flags() & zkapi::DGF_INIT) != 0 && group.sync_pos() != 0;
            group.set_init_type(background ? zkapi::DGIT_BACKGROUND : zkapi::DGIT_DEFAULT);
        }
    }
    // Has to follow the step above, which may only just have filled the drive map; otherwise those
    // records would get no uuid.
    if (version < 4) {
        for (auto& [pd_id, record] : *conf_.mutable_pd_map_v3()) {
            record.set_uuid(new_object_uuid(kObjectPhysicalDrive));
        }
        for (auto& [dg_id, group] : groups) {
            group.set_uuid(new_object_uuid(kObjectDriveGroup));
            for (auto& [vd_id, vd] : *group.mutable_virtual_drives_map()) {
                vd.set_uuid(new_object_uuid(kObjectVirtualDrive));
            }
        }
    }
    return true;
}

bool ZelkoConfig::upgrade_running_version() {
    // Only configurations from before this version need the changes below.
    if (conf_.zelko_ver() >= kRunningVersionWithoutResync) {
        return true;
    }
    constexpr uint32_t kSkipFlags =
        zkapi::DGF_INCONSISTENT | zkapi::DGF_RESCUE | zkapi::DGF_ZERO_INIT;
    constexpr uint32_t kBadDrive = zkapi::PDF_ERROR | zkapi::PDF_DISABLED | zkapi::PDF_DEGRADED;
    for (auto& [dg_id, group] : *conf_.mutable_dg_map()) {
        if (group.mode() == zkapi::DGM_RAID0 || (group.flags() & kSkipFlags) != 0) {
            continue;
        }
        // An initialisation or resync still under way starts over from 0, and the group's members
        // are not looked at.
        if ((group.flags() & (zkapi::DGF_INIT | zkapi::DGF_RESYNC)) != 0) {
            group.set_sync_pos(0);
            continue;
        }
        bool every_member_passes = true;
        for (const auto& [index, guid] : group.physical_drives_map()) {
            auto it = conf_.pd_map().find(guid);
            if (it == conf_.pd_map().end()) {
                spdlog::error("DG{}: no record of member guid {} in config", dg_id, guid);
                return false;
            }
            if ((it->second.flags() & kBadDrive) != 0) {
                every_member_passes = false;
                break;
            }
            std::string path;
            // An unset lookup, or two negative answers, means not found. That only keeps the group
            // from being marked; the upgrade itself goes on.
            const bool found = g_controller_lookup && (g_controller_lookup(guid, path, true) >= 0 ||
                                                       g_controller_lookup(guid, path, false) >= 0);
            if (!found) {
                spdlog::warn("Not found guid: {}", guid);
                every_member_passes = false;
                break;
            }
        }
        // DGF_DIRTY is added only if no member is flagged bad and a controller was found for each.
        if (every_member_passes) {
            group.set_flags(group.flags() | zkapi::DGF_DIRTY);
        }
    }
    return true;
}
