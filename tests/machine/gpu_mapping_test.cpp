// Host memory mapped for the GPU, end to end: GPUDevice asks the loaded
// virtual miniport to map simulated physical memory (the export driver's DMA
// memory) into the service process, and the simulated GPU registers that
// mapping. Failures the driver would not give on its own are injected.
#include <sys/mman.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine.h"
#include "service_machine.h"
#include "sim/gpu/sim_gpu.h"
#include "testing/log_capture.h"
#include "zelkoserver/gpu/gpu_device.h"

namespace zelko::e2e {
namespace {

using spdlog::level::debug;
using spdlog::level::err;

constexpr uint32_t kPage = 4096;
constexpr int64_t kInsufficientResources = 0xC000009A;

std::string hex(uint64_t value) {
    return fmt::format("{:#x}", value);
}

// Whether [address, address + length) is a shared mapping (a view of the
// simulated memory) in this process. Once a view is unmapped, any other
// mapping of the process (an allocator's private pages) may take its place,
// so mere presence of a mapping proves nothing.
bool mapped_here(uint64_t address, size_t length) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    uint64_t covered = address;
    const uint64_t end = address + length;
    while (std::getline(maps, line)) {
        uint64_t first = 0;
        uint64_t last = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%" SCNx64 "-%" SCNx64 " %4s", &first, &last, perms) != 3) {
            continue;
        }
        if (first <= covered && covered < last && perms[3] == 's') {
            covered = last;
        }
    }
    return covered >= end;
}

class GpuMapping : public ServiceMachineTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ServiceMachineTest::SetUp());
        gpu = GPUDevice::create(handle_, 0);
        ASSERT_TRUE(gpu) << log.dump();
    }
    void TearDown() override {
        gpu.reset();
        ServiceMachineTest::TearDown();
    }

    // A physical address `offset` bytes into the simulated DMA memory.
    static uint64_t phys(uint64_t offset) { return physical_base() + offset; }

    static size_t maps() { return service_maps_made().size(); }
    static size_t unmaps() { return service_unmaps_done().size(); }

    zelko::testing::LogCapture log;
    std::shared_ptr<sim::gpu::SimGpuMachine> machine = sim::gpu::install();
    std::unique_ptr<GPUDevice> gpu;
};

TEST_F(GpuMapping, OrdinaryMemoryIsRegisteredWholeAndReachesTheDevice) {
    const uint64_t physical = phys(0x10000);
    const GPUDeviceMemory m = gpu->map_host_memory(physical, 8192, true);
    const auto made = service_maps_made();
    ASSERT_EQ(made.size(), 1u) << log.dump();
    EXPECT_EQ(made[0].physical, physical);
    EXPECT_EQ(made[0].length, 8192u);
    EXPECT_EQ(m.user_address, made[0].mapped);
    EXPECT_EQ(m.physical_address, physical);
    EXPECT_NE(m.device_address, 0u);
    EXPECT_NE(m.device_address, m.user_address);
    // The service's mapping, the kernel's view and the device see the same bytes.
    auto* user = reinterpret_cast<uint8_t*>(m.user_address);
    user[8191] = 0x5A;
    uint8_t in_kernel = 0;
    kernel_read(physical + 8191, &in_kernel, 1);
    EXPECT_EQ(in_kernel, 0x5A);
    const uint8_t from_kernel = 0xA5;
    kernel_write(physical, &from_kernel, 1);
    EXPECT_EQ(user[0], 0xA5);
    auto* seen = static_cast<uint8_t*>(machine->host_address(m.device_address, 8192));
    ASSERT_EQ(seen, user);
    EXPECT_EQ(seen[8191], 0x5A);
    EXPECT_EQ(machine->live_registrations(), 1u);

    gpu->unmap_host_memory(physical, 8192);
    EXPECT_EQ(machine->live_registrations(), 0u);
    EXPECT_EQ(service_mappings(), 0u);
    EXPECT_FALSE(mapped_here(m.user_address, 8192));  // really unmapped
    EXPECT_EQ(machine->host_address(m.device_address, 1), nullptr);
    EXPECT_FALSE(log.contains("Failed to unmap address")) << log.dump();
}

