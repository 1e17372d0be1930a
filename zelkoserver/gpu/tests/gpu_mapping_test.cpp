// Host memory mapped for the GPU: the kernel driver's map and unmap commands
// are answered by a small fixture on the kernel interface that hands out real
// host memory, and the simulated GPU registers it.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/gpu/sim_gpu.h"
#include "sim/host/virtport_adapter.h"
#include "testing/log_capture.h"
#include "testing/service_request_fixture.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/platform/ioctl_records.h"
#include "zelkoserver/platform/kernel_interface.h"
#include "zelkoserver/platform/service_commands.h"

namespace {

using spdlog::level::debug;
using spdlog::level::err;
using zelko::testing::ServiceRequestFixture;

constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kNoResources = static_cast<NTSTATUS>(0xC000009A);

ServiceRequestFixture::Answer answer(NTSTATUS status, std::vector<uint8_t> output = {}) {
    ServiceRequestFixture::Answer a;
    a.status = status;
    a.output = std::move(output);
    return a;
}

// The kernel side of mapping: each map request gets fresh page-aligned host
// memory, each unmap request must name a live mapping exactly (physical
// address, the address answered for it, and its length).
class KernelMappings {
  public:
    explicit KernelMappings(ServiceRequestFixture& fixture) {
        fixture.respond([this](const ServiceRequestFixture::Entry& e) { return serve(e); });
    }
    ~KernelMappings() {
        for (auto& [mapped, m] : live_) {
            std::free(reinterpret_cast<void*>(mapped));
        }
    }

    void refuse_next_map() { refuse_map_ = true; }
    size_t live() const {
        std::lock_guard lock(mutex_);
        return live_.size();
    }
    std::vector<AddressMapping> maps() const {
        std::lock_guard lock(mutex_);
        return maps_;
    }
    std::vector<AddressMapping> unmaps() const {
        std::lock_guard lock(mutex_);
        return unmaps_;
    }

  private:
    ServiceRequestFixture::Answer serve(const ServiceRequestFixture::Entry& e) {
        std::lock_guard lock(mutex_);
        AddressMapping m{};
        const auto payload = e.payload();
        if (payload.size() != sizeof(m)) {
            return answer(kInvalidParameter);
        }
        std::memcpy(&m, payload.data(), sizeof(m));
        if (e.command() == IOCTL_MAP_ADDRESS) {
            if (refuse_map_) {
                refuse_map_ = false;
                return answer(kNoResources);
            }
            void* memory = std::aligned_alloc(4096, (m.length + 4095) / 4096 * 4096);
            std::memset(memory, 0, m.length);
            m.mapped = reinterpret_cast<uint64_t>(memory);
            live_[m.mapped] = m;
            maps_.push_back(m);
            std::vector<uint8_t> out(sizeof(m));
            std::memcpy(out.data(), &m, sizeof(m));
            return answer(STATUS_SUCCESS, out);
        }
        if (e.command() == IOCTL_UNMAP_ADDRESS) {
            unmaps_.push_back(m);
            auto it = live_.find(m.mapped);
            if (it == live_.end() || it->second.address != m.address ||
                it->second.length != m.length) {
                return answer(kInvalidParameter);
            }
            std::free(reinterpret_cast<void*>(m.mapped));
            live_.erase(it);
            return answer(STATUS_SUCCESS);
        }
        return answer(STATUS_INVALID_DEVICE_REQUEST);
    }

