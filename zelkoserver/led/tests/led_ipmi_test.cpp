// IPMI LED commands against the simulated BMC, and the Linux IPMI device
// failing cleanly when it is absent.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "led_fixture.h"
#include "sim/host/bmc.h"
#include "testing/log_capture.h"
#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/platform/ipmi.h"

namespace zelko::led_test {
namespace {

using sim::host::BmcCommand;
using sim::host::BmcRequest;
using sim::host::BmcScript;
using sim::host::SimBmc;
using Bytes = std::vector<uint8_t>;

// Sends IPMI commands to a simulated BMC and compares the recorded requests byte for byte. Raw
// command lines are parsed completely before the first request goes out. Setting a drive state
// takes up to three requests: system info for the server generation, a drive map from PCI address
// to bay and slot, and then the state itself. The backend and the remembered generation are shared
// by the whole process, so tests install and forget them explicitly. Each request opens and closes
// the device, hence the repeated comparison of the two counters.
constexpr uint64_t kDrive = 0x3B0000;  // 0000:3b:00.0

// Needs only the BMC, so it does without the simulated machine that the last test of the file
// uses.
class IpmiBmc : public ::testing::Test {
  protected:
    void SetUp() override {
        // A generation remembered from an earlier test would suppress the system info request and
        // change the number of requests seen.
        reset_dell_generation();
        // The one known drive sits in bay 0, slot 4; other addresses have no place on this BMC.
        bmc_ = std::make_shared<SimBmc>(sim::host::BmcConfig{0x20, {{kDrive, 0, 4}}});
        install_ipmi_backend(bmc_);
    }
    void TearDown() override {
        install_ipmi_backend(nullptr);
        reset_dell_generation();
    }
    // Classifies the recorded requests by their bytes: for netfn 0x30 the first data byte tells a
    // map (0x01) from a set (0x00). The test for empty data must come before data[0] is read.
    size_t count(BmcCommand kind) const {
        size_t n = 0;
        for (const auto& r : bmc_->requests()) {
            const bool map = r.netfn == 0x30 && !r.data.empty() && r.data[0] == 0x01;
            const bool set = r.netfn == 0x30 && !r.data.empty() && r.data[0] == 0x00;
            const bool info = r.netfn == 0x06 && r.command == 0x59;
            n += (kind == BmcCommand::drive_map && map) ||
                 (kind == BmcCommand::set_drive_state && set) ||
                 (kind == BmcCommand::system_info && info);
        }
        return n;
    }

