#include <windows.h>
#include <winioctl.h>

#include "storage_test_support.h"
#include "zelkoserver/platform/disk.h"

namespace {

using sim::host::storage_journal;

constexpr uint64_t kDiskSize = 1 << 20;

class Disks : public zelko::testing::StorageTest {
  protected:
    void SetUp() override {
        StorageTest::SetUp();
        disk = add_scsi_disk(1, {}, kDiskSize);
        other = add_scsi_disk(2, {}, kDiskSize);
    }

    // Volume A lies on disk 1 (and disk 3), volume B on disk 2.
    void add_volumes() {
        volume_a = sim::host::add_volume({"{aaaaaaaa-0000-0000-0000-000000000001}",
                                          'E',
                                          {{3, 0, 4096}, {1, 4096, 8192}},
                                          false});
        volume_b = sim::host::add_volume(
            {"{bbbbbbbb-0000-0000-0000-000000000002}", 'F', {{2, 0, 4096}}, false});
    }

    // The journal as "device request" lines, without the queries that find
    // the volumes.
    std::vector<std::string> changes() const {
        std::vector<std::string> lines;
        for (const auto& r : storage_journal()) {
            if (r.request != "IOCTL_STORAGE_GET_DEVICE_NUMBER" &&
                r.request != "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS") {
                lines.push_back(r.device.substr(0, 14) + " " + r.request);
            }
        }
        return lines;
    }

    std::shared_ptr<sim::host::Disk> disk;
    std::shared_ptr<sim::host::Disk> other;
    std::shared_ptr<sim::host::Volume> volume_a;
    std::shared_ptr<sim::host::Volume> volume_b;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + seed);
    }
    return bytes;
}

TEST_F(Disks, RawTransfersLeaveTheBytesAroundTheRangeAlone) {
    const std::string path = disk->physical_path();
    struct Case {
        const char* name;
        uint64_t offset;
        uint64_t length;
    } cases[] = {
        {"aligned", 4096, 8192},
        {"512 bytes at 0", 0, 512},
        {"inside one unit", 5000, 10},
        {"across a unit boundary", 4000, 100},
        {"unaligned at both ends over several units", 1000, 13000},
        {"aligned start, partial end", 8192, 5000},
        {"partial start, aligned end", 100, 8092},
        {"the last bytes of the disk", kDiskSize - 300, 300},
        {"nothing", 12345, 0},
    };
    std::vector<uint8_t> image = pattern(kDiskSize, 1);
    ASSERT_EQ(disk_rw(path, image.data(), 0, kDiskSize, false), 0);
    uint8_t seed = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = pattern(c.length, seed++);
        ASSERT_EQ(disk_rw(path, const_cast<uint8_t*>(data.data()), c.offset, c.length, false), 0);
        std::copy(data.begin(), data.end(), image.begin() + static_cast<ptrdiff_t>(c.offset));

        std::vector<uint8_t> back(c.length + 1, 0xEE);
        ASSERT_EQ(disk_rw(path, back.data(), c.offset, c.length, true), 0);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
        EXPECT_EQ(back[c.length], 0xEE);  // nothing past the caller's length

        std::vector<uint8_t> whole(kDiskSize);
        ASSERT_EQ(disk_rw(path, whole.data(), 0, kDiskSize, true), 0);
        EXPECT_TRUE(whole == image);
    }

    // Offset 0 needs no seek.
    sim::Faults::reset();
    std::vector<uint8_t> unit(4096);
    ASSERT_EQ(disk_rw(path, unit.data(), 0, 4096, true), 0);
    EXPECT_EQ(sim::Faults::calls("SetFilePointer"), 0u);
}

TEST_F(Disks, RawTransferFailures) {
    const std::string path = disk->physical_path();
    std::vector<uint8_t> buffer(8192, 0);
    struct Case {
        const char* name;
        const char* fault;
        uint64_t offset;
        uint64_t length;
        bool read;
        int rc;
        std::string line;
    } cases[] = {
        {"cannot open", "CreateFile", 0, 512, true, -13,
         "Failed to CreateFile \\\\.\\PHYSICALDRIVE1: 31"},
        {"seek fails", "SetFilePointer", 4096, 4096, true, -5,
         "SetFilePointer failed. desired offset(4096), actual offset(-1)"},
        {"read fails", "ReadFile", 4096, 4096, true, -5,
         "Failed to read offset(4096)-(4096)bytes => 31"},
        {"write fails", "WriteFile", 0, 4096, false, -5,
         "Failed to write offset(0)-(4096)bytes => 31"},
        {"read-modify-write read fails", "ReadFile", 10, 100, false, -5,
         "Failed to read offset(0)-(4096)bytes => 31"},
        {"short read past the end", nullptr, kDiskSize - 4096, 8192, true, -5,
         "Failed to read offset(1044480)-(8192)bytes => 38"},
        {"short write past the end", nullptr, kDiskSize - 4096, 8192, false, -5,
         "Failed to write offset(1044480)-(8192)bytes => 38"},
        {"longer than one call carries", nullptr, 0, 1ull << 32, true, -5,
         "Transfer of 4294967296 bytes at offset(0) exceeds one request"},
        {"length that wraps", nullptr, 4096, UINT64_MAX - 100, false, -5,
         "Transfer of 18446744073709551515 bytes at offset(4096) exceeds one request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        if (c.fault != nullptr) {
            sim::Faults::fail_call(c.fault, 1, ERROR_GEN_FAILURE);
        }
        EXPECT_EQ(disk_rw(path, buffer.data(), c.offset, c.length, c.read), c.rc);
        EXPECT_TRUE(log.has(spdlog::level::err, c.line)) << log.dump();
        sim::Faults::reset();
    }
    EXPECT_EQ(disk_rw("\\\\.\\PHYSICALDRIVE7", buffer.data(), 0, 512, true), -13);
}

