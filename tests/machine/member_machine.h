#pragma once
// The fixture of the tests that drive member drives on zelkonvme through
// virtport's forwarders: the service machine with kernel threads running, a
// clean device tree, and NVMe drives placed one per PCI slot and brought up
// by nvme_bind. Drives are removed after each test.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine.h"
#include "service_machine.h"
#include "sim/common/clock.h"
#include "sim/host/nvme_placement.h"
#include "sim/host/pci.h"
#include "sim/win32/device.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/settings.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/nvme_driver_switch.h"

namespace zelko::e2e {

class MemberMachineTest : public ServiceMachineTest {
  protected:
    void SetUp() override {
        sim::win32::reset_settings();
        sim::win32::clear_device_tree();
        sim::win32::clear_devices();
        sim::host::clear_pci_functions();
        ServiceMachineTest::SetUp();
        use_kernel_threads();
        // The test's thread is one of the machine's: time does not run
        // ahead (through the drivers' queue timers) while it waits for a
        // drive to serve its command.
        registered.emplace();
    }
    void TearDown() override {
        registered.reset();
        use_kernel_threads(false);
        for (auto& drive : drives) {
            drive->controller()->clear_faults();
            drive->remove();
        }
        drives.clear();
        ServiceMachineTest::TearDown();
        sim::win32::clear_device_tree();
        sim::win32::clear_devices();
        sim::host::clear_pci_functions();
    }

    // A member drive of `config` in the next free slot, bound to zelkonvme;
    // answers its queue-pair id.
    uint32_t add_member_drive(const sim::host::NvmeControllerConfig& config) {
        sim::host::NvmePlacementConfig placement;
        placement.address =
            sim::host::pci_address(0, 5 + static_cast<uint32_t>(drives.size()), 0, 0);
        placement.first_device_number = 20 + static_cast<uint32_t>(drives.size());
        auto drive = std::make_shared<sim::host::NvmePlacement>(
            std::make_shared<sim::host::NvmeController>(config), placement);
        drive->install();
        drives.push_back(drive);
        EXPECT_EQ(nvme_bind(config.subsystem_nqn), 0) << log.dump();
        PciNvmeInfo info{};
        std::strncpy(info.nqn, config.subsystem_nqn.c_str(), sizeof info.nqn - 1);
        EXPECT_EQ(ioctl_query_pci_nvme(handle_, &info), 0) << debug_output() << log.dump();
        return info.pd_qp_id;
    }

    // A read or write of `length` bytes at `offset` through the drivers'
    // internal I/O request.
    int internal_io(uint32_t id, uint32_t request, uint64_t offset, const void* data,
                    size_t length) {
        InternalIoParams params{};
        params.pd_qp_id = id;
        params.request = request;
        params.data = reinterpret_cast<uintptr_t>(data);
        params.offset = offset;
        params.length = length;
        return ioctl_pci_internal_io(handle_, params);
    }

    zelko::testing::TempRoot root;
    zelko::testing::LogCapture log;
    std::vector<std::shared_ptr<sim::host::NvmePlacement>> drives;
    std::optional<sim::Clock::Thread> registered;
};

}  // namespace zelko::e2e
