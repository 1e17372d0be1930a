// The server's body: ordered start-up, the wait, and the teardown that the
// run's own cleaner performs in reverse order of set-up.
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <spdlog/spdlog.h>

#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/gpu/nvme_qp_table.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/kernel_interface.h"
#include "zelkoserver/platform/nvme_driver_switch.h"
#include "zelkoserver/platform/zelko_handle.h"
#include "zelkoserver/service/api_services.h"
#include "zelkoserver/service/async_api_service.h"
#include "zelkoserver/service/console_device_events.h"
#include "zelkoserver/service/device_events.h"
#include "zelkoserver/service/server_host.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/resource_update_notifier.h"

ZelkoService* g_service = nullptr;
grpc::Server* g_server = nullptr;
std::mutex g_host_mutex;

namespace {

constexpr int kMaxCpus = 128;
// The service's exit code when the listening address is taken (the
// platform's "address in use").
constexpr DWORD kAddressInUse = 10048;
// How long a shutdown waits for open calls before it cancels them. The
// change streams, which never end by themselves, are ended before it starts.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// The running server's asynchronous service; set and cleared with g_server,
// under g_host_mutex.
ZelkoAsyncAPIService* g_async_service = nullptr;

// A start-up failure: the state becomes stopped with `exit_code`, `message`
// is logged, and `result` is the run's answer.
int fail_start(const char* message, DWORD exit_code, int result) {
    spdlog::error("{}", message);
    SetServiceState(SERVICE_STOPPED, exit_code, 0);
    return result;
}

int cpu_count_of(int answered) {
    return static_cast<unsigned>(answered) > static_cast<unsigned>(kMaxCpus) ? kMaxCpus
                                                                             : answered;
}

// The health of each management service, and of the server as a whole (the
// empty name), follows the engine's readiness: a not-ready engine answers
// its gated operations UNAVAILABLE. Readiness is settled by the engine's
// initialisation before the server starts and lasts until its shutdown.
void report_health(grpc::Server& server, bool serving) {
    grpc::HealthCheckServiceInterface* health = server.GetHealthCheckService();
    if (health == nullptr) {
        return;
    }
    for (const char* name :
         {"", zkapi::ZelkoAPIPublic::service_full_name(),
          zkapi::ZelkoAPIPrivate::service_full_name(), zkapi::ZelkoAsyncAPI::service_full_name()}) {
        health->SetServingStatus(name, serving);
    }
}

void bind_configured_drives(ZelkoConfig& config) {
    std::vector<std::string> guids;
    for (const auto& [id, drive] : config.message().pd_map_v3()) {
        guids.push_back(drive.guid());
    }
    release_unconfigured_nvme(guids);
}

}  // namespace

bool engine_agrees_to_stop() {
    return g_service == nullptr || g_service->prepare_shutdown();
}

void shut_server_down() {
    if (g_server == nullptr) {
        return;
    }
    // Every health name turns NOT_SERVING (watchers hear it) and stays so.
    if (grpc::HealthCheckServiceInterface* health = g_server->GetHealthCheckService()) {
        health->Shutdown();
    }
    if (g_async_service != nullptr) {
        g_async_service->end_streams();
    }
    g_server->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
}

