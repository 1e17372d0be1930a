// The check manager's tasks: which groups a task takes, how it follows the
// kernels through the IPC page, what it records from their event batches, and
// how it ends, stops and resumes. The test plays the kernels' part: it writes
// the background-task fields and the event list as they would.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelkoserver/state/config_store.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/storage/tests/cc_fixture.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;
using zelko::testing::cc_record;
using zelko::testing::ev;
using zelko::testing::local_seconds;

// The three kinds of finding a test puts into a batch. `cc_record` places the kind in the top 8
// bits and the position in the 56 bits below, so a position has to stay under 2^56 or it would
// change the kind.
constexpr auto kFound = zkapi::CCE_FOUND_INCONSISTENT;
constexpr auto kRepaired = zkapi::CCE_REPAIRED;
constexpr auto kResynced = zkapi::CCE_FORCE_RESYNCED;

class CCManagerTask : public zelko::testing::CCFixture {
  protected:
    // A new manager over an empty stored record, no group, a reset page.
    void fresh_manager() {
        // `cc()` builds a manager from the stored record when none exists, so after the reset
        // nothing may call it until the record is cleared, or the old task would be loaded again.
        // Tables of cases call this at the start of each case to keep a task from leaking into the
        // next.
        groups_.clear();
        CCManager::reset_instance();
        ZelkoConfig::get_instance()->message().mutable_cc_conf()->Clear();
        ipc_reset(*page_);
    }
    // The task as the configuration holds it, as opposed to `cc()->task()`, the manager's working
    // one. Comparing the two shows which steps are stored at once and which stay in memory.
    const zkapi::CCTask& stored_task() {
        return ZelkoConfig::get_instance()->message().cc_conf().cur_task();
    }
    // The check policy (+5) and start position (+24) staged for a group.
    std::pair<uint8_t, uint64_t> staged_check(int32_t dg_id) {
        // The position lies inside a byte record, so it is copied out with memcpy rather than read
        // through a cast pointer, which would need the right alignment and type.
        uint64_t pos = 0;
        std::memcpy(&pos, page_->staged_dgs[dg_id] + 24, 8);
        return {page_->staged_dgs[dg_id][5], pos};
    }
};