// A doorbell range of two pages as I/O memory: only its second page is
// registered and answered, and the driver is asked to unmap the address it
// answered, on every path that unmaps. The driver refuses any other address,
// so a wrong one leaves the mapping behind.
TEST_F(GpuMapping, MultiPageIoMemoryRegistersItsSecondPageAndUnmapsWhatTheDriverMapped) {
    const uint64_t physical = phys(0x20000);
    const uint8_t doorbell = 0x3C;
    kernel_write(physical + kPage, &doorbell, 1);
    enum class Path { at_once, queued, destructor };
    for (Path path : {Path::at_once, Path::queued, Path::destructor}) {
        SCOPED_TRACE(static_cast<int>(path));
        const size_t unmaps_before = unmaps();
        const GPUDeviceMemory m = gpu->map_host_memory(physical, 8192, false);
        ASSERT_NE(m.device_address, 0u) << log.dump();
        const uint64_t mapped = service_maps_made().back().mapped;
        EXPECT_EQ(m.user_address, mapped + kPage);
        EXPECT_EQ(*reinterpret_cast<uint8_t*>(m.user_address), doorbell);
        EXPECT_EQ(machine->host_address(m.device_address, kPage),
                  reinterpret_cast<void*>(mapped + kPage));
        EXPECT_EQ(machine->host_address(m.device_address, kPage + 1), nullptr);

        switch (path) {
            case Path::at_once:
                gpu->unmap_host_memory(physical, 8192);
                break;
            case Path::queued:
                gpu->queue_unmap(physical, 8192);
                gpu->unmap_queued();
                break;
            case Path::destructor:
                gpu->queue_unmap(physical, 8192);
                gpu.reset();
                break;
        }
        const auto done = service_unmaps_done();
        ASSERT_EQ(done.size(), unmaps_before + 1) << log.dump();
        EXPECT_EQ(done.back().mapped, mapped);
        EXPECT_EQ(done.back().physical, physical);
        EXPECT_EQ(done.back().length, 8192u);
        EXPECT_EQ(service_mappings(), 0u);
        EXPECT_FALSE(mapped_here(mapped, 8192));
        EXPECT_EQ(machine->live_registrations(), 0u);
        EXPECT_FALSE(log.contains("Failed to unmap address")) << log.dump();
    }
}

TEST_F(GpuMapping, SinglePageIoMemoryIsRegisteredAtTheMappedAddress) {
    const GPUDeviceMemory m = gpu->map_host_memory(phys(0x30000), kPage, false);
    EXPECT_EQ(m.user_address, service_maps_made().back().mapped);
    EXPECT_NE(machine->host_address(m.device_address, kPage), nullptr);
}

TEST_F(GpuMapping, SameRangeTwiceAnswersTheSameAddressesAndCancelsAQueuedUnmap) {
    const uint64_t physical = phys(0x10000);
    const GPUDeviceMemory first = gpu->map_host_memory(physical, kPage, true);
    gpu->queue_unmap(physical, kPage);
    EXPECT_TRUE(log.has(debug, "GPUDevice: " + hex(physical) + "~4096 queued for unmapping"))
        << log.dump();

    const GPUDeviceMemory again = gpu->map_host_memory(physical, kPage, true);
    EXPECT_EQ(again.user_address, first.user_address);
    EXPECT_EQ(again.device_address, first.device_address);
    EXPECT_EQ(again.physical_address, physical);
    EXPECT_TRUE(log.has(debug, "GPUDevice: " + hex(physical) + "~4096 already mapped"))
        << log.dump();
    EXPECT_EQ(maps(), 1u);

    gpu->unmap_queued();
    EXPECT_EQ(unmaps(), 0u);
    EXPECT_EQ(service_mappings(), 1u);
    EXPECT_EQ(machine->live_registrations(), 1u);

    const GPUDeviceMemory other = gpu->map_host_memory(physical, 8192, true);
    EXPECT_EQ(other.user_address, 0u);
    EXPECT_EQ(other.device_address, 0u);
    EXPECT_EQ(other.physical_address, 0u);
    EXPECT_TRUE(log.has(
        err, "GPUDevice: " + hex(physical) + "~8192 already mapped with different len 4096"))
        << log.dump();
    EXPECT_EQ(maps(), 1u);
    EXPECT_EQ(service_mappings(), 1u);
}

