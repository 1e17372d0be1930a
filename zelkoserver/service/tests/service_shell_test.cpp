// The service shell seen from the service manager's side: the reports of a
// start, the controls while it runs, a pre-shutdown, and start-up failures.
// The machine runs on the virtual clock and has no GPU, so the engine stays
// not ready and agrees to stop at once.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "health_client.h"
#include "host_fixture.h"
#include "boot/machine_boot.h"
#include "sim/common/clock.h"
#include "sim/host/machine.h"
#include "sim/host/nvme_controller.h"
#include "sim/host/nvme_placement.h"
#include "sim/win32/settings.h"
#include "sim/win32/console.h"
#include "testing/eventually.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/state/resource_update_notifier.h"
#include <grpcpp/grpcpp.h>

#include "zelkoapi_async_service.grpc.pb.h"
#include "zelkoapi_private.pb.h"
#include "zelkoapi_public_service.grpc.pb.h"

namespace zelko::service_tests {
namespace {

namespace services = sim::win32::services;
constexpr DWORD kAccepted =
    SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_POWEREVENT | SERVICE_ACCEPT_PRESHUTDOWN;

struct Report {
    DWORD state;
    DWORD accepted;
    DWORD exit_code;
    DWORD check_point;
    DWORD wait_hint;
    bool operator==(const Report&) const = default;
};

std::vector<Report> reports() {
    std::vector<Report> out;
    for (const auto& report : services::status_reports()) {
        const SERVICE_STATUS& s = report.status;
        EXPECT_EQ(report.service, "ZelkoServer");
        EXPECT_EQ(s.dwServiceType, SERVICE_WIN32_OWN_PROCESS);
        EXPECT_EQ(s.dwServiceSpecificExitCode, 0u);
        out.push_back({s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwCheckPoint,
                       s.dwWaitHint});
    }
    return out;
}

void PrintTo(const Report& r, std::ostream* os) {
    *os << "{state " << r.state << ", accepted " << r.accepted << ", exit " << r.exit_code
        << ", cp " << r.check_point << ", wait " << r.wait_hint << "}";
}

class ServiceShellTest : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        sim::Clock::use_virtual(true);
        sim::host::clear_machine();
        sim::win32::reset_settings();
        std::filesystem::create_directories(root_.path() / "c/Program Files/OrvexRAID/conf");
    }
    void TearDown() override {
        if (dispatcher_.joinable()) {
            services::control_service("ZelkoServer", SERVICE_CONTROL_STOP);
            dispatcher_.join();
        }
        shut_machine_down();
        sim::host::clear_machine();
        HostTest::TearDown();
    }

    // The built-in machine without its GPU.
    void boot() {
        boot_machine([](sim::host::MachineDescription& description) { description.gpus.clear(); });
    }

    // The manager starts the service; the process's entry runs its
    // dispatcher on a thread of the test until the service has stopped.
    void start_service(bool install = true) {
        if (install) {
            ASSERT_EQ(run({"install"}), 0);
        }
        services::start_service("ZelkoServer");
        const std::string port = std::to_string(free_port());
        dispatcher_ = std::thread([this, port] { code_ = run({"-p", port}); });
    }
    void wait_running() {
        ASSERT_TRUE(zelko::testing::eventually([] {
            for (const auto& report : services::status_reports()) {
                if (report.status.dwCurrentState == SERVICE_RUNNING) {
                    return true;
                }
            }
            return false;
        })) << log_text();
    }
    void wait_stopped() {
        dispatcher_.join();
        EXPECT_EQ(code_, 0);
    }

    std::thread dispatcher_;
    std::atomic<int> code_{-1};
};

