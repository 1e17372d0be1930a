// A volume's stripe cache through scripted device-mapper command lines: set
// up, flush, progress, removal and the busy check. No tool runs.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/win32/process.h"
#include "zelkoserver/storage/tests/volume_disk_fixture.h"

namespace {

using zelko::testing::VolumeDiskFixture;

// Links two volumes of the fixture's group as a cached and cache pair and replaces process
// launches with scripted answers. Each launch is looked up in answers_ when it happens, so a test
// may change an answer between two calls. A command without an entry gets a default
// ScriptedProcess, which the tests rely on as a successful run with no output.
class StripeCache : public VolumeDiskFixture {
  protected:
    // Volume 1 caches volume 0; both started, each with its disk.
    void SetUp() override {
        // The base set-up clears the machine and creates the group, so the volumes, disks and
        // script can be added only after it.
        VolumeDiskFixture::SetUp();
        cached_ = vd(0);
        cache_ = vd(1);
        // The pair is linked in both directions: the cached volume finds its cache through
        // cache_vd, and the cache knows its role by cached_vd.
        cached_->cache_vd = cache_;
        cache_->cached_vd = cached_;
        cached_->started = true;
        cache_->started = true;
        cached_disk_ = add_volume_disk(*cached_, 60);
        cache_disk_ = add_volume_disk(*cache_, 61);
        // Argument 0 is the tool's name and argument 1 its command word, such as create. The
        // lambda holds this fixture's address, so the script must not be used once the fixture is
        // gone.
        sim::win32::script_processes([this](const sim::win32::ProcessLaunch& launch) {
            const auto found = answers_.find(launch.arguments.at(1));
            return found != answers_.end() ? found->second : sim::win32::ScriptedProcess{};
        });
    }
    void TearDown() override {
        // The clock setting outlives the test object, so it is put back here, which also happens
        // when a test that switched it stopped half-way.
        sim::Clock::use_virtual(false);
        VolumeDiskFixture::TearDown();
    }

    // What the tool answers, by its command word (create, message, status, info).
    void answer(const std::string& command, std::string output, DWORD exit_code = 0,
                DWORD start_error = 0) {
        sim::win32::ScriptedProcess result;
        result.output = std::move(output);
        result.exit_code = exit_code;
        result.start_error = start_error;
        answers_[command] = result;
    }

    // Gives the launches since the journal was last cleared, so a test that compares the whole
    // list also proves that nothing else ran.
    static std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& launch : sim::win32::process_journal()) {
            out.push_back(launch.command_line);
        }
        return out;
    }

    std::map<std::string, sim::win32::ScriptedProcess> answers_;
    ZelkoVirtualDrive* cached_ = nullptr;
    ZelkoVirtualDrive* cache_ = nullptr;
    std::shared_ptr<sim::host::Disk> cached_disk_;
    std::shared_ptr<sim::host::Disk> cache_disk_;
};

// The argument of setup_stripe_cache decides whether the start of the cache disk is wiped; the
// disk is filled with 0xAB to make the difference visible.
TEST_F(StripeCache, SetupRunsTheCreationLineAndWipesTheCacheDisk) {
    const std::vector<uint8_t> filled(8192, 0xAB);
    DWORD done = 0;
    ASSERT_EQ(cache_disk_->write(0, filled.data(), 8192, &done), 0u);
    // A block is 4 KiB, or eight 512-byte sectors, so 2^30 blocks become the 8589934592 sectors
    // (2^33) in the table line.
    cached_->block_num = 1ull << 30;  // 4 TiB: more sectors than 32 bits hold

    ASSERT_EQ(cached_->setup_stripe_cache(true), 0) << log_.dump();
    EXPECT_TRUE(cached_->stripe_cache_active);
    const auto journal = sim::win32::process_journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].command_line,
              "dmsetup create dg2vd0 --table \"0 8589934592 stripecache 3 "
              "\\\\.\\PHYSICALDRIVE60 \\\\.\\PHYSICALDRIVE61 0\"");
    // The quotes of the command line group the table into one argument and are not part of it,
    // while the backslashes of the disk paths arrive unchanged.
    EXPECT_EQ(journal[0].arguments,
              (std::vector<std::string>{
                  "dmsetup", "create", "dg2vd0", "--table",
                  "0 8589934592 stripecache 3 \\\\.\\PHYSICALDRIVE60 \\\\.\\PHYSICALDRIVE61 0"}));
    std::vector<uint8_t> image(8192);
    ASSERT_EQ(cache_disk_->read(0, image.data(), 8192, &done), 0u);
    // The wipe covers exactly the first 4096 bytes: byte 4096 still holds its old value.
    EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 4096),
              std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(image[4096], 0xAB);

    // Set up already: nothing runs.
    EXPECT_EQ(cached_->setup_stripe_cache(true), 0);
    EXPECT_EQ(sim::win32::process_journal().size(), 1u);

    // Set up again by the restart kick: the cache disk is kept.
    cached_->stripe_cache_active = false;
    // The first set-up wiped the start of the disk, so it is filled again; otherwise a 0 in byte 0
    // could not be told from a new wipe.
    ASSERT_EQ(cache_disk_->write(0, filled.data(), 8192, &done), 0u);
    EXPECT_EQ(cached_->setup_stripe_cache(false), 0);
    ASSERT_EQ(cache_disk_->read(0, image.data(), 8192, &done), 0u);
    EXPECT_EQ(image[0], 0xAB);
    EXPECT_EQ(sim::win32::process_journal().size(), 2u);
}

