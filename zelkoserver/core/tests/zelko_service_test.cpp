// The storage engine object before initialisation: construction, the
// operation frame and its readiness gate, saving with announcement, the
// choice of GPU, and destruction with threads left behind.
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/gpu/sim_gpu.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/storage/tests/drive_fixture.h"

namespace zelko::testing {
namespace {

// Builds a real engine on the drive fixture but never initialises it, so each test starts from the
// constructor's state and sets the flags it needs by hand.
class ServiceCoreTest : public DriveFixture {
  protected:
    void SetUp() override {
        // A fatal failure in the base set-up only returns from that function; the macro stops this
        // one too, before it uses a half-built fixture.
        ASSERT_NO_FATAL_FAILURE(DriveFixture::SetUp());
        config_ = ZelkoConfig::get_instance();
        ASSERT_TRUE(config_) << log_.dump();
        // The server start-up's way: kernel handle, store, notifier, CPU count.
        service_ = std::make_unique<ZelkoService>(nullptr, config_, notifier_, 16);
    }
    // Reverse order of SetUp: the engine goes before the store and the fixture it was built on.
    // The first reset does nothing when a test has already destroyed the engine.
    void TearDown() override {
        service_.reset();
        config_.reset();
        DriveFixture::TearDown();
    }

    // Tests delete this file and then look whether it is back, which shows whether a save took
    // place.
    std::filesystem::path config_file() const { return install_dir() / "conf/zelko.conf"; }

    // The passes one notification run delivers to the recorder.
    std::vector<std::vector<int>> pass() {
        // Drops what earlier runs recorded, so the result covers this run alone; it is empty when
        // nothing was waiting to be announced.
        recorder_.passes.clear();
        notifier_->notify_listeners();
        return recorder_.passes;
    }

