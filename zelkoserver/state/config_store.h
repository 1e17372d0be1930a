#pragma once
// The process-wide store of the persisted configuration: the message
// zkapi::ZelkoConfig, loaded once per process from "conf\zelko.conf", created
// when there is none, upgraded when older, and saved whole after every change:
// to the file (atomically, readable by its owner only) and as a checksummed
// copy into the metadata area of every eligible drive.
//
// The store has no lock of its own: the service core runs every edit and save
// under its core mutex. get_instance and reset_instance take the instance's
// own mutex.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelkoapi_private.pb.h"
#include "zelkoserver/state/config_source.h"
#include "zelkoserver/state/drive_metadata.h"

class ZelkoConfig {
  public:
    using DriveMap = std::map<std::string, std::shared_ptr<PhysicalDriveConfigSource>>;
    using DriveList = std::vector<std::shared_ptr<PhysicalDriveConfigSource>>;
    // Finds the NVMe controller with a qualified name among the controllers of
    // the own driver (own = true) or of the system driver: 0 with its device
    // path, -2 when there is none, another negative value on failure.
    using ControllerLookup =
        std::function<int(const std::string& nqn, std::string& path, bool own)>;

    // The loaded store; empty when loading failed (the next call tries again).
    static std::shared_ptr<ZelkoConfig> get_instance();
    // Drops the process-wide reference (the shutdown-cleaner step).
    static void reset_instance();
    // How the running-version upgrade finds controllers; without one, no
    // controller is found.
    static void set_controller_lookup(ControllerLookup lookup);

    ZelkoConfig() = default;
    ZelkoConfig(const ZelkoConfig&) = delete;
    ZelkoConfig& operator=(const ZelkoConfig&) = delete;

    // The message itself, for the records that their owners read and write
    // directly (hot spares, consistency-check settings, exported targets).
    zkapi::ZelkoConfig& message() { return conf_; }
    const zkapi::ZelkoConfig& message() const { return conf_; }

    // Saves the whole configuration: the file, then, when a drive map is
    // given, the metadata of every eligible drive. 0, or a negative error.
    int save(const DriveMap* drive_map = nullptr);
    template <class Drive>
    int save(const std::map<std::string, std::shared_ptr<Drive>>* drive_map) {
        if (drive_map == nullptr) {
            return save();
        }
        const DriveMap drives(drive_map->begin(), drive_map->end());
        return save(&drives);
    }

    // Physical-drive records (pd_map_v3). add_pd answers the id of the new
    // record: `pd_id`, or the lowest free id for -1; -28 when no id is free,
    // or the requested one is in use or outside 0..31.
    int add_pd(const std::string& guid, int32_t pd_type, uint32_t flags, int32_t pd_id,
               uint32_t timeout_ms, uint64_t restricted_nr_sects, uint64_t uuid);
    void update_pd(const PhysicalDriveConfigSource& drive);
    void update_pd_slot(const PhysicalDriveConfigSource& drive);
    void remove_pd(int32_t pd_id);
    int get_pd_guid(int32_t pd_id, std::string& guid) const;

    // Drive-group and virtual-drive records (dg_map). add_dg answers null when
    // the members cannot make a group of that mode.
    zkapi::DriveGroupConfig* add_dg(int32_t mode, int32_t init_type, const DriveList& members);
    void update_dg(const DriveGroupConfigSource& group);
    void remove_dg(int32_t dg_id);
    zkapi::VirtualDriveConfig* add_vd(const DriveGroupConfigSource& group, uint64_t block_offset,
                                      uint64_t block_num);
    void update_vd(const VirtualDriveConfigSource& vd);
    void remove_vd(int32_t dg_id, int32_t vd_id);

    // Self-encrypting-drive keys, stored combined with the drive's guid.
    // set_sed_key answers 0, or -22 when the guid is empty or the guid or key
    // holds bytes outside printable ASCII (the stored text must stay valid).
    bool has_sed_key(const std::string& guid, uint32_t range) const;
    std::string get_sed_key(const std::string& guid, uint32_t range) const;
    int set_sed_key(const std::string& guid, uint32_t range, const std::string& key);
    void delete_sed_key(const std::string& guid, uint32_t range);

    void set_led_config(const zkapi::LedConfig& led);
    void enable_subscription();
    bool subscription_enabled();

    // The configuration identity as text.
    std::string uuid_text() const;

    // Brings an older layout to the current one; false (message partly
    // changed, never saved) when the older data is incomplete.
    bool upgrade_config();
    // Brings the content of a file of an older program up to this one.
    bool upgrade_running_version();

    // The metadata write of one drive for one save.
    static int write_pd_metadata_task(std::shared_ptr<PhysicalDriveConfigSource> drive,
                                      const MetaHeaderBlock& header, const std::string& config);

  private:
    // The load of get_instance after the file was read: false when the
    // configuration cannot be used.
    bool load(const std::string& path, const std::string& bytes, bool exists, uint64_t running);
    bool keep_backup(const std::string& path, const std::string& bytes);
    void fill_sed_keys();

    zkapi::ZelkoConfig conf_;
    bool backed_up_ = false;
};

// The product name the version operation reports.
const char* product_name();
// The qualified-name prefix of every volume's NQN.
inline constexpr const char* kVolumeNqnPrefix = "nqn.2021-01.com.orvexraid";