// Each row breaks one condition and keeps the other two, so the log line names the condition that
// stopped the call. The answer is -22 for the three rows alike, and the empty journal at the end
// covers them together.
TEST_F(StripeCache, SetupNeedsAStartedPairAndRunsNothingWithout) {
    const struct {
        bool paired;
        bool started;
        bool cache_started;
        const char* line;
    } cases[] = {
        {false, true, true, "BUG: cache_vd not set while setting up stripe-cache"},
        {true, false, true, "BUG: VD not started while setting up stripe-cache"},
        {true, true, false, "BUG: Cache VD not started while setting up stripe-cache"},
    };
    for (const auto& c : cases) {
        log_.clear();
        cached_->cache_vd = c.paired ? cache_ : nullptr;
        cached_->started = c.started;
        cache_->started = c.cache_started;
        EXPECT_EQ(cached_->setup_stripe_cache(true), -22) << c.line;
        EXPECT_TRUE(log_.has(spdlog::level::err, c.line)) << log_.dump();
        EXPECT_FALSE(cached_->stripe_cache_active);
    }
    EXPECT_TRUE(lines().empty());
}

TEST_F(StripeCache, SetupWaitsSixTriesASecondApartForBothDisks) {
    // The virtual clock adds up the waits for slept() to report, so they can be checked exactly.
    sim::Clock::use_virtual(true);
    for (const bool cache_disk_missing : {true, false}) {
        // Clearing the machine takes away both disks from SetUp and one is then added back, so
        // each pass lacks exactly one of the pair.
        clear_machine();
        sim::win32::script_processes(nullptr);
        add_volume_disk(cache_disk_missing ? *cached_ : *cache_, 62);
        sim::Clock::reset_slept();
        EXPECT_EQ(cached_->setup_stripe_cache(true), -19) << cache_disk_missing;
        // Six tries have five pauses between them, so 5 seconds pass before the answer -19; no
        // pause follows the last try.
        EXPECT_EQ(sim::Clock::slept(), std::chrono::seconds(5)) << cache_disk_missing;
        EXPECT_FALSE(cached_->stripe_cache_active);
        EXPECT_TRUE(lines().empty());
    }
}

// Two kinds of failure are told apart: a tool that ran and exited with 1 gives -5, and one that
// could not be started gives -40. In both cases stripe_cache_active stays false.
TEST_F(StripeCache, AFailedCreationLeavesTheCacheInactive) {
    answer("create", "", 1);
    EXPECT_EQ(cached_->setup_stripe_cache(false), -5);
    EXPECT_TRUE(log_.has(spdlog::level::err, "Failed to add stripe cache: -5")) << log_.dump();
    EXPECT_FALSE(cached_->stripe_cache_active);

    // Unscripted, as on the product's platform: the machine holds no such
    // tool, so it does not start.
    log_.clear();
    sim::win32::script_processes(nullptr);
    EXPECT_EQ(cached_->setup_stripe_cache(false), -40);
    EXPECT_TRUE(log_.has(spdlog::level::err, "Failed to add stripe cache: -40")) << log_.dump();
    EXPECT_FALSE(cached_->stripe_cache_active);
}

