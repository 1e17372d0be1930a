// The engine's worker on the built-in machine: what the kernels report in the
// IPC page (failed and missing members, initialisation and rebuild progress)
// becomes saved state, failed internal I/O takes a drive offline, the
// S.M.A.R.T. poll and the event-log trim keep their rhythm, and a long
// operation on the core mutex postpones a pass by at most three seconds.
//
// Each test registers its thread with the clock once the engine runs, so
// virtual time moves only when the test moves it: one second per pass.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "sim/common/clock.h"
#include "sim/gpu/sim_gpu.h"
#include "sim/win32/system_time.h"
#include "testing/eventually.h"
#include "testing/local_time.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"

namespace zelko::e2e {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

const std::vector<int> kAllTypes{zkapi::ZELKO_PD, zkapi::ZELKO_DG, zkapi::ZELKO_VD,
                                 zkapi::ZELKO_CC};

uint64_t primary_launches(const sim::host::Machine& machine) {
    return machine.gpus->launches(DeviceKernel::gpu_nvme_main);
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t count_lines(const zelko::testing::LogCapture& log, spdlog::level::level_enum level,
                   const std::string& text) {
    size_t n = 0;
    for (const auto& line : log.lines()) {
        n += line.level == level && line.text == text;
    }
    return n;
}

using WorkerThreadTest = EngineServiceTest;

// ---- Members the kernels report ---------------------------------------------------

struct GpuReportCase {
    const char* name;
    uint32_t gpu_state;
    int32_t drive_state;
    const char* warning;
    const char* info_line;  // nullptr: none
};

class WorkerThreadGpuReportTest : public WorkerThreadTest,
                                  public ::testing::WithParamInterface<GpuReportCase> {};

TEST_P(WorkerThreadGpuReportTest, ReportedMemberLeavesTheGroupWithinTwoSeconds) {
    const GpuReportCase& c = GetParam();
    store_raid5_with_two_volumes();
    ZelkoService& service = start_stepped_engine();
    std::shared_ptr<ZelkoPhysicalDrive> drive;
    uint64_t launches = 0;
    {
        auto state = locked_state(service);
        ASSERT_EQ(state.dg_map.at(0)->state, zkapi::DGS_OPTIMAL);
        drive = state.dg_map.at(0)->members.at(1);
        launches = primary_launches(*machine_);
        notifier_->notify_listeners();
        recorder_.passes.clear();
        log_.clear();
    }
    const std::string saved_before = file_text(config_file());
    const int32_t instance = drive->pd_qp_id;
    ASSERT_GE(instance, 0);
    ipc_store(service.ipc_page->pd_state[instance], c.gpu_state);

    run_passes(service, 2);
    auto state = locked_state(service);
    EXPECT_EQ(drive->state, c.drive_state) << log_.dump();
    EXPECT_EQ(state.dg_map.at(0)->state, zkapi::DGS_DEGRADED);
    const std::string text = "DG0/PD1(Inst:" + std::to_string(instance) + ") " + c.warning;
    EXPECT_EQ(count_lines(log_, warn, text), 1u) << log_.dump();
    if (c.info_line != nullptr) {
        EXPECT_TRUE(log_.has(info, "PD1(Inst:" + std::to_string(instance) + "): " + c.info_line))
            << log_.dump();
    }
    EXPECT_NE(file_text(config_file()), saved_before);
    EXPECT_EQ(primary_launches(*machine_), launches + 1);
    notifier_->notify_listeners();
    EXPECT_EQ(recorder_.passes, (std::vector<std::vector<int>>{kAllTypes}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerThreadGpuReportTest,
    ::testing::Values(
        GpuReportCase{"failed", 3, zkapi::PDS_FAILED, "failed reported by GPU", nullptr},
        GpuReportCase{"missing", 6, zkapi::PDS_MISSING, "missing reported by GPU", "hot-removed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WorkerThreadTest, DriveWithoutAnInstanceIsNotLookedUp) {
    store_raid5_with_two_volumes();
    ZelkoService& service = start_stepped_engine();
    auto state = locked_state(service);
    auto drive = state.dg_map.at(0)->members.at(0);
    const int32_t instance = drive->pd_qp_id;
    // Not yet initialised: -1; the kernels' table has 32 entries.
    for (const int32_t outside : {-1, 32}) {
        drive->pd_qp_id = outside;
        EXPECT_FALSE(service.poll_gpu_pd_failures());
    }
    drive->pd_qp_id = instance;
    EXPECT_EQ(drive->state, zkapi::PDS_ONLINE);
}

// ---- Hot spares ------------------------------------------------------------------------

TEST_F(WorkerThreadTest, FirstFailedMemberInMemberOrderTakesTheOnlySpare) {
    // Member order 0, 2, 1: the first failed member in member order (PD2) is
    // not the one with the lower guid (PD1).
    store_group(0, zkapi::DGM_RAID1, {0, 2, 1}, 1ull << 19, 1);
    store_pd(3, nqn_of(3), zkapi::PDF_NO_METADATA);
    (*config_->message().mutable_hotspares())[-1].add_pd_guids(nqn_of(3));
    ASSERT_EQ(config_->save(), 0);
    ZelkoService& service = start_stepped_engine();
    std::shared_ptr<ZelkoDriveGroup> group;
    uint64_t launches = 0;
    {
        auto state = locked_state(service);
        group = state.dg_map.at(0);
        ASSERT_EQ(group->state, zkapi::DGS_OPTIMAL);
        launches = primary_launches(*machine_);
        for (const int slot : {1, 2}) {
            ipc_store(service.ipc_page->pd_state[group->members.at(slot)->pd_qp_id], uint32_t{3});
        }
    }
    run_passes(service, 2);
    auto state = locked_state(service);
    EXPECT_EQ(count_lines(log_, info, "DG0: replace failed PD2 with PD3"), 1u) << log_.dump();
    EXPECT_FALSE(log_.contains("replace failed PD1"));
    EXPECT_EQ(group->members.at(1)->pd_id, 3);
    EXPECT_EQ(group->members.at(1)->state, zkapi::PDS_REBUILD);
    EXPECT_EQ(group->members.at(2)->pd_id, 1);
    EXPECT_EQ(group->members.at(2)->state, zkapi::PDS_FAILED);
    EXPECT_EQ(group->state, zkapi::DGS_RECOVERY);
    std::set<std::string> left;
    EXPECT_LT(service.hotspare_manager.candidates_for_dg(0, 1, left), 0);
    EXPECT_EQ(config_->message().pd_map_v3().at(3).dg_id(), 0);
    EXPECT_TRUE(config_->message().hotspares().at(-1).pd_guids().empty());
    // One relaunch: the failures and the replacement came in one pass.
    EXPECT_EQ(primary_launches(*machine_), launches + 1);
}

// ---- Background-task progress -------------------------------------------------------

// The engine runs the group's task one unit (32 rows) at a time; a member
// command held at row 64 keeps its position at row 64 (512 sectors) until
// the test lets it go.
constexpr uint64_t kHeldRow = 64;
constexpr uint64_t kHeldPosition = kHeldRow * 8;

// Waits until the engine published `position` of group 0's task.
void wait_position(IPCPage& page, uint64_t position) {
    ASSERT_TRUE(zelko::testing::eventually([&] {
        return ipc_load(page.bg_dg) == 0 && ipc_load(page.bg_cur_pos) == position;
    })) << "at " << ipc_load(page.bg_cur_pos);
}

// Waits until the engine ended group 0's task.
void wait_task_end(IPCPage& page) {
    ASSERT_TRUE(zelko::testing::eventually([&] {
        return ipc_load(page.bg_dg) == 0 && ipc_load(page.bg_cur_pos) == ipc_load(page.bg_end_pos);
    })) << "at " << ipc_load(page.bg_cur_pos) << "/" << ipc_load(page.bg_end_pos);
}

TEST_F(WorkerThreadTest, InitialisationProgressIsKeptAndTheEndFinishedOnce) {
    store_small_raid5(zkapi::DGF_INIT);
    sim::host::NvmeController& held = drive_controller(0);
    hold_row(0, kHeldRow);
    hold_row(0, 2 * kHeldRow);
    ZelkoService& service = start_stepped_engine();
    IPCPage& page = *service.ipc_page;
    std::shared_ptr<ZelkoDriveGroup> group;
    uint64_t launches = 0;
    {
        auto state = locked_state(service);
        group = state.dg_map.at(0);
        ASSERT_EQ(group->state, zkapi::DGS_INIT);
        launches = primary_launches(*machine_);
    }
    ASSERT_TRUE(held.wait_held(1)) << "task of group " << ipc_load(page.bg_dg) << " at "
                                   << ipc_load(page.bg_cur_pos) << "/" << ipc_load(page.bg_end_pos);
    ASSERT_NO_FATAL_FAILURE(wait_position(page, kHeldPosition));
    const uint64_t end = ipc_load(page.bg_end_pos);
    run_passes(service, 1);
    {
        auto state = locked_state(service);
        EXPECT_EQ(group->sync_pos, kHeldPosition);
        EXPECT_EQ(group->state, zkapi::DGS_INIT);
        EXPECT_TRUE(log_.has(spdlog::level::debug, "DG0: init 512/" + std::to_string(end)))
            << log_.dump();
        // A hot-plug during the task restarts it: the position stays.
        group->sync_restart = true;
        notifier_->notify_listeners();
        recorder_.passes.clear();
    }
    // The engine goes on to the second held row. The position moves there
    // when the unit starts, before its read reaches the drive: the read is
    // waited for, so the release below finds it.
    ASSERT_TRUE(held.release(held.held().at(0).id));
    ASSERT_TRUE(held.wait_held(1));
    ASSERT_NO_FATAL_FAILURE(wait_position(page, 2 * kHeldPosition));
    run_passes(service, 1);
    {
        auto state = locked_state(service);
        EXPECT_EQ(group->sync_pos, kHeldPosition);
        group->sync_restart = false;
        notifier_->notify_listeners();
        EXPECT_EQ(recorder_.passes, (std::vector<std::vector<int>>{{zkapi::ZELKO_DG}}));
        EXPECT_EQ(primary_launches(*machine_), launches);
    }

    held.release_all();
    ASSERT_NO_FATAL_FAILURE(wait_task_end(page));
    run_passes(service, 2);
    auto state = locked_state(service);
    EXPECT_EQ(group->state, zkapi::DGS_OPTIMAL) << log_.dump();
    EXPECT_EQ(group->flags & zkapi::DGF_INIT, 0u);
    EXPECT_EQ(config_->message().dg_map().at(0).flags() & zkapi::DGF_INIT, 0u);
    // One relaunch for the end; the next pass sees a group that no longer
    // initialises.
    EXPECT_EQ(primary_launches(*machine_), launches + 1);
}

// Marks member 2 (drive 2) of the stored group to be rebuilt from row 0; saved.
void mark_member_2_rebuilding(ZelkoConfig& config) {
    auto& rebuilding = (*config.message().mutable_pd_map_v3())[2];
    rebuilding.set_flags(rebuilding.flags() | zkapi::PDF_DEGRADED);
    rebuilding.set_rebuild_pos(0);
    ASSERT_EQ(config.save(), 0);
}

TEST_F(WorkerThreadTest, RebuildProgressMovesTheRebuildingMemberAndItsEndFinishesIt) {
    store_small_raid5();
    ASSERT_NO_FATAL_FAILURE(mark_member_2_rebuilding(*config_));
    // The rebuild reads member 0 (drive 0) for every row.
    sim::host::NvmeController& held = drive_controller(0);
    hold_row(0, kHeldRow);
    ZelkoService& service = start_stepped_engine();
    IPCPage& page = *service.ipc_page;
    std::shared_ptr<ZelkoDriveGroup> group;
    std::shared_ptr<ZelkoPhysicalDrive> drive;
    uint64_t launches = 0;
    {
        auto state = locked_state(service);
        group = state.dg_map.at(0);
        drive = group->members.at(2);
        ASSERT_EQ(drive->state, zkapi::PDS_REBUILD);
        ASSERT_EQ(group->state, zkapi::DGS_RECOVERY);
        launches = primary_launches(*machine_);
    }
    ASSERT_TRUE(held.wait_held(1));
    ASSERT_NO_FATAL_FAILURE(wait_position(page, kHeldPosition));
    const auto instance = static_cast<uint8_t>(drive->pd_qp_id);
    ASSERT_EQ(ipc_load(page.rebuild_pd_nr), 1);
    ASSERT_EQ(ipc_load(page.rebuild_pd_inst[0]), instance);
    // The count is the kernels' word: one far beyond the table, every entry
    // but the first naming no member, is read within the table only.
    for (uint32_t i = 1; i < kIpcDriveInstances; ++i) {
        ipc_store(page.rebuild_pd_inst[i], uint8_t{0xEE});
    }
    ipc_store(page.rebuild_pd_nr, int32_t{4000});
    run_passes(service, 1);
    {
        auto state = locked_state(service);
        EXPECT_EQ(drive->rebuild_pos, kHeldPosition);
        EXPECT_EQ(drive->state, zkapi::PDS_REBUILD);
        EXPECT_EQ(count_lines(log_, err, "PDInst238: failed to get rebuild pd"), 31u)
            << log_.dump();
        EXPECT_EQ(primary_launches(*machine_), launches);
    }

    ipc_store(page.rebuild_pd_nr, int32_t{1});
    held.release_all();
    ASSERT_NO_FATAL_FAILURE(wait_task_end(page));
    run_passes(service, 2);
    auto state = locked_state(service);
    EXPECT_EQ(drive->state, zkapi::PDS_ONLINE) << log_.dump();
    EXPECT_EQ(group->state, zkapi::DGS_OPTIMAL);
    EXPECT_EQ(config_->message().pd_map_v3().at(2).flags() & zkapi::PDF_DEGRADED, 0u);
    EXPECT_EQ(primary_launches(*machine_), launches + 1);
}

// ---- Checks the worker follows --------------------------------------------------------

// The check's start, end and stop events.
const std::set<int64_t> kCheckCodes{20011, 20021, 20027, 20030};
using Logged = std::vector<std::pair<int64_t, std::string>>;

// A fixed zone away from UTC (an hour taken in UTC instead of local time
// shows) and the system time back where it was at the end.
class WorkerThreadCheckTest : public WorkerThreadTest {
  protected:
    void TearDown() override {
        WorkerThreadTest::TearDown();
        sim::win32::reset_system_time();
    }
    // Puts the system time at a local time of the test's zone.
    static void set_local_time(const std::string& text) {
        const auto target = std::chrono::seconds(zelko::testing::local_seconds(text));
        sim::win32::step_system_time(target - sim::win32::system_time_since_1970());
    }
    // The check policy byte of group 0's live record: what the kernels run.
    static uint8_t live_check_policy(IPCPage& page) { return ipc_load(page.dgs[0][5]); }

    zelko::testing::FixedZone zone_{"JST-9"};
};

TEST_F(WorkerThreadCheckTest, ScheduledCheckStartsAtItsHourAndEndsWithItsEvents) {
    store_small_raid5();
    zkapi::CCConfig& schedule = *config_->message().mutable_cc_conf();
    schedule.set_schedule_mode(zkapi::CCS_DAILY);
    schedule.set_base_epoch(static_cast<uint64_t>(zelko::testing::local_seconds("2026-03-01 03:00:00")));
    schedule.set_policy(zkapi::CCP_AUTO_FIX);
    ASSERT_EQ(config_->save(), 0);
    set_local_time("2026-03-10 02:00:00");
    ZelkoService& service = start_stepped_engine();
    IPCPage& page = *service.ipc_page;
    uint64_t launches = 0;
    {
        auto state = locked_state(service);
        launches = primary_launches(*machine_);
    }
    // The minute before the hour: nothing starts.
    set_local_time("2026-03-10 02:59:00");
    run_passes(service, 2);
    {
        auto state = locked_state(service);
        EXPECT_FALSE(config_->message().cc_conf().cur_task().running());
        EXPECT_EQ(live_check_policy(page), 0);
        EXPECT_EQ(primary_launches(*machine_), launches);
    }
    // At the hour the next pass starts the task, stores it, and relaunches
    // the kernels with the group's check policy.
    set_local_time("2026-03-10 03:00:00");
    run_passes(service, 1);
    {
        auto state = locked_state(service);
        const zkapi::CCTask& stored = config_->message().cc_conf().cur_task();
        EXPECT_TRUE(stored.running());
        EXPECT_EQ(stored.policy(), zkapi::CCP_AUTO_FIX);
        ASSERT_EQ(stored.sub_tasks_size(), 1);
        EXPECT_EQ(stored.sub_tasks(0).dg_id(), 0u);
        EXPECT_EQ(live_check_policy(page), zkapi::CCP_AUTO_FIX);
        EXPECT_EQ(primary_launches(*machine_), launches + 1);
    }
    EXPECT_EQ(logged_events(kCheckCodes), (Logged{{20027, "0"}}));

    ASSERT_NO_FATAL_FAILURE(wait_task_end(page));
    // The schedule compares minutes only: the pass that sees the end runs
    // after the hour's minute, else the ended task would start again.
    set_local_time("2026-03-10 03:01:00");
    run_passes(service, 2);
    auto state = locked_state(service);
    const zkapi::CCTask& stored = config_->message().cc_conf().cur_task();
    EXPECT_FALSE(stored.running()) << log_.dump();
    EXPECT_EQ(stored.end_epoch(),
              static_cast<uint64_t>(zelko::testing::local_seconds("2026-03-10 03:01:01")));
    EXPECT_EQ(live_check_policy(page), 0);
    EXPECT_EQ(primary_launches(*machine_), launches + 2);
    EXPECT_EQ(logged_events(kCheckCodes), (Logged{{20027, "0"}, {20030, "0"}}));
    EXPECT_TRUE(log_.has(info, "CC task finished"));
}

TEST_F(WorkerThreadCheckTest, CheckTaskIsStoredAtStopAndResumedAfterTheRestart) {
    store_small_raid5();
    sim::host::NvmeController& held = drive_controller(0);
    hold_row(0, kHeldRow);
    ZelkoService& service = start_stepped_engine();
    {
        auto state = locked_state(service);
        ASSERT_EQ(service.cc_manager->start_manual_task({}, zkapi::CCP_AUTO_FIX, state.dg_map), 0);
        service.save_and_notify();
        service.kick_gpu_thread(false);
    }
    ASSERT_TRUE(held.wait_held(1));
    ASSERT_NO_FATAL_FAILURE(wait_position(*service.ipc_page, kHeldPosition));
    run_passes(service, 1);
    {
        auto state = locked_state(service);
        EXPECT_EQ(service.cc_manager->task().sub_tasks(0).cur_pos(), kHeldPosition);
        // Stored at the start; only the stop stores the progress.
        EXPECT_EQ(config_->message().cc_conf().cur_task().sub_tasks(0).cur_pos(), 0u);
    }
    // Let go, the check goes on while the engine stops; the stop stores the
    // position its worker saw last (its last pass may run during the stop).
    held.release_all();
    ASSERT_NO_FATAL_FAILURE(restart_store());
    uint64_t stored_pos = 0;
    {
        const zkapi::CCTask& stored = config_->message().cc_conf().cur_task();
        ASSERT_TRUE(stored.running());
        ASSERT_EQ(stored.sub_tasks_size(), 1);
        stored_pos = stored.sub_tasks(0).cur_pos();
        EXPECT_GE(stored_pos, kHeldPosition);
        ASSERT_LT(stored_pos, stored.sub_tasks(0).end_pos());
    }

    // The next engine checks on from there: it reads no row below it.
    const uint64_t below = count_reads(0, 0, stored_pos / 8);
    ZelkoService& again = start_stepped_engine();
    IPCPage& page = *again.ipc_page;
    ASSERT_NO_FATAL_FAILURE(wait_task_end(page));
    run_passes(again, 2);
    auto state = locked_state(again);
    EXPECT_FALSE(again.cc_manager->task().running()) << log_.dump();
    EXPECT_EQ(held.fault_matches(below), 0u);
    // One start: the restart goes on with the stored task.
    EXPECT_EQ(logged_events(kCheckCodes), (Logged{{20027, "0"}, {20030, "0"}}));
}

// A rebuild stopped midway: the stop saves the position the worker saw last,
// and the next engine rebuilds on from there, reading no row below it, to a
// member that holds what its group says.
TEST_F(WorkerThreadTest, RebuildStoppedMidwayResumesAtItsSavedPosition) {
    store_small_raid5();
    ASSERT_NO_FATAL_FAILURE(mark_member_2_rebuilding(*config_));
    // Members 0 and 1 hold zeros: every row of member 2 must become zeros.
    constexpr uint64_t kRows = 4096;
    sim::host::NvmeController& target = drive_controller(2);
    const uint32_t per_row = 4096 / target.block_size(1);
    const std::vector<uint8_t> stale(kRows * 4096, 0x5A);
    ASSERT_EQ(target.write(1, 0, static_cast<uint32_t>(kRows * per_row), stale.data()),
              sim::host::NvmeStatus::Success);
    sim::host::NvmeController& held = drive_controller(0);
    hold_row(0, kHeldRow);
    ZelkoService& service = start_stepped_engine();
    ASSERT_TRUE(held.wait_held(1));
    ASSERT_NO_FATAL_FAILURE(wait_position(*service.ipc_page, kHeldPosition));
    run_passes(service, 1);
    {
        auto state = locked_state(service);
        EXPECT_EQ(state.dg_map.at(0)->members.at(2)->rebuild_pos, kHeldPosition);
    }
    held.release_all();
    ASSERT_NO_FATAL_FAILURE(restart_store());
    const uint64_t saved = config_->message().pd_map_v3().at(2).rebuild_pos();
    EXPECT_GE(saved, kHeldPosition);
    ASSERT_LT(saved, kRows * 8);
    EXPECT_NE(config_->message().pd_map_v3().at(2).flags() & zkapi::PDF_DEGRADED, 0u);

    const uint64_t below = count_reads(0, 0, saved / 8);
    ZelkoService& again = start_stepped_engine();
    ASSERT_NO_FATAL_FAILURE(wait_task_end(*again.ipc_page));
    run_passes(again, 2);
    {
        auto state = locked_state(again);
        EXPECT_EQ(state.dg_map.at(0)->members.at(2)->state, zkapi::PDS_ONLINE) << log_.dump();
        EXPECT_EQ(state.dg_map.at(0)->state, zkapi::DGS_OPTIMAL);
    }
    EXPECT_EQ(held.fault_matches(below), 0u);
    std::vector<uint8_t> image(kRows * 4096, 0xFF);
    ASSERT_EQ(target.read(1, 0, static_cast<uint32_t>(kRows * per_row), image.data()),
              sim::host::NvmeStatus::Success);
    EXPECT_EQ(std::count(image.begin(), image.end(), uint8_t{0}), static_cast<std::ptrdiff_t>(image.size()));
}

// ---- Failed internal I/O --------------------------------------------------------------

TEST_F(WorkerThreadTest, FailedInternalIoTakesMembersAndFreeDrivesOffline) {
    store_raid5_with_two_volumes();
    store_pd(3, nqn_of(3), zkapi::PDF_NO_METADATA);
    ASSERT_EQ(config_->save(), 0);
    ZelkoService& service = start_stepped_engine();
    std::shared_ptr<ZelkoPhysicalDrive> member;
    std::shared_ptr<ZelkoPhysicalDrive> free_drive;
    uint64_t launches = 0;
    {
        auto state = locked_state(service);
        member = state.dg_map.at(0)->members.at(0);
        for (auto& [guid, drive] : state.pd_map) {
            if (drive->pd_id == 3) {
                free_drive = drive;
            }
        }
        ASSERT_TRUE(free_drive);
        ASSERT_EQ(free_drive->state, zkapi::PDS_UNCONFIGURED_GOOD);
        member->internal_io_failed = true;
        free_drive->internal_io_failed = true;
        launches = primary_launches(*machine_);
    }
    run_passes(service, 1);
    auto state = locked_state(service);
    EXPECT_EQ(member->state, zkapi::PDS_OFFLINE) << log_.dump();
    EXPECT_EQ(free_drive->state, zkapi::PDS_OFFLINE);
    EXPECT_EQ(count_lines(log_, err, "Failed to internal IO to PD0; mark offline"), 1u);
    EXPECT_EQ(count_lines(log_, err, "Failed to internal IO to PD3; mark offline"), 1u);
    EXPECT_EQ(state.dg_map.at(0)->state, zkapi::DGS_DEGRADED);
    EXPECT_EQ(primary_launches(*machine_), launches + 1);  // one relaunch for both
}

// ---- Rhythm -----------------------------------------------------------------------------

TEST_F(WorkerThreadTest, SmartIsPolledAtEveryThirtySecondPassOnly) {
    store_pd(0, nqn_of(0), zkapi::PDF_NO_METADATA);
    ASSERT_EQ(config_->save(), 0);
    ZelkoService& service = start_stepped_engine();
    auto state = locked_state(service);
    const uint64_t ticks = service.worker_ticks;
    for (const auto& [pass, polled] : std::vector<std::pair<uint64_t, bool>>{
             {0, true}, {1, false}, {8, false}, {31, false}, {32, true}, {33, false}, {64, true}}) {
        log_.clear();
        service.worker_ticks = pass;
        service.check_smart_all();
        EXPECT_EQ(log_.has(spdlog::level::trace, "PD0: Check SMART"), polled) << "pass " << pass;
    }
    service.worker_ticks = ticks;
}

struct TrimCase {
    const char* name;
    int stored;
    uint64_t pass;
    int left;
};

class WorkerThreadTrimTest : public WorkerThreadTest,
                             public ::testing::WithParamInterface<TrimCase> {};

TEST_P(WorkerThreadTrimTest, EventLogKeepsItsNewestThousand) {
    const TrimCase& c = GetParam();
    ZelkoService& service = start_stepped_engine();
    {
        // Stored in one transaction, oldest first, epochs 1000.. in order.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((install_dir() / "conf/event.db").string().c_str(), &db),
                  SQLITE_OK);
        std::string sql = "BEGIN;";
        for (int i = 0; i < c.stored; ++i) {
            sql += "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                   "event_keys) VALUES (" +
                   std::to_string(1000 + i) + ", 1, 1, 1, '{}');";
        }
        sql += "COMMIT;";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    auto state = locked_state(service);
    ASSERT_EQ(service.event_db->count_events(), c.stored);
    const uint64_t ticks = service.worker_ticks;
    service.worker_ticks = c.pass;
    service.run_worker_pass();
    service.worker_ticks = ticks;
    EXPECT_EQ(service.event_db->count_events(), c.left);
    std::vector<EventRecord> events;
    ASSERT_EQ(service.event_db->list_events(0, ~0ull >> 1, 0, events), 0);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().epoch, static_cast<uint64_t>(1000 + c.stored - c.left));
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkerThreadTrimTest,
                         ::testing::Values(TrimCase{"over_at_eighth_pass", 1001, 16, 1000},
                                           TrimCase{"exactly_1000", 1000, 16, 1000},
                                           TrimCase{"over_between", 1001, 13, 1001}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The core mutex -------------------------------------------------------------------

// A free drive whose internal I/O failed: the first pass that runs takes it
// offline, so its state tells whether a pass ran.
class WorkerThreadLockTest : public WorkerThreadTest {
  protected:
    ZelkoService& start_with_probe() {
        store_pd(0, nqn_of(0), zkapi::PDF_NO_METADATA);
        EXPECT_EQ(config_->save(), 0);
        ZelkoService& service = start_stepped_engine();
        probe_ = service.lock_state().pd_map.begin()->second;
        return service;
    }
    // With the core mutex held by the test: one second on, and the worker
    // back in its sleep after skipping the pass.
    void skip_one_pass(ZelkoService& service) {
        const uint64_t ticks = service.worker_ticks;
        sim::Clock::advance(std::chrono::seconds(1));
        const std::thread::id worker = service.worker_thread.get_id();
        ASSERT_TRUE(zelko::testing::eventually([&] {
            return service.worker_ticks == ticks + 1 && sim::Clock::thread_waiting(worker);
        }));
    }
    void TearDown() override {
        probe_.reset();  // the engine's stop releases the drives
        WorkerThreadTest::TearDown();
    }
    std::shared_ptr<ZelkoPhysicalDrive> probe_;
};

TEST_F(WorkerThreadLockTest, OperationOfTwoSecondsMakesTheWorkerSkipItsPasses) {
    ZelkoService& service = start_with_probe();
    {
        auto state = service.lock_state();
        probe_->internal_io_failed = true;
        skip_one_pass(service);
        skip_one_pass(service);
    }
    ASSERT_TRUE(zelko::testing::eventually([&] { return worker_between_passes(service); }));
    {
        auto state = service.lock_state();
        EXPECT_EQ(probe_->state, zkapi::PDS_UNCONFIGURED_GOOD);
    }
    run_passes(service, 1);
    auto state = service.lock_state();
    EXPECT_EQ(probe_->state, zkapi::PDS_OFFLINE);
}

TEST_F(WorkerThreadLockTest, OperationOfTenSecondsMakesTheWorkerWaitAfterThreeSeconds) {
    ZelkoService& service = start_with_probe();
    uint64_t ticks = 0;
    {
        auto state = service.lock_state();
        probe_->internal_io_failed = true;
        // Up to three seconds since the last pass, the worker skips.
        for (int i = 0; i < 3; ++i) {
            ASSERT_NO_FATAL_FAILURE(skip_one_pass(service));
        }
        // The fourth second: it waits for the mutex instead of sleeping.
        ticks = service.worker_ticks;
        sim::Clock::advance(std::chrono::seconds(1));
        ASSERT_TRUE(zelko::testing::eventually([&] { return service.worker_ticks == ticks + 1; }));
        sim::Clock::advance(std::chrono::seconds(6));
        EXPECT_EQ(probe_->state, zkapi::PDS_UNCONFIGURED_GOOD);
    }
    // The pass runs as soon as the operation ends, with no more time.
    ASSERT_TRUE(zelko::testing::eventually([&] { return worker_between_passes(service); }));
    auto state = service.lock_state();
    EXPECT_EQ(probe_->state, zkapi::PDS_OFFLINE);
    EXPECT_EQ(service.worker_ticks, ticks + 1);
}

}  // namespace
}  // namespace zelko::e2e
