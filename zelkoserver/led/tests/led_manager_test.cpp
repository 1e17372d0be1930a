// The LED manager through virtport to the simulated slot ports.
#include <functional>
#include <string>
#include <vector>

#include "led_fixture.h"
#include "zelkoserver/platform/enum_names.h"

namespace zelko::led_test {
namespace {

using sim::host::ConfigWrite;
using sim::host::Indicator;
using zkapi::LedPattern;

constexpr uint32_t kAttn = kControl;
constexpr uint32_t kPwr = kControl + 1;

zkapi::LedConfig config_with_slots(const std::vector<uint64_t>& addresses) {
    zkapi::LedConfig c;
    for (uint64_t a : addresses) {
        c.add_led_bdf(static_cast<uint32_t>(a & 0xFFFFFF));
        c.add_led_domain(static_cast<uint32_t>(a >> 24));
    }
    return c;
}

class LedSlots : public LedMachine {};

TEST_F(LedSlots, UnconfiguredFailedDriveShowsNormalThenFailure) {
    manager().probe_led(port(1), -1);
    model(port(1)).clear_journal();
    manager().set_state_led(target(port(1), zkapi::PDS_FAILED));
    EXPECT_EQ(model(port(1)).journal(), (std::vector<ConfigWrite>{{kPwr, 1, 0x00, 0x03},
                                                                  {kAttn, 1, 0x00, 0xC0},
                                                                  {kPwr, 1, 0x03, 0x03},
                                                                  {kAttn, 1, 0xC0, 0x40}}));
    EXPECT_EQ(model(port(1)).attention(), Indicator::on);
    EXPECT_EQ(model(port(1)).power(), Indicator::off);
    EXPECT_TRUE(log_.has(spdlog::level::info, "Set slot N/A LED (0000:20:01.0) to pattern failure"))
        << log_.dump();
}

TEST_F(LedSlots, EveryPatternWithEachTable) {
    // use_conf_addr swaps the on and blink values of both LEDs; use_conf_pattern
    // gives every pattern a pair of its own.
    zkapi::LedConfig addr;
    addr.set_use_conf_addr(true);
    (*addr.mutable_pwr_state())[zkapi::LS_OFF] = 3;
    (*addr.mutable_pwr_state())[zkapi::LS_ON] = 2;
    (*addr.mutable_pwr_state())[zkapi::LS_BLINK] = 1;
    (*addr.mutable_attn_state())[zkapi::LS_OFF] = 0xC0;
    (*addr.mutable_attn_state())[zkapi::LS_ON] = 0x80;
    (*addr.mutable_attn_state())[zkapi::LS_BLINK] = 0x40;
    zkapi::LedConfig pattern;
    pattern.set_use_conf_pattern(true);
    const std::vector<std::pair<LedPattern, std::pair<zkapi::LedState, zkapi::LedState>>> rows = {
        {zkapi::LP_NORMAL, {zkapi::LS_ON, zkapi::LS_OFF}},
        {zkapi::LP_FAILURE, {zkapi::LS_BLINK, zkapi::LS_BLINK}},
        {zkapi::LP_REBUILD, {zkapi::LS_OFF, zkapi::LS_BLINK}},
        {zkapi::LP_LOCATE, {zkapi::LS_OFF, zkapi::LS_ON}},
        {zkapi::LP_HOTSPARE, {zkapi::LS_ON, zkapi::LS_ON}},
        {zkapi::LP_MISSING, {zkapi::LS_BLINK, zkapi::LS_OFF}}};
    for (const auto& [p, pair] : rows) {
        zkapi::LedPairState s;
        s.set_pwr(pair.first);
        s.set_attn(pair.second);
        (*pattern.mutable_pattern())[p] = s;
    }
    using I = Indicator;
    struct Case {
        const char* table;
        const zkapi::LedConfig* config;  // null: no configuration
        LedPattern pattern;
        I power;
        I attention;
    };
    const std::vector<Case> cases = {
        {"default", nullptr, zkapi::LP_NORMAL, I::off, I::off},
        {"default", nullptr, zkapi::LP_FAILURE, I::off, I::on},
        {"default", nullptr, zkapi::LP_REBUILD, I::on, I::on},
        {"default", nullptr, zkapi::LP_LOCATE, I::on, I::off},
        {"default", nullptr, zkapi::LP_HOTSPARE, I::blink, I::off},
        {"default", nullptr, zkapi::LP_MISSING, I::off, I::off},
        {"use_conf_addr", &addr, zkapi::LP_NORMAL, I::off, I::off},
        {"use_conf_addr", &addr, zkapi::LP_FAILURE, I::off, I::blink},
        {"use_conf_addr", &addr, zkapi::LP_REBUILD, I::blink, I::blink},
        {"use_conf_addr", &addr, zkapi::LP_LOCATE, I::blink, I::off},
        {"use_conf_addr", &addr, zkapi::LP_HOTSPARE, I::on, I::off},
        {"use_conf_addr", &addr, zkapi::LP_MISSING, I::off, I::off},
        {"use_conf_pattern", &pattern, zkapi::LP_NORMAL, I::on, I::off},
        {"use_conf_pattern", &pattern, zkapi::LP_FAILURE, I::blink, I::blink},
        {"use_conf_pattern", &pattern, zkapi::LP_REBUILD, I::off, I::blink},
        {"use_conf_pattern", &pattern, zkapi::LP_LOCATE, I::off, I::on},
        {"use_conf_pattern", &pattern, zkapi::LP_HOTSPARE, I::on, I::on},
        {"use_conf_pattern", &pattern, zkapi::LP_MISSING, I::blink, I::off},
    };
    // Preset bits outside the indicators: enables in the low byte, Power
    // Controller Control and bit 12 in the high byte.
    constexpr uint16_t kPreset = 0x1425;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " " + led_pattern_name(c.pattern));
        manager_.reset();
        function(port(2)).write16(kControl, kPreset);
        if (c.config != nullptr) {
            ASSERT_TRUE(manager().apply_config(*c.config));
        }
        manager().probe_led(port(2), 2);
        manager().set_slot_pattern(port(2), c.pattern);
        EXPECT_EQ(model(port(2)).power(), c.power);
        EXPECT_EQ(model(port(2)).attention(), c.attention);
        EXPECT_EQ(model(port(2)).slot_control() & ~0x03C0, kPreset & ~0x03C0);
        EXPECT_EQ(model(port(2)).slot_status(), 0);
    }
    EXPECT_TRUE(model(port(2)).events().empty());
}