    std::shared_ptr<SimBmc> bmc_;
    zelko::testing::LogCapture log_;
};

TEST_F(IpmiBmc, CommandLines) {
    // Gives completion code 0 to commands the BMC does not know, which would otherwise be answered
    // with 0xC1 and make the valid lines fail.
    bmc_->script(BmcCommand::other, BmcScript{0, false, std::nullopt});
    struct Case {
        std::string line;
        int rc;
        std::vector<BmcRequest> sent;
    };
    // The word ipmitool is optional, numbers may be decimal or hexadecimal, and empty parts around
    // && are skipped. The netfn goes up to 0x3F, command and data bytes up to 0xFF, so 0x40, 0x100
    // and 256 are refused. "raw 6 1 && raw 6" sends nothing at all, although its first half is
    // valid.
    const std::vector<Case> cases = {
        {"ipmitool raw 0x30 0x70 0x01 0x01 && ipmitool raw 0x30 0x70 0x02",
         0,
         {{0x30, 0x70, {0x01, 0x01}}, {0x30, 0x70, {0x02}}}},
        {"raw 6 1", 0, {{0x06, 0x01, {}}}},
        {"ipmitool raw 0x30 0xce 0x00 0x0e", 0, {{0x30, 0xCE, {0x00, 0x0E}}}},
        {"&&raw  0x3F   255&&&", 0, {{0x3F, 0xFF, {}}}},
        // Refused whole, before anything is sent.
        {"ipmitool raw 0x30", -22, {}},
        {"", -22, {}},
        {"raw 0x30 0xzz", -22, {}},
        {"raw 0x 1", -22, {}},
        {"raw -1 2", -22, {}},
        {"raw 0x40 1", -22, {}},
        {"raw 0x30 0x70 256", -22, {}},
        {"raw 0x30 0x100", -22, {}},
        {"raw 6 1 && raw 6", -22, {}},
        {"raw 6 1 && raw 6 0x1g", -22, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        bmc_->clear_requests();
        EXPECT_EQ(issue_ipmi_command_line(c.line), c.rc);
        EXPECT_EQ(bmc_->requests(), c.sent);
        EXPECT_EQ(bmc_->opens(), bmc_->closes());
    }
}

TEST_F(IpmiBmc, FailedCommandDoesNotStopTheNext) {
    // Anything but the OEM commands answers 0xC1.
    EXPECT_LT(issue_ipmi_command_line("raw 6 1 && raw 6 2"), 0);
    EXPECT_EQ(bmc_->requests().size(), 2u);
    // 193 is 0xC1. The exchange itself worked, so rc is 0, and only the completion code reports
    // the refusal.
    EXPECT_TRUE(log_.has(spdlog::level::debug, "Send IPMI raw command failed. rc = 0, ccode = 193"))
        << log_.dump();
    EXPECT_EQ(bmc_->opens(), 2);
    EXPECT_EQ(bmc_->closes(), 2);
}

TEST_F(IpmiBmc, GenerationCodes) {
    struct Case {
        uint8_t generation;
        std::optional<std::pair<uint8_t, uint8_t>> codes;  // G, H; none: not supported
    };
    // The whole generation byte counts: 0x10 and 0x51 are supported, while 0x12 and 0x52, which
    // differ only in the low digit, are not.
    const std::vector<Case> cases = {{0x10, {{0x07, 0x04}}}, {0x21, {{0x17, 0x14}}},
                                     {0x31, {{0x37, 0x34}}}, {0x51, {{0x37, 0x34}}},
                                     {0x12, std::nullopt},   {0x52, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.generation);
        // Reset per case and not per call, so that the second call can show whether the generation
        // was remembered.
        reset_dell_generation();
        bmc_->set_generation(c.generation);
        for (int call = 0; call < 2; ++call) {
            bmc_->clear_requests();
            log_.clear();
            // The result is 0 even for an unsupported generation; the log is the only sign that
            // nothing was set.
            EXPECT_EQ(dell_set_drive_state(0x3B, 0, 0, 0x0022), 0);
            const auto sent = bmc_->requests();
            if (!c.codes) {
                // Asked again every time; nothing else sent.
                ASSERT_EQ(sent.size(), 1u);
                EXPECT_EQ(sent[0].netfn, 0x06);
                EXPECT_TRUE(log_.has(spdlog::level::debug, "Unable to determine Dell Server type"));
                continue;
            }
            // Remembered after the first call.
            ASSERT_EQ(sent.size(), call == 0 ? 3u : 2u);
            // Counting from the end finds the map request in both calls: index 1 of three requests
            // the first time, index 0 of two the second.
            EXPECT_EQ(sent[sent.size() - 2].data[1], c.codes->first);
            EXPECT_EQ(sent.back().data[1], c.codes->second);
        }
        EXPECT_EQ(bmc_->opens(), bmc_->closes());
    }
}

TEST_F(IpmiBmc, LocateExampleByteForByte) {
    EXPECT_EQ(dell_set_drive_state(0x3B, 0, 0, dell_state_word(zkapi::LP_LOCATE)), 0);
    // In the map request 0x3B is the bus passed in. In the set request the tenth byte is slot 4 as
    // answered by the map, and the state word 0x000A follows with its low byte first.
    const std::vector<BmcRequest> want = {
        {0x06, 0x59, {0x00, 0xDD, 0x02, 0x00}},
        {0x30, 0xD5, {0x01, 0x17, 0x06, 0x00, 0x00, 0x00, 0x3B, 0x00}},
        {0x30, 0xD5, {0x00, 0x14, 0x0E, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x04,
                      0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}};
    EXPECT_EQ(bmc_->requests(), want);
    EXPECT_EQ(bmc_->states().at({0, 4}), 0x000A);
    EXPECT_EQ(bmc_->opens(), 3);
    EXPECT_EQ(bmc_->closes(), 3);
    EXPECT_FALSE(bmc_->is_open());
}

TEST_F(IpmiBmc, FailuresSetNothing) {
    struct Case {
        const char* name;
        uint32_t bus;
        BmcCommand scripted;
        // The fields are the completion code, a transport failure and a shortened answer length;
        // an unset one leaves that part of the answer alone.
        BmcScript script;
        const char* line;  // logged
    };
    const char* no_bay = "Unable to determine bay and slot of device 3b:0.0";
    // The first case scripts a command that is not sent here; its failure comes from bus 0x3C,
    // which the BMC has no drive for.
    const std::vector<Case> cases = {
        {"unknown device: bay 0xFF",
         0x3C,
         BmcCommand::other,
         {},
         "Unable to determine bay and slot of device 3c:0.0"},
        {"drive map completion code",
         0x3B,
         BmcCommand::drive_map,
         {0xC0, false, std::nullopt},
         no_bay},
        {"drive map short answer", 0x3B, BmcCommand::drive_map, {std::nullopt, false, 8}, no_bay},
        {"drive map transport failure",
         0x3B,
         BmcCommand::drive_map,
         {std::nullopt, true, std::nullopt},
         no_bay},
        {"system info short answer",
         0x3B,
         BmcCommand::system_info,
         {std::nullopt, false, 10},
         "Unable to issue IPMI command GetSystemInfo"},
        {"system info completion code",
         0x3B,
         BmcCommand::system_info,
         {0xD4, false, std::nullopt},
         "Unable to issue IPMI command GetSystemInfo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installs a new BMC and forgets the generation. Without this, scripts would carry over,
        // and the system info cases would use the remembered generation and never send the request
        // they break.
        SetUp();
        log_.clear();
        bmc_->script(c.scripted, c.script);
        EXPECT_EQ(dell_set_drive_state(c.bus, 0, 0, 0x0002), 0);
        EXPECT_EQ(count(BmcCommand::set_drive_state), 0u);
        EXPECT_TRUE(bmc_->states().empty());
        EXPECT_TRUE(log_.contains(c.line)) << log_.dump();
        EXPECT_EQ(bmc_->opens(), bmc_->closes());
    }
}

TEST(IpmiLinuxDevice, MissingDeviceFailsCleanly) {
    zelko::testing::LogCapture log;
    install_ipmi_backend(make_linux_ipmi_backend("/nonexistent/ipmi0"));
    uint8_t response[8];
    size_t length = sizeof(response);
    // A marker value: it must still be there after the call, since no answer arrived to supply a
    // completion code.
    uint8_t completion = 0xAA;
    IpmiRequest r;
    r.netfn = 6;
    r.command = 1;
    EXPECT_LT(ipmi_cmdraw(r, response, &length, &completion), 0);
    EXPECT_EQ(completion, 0xAA);
    ipmi_close();
    EXPECT_LT(issue_ipmi_command_line("raw 6 1"), 0);
    EXPECT_TRUE(log.contains("Send IPMI raw command failed. rc = -1")) << log.dump();
    // Makes the next call ask for the generation again, so the failure shows up at the system info
    // request.
    reset_dell_generation();
    EXPECT_EQ(dell_set_drive_state(0x3B, 0, 0, 2), 0);
    EXPECT_TRUE(log.has(spdlog::level::debug, "Unable to issue IPMI command GetSystemInfo"));
    install_ipmi_backend(nullptr);
}

// Uses the machine with its slot ports, to show that a state sent to the BMC leaves the port
// registers untouched.
class IpmiDellServer : public LedMachine {};

TEST_F(IpmiDellServer, DriveStateGoesToTheBmcOnly) {
    reset_dell_generation();
    LedTarget t = target(port(1), zkapi::PDS_FAILED);
    // The target's device is on the bus after the slot's: slot 0x200100 gives device 0x210000,
    // which is placed in bay 1, slot 2.
    auto bmc = std::make_shared<SimBmc>(sim::host::BmcConfig{0x31, {{t.dev_bdf, 1, 2}}});
    install_ipmi_backend(bmc);
    zkapi::LedConfig c;
    c.set_vendor("Dell Inc.");
    c.add_led_bdf(static_cast<uint32_t>(port(1)));
    c.add_led_domain(0);
    ASSERT_TRUE(manager().apply_config(c));
    // Drops whatever applying the configuration wrote, so the journal covers set_state_led alone.
    model(port(1)).clear_journal();
    manager().set_state_led(t);
    EXPECT_EQ(model(port(1)).journal_size(), 0u);
    size_t sets = 0;
    for (const auto& r : bmc->requests()) {
        sets += r.netfn == 0x30 && r.data[0] == 0x00;
    }
    EXPECT_EQ(sets, 1u);
    // Comparing the whole map also proves that no other bay or slot was given a state.
    EXPECT_EQ(bmc->states(), (std::map<std::pair<uint8_t, uint8_t>, uint16_t>{{{1, 2}, 0x0022}}));
    EXPECT_EQ(bmc->opens(), bmc->closes());
    install_ipmi_backend(nullptr);
    reset_dell_generation();
}

}  // namespace
}  // namespace zelko::led_test
