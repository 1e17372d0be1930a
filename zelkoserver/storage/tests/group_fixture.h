#pragma once
// A drive group test's surroundings: the drive fixture (event log, notifier,
// IPC page) and member drives of the test kind whose deallocation answers and
// rotation are scripted, with their state set through flags and arrival or
// removal as the drive's own operations would set it.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/tests/drive_fixture.h"

namespace zelko::testing {

class GroupDrive : public TestDrive {
  public:
    using TestDrive::TestDrive;

    bool is_rotational() override { return rotational; }
    // Answers the scripted values in order, then 0.
    int dealloc() override { return next(dealloc_answers, dealloc_calls); }
    int get_vwc(uint8_t& value) override {
        value = static_cast<uint8_t>(vwc);
        return vwc_answer;
    }

    bool rotational = false;
    int vwc = 1;         // the volatile write cache's setting
    int vwc_answer = 0;  // the query's answer
    std::deque<int> dealloc_answers;
    int dealloc_calls = 0;
};

// A volume's record as the configuration store fills it.
inline zkapi::VirtualDriveConfig volume_record(int32_t vd_id, uint64_t offset, uint64_t blocks,
                                               int32_t dg_id = 0) {
    zkapi::VirtualDriveConfig config;
    config.set_dg_id(dg_id);
    config.set_vd_id(vd_id);
    config.set_block_offset(offset);
    config.set_block_num(blocks);
    config.set_model("SER0001");
    config.set_serial("0123456789ABCDEF");
    config.set_nqn("nqn.2021-01.com.orvexraid:SER0001VOLUME" + std::to_string(dg_id) + "-" +
                   std::to_string(vd_id));
    config.set_fw_rev("0.01");
    config.set_cache_dg_vd_id(-1);
    return config;
}

// A member's condition in the tables: "ON" online, "RB*" rebuilding (always
// stale), "MS" missing, "MS*" missing and stale.
inline void set_condition(ZelkoPhysicalDrive& drive, const std::string& condition) {
    drive.flags |= zkapi::PDF_USED;
    const bool stale = condition.back() == '*';
    if (stale) {
        drive.flags |= zkapi::PDF_DEGRADED;
    } else {
        drive.flags &= ~static_cast<uint32_t>(zkapi::PDF_DEGRADED);
    }
    drive.update_state(condition.rfind("MS", 0) == 0 ? -1 : 1);
}

class GroupFixture : public DriveFixture {
  protected:
    static constexpr uint64_t kMemberSectors = 1u << 20;

    // Member drives with ids from `first_id` on, online members of group
    // `dg_id` (bound as the service core binds them before creation).
    std::vector<std::shared_ptr<GroupDrive>> make_members(size_t count, int32_t dg_id = 0,
                                                          int32_t first_id = 0) {
        std::vector<std::shared_ptr<GroupDrive>> drives;
        for (size_t i = 0; i < count; ++i) {
            const int32_t id = first_id + static_cast<int32_t>(i);
            auto drive = std::make_shared<GroupDrive>(drive_record(id, 0), page_.get());
            drive->pd_qp_id = id;
            drive->usable_sectors = kMemberSectors;
            drive->join_dg(dg_id, false);
            drives.push_back(drive);
        }
        return drives;
    }

    static ZelkoDriveGroup::Members as_members(const std::vector<std::shared_ptr<GroupDrive>>& d) {
        return {d.begin(), d.end()};
    }

    // A group as start-up builds it from a record (unless `origin` says it
    // is created now): background initialisation, no other flag unless given.
    std::shared_ptr<ZelkoDriveGroup> make_group(int32_t mode,
                                                const std::vector<std::shared_ptr<GroupDrive>>& d,
                                                uint64_t block_num = 1000, uint32_t flags = 0,
                                                int32_t dg_id = 0,
                                                int32_t init_type = zkapi::DGIT_BACKGROUND,
                                                uint64_t sync_pos = kSyncDone,
                                                ZelkoDriveGroup::Origin origin =
                                                    ZelkoDriveGroup::Origin::kStored) {
        return ZelkoDriveGroup::create(dg_id, mode, block_num, as_members(d), page_.get(), nullptr,
                                       flags, 0x42, sync_pos, init_type, zkapi::RBS_NORMAL, origin);
    }

    // The stored drive-group state events as (code, keys) rows.
    std::vector<std::vector<std::string>> dg_events() {
        return rows(
            "SELECT event_type, event_keys FROM events_v2 WHERE event_type BETWEEN 20000 AND "
            "20099 ORDER BY id");
    }
    void clear_events() { exec("DELETE FROM events_v2"); }
};

// Short names of the group flags the cases set and check.
namespace group_flags {
constexpr uint32_t INCONSISTENT = zkapi::DGF_INCONSISTENT;
constexpr uint32_t INIT = zkapi::DGF_INIT;
constexpr uint32_t RESYNC = zkapi::DGF_RESYNC;
constexpr uint32_t RESCUE = zkapi::DGF_RESCUE;
constexpr uint32_t DIRTY = zkapi::DGF_DIRTY;
constexpr uint32_t ZERO_INIT = zkapi::DGF_ZERO_INIT;
constexpr uint32_t SKIP_HEAD = zkapi::DGF_SKIP_HEAD_STRIPE;
}  // namespace group_flags

}  // namespace zelko::testing