TEST_F(Disks, OfflineAndReadOnlySequences) {
    add_volumes();
    const std::string path = disk->physical_path();
    const std::string a = "Volume{aaaaaaa";
    const std::string d = "PHYSICALDRIVE1";
    struct Case {
        const char* name;
        std::function<int()> call;
        std::vector<std::string> requests;
        uint64_t attributes;
        uint64_t logical_drive_calls;
    } cases[] = {
        {"offline",
         [&] { return set_disk_offline(path, true); },
         {a + " FSCTL_LOCK_VOLUME", a + " FSCTL_DISMOUNT_VOLUME",
          d + " IOCTL_DISK_SET_DISK_ATTRIBUTES", a + " FSCTL_UNLOCK_VOLUME",
          a + " FSCTL_LOCK_VOLUME", a + " FSCTL_DISMOUNT_VOLUME",
          d + " IOCTL_DISK_SET_DISK_ATTRIBUTES", a + " FSCTL_UNLOCK_VOLUME"},
         DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY,
         2},
        {"online",
         [&] { return set_disk_offline(path, false); },
         {d + " IOCTL_DISK_SET_DISK_ATTRIBUTES", d + " IOCTL_DISK_SET_DISK_ATTRIBUTES"},
         0,
         0},
        {"read-only",
         [&] { return set_disk_readonly(path, true); },
         {a + " FSCTL_LOCK_VOLUME", a + " FSCTL_DISMOUNT_VOLUME",
          d + " IOCTL_DISK_SET_DISK_ATTRIBUTES", a + " FSCTL_UNLOCK_VOLUME"},
         DISK_ATTRIBUTE_READ_ONLY,
         1},
        {"writable",
         [&] { return set_disk_readonly(path, false); },
         {d + " IOCTL_DISK_SET_DISK_ATTRIBUTES", a + " FSCTL_LOCK_VOLUME",
          a + " FSCTL_DISMOUNT_VOLUME", a + " FSCTL_UNLOCK_VOLUME"},
         0,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::host::clear_storage_journal();
        sim::Faults::reset();
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(changes(), c.requests);
        EXPECT_EQ(disk->attributes(), c.attributes);
        EXPECT_EQ(sim::Faults::calls("GetLogicalDrives"), c.logical_drive_calls);
        EXPECT_FALSE(volume_a->locked());
        EXPECT_TRUE(volume_b->mounted());  // on another disk: untouched
    }

    // A disk without volumes: attributes only.
    auto free_disk = add_scsi_disk(5);
    sim::host::clear_storage_journal();
    EXPECT_EQ(set_disk_offline(free_disk->physical_path(), true), 0);
    EXPECT_EQ(changes(),
              (std::vector<std::string>{"PHYSICALDRIVE5 IOCTL_DISK_SET_DISK_ATTRIBUTES",
                                        "PHYSICALDRIVE5 IOCTL_DISK_SET_DISK_ATTRIBUTES"}));
    EXPECT_EQ(free_disk->attributes(), DISK_ATTRIBUTE_OFFLINE | DISK_ATTRIBUTE_READ_ONLY);
}

TEST_F(Disks, AFailureAtEachStepOfTakingADiskOffline) {
    add_volumes();
    const std::string path = disk->physical_path();
    const std::string volume = "\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}";
    constexpr int64_t kIo = STATUS_IO_DEVICE_ERROR;  // Win32 1117 = 0x45D
    struct Case {
        const char* name;
        const char* fault;
        uint64_t nth;
        int64_t code;
        uint64_t count;
        bool set;
        int rc;
        uint64_t attributes;
        std::string line;   // a line logged; empty: none
        size_t complaints;  // lines at warning level or above
    } cases[] = {
        {"disk cannot be opened", "CreateFile", 1, ERROR_ACCESS_DENIED, 1, true, -11, 0,
         "failed to open devpath[\\\\.\\PHYSICALDRIVE1] LastError=5", 0},
        {"device number", "IOCTL_STORAGE_GET_DEVICE_NUMBER", 1, kIo, 1, true, 0, 3, "", 0},
        {"volume walk", "FindFirstVolume", 1, ERROR_GEN_FAILURE, 1, true, 0, 3, "", 0},
        {"volume cannot be opened", "CreateFile", 2, ERROR_GEN_FAILURE, 1, true, 0, 3,
         "open " + volume + " failed. last error = 0x0000001F", 1},
        {"extents", "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS", 1, kIo, 1, true, 0, 3,
         volume + " IOCTL failed. last error = 0x0000045D", 1},
        {"lock five times", "FSCTL_LOCK_VOLUME", 1, kIo, 5, true, 0, 3,
         "lock volume failed. last error = 0x0000045D", 1},
        {"dismount", "FSCTL_DISMOUNT_VOLUME", 1, kIo, 1, true, 0, 3, "", 0},
        {"read-only attribute", "IOCTL_DISK_SET_DISK_ATTRIBUTES", 1, kIo, 1, true, -5, 1,
         "Set \\\\.\\PHYSICALDRIVE1 readonly failed. last error = 0x0000045D", 1},
        {"offline attribute", "IOCTL_DISK_SET_DISK_ATTRIBUTES", 2, kIo, 1, true, -5, 2,
         "Set \\\\.\\PHYSICALDRIVE1 offline failed. last error = 0x0000045D", 1},
        // The volume stays locked, so the second lock is refused.
        {"unlock", "FSCTL_UNLOCK_VOLUME", 1, kIo, 1, true, 0, 3,
         "lock volume failed. last error = 0x00000005", 1},
        {"clearing read-only", "IOCTL_DISK_SET_DISK_ATTRIBUTES", 1, kIo, 1, false, -5, 2,
         "Clear \\\\.\\PHYSICALDRIVE1 readonly failed. last error = 0x0000045D", 1},
        {"clearing offline", "IOCTL_DISK_SET_DISK_ATTRIBUTES", 2, kIo, 1, false, -5, 1,
         "Set \\\\.\\PHYSICALDRIVE1 online failed. last error = 0x0000045D", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing starts from an offline, read-only disk; setting from a clear one.
        sim::Faults::reset();
        ASSERT_EQ(set_disk_offline(path, !c.set), 0);
        log.clear();
        sim::Faults::fail_call(c.fault, c.nth, c.code, c.count);
        EXPECT_EQ(set_disk_offline(path, c.set), c.rc);
        EXPECT_EQ(disk->attributes(), c.attributes);
        size_t complaints = 0;
        for (const auto& l : log.lines()) {
            complaints += l.level >= spdlog::level::warn ? 1 : 0;
        }
        EXPECT_EQ(complaints, c.complaints) << log.dump();
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line)) << log.dump();
        }
        // The disk ends with its volumes unlocked whatever failed.
        EXPECT_FALSE(volume_a->locked());
        ASSERT_EQ(set_disk_offline(path, false), 0);
    }
    EXPECT_EQ(set_disk_readonly("\\\\.\\PHYSICALDRIVE9", true), -11);
}

