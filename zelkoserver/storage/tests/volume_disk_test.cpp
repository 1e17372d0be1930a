// A volume's disk as the system shows it: the path the management replies
// show, and the cache and partition-table requests sent to the disk.
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/host/storage_device.h"
#include "sim/host/storage_machine.h"
#include "sim/win32/device_tree.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/tests/volume_disk_fixture.h"

namespace {

using zelko::testing::VolumeDiskFixture;
using VolumeDisk = VolumeDiskFixture;

TEST_F(VolumeDisk, PathsTableOfCacheCachedAndPlainVolumes) {
    ZelkoVirtualDrive* plain = vd(0);
    add_volume_disk(*plain, 51);
    // Nothing stored yet: the stored-only view is empty, the other looks the
    // disk up without storing it.
    EXPECT_EQ(plain->display_dev_path(true), "");
    EXPECT_EQ(plain->display_dev_path(false), "\\\\.\\PHYSICALDRIVE51") << log_.dump();
    EXPECT_EQ(plain->stored_dev_path, "");
    plain->stored_dev_path = "\\\\.\\PHYSICALDRIVE9";
    EXPECT_EQ(plain->display_dev_path(true), "\\\\.\\PHYSICALDRIVE9");
    EXPECT_EQ(plain->display_dev_path(false), "\\\\.\\PHYSICALDRIVE9");

    // Volume 2 is the cache of volume 1.
    ZelkoVirtualDrive* cache = vd(2);
    ZelkoVirtualDrive* cached = vd(1);
    cached->cache_vd = cache;
    cache->cached_vd = cached;
    cache->stored_dev_path = "\\\\.\\PHYSICALDRIVE52";
    cached->stored_dev_path = "\\\\.\\PHYSICALDRIVE53";
    const struct {
        bool started;
        bool active;
        const char* cached_path;
    } cases[] = {
        {false, false, ""},
        {false, true, ""},
        {true, false, ""},
        {true, true, "/dev/mapper/dg2vd1"},
    };
    for (const auto& c : cases) {
        cached->started = c.started;
        cached->stripe_cache_active = c.active;
        for (bool stored_only : {true, false}) {
            EXPECT_EQ(cached->display_dev_path(stored_only), c.cached_path)
                << c.started << c.active << stored_only;
            EXPECT_EQ(cache->display_dev_path(stored_only), "= Stripe Cache =");
        }
    }
}

TEST_F(VolumeDisk, WriteBackAndCleanLayoutReachItsDisk) {
    ZelkoVirtualDrive* volume = vd(0);
    // No disk carries its NQN yet: both only log ("N/A" names no folder).
    volume->enable_write_back();
    volume->clean_layout();
    EXPECT_TRUE(log_.has(spdlog::level::debug,
                         "failed to open devpath[N/A] for DG2/VD0 LastError=3"))
        << log_.dump();

    auto disk = add_volume_disk(*volume, 51);
    volume->enable_write_back();
    DISK_CACHE_INFORMATION expected{};
    expected.ParametersSavable = TRUE;
    expected.ReadCacheEnabled = TRUE;
    expected.WriteCacheEnabled = TRUE;
    const DISK_CACHE_INFORMATION kept = disk->cache_information();
    EXPECT_EQ(std::memcmp(&kept, &expected, sizeof(kept)), 0);

    const std::vector<uint8_t> table(512, 0xAB);
    DWORD done = 0;
    ASSERT_EQ(disk->write(0, table.data(), 512, &done), 0u);
    volume->clean_layout();
    std::vector<uint8_t> sector(512, 0xFF);
    ASSERT_EQ(disk->read(0, sector.data(), 512, &done), 0u);
    EXPECT_EQ(sector, std::vector<uint8_t>(512, 0));

    // A disk that refuses: logged with the error, nothing else.
    log_.clear();
    sim::Faults::fail_call("IOCTL_DISK_SET_CACHE_INFORMATION", 1, STATUS_IO_DEVICE_ERROR);
    sim::Faults::fail_call("IOCTL_DISK_DELETE_DRIVE_LAYOUT", 1, STATUS_IO_DEVICE_ERROR);
    volume->enable_write_back();
    volume->clean_layout();
    EXPECT_TRUE(log_.has(spdlog::level::debug, "Enable disk wb failed. LastError=1117"))
        << log_.dump();
    EXPECT_TRUE(log_.has(spdlog::level::debug, "Clean VD failed. LastError=1117"));
}

}  // namespace
