// The diagnostic report after a GPU assertion, on the built-in machine: the
// file the worker writes once, read back as a support engineer would, and the
// cases that write nothing.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/gpu/sim_gpu.h"
#include "sim/win32/system_time.h"
#include "testing/diag_report_reader.h"
#include "testing/eventually.h"
#include "testing/local_time.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/gpu_diagnostics.h"
#include "zelkoserver/gpu/gpu_runtime.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/install_paths.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"

namespace zelko::e2e {
namespace {

using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Each pool's size is the distance from its offset to the next boundary: the command pool ends
// where the pjob pool starts, and the pjob pool runs to the end of the report.
constexpr size_t kCmdPoolBytes = kDiagPjobPoolOffset - kDiagRaidCmdPoolOffset;
constexpr size_t kPjobPoolBytes = kDiagPoolBytes - kDiagPjobPoolOffset;

class DiagReportTest : public EngineServiceTest {
  protected:
    std::filesystem::path logs_dir() const { return install_dir() / "logs"; }
    // Counts names that start with the prefix, since rfind from position 0 can match only there.
    // The iterator throws if the logs directory does not exist.
    size_t report_files() const {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(logs_dir())) {
            n += entry.path().filename().string().rfind("diagReport-", 0) == 0;
        }
        return n;
    }
    // Injected faults are static state and would carry over into the next test. They are cleared
    // before the base class takes the engine down, so that its calls do not meet them.
    void TearDown() override {
        sim::Faults::reset();
        EngineServiceTest::TearDown();
    }
    // The report file's name is the report time in local time: a zone away
    // from UTC shows that it is local.
    zelko::testing::FixedZone zone_{"JST-9"};
};

// A recognisable pattern for `bytes` bytes.
std::vector<uint8_t> pattern(size_t bytes, uint8_t seed) {
    std::vector<uint8_t> out(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        // i * 7 alone repeats every 256 bytes, so the shifted term adds one per 4096 bytes to make
        // neighbouring blocks differ. With seed 3, bytes 0 and 256 are both 3, but byte 4096 is 4.
        out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 12));
    }
    return out;
}

// The order matters: the warps must have stopped before the pools are overwritten, and the
// expected bytes must be read back before the worker's pass writes the report.
TEST_F(DiagReportTest, AssertionOnARunningGroupIsReportedOnceWithThePools) {
    store_raid5_with_two_volumes();
    ZelkoService& service = start_stepped_engine();
    IPCPage& page = *service.ipc_page;

    // A warp asserts; one supervision tick later the GPU thread parks.
    machine_->gpus->make_warp_die(DeviceKernel::gpu_k2, 0, 0, 5);
    // The warp asserts on its own time, so the test waits for the word before it moves the clock.
    ASSERT_TRUE(zelko::testing::eventually([&] { return ipc_load(page.gpu_assert) != 0; }));
    sim::Clock::advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(zelko::testing::eventually([&] { return machine_->gpus->running_warps() == 0; }));
    // The assertion and the parking of the GPU thread write no file by themselves; that is left to
    // the worker's pass below.
    EXPECT_EQ(report_files(), 0u);

    // The pools as the device holds them after the assertion, made
    // recognisable region by region.
    auto rt = gpu_runtime();
    ASSERT_EQ(rt->set_device(service.gpu_ordinal), 0);
    {
        const uint32_t used = 0xA1B2C3D4;
        // Different seeds for the two pools let the comparison notice if they were exchanged in
        // the report.
        const std::vector<uint8_t> cmd = pattern(kCmdPoolBytes, 3);
        const std::vector<uint8_t> pjob = pattern(kPjobPoolBytes, 11);
        ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::raid_pool_used, &used, 4), 0);
        ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::raid_cmd_pool, cmd.data(), cmd.size()), 0);
        ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::pjob_pool, pjob.data(), pjob.size()), 0);
    }
    // The expected image is read back from the device and laid out at the report's offsets. Bytes
    // that no copy fills stay zero.
    std::vector<uint8_t> expected(kDiagPoolBytes, 0);
    ASSERT_EQ(rt->memcpy_from_symbol(expected.data(), DeviceSymbol::raid_pool_used, 4), 0);
    ASSERT_EQ(rt->memcpy_from_symbol(expected.data() + kDiagRaidCmdPoolOffset,
                                     DeviceSymbol::raid_cmd_pool, kCmdPoolBytes),
              0);
    ASSERT_EQ(rt->memcpy_from_symbol(expected.data() + kDiagPjobPoolOffset,
                                     DeviceSymbol::pjob_pool, kPjobPoolBytes),
              0);

    // The same pass finds a member failed: its kick meets the parked thread.
    std::shared_ptr<ZelkoPhysicalDrive> drive;
    {
        // The shared pointer keeps the drive usable after the lock is released at the end of this
        // block, and the lock must not be held while the pass runs.
        auto state = locked_state(service);
        drive = state.dg_map.at(0)->members.at(1);
    }
    // No warp is running to report a state, so the test stores it. The slot is chosen by pd_qp_id,
    // not by the member's position in the group.
    ipc_store(page.pd_state[drive->pd_qp_id], uint32_t{3});
    const auto system_seconds = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         sim::win32::system_time_since_1970())
                                         .count());
    };
    // The report time has whole seconds, so both bounds are cut to seconds and compared
    // inclusively; a pass that crosses a second boundary still fits between them.
    const uint64_t before = system_seconds();
    log_.clear();
    run_passes(service, 1);
    const uint64_t now = system_seconds();

    std::string error;
    const auto report = zelko::testing::read_diag_report(logs_dir(), error);
    ASSERT_TRUE(report) << error;
    EXPECT_GE(report->time, before);
    EXPECT_LE(report->time, now);
    // The size is a fatal check because the comparisons below would otherwise read past the end of
    // a short report.
    ASSERT_EQ(report->content.size(), kDiagPoolBytes);
    // Eight bytes are compared although the copied word has four, so what follows it must match
    // the expected image too.
    EXPECT_EQ(std::memcmp(report->content.data(), expected.data(), 8), 0) << "raid_pool_used";
    EXPECT_EQ(std::memcmp(report->content.data() + kDiagRaidCmdPoolOffset,
                          expected.data() + kDiagRaidCmdPoolOffset, kCmdPoolBytes),
              0)
        << "raid_cmd_pool";
    EXPECT_EQ(std::memcmp(report->content.data() + kDiagPjobPoolOffset,
                          expected.data() + kDiagPjobPoolOffset, kPjobPoolBytes),
              0)
        << "pjob_pool";
    // This flag, not the assertion word, is what keeps later passes quiet: gpu_assert stays set.
    EXPECT_EQ(ipc_load(page.assert_reported), 1u);
    EXPECT_TRUE(log_.has(err, "GPU assertion occured")) << log_.dump();
    EXPECT_TRUE(log_.contains("Assert[")) << log_.dump();
    EXPECT_TRUE(log_.has(info, "Generating diagnostic report..."));
    EXPECT_TRUE(log_.has(info, "Diagnostic report created: " + get_logs_dir() +
                                   report->path.filename().string()))
        << log_.dump();
    {
        // The assertion must not keep the same pass from recording the failed member; only the
        // volumes are left alone.
        auto state = locked_state(service);
        EXPECT_EQ(drive->state, zkapi::PDS_FAILED);
    }
    EXPECT_TRUE(log_.has(warn, "kick gpu thread: GPU asserted; volumes left as they are"))
        << log_.dump();

    // Later passes write no second report.
    log_.clear();
    run_passes(service, 2);
    EXPECT_EQ(report_files(), 1u);
    EXPECT_FALSE(log_.has(err, "GPU assertion occured"));

    // The parked engine is left to the destructor (stop refuses).
    test_clock_.reset();
    service_.reset();
}