TEST_F(StripeCache, FlushAndItsProgress) {
    EXPECT_EQ(cached_->start_cache_flush(), 0);
    EXPECT_EQ(lines(), std::vector<std::string>{"dmsetup message /dev/mapper/dg2vd0 0 cleaner"});
    answer("message", "", 2);
    EXPECT_EQ(cached_->start_cache_flush(), -5);
    EXPECT_TRUE(log_.has(spdlog::level::err, "Failed to start flushing stripe cache: -5"));

    // The first number after "stripecache 3" is the total of dirty blocks and the second how many
    // of them are written back, so 400 and 200 give 0.5. Extra spaces or a missing line end do not
    // matter. A total of 0 is refused with -22, as no fraction can be formed from it, and a failed
    // run gives -5 even when its output could be read.
    const struct {
        std::string output;
        DWORD exit_code;
        int answer;
        float progress;  // when answered 0
        const char* line;
    } cases[] = {
        {"0 8589934592 stripecache 3 400 200\n", 0, 0, 0.5f, nullptr},
        {"0  8589934592 stripecache   3 400 200", 0, 0, 0.5f, nullptr},
        {"0 8589934592 stripecache 3 400 400\n", 0, 0, 1.0f, nullptr},
        {"0 8589934592 stripecache 3 0 0\n", 0, -22, 0, "Failed to parse total dirty blocks"},
        {"0 8589934592 stripecache 3 x 0\n", 0, -22, 0, "Failed to parse total dirty blocks"},
        {"0 8589934592 stripecache 3 400\n", 0, -22, 0, "Failed to parse progress string"},
        {"", 0, -22, 0, "Failed to parse progress string"},
        {"0 8589934592 stripecache 3 400 200\n", 1, -5, 0, "Failed to check flush progress: -5"},
    };
    for (const auto& c : cases) {
        log_.clear();
        sim::win32::clear_process_journal();
        answer("status", c.output, c.exit_code);
        float progress = -1;
        EXPECT_EQ(cached_->cache_flush_progress(progress), c.answer) << c.output;
        EXPECT_EQ(lines(), std::vector<std::string>{"dmsetup status /dev/mapper/dg2vd0"});
        if (c.answer == 0) {
            EXPECT_EQ(progress, c.progress) << c.output;
        } else {
            EXPECT_TRUE(log_.has(spdlog::level::debug, c.line)) << c.output << log_.dump();
        }
    }

    // A volume without a cache is always written back; nothing runs.
    sim::win32::clear_process_journal();
    // The -1 is no possible progress, so reading 1.0 afterwards shows that the call wrote the
    // value itself.
    float progress = -1;
    EXPECT_EQ(cache_->cache_flush_progress(progress), 0);
    EXPECT_EQ(progress, 1.0f);
    EXPECT_TRUE(lines().empty());
}

TEST_F(StripeCache, RemovalWaitsForEveryDirtyBlockAndIsNotSupported) {
    // Not set up: nothing to remove, whatever `wait` says.
    EXPECT_EQ(cached_->remove_stripe_cache(true, nullptr), 0);
    EXPECT_TRUE(lines().empty());

    // Setting the flag by hand stands for a finished set-up, so the journal holds no creation
    // line.
    cached_->stripe_cache_active = true;
    // While blocks remain the answer is -11 and the progress tells how far the flush is, 0.99 for
    // 396 of 400. Once the counts are equal the removal itself is reached and answers -130.
    const struct {
        const char* counts;
        int answer;
        float progress;
    } cases[] = {
        {"400 396", -11, 0.99f},
        // One block left among more than 2^24: counts read as floats would
        // call it 1.0; the fraction reported is the one just below.
        {"16777217 16777216", -11, 1.0f - 0x1p-24f},
        {"16777217 16777217", -130, 1.0f},
        {"400 400", -130, 1.0f},
    };
    for (const auto& c : cases) {
        log_.clear();
        answer("status", std::string("0 8 stripecache 3 ") + c.counts + "\n");
        float progress = -1;
        EXPECT_EQ(cached_->remove_stripe_cache(true, &progress), c.answer) << c.counts;
        EXPECT_EQ(progress, c.progress) << c.counts;
        EXPECT_TRUE(cached_->stripe_cache_active) << c.counts;
        // The error line belongs to the refused removal alone; a flush that is not finished must
        // not log it.
        EXPECT_EQ(log_.has(spdlog::level::err, "Failed to remove stripe cache: -130"),
                  c.answer == -130)
            << c.counts;
    }
    // A failed status query ends the call with its own -5 instead of the removal's -130. The
    // progress pointer may be null even when waiting.
    answer("status", "", 1);
    EXPECT_EQ(cached_->remove_stripe_cache(true, nullptr), -5);

    // Without waiting, no status is asked.
    sim::win32::clear_process_journal();
    EXPECT_EQ(cached_->remove_stripe_cache(false, nullptr), -130);
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(cached_->stripe_cache_active);
}

TEST_F(StripeCache, BusyUnlessTheOpenCountReadsZero) {
    // Not set up: neither side is busy, nothing runs.
    EXPECT_EQ(cached_->check(), 0);
    EXPECT_EQ(cache_->check(), 0);
    EXPECT_TRUE(lines().empty());

    cached_->stripe_cache_active = true;
    const struct {
        std::string output;
        DWORD exit_code;
        DWORD start_error;
        int answer;
    } cases[] = {
        {"0\n", 0, 0, 0},
        {"0", 0, 0, 0},
        {"1\n", 0, 0, -16},
        {"", 0, 0, -16},
        {"a", 0, 0, -16},
        {" 0", 0, 0, -16},
        {"0\n", 1, 0, -16},
        {"", 0, ERROR_FILE_NOT_FOUND, -16},
    };
    for (const auto& c : cases) {
        answer("info", c.output, c.exit_code, c.start_error);
        sim::win32::clear_process_journal();
        EXPECT_EQ(cached_->check(), c.answer) << c.output << c.exit_code;
        EXPECT_EQ(cache_->check(), c.answer) << c.output << c.exit_code;
        // Both sides ask about the cached volume's mapped device.
        EXPECT_EQ(lines(), std::vector<std::string>(
                               2, "dmsetup info -c -o open --noheadings /dev/mapper/dg2vd0"));
    }
    cached_->started = false;
    EXPECT_EQ(cached_->check(), 0);
}

}  // namespace
