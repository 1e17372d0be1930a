// The drive kinds without a controller of their own (fabric namespaces, SCSI
// disks, other block devices) and the placeholder, on simulated disks. The
// kernel side is a service-request fixture: it answers the emulated instance
// (IOCTL_BLK_CREATE) and journals what the drives send.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/host/nvme_placement.h"
#include "sim/host/pci.h"
#include "sim/host/pci_slot.h"
#include "sim/host/storage_machine.h"
#include "sim/host/virtport_adapter.h"
#include "sim/win32/device_tree.h"
#include "testing/service_request_fixture.h"
#include "zelkoserver/platform/kernel_interface.h"
#include "zelkoserver/platform/nvme_subsystem.h"
#include "zelkoserver/platform/service_commands.h"
#include "zelkoserver/storage/device_drives.h"
#include "zelkoserver/storage/fake_drive.h"
#include "zelkoserver/storage/tests/drive_fixture.h"

namespace {

using zelko::testing::ServiceRequestFixture;

// 128 MiB. Half of it, 67108864 bytes, is set aside for metadata, so a disk of this size still
// offers 67108864 / 512 = 131072 sectors.
constexpr uint64_t kSmallest = 134217728;  // the smallest device taken

// Puts a simulated adapter with a scripted kernel side under the drives. Tests add a disk or
// namespace, create the drive through make(), and then compare the drive's state with the requests
// in the kernel journal.
class DriveKind : public zelko::testing::DriveFixture {
  protected:
    void SetUp() override {
        DriveFixture::SetUp();
        // Faults and the device tree are global to the simulation, so leftovers of an earlier test
        // are cleared before anything is added.
        sim::Faults::reset();
        sim::win32::clear_device_tree();
        sim::win32::clear_devices();
        adapter_ = sim::host::add_virtport_adapter();
        // The order matters: the kernel fixture attaches to the adapter that was just added, the
        // handle is opened on top of that, and an instance answer is in place before a test
        // creates its first drive.
        kernel_ = ServiceRequestFixture::attach(adapter_);
        handle_ = open_kernel_interface();
        ASSERT_TRUE(handle_);
        answer_instance(5);
    }
    void TearDown() override {
        // The handle and the placements are released while the simulated machine still exists; the
        // global tables are emptied after that and the base fixture comes last.
        handle_.reset();
        namespaces_.clear();
        sim::host::clear_pci_functions();
        sim::win32::clear_device_tree();
        sim::win32::clear_devices();
        DriveFixture::TearDown();
    }

    // The emulated instance number the kernel answers from now on.
    void answer_instance(uint32_t instance) {
        ServiceRequestFixture::Answer create;
        // The reply has the full size of the parameter block, zeroed, with the instance number in
        // its first four bytes.
        create.output.assign(sizeof(BlkCreateParams), 0);
        std::memcpy(create.output.data(), &instance, sizeof(instance));
        kernel_->answer(IOCTL_BLK_CREATE, create);
        // The placeholder drive obtains its number through this request, whose reply is the bare
        // four-byte number. Both answers carry the same value, so a test can expect it whatever
        // the drive type.
        ServiceRequestFixture::Answer alloc;
        alloc.output.assign(4, 0);
        std::memcpy(alloc.output.data(), &instance, sizeof(instance));
        kernel_->answer(IOCTL_ALLOC_PD_QP_ID, alloc);
    }

    // A SCSI disk of `size` bytes with an NAA identifier; its interface path.
    std::string add_disk(uint64_t size, uint8_t tag) {
        sim::host::DiskConfig config;
        config.device_number = 20u + tag;
        // Vendor, product and revision are padded to the fixed SCSI inquiry widths of 8, 16 and 4
        // characters.
        config.vendor = "SIM     ";
        config.product = "SAS DISK        ";
        config.revision = "0001";
        config.size_bytes = size;
        // The tag is the last identifier byte, so tag 0x66 yields the WWID naa.5000112233445566
        // that the SCSI test looks up.
        config.identifiers = {
            sim::host::DiskIdentifier::naa({0x50, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, tag})};
        // The disk is kept so that a test can pull it from the host later.
        disks_.push_back(sim::host::add_disk(config));
        return disks_.back()->interface_path();
    }