// word goes into gpu_assert and handled into assert_reported. A report is due only when the first
// is nonzero and the second is zero, and each case breaks one of these conditions.
struct IdleCase {
    const char* name;
    int32_t word;
    uint8_t handled;
};

class DiagReportIdleTest : public DiagReportTest,
                           public ::testing::WithParamInterface<IdleCase> {};

TEST_P(DiagReportIdleTest, NothingIsWrittenOrLogged) {
    const IdleCase& c = GetParam();
    ZelkoService& service = start_stepped_engine();
    ipc_store(service.ipc_page->gpu_assert, c.word);
    ipc_store(service.ipc_page->assert_reported, c.handled);
    log_.clear();
    // Called directly instead of through a worker pass, so the log holds nothing but what this
    // call writes.
    service.generate_diag_report();
    EXPECT_TRUE(log_.lines().empty()) << log_.dump();
    EXPECT_EQ(report_files(), 0u);
    // Without an assertion the flag must stay 0, or the next real assertion would count as
    // reported already.
    EXPECT_EQ(ipc_load(service.ipc_page->assert_reported), c.handled);
    // Leave the engine stoppable.
    ipc_store(service.ipc_page->gpu_assert, int32_t{0});
    ipc_store(service.ipc_page->assert_reported, uint8_t{0});
}

// The names become the suffix of the test names, as in NothingIsWrittenOrLogged/no_assertion, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DiagReportIdleTest,
                         ::testing::Values(IdleCase{"no_assertion", 0, 0},
                                           IdleCase{"handled_already", 5, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// An assertion gets one attempt at a report: the flag is set even when the copy fails, so the
// error is not logged again on each pass.
TEST_F(DiagReportTest, FailedPoolCopyWritesNoFileAndCountsAsHandled) {
    ZelkoService& service = start_stepped_engine();
    ipc_store(service.ipc_page->gpu_assert, int32_t{5});
    // The fault stays active until it is reset, so every such copy made by the call fails.
    sim::Faults::fail_always("gpu.memcpy_from_symbol_async", sim::gpu::kInvalidValue);
    log_.clear();
    service.generate_diag_report();
    EXPECT_TRUE(log_.has(err, "GPU assertion occured")) << log_.dump();
    EXPECT_TRUE(log_.has(err, "Failed to get diag report")) << log_.dump();
    EXPECT_FALSE(log_.contains("Diagnostic report created"));
    EXPECT_EQ(report_files(), 0u);
    EXPECT_EQ(ipc_load(service.ipc_page->assert_reported), 1u);

    // With the fault gone a second attempt could succeed, so the silence that follows comes from
    // the flag and not from another failed copy.
    sim::Faults::reset();
    log_.clear();
    service.generate_diag_report();
    EXPECT_TRUE(log_.lines().empty()) << log_.dump();
    EXPECT_EQ(report_files(), 0u);
    // Both words are cleared so that the engine no longer counts as asserted when it is taken
    // down.
    ipc_store(service.ipc_page->gpu_assert, int32_t{0});
    ipc_store(service.ipc_page->assert_reported, uint8_t{0});
}

}  // namespace
}  // namespace zelko::e2e
