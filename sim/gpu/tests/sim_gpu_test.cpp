#include "sim/gpu/sim_gpu.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"

namespace {

using sim::gpu::GpuConfig;

class SimGpu : public ::testing::Test {
  protected:
    void SetUp() override { sim::Faults::reset(); }

    std::shared_ptr<sim::gpu::SimGpuMachine> machine = sim::gpu::install();
    std::shared_ptr<GpuRuntime> rt = gpu_runtime();
    std::shared_ptr<GpuManagement> mgmt = gpu_management();
};

TEST_F(SimGpu, DefaultMachineHasOneGpuOfComputeCapability86) {
    EXPECT_EQ(machine->device_count(), 1);
    GpuProperties p;
    ASSERT_EQ(rt->get_device_properties(0, p), 0);
    EXPECT_EQ(p.major, 8);
    EXPECT_EQ(p.minor, 6);
    EXPECT_EQ(p.multiprocessor_count, 84);
    EXPECT_EQ(p.pci_bus, 0x65);
    EXPECT_NE(rt->get_device_properties(1, p), 0);
    EXPECT_NE(rt->set_device(1), 0);

    int version = 0;
    ASSERT_EQ(rt->driver_get_version(version), 0);
    EXPECT_EQ(version, 12040);
    size_t stack = 0;
    ASSERT_EQ(rt->device_get_limit(DeviceLimit::stack_size, stack), 0);
    EXPECT_EQ(stack, 1024u);
}

TEST_F(SimGpu, MachineWithoutGpuHasNoDevice) {
    auto empty = sim::gpu::install({});
    EXPECT_EQ(gpu_runtime()->set_device(0), sim::gpu::kNoDevice);
}

// Host memory registered as mapped gets a device address of its own; the
// device address leads back to the same bytes, and neither kind of address is
// accepted where the other belongs.
TEST_F(SimGpu, RegisteredHostMemoryGetsADistinctDeviceAddress) {
    ASSERT_EQ(rt->set_device_flags(kDeviceMapHost), 0);
    std::vector<uint8_t> host(8192, 0);
    ASSERT_EQ(rt->host_register(host.data(), host.size(), kHostRegisterMapped), 0);
    DevicePtr device = 0;
    ASSERT_EQ(rt->host_get_device_pointer(device, host.data() + 100), 0);
    EXPECT_NE(device, reinterpret_cast<DevicePtr>(host.data() + 100));

    auto* seen = static_cast<uint8_t*>(machine->host_address(device, 16));
    ASSERT_EQ(seen, host.data() + 100);
    seen[0] = 0xAB;
    EXPECT_EQ(host[100], 0xAB);
    // The range ends where the registration ends.
    EXPECT_EQ(machine->host_address(device - 100 + 8192 - 8, 8), host.data() + 8192 - 8);
    EXPECT_EQ(machine->host_address(device - 100 + 8192 - 8, 9), nullptr);

    // A host pointer is no device address, a device address no host pointer.
    const auto as_device = reinterpret_cast<DevicePtr>(host.data());
    EXPECT_EQ(machine->host_address(as_device, 1), nullptr);
    EXPECT_EQ(rt->mem_free(as_device), sim::gpu::kInvalidValue);
    EXPECT_EQ(rt->pointer_get_p2p_tokens(as_device), sim::gpu::kInvalidValue);
    EXPECT_EQ(rt->host_unregister(reinterpret_cast<void*>(device)),
              sim::gpu::kHostMemoryNotRegistered);
    DevicePtr again = 0;
    EXPECT_NE(rt->host_get_device_pointer(again, reinterpret_cast<void*>(device)), 0);

    // Overlapping registrations are refused; unregistering forgets the range.
    EXPECT_EQ(rt->host_register(host.data() + 4096, 4096, kHostRegisterMapped),
              sim::gpu::kHostMemoryAlreadyRegistered);
    EXPECT_EQ(machine->live_registrations(), 1u);
    ASSERT_EQ(rt->host_unregister(host.data()), 0);
    EXPECT_EQ(machine->live_registrations(), 0u);
    EXPECT_EQ(machine->host_address(device, 1), nullptr);
    EXPECT_EQ(rt->host_unregister(host.data()), sim::gpu::kHostMemoryNotRegistered);
}

TEST_F(SimGpu, MappedHostMemoryNeedsTheMapHostFlagAndTheMappedRegistration) {
    std::vector<uint8_t> host(4096);
    ASSERT_EQ(rt->host_register(host.data(), host.size(), kHostRegisterMapped), 0);
    DevicePtr device = 0;
    EXPECT_EQ(rt->host_get_device_pointer(device, host.data()), sim::gpu::kNotMapped);
    ASSERT_EQ(rt->host_unregister(host.data()), 0);

    ASSERT_EQ(rt->set_device_flags(kDeviceMapHost), 0);
    ASSERT_EQ(rt->host_register(host.data(), host.size(), kHostRegisterPortable), 0);
    EXPECT_EQ(rt->host_get_device_pointer(device, host.data()), sim::gpu::kNotMapped);
}

TEST_F(SimGpu, DeviceMemoryAndSymbolsLiveInDeviceAddressSpace) {
    DevicePtr a = 0;
    DevicePtr b = 0;
    ASSERT_EQ(rt->mem_alloc(a, 1024), 0);
    ASSERT_EQ(rt->mem_alloc(b, 1024), 0);
    EXPECT_EQ(machine->live_allocations(), 2u);
    // Just past an allocation is not inside the next one.
    EXPECT_EQ(machine->host_address(a + 1024, 1), nullptr);
    EXPECT_EQ(rt->pointer_get_p2p_tokens(a + 8), 0);

    DevicePtr list = 0;
    ASSERT_EQ(rt->get_symbol_address(DeviceSymbol::cc_event_list, list), 0);
    DevicePtr same = 0;
    ASSERT_EQ(rt->get_symbol_address(DeviceSymbol::cc_event_list, same), 0);
    EXPECT_EQ(list, same);
    auto* bytes = static_cast<uint8_t*>(machine->host_address(list, 65536));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[65535], 0);
    EXPECT_EQ(machine->host_address(list, 65537), nullptr);
    // A symbol is not device memory of the caller's to free.
    EXPECT_EQ(rt->mem_free(list), sim::gpu::kInvalidValue);