    mutable std::mutex mutex_;
    bool refuse_map_ = false;
    std::map<uint64_t, AddressMapping> live_;  // by mapped address
    std::vector<AddressMapping> maps_;
    std::vector<AddressMapping> unmaps_;
};

class GpuMapping : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        adapter = sim::host::add_virtport_adapter();
        fixture = ServiceRequestFixture::attach(adapter);
        kernel = std::make_unique<KernelMappings>(*fixture);
        handle = open_kernel_interface();
        ASSERT_TRUE(handle);
        gpu = GPUDevice::create(handle, 0);
        ASSERT_TRUE(gpu) << log.dump();
    }
    void TearDown() override {
        gpu.reset();
        handle.reset();
        adapter.device->set_handler(nullptr);
        sim::host::remove_virtport_adapter(adapter);
    }

    zelko::testing::LogCapture log;
    std::shared_ptr<sim::gpu::SimGpuMachine> machine = sim::gpu::install();
    sim::host::VirtportAdapter adapter;
    std::shared_ptr<ServiceRequestFixture> fixture;
    std::unique_ptr<KernelMappings> kernel;
    std::shared_ptr<ZelkoHandle> handle;
    std::unique_ptr<GPUDevice> gpu;
};

TEST_F(GpuMapping, OrdinaryMemoryIsRegisteredWholeAndReachesTheDevice) {
    const GPUDeviceMemory m = gpu->map_host_memory(0x10000, 8192, true);
    ASSERT_EQ(kernel->maps().size(), 1u);
    EXPECT_EQ(m.user_address, kernel->maps()[0].mapped);
    EXPECT_EQ(m.physical_address, 0x10000u);
    EXPECT_NE(m.device_address, 0u);
    EXPECT_NE(m.device_address, m.user_address);
    // The device sees the very bytes the service writes.
    auto* user = reinterpret_cast<uint8_t*>(m.user_address);
    user[8191] = 0x5A;
    auto* seen = static_cast<uint8_t*>(machine->host_address(m.device_address, 8192));
    ASSERT_EQ(seen, user);
    EXPECT_EQ(seen[8191], 0x5A);
    EXPECT_EQ(machine->live_registrations(), 1u);

    gpu->unmap_host_memory(0x10000, 8192);
    EXPECT_EQ(machine->live_registrations(), 0u);
    EXPECT_EQ(kernel->live(), 0u);
    EXPECT_EQ(machine->host_address(m.device_address, 1), nullptr);
    EXPECT_FALSE(log.contains("Failed to unmap address")) << log.dump();
}

// A doorbell range of two pages as I/O memory: only its second page is
// registered and answered, and the kernel driver is asked to unmap the
// address it answered, on every path that unmaps.
TEST_F(GpuMapping, MultiPageIoMemoryRegistersItsSecondPageAndUnmapsWhatTheKernelMapped) {
    enum class Path { at_once, queued, destructor };
    for (Path path : {Path::at_once, Path::queued, Path::destructor}) {
        SCOPED_TRACE(static_cast<int>(path));
        const size_t unmaps_before = kernel->unmaps().size();
        const GPUDeviceMemory m = gpu->map_host_memory(0x20000, 8192, false);
        const uint64_t mapped = kernel->maps().back().mapped;
        EXPECT_EQ(m.user_address, mapped + 4096);
        EXPECT_EQ(machine->host_address(m.device_address, 4096),
                  reinterpret_cast<void*>(mapped + 4096));
        EXPECT_EQ(machine->host_address(m.device_address, 4097), nullptr);

        switch (path) {
            case Path::at_once:
                gpu->unmap_host_memory(0x20000, 8192);
                break;
            case Path::queued:
                gpu->queue_unmap(0x20000, 8192);
                gpu->unmap_queued();
                break;
            case Path::destructor:
                gpu->queue_unmap(0x20000, 8192);
                gpu.reset();
                break;
        }
        ASSERT_EQ(kernel->unmaps().size(), unmaps_before + 1);
        EXPECT_EQ(kernel->unmaps().back().mapped, mapped);
        EXPECT_EQ(kernel->unmaps().back().length, 8192u);
        EXPECT_EQ(kernel->live(), 0u);
        EXPECT_EQ(machine->live_registrations(), 0u);
        EXPECT_FALSE(log.contains("Failed to unmap address")) << log.dump();
    }
}

TEST_F(GpuMapping, SinglePageIoMemoryIsRegisteredAtTheMappedAddress) {
    const GPUDeviceMemory m = gpu->map_host_memory(0x30000, 4096, false);
    EXPECT_EQ(m.user_address, kernel->maps().back().mapped);
    EXPECT_NE(machine->host_address(m.device_address, 4096), nullptr);
}