    // An NVMe controller on the system driver, in a slot of its own, with one
    // namespace of `size` bytes; the namespace's WWID text, as the subsystem
    // listing indexes it.
    std::string add_namespace(uint64_t size, uint8_t tag) {
        // The tag goes into the slot, the controller address, the NQN and the EUI-64, which keeps
        // namespaces with different tags apart.
        const auto slot = sim::host::add_pci_slot({sim::host::pci_address(0, tag, 1, 0), tag, 0});
        sim::host::NvmeControllerConfig config;
        config.subsystem_nqn = "nqn.2026-01.com.example:fabric-" + std::to_string(tag);
        config.model = "SIM NVMe F";
        config.serial = "SER-F" + std::to_string(tag);
        // Whatever the default configuration brings is dropped, leaving exactly the one namespace
        // added below.
        config.namespaces.clear();
        sim::host::NvmeNamespaceConfig ns;
        ns.nsid = 1;
        ns.size_bytes = size;
        ns.eui64 = {0xAC, 0xDE, 0x48, tag, 0x31, 0x32, 0x33, 0x34};
        config.namespaces.push_back(ns);
        sim::host::NvmePlacementConfig placement;
        placement.address = sim::host::pci_address(0, static_cast<uint32_t>(tag) + 1, 0, 0);
        placement.slot_instance_id = slot.instance_id;
        placement.driver = sim::host::NvmeDriver::system;
        placement.first_device_number = 40u + tag;
        namespaces_.push_back(std::make_shared<sim::host::NvmePlacement>(
            std::make_shared<sim::host::NvmeController>(config), placement));
        // The namespace has to be installed before the listing, which is where its WWID is read
        // from.
        namespaces_.back()->install();
        NvmeSubsystemList list;
        EXPECT_EQ(list_nvme_subsystems(list), 0);
        // The WWID text is taken from the listing instead of being built here, so tests pass the
        // drive the same spelling that the listing uses. The NQN, unique by tag, picks the entry.
        for (const auto& [wwid, ref] : list.by_wwid) {
            if (ref.nqn == config.subsystem_nqn) {
                return wwid;
            }
        }
        // This failure does not end the test, so an empty string is returned and callers assert
        // that the WWID is not empty before using it.
        ADD_FAILURE() << "namespace not listed";
        return {};
    }

    // Builds drive number 3, hence the PD3 in the expected log lines. Bring-up happens inside the
    // creation, and a drive that fails it is still returned, in the missing state, so tests look
    // at the state and not just at the pointer. A restriction of 0 means no limit.
    std::shared_ptr<ZelkoPhysicalDrive> make(zkapi::PhysicalDriveType type, const std::string& guid,
                                             uint32_t timeout_ms = 3000, uint64_t restricted = 0) {
        auto config = zelko::testing::drive_record(3, 0, type);
        config.set_guid(guid);
        config.set_timeout_ms(timeout_ms);
        config.set_restricted_nr_sects(restricted);
        return create_physical_drive(handle_, nullptr, nullptr, nullptr, page_.get(), config);
    }

    // How many requests of `command` the kernel saw.
    size_t sent(uint32_t command) {
        // Counts over the whole journal since the fixture was attached, so expectations are
        // running totals: a create at start and one at hot plug make 2.
        size_t n = 0;
        for (const auto& entry : kernel_->journal()) {
            n += entry.command() == command ? 1 : 0;
        }
        return n;
    }

