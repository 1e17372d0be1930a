// A member drive taken over by the service: nvme_bind moves the controller
// to zelkonvme, whose adapter brings it up and registers it; the service
// finds the record through virtport; unbinding and pulling the controller
// take it away again.
#include <windows.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "machine.h"
#include "service_machine.h"
#include "service_params.h"
#include "sim/common/phys_memory.h"
#include "sim/common/register_hook.h"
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
namespace {

constexpr char kNqn[] = "nqn.2026-01.com.example:member-1";

// Each test gets one drive that is installed but not yet bound, so every test calls nvme_bind
// itself. The drive is held through a shared_ptr that a test may reset early, and TearDown allows
// for that.
class MemberDriveTest : public ServiceMachineTest {
  protected:
    void SetUp() override {
        // The simulated settings, device tree, devices and PCI functions live outside the fixture.
        // They are emptied before the base SetUp so that the service machine starts without
        // leftovers from an earlier test.
        sim::win32::reset_settings();
        sim::win32::clear_device_tree();
        sim::win32::clear_devices();
        sim::host::clear_pci_functions();
        ServiceMachineTest::SetUp();
        sim::host::NvmeControllerConfig config;
        config.subsystem_nqn = kNqn;
        config.serial = "MEMBER1";
        // The ull suffix makes the product 64-bit: 1,000,000,000 sectors of 512 bytes are
        // 512,000,000,000 bytes, which 32 bits cannot hold.
        config.namespaces[0].size_bytes = 1000000000ull * 512;
        sim::host::NvmePlacementConfig placement;
        placement.address = sim::host::pci_address(0, 5, 0, 0);
        placement.first_device_number = 20;
        drive = std::make_shared<sim::host::NvmePlacement>(
            std::make_shared<sim::host::NvmeController>(config), placement);
        drive->install();
    }
    void TearDown() override {
        // Null when the test has already pulled and dropped the drive. Otherwise the controller
        // goes while the service machine is still up, before the base TearDown.
        if (drive) {
            drive->remove();
            drive.reset();
        }
        ServiceMachineTest::TearDown();
        sim::win32::clear_device_tree();
        sim::win32::clear_devices();
        sim::host::clear_pci_functions();
    }

    int query(PciNvmeInfo* info) {
        // The NQN is the lookup key and the rest of the record is the answer. Clearing it first
        // keeps an earlier query's values from passing as the result of this one.
        std::memset(info, 0, sizeof *info);
        std::strcpy(info->nqn, kNqn);
        return ioctl_query_pci_nvme(handle_, info);
    }