TEST_F(Disks, VolumeTest) {
    add_volumes();
    EXPECT_TRUE(disk_has_volume(disk->physical_path()));
    EXPECT_TRUE(disk_has_volume(other->interface_path()));
    auto free_disk = add_scsi_disk(5);
    EXPECT_FALSE(disk_has_volume(free_disk->physical_path()));

    // A volume that cannot be opened is skipped: disk 2's only volume is B.
    sim::Faults::fail_call("CreateFile", 2, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(disk_has_volume(other->physical_path()));
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "open \\\\?\\Volume{bbbbbbbb-0000-0000-0000-000000000002} failed. last "
                        "error = 0x00000005"));

    // A disk whose number is unknown is taken as carrying a volume.
    EXPECT_TRUE(disk_has_volume("\\\\.\\PHYSICALDRIVE9"));
    EXPECT_TRUE(
        log.has(spdlog::level::err, "open \\\\.\\PHYSICALDRIVE9 failed. last error = 0x00000002"));
    sim::Faults::fail_call("IOCTL_STORAGE_GET_DEVICE_NUMBER", 1, STATUS_IO_DEVICE_ERROR);
    EXPECT_TRUE(disk_has_volume(free_disk->physical_path()));
    EXPECT_TRUE(
        log.has(spdlog::level::err, "\\\\.\\PHYSICALDRIVE5 IOCTL failed. last error = 0x0000045D"));
}

}  // namespace
