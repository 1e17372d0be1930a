#pragma once
// Volumes of one group (id 2, RAID5 of 4 members, optimal) whose disks a test
// adds as the engine's own disks of the machine, found by the volume's NQN.
#include <memory>
#include <string>

#include "sim/host/storage_device.h"
#include "sim/host/storage_machine.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/process.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/tests/group_fixture.h"

namespace zelko::testing {

class VolumeDiskFixture : public GroupFixture {
  protected:
    static constexpr int32_t kGroup = 2;

    void SetUp() override {
        GroupFixture::SetUp();
        clear_machine();
        group_ = make_group(zkapi::DGM_RAID5, make_members(4, kGroup), 1000, 0, kGroup);
        ASSERT_TRUE(group_);
        for (int32_t id = 0; id < 3; ++id) {
            ASSERT_NE(group_->create_vd(volume_record(id, 100 * static_cast<uint64_t>(id), 100,
                                                      kGroup)),
                      nullptr)
                << log_.dump();
        }
    }
    void TearDown() override {
        group_.reset();
        clear_machine();
        GroupFixture::TearDown();
    }

    ZelkoVirtualDrive* vd(int32_t id) { return group_->find_vd(id); }

    // A disk of the engine's own kind carrying the volume's NQN as its name
    // identifier, "\\.\PHYSICALDRIVE<number>".
    std::shared_ptr<sim::host::Disk> add_volume_disk(const ZelkoVirtualDrive& volume,
                                                     uint32_t number) {
        sim::host::DiskConfig config;
        config.instance_id = "SCSI\\DISK&VEN_ZELKO&PROD_VD\\1&2&0&00000" + std::to_string(number);
        config.friendly_name = "ZELKO VD SCSI Disk";
        config.device_number = number;
        config.vendor = "Zelko   ";
        config.product = "VD              ";
        config.size_bytes = 1 << 20;
        config.identifiers = {sim::host::DiskIdentifier::scsi_name(volume.nqn)};
        return sim::host::add_disk(config);
    }

    static void clear_machine() {
        sim::Faults::reset();
        sim::win32::clear_devices();
        sim::win32::clear_device_tree();
        sim::host::clear_storage_journal();
        sim::win32::reset_processes();
    }

    std::shared_ptr<ZelkoDriveGroup> group_;
};

}  // namespace zelko::testing
