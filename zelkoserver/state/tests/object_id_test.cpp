#include "zelkoserver/state/object_id.h"

#include <chrono>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/win32/system_time.h"
#include "testing/log_capture.h"

namespace {

uint64_t time_part(uint64_t id) {
    return id >> 22;
}

class ObjectId : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Clock::use_virtual(true);
        sim::Faults::reset();
    }
    // Puts the system time at `ms` milliseconds after the base time.
    void set_ms_after_base(int64_t ms) {
        const auto now = sim::win32::system_time_since_1970();
        const auto target =
            std::chrono::seconds(object_uuid_base_time()) + std::chrono::milliseconds(ms);
        sim::win32::step_system_time(target - now);
    }
};

TEST_F(ObjectId, TimePartCountsMillisecondsFromTheLocalBaseTime) {
    set_ms_after_base(1000);
    const uint64_t id = new_object_uuid(kObjectVirtualDrive);
    EXPECT_EQ(time_part(id), 1000u);
    EXPECT_EQ(id & 0x3F, 0b000010u);
}

TEST_F(ObjectId, BitLayoutOverManyIds) {
    std::set<uint64_t> ids;
    std::set<uint64_t> random_bits;
    uint64_t last_time = 0;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t kind = static_cast<uint32_t>(i % 3);
        const uint64_t id = new_object_uuid(kind | 0x40);  // bits above 5 are dropped
        EXPECT_EQ(id & 0x3F, kind);
        EXPECT_EQ((id >> 14) & 0xFF, 0u);
        random_bits.insert((id >> 6) & 0xFF);
        EXPECT_GT(time_part(id), last_time);
        last_time = time_part(id);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 2000u);
    EXPECT_GT(random_bits.size(), 100u);  // the 8 random bits take many values
}

TEST_F(ObjectId, SecondIdInTheSameMillisecondWaitsForTheNext) {
    set_ms_after_base(5000);
    sim::Clock::reset_slept();
    const uint64_t a = new_object_uuid(kObjectPhysicalDrive);
    const uint64_t b = new_object_uuid(kObjectPhysicalDrive);
    EXPECT_EQ(time_part(a), 5000u);
    EXPECT_EQ(time_part(b), 5001u);
    EXPECT_EQ(sim::Clock::slept(), std::chrono::milliseconds(1));
}

TEST_F(ObjectId, StayUniqueWhenTheClockStepsBack) {
    set_ms_after_base(9000);
    std::set<uint64_t> times;
    for (int i = 0; i < 5; ++i) {
        times.insert(time_part(new_object_uuid(kObjectDriveGroup)));
    }
    // An hour back: the next ids continue after the last one, at once.
    sim::win32::step_system_time(-std::chrono::hours(1));
    sim::Clock::reset_slept();
    uint64_t last = *times.rbegin();
    for (int i = 0; i < 5; ++i) {
        const uint64_t t = time_part(new_object_uuid(kObjectDriveGroup));
        EXPECT_GT(t, last);
        last = t;
        times.insert(t);
    }
    EXPECT_EQ(times.size(), 10u);
    EXPECT_LT(sim::Clock::slept(), std::chrono::seconds(1));
    // Continued from the last id, not wrapped to a value beyond the year 2160.
    EXPECT_LT(*times.rbegin(), 9010u);
}

// Far from the base time, a step back of an hour lands on times already given
// out; the ids continue after the last one.
TEST_F(ObjectId, ContinueAfterTheLastIdWhenTheClockStepsBackAnHour) {
    constexpr uint64_t kTenHours = 10 * 3600 * 1000;
    set_ms_after_base(kTenHours);
    uint64_t last = 0;
    for (int i = 0; i < 3; ++i) {
        last = time_part(new_object_uuid(kObjectDriveGroup));
    }
    EXPECT_EQ(last, kTenHours + 2);
    sim::win32::step_system_time(-std::chrono::hours(1));
    for (uint64_t i = 1; i <= 3; ++i) {
        EXPECT_EQ(time_part(new_object_uuid(kObjectDriveGroup)), kTenHours + 2 + i);
    }
    // Once the clock has caught up again the ids follow it.
    sim::win32::step_system_time(std::chrono::hours(1) + std::chrono::seconds(1));
    EXPECT_GT(time_part(new_object_uuid(kObjectDriveGroup)), kTenHours + 1000);
}

// A clock before the base time gives ids at the base, one millisecond apart,
// never a wrapped time field.
TEST_F(ObjectId, AClockBeforeTheBaseTimeCountsAsTheBaseTime) {
    set_ms_after_base(-3600 * 1000);
    std::vector<uint64_t> times;
    for (int i = 0; i < 3; ++i) {
        times.push_back(time_part(new_object_uuid(kObjectVirtualDrive)));
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{1, 2, 3}));
    set_ms_after_base(500);
    EXPECT_EQ(time_part(new_object_uuid(kObjectVirtualDrive)), 500u);
}

TEST_F(ObjectId, FailedCounterReadsAreLoggedAndStillGiveAnId) {
    zelko::testing::LogCapture log;
    sim::Faults::fail_call("QueryPerformanceFrequency", 1, 87);
    sim::Faults::fail_call("QueryPerformanceCounter", 1, 87);
    const uint64_t id = new_object_uuid(kObjectPhysicalDrive);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(log.has(spdlog::level::err, "QueryPerformanceFrequency failed: 87")) << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::err, "QueryPerformanceCounter failed: 87")) << log.dump();
}

TEST(RandomUuidHalf, StaysWithinTheClosedRange) {
    std::set<uint64_t> seen;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t half = random_uuid_half();
        EXPECT_GE(half, 1ULL << 61);
        EXPECT_LE(half, 1ULL << 62);
        EXPECT_EQ(half >> 63, 0u);
        seen.insert(half);
    }
    EXPECT_GT(seen.size(), 990u);
}

}  // namespace