TEST_F(GpuMapping, SameRangeTwiceAnswersTheSameAddressesAndCancelsAQueuedUnmap) {
    const GPUDeviceMemory first = gpu->map_host_memory(0x10000, 4096, true);
    gpu->queue_unmap(0x10000, 4096);
    EXPECT_TRUE(log.has(debug, "GPUDevice: 0x10000~4096 queued for unmapping")) << log.dump();

    const GPUDeviceMemory again = gpu->map_host_memory(0x10000, 4096, true);
    EXPECT_EQ(again.user_address, first.user_address);
    EXPECT_EQ(again.device_address, first.device_address);
    EXPECT_EQ(again.physical_address, 0x10000u);
    EXPECT_TRUE(log.has(debug, "GPUDevice: 0x10000~4096 already mapped")) << log.dump();
    EXPECT_EQ(kernel->maps().size(), 1u);

    gpu->unmap_queued();
    EXPECT_TRUE(kernel->unmaps().empty());
    EXPECT_EQ(machine->live_registrations(), 1u);

    const GPUDeviceMemory other = gpu->map_host_memory(0x10000, 8192, true);
    EXPECT_EQ(other.user_address, 0u);
    EXPECT_EQ(other.device_address, 0u);
    EXPECT_EQ(other.physical_address, 0u);
    EXPECT_TRUE(log.has(err, "GPUDevice: 0x10000~8192 already mapped with different len 4096"))
        << log.dump();
    EXPECT_EQ(kernel->maps().size(), 1u);
}

