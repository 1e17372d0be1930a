/*
 * Checks the steps that bring up a PCI NVMe drive: choosing doorbell forwarding, polling the
 * driver for the controller's record, checking that record against the engine's limits, and
 * copying it into a drive. The pure decisions are run from tables in which a null log line means
 * that no message is expected. The polling tests replace the driver with a scripted responder and
 * real time with a virtual clock, then count requests in the fixture's journal and compare them
 * with the seconds slept. The clock is switched through static calls, so the fixture has to turn
 * it on before a query and off again afterwards.
 */
#include "zelkoserver/storage/nvme_pci_bringup.h"

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "zelkoapi_private.pb.h"
#include "zelkoserver/platform/service_commands.h"
#include "zelkoserver/platform/tests/kernel_test_support.h"
#include "zelkoserver/storage/tests/test_drive.h"

namespace {

using zelko::testing::bytes_of;
using zelko::testing::LogCapture;
using zelko::testing::ServiceRequestFixture;

constexpr uint32_t DBLFWD = zkapi::PDF_DBLFWD;

// The rows run in order of precedence. The drive's own flag beats both config switches, and it
// alone forces kernel memory. The switch for all platforms comes next, so with both switches on
// and a Xeon brand the general message is logged, not the Intel one. The Intel switch counts only
// when the brand contains the full Xeon marking; an empty brand matches nothing.
TEST(DoorbellForwarding, FirstRuleThatApplies) {
    const std::string xeon = "Intel(R) Xeon(R) CPU @ 2.00GHz";
    const std::string other = "Simulated 64-bit Processor";
    const struct {
        uint32_t flags;
        bool all_auto;
        bool intel_auto;
        std::string brand;
        bool dbl_fwd;
        bool force_kmem;
        const char* line;
    } cases[] = {
        {DBLFWD, false, false, other, true, true, "PD2: Manually enabled doorbell forwarding"},
        {DBLFWD, true, true, xeon, true, true, "PD2: Manually enabled doorbell forwarding"},
        {0, true, false, other, true, false, "PD2: Enabled doorbell forwarding by config"},
        {0, true, true, xeon, true, false, "PD2: Enabled doorbell forwarding by config"},
        {0, false, true, xeon, true, false,
         "PD2: Enabled doorbell forwarding by config on Intel Xeon platform"},
        {0, false, true, other, false, false, nullptr},
        {0, false, true, "Intel(R) Xeon Gold", false, false, nullptr},  // no "(R)" after Xeon
        {0, false, true, "", false, false, nullptr},
        {0, false, false, xeon, false, false, nullptr},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps a message logged by an earlier row from satisfying this
        // one, and lets the silent rows demand an empty log.
        LogCapture log;
        const DoorbellForwarding choice =
            choose_doorbell_forwarding(2, c.flags, c.all_auto, c.intel_auto, c.brand);
        EXPECT_EQ(choice.dbl_fwd, c.dbl_fwd) << c.brand << " " << c.flags;
        EXPECT_EQ(choice.force_kmem, c.force_kmem) << c.brand << " " << c.flags;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(spdlog::level::info, c.line)) << log.dump();
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.dump();
        }
    }
}

