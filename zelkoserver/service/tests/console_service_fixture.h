#pragma once
// The service in console mode ("debug") on a thread of the test, on a
// simulated machine booted as the program boots its own, reached as a
// management client over gRPC on a free port; Ctrl-C ends the run. A second
// boot and run on the same root is a restart.
#include <windows.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "host_fixture.h"
#include "sim/common/clock.h"
#include "sim/host/machine.h"
#include "sim/win32/console.h"
#include "sim/win32/settings.h"
#include "testing/eventually.h"
#include "zelkoapi_async_service.grpc.pb.h"
#include "zelkoapi_public_service.grpc.pb.h"

namespace zelko::service_tests {

class ConsoleServiceTest : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        sim::Clock::use_virtual(false);
        sim::host::clear_machine();
        sim::win32::reset_settings();
        std::filesystem::create_directories(root_.path() / "c/Program Files/OrvexRAID/conf");
        std::filesystem::create_directories(root_.path() / "c/Program Files/OrvexRAID/logs");
        sim::win32::console::start_signal_delivery();
    }
    void TearDown() override {
        if (console_.joinable()) {
            raise(SIGINT);
            console_.join();
        }
        shut_machine_down();
        sim::win32::console::stop_signal_delivery();
        sim::host::clear_machine();
        HostTest::TearDown();
    }

    // The machine `describe` gives (the built-in one by default) with its
    // GPU already in the compute driver model, as the program boots it, and
    // drives that notice the engine's doorbell stores without a register
    // call, as on the program's machine.
    void boot(const std::function<void(sim::host::MachineDescription&)>& describe = {}) {
        boot_machine([&](sim::host::MachineDescription& description) {
            if (describe) {
                describe(description);
            }
            for (auto& gpu : description.gpus) {
                gpu.driver_model = GpuDriverModel::mcdm;
                gpu.pending_driver_model = GpuDriverModel::mcdm;
            }
            for (auto& controller : description.nvme_controllers) {
                controller.placement.registers.watch_doorbells = true;
            }
        });
    }

    // "debug" on a thread of the test until it has listened `runs` times in all.
    void run_console(size_t runs) {
        reset_service_host();
        const int port = free_port();
        g_server_port = port;
        console_ = std::thread([this] { code_ = run({"debug"}); });
        ASSERT_TRUE(zelko::testing::eventually([&] {
            return logged_count("Server listening on 127.0.0.1:") >= runs;
        })) << log_text();
        channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
        api_ = zkapi::ZelkoAPIPublic::NewStub(channel_);
        async_ = zkapi::ZelkoAsyncAPI::NewStub(channel_);
    }
    // Ctrl-C; the run ends with 0.
    void interrupt() {
        raise(SIGINT);
        console_.join();
        EXPECT_EQ(code_, 0) << log_text();
    }
    bool console_running() const { return console_.joinable(); }

    // Waits until the service answers that it is ready.
    ::testing::AssertionResult service_ready() {
        return zelko::testing::eventually([&] {
            grpc::ClientContext context;
            zkapi::ServiceStatusReply status;
            return api_->ServiceStatus(&context, zkapi::ServiceStatusRequest(), &status).ok() &&
                   status.service_ready();
        });
    }

    zkapi::ManagedResourcesInfo snapshot() {
        grpc::ClientContext context;
        zkapi::ManagedResourcesInfo info;
        EXPECT_TRUE(async_->ManagedResources(&context, zkapi::Void(), &info).ok());
        return info;
    }

    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<zkapi::ZelkoAPIPublic::Stub> api_;
    std::unique_ptr<zkapi::ZelkoAsyncAPI::Stub> async_;

  private:
    std::thread console_;
    std::atomic<int> code_{-1};
};

// One positioned transfer of `bytes` at `offset` on an open disk: whole or failed.
inline bool positioned_transfer(HANDLE disk, bool write, uint8_t* data, uint64_t offset,
                                uint32_t bytes) {
    if (disk == INVALID_HANDLE_VALUE) {
        return false;
    }
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD moved = 0;
    const BOOL ok = write ? WriteFile(disk, data, bytes, &moved, &at)
                          : ReadFile(disk, data, bytes, &moved, &at);
    return ok != 0 && moved == bytes;
}

}  // namespace zelko::service_tests
