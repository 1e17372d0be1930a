#include "zelkoserver/gpu/gpu_device.h"

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/gpu/sim_gpu.h"
#include "sim/win32/settings.h"
#include "testing/log_capture.h"

namespace {

using sim::gpu::GpuConfig;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

class GpuDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::win32::reset_settings();
    }

    std::shared_ptr<sim::gpu::SimGpuMachine> install(GpuConfig config = GpuConfig{}) {
        machine = sim::gpu::install({config});
        return machine;
    }

    std::shared_ptr<sim::gpu::SimGpuMachine> machine = sim::gpu::install();
    zelko::testing::LogCapture log;
};

TEST(GpuUuid, LowerCaseHexInGroupsOfFourTwoTwoTwoSix) {
    const uint8_t uuid[16] = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04,
                              0x05, 0x06, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0xF0};
    EXPECT_EQ(format_gpu_uuid(uuid), "GPU-deadbeef-0102-0304-0506-0a0b0c0d0ef0");
}

TEST_F(GpuDeviceTest, CreationPreparesTheDeviceAndTheDestructorReleasesTheContext) {
    GpuConfig config;
    config.pci_domain = 1;
    config.pci_bus = 0x3b;
    config.pci_device = 2;
    install(config);

    auto gpu = GPUDevice::create(nullptr, 0);
    ASSERT_TRUE(gpu) << log.dump();
    EXPECT_EQ(machine->primary_ctx_refs(0), 1);
    EXPECT_EQ(machine->device_flags(0), kDeviceMapHost);
    EXPECT_EQ(machine->stack_limit(0), 4096u);
    EXPECT_EQ(machine->config(0).compute_mode, GpuComputeMode::exclusive_process);
    EXPECT_EQ(machine->live_allocations(), 0u);  // the BAR1 probe freed its memory
    EXPECT_EQ(gpu_sm_count(), 84);
    EXPECT_EQ(gpu->uuid(), "GPU-5a316b0e-209c-4d11-8a73-006500000001");
    EXPECT_EQ(gpu->pci_bus(), 0x3b);

    // The symbol addresses are the device image's variables.
    EXPECT_NE(machine->host_address(gpu->cc_event_nr_address(), 4), nullptr);
    EXPECT_NE(machine->host_address(gpu->cc_event_list_address(), 65536), nullptr);

    EXPECT_TRUE(log.has(info, "MaxSharedMemoryPerBlock=49152, MaxSharedMemoryPerBlockOptin=101376"))
        << log.dump();
    EXPECT_TRUE(log.has(info, "GPU PCI Device: 0001:3b:02.0")) << log.dump();
    EXPECT_TRUE(log.has(info, "GPU BAR1 support: true")) << log.dump();
    // This platform cannot set BAR1 up in the kernel driver.
    EXPECT_TRUE(log.has(warn, "Failed to setup bar1 support, disable bar1 support")) << log.dump();

    gpu.reset();
    EXPECT_EQ(machine->primary_ctx_refs(0), 0);
    EXPECT_TRUE(log.has(debug, "GPUDevice releasing primary ctx")) << log.dump();
}