TEST(PciNvmeChecks, EachValueThatDoesNotFitTheEngine) {
    // The baseline sits on the lowest accepted values: MDTS 32, queue length 8 and 4 queues pass,
    // while 31, 7 and 3 are refused below. If a limit moves, both the baseline and the row just
    // under it have to move.
    PciNvmeInfo good{};
    good.capacity = 1000;
    good.mdts = 32;
    good.mpsmin = 0;
    good.qlen = 8;
    good.nrq = 4;
    good.lba_shift = 9;
    const std::string nqn = "nqn.2026-01.com.zelko.sim:nvme-0";
    const struct {
        const char* what;
        // Each change starts from a fresh copy of the baseline, so a refusal can come only from
        // the fields that the row edits.
        void (*change)(PciNvmeInfo&);
        const char* line;
    } cases[] = {
        {"fits", [](PciNvmeInfo&) {}, nullptr},
        {"4 KiB blocks", [](PciNvmeInfo& i) { i.lba_shift = 12; }, nullptr},
        {"larger everything",
         [](PciNvmeInfo& i) {
             i.mdts = 512;
             i.qlen = 15;
             i.nrq = 64;
         },
         nullptr},
        {"MDTS 31", [](PciNvmeInfo& i) { i.mdts = 31; }, "has too small MDTS: 31 pages"},
        {"MPSMIN 1", [](PciNvmeInfo& i) { i.mpsmin = 1; }, "MPSMIN is not zero(1)"},
        {"depth 7", [](PciNvmeInfo& i) { i.qlen = 7; }, "has too small queue len: 7"},
        {"3 queues", [](PciNvmeInfo& i) { i.nrq = 3; }, "supports too few I/O queues: 3"},
        {"1024-byte blocks", [](PciNvmeInfo& i) { i.lba_shift = 10; },
         "LBA shift not supported: 10"},
        {"no blocks", [](PciNvmeInfo& i) { i.lba_shift = 0; }, "LBA shift not supported: 0"},
        // The first failing check is the one reported.
        {"MDTS before queues",
         [](PciNvmeInfo& i) {
             i.mdts = 1;
             i.nrq = 1;
         },
         "has too small MDTS: 1 pages"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        PciNvmeInfo info = good;
        c.change(info);
        // -22 is EINVAL in Linux numbering; every refusal gives the same code, so the log line is
        // what tells the reasons apart.
        EXPECT_EQ(check_pci_nvme_info(nqn, info), c.line == nullptr ? 0 : -22) << c.what;
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(spdlog::level::err, "nvme " + nqn + " " + c.line)) << log.dump();
            // A single line shows that checking stops at the first misfit. The last row breaks
            // both MDTS and the queue count, yet only MDTS is reported.
            EXPECT_EQ(log.lines().size(), 1u) << c.what;
        }
    }
}

// The budget is divided by 1000 and rounded up, with a floor of 20. So 20000 ms gives 20 attempts,
// 20001 ms gives 21 and 45500 ms gives 46, while 0 and 5000 ms are both lifted to 20.
TEST(PciNvmeQueryAttempts, OnePerSecondOfTheBudgetAtLeastTwenty) {
    const struct {
        uint32_t timeout_ms;
        uint32_t attempts;
    } cases[] = {
        {0, 20}, {1, 20}, {5000, 20}, {20000, 20}, {20001, 21}, {45500, 46}, {60000, 60},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pci_nvme_query_attempts(c.timeout_ms), c.attempts) << c.timeout_ms;
    }
}

// Runs the query against the fake kernel interface with waiting moved to the virtual clock, so a
// budget of 45.5 seconds costs no real time and the time slept can be compared exactly.
class PciNvmeQuery : public zelko::testing::KernelInterfaceTest {
  protected:
    void SetUp() override {
        KernelInterfaceTest::SetUp();
        sim::Clock::use_virtual(true);
        sim::Clock::reset_slept();
    }
    void TearDown() override {
        // The switch is static and would outlive this fixture, so real time is restored before the
        // base class tears down.
        sim::Clock::use_virtual(false);
        KernelInterfaceTest::TearDown();
    }
    // The driver's answer for a controller it has no record of: the request
    // itself, whose capacity is zero.
    void never_registered() {
        fixture->respond([](const ServiceRequestFixture::Entry& entry) {
            ServiceRequestFixture::Answer answer;
            answer.output = entry.payload();
            return answer;
        });
    }
    // The journal keeps growing through a test, so this is a running total; a test that queries
    // more than once has to compare it with an earlier count.
    size_t queries() const {
        size_t n = 0;
        for (const auto& entry : fixture->journal()) {
            n += entry.command() == IOCTL_QUERY_PCI_NVME ? 1 : 0;
        }
        return n;
    }
};