    sim::host::VirtportAdapter adapter_;
    std::shared_ptr<ServiceRequestFixture> kernel_;
    std::shared_ptr<ZelkoHandle> handle_;
    std::vector<std::shared_ptr<sim::host::Disk>> disks_;
    std::vector<std::shared_ptr<sim::host::NvmePlacement>> namespaces_;
};

TEST(DriveKindSectors, UsableSectorsLeaveTheMetadataArea) {
    // The sector count is (size - 67108864) / 512, capped by a non-zero restriction and then
    // rounded down to a multiple of 8. With 4096 bytes more than the smallest size there are 8
    // more sectors, 131080; with 512 more the one extra sector is lost to rounding.
    const struct {
        uint64_t size;
        uint64_t restricted;
        uint64_t sectors;
    } cases[] = {
        {kSmallest, 0, 131072},
        {1000204886016ull, 0, 1953394096},
        {1000204886016ull, 1001, 1000},                 // restricted, then rounded down
        {1000204886016ull, 5000000000ull, 1953394096},  // a larger restriction changes nothing
        {kSmallest + 4096, 0, 131080},
        {kSmallest + 512, 0, 131072},  // 131073 rounded down
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_usable_sectors(c.size, c.restricted), c.sectors)
            << c.size << " " << c.restricted;
    }
}

TEST_F(DriveKind, ABlockDeviceComesUpGoesAndComesBack) {
    const std::string path = add_disk(kSmallest, 1);
    // For this type the guid is a fixed prefix followed by the device path, and the part after the
    // prefix becomes devpath.
    auto drive = make(zkapi::PDT_GENERIC_BLK, "zelko.blk:" + path);
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    EXPECT_EQ(drive->pd_qp_id, 5);
    EXPECT_EQ(drive->devpath, path);
    EXPECT_EQ(drive->usable_sectors, 131072u);
    EXPECT_EQ(drive->model, "ZELKO_Generic_Blk");
    EXPECT_EQ(drive->nrq, 65);
    EXPECT_EQ(drive->qlen, 9);
    EXPECT_EQ(drive->lba_shift, 9);
    ASSERT_EQ(sent(IOCTL_BLK_CREATE), 1u);

    EXPECT_EQ(drive->hot_remove(), 0);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    EXPECT_EQ(drive->pd_qp_id, -1);
    EXPECT_EQ(sent(IOCTL_BLK_DESTROY), 1u);
    // The destroy request names the instance as a four-byte little-endian number, here the 5 given
    // at creation. It must be the latest journal entry for last() to find it.
    EXPECT_EQ(kernel_->last().payload(), (std::vector<uint8_t>{5, 0, 0, 0}));
    // Missing: nothing is sent.
    EXPECT_EQ(drive->hot_remove(), -103);
    EXPECT_EQ(sent(IOCTL_BLK_DESTROY), 1u);

    // A different number shows that hot plug takes the kernel's new answer and does not fall back
    // on the old 5.
    answer_instance(7);
    EXPECT_EQ(drive->hot_plug(), 0);
    EXPECT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(drive->pd_qp_id, 7);
    EXPECT_EQ(sent(IOCTL_BLK_CREATE), 2u);
    EXPECT_TRUE(log_.contains("PD3 hot_plugged: guid zelko.blk:")) << log_.dump();

    // Destroying a drive that is present also releases its kernel instance, which brings the total
    // to 2.
    drive.reset();
    EXPECT_EQ(sent(IOCTL_BLK_DESTROY), 2u);
    EXPECT_TRUE(log_.has(spdlog::level::info, "PD3 destroyed: guid zelko.blk:" + path));
}

TEST_F(DriveKind, ADeviceTooSmallIsMissingWithoutAnInstance) {
    // Disks hold whole sectors: the largest one too small.
    const std::string path = add_disk(kSmallest - 512, 2);
    auto drive = make(zkapi::PDT_GENERIC_BLK, "zelko.blk:" + path);
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    // 134217728 - 512 = 134217216, one sector short of the limit. The size is checked before the
    // kernel is asked, so no instance is requested.
    EXPECT_TRUE(log_.has(spdlog::level::err, "PD3 size too small: 134217216")) << log_.dump();
    EXPECT_EQ(sent(IOCTL_BLK_CREATE), 0u);
    drive.reset();
    EXPECT_EQ(sent(IOCTL_BLK_DESTROY), 0u);  // missing: no instance to destroy
}