int RunServer() {
    auto cleaner = std::make_unique<ShutdownCleaner>();
    std::memset(&nvme_qp_table(), 0xFF, sizeof(NvmeQpTable));

    std::shared_ptr<ZelkoHandle> kernel_handle = open_kernel_interface();
    if (!kernel_handle) {
        return fail_start("Failed to open zelko kernel interface", ERROR_DEV_NOT_EXIST, -19);
    }
    cleaner->add_step([&kernel_handle] { kernel_handle.reset(); });  // K

    spdlog::info("Zelko Server starting v{}... (PID: {})", server_version_text(),
                 GetCurrentProcessId());
    std::string driver_version;
    if (ioctl_get_driver_version(kernel_handle, driver_version) == 0) {
        spdlog::info("zelko kernel driver version: {}", driver_version);
    }

    std::shared_ptr<ZelkoConfig> config = ZelkoConfig::get_instance();
    if (!config) {
        cleaner.reset();
        return fail_start("Failed to initialize zelko config", ERROR_INVALID_HANDLE, -9);
    }

    const int answered_cpus = ioctl_get_cpu_nr(kernel_handle);
    spdlog::info("System have {} cpus", answered_cpus);
    const int cpus = cpu_count_of(answered_cpus);

    std::shared_ptr<ResourceUpdateNotifier> notifier = ResourceUpdateNotifier::get_instance();
    auto engine = std::make_shared<ZelkoService>(kernel_handle, config, notifier, cpus);
    {
        std::lock_guard host(g_host_mutex);
        g_service = engine.get();
    }
    cleaner->add_step([&engine] {  // E
        std::lock_guard host(g_host_mutex);
        g_service = nullptr;
        engine.reset();
    });

    auto public_service = std::make_unique<ZelkoPublicService>(engine);
    auto private_service = std::make_unique<ZelkoPrivateAPIService>(engine);
    auto async_service = std::make_unique<ZelkoAsyncAPIService>(notifier, engine);
    async_service->Initialize();
    cleaner->add_step([&async_service] {  // A
        async_service->Stop();
        async_service.reset();
    });

    if (g_console_mode) {
        start_console_device_events(kernel_handle);
    }

    engine->initialize();
    cleaner->add_step([&engine] {  // S
        ZelkoService* stopping = nullptr;
        {
            std::lock_guard host(g_host_mutex);
            stopping = g_service;
            g_service = nullptr;
        }
        if (stopping != nullptr) {
            stopping->stop();
        }
        engine.reset();
    });

    if (!g_console_mode) {
        if (!RegisterDeviceEvents(kernel_handle)) {
            cleaner.reset();
            return fail_start("Failed to register device interface notify",
                              ERROR_INVALID_HANDLE, -22);
        }
        cleaner->add_step([] { unregister_device_events(); });  // D
    }

    bind_configured_drives(*config);

    const std::string address = "127.0.0.1:" + std::to_string(g_server_port.load());
    grpc::EnableDefaultHealthCheckService(true);
    grpc::reflection::InitProtoReflectionServerBuilderPlugin();
    grpc::ServerBuilder builder;
    // Without this a second server could bind the same port beside a
    // running one, and a taken port would never be noticed.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    int bound_port = 0;
    builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
    builder.RegisterService(public_service.get());
    builder.RegisterService(private_service.get());
    builder.RegisterService(async_service.get());
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || bound_port == 0) {
        // The port is taken (or the address refused): end in order rather
        // than wait on a server that does not exist.
        server.reset();
        spdlog::error("Failed to start gRPC server on {}", address);
        stop_console_device_events();
        cleaner.reset();
        SetServiceState(SERVICE_STOPPED, kAddressInUse, 0);
        return -98;
    }
    report_health(*server, engine->readiness_gate().ok());
    {
        std::lock_guard host(g_host_mutex);
        g_server = server.get();
        g_async_service = async_service.get();
    }
    cleaner->add_step([&server] {  // G
        std::lock_guard host(g_host_mutex);
        // A stop during start-up skipped the wait: the server is shut down
        // here, as a control handler would have (after the wait it already is).
        shut_server_down();
        g_server = nullptr;
        g_async_service = nullptr;
        server.reset();
    });
    spdlog::info("Server listening on {}", address);

    // A stop during start-up left SERVICE_STOP_PENDING: no wait then.
    if (recorded_service_state() == SERVICE_START_PENDING) {
        SetServiceState(SERVICE_RUNNING, NO_ERROR, 0);
        server->Wait();
    }

    stop_console_device_events();
    spdlog::info("Shutting down...");
    cleaner.reset();
    public_service.reset();
    private_service.reset();
    SetServiceState(SERVICE_STOPPED, NO_ERROR, 0);
    return 0;
}