    std::shared_ptr<ZelkoConfig> config_;
    std::unique_ptr<ZelkoService> service_;
};

TEST_F(ServiceCoreTest, ConstructionLeavesTheEngineIdle) {
    EXPECT_FALSE(service_->service_ready);
    EXPECT_FALSE(service_->mcdm_reboot_needed);
    EXPECT_FALSE(service_->hags_reboot_needed);
    EXPECT_FALSE(service_->worker_running);
    EXPECT_EQ(service_->min_queue_len, 65);
    EXPECT_EQ(service_->cpu_count, 16);
    EXPECT_EQ(service_->config, config_);
    EXPECT_EQ(service_->notifier, notifier_);
    EXPECT_EQ(service_->led_manager, ZelkoLedManager::get_instance(nullptr));
    EXPECT_EQ(service_->teardown_cleaner->size(), 0u);
    {
        // The maps are read through the locked state, and the block ends the lock before the
        // remaining checks.
        auto state = service_->lock_state();
        EXPECT_TRUE(state.pd_map.empty());
        EXPECT_TRUE(state.dg_map.empty());
    }
    EXPECT_EQ(service_->ipc_page, nullptr);
    EXPECT_FALSE(service_->gpu_device);
    EXPECT_FALSE(service_->dma_space);
}

// Runs the gated frame over the flag combinations. The driver-model flag is looked at first, then
// scheduling, then readiness, so service_ready set to true does not get past a pending reboot. A
// refusal must leave no file, announcement or log line.
TEST_F(ServiceCoreTest, GateAnswersInItsOrderAndLeavesEverythingAlone) {
    const std::string mcdm =
        "Service not activated\r\nDue to switch GPU to MCDM mode, Please reboot system to active "
        "service.";
    const std::string hags =
        "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please "
        "reboot system to active service.";
    // The lengths pin the joined literals, with \r\n counting as two characters, so a blank lost
    // where a text is split fails here.
    ASSERT_EQ(mcdm.size(), 94u);
    ASSERT_EQ(hags.size(), 113u);
    struct Case {
        const char* name;
        bool mcdm;
        bool hags;
        bool ready;
        std::string text;  // empty: the body runs
    };
    const Case cases[] = {
        {"driver model switched", true, false, false, mcdm},
        {"driver model switched, even when ready", true, false, true, mcdm},
        {"both reboot flags: the driver model's first", true, true, true, mcdm},
        {"scheduling switched", false, true, false, hags},
        {"scheduling switched, even when ready", false, true, true, hags},
        {"not ready", false, false, false, "Service not activated"},
        {"ready", false, false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_->mcdm_reboot_needed = c.mcdm;
        service_->hags_reboot_needed = c.hags;
        service_->service_ready = c.ready;
        // Removed for each case, so that the file's existence afterwards can only come from this
        // case's body.
        std::filesystem::remove(config_file());
        log_.clear();
        bool ran = false;
        const grpc::Status status =
            service_->run_operation(ZelkoService::Frame::lock_gate, [&] {
                ran = true;
                service_->save_and_notify();
                // An error that differs from the gate's own code, to show that the frame hands the
                // body's status through unchanged.
                return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "body's answer");
            });
        if (c.text.empty()) {
            EXPECT_TRUE(ran);
            EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
            EXPECT_EQ(status.error_message(), "body's answer");
            EXPECT_TRUE(std::filesystem::exists(config_file()));
            EXPECT_EQ(pass().size(), 1u);
            continue;
        }
        EXPECT_FALSE(ran);
        // 14 is gRPC's UNAVAILABLE.
        EXPECT_EQ(status.error_code(), 14);
        EXPECT_EQ(status.error_message(), c.text);
        EXPECT_EQ(status.error_details(), "");
        EXPECT_FALSE(std::filesystem::exists(config_file()));
        // pass() runs the notifier itself, so an empty result means nothing was queued, not that
        // delivery is still to come.
        EXPECT_TRUE(pass().empty());
        EXPECT_TRUE(log_.lines().empty()) << log_.dump();
    }
}

// With the reboot flag set the gated frame would refuse; the lock-only frame must not look at it.
// The subscription switch relies on this.
TEST_F(ServiceCoreTest, LockOnlyFrameRunsItsBodyInEveryState) {
    service_->mcdm_reboot_needed = true;
    bool ran = false;
    const grpc::Status status = service_->run_operation(ZelkoService::Frame::lock, [&] {
        ran = true;
        return grpc::Status::OK;
    });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(status.ok());
}

TEST_F(ServiceCoreTest, BodyRunsUnderTheCoreMutex) {
    service_->service_ready = true;
    // Starts as true, the failing value, so the test cannot pass unless the other thread really
    // tried the lock.
    bool other_thread_got_lock = true;
    service_->run_operation(ZelkoService::Frame::lock_gate, [&] {
        // The attempt has to come from another thread, as a thread trying a mutex it already holds
        // proves nothing. Joining inside the body makes sure it happens while the frame still has
        // the lock.
        std::thread([&] { other_thread_got_lock = service_->try_lock_state().has_value(); }).join();
        return grpc::Status::OK;
    });
    EXPECT_FALSE(other_thread_got_lock);
    // Released on return.
    ASSERT_TRUE(service_->try_lock_state().has_value());
}

TEST_F(ServiceCoreTest, SaveAndNotifyWithoutDrivesWritesTheFileAndPushesFourTypes) {
    std::filesystem::remove(config_file());  // the store wrote it when it loaded
    {
        // Holds the state lock around the save, as the operations do, and releases it before the
        // listeners run.
        auto state = service_->lock_state();
        service_->save_and_notify();
    }
    EXPECT_TRUE(std::filesystem::exists(config_file()));
    // One pass carrying the four types in this order, not four separate passes.
    EXPECT_EQ(pass(), (std::vector<std::vector<int>>{
                          {zkapi::ZELKO_PD, zkapi::ZELKO_DG, zkapi::ZELKO_VD, zkapi::ZELKO_CC}}));
}

// A std::thread destroyed while still joinable ends the process, so getting past the reset already
// shows that the destructor joined or detached both threads.
TEST_F(ServiceCoreTest, DestructionJoinsTheWorkerAndDetachesAParkedGpuThread) {
    // A worker that loops until told to stop, and a GPU thread parked as
    // after an assertion: it waits on the kick condition until that closes.
    service_->worker_running = true;
    // Refers to the engine's own flag, which is valid only because the destructor joins this
    // thread before the flag is gone.
    service_->worker_thread = std::thread([&running = service_->worker_running] {
        while (running) {
            std::this_thread::yield();
        }
    });
    // A second owner of the mutex and condition: the test needs them after the engine is
    // destroyed, and the thread holds its own copy as well.
    std::shared_ptr<GpuThreadSync> sync = service_->gpu_sync;
    std::promise<void> parked;
    std::promise<void> left;
    service_->gpu_thread = std::thread([sync, &parked, &left] {
        std::unique_lock lock(sync->mutex);
        // Signalled with the mutex held. The wait below releases it, so whoever takes the mutex
        // after this signal finds the thread waiting.
        parked.set_value();
        // Any wake-up other than closing sends the thread back to waiting, so an ordinary kick
        // does not end it.
        while (!sync->kick_cond.closed()) {
            sync->kick_cond.wait(lock);
        }
        left.set_value();
    });
    parked.get_future().wait();

    service_.reset();
    EXPECT_TRUE(log_.has(spdlog::level::warn,
                         "gpu thread parked after a GPU assertion; left running"))
        << log_.dump();
    // The detached thread still owns what it waits on and ends when it closes.
    sync->kick_cond.close();
    // Keeps the promises, which the thread uses by reference, in scope until it has signalled its
    // end.
    left.get_future().wait();
}

class ServiceCoreGpuOrdinalTest : public ::testing::Test {
  protected:
    // The simulator's default GPU with only its version numbers replaced, so the cases differ in
    // nothing else.
    static sim::gpu::GpuConfig gpu(int major, int minor) {
        sim::gpu::GpuConfig config = sim::gpu::default_gpu();
        config.major = major;
        config.minor = minor;
        return config;
    }
};

// The target here is version 8.6: 8.0, 8.6, 8.6 gives 1, the first match. Without a match the
// answer falls back to 0, also for 8.9 and 9.0, since a newer version does not count as a match.
TEST_F(ServiceCoreGpuOrdinalTest, ChoosesTheFirstGpuOfTheImagesTarget) {
    struct Case {
        std::vector<sim::gpu::GpuConfig> gpus;
        int ordinal;
    };
    const Case cases[] = {
        {{gpu(8, 6)}, 0},
        {{gpu(7, 5), gpu(8, 6)}, 1},
        {{gpu(8, 0), gpu(8, 6), gpu(8, 6)}, 1},
        {{gpu(7, 5)}, 0},
        {{gpu(8, 9), gpu(9, 0)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "GPUs: " << c.gpus.size() << ", want " << c.ordinal);
        auto machine = sim::gpu::install(c.gpus);
        EXPECT_EQ(choose_gpu_ordinal(), c.ordinal);
    }
}

}  // namespace
}  // namespace zelko::testing