// A failure on the way leaves neither a kernel mapping nor a registration.
TEST_F(GpuMapping, FailedMappingLeavesNothingBehind) {
    struct Case {
        const char* what;
        const char* entry;  // runtime call that fails, or null: the kernel refuses
        bool ordinary;
        std::vector<std::string> lines;
    } cases[] = {
        {"kernel refuses",
         nullptr,
         true,
         {"Failed to map address, error = 1450", "GPUDevice: failed to mmap 0x40000"}},
        {"registration fails",
         "gpu.host_register",
         true,
         {"Can not register host address: {user}, rc = 42",
          "GPUDevice: failed to register host mem {user}: phy=0x40000, len=8192"}},
        {"device pointer fails",
         "gpu.host_get_device_pointer",
         true,
         {"Failed to get device pointer for: {user}, rc = 42",
          "GPUDevice: failed to register host mem {user}: phy=0x40000, len=8192"}},
        {"registration of I/O memory fails",
         "gpu.host_register",
         false,
         {"Can not register host address: {user}, rc = 42"}},
        {"device pointer of I/O memory fails",
         "gpu.host_get_device_pointer",
         false,
         {"Failed to get device pointer for: {user}, rc = 42"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const size_t maps_before = kernel->maps().size();
        if (c.entry) {
            sim::Faults::fail_call(c.entry, 1, 42);
        } else {
            kernel->refuse_next_map();
        }
        const GPUDeviceMemory m = gpu->map_host_memory(0x40000, 8192, c.ordinary);
        EXPECT_EQ(m.user_address, 0u);
        EXPECT_EQ(m.device_address, 0u);
        EXPECT_EQ(m.physical_address, 0u);
        EXPECT_EQ(kernel->live(), 0u);
        EXPECT_EQ(machine->live_registrations(), 0u);
        if (kernel->maps().size() > maps_before) {
            // Unmapped with the address the kernel answered.
            const uint64_t mapped = kernel->maps().back().mapped;
            EXPECT_EQ(kernel->unmaps().back().mapped, mapped);
            const uint64_t user = c.ordinary ? mapped : mapped + 4096;
            for (std::string line : c.lines) {
                for (size_t at; (at = line.find("{user}")) != std::string::npos;) {
                    line.replace(at, 6, fmt::format("{:#x}", user));
                }
                EXPECT_TRUE(log.has(err, line)) << line << "\n" << log.dump();
            }
        } else {
            for (const auto& line : c.lines) {
                EXPECT_TRUE(log.has(err, line)) << line << "\n" << log.dump();
            }
        }
        // The range maps normally afterwards.
        const GPUDeviceMemory good = gpu->map_host_memory(0x40000, 8192, c.ordinary);
        EXPECT_NE(good.device_address, 0u);
        gpu->unmap_host_memory(0x40000, 8192);
    }
    EXPECT_FALSE(log.contains("Failed to unmap address")) << log.dump();
}

// Queued mappings stay usable until unmap_queued, which unmaps them in
// ascending physical order; with nothing queued it does nothing.
TEST_F(GpuMapping, QueuedUnmapsRunOnlyInUnmapQueued) {
    const GPUDeviceMemory high = gpu->map_host_memory(0x90000, 4096, true);
    const GPUDeviceMemory low = gpu->map_host_memory(0x50000, 4096, true);
    gpu->map_host_memory(0x70000, 4096, true);

    gpu->unmap_queued();
    EXPECT_TRUE(kernel->unmaps().empty());

    gpu->queue_unmap(0x90000, 4096);
    gpu->queue_unmap(0x50000, 4096);
    EXPECT_TRUE(kernel->unmaps().empty());
    EXPECT_EQ(machine->live_registrations(), 3u);
    EXPECT_NE(machine->host_address(high.device_address, 4096), nullptr);

    gpu->unmap_queued();
    const auto unmaps = kernel->unmaps();
    ASSERT_EQ(unmaps.size(), 2u);
    EXPECT_EQ(unmaps[0].address, 0x50000u);
    EXPECT_EQ(unmaps[0].mapped, low.user_address);
    EXPECT_EQ(unmaps[1].address, 0x90000u);
    EXPECT_TRUE(log.has(debug, "GPUDevice: 0x50000~4096 unmapped")) << log.dump();
    EXPECT_TRUE(log.has(debug, "GPUDevice: 0x90000~4096 unmapped")) << log.dump();
    EXPECT_EQ(machine->live_registrations(), 1u);
    EXPECT_EQ(kernel->live(), 1u);

    // Nothing is queued twice: a second run does nothing.
    gpu->unmap_queued();
    EXPECT_EQ(kernel->unmaps().size(), 2u);

    // The destructor leaves the mapping that was never queued to its owner.
    gpu.reset();
    EXPECT_EQ(kernel->live(), 1u);
}

TEST_F(GpuMapping, UnknownAddressChangesNothing) {
    gpu->map_host_memory(0x10000, 4096, true);
    gpu->queue_unmap(0x20000, 4096);
    gpu->unmap_host_memory(0x20000, 4096);
    size_t errors = 0;
    for (const auto& line : log.lines()) {
        errors += line.level == err && line.text == "Physical address not mapped";
    }
    EXPECT_EQ(errors, 2u) << log.dump();
    gpu->unmap_queued();
    EXPECT_TRUE(kernel->unmaps().empty());
    EXPECT_EQ(machine->live_registrations(), 1u);
}

// A range unmapped at once while queued is not unmapped again later, even
// when it has been mapped anew in between.
TEST_F(GpuMapping, UnmappingAQueuedRangeAtOnceDropsItsQueuedUnmap) {
    gpu->map_host_memory(0x10000, 4096, true);
    gpu->queue_unmap(0x10000, 4096);
    gpu->unmap_host_memory(0x10000, 4096);
    const GPUDeviceMemory fresh = gpu->map_host_memory(0x10000, 4096, true);
    ASSERT_NE(fresh.device_address, 0u);

    gpu->unmap_queued();
    EXPECT_EQ(kernel->unmaps().size(), 1u);
    EXPECT_EQ(kernel->live(), 1u);
    EXPECT_EQ(machine->live_registrations(), 1u);
    EXPECT_NE(machine->host_address(fresh.device_address, 4096), nullptr);
}

}  // namespace