TEST_F(ServiceShellTest, StartRunsTheServerAndStopEndsIt) {
    boot();
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(wait_running());
    EXPECT_EQ(services::installed("ZelkoServer")->preshutdown_timeout, 120000u);
    EXPECT_TRUE(logged("Server listening on 127.0.0.1:"));

    EXPECT_EQ(services::control_service("ZelkoServer", SERVICE_CONTROL_INTERROGATE), NO_ERROR);
    EXPECT_EQ(services::control_service("ZelkoServer", SERVICE_CONTROL_STOP), NO_ERROR);
    wait_stopped();
    const std::vector<Report> expected = {
        {SERVICE_START_PENDING, kAccepted, 0, 1, 120000},
        {SERVICE_RUNNING, kAccepted, 0, 0, 0},
        {SERVICE_RUNNING, kAccepted, 0, 0, 0},  // interrogated
        {SERVICE_STOP_PENDING, kAccepted, 0, 2, 120000},
        {SERVICE_STOPPED, 0, 0, 0, 0},
    };
    EXPECT_EQ(reports(), expected);
    EXPECT_TRUE(logged("[debug] Service control: 4"));
    EXPECT_TRUE(logged("[debug] Service control: 1"));
    EXPECT_TRUE(logged("Shutting down..."));
    EXPECT_TRUE(services::event_records().empty());
}

TEST_F(ServiceShellTest, PreshutdownReportsTwentyOneTimesThenStops) {
    boot();
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(wait_running());
    const auto slept_before = sim::Clock::slept();
    EXPECT_EQ(services::control_service("ZelkoServer", SERVICE_CONTROL_PRESHUTDOWN), NO_ERROR);
    wait_stopped();
    EXPECT_GE(sim::Clock::slept() - slept_before, std::chrono::seconds(20));

    std::vector<Report> expected = {
        {SERVICE_START_PENDING, kAccepted, 0, 1, 120000},
        {SERVICE_RUNNING, kAccepted, 0, 0, 0},
    };
    for (DWORD i = 0; i < 21; ++i) {
        expected.push_back({SERVICE_STOP_PENDING, kAccepted, 0, 2 + i, 60000});
    }
    expected.push_back({SERVICE_STOP_PENDING, kAccepted, 0, 23, 120000});
    expected.push_back({SERVICE_STOPPED, 0, 0, 0, 0});
    EXPECT_EQ(reports(), expected);
}

TEST_F(ServiceShellTest, ConcurrentControlsEachGetTheirReport) {
    boot();
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(wait_running());
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([] {
            for (int i = 0; i < 10; ++i) {
                EXPECT_EQ(services::control_service("ZelkoServer", SERVICE_CONTROL_INTERROGATE),
                          NO_ERROR);
            }
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    const auto seen = reports();
    ASSERT_EQ(seen.size(), 2u + 40u);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], (Report{SERVICE_RUNNING, kAccepted, 0, 0, 0}));
    }
}

// A ready engine whose GPU asserted refuses the stop: no report, the
// service keeps running; once the assertion is gone the stop goes through.
// The engine comes up on the GPU, so this machine runs on the real clock.
TEST_F(ServiceShellTest, StopRefusedWhileTheGpuAssertedLeavesItRunning) {
    sim::Clock::use_virtual(false);
    boot_machine([](sim::host::MachineDescription& description) {
        for (auto& gpu : description.gpus) {
            gpu.driver_model = GpuDriverModel::mcdm;
            gpu.pending_driver_model = GpuDriverModel::mcdm;
        }
    });
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(wait_running());
    IPCPage* page = nullptr;
    ASSERT_TRUE(zelko::testing::eventually([&] {
        std::lock_guard host(g_host_mutex);
        if (g_service == nullptr || !g_service->service_ready) {
            return false;
        }
        page = g_service->ipc_page;
        return page != nullptr;
    })) << log_text();

    const size_t reported = services::status_reports().size();
    ipc_store(page->gpu_assert, 1);
    EXPECT_EQ(services::control_service("ZelkoServer", SERVICE_CONTROL_STOP), NO_ERROR);
    EXPECT_TRUE(logged("GPU Asserted: Force shutdown required."));
    EXPECT_EQ(services::status_reports().size(), reported);  // nothing reported
    EXPECT_EQ(services::control_service("ZelkoServer", SERVICE_CONTROL_INTERROGATE), NO_ERROR);
    ASSERT_EQ(reports().back(), (Report{SERVICE_RUNNING, kAccepted, 0, 0, 0}));

    ipc_store(page->gpu_assert, 0);
    EXPECT_EQ(services::control_service("ZelkoServer", SERVICE_CONTROL_STOP), NO_ERROR);
    wait_stopped();
    EXPECT_EQ(reports().back(), (Report{SERVICE_STOPPED, 0, 0, 0, 0}));
}