    EXPECT_EQ(rt->mem_free(a), 0);
    EXPECT_EQ(rt->mem_free(a), sim::gpu::kInvalidValue);
    EXPECT_EQ(rt->mem_free(b), 0);
    EXPECT_EQ(machine->live_allocations(), 0u);

    DevicePtr huge = 0;
    EXPECT_EQ(rt->mem_alloc(huge, (24ull << 30) + 1), sim::gpu::kOutOfMemory);
    EXPECT_EQ(rt->mem_alloc(huge, 0), sim::gpu::kInvalidValue);
}

TEST_F(SimGpu, PrimaryContextCountsRetainsAndRefusesAnExtraRelease) {
    int device = -1;
    ASSERT_EQ(rt->device_get(0, device), 0);
    EXPECT_EQ(rt->primary_ctx_retain(device), 0);
    EXPECT_EQ(rt->primary_ctx_retain(device), 0);
    EXPECT_EQ(machine->primary_ctx_refs(0), 2);
    EXPECT_EQ(rt->primary_ctx_release(device), 0);
    EXPECT_EQ(rt->primary_ctx_release(device), 0);
    EXPECT_EQ(machine->primary_ctx_refs(0), 0);
    EXPECT_NE(rt->primary_ctx_release(device), 0);
}

TEST_F(SimGpu, CurrentDeviceIsPerThread) {
    GpuConfig second;
    second.stack_size = 2048;
    machine = sim::gpu::install({GpuConfig{}, second});
    rt = gpu_runtime();
    ASSERT_EQ(rt->set_device(1), 0);
    std::thread other([&] {
        size_t stack = 0;
        ASSERT_EQ(rt->device_get_limit(DeviceLimit::stack_size, stack), 0);
        EXPECT_EQ(stack, 1024u);  // device 0: this thread chose none
    });
    other.join();
    size_t stack = 0;
    ASSERT_EQ(rt->device_get_limit(DeviceLimit::stack_size, stack), 0);
    EXPECT_EQ(stack, 2048u);
    ASSERT_EQ(rt->device_set_limit(DeviceLimit::stack_size, 4096), 0);
    EXPECT_EQ(machine->stack_limit(1), 4096u);
    EXPECT_EQ(machine->stack_limit(0), 1024u);
}

