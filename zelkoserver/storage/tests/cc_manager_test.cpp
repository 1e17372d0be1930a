/*
 * Exercises CCManager against the settings held in ZelkoConfig, the simulated clock and a set of
 * drive groups. The manager reads the stored cc_conf when it is first obtained and writes later
 * changes back to it, so a test that plants settings must do so before the first get_instance().
 * The schedule tests set a mode and base time, move the clock with set_now() and then call either
 * tick(), which may start a task, or next_schedule_time(), which only reports a time. Manager and
 * store are both shared, so a case that starts a task has to stop it before the next one runs.
 */
#include "zelkoserver/storage/cc_manager.h"

#include <gtest/gtest.h>

#include "zelkoserver/state/config_store.h"
#include "zelkoserver/storage/tests/cc_fixture.h"
#include "zelkoserver/storage/tests/drive_fixture.h"

namespace {

class CCManagerMarks : public zelko::testing::DriveFixture {};

TEST_F(CCManagerMarks, OneInstanceOverTheStoredSettingsUntilReset) {
    auto store = ZelkoConfig::get_instance();
    ASSERT_TRUE(store);
    // The record is filled before the manager is first asked for, because the instance takes its
    // settings over from here. The group list holds 2, 2, 0 on purpose: the manager keeps a set,
    // so the repeat collapses and the result is {0, 2}. The policy is left unset, which is what
    // triggers the replacement checked further down.
    auto* stored = store->message().mutable_cc_conf();
    stored->set_schedule_mode(zkapi::CCS_DAILY);
    stored->set_base_epoch(1700000000);
    stored->add_excluded_dgs(2);
    stored->add_excluded_dgs(2);
    stored->add_excluded_dgs(0);
    stored->mutable_cur_task()->set_running(true);

    auto cc = CCManager::get_instance();
    ASSERT_TRUE(cc);
    EXPECT_EQ(CCManager::get_instance(), cc);
    EXPECT_EQ(cc->schedule_mode(), zkapi::CCS_DAILY);
    EXPECT_EQ(cc->base_epoch(), 1700000000);
    EXPECT_EQ(cc->excluded_dgs(), (std::set<int32_t>{0, 2}));
    EXPECT_TRUE(cc->task().running());
    // A stored policy of none becomes stop-on-error, in the record too.
    EXPECT_EQ(cc->policy(), zkapi::CCP_STOP_ON_ERROR);
    EXPECT_EQ(store->message().cc_conf().policy(), zkapi::CCP_STOP_ON_ERROR);
    EXPECT_TRUE(log_.has(spdlog::level::debug, "CCManager initialized"));

    // Dropping the instance makes the next get_instance() build another one, so the pointers must
    // differ.
    CCManager::reset_instance();
    auto next = CCManager::get_instance();
    ASSERT_TRUE(next);
    EXPECT_NE(next, cc);
}

TEST_F(CCManagerMarks, ErrorMarksLiveInTheStoredRecord) {
    auto cc = CCManager::get_instance();
    ASSERT_TRUE(cc);
    // A reference into the live record, not a copy: the checks below see what the manager writes
    // without fetching the map again.
    const auto& marks = ZelkoConfig::get_instance()->message().cc_conf().dg_cc_error();
    EXPECT_FALSE(cc->has_cc_error(1));
    EXPECT_FALSE(marks.contains(1));  // asking creates nothing
    cc->set_cc_error(1);
    EXPECT_TRUE(cc->has_cc_error(1));
    EXPECT_FALSE(cc->has_cc_error(0));
    cc->clear_cc_error(1);
    EXPECT_FALSE(cc->has_cc_error(1));
    // Clearing a mark leaves the key in place with the value false instead of erasing it. Presence
    // is asserted first because at() on a missing key of a protobuf map ends the process.
    ASSERT_TRUE(marks.contains(1));
    EXPECT_FALSE(marks.at(1));
    cc->clear_cc_error(3);  // clearing creates the entry as false
    ASSERT_TRUE(marks.contains(3));
    EXPECT_FALSE(marks.at(3));
}

}  // namespace