TEST_F(DriveKind, BlockDevicesThatCannotBeAsked) {
    const std::string path = add_disk(kSmallest, 3);
    // No time to wait: no size query at all.
    auto no_time = make(zkapi::PDT_GENERIC_BLK, "zelko.blk:" + path, 0);
    EXPECT_EQ(no_time->state, zkapi::PDS_MISSING);
    // The missing state alone would not tell a skipped query from a failed one; the absent log
    // line does.
    EXPECT_FALSE(log_.contains("Got total size")) << log_.dump();
    // No path after the prefix.
    auto no_path = make(zkapi::PDT_GENERIC_BLK, "zelko.blk:");
    EXPECT_EQ(no_path->state, zkapi::PDS_MISSING);
    // Creation reports failure just through the state, so the bring-up step is called directly to
    // see its return code.
    EXPECT_EQ(static_cast<BlockDeviceDrive&>(*no_path).init_block(0), -22);
    EXPECT_EQ(sent(IOCTL_BLK_CREATE), 0u);
}

TEST_F(DriveKind, TheKernelRefusingTheInstanceLeavesTheDriveMissing) {
    const std::string path = add_disk(kSmallest, 4);
    ServiceRequestFixture::Answer refused;
    refused.status = STATUS_INVALID_DEVICE_REQUEST;
    // Replaces the good answer installed by SetUp(), so the failure comes from the kernel and not
    // from the disk, which has a valid size.
    kernel_->answer(IOCTL_BLK_CREATE, refused);
    auto drive = make(zkapi::PDT_GENERIC_BLK, "zelko.blk:" + path);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    EXPECT_EQ(drive->pd_qp_id, -1);
    // The request did go out, once: a refusal is not retried, and pd_qp_id stays at -1.
    EXPECT_EQ(sent(IOCTL_BLK_CREATE), 1u);
}

TEST_F(DriveKind, AScsiDiskByItsWwid) {
    const std::string path = add_disk(2 * kSmallest, 0x66);
    auto drive = make(zkapi::PDT_SCSI, "naa.5000112233445566");
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    EXPECT_EQ(drive->devpath, path);
    EXPECT_EQ(drive->usable_sectors, (2 * kSmallest - 67108864) / 512);
    // A flush is not among what a device drive can do.
    InternalIoParams flush{};
    flush.request = 2;
    EXPECT_EQ(drive->internal_io(flush), -1);
    EXPECT_TRUE(log_.has(spdlog::level::err, "Unknown internal req type 2"));
    // Preset to a value the call would not return, so the 0 checked below must have been written
    // by get_vwc().
    uint8_t vwc = 9;
    EXPECT_EQ(drive->get_vwc(vwc), 0);
    EXPECT_EQ(vwc, 0);
    EXPECT_EQ(drive->set_vwc(0), 0);
    EXPECT_EQ(drive->dealloc(), -129);
    // Internal I/O reaches the disk itself.
    std::vector<uint8_t> out(4096, 0xA5), in(4096, 0);
    InternalIoParams write{};
    write.request = 1;
    // The buffer is passed as a plain integer address, so the vector has to stay alive and must
    // not be resized until the call returns. Offset and length are in bytes.
    write.data = reinterpret_cast<uint64_t>(out.data());
    write.offset = 8192;
    write.length = out.size();
    ASSERT_EQ(drive->internal_io(write), 0) << log_.dump();
    // Copying the write request keeps offset and length identical; just the direction and the
    // buffer change.
    InternalIoParams read = write;
    read.request = 0;
    read.data = reinterpret_cast<uint64_t>(in.data());
    ASSERT_EQ(drive->internal_io(read), 0);
    EXPECT_EQ(in, out);

    // Hot plug after a removal finds the disk again; without the disk it fails.
    ASSERT_EQ(drive->hot_remove(), 0);
    EXPECT_EQ(drive->hot_plug(), 0);
    EXPECT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_TRUE(log_.has(
        spdlog::level::info,
        "PD3 hot_plugged: guid naa.5000112233445566 devpath " + path + " state unconfigured good"))
        << log_.dump();
    ASSERT_EQ(drive->hot_remove(), 0);
    // The disk is pulled while the drive is already missing, so the next hot plug has to search
    // for it again and fails with -22.
    sim::host::remove_disk(*disks_.back());
    EXPECT_EQ(drive->hot_plug(), -22);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    EXPECT_TRUE(log_.has(spdlog::level::err, "PD3 hot_plugged: failed to initialize drive"));

    // No disk carries this identifier. Creation still returns a drive, in the missing state, and
    // the direct call shows the code behind it.
    auto unknown = make(zkapi::PDT_SCSI, "naa.5000112233440000");
    EXPECT_EQ(unknown->state, zkapi::PDS_MISSING);
    EXPECT_EQ(static_cast<SCSIDrive&>(*unknown).init_scsi(0), -22);
}