// The k-th call of an operation fails with the armed code and changes nothing.
TEST_F(SimGpu, ArmedCallsFailWithTheirCodeAndChangeNothing) {
    std::vector<uint8_t> host(4096);
    ASSERT_EQ(rt->set_device_flags(kDeviceMapHost), 0);

    sim::Faults::fail_call("gpu.host_register", 2, 77);
    EXPECT_EQ(rt->host_register(host.data(), 2048, kHostRegisterMapped), 0);
    EXPECT_EQ(rt->host_register(host.data() + 2048, 2048, kHostRegisterMapped), 77);
    EXPECT_EQ(machine->live_registrations(), 1u);
    EXPECT_EQ(rt->host_register(host.data() + 2048, 2048, kHostRegisterMapped), 0);

    sim::Faults::fail_call("gpu.host_unregister", 1, 78);
    EXPECT_EQ(rt->host_unregister(host.data()), 78);
    EXPECT_EQ(machine->live_registrations(), 2u);

    sim::Faults::fail_call("gpu.primary_ctx_retain", 1, 79);
    EXPECT_EQ(rt->primary_ctx_retain(0), 79);
    EXPECT_EQ(machine->primary_ctx_refs(0), 0);

    sim::Faults::fail_call("gpu.mem_alloc", 1, 80);
    DevicePtr p = 0;
    EXPECT_EQ(rt->mem_alloc(p, 64), 80);
    EXPECT_EQ(machine->live_allocations(), 0u);
    EXPECT_EQ(sim::Faults::calls("gpu.mem_alloc"), 1u);

    sim::Faults::fail_call("gpu_management.set_locked_clocks", 1, 81);
    ManagedGpu managed;
    ASSERT_EQ(mgmt->device_by_uuid("GPU-5a316b0e-209c-4d11-8a73-006500000001", managed), 0);
    EXPECT_EQ(mgmt->set_locked_clocks(managed, 900, 900), 81);
    EXPECT_FALSE(machine->locked_clocks(0).has_value());
    EXPECT_NE(rt->error_string(77).find("77"), std::string::npos);
}

TEST_F(SimGpu, ManagementFindsTheGpuByUuidAndKeepsItsSettings) {
    ManagedGpu managed;
    EXPECT_EQ(mgmt->device_by_uuid("GPU-00000000-0000-0000-0000-000000000000", managed),
              sim::gpu::kMgmtNotFound);
    ASSERT_EQ(mgmt->device_by_uuid("GPU-5a316b0e-209c-4d11-8a73-006500000001", managed), 0);

    unsigned mhz = 0;
    ASSERT_EQ(mgmt->get_clock(managed, GpuClock::sm, mhz), 0);
    EXPECT_EQ(mhz, 1410u);
    ASSERT_EQ(mgmt->set_locked_clocks(managed, 1200, 1200), 0);
    ASSERT_EQ(mgmt->get_clock(managed, GpuClock::sm, mhz), 0);
    EXPECT_EQ(mhz, 1200u);
    EXPECT_EQ(mgmt->set_locked_clocks(managed, 1300, 1200), sim::gpu::kMgmtInvalidArgument);

    ASSERT_EQ(mgmt->set_compute_mode(managed, GpuComputeMode::exclusive_process), 0);
    EXPECT_EQ(machine->config(0).compute_mode, GpuComputeMode::exclusive_process);

    GpuDriverModel current{};
    GpuDriverModel pending{};
    ASSERT_EQ(mgmt->set_driver_model(managed, GpuDriverModel::mcdm, true), 0);
    ASSERT_EQ(mgmt->get_driver_model(managed, current, pending), 0);
    EXPECT_EQ(current, GpuDriverModel::wdm);  // until the next boot
    EXPECT_EQ(pending, GpuDriverModel::mcdm);

    EXPECT_EQ(mgmt->get_clock(ManagedGpu{}, GpuClock::sm, mhz), sim::gpu::kMgmtInvalidArgument);
}

}  // namespace