TEST_F(PciNvmeQuery, AControllerThatNeverRegistersUsesUpItsAttemptsOnTheVirtualClock) {
    const std::string nqn = "nqn.2026-01.com.zelko.sim:nvme-1";
    const struct {
        uint32_t timeout_ms;
        size_t sends;
    } cases[] = {{0, 20}, {5000, 20}, {45500, 46}};
    never_registered();
    for (const auto& c : cases) {
        LogCapture log;
        // Taken before the call because the requests of earlier rows are still in the journal.
        const size_t before = queries();
        sim::Clock::reset_slept();
        // The driver echoes the request: capacity 0, not registered.
        PciNvmeInfo info{};
        // A non-zero start value makes the later check for 0 meaningful: the driver's answer is
        // copied out even when the query ends in failure.
        info.capacity = 77;
        EXPECT_EQ(query_pci_nvme_info(handle, nqn, c.timeout_ms, info), -12) << c.timeout_ms;
        EXPECT_EQ(queries() - before, c.sends) << c.timeout_ms;
        // Waits fall between attempts, with none after the last: 20 sends sleep 19 seconds and 46
        // sends sleep 45.
        EXPECT_EQ(sim::Clock::slept(), std::chrono::seconds(c.sends - 1)) << c.timeout_ms;
        EXPECT_EQ(info.capacity, 0u);
        EXPECT_STREQ(info.nqn, nqn.c_str());
        EXPECT_TRUE(log.has(spdlog::level::err, "nvme " + nqn + " failed to query info"));
    }
}

TEST_F(PciNvmeQuery, TheRecordArrivesAfterAFewSeconds) {
    const std::string nqn = "nqn.2026-01.com.zelko.sim:nvme-2";
    int seen = 0;
    // The responder holds references to locals of this test, so it must not be called once the
    // test body has returned.
    fixture->respond([&](const ServiceRequestFixture::Entry& entry) {
        ServiceRequestFixture::Answer answer;
        if (++seen < 3) {
            answer.output = entry.payload();  // not registered yet
            return answer;
        }
        PciNvmeInfo registered{};
        // Starting from the request keeps the NQN in the answer, and only the fields that
        // registration fills are changed.
        std::memcpy(&registered, entry.payload().data(), sizeof(registered));
        registered.capacity = 2048;
        registered.pd_qp_id = 3;
        answer.output = bytes_of(registered);
        return answer;
    });
    PciNvmeInfo info{};
    // A timeout of 0 still allows 20 attempts, so the third answer is well within the budget.
    // Polling stops there, after two waits of one second.
    EXPECT_EQ(query_pci_nvme_info(handle, nqn, 0, info), 0);
    EXPECT_EQ(queries(), 3u);
    EXPECT_EQ(sim::Clock::slept(), std::chrono::seconds(2));
    EXPECT_EQ(info.capacity, 2048u);
    EXPECT_EQ(info.pd_qp_id, 3u);
    // Every query carried the NQN as its key.
    for (const auto& entry : fixture->journal()) {
        // Stops the test on a short payload, because the next check reads at a fixed offset inside
        // it.
        ASSERT_EQ(entry.payload().size(), sizeof(PciNvmeInfo));
        // The NQN starts at byte 76 of the request. Reading it as a C string also relies on its
        // terminating zero.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.payload().data()) + 76),
                  nqn);
    }
}

TEST_F(PciNvmeQuery, AnOverLongNqnKeepsItsTerminatingZero) {
    // 304 characters, more than the field holds: the first 222 are kept and the zero follows at
    // index 222, which is byte 298 of the payload.
    const std::string nqn = "nqn." + std::string(300, 'x');
    never_registered();
    PciNvmeInfo info{};
    EXPECT_EQ(query_pci_nvme_info(handle, nqn, 0, info), -12);
    const auto payload = fixture->last().payload();
    EXPECT_EQ(payload[76 + 222], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data()) + 76), nqn.substr(0, 222));
}

// A record that is accepted as it stands. The serial ends in mixed white space, which has to be
// trimmed, while the model's padding has to survive.
PciNvmeInfo registered_info() {
    PciNvmeInfo info{};
    info.capacity = 2000;
    info.pd_qp_id = 5;
    info.nrq = 8;
    info.qlen = 10;
    info.lba_shift = 12;
    info.timeout_ms = 15000;
    info.nsid = 1;
    std::memcpy(info.model, "ZELKO SIM NVME DRIVE                    ", 40);
    std::memcpy(info.serial, "SN0001  \t\r\n        ", 20);
    return info;
}