TEST_F(LedSlots, ValueOutsideItsFieldIsCutAndWarned) {
    zkapi::LedConfig c;
    c.set_use_conf_addr(true);
    for (auto s : {zkapi::LS_OFF, zkapi::LS_ON, zkapi::LS_BLINK}) {
        (*c.mutable_pwr_state())[s] = s == zkapi::LS_OFF ? 3 : s;
        (*c.mutable_attn_state())[s] =
            s == zkapi::LS_OFF ? 0xC0 : (s == zkapi::LS_ON ? 0x41 : 0x80);
    }
    // Attention on = 0x41 and power blink = 0x0E: bit 0 of the low byte is an
    // enable, bits 2 and 3 of the high byte power and interlock control.
    (*c.mutable_pwr_state())[zkapi::LS_BLINK] = 0x0E;
    ASSERT_TRUE(manager().apply_config(c));
    EXPECT_TRUE(log_.contains("attn ON value 0x41 has bits outside 0xc0")) << log_.dump();
    EXPECT_TRUE(log_.contains("pwr BLINK value 0xe has bits outside 0x3")) << log_.dump();
    manager().probe_led(port(3), 3);
    manager().set_slot_pattern(port(3), zkapi::LP_FAILURE);
    EXPECT_EQ(function(port(3)).read8(kAttn), 0x40);
    manager().set_slot_pattern(port(3), zkapi::LP_HOTSPARE);
    EXPECT_EQ(function(port(3)).read8(kPwr), 0x02);
    EXPECT_TRUE(model(port(3)).events().empty());
    EXPECT_FALSE(model(port(3)).interlock_engaged());
}

TEST_F(LedSlots, AllOnesReadWritesNothing) {
    manager().probe_led(port(4), 4);
    function(port(4)).write8(kAttn, 0xFF);
    model(port(4)).clear_journal();
    manager().set_slot_pattern(port(4), zkapi::LP_FAILURE);
    for (const auto& w : model(port(4)).journal()) {
        EXPECT_NE(w.offset, kAttn);
    }
    EXPECT_EQ(function(port(4)).read8(kAttn), 0xFF);
    EXPECT_TRUE(log_.has(spdlog::level::err, "Read PCI configure space error(byte): 88"))
        << log_.dump();
}

TEST_F(LedSlots, PortWithoutIndicatorsSkippedUnlessAll) {
    manager().probe_led(port(7), 7);
    manager().set_slot_pattern(port(7), zkapi::LP_FAILURE);
    EXPECT_EQ(model(port(7)).journal_size(), 0u);
    EXPECT_TRUE(
        log_.has(spdlog::level::warn,
                 "BDF (0000:20:07.0) led is not supported, skip update led state with failure"));
    manager().set_all_leds(zkapi::LP_FAILURE);
    EXPECT_EQ(model(port(7)).attention(), Indicator::on);
    EXPECT_EQ(model(port(7)).journal_size(), 2u);
}

TEST_F(LedSlots, NpemPort) {
    manager().probe_led(port(8), 8);
    EXPECT_EQ(model(port(8)).npem_control(), 0x05);
    manager().set_state_led(target(port(8), zkapi::PDS_FAILED));
    EXPECT_EQ(model(port(8)).npem_control(), 0x11);
    EXPECT_EQ(model(port(8)).npem_status() & 1, 1u);
    for (const auto& w : model(port(8)).journal()) {
        EXPECT_EQ(w.offset, sim::host::kSlotNpemCapability + 8u);
    }
    EXPECT_EQ(model(port(8)).slot_control(), 0);
}