// A stop that arrives while the engine brings its configured drive up: the
// start-up is held on that drive's first read (the engine holds its core
// lock meanwhile), the stop waits for the engine inside the control handler,
// and once the read goes on the server starts, logs that it listens, never
// reports running, and shuts down at once.
TEST_F(ServiceShellTest, StopDuringStartUpEndsTheRunWithoutRunning) {
    sim::Clock::use_virtual(false);
    auto describe = [](sim::host::MachineDescription& description) {
        for (auto& gpu : description.gpus) {
            gpu.driver_model = GpuDriverModel::mcdm;
            gpu.pending_driver_model = GpuDriverModel::mcdm;
        }
        for (auto& controller : description.nvme_controllers) {
            controller.placement.registers.watch_doorbells = true;
        }
    };
    // A first run takes one drive into the configuration.
    boot_machine(describe);
    ASSERT_NO_FATAL_FAILURE(start_service());
    ASSERT_NO_FATAL_FAILURE(wait_running());
    const std::string nqn = machine_->nvme_controllers[0]->controller()->config().subsystem_nqn;
    ASSERT_TRUE(zelko::testing::eventually([&] {
        std::lock_guard host(g_host_mutex);
        return g_service != nullptr && g_service->service_ready;
    })) << log_text();
    {
        std::lock_guard host(g_host_mutex);
        zkapi::PhysicalDriveCreateParameter parameter;
        parameter.add_nvme_devs(nqn);
        parameter.add_pd_ids(-1);
        zkapi::PhysicalDriveCreateReply reply;
        grpc::ServerContext context;
        ASSERT_TRUE(g_service->PhysicalDriveCreate(&context, &parameter, &reply).ok());
        ASSERT_EQ(reply.pds_size(), 1);
        ASSERT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message() << log_text();
    }
    EXPECT_EQ(services::control_service("ZelkoServer", SERVICE_CONTROL_STOP), NO_ERROR);
    wait_stopped();

    // The restart, its drive's reads held.
    shut_machine_down();
    services::reset_services();
    reset_service_host();
    boot_machine(describe);
    std::shared_ptr<sim::host::NvmeController> drive;
    for (const auto& placement : machine_->nvme_controllers) {
        if (placement->controller()->config().subsystem_nqn == nqn) {
            drive = placement->controller();
        }
    }
    ASSERT_TRUE(drive);
    sim::host::NvmeFault hold;
    hold.match.opcode = 0x02;
    hold.hold = true;
    drive->add_fault(hold);
    ASSERT_NO_FATAL_FAILURE(start_service(/*install=*/false));
    ASSERT_TRUE(drive->wait_held(1)) << log_text();
    EXPECT_EQ(logged_count("Server listening on"), 1u);

    std::thread stopper(
        [] { EXPECT_EQ(services::control_service("ZelkoServer", SERVICE_CONTROL_STOP), NO_ERROR); });
    // The handler holds the host lock while it waits for the engine: from
    // then on the run cannot publish its server before the stop is recorded.
    ASSERT_TRUE(zelko::testing::eventually([] {
        if (g_host_mutex.try_lock()) {
            g_host_mutex.unlock();
            return false;
        }
        return true;
    }));
    drive->release_all();
    stopper.join();
    wait_stopped();

    const std::vector<Report> expected = {
        {SERVICE_START_PENDING, kAccepted, 0, 1, 120000},
        {SERVICE_STOP_PENDING, kAccepted, 0, 2, 120000},
        {SERVICE_STOPPED, 0, 0, 0, 0},
    };
    EXPECT_EQ(reports(), expected);
    EXPECT_EQ(logged_count("Server listening on"), 2u);
    EXPECT_EQ(logged_count("Shutting down..."), 2u);
}