// A failure on the way leaves neither a driver mapping nor a registration.
TEST_F(GpuMapping, FailedMappingLeavesNothingBehind) {
    const uint64_t physical = phys(0x40000);
    struct Case {
        const char* what;
        const char* entry;  // the call that fails
        int64_t code;
        bool ordinary;
        std::vector<std::string> lines;
    } cases[] = {
        {"driver refuses",
         "zelko_map_address",
         kInsufficientResources,
         true,
         {"Failed to map address, error = 1450", "GPUDevice: failed to mmap {phys}"}},
        {"registration fails",
         "gpu.host_register",
         42,
         true,
         {"Can not register host address: {user}, rc = 42",
          "GPUDevice: failed to register host mem {user}: phy={phys}, len=8192"}},
        {"device pointer fails",
         "gpu.host_get_device_pointer",
         42,
         true,
         {"Failed to get device pointer for: {user}, rc = 42",
          "GPUDevice: failed to register host mem {user}: phy={phys}, len=8192"}},
        {"registration of I/O memory fails",
         "gpu.host_register",
         42,
         false,
         {"Can not register host address: {user}, rc = 42"}},
        {"device pointer of I/O memory fails",
         "gpu.host_get_device_pointer",
         42,
         false,
         {"Failed to get device pointer for: {user}, rc = 42"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const size_t maps_before = maps();
        const size_t unmaps_before = unmaps();
        sim::Faults::fail_call(c.entry, 1, c.code);
        const GPUDeviceMemory m = gpu->map_host_memory(physical, 8192, c.ordinary);
        EXPECT_EQ(m.user_address, 0u);
        EXPECT_EQ(m.device_address, 0u);
        EXPECT_EQ(m.physical_address, 0u);
        EXPECT_EQ(service_mappings(), 0u);
        EXPECT_EQ(machine->live_registrations(), 0u);
        std::string user = "{user}";
        if (maps() > maps_before) {
            // Unmapped with the address the driver answered.
            const auto made = service_maps_made().back();
            ASSERT_EQ(unmaps(), unmaps_before + 1);
            EXPECT_EQ(service_unmaps_done().back().mapped, made.mapped);
            EXPECT_FALSE(mapped_here(made.mapped, 8192));
            user = hex(c.ordinary ? made.mapped : made.mapped + kPage);
        }
        for (std::string line : c.lines) {
            line = std::regex_replace(line, std::regex("\\{user\\}"), user);
            line = std::regex_replace(line, std::regex("\\{phys\\}"), hex(physical));
            EXPECT_TRUE(log.has(err, line)) << line << "\n" << log.dump();
        }
        // The range maps normally afterwards.
        const GPUDeviceMemory good = gpu->map_host_memory(physical, 8192, c.ordinary);
        EXPECT_NE(good.device_address, 0u) << log.dump();
        gpu->unmap_host_memory(physical, 8192);
        EXPECT_EQ(service_mappings(), 0u);
    }
    EXPECT_FALSE(log.contains("Failed to unmap address")) << log.dump();
}

// Queued mappings stay usable until unmap_queued, which unmaps them in
// ascending physical order; with nothing queued it does nothing.
TEST_F(GpuMapping, QueuedUnmapsRunOnlyInUnmapQueued) {
    const uint64_t high_phys = phys(0x90000);
    const uint64_t low_phys = phys(0x50000);
    const GPUDeviceMemory high = gpu->map_host_memory(high_phys, kPage, true);
    const GPUDeviceMemory low = gpu->map_host_memory(low_phys, kPage, true);
    gpu->map_host_memory(phys(0x70000), kPage, true);

    gpu->unmap_queued();
    EXPECT_EQ(unmaps(), 0u);

    gpu->queue_unmap(high_phys, kPage);
    gpu->queue_unmap(low_phys, kPage);
    EXPECT_EQ(unmaps(), 0u);
    EXPECT_EQ(machine->live_registrations(), 3u);
    EXPECT_NE(machine->host_address(high.device_address, kPage), nullptr);
    EXPECT_TRUE(mapped_here(high.user_address, kPage));

    gpu->unmap_queued();
    const auto done = service_unmaps_done();
    ASSERT_EQ(done.size(), 2u) << log.dump();
    EXPECT_EQ(done[0].physical, low_phys);
    EXPECT_EQ(done[0].mapped, low.user_address);
    EXPECT_EQ(done[1].physical, high_phys);
    EXPECT_EQ(done[1].mapped, high.user_address);
    EXPECT_TRUE(log.has(debug, "GPUDevice: " + hex(low_phys) + "~4096 unmapped")) << log.dump();
    EXPECT_TRUE(log.has(debug, "GPUDevice: " + hex(high_phys) + "~4096 unmapped")) << log.dump();
    EXPECT_EQ(machine->live_registrations(), 1u);
    EXPECT_EQ(service_mappings(), 1u);

    // Nothing is queued twice: a second run does nothing.
    gpu->unmap_queued();
    EXPECT_EQ(unmaps(), 2u);

    // The destructor leaves the mapping that was never queued to its owner.
    gpu.reset();
    EXPECT_EQ(service_mappings(), 1u);
}

TEST_F(GpuMapping, UnknownAddressChangesNothing) {
    gpu->map_host_memory(phys(0x10000), kPage, true);
    gpu->queue_unmap(phys(0x20000), kPage);
    gpu->unmap_host_memory(phys(0x20000), kPage);
    size_t errors = 0;
    for (const auto& line : log.lines()) {
        errors += line.level == err && line.text == "Physical address not mapped";
    }
    EXPECT_EQ(errors, 2u) << log.dump();
    gpu->unmap_queued();
    EXPECT_EQ(unmaps(), 0u);
    EXPECT_EQ(service_mappings(), 1u);
    EXPECT_EQ(machine->live_registrations(), 1u);
}

// A range unmapped at once while queued is not unmapped again later, even
// when it has been mapped anew in between.
TEST_F(GpuMapping, UnmappingAQueuedRangeAtOnceDropsItsQueuedUnmap) {
    const uint64_t physical = phys(0x10000);
    gpu->map_host_memory(physical, kPage, true);
    gpu->queue_unmap(physical, kPage);
    gpu->unmap_host_memory(physical, kPage);
    const GPUDeviceMemory fresh = gpu->map_host_memory(physical, kPage, true);
    ASSERT_NE(fresh.device_address, 0u);

    gpu->unmap_queued();
    EXPECT_EQ(unmaps(), 1u);
    EXPECT_EQ(service_mappings(), 1u);
    EXPECT_EQ(machine->live_registrations(), 1u);
    EXPECT_NE(machine->host_address(fresh.device_address, kPage), nullptr);
    EXPECT_TRUE(mapped_here(fresh.user_address, kPage));
}

}  // namespace
}  // namespace zelko::e2e