// Sector counts are rounded down to a multiple of 8, the number of 512-byte sectors in 4 KiB: 1001
// becomes 1000 and 2007 becomes 2000. A restriction of 0 means none. Too many queues or too large
// a queue exponent is clamped to 64 or 15, but an instance outside 0 to 31 is refused, since it
// cannot be replaced by another.
TEST(PciNvmeFields, TheRegisteredValuesBecomeTheDrives) {
    const struct {
        const char* what;
        void (*change)(PciNvmeInfo&);
        uint64_t restriction;
        int answer;
        uint64_t sectors;
        int32_t nrq;
        int32_t qlen;
    } cases[] = {
        {"as registered", [](PciNvmeInfo&) {}, 0, 0, 2000, 8, 10},
        {"restriction rounded down to 4 KiB", [](PciNvmeInfo&) {}, 1001, 0, 1000, 8, 10},
        {"restriction equal to the capacity", [](PciNvmeInfo&) {}, 2000, 0, 2000, 8, 10},
        {"restriction above the capacity is ignored", [](PciNvmeInfo&) {}, 2001, 0, 2000, 8, 10},
        {"capacity rounded down", [](PciNvmeInfo& i) { i.capacity = 2007; }, 0, 0, 2000, 8, 10},
        {"64 engine queues", [](PciNvmeInfo& i) { i.nrq = 64; }, 0, 0, 2000, 64, 10},
        {"65 engine queues are used as 64", [](PciNvmeInfo& i) { i.nrq = 65; }, 0, 0, 2000, 64,
         10},
        {"exponent 16 is used as 15", [](PciNvmeInfo& i) { i.qlen = 16; }, 0, 0, 2000, 8, 15},
        {"instance 31", [](PciNvmeInfo& i) { i.pd_qp_id = 31; }, 0, 0, 2000, 8, 10},
        {"instance 32 is refused", [](PciNvmeInfo& i) { i.pd_qp_id = 32; }, 0, -22, 0, 0, 0},
        {"instance -1 is refused", [](PciNvmeInfo& i) { i.pd_qp_id = 0xFFFFFFFF; }, 0, -22, 0,
         0, 0},
    };
    for (const auto& c : cases) {
        LogCapture log;
        auto record = zelko::testing::drive_record(4, 0);
        record.set_restricted_nr_sects(c.restriction);
        zelko::testing::TestDrive drive(record, nullptr);
        PciNvmeInfo info = registered_info();
        c.change(info);
        // Start value that no accepted row yields, so a refused row can show that the output was
        // left alone.
        int32_t nsid = -1;
        EXPECT_EQ(take_pci_nvme_info(info, drive, nsid), c.answer) << c.what;
        EXPECT_EQ(drive.usable_sectors, c.sectors) << c.what;
        EXPECT_EQ(drive.nrq, c.nrq) << c.what;
        EXPECT_EQ(drive.qlen, c.qlen) << c.what;
        if (c.answer == 0) {
            EXPECT_EQ(drive.pd_qp_id, static_cast<int32_t>(info.pd_qp_id)) << c.what;
            EXPECT_EQ(drive.serial, "SN0001") << c.what;
            EXPECT_EQ(drive.model, "ZELKO SIM NVME DRIVE                    ") << c.what;
            EXPECT_EQ(drive.lba_shift, 12) << c.what;
            EXPECT_EQ(drive.timeout_ms, 15000u) << c.what;
            EXPECT_EQ(nsid, 1) << c.what;
        } else {
            // Refused: the drive keeps what it had.
            EXPECT_EQ(drive.pd_qp_id, -1) << c.what;
            EXPECT_EQ(drive.serial, "N/A") << c.what;
            EXPECT_EQ(drive.timeout_ms, 30000u) << c.what;
            EXPECT_EQ(nsid, -1) << c.what;
            EXPECT_TRUE(log.has(spdlog::level::err,
                                "nvme " + drive.guid + " has an instance out of range: " +
                                    std::to_string(info.pd_qp_id)))
                << log.dump();
        }
        // The row is picked by its description, so that text has to keep the words "65 engine" for
        // the warning to be checked.
        if (std::string(c.what).find("65 engine") != std::string::npos) {
            EXPECT_TRUE(log.has(spdlog::level::warn,
                                "nvme " + drive.guid + " offers 65 I/O queues; using 64"))
                << log.dump();
        }
    }
    // A serial of blanks only becomes empty.
    auto record = zelko::testing::drive_record(4, 0);
    zelko::testing::TestDrive drive(record, nullptr);
    PciNvmeInfo info = registered_info();
    std::memset(info.serial, ' ', sizeof(info.serial));
    int32_t nsid = 0;
    ASSERT_EQ(take_pci_nvme_info(info, drive, nsid), 0);
    EXPECT_EQ(drive.serial, "");
}

}  // namespace