TEST_F(ServiceShellTest, WithoutTheKernelInterfaceTheServiceStopsWithCode55) {
    // No machine: the start-up fails at its first step.
    ASSERT_NO_FATAL_FAILURE(start_service(/*install=*/false));
    wait_stopped();
    EXPECT_TRUE(logged("[error] ChangeServiceConfig2 failed, LastError=1060"));
    EXPECT_TRUE(logged("[error] Failed to open zelko kernel interface"));
    const std::vector<Report> expected = {
        {SERVICE_START_PENDING, kAccepted, 0, 1, 120000},
        {SERVICE_STOPPED, 0, ERROR_DEV_NOT_EXIST, 0, 0},
    };
    EXPECT_EQ(reports(), expected);
    EXPECT_TRUE(services::event_records().empty());
}

TEST_F(ServiceShellTest, ControlHandlerNotRegisteredIsRecordedAndNothingRuns) {
    sim::Faults::fail_call("RegisterServiceCtrlHandlerExW", 1, ERROR_ACCESS_DENIED);
    ASSERT_NO_FATAL_FAILURE(start_service());
    wait_stopped();
    EXPECT_TRUE(logged("[error] RegisterServiceCtrlHandlerEx failed: 5"));
    EXPECT_FALSE(logged("Zelko Server starting"));
    EXPECT_TRUE(reports().empty());
    const auto records = services::event_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(
        records[0].strings,
        (std::vector<std::string>{"ZelkoServer", "RegisterServiceCtrlHandlerEx failed with 5"}));
}

// Console mode in-process: the management API over gRPC, and Ctrl-C (a real
// SIGINT through the console's signal path) ending a run that has a change
// stream open.
TEST_F(ServiceShellTest, ConsoleRunServesAndInterruptEndsItWithAStreamOpen) {
    // The machine runs by itself here (gRPC's grace is real time too).
    sim::Clock::use_virtual(false);
    boot();
    sim::win32::console::start_signal_delivery();
    const int port = free_port();
    g_server_port = port;
    std::thread console([this] { code_ = run({"debug"}); });
    ASSERT_TRUE(zelko::testing::eventually([&] {
        return logged("Server listening on 127.0.0.1:" + std::to_string(port));
    })) << log_text();

    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                       grpc::InsecureChannelCredentials());
    auto api = zkapi::ZelkoAPIPublic::NewStub(channel);
    {
        grpc::ClientContext context;
        zkapi::PingRequest request;
        request.set_seed(3);
        zkapi::PingReply reply;
        ASSERT_TRUE(api->Ping(&context, request, &reply).ok());
    }
    // A gated rpc reaches the engine, which has no GPU and is not ready.
    {
        grpc::ClientContext context;
        zkapi::DriveGroupListReply reply;
        const grpc::Status status =
            api->DriveGroupList(&context, zkapi::DriveGroupListRequest(), &reply);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
        EXPECT_EQ(status.error_message(), "Service not activated");
    }
    // Health says so: not serving, for the server and for each service.
    for (const std::string& name : kHealthNames) {
        EXPECT_EQ(check_health(channel, name), kNotServing) << "'" << name << "'";
    }

    auto async_api = zkapi::ZelkoAsyncAPI::NewStub(channel);
    grpc::ClientContext stream_context;
    auto stream = async_api->ListenResourceChange(&stream_context, zkapi::Void());
    // The stream is open once a pass has reached it.
    zkapi::ResourceChangeInfo change;
    ResourceUpdateNotifier::get_instance()->push_changes({zkapi::ZELKO_PD});
    ASSERT_TRUE(stream->Read(&change));

    raise(SIGINT);
    console.join();
    EXPECT_EQ(code_, 0);
    while (stream->Read(&change)) {
    }
    // The server ended the stream as its shutdown began, rather than leave
    // it to be cut off when the shutdown's grace ran out.
    const grpc::Status ended = stream->Finish();
    EXPECT_EQ(ended.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(ended.error_message(), "server is closing");
    EXPECT_TRUE(logged("Shutting down..."));
    sim::win32::console::stop_signal_delivery();
}

}  // namespace
}  // namespace zelko::service_tests
