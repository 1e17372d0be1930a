// A drive reached as a Windows disk, brought up against the loaded virtual
// miniport: the miniport does not create emulated instances, so a device
// drive large enough to be taken still ends missing, its request refused.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "service_machine.h"
#include "sim/host/storage_machine.h"
#include "testing/log_capture.h"
#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/device_drives.h"

namespace zelko::e2e {
namespace {

// The drive records its state changes in the event log, a process-wide
// singleton that needs the process globals.
class DriveKindOnTheMachine : public ServiceMachineTest {
  protected:
    void SetUp() override {
        g_shutdown_cleaner = cleaner_.get();
        ServiceMachineTest::SetUp();
    }
    void TearDown() override {
        ServiceMachineTest::TearDown();
        g_shutdown_cleaner = nullptr;
        cleaner_.reset();
        ZelkoEventDB::reset_instance();
    }

    zelko::testing::LogCapture log_;

  private:
    std::unique_ptr<ShutdownCleaner> cleaner_ = std::make_unique<ShutdownCleaner>();
};

TEST_F(DriveKindOnTheMachine, ABlockDeviceLargeEnoughEndsMissing) {
    sim::host::DiskConfig config;
    config.device_number = sim::host::free_disk_number();
    config.vendor = "SIM     ";
    config.product = "BLOCK DEVICE    ";
    config.revision = "0001";
    config.size_bytes = 256ull << 20;
    const std::string path = sim::host::add_disk(config)->interface_path();

    zkapi::PhysicalDriveConfig record;
    record.set_pd_id(4);
    record.set_dg_id(-1);
    record.set_pd_type(zkapi::PDT_GENERIC_BLK);
    record.set_guid("zelko.blk:" + path);
    record.set_timeout_ms(1000);
    record.set_rebuild_pos(~0ull);
    auto page = std::make_unique<IPCPage>();
    auto drive = create_physical_drive(handle_, nullptr, nullptr, nullptr, page.get(), record);
    ASSERT_TRUE(drive);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    EXPECT_EQ(drive->pd_qp_id, -1);
    EXPECT_TRUE(log_.contains("IOCTL_BLK_CREATE with error")) << log_.dump();
    EXPECT_FALSE(log_.contains("size too small"));
}

}  // namespace
}  // namespace zelko::e2e
