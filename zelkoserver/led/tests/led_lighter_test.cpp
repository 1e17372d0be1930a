// Blink patterns and the lighter thread, stepped phase by phase on the
// virtual clock.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "led_fixture.h"
#include "sim/common/clock.h"

namespace zelko::led_test {
namespace {

using namespace std::chrono_literals;
using sim::host::Indicator;
using zkapi::LedPattern;

// Runs blink patterns on the manager's lighter thread and reads the slot's indicators after each
// 125 ms phase. A test applies a configuration, which starts the thread, then probes a slot and
// gives it a pattern, and from there moves the virtual clock one phase at a time. Test and thread
// keep in step by counting the waits the thread has begun, so registers are read only while it is
// waiting. Eight phases make a round of one second, after which the pattern starts again.
struct Step {
    zkapi::LedType type;
    zkapi::LedState state;
    uint32_t ms;
};

// Copies durations unchanged. The rounding to 125 ms belongs to reading the files, so values such
// as 124 reach the manager as they are.
zkapi::LedPatternSteps steps_of(const std::vector<Step>& steps) {
    zkapi::LedPatternSteps s;
    for (const auto& step : steps) {
        auto* p = s.add_pattern_steps();
        p->set_type(step.type);
        p->set_stat(step.state);
        p->set_ms(step.ms);
    }
    return s;
}

// Sets a single pattern and nothing else; the remaining patterns keep their static indicator rows.
zkapi::LedConfig blink_config(LedPattern pattern, const std::vector<Step>& steps) {
    zkapi::LedConfig c;
    (*c.mutable_special_pattern())[pattern] = steps_of(steps);
    return c;
}

class LedLighter : public LedMachine {
  protected:
    void SetUp() override {
        LedMachine::SetUp();
        sim::Clock::hold_object_waits(true);
        // Time moves only when the test advances it.
        driving_.emplace();
    }
    void TearDown() override {
        driving_.reset();
        LedMachine::TearDown();
        // Released only after the base TearDown has destroyed the manager and ended its thread, so
        // that the thread's waits are held for as long as it lives.
        sim::Clock::hold_object_waits(false);
    }

    // Moves time one phase on and waits until the lighter thread has made
    // its pass and waits again.
    void step() {
        // Read before time moves. If it were read afterwards, the thread might already have begun
        // its next wait, and the test would wait for one more that does not come.
        const uint64_t begun = sim::Clock::held_waits_begun();
        sim::Clock::advance(125ms);
        sim::Clock::wait_held_waits_begun(begun + 1);
    }
    // Applies `c` and waits until the lighter thread (started then) waits.
    void apply(const zkapi::LedConfig& c) {
        const uint64_t begun = sim::Clock::held_waits_begun();
        ASSERT_TRUE(manager().apply_config(c));
        sim::Clock::wait_held_waits_begun(begun + 1);
    }
    size_t started_lines() const {
        size_t n = 0;
        for (const auto& line : log_.lines()) {
            n += line.text == "LED lighter thread: started";
        }
        return n;
    }