// A group named in a manual start is taken even if it is excluded. An empty set stands for every
// group, less the excluded ones. RAID0 is left out even when named. A start that ends up with no
// group answers -2.
TEST_F(CCManagerTask, SubTaskListsFollowTheRulesOfEachStart) {
    add_group(0, zkapi::DGM_RAID0);
    add_group(1, zkapi::DGM_RAID1);
    add_group(2, zkapi::DGM_RAID5, 3);
    add_group(3, zkapi::DGM_RAID10, 4);
    // Group 9 does not exist: an exclusion may name an id without a group and must not disturb the
    // selection.
    cc()->set_excluded_dgs({2, 9});
    struct Case {
        const char* name;
        bool manual;
        std::set<int32_t> named;
        int result;
        std::vector<uint32_t> groups;
        const char* skip_line;
    };
    // With groups 0 to 3 present and {2, 9} excluded, naming {5, 1} gives {1}, because 5 has no
    // group and 3 was not named. Naming nothing gives {1, 3}: 0 is RAID0 and 2 is excluded. The
    // scheduled start comes to the same list.
    const Case cases[] = {
        {"manual naming 5 and 1, only 1 exists",
         true,
         {5, 1},
         0,
         {1},
         "DG3: not included in manual CC"},
        {"manual naming an excluded group", true, {2}, 0, {2}, "DG1: not included in manual CC"},
        {"manual naming none leaves the excluded out",
         true,
         {},
         0,
         {1, 3},
         "DG2: excluded from CC"},
        {"manual naming a RAID0 group", true, {0}, -2, {}, "DG0: CC cannot run on RAID0"},
        {"manual naming no existing group", true, {7}, -2, {}, "DG1: not included in manual CC"},
        {"scheduled", false, {}, 0, {1, 3}, "DG2: excluded from CC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        clear_events();
        if (c.manual) {
            EXPECT_EQ(cc()->start_manual_task(c.named, zkapi::CCP_AUTO_FIX, groups_), c.result);
        } else {
            // A scheduled task is started by `tick`, not by a call of its own. The mode goes back
            // to off straight after, which leaves the new task running but keeps the schedule from
            // starting another one.
            cc()->set_schedule_mode(zkapi::CCS_CONTINUOUSLY, 0);
            EXPECT_TRUE(tick());
            cc()->set_schedule_mode(zkapi::CCS_OFF, 0);
        }
        EXPECT_TRUE(log_.has(spdlog::level::debug, c.skip_line)) << log_.dump();
        EXPECT_EQ(sub_task_groups(), c.groups);
        EXPECT_EQ(cc()->task().running(), c.result == 0);
        // A refused start records no event and leaves no task. The case ends here because
        // `stop_current_task` would answer -2 with nothing running.
        if (c.result != 0) {
            EXPECT_TRUE(cc_events().empty());
            continue;
        }
        // One start event, for the first group alone: with {1, 3} it names group 1, and group 3
        // gets its own when it becomes current. The start times checked below follow the same
        // rule.
        EXPECT_EQ(cc_events(), (Rows{ev(20027, static_cast<int>(c.groups[0]))}));
        for (int i = 0; i < cc()->task().sub_tasks_size(); ++i) {
            const auto& sub_task = cc()->task().sub_tasks(i);
            EXPECT_EQ(sub_task.end_pos(),
                      groups_[static_cast<int32_t>(sub_task.dg_id())]->sync_end_pos());
            EXPECT_EQ(sub_task.cur_pos(), 0u);
            EXPECT_EQ(sub_task.started_epoch() != 0, i == 0);
        }
        // A second start while this one runs changes nothing.
        const std::string before = cc()->task().SerializeAsString();
        // Serialized bytes are compared so that a change in any field of the running task would
        // show, not just in the ones this test names.
        EXPECT_EQ(cc()->start_manual_task({1}, zkapi::CCP_AUTO_FIX, groups_), -16);
        EXPECT_EQ(cc()->task().SerializeAsString(), before);
        // The next case needs this: a start is refused with -16 as long as a task runs.
        ASSERT_EQ(cc()->stop_current_task(), 0);
    }
}

// Walks a task over two groups by moving the page's positions by hand. A tick that merely copies
// progress answers false; one that ends a sub-task or starts a task answers true.
TEST_F(CCManagerTask, FollowsTheKernelsThroughEachSubTaskToTheEnd) {
    add_group(1, zkapi::DGM_RAID1);
    add_group(2, zkapi::DGM_RAID5, 3);
    const int64_t start = local_seconds("2026-03-10 12:00:00");
    ASSERT_EQ(cc()->start_manual_task({}, zkapi::CCP_AUTO_FIX, groups_), 0);
    EXPECT_TRUE(log_.has(spdlog::level::info, "Scheduling new CC task"));
    // A reference to the manager's own task, so the expectations below read its state after each
    // tick. It is tied to this manager: a test that calls `reset_instance` has to take it again.
    const zkapi::CCTask& task = cc()->task();
    EXPECT_TRUE(task.running());
    EXPECT_EQ(task.started_epoch(), start);
    EXPECT_EQ(task.end_epoch(), 0);
    EXPECT_EQ(task.policy(), zkapi::CCP_AUTO_FIX);
    EXPECT_EQ(task.cur_idx(), 0);
    EXPECT_EQ(stored_task().SerializeAsString(), task.SerializeAsString());

    // The kernels on no group, then on another one: nothing moves.
    set_now("2026-03-10 12:00:05");
    EXPECT_FALSE(tick());
    // Group 2 belongs to the task but is not its current sub-task. Its position 5 must not end up
    // as the progress of group 1.
    engine_at(2, 5, 100);
    EXPECT_FALSE(tick());
    EXPECT_EQ(task.sub_tasks(0).cur_pos(), 0u);

    // Progress is copied and announced; the stored task keeps its start.
    engine_at(1, 40, 100);
    // The log, the pending notifications and the recorded passes are emptied first, so that what
    // is found after the tick comes from the progress step and not from the start of the task.
    log_.clear();
    notifier_->notify_listeners();
    recorder_.passes.clear();
    EXPECT_FALSE(tick());
    EXPECT_EQ(task.sub_tasks(0).cur_pos(), 40u);
    EXPECT_TRUE(log_.has(spdlog::level::debug, "DG1: CC progress 40/100"));
    notifier_->notify_listeners();
    EXPECT_EQ(recorder_.passes, (std::vector<std::vector<int>>{{zkapi::ZELKO_CC}}));
    // Memory says 40 while the record still says 0. Progress alone is not written to the
    // configuration, so a restart without `store_task` begins this sub-task again at 0.
    EXPECT_EQ(stored_task().sub_tasks(0).cur_pos(), 0u);

    // Completion clears the group's mark and starts the next sub-task.
    cc()->set_cc_error(1);
    set_now("2026-03-10 12:10:00");
    // The two positions on the page meet, 100 of 100, which is what marks the group as done. The
    // same tick closes this sub-task and opens the next, so both get the time 12:10.
    engine_at(1, 100, 100);
    EXPECT_TRUE(tick());
    EXPECT_EQ(task.sub_tasks(0).end_epoch(), local_seconds("2026-03-10 12:10:00"));
    EXPECT_FALSE(task.sub_tasks(0).aborted());
    EXPECT_FALSE(cc()->has_cc_error(1));
    EXPECT_EQ(task.cur_idx(), 1);
    EXPECT_EQ(task.sub_tasks(1).started_epoch(), local_seconds("2026-03-10 12:10:00"));
    EXPECT_EQ(stored_task().cur_idx(), 1);
    EXPECT_TRUE(task.running());

    set_now("2026-03-10 12:20:00");
    engine_at(2, 77, 77);
    EXPECT_TRUE(tick());
    EXPECT_FALSE(task.running());
    EXPECT_EQ(task.end_epoch(), local_seconds("2026-03-10 12:20:00"));
    // The index stays on the last sub-task, 1 of 0..1, and does not move past the end of the list
    // when the task finishes.
    EXPECT_EQ(task.cur_idx(), 1);
    EXPECT_EQ(task.sub_tasks_size(), 2);  // a finished task keeps its sub-tasks
    EXPECT_EQ(task.sub_tasks(1).cur_pos(), 77u);
    EXPECT_TRUE(log_.has(spdlog::level::info, "CC task finished"));
    EXPECT_EQ(stored_task().SerializeAsString(), task.SerializeAsString());
    EXPECT_EQ(cc_events(), (Rows{ev(20027, 1), ev(20030, 1), ev(20027, 2), ev(20030, 2)}));

    // Continuously: the next step starts the next task.
    cc()->set_schedule_mode(zkapi::CCS_CONTINUOUSLY, 0);
    // The page still shows group 2 at 77 of 77 here. The new task begins with group 1, so that
    // leftover must not count as progress.
    EXPECT_TRUE(tick());
    EXPECT_TRUE(task.running());
    EXPECT_EQ(task.sub_tasks(0).cur_pos(), 0u);
}

// The state of the current group is judged at each tick, even while the page reports ordinary
// progress for it. An abort for this reason leaves no error mark on the group, unlike one caused
// by findings.
TEST_F(CCManagerTask, SubTasksOfGroupsGoneOrNotRunnableEndAborted) {
    struct Case {
        const char* name;
        bool remove;  // else degraded
        Rows events;
    };
    const Case cases[] = {
        {"group deleted", true, {ev(20012, 1)}},
        {"group degraded", false, {ev(20014, R"({"dg_id":"1","dg_st":"degraded"})")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_manager();
        add_group(1, zkapi::DGM_RAID1);
        add_group(2, zkapi::DGM_RAID1);
        add_group(3, zkapi::DGM_RAID6, 4);
        ASSERT_EQ(cc()->start_manual_task({}, zkapi::CCP_AUTO_FIX, groups_), 0);
        clear_events();
        engine_at(1, 10, 100);
        if (c.remove) {
            // The manager knows the groups through the map given to `tick`, so taking the entry
            // out is all a deletion amounts to here.
            groups_.erase(1);
        } else {
            degrade(1);
        }
        EXPECT_TRUE(tick());
        const auto& first = cc()->task().sub_tasks(0);
        EXPECT_TRUE(first.aborted());
        EXPECT_NE(first.end_epoch(), 0);
        // One tick does both: it records why group 1 ended, then the start of group 2. The order
        // of the rows is part of what is checked.
        Rows expected = c.events;
        expected.push_back(ev(20027, 2));
        EXPECT_EQ(cc_events(), expected);
        EXPECT_EQ(cc()->task().cur_idx(), 1);
        EXPECT_FALSE(cc()->has_cc_error(1));

        // A partially degraded group is still checked.
        degrade(3);
        // The rest of the case depends on this state: a RAID6 that lost one of its four members
        // still has redundancy, where the two-member RAID1 above became degraded.
        ASSERT_EQ(groups_[3]->state, zkapi::DGS_PARTIALLY_DEGRADED);
        clear_events();
        engine_at(2, 100, 100);
        EXPECT_TRUE(tick());
        EXPECT_EQ(cc_events(), (Rows{ev(20030, 2), ev(20027, 3)}));
        engine_at(3, 5, 100);
        EXPECT_FALSE(tick());
        EXPECT_TRUE(cc()->task().running());
    }
}

// Groups 2 and 3 become unusable while group 1 is still being checked. The tick that completes
// group 1 runs through both and ends the task, instead of spending a tick on each.
TEST_F(CCManagerTask, AdvancingSkipsGroupsGoneOrNotRunnable) {
    add_group(1, zkapi::DGM_RAID1);
    add_group(2, zkapi::DGM_RAID1);
    add_group(3, zkapi::DGM_RAID1);
    ASSERT_EQ(cc()->start_manual_task({}, zkapi::CCP_AUTO_FIX, groups_), 0);
    groups_.erase(2);
    degrade(3);
    engine_at(1, 100, 100);
    EXPECT_TRUE(tick());
    // A skipped group still gets its start event before the reason for its end, so starts and ends
    // stay paired in the log. That is also why its start and end times are both set below.
    EXPECT_EQ(cc_events(), (Rows{ev(20027, 1), ev(20030, 1), ev(20027, 2), ev(20012, 2),
                                 ev(20027, 3), ev(20014, R"({"dg_id":"3","dg_st":"degraded"})")}));
    const zkapi::CCTask& task = cc()->task();
    EXPECT_FALSE(task.running());
    EXPECT_EQ(task.cur_idx(), 0);  // the last sub-task made current
    for (int i = 1; i < 3; ++i) {
        EXPECT_TRUE(task.sub_tasks(i).aborted());
        EXPECT_NE(task.sub_tasks(i).started_epoch(), 0);
        EXPECT_NE(task.sub_tasks(i).end_epoch(), 0);
    }
}

TEST_F(CCManagerTask, StopDuringTheSecondOfThree) {
    add_group(1, zkapi::DGM_RAID1);
    add_group(2, zkapi::DGM_RAID1);
    add_group(3, zkapi::DGM_RAID1);
    EXPECT_EQ(cc()->stop_current_task(), -2);
    ASSERT_EQ(cc()->start_manual_task({}, zkapi::CCP_AUTO_FIX, groups_), 0);
    engine_at(1, 100, 100);
    ASSERT_TRUE(tick());
    clear_events();
    set_now("2026-03-10 13:00:00");
    EXPECT_EQ(cc()->stop_current_task(), 0);
    // The stop is recorded for group 2, the current one. Group 3 was never started and gets no
    // event.
    EXPECT_EQ(cc_events(), (Rows{ev(20011, 2)}));
    const zkapi::CCTask& task = cc()->task();
    EXPECT_FALSE(task.running());
    // Stopping drops the list, while a task that finishes keeps it. Code that reads sub-tasks
    // after a stop has to expect none.
    EXPECT_TRUE(task.sub_tasks().empty());
    EXPECT_EQ(task.end_epoch(), local_seconds("2026-03-10 13:00:00"));
    EXPECT_EQ(stored_task().SerializeAsString(), task.SerializeAsString());
    EXPECT_EQ(cc()->stop_current_task(), -2);
    EXPECT_FALSE(tick());  // schedule off: nothing starts
}

// The tick takes 4096 into memory in both cases. With `store_task` before the restart the new
// manager resumes at 4096; without it the record still holds the 0 from the start.
TEST_F(CCManagerTask, StoredTaskResumesFromItsStoredPosition) {
    struct Case {
        const char* name;
        bool stored_at_stop;
        uint64_t resume_at;
    };
    const Case cases[] = {{"stopped in order", true, 4096}, {"ended abruptly", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_manager();
        add_group(1, zkapi::DGM_RAID5, 3);
        ASSERT_EQ(cc()->start_manual_task({}, zkapi::CCP_AUTO_FIX, groups_), 0);
        engine_at(1, 4096, 100000);
        EXPECT_FALSE(tick());
        if (c.stored_at_stop) {
            cc()->store_task();
        }
        CCManager::reset_instance();  // the restart
        ipc_reset(*page_);
        const zkapi::CCTask& task = cc()->task();
        EXPECT_TRUE(task.running());
        EXPECT_EQ(task.sub_tasks(0).cur_pos(), c.resume_at);
        ASSERT_EQ(groups_[1]->state, zkapi::DGS_OPTIMAL);
        // Publishing a group stages the check policy and start position for the kernels. This
        // shows the resumed position reaching them, and 2 is the staged form of the auto-fix
        // policy the task was started with.
        groups_[1]->publish();
        EXPECT_EQ(staged_check(1), std::make_pair(uint8_t{2}, c.resume_at));
    }
}

// Adds nothing to the fixture; it gives the policy test a suite name of its own.
class CCManagerPolicy : public CCManagerTask {};

TEST_F(CCManagerPolicy, NoneIsStoredButATaskNeverRunsWithIt) {
    add_group(1, zkapi::DGM_RAID1);
    cc()->set_policy(zkapi::CCP_NONE);
    EXPECT_EQ(cc()->policy(), zkapi::CCP_NONE);

    struct Case {
        const char* name;
        bool manual;
        zkapi::CCPolicy asked;
        zkapi::CCPolicy runs;
    };
    // A task's policy is settled at its start: the one asked for, else the manager's, else
    // stop-on-error. In the second case both are none, so the last applies. The manager's own
    // setting stays none throughout, as checked after the loop.
    const Case cases[] = {
        {"scheduled", false, zkapi::CCP_NONE, zkapi::CCP_STOP_ON_ERROR},
        {"manual naming none, manager's none", true, zkapi::CCP_NONE, zkapi::CCP_STOP_ON_ERROR},
        {"manual naming auto-fix", true, zkapi::CCP_AUTO_FIX, zkapi::CCP_AUTO_FIX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.manual) {
            ASSERT_EQ(cc()->start_manual_task({}, c.asked, groups_), 0);
        } else {
            cc()->set_schedule_mode(zkapi::CCS_CONTINUOUSLY, 0);
            ASSERT_TRUE(tick());
            cc()->set_schedule_mode(zkapi::CCS_OFF, 0);
        }
        EXPECT_EQ(cc()->task().policy(), c.runs);
        groups_[1]->publish();
        EXPECT_EQ(staged_check(1).first, static_cast<uint8_t>(c.runs));
        ASSERT_EQ(cc()->stop_current_task(), 0);
    }
    EXPECT_EQ(ZelkoConfig::get_instance()->message().cc_conf().policy(), zkapi::CCP_NONE);

    // A task stored running with none is loaded as stop-on-error.
    CCManager::reset_instance();
    // Edited after the reset and before the next `cc()`, because the record is read when the
    // manager is created.
    auto* stored = ZelkoConfig::get_instance()->message().mutable_cc_conf();
    stored->mutable_cur_task()->set_running(true);
    stored->mutable_cur_task()->set_policy(zkapi::CCP_NONE);
    stored->mutable_cur_task()->add_sub_tasks()->set_dg_id(1);
    EXPECT_EQ(cc()->task().policy(), zkapi::CCP_STOP_ON_ERROR);
}

TEST_F(CCManagerTask, StoredTaskWithoutItsSubTaskFinishes) {
    add_group(1, zkapi::DGM_RAID1);
    auto* stored = ZelkoConfig::get_instance()->message().mutable_cc_conf()->mutable_cur_task();
    stored->set_running(true);
    // Index 3 points past an empty list. The tick has to end such a task rather than read a
    // sub-task that is not there.
    stored->set_cur_idx(3);
    CCManager::reset_instance();  // loads the stored task
    EXPECT_TRUE(tick());
    EXPECT_FALSE(cc()->task().running());
    EXPECT_TRUE(log_.has(spdlog::level::info, "CC task finished"));
}

// ---------------------------------------------------------------------------
// Event batches

class CCManagerEvents : public CCManagerTask {
  protected:
    // Group 1 as asked, with volumes over [head, first_end) and
    // [first_end, first_end + 30) when `first_end` is set, and a RAID1 group 2
    // checked after it; the task runs on group 1.
    void start_on(int32_t mode, size_t count, uint64_t first_end = 0) {
        // Starting from a fresh manager lets one test call this once per case, with error counts
        // and marks back at nothing.
        fresh_manager();
        auto group = add_group(1, mode, count);
        if (first_end != 0) {
            const uint64_t head = group->head_reserved_blocks();
            // Both values are unsigned, so a head at or past `first_end` would make the length
            // below wrap to a huge number.
            ASSERT_LT(head, first_end);
            ASSERT_TRUE(
                group->create_vd(zelko::testing::volume_record(0, head, first_end - head, 1)));
            ASSERT_TRUE(group->create_vd(zelko::testing::volume_record(1, first_end, 30, 1)));
        }
        add_group(2, zkapi::DGM_RAID1);
        ASSERT_EQ(cc()->start_manual_task({}, zkapi::CCP_AUTO_FIX, groups_), 0);
        engine_at(1, 0, 1000);
        clear_events();
    }
    // The batch was taken: the device list zeroed, its count and the flag 0.
    void expect_taken(size_t n) {
        // Filled with 99 beforehand, so a zero found below was really read from the device.
        std::vector<uint64_t> list(n + 1, 99);
        ASSERT_EQ(gpu_runtime()->memcpy_from_symbol(list.data(), DeviceSymbol::cc_event_list,
                                                    list.size() * 8),
                  0);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(list[i], 0u) << i;
        }
        EXPECT_EQ(device_event_count(), 0u);
        EXPECT_EQ(ipc_load(page_->cc_event_pending), 0);
    }
};

// The event code depends on the kind and on whether a volume covers the place: fixed is 30006
// inside and 20028 outside, found is 30007 inside and 20029 outside. Inside a volume, the keys
// also carry its id and the offset within it.
TEST_F(CCManagerEvents, RecordsEachFindingWithItsPlace) {
    struct Case {
        const char* name;
        int32_t mode;
        size_t members;
        uint64_t first_vd_end;
        std::vector<uint64_t> batch;
        Rows events;
        bool aborted;
    };
    // The second volume covers blocks 20 to 49. RAID1 and RAID10 positions are blocks of the
    // group: 23 is offset 3, 25 is offset 5, 50 is just outside. RAID5 and RAID6 positions are
    // rows, multiplied by the data members: row 10 with three is 30~32, offset 10~12 in the
    // volume, and row 40 with two is 80~81.
    const Case cases[] = {
        {"RAID1 fixed then found",
         zkapi::DGM_RAID1,
         2,
         20,
         {cc_record(kRepaired, 23), cc_record(kFound, 900)},
         {ev(30006, R"({"dg_id":"1","dg_offset":"23","vd_id":"1","vd_offset":"3"})"),
          ev(20029, R"({"dg_id":"1","dg_offset":"900"})"), ev(20021, 1), ev(20027, 2)},
         true},
        {"RAID5 of 4, row 10 inside the volume at block 20",
         zkapi::DGM_RAID5,
         4,
         20,
         {cc_record(kFound, 10)},
         {ev(30007, R"({"dg_id":"1","dg_offset":"30~32","vd_id":"1","vd_offset":"10~12"})"),
          ev(20021, 1), ev(20027, 2)},
         true},
        {"RAID6 of 4, rows outside every volume, found then fixed",
         zkapi::DGM_RAID6,
         4,
         20,
         {cc_record(kFound, 40), cc_record(kResynced, 41)},
         {ev(20029, R"({"dg_id":"1","dg_offset":"80~81"})"),
          ev(20028, R"({"dg_id":"1","dg_offset":"82~83"})")},
         false},
        {"RAID10 blocks in the second volume and just past it",
         zkapi::DGM_RAID10,
         4,
         20,
         {cc_record(kRepaired, 25), cc_record(kResynced, 50)},
         {ev(30006, R"({"dg_id":"1","dg_offset":"25","vd_id":"1","vd_offset":"5"})"),
          ev(20028, R"({"dg_id":"1","dg_offset":"50"})")},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_on(c.mode, c.members, c.first_vd_end);
        put_batch(c.batch);
        EXPECT_EQ(tick(), c.aborted);
        EXPECT_EQ(cc_events(), c.events);
        expect_taken(c.batch.size());
        const auto& first = cc()->task().sub_tasks(0);
        // Fixed and found records both count as errors of the sub-task, but the group is marked
        // only if the check was aborted.
        EXPECT_EQ(first.nr_cc_errors(), c.batch.size());
        EXPECT_EQ(first.aborted(), c.aborted);
        EXPECT_EQ(cc()->has_cc_error(1), c.aborted);
        EXPECT_FALSE(cc()->has_cc_error(2));
        EXPECT_EQ(cc()->task().cur_idx(), c.aborted ? 1 : 0);
    }
}

// The limit applies to the sum over a sub-task's batches: 40 + 24 = 64 goes on, 64 + 1 = 65
// aborts. The records are all of the fixed kind, so the number alone causes the abort.
TEST_F(CCManagerEvents, AbortsOnceTheRecordsPassSixtyFour) {
    struct Case {
        const char* name;
        std::vector<size_t> batches;  // sizes of fixed-record batches, in order
        bool aborted;
    };
    const Case cases[] = {
        {"64 in one batch", {64}, false},
        {"64 over two batches", {40, 24}, false},
        {"65 over two batches", {64, 1}, true},
        {"65 in one batch", {65}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_on(zkapi::DGM_RAID1, 2);
        bool changed = false;
        for (const size_t n : c.batches) {
            // Every record names the same block 500; repeats are counted one by one and not
            // merged.
            put_batch(std::vector<uint64_t>(n, cc_record(kRepaired, 500)));
            // Keeps the answer of the last tick, which is enough because the limit can be passed
            // only by the last batch of each case.
            changed = tick();
        }
        EXPECT_EQ(changed, c.aborted);
        const Rows events = cc_events();
        // Searched for rather than compared as a whole list, since each record adds a row of its
        // own before the abort.
        const bool aborted_22 =
            std::find(events.begin(), events.end(), ev(20022, 1)) != events.end();
        EXPECT_EQ(aborted_22, c.aborted);
        EXPECT_EQ(cc()->has_cc_error(1), c.aborted);
        EXPECT_EQ(cc()->task().sub_tasks(0).aborted(), c.aborted);
    }
}

TEST_F(CCManagerEvents, FailedFetchKeepsTheFlagAndTheProgressGoesOn) {
    start_on(zkapi::DGM_RAID1, 2);
    engine_at(1, 50, 1000);
    ipc_store(page_->cc_event_pending, uint16_t{1});  // set, but no record counted
    EXPECT_FALSE(tick());
    EXPECT_TRUE(log_.has(spdlog::level::err, "DG1: Failed to fetch event list")) << log_.dump();
    // The flag stays up so that the next tick tries again; clearing it here would lose a batch
    // that was announced.
    EXPECT_EQ(ipc_load(page_->cc_event_pending), 1);
    EXPECT_EQ(cc()->task().sub_tasks(0).cur_pos(), 50u);
    EXPECT_TRUE(cc_events().empty());

    put_batch({cc_record(kRepaired, 7)});
    EXPECT_FALSE(tick());
    EXPECT_EQ(cc_events(), (Rows{ev(20028, R"({"dg_id":"1","dg_offset":"7"})")}));
    expect_taken(1);
}

// A batch can arrive after its sub-task has ended and the task has moved on. It still belongs to
// group 1, and must neither count against group 2 nor abort its check.
TEST_F(CCManagerEvents, BatchLeftByAnEndedSubTaskIsRecordedForItsGroup) {
    const std::string found_900 = R"({"dg_id":"1","dg_offset":"900"})";
    struct Case {
        const char* name;
        // How the sub-task of group 1 ends; the batch is put before that end
        // when `pending_at_end`, after it otherwise.
        enum { degraded, stopped, deleted } end;
        bool pending_at_end;
        Rows events;
        bool group_1_marked;
    };
    const Case cases[] = {
        {"degraded, batch after the relaunch",
         Case::degraded,
         false,
         {ev(20014, R"({"dg_id":"1","dg_st":"degraded"})"), ev(20027, 2), ev(20029, found_900)},
         true},
        {"degraded, batch waiting at the end",
         Case::degraded,
         true,
         {ev(20014, R"({"dg_id":"1","dg_st":"degraded"})"), ev(20027, 2), ev(20029, found_900)},
         true},
        {"stopped", Case::stopped, false, {ev(20011, 1), ev(20029, found_900)}, true},
        {"deleted: taken, nothing recorded",
         Case::deleted,
         false,
         {ev(20012, 1), ev(20027, 2)},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_on(zkapi::DGM_RAID1, 2);
        // Lets the manager see the kernels at work on group 1. Afterwards the page names no group,
        // so the owner of the batch cannot be read from it.
        engine_at(1, 10, 1000);
        EXPECT_FALSE(tick());
        // The relaunch asked by the end below leaves bg_dg at -1.
        ipc_store(page_->bg_dg, int16_t{-1});
        if (c.pending_at_end) {
            put_batch({cc_record(kFound, 900)});
        }
        switch (c.end) {
            case Case::degraded:
                degrade(1);
                // With a batch waiting, this one tick ends the sub-task, starts group 2 and then
                // records the finding, so the rows match those of the case where the batch comes
                // later.
                EXPECT_TRUE(tick());
                break;
            case Case::stopped:
                ASSERT_EQ(cc()->stop_current_task(), 0);
                break;
            case Case::deleted:
                groups_.erase(1);
                EXPECT_TRUE(tick());
                break;
        }
        if (!c.pending_at_end) {
            put_batch({cc_record(kFound, 900)});
            // False although a finding is recorded: the sub-task it belongs to is already over, so
            // nothing is left to abort.
            EXPECT_FALSE(tick());
        }
        EXPECT_EQ(cc_events(), c.events);
        expect_taken(1);
        EXPECT_EQ(cc()->has_cc_error(1), c.group_1_marked);
        // The group checked next is not flagged and its check goes on.
        EXPECT_FALSE(cc()->has_cc_error(2));
        // A stop empties the list, so there are sub-tasks to look at just in the other two ends.
        if (c.end != Case::stopped) {
            EXPECT_TRUE(cc()->task().running());
            EXPECT_EQ(cc()->task().cur_idx(), 1);
            EXPECT_EQ(cc()->task().sub_tasks(1).nr_cc_errors(), 0u);
            // The late record is added to the ended sub-task of group 1. For a deleted group the
            // batch is cleared from the device but counted nowhere.
            EXPECT_EQ(cc()->task().sub_tasks(0).nr_cc_errors(), c.end == Case::deleted ? 0u : 1u);
        }
    }
}

}  // namespace