TEST_F(LedSlots, ResetPatternFirst) {
    struct Case {
        const char* reset;
        std::vector<ConfigWrite> writes;
    };
    const std::vector<Case> cases = {
        // Rebuild (power on, attention on), then failure (power off, attention on).
        {"rebuild",
         {{kPwr, 1, 0x00, 0x01},
          {kAttn, 1, 0x00, 0x40},
          {kPwr, 1, 0x01, 0x03},
          {kAttn, 1, 0x40, 0x40}}},
        {"", {{kPwr, 1, 0x00, 0x03}, {kAttn, 1, 0x00, 0x40}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reset);
        manager_.reset();
        function(port(5)).write16(kControl, 0);
        zkapi::LedConfig config;
        config.set_reset_pattern_before_set(c.reset);
        ASSERT_TRUE(manager().apply_config(config));
        manager().probe_led(port(5), 5);
        model(port(5)).clear_journal();
        manager().set_slot_pattern(port(5), zkapi::LP_FAILURE);
        EXPECT_EQ(model(port(5)).journal(), c.writes);
    }
}

TEST_F(LedSlots, Routing) {
    // A drive without a known slot is recorded under its path.
    LedTarget unknown = target(0xFFFFFFFF, zkapi::PDS_FAILED);
    manager().set_state_led(unknown);
    EXPECT_TRUE(log_.has(spdlog::level::info,
                         "Set slot N/A LED (" + unknown.devpath + ") to pattern failure"));
    // A slot never probed.
    manager().set_state_led(target(port(6), zkapi::PDS_REBUILD));
    EXPECT_TRUE(
        log_.has(spdlog::level::warn,
                 "BDF (0000:20:06.0) not found in map, skip update led state with rebuild"));
    EXPECT_EQ(model(port(6)).journal_size(), 0u);

    zkapi::LedConfig c = config_with_slots({port(1), port(2), port(3)});
    c.set_slot_id_offset(1);
    ASSERT_TRUE(manager().apply_config(c));
    uint32_t id = 0;
    EXPECT_EQ(manager().get_slot_id(port(3), id), 0);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(manager().get_slot_id(port(6), id), -2);
    EXPECT_EQ(static_cast<int32_t>(id), -1);
    manager().set_slot_pattern(port(3), zkapi::LP_LOCATE);
    EXPECT_TRUE(log_.has(spdlog::level::info, "Set slot 3 LED (0000:20:03.0) to pattern locate"));

    std::vector<uint64_t> forty;
    for (uint32_t i = 0; i < 40; ++i) {
        forty.push_back(pci_address(0, 0x40 + i, 0, 0));
    }
    manager_.reset();
    ASSERT_TRUE(manager().apply_config(config_with_slots(forty)));
    EXPECT_EQ(manager().get_slot_id(forty[31], id), 0);
    EXPECT_EQ(id, 31u);
    EXPECT_EQ(manager().get_slot_id(forty[32], id), -2);
}

TEST_F(LedSlots, UnusableConfigurationChangesNothing) {
    zkapi::LedConfig good = config_with_slots({port(1)});
    good.set_vendor("first");
    ASSERT_TRUE(manager().apply_config(good));
    struct Case {
        const char* name;
        std::function<void(zkapi::LedConfig&)> spoil;
    };
    const std::vector<Case> cases = {
        {"fewer domains than addresses", [](zkapi::LedConfig& c) { c.clear_led_domain(); }},
        {"use_conf_addr without blink",
         [](zkapi::LedConfig& c) {
             c.set_use_conf_addr(true);
             (*c.mutable_pwr_state())[zkapi::LS_OFF] = 3;
             (*c.mutable_pwr_state())[zkapi::LS_ON] = 1;
             for (auto s : {zkapi::LS_OFF, zkapi::LS_ON, zkapi::LS_BLINK}) {
                 (*c.mutable_attn_state())[s] = 0x40;
             }
         }},
        {"use_conf_pattern without missing",
         [](zkapi::LedConfig& c) {
             c.set_use_conf_pattern(true);
             for (auto p : {zkapi::LP_NORMAL, zkapi::LP_FAILURE, zkapi::LP_REBUILD,
                            zkapi::LP_LOCATE, zkapi::LP_HOTSPARE}) {
                 (*c.mutable_pattern())[p] = zkapi::LedPairState();
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        zkapi::LedConfig bad = config_with_slots({port(2)});
        bad.set_vendor("second");
        c.spoil(bad);
        log_.clear();
        EXPECT_FALSE(manager().apply_config(bad));
        EXPECT_TRUE(log_.contains("LED config refused")) << log_.dump();
        uint32_t id = 0;
        EXPECT_EQ(manager().get_slot_id(port(2), id), -2);  // nothing probed
        EXPECT_FALSE(log_.contains("LED config set"));
    }
}

}  // namespace
}  // namespace zelko::led_test