    std::optional<sim::Clock::Thread> driving_;
};

TEST_F(LedLighter, PhasesOfEachPattern) {
    using I = Indicator;
    using P = std::pair<I, I>;  // power, attention
    const P pwr_on{I::on, I::off};
    const P pwr_off{I::off, I::off};
    const P attn_on{I::off, I::on};
    const P pwr_blink{I::blink, I::off};
    const P attn_blink{I::off, I::blink};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<P> phases;  // the eight phases, from phase 0
    };
    // A step fills ms / 125 phases and the list is repeated up to eight. With three phases, phase
    // 6 shows the first step again and phase 7 the second. A step that is too long is cut at
    // eight, so the 125 ms step after 4,000,000,000 ms is never seen. The LT_UNKNOWN step lights
    // the attention indicator.
    const std::vector<Case> cases = {
        {"250 on, 250 off",
         {{zkapi::LT_PWR, zkapi::LS_ON, 250}, {zkapi::LT_PWR, zkapi::LS_OFF, 250}},
         {pwr_on, pwr_on, pwr_off, pwr_off, pwr_on, pwr_on, pwr_off, pwr_off}},
        {"375: three phases repeated",
         {{zkapi::LT_PWR, zkapi::LS_ON, 125},
          {zkapi::LT_ATTN, zkapi::LS_ON, 125},
          {zkapi::LT_UNKNOWN, zkapi::LS_BLINK, 125}},
         {pwr_on, attn_on, attn_blink, pwr_on, attn_on, attn_blink, pwr_on, attn_on}},
        {"attention blink 1000",
         {{zkapi::LT_ATTN, zkapi::LS_BLINK, 1000}},
         std::vector<P>(8, attn_blink)},
        {"a 4,000,000,000 ms step",
         {{zkapi::LT_PWR, zkapi::LS_BLINK, 4'000'000'000u}, {zkapi::LT_PWR, zkapi::LS_ON, 125}},
         std::vector<P>(8, pwr_blink)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        apply(blink_config(zkapi::LP_LOCATE, c.steps));
        manager().probe_led(port(1), 1);
        manager().set_slot_pattern(port(1), zkapi::LP_LOCATE);
        EXPECT_EQ(manager().special_count(), 1u);
        // The thread's pass 0 came before the slot was handed over; passes
        // 1..7, then 0 again, follow one per step.
        for (size_t k = 1; k <= 8; ++k) {
            step();
            const P& want = c.phases[k % 8];
            EXPECT_EQ(model(port(1)).power(), want.first) << "phase " << k % 8;
            EXPECT_EQ(model(port(1)).attention(), want.second) << "phase " << k % 8;
        }
        // Ends this case's thread, so the next apply() creates a new manager and can wait for a
        // new thread.
        manager_.reset();
    }
}

TEST_F(LedLighter, PatternWithoutPhaseLeftOut) {
    // All steps under 125 ms: no phase, no list, no thread.
    ASSERT_TRUE(manager().apply_config(
        blink_config(zkapi::LP_LOCATE,
                     {{zkapi::LT_PWR, zkapi::LS_ON, 124}, {zkapi::LT_PWR, zkapi::LS_OFF, 0}})));
    // 124 ms holds no whole phase and 0 ms none either, so the pattern is dropped and the slot
    // falls back to the static row.
    EXPECT_TRUE(log_.has(spdlog::level::warn, "\"locate\" special pattern has no phase, left out"))
        << log_.dump();
    EXPECT_EQ(started_lines(), 0u);
    manager().probe_led(port(1), 1);
    manager().set_slot_pattern(port(1), zkapi::LP_LOCATE);
    EXPECT_EQ(manager().special_count(), 0u);
    EXPECT_EQ(model(port(1)).power(), Indicator::on);  // the static locate row
}

TEST_F(LedLighter, AppliedTwiceOneThread) {
    const auto c = blink_config(zkapi::LP_LOCATE, {{zkapi::LT_PWR, zkapi::LS_ON, 1000}});
    apply(c);
    // Called directly and not through apply(), which would wait for a thread start that must not
    // happen here.
    ASSERT_TRUE(manager().apply_config(
        blink_config(zkapi::LP_LOCATE, {{zkapi::LT_ATTN, zkapi::LS_ON, 1000}})));
    EXPECT_EQ(started_lines(), 1u);
    manager().probe_led(port(1), 1);
    manager().set_slot_pattern(port(1), zkapi::LP_LOCATE);
    step();
    // The second configuration's list shows.
    EXPECT_EQ(model(port(1)).attention(), Indicator::on);
    EXPECT_EQ(model(port(1)).power(), Indicator::off);
}

TEST_F(LedLighter, BlinkToNormalStopsTheThreadWriting) {
    apply(blink_config(zkapi::LP_LOCATE,
                       {{zkapi::LT_PWR, zkapi::LS_ON, 500}, {zkapi::LT_ATTN, zkapi::LS_ON, 500}}));
    manager().probe_led(port(2), 2);
    manager().set_slot_pattern(port(2), zkapi::LP_LOCATE);
    step();
    // Proves that the thread did write to this port, without which the unchanged count at the end
    // would mean nothing.
    ASSERT_GT(model(port(2)).journal_size(), 0u);
    manager().set_slot_pattern(port(2), zkapi::LP_NORMAL);
    EXPECT_EQ(manager().special_count(), 0u);
    EXPECT_EQ(model(port(2)).power(), Indicator::off);
    EXPECT_EQ(model(port(2)).attention(), Indicator::off);
    // Taken after the writes that show NORMAL, so that any further entry could only come from the
    // thread.
    const size_t writes = model(port(2)).journal_size();
    // A whole round, so both the power half and the attention half of the old pattern would have
    // had their turn.
    for (int k = 0; k < 8; ++k) {
        step();
    }
    EXPECT_EQ(model(port(2)).journal_size(), writes);
}

TEST_F(LedLighter, DestructionJoinsThenShowsNormal) {
    apply(blink_config(zkapi::LP_FAILURE, {{zkapi::LT_ATTN, zkapi::LS_BLINK, 1000}}));
    for (int n : {1, 2, 3}) {
        manager().probe_led(port(n), n);
        manager().set_slot_pattern(port(n), zkapi::LP_FAILURE);
    }
    step();
    EXPECT_EQ(model(port(2)).attention(), Indicator::blink);
    // Time stands still unless the test moves it, so a destructor that waited for the next phase
    // would not return; the thread has to be woken.
    const auto before = sim::Clock::now();
    manager_.reset();  // returns without any move of time
    EXPECT_EQ(sim::Clock::now(), before);
    // All three slots are checked, since the thread served them together and each must be left
    // with both indicators off.
    for (int n : {1, 2, 3}) {
        EXPECT_EQ(model(port(n)).power(), Indicator::off);
        EXPECT_EQ(model(port(n)).attention(), Indicator::off);
    }
}

}  // namespace
}  // namespace zelko::led_test
