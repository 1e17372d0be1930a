#pragma once
// A consistency-check manager test's surroundings: the group fixture (event
// log, notifier, IPC page, member drives), a GPU on the simulated runtime
// whose event list the test fills as the kernels would, the local time zone
// fixed at UTC+05:30 (so a minute or a day taken in UTC instead of local time
// shows), and the system time on the virtual clock, set by the test.
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/gpu/sim_gpu.h"
#include "sim/win32/system_time.h"
#include "testing/local_time.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/storage/tests/group_fixture.h"

namespace zelko::testing {

// An event record as the kernels write it.
inline uint64_t cc_record(zkapi::CCEvent kind, uint64_t position) {
    return static_cast<uint64_t>(kind) << 56 | position;
}

class CCFixture : public GroupFixture {
  protected:
    void SetUp() override {
        GroupFixture::SetUp();
        sim::Clock::use_virtual(true);
        sim::Faults::reset();
        machine_ = sim::gpu::install();
        gpu_ = GPUDevice::create(nullptr, 0);
        ASSERT_TRUE(gpu_);
        ipc_reset(*page_);
        set_now("2026-03-10 12:00:00");
    }
    void TearDown() override {
        gpu_.reset();
        machine_.reset();
        sim::win32::reset_system_time();
        GroupFixture::TearDown();
    }

    // Puts the system time at a local time.
    void set_now(const std::string& local) {
        const auto target = std::chrono::seconds(local_seconds(local));
        sim::win32::step_system_time(target - sim::win32::system_time_since_1970());
    }

    // A group of `count` (at most 8) members with drive ids from 8 * dg_id on.
    std::shared_ptr<ZelkoDriveGroup> add_group(int32_t dg_id, int32_t mode, size_t count = 2) {
        auto drives = make_members(count, dg_id, 8 * dg_id);
        auto group = make_group(mode, drives, 1000, 0, dg_id);
        EXPECT_TRUE(group) << log_.dump();
        drives_[dg_id] = drives;
        groups_[dg_id] = group;
        return group;
    }
    // Takes a member of the group away, which degrades it.
    void degrade(int32_t dg_id) {
        set_condition(*drives_[dg_id][0], "MS");
        groups_[dg_id]->evaluate_state();
    }

    // What the kernels publish while working on a group.
    void engine_at(int16_t dg_id, uint64_t cur_pos, uint64_t end_pos) {
        ipc_store(page_->bg_cur_pos, cur_pos);
        ipc_store(page_->bg_end_pos, end_pos);
        ipc_store(page_->bg_dg, dg_id);
    }
    // A batch of records in the device list, announced as pending.
    void put_batch(const std::vector<uint64_t>& records) {
        auto rt = gpu_runtime();
        ASSERT_EQ(
            rt->memcpy_to_symbol(DeviceSymbol::cc_event_list, records.data(), records.size() * 8),
            0);
        const auto count = static_cast<uint32_t>(records.size());
        ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::cc_event_nr, &count, 4), 0);
        ipc_store(page_->cc_event_pending, uint16_t{1});
    }
    uint32_t device_event_count() {
        uint32_t count = 99;
        EXPECT_EQ(gpu_runtime()->memcpy_from_symbol(&count, DeviceSymbol::cc_event_nr, 4), 0);
        return count;
    }

    bool tick() { return cc()->tick(groups_, *page_, gpu_); }
    std::shared_ptr<CCManager> cc() {
        auto cc = CCManager::get_instance();
        EXPECT_TRUE(cc);
        return cc;
    }
    std::vector<uint32_t> sub_task_groups() {
        std::vector<uint32_t> ids;
        for (const auto& sub_task : cc()->task().sub_tasks()) {
            ids.push_back(sub_task.dg_id());
        }
        return ids;
    }

    // The check's events as (code, keys) rows.
    std::vector<std::vector<std::string>> cc_events() {
        return rows(
            "SELECT event_type, event_keys FROM events_v2 WHERE event_type IN (20011, 20012, "
            "20014, 20021, 20022, 20027, 20028, 20029, 20030, 30006, 30007) ORDER BY id");
    }

    std::shared_ptr<sim::gpu::SimGpuMachine> machine_;
    std::shared_ptr<GPUDevice> gpu_;
    CCManager::DgMap groups_;
    std::map<int32_t, std::vector<std::shared_ptr<GroupDrive>>> drives_;

  private:
    FixedZone zone_{"IST-5:30"};
};

// Shorthands for the event rows.
inline std::vector<std::string> ev(int code, int dg_id) {
    return {std::to_string(code), R"({"dg_id":")" + std::to_string(dg_id) + R"("})"};
}
inline std::vector<std::string> ev(int code, const std::string& keys) {
    return {std::to_string(code), keys};
}

}  // namespace zelko::testing