// Each check of the device, against a GPU that passes or fails it.
TEST_F(GpuDeviceTest, ChecksOfTheDevice) {
    struct Case {
        const char* what;
        std::function<void(GpuConfig&)> change;
        bool created;
        std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
    } cases[] = {
        {"compute capability 6.1", [](GpuConfig& c) { c.major = 6, c.minor = 1; }, true, {}},
        {"compute capability 7.5", [](GpuConfig& c) { c.major = 7, c.minor = 5; }, true, {}},
        {"compute capability 12.0", [](GpuConfig& c) { c.major = 12, c.minor = 0; }, true, {}},
        {"compute capability 9.0",
         [](GpuConfig& c) { c.major = 9, c.minor = 0; },
         false,
         {{err, "Unsupported compute capability: 9.0"}}},
        {"compute capability 5.2",
         [](GpuConfig& c) { c.major = 5, c.minor = 2; },
         false,
         {{err, "Unsupported compute capability: 5.2"}}},
        {"shared memory per block below 48 KiB",
         [](GpuConfig& c) { c.max_shared_memory_per_block = 49151; },
         false,
         {{info, "MaxSharedMemoryPerBlock=49151, MaxSharedMemoryPerBlockOptin=101376"},
          {err, "Not enough shared memory"}}},
        {"opt-in shared memory below 48 KiB",
         [](GpuConfig& c) { c.max_shared_memory_per_block_optin = 32768; },
         false,
         {{err, "Not enough shared memory"}}},
        {"shared memory exactly 48 KiB",
         [](GpuConfig& c) { c.max_shared_memory_per_block_optin = 49152; },
         true,
         {}},
        {"driver with the page-release bug",
         [](GpuConfig& c) { c.driver_version = 11039; },
         true,
         {{info, "Driver have page release bug: 11039"}, {info, "GPU BAR1 support: false"}}},
        {"first driver without the page-release bug",
         [](GpuConfig& c) { c.driver_version = 11040; },
         true,
         {{info, "GPU BAR1 support: true"},
          {warn, "Failed to setup bar1 support, disable bar1 support"}}},
        {"device memory without peer tokens",
         [](GpuConfig& c) { c.p2p_tokens = false; },
         true,
         {{info, "GPU BAR1 support: false"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GpuConfig config;
        c.change(config);
        install(config);
        log.clear();
        auto gpu = GPUDevice::create(nullptr, 0);
        EXPECT_EQ(gpu != nullptr, c.created) << log.dump();
        for (const auto& [level, text] : c.lines) {
            EXPECT_TRUE(log.has(level, text)) << text << "\n" << log.dump();
        }
        EXPECT_EQ(machine->primary_ctx_refs(0), c.created ? 1 : 0);
        EXPECT_EQ(machine->live_allocations(), 0u);
        gpu.reset();
        EXPECT_EQ(machine->primary_ctx_refs(0), 0);
    }
}

TEST_F(GpuDeviceTest, StackLimitIsRaisedOnlyWhenBelow4096) {
    for (size_t before : {size_t{1024}, size_t{4095}, size_t{4096}, size_t{8192}}) {
        GpuConfig config;
        config.stack_size = before;
        install(config);
        sim::Faults::reset();
        auto gpu = GPUDevice::create(nullptr, 0);
        ASSERT_TRUE(gpu) << log.dump();
        EXPECT_EQ(machine->stack_limit(0), std::max<size_t>(before, 4096)) << before;
        EXPECT_EQ(sim::Faults::calls("gpu.device_set_limit"), before < 4096 ? 1u : 0u) << before;
    }
}

// A failure of each step of creation: the step's error line, no device, and
// from the retained context on, the context released again.
TEST_F(GpuDeviceTest, FailureOfEachStepReleasesWhatWasTaken) {
    struct Case {
        const char* entry;
        uint64_t nth;
        const char* line;
        bool context_retained;
    } cases[] = {
        {"gpu.set_device", 1, "Failed to set current CUDA device", false},
        {"gpu.set_device_flags", 1, "Failed to set device flag: 42", false},
        {"gpu.set_device", 2, "Failed to set current CUDA device", false},
        {"gpu.device_get", 1, "Failed to get CUdevice", false},
        {"gpu.primary_ctx_retain", 1, "Failed to retain primary context", false},
        {"gpu.get_device_properties", 1, "Failed to get CUDA device properties", true},
        {"gpu_management.device_by_uuid", 1, "Failed to get NVML Device", true},
        {"gpu.device_get_limit", 1, "Unable to get Stack Size", true},
        {"gpu.device_set_limit", 1, "Unable to set Stack Size", true},
        {"gpu.get_symbol_address", 1,
         "Unable to get symbol address of cc_event_nr, unknown error 42", true},
        {"gpu.get_symbol_address", 2,
         "Unable to get symbol address of cc_event_list, unknown error 42", true},
        {"gpu.device_get_attribute", 1, "Failed to get MaxSharedMemoryPerBlock attribute", true},
        {"gpu.device_get_attribute", 2, "Failed to get MaxSharedMemoryPerBlockOptin attribute",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " #" + std::to_string(c.nth));
        install();
        sim::Faults::reset();
        log.clear();
        sim::Faults::fail_call(c.entry, c.nth, 42);
        auto gpu = GPUDevice::create(nullptr, 0);
        EXPECT_FALSE(gpu);
        EXPECT_TRUE(log.has(err, c.line)) << log.dump();
        EXPECT_EQ(machine->primary_ctx_refs(0), 0);
        EXPECT_EQ(sim::Faults::calls("gpu.primary_ctx_release"), c.context_retained ? 1u : 0u);
        EXPECT_EQ(machine->live_allocations(), 0u);
    }
}

// Failures that creation survives: the compute mode, and every step of the
// BAR1 probe (BAR1 stays off).
TEST_F(GpuDeviceTest, CreationGoesOnPastComputeModeAndBar1ProbeFailures) {
    struct Case {
        const char* entry;
        spdlog::level::level_enum level;
        const char* line;
    } cases[] = {
        {"gpu_management.set_compute_mode", info,
         "Failed to set Exclusive Process Compute Mode, rc= 42"},
        {"gpu.driver_get_version", err, "Failed to get driver version: 42"},
        {"gpu.mem_alloc", err, "Failed to allocate device memory: 42"},
        {"gpu.pointer_get_p2p_tokens", info, "GPU BAR1 support: false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        install();
        sim::Faults::reset();
        log.clear();
        sim::Faults::fail_call(c.entry, 1, 42);
        auto gpu = GPUDevice::create(nullptr, 0);
        EXPECT_TRUE(gpu) << log.dump();
        EXPECT_TRUE(log.has(c.level, c.line)) << log.dump();
        EXPECT_EQ(machine->live_allocations(), 0u);
    }
}

TEST_F(GpuDeviceTest, DestructorWithoutDeviceLogsAndKeepsTheContext) {
    auto gpu = GPUDevice::create(nullptr, 0);
    ASSERT_TRUE(gpu);
    sim::Faults::fail_call("gpu.device_get", 1, 42);
    gpu.reset();
    EXPECT_TRUE(log.has(err, "Failed to get CUdevice")) << log.dump();
    EXPECT_EQ(machine->primary_ctx_refs(0), 1);
}

TEST_F(GpuDeviceTest, SelectMakesTheDeviceCurrentOnTheCallingThread) {
    GpuConfig second;
    second.uuid[15] = 2;
    machine = sim::gpu::install({GpuConfig{}, second});
    auto gpu = GPUDevice::create(nullptr, 1);
    ASSERT_TRUE(gpu) << log.dump();
    EXPECT_EQ(gpu->ordinal(), 1);
    // Creation raised the stack limit of device 1 only: what a thread reads
    // shows which device is its current one.
    std::thread worker([&] {
        auto runtime = gpu_runtime();
        size_t stack = 0;
        ASSERT_EQ(runtime->device_get_limit(DeviceLimit::stack_size, stack), 0);
        EXPECT_EQ(stack, 1024u);
        EXPECT_EQ(gpu->select(), 0);
        ASSERT_EQ(runtime->device_get_limit(DeviceLimit::stack_size, stack), 0);
        EXPECT_EQ(stack, 4096u);
    });
    worker.join();

    sim::Faults::fail_call("gpu.set_device", 1, 42);
    EXPECT_EQ(gpu->select(), -5);
    EXPECT_TRUE(log.has(err, "Failed to set current CUDA device: 42")) << log.dump();
}

TEST_F(GpuDeviceTest, ClockIsReadAndLockedThroughTheManagementLibrary) {
    auto gpu = GPUDevice::create(nullptr, 0);
    ASSERT_TRUE(gpu);
    EXPECT_EQ(gpu->get_gpu_clock(), 1410u);
    gpu->lock_gpu_clock(1100);
    EXPECT_EQ(machine->locked_clocks(0), std::make_pair(1100u, 1100u));
    EXPECT_EQ(gpu->get_gpu_clock(), 1100u);

    sim::Faults::fail_call("gpu_management.device_by_uuid", 1, sim::gpu::kMgmtNotFound);
    EXPECT_EQ(gpu->get_gpu_clock(), 0u);
    EXPECT_TRUE(log.has(err, "Failed to get NVML Device Not Found")) << log.dump();
    sim::Faults::fail_call("gpu_management.get_clock", 1, sim::gpu::kMgmtNotSupported);
    EXPECT_EQ(gpu->get_gpu_clock(), 0u);
    EXPECT_TRUE(log.has(err, "Failed to get GPU clock Not Supported")) << log.dump();

    sim::Faults::fail_call("gpu_management.set_locked_clocks", 1, sim::gpu::kMgmtNotSupported);
    gpu->lock_gpu_clock(900);
    EXPECT_TRUE(log.has(err, "Failed to set GPU clock Not Supported")) << log.dump();
    EXPECT_EQ(machine->locked_clocks(0), std::make_pair(1100u, 1100u));
    sim::Faults::fail_call("gpu_management.device_by_uuid", 1, sim::gpu::kMgmtNotFound);
    gpu->lock_gpu_clock(900);
    EXPECT_EQ(machine->locked_clocks(0), std::make_pair(1100u, 1100u));
}

// Every current/pending combination of driver models, on both sides of build
// 26100: only a GPU running the display model is changed, to MCDM on the
// newer builds and to WDM before them, and then a reboot is needed.
TEST_F(GpuDeviceTest, DriverModelCombinations) {
    const GpuDriverModel models[] = {GpuDriverModel::wddm, GpuDriverModel::wdm,
                                     GpuDriverModel::mcdm};
    for (uint32_t build : {22631u, 26100u}) {
        for (GpuDriverModel current : models) {
            for (GpuDriverModel pending : models) {
                SCOPED_TRACE(::testing::Message()
                             << "build " << build << " current " << static_cast<int>(current)
                             << " pending " << static_cast<int>(pending));
                sim::win32::set_os_build(build);
                GpuConfig config;
                config.driver_model = current;
                config.pending_driver_model = pending;
                install(config);
                log.clear();
                bool need_reboot = true;
                EXPECT_TRUE(check_gpu_driver_model(0, need_reboot)) << log.dump();
                const bool display = current == GpuDriverModel::wddm;
                EXPECT_EQ(need_reboot, display);
                const GpuDriverModel expected =
                    !display ? pending
                             : (build >= 26100 ? GpuDriverModel::mcdm : GpuDriverModel::wdm);
                EXPECT_EQ(machine->config(0).pending_driver_model, expected);
                EXPECT_EQ(machine->config(0).driver_model, current);
                EXPECT_EQ(log.has(debug, "GPU currently running in WDDM mode"), display);
                EXPECT_EQ(log.has(info, "Set MCDM mode success, Need reboot"), display);
            }
        }
    }
}

TEST_F(GpuDeviceTest, DriverModelFailures) {
    struct Case {
        const char* entry;
        const char* line;
    } cases[] = {
        {"gpu.get_device_properties", "Failed to get CUDA device properties"},
        {"gpu_management.device_by_uuid", "Failed to get NVML Device"},
        {"gpu_management.get_driver_model", "Failed to Get DriverModel!"},
        {"gpu_management.set_driver_model", "Failed to set MCDM Mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        GpuConfig config;
        config.driver_model = config.pending_driver_model = GpuDriverModel::wddm;
        install(config);
        sim::Faults::reset();
        log.clear();
        sim::Faults::fail_call(c.entry, 1, 42);
        bool need_reboot = true;
        EXPECT_FALSE(check_gpu_driver_model(0, need_reboot));
        EXPECT_FALSE(need_reboot);
        EXPECT_TRUE(log.has(err, c.line)) << log.dump();
        EXPECT_EQ(machine->config(0).pending_driver_model, GpuDriverModel::wddm);
    }
}

}  // namespace