namespace {

using zelko::testing::CCFixture;
using zelko::testing::ev;
using zelko::testing::local_seconds;
using zelko::testing::local_text;

class CCManagerSchedule : public CCFixture {};

// Each mode compares fewer or more calendar fields of now and base: hourly the minute, daily also
// the hour, weekly also the weekday, monthly the day of the month instead. A base still in the
// future blocks the start even if those fields match, as with the hourly case whose base is 13:15
// and whose clock says 12:15.
TEST_F(CCManagerSchedule, StartsWhenTheLocalCalendarMatchesTheBase) {
    struct Case {
        const char* name;
        zkapi::CCScheduleMode mode;
        const char* base;
        const char* now;
        bool starts;
    };
    // 2026-03-10 is a Tuesday.
    const Case cases[] = {
        {"off never", zkapi::CCS_OFF, "2026-01-01 00:00:00", "2026-03-10 12:00:00", false},
        {"continuously", zkapi::CCS_CONTINUOUSLY, "2026-01-01 00:00:00", "2026-03-10 12:00:00",
         true},
        {"continuously, base ahead", zkapi::CCS_CONTINUOUSLY, "2026-03-10 12:00:01",
         "2026-03-10 12:00:00", false},
        {"hourly at the base's minute, seconds ignored", zkapi::CCS_HOURLY, "2026-01-01 07:15:30",
         "2026-03-10 12:15:59", true},
        {"hourly, the next minute", zkapi::CCS_HOURLY, "2026-01-01 07:15:30", "2026-03-10 12:16:00",
         false},
        {"hourly, base ahead", zkapi::CCS_HOURLY, "2026-03-10 13:15:00", "2026-03-10 12:15:00",
         false},
        {"daily", zkapi::CCS_DAILY, "2026-01-01 02:30:00", "2026-03-10 02:30:10", true},
        {"daily, other hour", zkapi::CCS_DAILY, "2026-01-01 02:30:00", "2026-03-10 03:30:00",
         false},
        {"weekly on the base's weekday", zkapi::CCS_WEEKLY, "2026-03-03 01:05:00",
         "2026-03-10 01:05:00", true},
        {"weekly, other weekday", zkapi::CCS_WEEKLY, "2026-03-04 01:05:00", "2026-03-10 01:05:00",
         false},
        {"monthly on the base's day", zkapi::CCS_MONTHLY, "2026-01-10 00:10:00",
         "2026-03-10 00:10:00", true},
        {"monthly, other day", zkapi::CCS_MONTHLY, "2026-01-11 00:10:00", "2026-03-10 00:10:00",
         false},
        {"unknown mode", static_cast<zkapi::CCScheduleMode>(9), "2026-01-01 00:00:00",
         "2026-03-10 12:00:00", false},
    };
    // One RAID1 group that can be checked is present throughout, so the calendar alone decides
    // whether a case starts.
    add_group(1, zkapi::DGM_RAID1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new manager per case keeps an earlier start from influencing this one. The settings
        // follow the reset because they must go to the new instance.
        CCManager::reset_instance();
        clear_events();
        cc()->set_schedule_mode(c.mode, local_seconds(c.base));
        set_now(c.now);
        EXPECT_EQ(tick(), c.starts);
        EXPECT_EQ(cc()->task().running(), c.starts);
        if (c.starts) {
            EXPECT_EQ(cc_events(), (std::vector<std::vector<std::string>>{ev(20027, 1)}));
            // The task is stopped here and not left to the reset, since a new instance takes the
            // running flag over from the stored record.
            ASSERT_EQ(cc()->stop_current_task(), 0);
        } else {
            EXPECT_TRUE(cc_events().empty());
        }
    }
}

TEST_F(CCManagerSchedule, NothingStartsWithoutAGroupThatCanBeChecked) {
    // Continuous mode with base 0 is due at any clock reading after the epoch, so a tick that
    // starts nothing can be blamed on the groups.
    cc()->set_schedule_mode(zkapi::CCS_CONTINUOUSLY, 0);
    EXPECT_FALSE(tick());  // no group at all
    add_group(0, zkapi::DGM_RAID0);
    add_group(1, zkapi::DGM_RAID0);
    for (int step = 0; step < 2; ++step) {
        // Emptying the log before the tick means the second pass has to produce its own skip lines
        // and cannot pass on those of the first.
        log_.clear();
        EXPECT_FALSE(tick());
        EXPECT_FALSE(cc()->task().running());
        // The skip lines come on every step.
        EXPECT_TRUE(log_.has(spdlog::level::debug, "DG0: CC cannot run on RAID0"));
        EXPECT_TRUE(log_.has(spdlog::level::debug, "DG1: CC cannot run on RAID0"));
    }
    // A manual start reports the lack of a usable group as -2, where the scheduled path just
    // returns false. Neither raises an event.
    EXPECT_EQ(cc()->start_manual_task({}, zkapi::CCP_AUTO_FIX, groups_), -2);
    EXPECT_TRUE(cc_events().empty());
}

// A base in the future is returned unchanged, seconds included. Otherwise the result falls on a
// full hour: a base of 02:30 gives 02:00, and at 02:10 that hour counts as used, so the daily
// answer is the next day. Monthly skips months without the base's day: from 31 March 03:00 a base
// on the 31st passes over April and gives 31 May.
TEST_F(CCManagerSchedule, NextScheduleTimeInLocalTime) {
    struct Case {
        const char* name;
        zkapi::CCScheduleMode mode;
        const char* base;
        const char* now;
        const char* next;  // local time, or nullptr for a plain number
        int64_t number;
    };
    // 2026-03-10 is a Tuesday.
    const Case cases[] = {
        {"off", zkapi::CCS_OFF, "2026-01-01 02:30:00", "2026-03-10 12:00:00", nullptr, 0},
        {"continuously", zkapi::CCS_CONTINUOUSLY, "2026-01-01 02:30:00", "2026-03-10 12:00:00",
         nullptr, 0},
        {"base ahead: the base itself", zkapi::CCS_DAILY, "2026-04-01 02:30:45",
         "2026-03-10 12:00:00", "2026-04-01 02:30:45", 0},
        {"hourly: the next full hour", zkapi::CCS_HOURLY, "2026-01-01 02:30:00",
         "2026-03-10 23:40:00", "2026-03-11 00:00:00", 0},
        {"daily, before the base's hour", zkapi::CCS_DAILY, "2026-01-01 02:30:00",
         "2026-03-10 01:59:00", "2026-03-10 02:00:00", 0},
        {"daily, in the base's hour", zkapi::CCS_DAILY, "2026-01-01 02:30:00",
         "2026-03-10 02:10:00", "2026-03-11 02:00:00", 0},
        {"daily, month end rolls over", zkapi::CCS_DAILY, "2026-01-01 02:30:00",
         "2026-03-31 05:00:00", "2026-04-01 02:00:00", 0},
        {"weekly, base's weekday later in the week", zkapi::CCS_WEEKLY, "2026-01-01 02:30:00",
         "2026-03-10 12:00:00", "2026-03-12 02:00:00", 0},  // Thursday
        {"weekly, base's weekday earlier in the week", zkapi::CCS_WEEKLY, "2026-01-05 02:30:00",
         "2026-03-10 12:00:00", "2026-03-16 02:00:00", 0},  // Monday
        {"weekly, same weekday before the hour", zkapi::CCS_WEEKLY, "2026-01-06 02:30:00",
         "2026-03-10 01:00:00", "2026-03-10 02:00:00", 0},
        {"weekly, same weekday after the hour", zkapi::CCS_WEEKLY, "2026-01-06 02:30:00",
         "2026-03-10 03:00:00", "2026-03-17 02:00:00", 0},
        {"monthly, base on the 31st asked in February", zkapi::CCS_MONTHLY, "2026-01-31 02:30:00",
         "2026-02-10 12:00:00", "2026-03-31 02:00:00", 0},
        {"monthly, on the base's day past its hour", zkapi::CCS_MONTHLY, "2026-01-31 02:30:00",
         "2026-03-31 03:00:00", "2026-05-31 02:00:00", 0},  // April has no 31st
        {"monthly, across the year", zkapi::CCS_MONTHLY, "2026-01-15 02:30:00",
         "2026-12-20 12:00:00", "2027-01-15 02:00:00", 0},
        {"monthly, before the base's day", zkapi::CCS_MONTHLY, "2026-01-15 02:30:00",
         "2026-03-10 12:00:00", "2026-03-15 02:00:00", 0},
        {"unknown mode", static_cast<zkapi::CCScheduleMode>(7), "2026-01-01 02:30:00",
         "2026-03-10 12:00:00", nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same manager serves the whole table, as nothing is started here and each call
        // replaces both mode and base.
        cc()->set_schedule_mode(c.mode, local_seconds(c.base));
        set_now(c.now);
        const int64_t next = cc()->next_schedule_time();
        // Calendar results are compared as local text so that a failure shows readable dates; the
        // plain results 0 (no planned time) and -1 (unknown mode) are compared as numbers.
        if (c.next != nullptr) {
            EXPECT_EQ(local_text(next), c.next);
        } else {
            EXPECT_EQ(next, c.number);
        }
    }
}

TEST_F(CCManagerSchedule, SettingsAreKeptAsGivenHereAndInTheStoredRecord) {
    auto store = ZelkoConfig::get_instance();
    ASSERT_TRUE(store);
    cc()->set_schedule_mode(zkapi::CCS_WEEKLY, 1234567);
    // The reference is taken after the first setter on purpose. While cc_conf is unset, the const
    // accessor returns protobuf's shared default object, and a reference to that would never show
    // the manager's writes.
    const auto& stored = store->message().cc_conf();  // created by the manager
    // An explicit none is kept, unlike a none found in the record at load time, which becomes
    // stop-on-error.
    cc()->set_policy(zkapi::CCP_NONE);
    cc()->set_excluded_dgs({3, 1, 7});
    EXPECT_EQ(cc()->schedule_mode(), zkapi::CCS_WEEKLY);
    EXPECT_EQ(cc()->base_epoch(), 1234567);
    EXPECT_EQ(cc()->policy(), zkapi::CCP_NONE);  // 0 stays 0
    EXPECT_EQ(cc()->excluded_dgs(), (std::set<int32_t>{1, 3, 7}));
    EXPECT_EQ(stored.schedule_mode(), zkapi::CCS_WEEKLY);
    EXPECT_EQ(stored.base_epoch(), 1234567u);
    EXPECT_EQ(stored.policy(), zkapi::CCP_NONE);
    // Comparing the repeated field as a vector also checks order and repeats: {3, 1, 7} has to be
    // stored as 1, 3, 7.
    EXPECT_EQ(std::vector<uint32_t>(stored.excluded_dgs().begin(), stored.excluded_dgs().end()),
              (std::vector<uint32_t>{1, 3, 7}));
    // A second call replaces the stored list; appending would leave four entries.
    cc()->set_excluded_dgs({2});
    EXPECT_EQ(std::vector<uint32_t>(stored.excluded_dgs().begin(), stored.excluded_dgs().end()),
              (std::vector<uint32_t>{2}));
}

}  // namespace