    zelko::testing::TempRoot root;
    zelko::testing::LogCapture log;
    std::shared_ptr<sim::host::NvmePlacement> drive;
};

TEST_F(MemberDriveTest, BindStartsTheAdapterAndTheServiceFindsTheRecord) {
    PciNvmeInfo info;
    // The lookup has to fail before the bind, or the success further down would not prove that
    // binding registered the drive.
    EXPECT_NE(query(&info), 0);
    ASSERT_EQ(nvme_bind(kNqn), 0) << log.dump();
    EXPECT_EQ(member_adapter_count(), 1u);
    EXPECT_TRUE(drive->disk_paths().empty());
    ASSERT_EQ(query(&info), 0) << debug_output();
    // 1,000,000,000 sectors less the 64 MiB reserve.
    EXPECT_EQ(info.capacity, 999868928u);
    EXPECT_STREQ(info.nqn, kNqn);
    auto face = drive->register_face();
    ASSERT_NE(face, nullptr);
    EXPECT_EQ(info.bar0_phys, face->bar());
    EXPECT_EQ(info.pd_qp_id, 0u);
    EXPECT_EQ(info.valid, 1u);
    EXPECT_TRUE(qp_id_allocated(0));
}

TEST_F(MemberDriveTest, UnbindShutsTheControllerDownAndTheDisksReturn) {
    ASSERT_EQ(nvme_bind(kNqn), 0) << log.dump();
    // The register face has to be fetched while the drive is bound, since register_face() answers
    // null once the unbind is done.
    auto face = drive->register_face();
    ASSERT_NE(face, nullptr);
    // The values the driver writes to CC on the way out.
    std::vector<uint32_t> cc_written;
    const auto cc = face->bar() + 0x14;
    const uint64_t watch = sim::phys::watch_registers([&](sim::phys::Address a, unsigned) {
        // Other registers are written during the unbind too, so only accesses to CC are kept. The
        // value is read back from the register because the callback receives just the address and
        // a width.
        if (a == cc) {
            cc_written.push_back(static_cast<uint32_t>(sim::phys::read(cc, 4).value_or(0)));
        }
    });
    ASSERT_EQ(nvme_unbind(kNqn), 0) << log.dump();
    sim::phys::unwatch_registers(watch);
    // A normal shutdown notification (SHN 01b), then disabled.
    ASSERT_EQ(cc_written.size(), 2u);
    // The mask 0xC001 keeps SHN (bits 15:14) and EN (bit 0). 0x4001 is SHN 01b with the controller
    // still enabled; 0x4000 is the same SHN with EN cleared.
    EXPECT_EQ(cc_written[0] & 0xC001u, 0x4001u);
    EXPECT_EQ(cc_written[1] & 0xC001u, 0x4000u);
    EXPECT_EQ(member_adapter_count(), 0u);
    EXPECT_EQ(drive->register_face(), nullptr);
    PciNvmeInfo info;
    EXPECT_NE(query(&info), 0);
    EXPECT_FALSE(qp_id_allocated(0));
    EXPECT_EQ(drive->disk_paths().size(), 1u);
}

TEST_F(MemberDriveTest, APulledControllerIsASurpriseRemoval) {
    ASSERT_EQ(nvme_bind(kNqn), 0) << log.dump();
    PciNvmeInfo info;
    ASSERT_EQ(query(&info), 0);
    // Pulled with no nvme_unbind before it, so the adapter, the record and queue-pair id 0 must
    // all be released by the removal alone.
    drive->remove();
    EXPECT_EQ(member_adapter_count(), 0u);
    EXPECT_NE(query(&info), 0);
    EXPECT_FALSE(qp_id_allocated(0));
    // Nothing touched the vanished registers.
    EXPECT_TRUE(sim::phys::take_errors().empty());
    // Leaves the pointer null so that TearDown does not remove the drive a second time.
    drive.reset();
}

TEST_F(MemberDriveTest, MembersAreReferencedWhileTheirGroupLives) {
    ASSERT_EQ(nvme_bind(kNqn), 0) << log.dump();
    void* member = member_device(0);
    ASSERT_NE(member, nullptr);
    // The driver stack holds references of its own, so the checks compare against this count and
    // not a fixed number.
    const long before = reference_count(member);
    // Shift binds tighter than or, so the list holds the single value 1 and the group gets one
    // member.
    ASSERT_EQ(ioctl_dg_create(handle_, dg_params(0, 4, {0u << 16 | 1})), 0);
    EXPECT_EQ(group(0).member_count, 1u);
    EXPECT_EQ(reference_count(member), before + 1);
    ASSERT_EQ(ioctl_dg_destroy(handle_, 0), 0);
    EXPECT_EQ(reference_count(member), before);
}

TEST_F(MemberDriveTest, MemberDriveCommandsServedByTheDriver) {
    ASSERT_EQ(nvme_bind(kNqn), 0) << log.dump();
    PciNvmeInfo info;
    ASSERT_EQ(query(&info), 0);
    EXPECT_EQ(info.capacity, 999868928u);
    EXPECT_STREQ(info.nqn, kNqn);
    PciNvmeInfo unknown{};
    std::strcpy(unknown.nqn, "nqn.2024-01.org.example:nobody");
    EXPECT_EQ(ioctl_query_pci_nvme(handle_, &unknown), -12);

    EXPECT_EQ(ioctl_forcekmem_set(handle_, kNqn), 0);
    EXPECT_TRUE(force_kmem(kNqn));
    // The same unknown NQN yields -5 here but -12 from the query above, so callers cannot expect
    // one common code.
    EXPECT_EQ(ioctl_forcekmem_set(handle_, "nqn.2024-01.org.example:nobody"), -5);

    // The member holds id 0.
    EXPECT_EQ(ioctl_alloc_pd_qp_id(handle_), 1);
    EXPECT_EQ(ioctl_alloc_pd_qp_id(handle_), 2);
    EXPECT_TRUE(qp_id_allocated(2));
    EXPECT_EQ(ioctl_free_pd_qp_id(handle_, 2), 0);
    EXPECT_FALSE(qp_id_allocated(2));
    EXPECT_EQ(ioctl_free_pd_qp_id(handle_, 32), -5);

    EXPECT_EQ(ioctl_dblfw_setup(handle_, DblFwSetupParams{{0, 7, 0}}), 0);
    EXPECT_EQ(ioctl_dblfw_clear(handle_, 0), 0);
    EXPECT_EQ(ioctl_dblfw_clear(handle_, 0), 0);  // whatever the driver side did

    std::string version;
    ASSERT_EQ(ioctl_get_driver_version(handle_, version), 0);
    EXPECT_EQ(version, "1.2.6-164");
    TestInfo counters{};
    EXPECT_EQ(ioctl_get_test_info(handle_, &counters), 0);
    // This call returns the processor count itself, not a status, so 4 is the answer and not an
    // error.
    EXPECT_EQ(ioctl_get_cpu_nr(handle_), 4);
}

}  // namespace
}  // namespace zelko::e2e