TEST_F(DriveKind, AFabricNamespaceComesUpGoesAndComesBack) {
    const std::string wwid = add_namespace(2 * kSmallest, 0x21);
    ASSERT_FALSE(wwid.empty());
    // The path is read from the placement, independently of the drive, so the devpath check
    // compares two separate sources.
    const std::string path = namespaces_.back()->disk_paths().at(0);
    auto drive = make(zkapi::PDT_NVME_FABRIC, wwid);
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    EXPECT_EQ(drive->pd_qp_id, 5);
    EXPECT_EQ(drive->devpath, path);
    EXPECT_EQ(static_cast<NVMeFabricDrive&>(*drive).nsid, 1);
    // The model is the NVMe identify field, which is 40 characters wide and padded, so the
    // expected text is padded too.
    EXPECT_EQ(drive->model, sim::host::nvme_padded("SIM NVMe F", 40));
    EXPECT_EQ(drive->usable_sectors, (2 * kSmallest - 67108864) / 512);
    EXPECT_EQ(drive->nrq, 65);
    ASSERT_EQ(sent(IOCTL_BLK_CREATE), 1u);

    // The namespace's write cache is reached through its disk: the controller
    // reports one, enabled.
    uint8_t vwc = 9;
    EXPECT_EQ(drive->get_vwc(vwc), 0) << log_.dump();
    EXPECT_EQ(vwc, 1);
    // Switching the cache off has two effects that are checked separately: the device reports 0
    // when asked again, and the drive's own flags record it as off.
    EXPECT_EQ(drive->set_vwc(0), 0);
    EXPECT_EQ(drive->get_vwc(vwc), 0);
    EXPECT_EQ(vwc, 0);
    EXPECT_NE(drive->flags & zkapi::PDF_VWC_OFF, 0u);

    EXPECT_EQ(drive->hot_remove(), 0);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    EXPECT_EQ(drive->pd_qp_id, -1);
    ASSERT_EQ(sent(IOCTL_BLK_DESTROY), 1u);
    EXPECT_EQ(kernel_->last().payload(), (std::vector<uint8_t>{5, 0, 0, 0}));

    answer_instance(7);
    EXPECT_EQ(drive->hot_plug(), 0);
    EXPECT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(drive->pd_qp_id, 7);
    EXPECT_EQ(sent(IOCTL_BLK_CREATE), 2u);
    EXPECT_TRUE(log_.has(spdlog::level::info, "PD3 hot_plugged: guid " + wwid + " devpath " + path +
                                                  " state unconfigured good"))
        << log_.dump();

    // Gone from the host: the bring-up finds nothing and the drive stays missing.
    ASSERT_EQ(drive->hot_remove(), 0);
    namespaces_.back()->remove();
    // Unlike the SCSI drive, which returns -22 here, this one returns 0 although nothing was
    // found. The state tells whether the drive came back, and the unchanged create count shows
    // that the kernel was not asked.
    EXPECT_EQ(drive->hot_plug(), 0);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    EXPECT_EQ(sent(IOCTL_BLK_CREATE), 2u);
}

