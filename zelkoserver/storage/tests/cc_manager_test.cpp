#include "zelkoserver/storage/cc_manager.h"

#include <gtest/gtest.h>

#include "zelkoserver/state/config_store.h"
#include "zelkoserver/storage/tests/drive_fixture.h"

namespace {

class CCManagerMarks : public zelko::testing::DriveFixture {};

TEST_F(CCManagerMarks, OneInstanceOverTheStoredSettingsUntilReset) {
    auto store = ZelkoConfig::get_instance();
    ASSERT_TRUE(store);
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

    CCManager::reset_instance();
    auto next = CCManager::get_instance();
    ASSERT_TRUE(next);
    EXPECT_NE(next, cc);
}

TEST_F(CCManagerMarks, ErrorMarksLiveInTheStoredRecord) {
    auto cc = CCManager::get_instance();
    ASSERT_TRUE(cc);
    const auto& marks = ZelkoConfig::get_instance()->message().cc_conf().dg_cc_error();
    EXPECT_FALSE(cc->has_cc_error(1));
    EXPECT_FALSE(marks.contains(1));  // asking creates nothing
    cc->set_cc_error(1);
    EXPECT_TRUE(cc->has_cc_error(1));
    EXPECT_FALSE(cc->has_cc_error(0));
    cc->clear_cc_error(1);
    EXPECT_FALSE(cc->has_cc_error(1));
    ASSERT_TRUE(marks.contains(1));
    EXPECT_FALSE(marks.at(1));
    cc->clear_cc_error(3);  // clearing creates the entry as false
    ASSERT_TRUE(marks.contains(3));
    EXPECT_FALSE(marks.at(3));
}

}  // namespace