TEST_F(DriveKind, AFabricNamespaceTooSmallIsMissingWithoutAnInstance) {
    const std::string wwid = add_namespace(kSmallest - 512, 0x22);
    ASSERT_FALSE(wwid.empty());
    auto drive = make(zkapi::PDT_NVME_FABRIC, wwid);
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    // Creation hides the reason in the missing state; calling the bring-up for namespace 1
    // directly exposes -22 for the size.
    EXPECT_EQ(static_cast<NVMeFabricDrive&>(*drive).init_fabric(1), -22);
    EXPECT_TRUE(log_.has(spdlog::level::err, "PD3 size too small: 134217216")) << log_.dump();
    EXPECT_EQ(sent(IOCTL_BLK_CREATE), 0u);
}

TEST_F(DriveKind, AMissingFabricDriveSendsNothingOnHotRemove) {
    // No namespace with this identifier is ever added, so the drive starts out missing.
    auto drive = make(zkapi::PDT_NVME_FABRIC, "eui.0011223344556677");
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    // The whole journal is compared, not one command, so a request of any kind during the removal
    // would show up.
    const size_t before = kernel_->journal().size();
    EXPECT_EQ(drive->hot_remove(), -103);
    EXPECT_EQ(kernel_->journal().size(), before);
    EXPECT_TRUE(log_.contains("PD3/ hotremoved in missing state")) << log_.dump();
    uint8_t vwc = 9;
    EXPECT_EQ(drive->get_vwc(vwc), 0);  // no write cache capability known
    EXPECT_EQ(drive->set_vwc(0), -129);
    // On a missing drive this succeeds with a warning and does nothing, whereas the SCSI drive
    // that is present answers -129.
    EXPECT_EQ(drive->dealloc(), 0);
    EXPECT_TRUE(log_.has(spdlog::level::warn, "Cannot dealloc missing PD"));
}

TEST_F(DriveKind, PlaceholderSizes) {
    // The placeholder has a fixed size of 2147483648 sectors, which is 1 TiB at 512 bytes. A
    // smaller restriction lowers it and is rounded down to a multiple of 8, so 1001 gives 1000 and
    // 7 gives 0; a larger one has no effect.
    const struct {
        uint64_t restricted;
        uint64_t sectors;
    } cases[] = {{0, 2147483648ull},
                 {3000000000ull, 2147483648ull},
                 {1001, 1000},
                 {2147483648ull, 2147483648ull},
                 {7, 0}};
    for (const auto& c : cases) {
        // The timeout of 0 that keeps a block device missing does not matter here, because the
        // size does not come from a query.
        auto drive = make(zkapi::PDT_FAKE, "zelko.fake:1", 0, c.restricted);
        EXPECT_EQ(drive->usable_sectors, c.sectors) << c.restricted;
    }
}

TEST_F(DriveKind, APlaceholderPassesTheMetadataCheckAndFreesItsId) {
    auto drive = make(zkapi::PDT_FAKE, "zelko.fake:1");
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(drive->pd_qp_id, 5);
    // The path ends in the drive number 3, not in the 1 from the guid.
    EXPECT_EQ(drive->devpath, "zelkodev:fake3");
    EXPECT_EQ(drive->model, "ZELKO_Fake_PD");
    EXPECT_TRUE(log_.has(spdlog::level::info,
                         "PD3 created: guid zelko.fake:1 state unconfigured good nrq 65 qlen 9"))
        << log_.dump();
    // There is no disk behind the drive, so arbitrary arguments pass and the state stays as it
    // was.
    EXPECT_EQ(drive->check_metadata(1, 2, 3), 0);
    EXPECT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD);
    // A placeholder can be neither plugged nor removed: both calls return -129, and the drive
    // keeps its number until it is destroyed.
    EXPECT_EQ(drive->hot_plug(), -129);
    EXPECT_EQ(drive->hot_remove(), -129);
    drive.reset();
    // The number came from the plain allocation request, so it goes back through the matching free
    // request and not through IOCTL_BLK_DESTROY.
    ASSERT_EQ(sent(IOCTL_FREE_PD_QP_ID), 1u);
    EXPECT_EQ(kernel_->last().payload(), (std::vector<uint8_t>{5, 0, 0, 0}));
    EXPECT_TRUE(log_.has(spdlog::level::info, "PD3 destroyed"));
}

}  // namespace
