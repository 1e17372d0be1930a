// A virtual drive as a disk of the machine: the service's wrappers create a
// group and a drive, the port's rescan makes the drive a disk, and reads,
// writes and flushes of that disk travel as SCSI requests through virtport
// onto the group's virtual queues, served by the queue server on a thread of
// its own. This translation unit is user-mode code; the kernel side is in
// route_support.cpp.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "route_support.h"
#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/host/disk.h"
#include "testing/virtual_queue_server.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/kernel_interface.h"
#include "zelkoserver/platform/storage_query.h"

namespace virtport::testing::route {
namespace {

using zelko::testing::VirtualQueueServer;

constexpr uint32_t kGroup = 1;
constexpr uint32_t kDrive = 2;
constexpr uint16_t kQueues = 2;  // one per processor
constexpr uint64_t kGroupBlocks = 1024;
constexpr uint64_t kOffset = 100;
constexpr uint64_t kDriveBlocks = 512;
constexpr uint8_t kTransferShift = 4;
constexpr uint32_t kMaxPages = 1u << kTransferShift;
constexpr uint32_t kBlock = 4096;
constexpr char kNqn[] = "nqn.2026-12.org.example:virtual-disk";
constexpr char kServiceImage[] = "C:\\Program Files\\OrvexRAID\\zelko_server.exe";

// The engine's stand-in, polling the group's submission queues as the
// engine does, carrying out what it fetches and notifying virtport of the
// queues that got completions. Everything it fetched is kept, in order.
class ServerThread {
  public:
    ServerThread() : server_(kGroup, kGroupBlocks), thread_([this] { Run(); }) {}
    ~ServerThread() {
        stop_ = true;
        thread_.join();
    }

    std::vector<VirtualQueueServer::Command> Commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }
    std::vector<uint8_t> Image() {
        std::lock_guard lock(mutex_);
        return server_.image();
    }
    std::vector<std::string> Errors() {
        std::lock_guard lock(mutex_);
        return server_.errors();
    }

  private:
    void Run() {
        while (!stop_) {
            std::vector<uint16_t> served;
            {
                std::lock_guard lock(mutex_);
                for (uint16_t qid = 1; qid <= kQueues; ++qid) {
                    const auto fetched = server_.serve(qid);
                    if (!fetched.empty()) {
                        served.push_back(qid);
                        commands_.insert(commands_.end(), fetched.begin(), fetched.end());
                    }
                }
            }
            if (served.empty()) {
                std::this_thread::yield();
            } else {
                server_.notify(served);
            }
        }
    }

    std::mutex mutex_;
    VirtualQueueServer server_;
    std::vector<VirtualQueueServer::Command> commands_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A page-aligned buffer, used from `shift` bytes in.
struct Buffer {
    Buffer(size_t bytes, size_t shift)
        : storage(
              static_cast<uint8_t*>(std::aligned_alloc(4096, (bytes + 2 * 4096) / 4096 * 4096))),
          data(storage + shift) {}
    ~Buffer() { std::free(storage); }
    uint8_t* storage;
    uint8_t* data;
};

class VirtualDiskIo : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        // The virtual clock, with the monitor thread's periodic wait held:
        // nothing here waits on time, so time stands still and settle()
        // waits only for the kernel's threads to have done their work.
        sim::Clock::use_virtual(true);
        sim::Clock::hold_object_waits(true);
        start(kQueues);
        dispatch_on_threads();
        service_ = start_default_process(kServiceImage);
        handle_ = open_kernel_interface();
        ASSERT_TRUE(handle_);
    }
    void TearDown() override {
        if (disk_ != INVALID_HANDLE_VALUE) {
            CloseHandle(disk_);
        }
        server_.reset();
        handle_.reset();
        exit_process(service_);
        stop();
        sim::Clock::hold_object_waits(false);
    }

    // Creates the group and the drive with the service's wrappers and lets
    // the port's rescan run.
    void CreateDrive() {
        DgCreateParams group{};
        group.dg_id = kGroup;
        group.block_num = kGroupBlocks;
        group.parity_count = 1;
        group.state_word = 2;  // no direct reads
        group.mode = 5;        // RAID mode
        ASSERT_EQ(ioctl_dg_create(handle_, group), 0);
        server_ = std::make_unique<ServerThread>();

        VdCreateParams drive{};
        drive.block_offset = kOffset;
        drive.block_num = kDriveBlocks;
        drive.dg_id = kGroup;
        drive.vd_id = kDrive;
        std::memcpy(drive.nqn, kNqn, sizeof kNqn - 1);
        std::memcpy(drive.model, "VIRTUAL MODEL", 13);
        std::memcpy(drive.serial, "SERIAL-0001", 11);
        std::memcpy(drive.fw_rev, "FW01", 4);
        drive.unit_shift = kTransferShift;
        ASSERT_EQ(ioctl_vd_create(handle_, &drive), 0);
        sim::Clock::settle();
    }

    void OpenDisk(const std::string& path) {
        disk_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(disk_, INVALID_HANDLE_VALUE);
    }

    BOOL Transfer(bool write, uint64_t offset, void* buffer, DWORD length, DWORD* moved) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return write ? WriteFile(disk_, buffer, length, moved, &at)
                     : ReadFile(disk_, buffer, length, moved, &at);
    }

    void* service_ = nullptr;
    std::shared_ptr<ZelkoHandle> handle_;
    std::unique_ptr<ServerThread> server_;
    HANDLE disk_ = INVALID_HANDLE_VALUE;
};

TEST_F(VirtualDiskIo, TheDrivesDiskMovesDataAtItsOffsetInTheGroup) {
    CreateDrive();
    std::string path;
    ASSERT_EQ(get_own_disk_path_by_wwid(kNqn, path), 0) << debug_output();
    EXPECT_EQ(path, "\\\\.\\PHYSICALDRIVE0");
    OpenDisk(path);

    // Identity and size as the unit told them.
    auto disk = std::dynamic_pointer_cast<sim::host::Disk>(sim::win32::find_device(path));
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->config().vendor, "Zelko   ");
    EXPECT_EQ(disk->config().serial, std::string("SERIAL-0001") + std::string(9, '\0'));
    EXPECT_EQ(disk->config().sector_size, kBlock);
    EXPECT_EQ(disk->size(), kDriveBlocks * kBlock);
    EXPECT_EQ(disk->interface_path().rfind("\\\\?\\scsi#disk&ven_zelko", 0), 0u)
        << disk->interface_path();
    EXPECT_EQ(disk->unit()->max_transfer(), kMaxPages * kBlock);
    // The service reads the same through its own queries.
    std::string wwid;
    std::string model;
    uint64_t size = 0;
    bool flag = true;
    ASSERT_EQ(scsi_get_dev_info(path, wwid, model, size, flag), 0);
    EXPECT_EQ(wwid, std::string("t10.Zelko   ") + kNqn);
    EXPECT_EQ(model, "Virtual Drive   ");
    EXPECT_EQ(size, kDriveBlocks * kBlock);

    struct Case {
        uint32_t blocks;
        uint64_t block;
        size_t shift;  // buffer start past a page boundary
    };
    const Case cases[] = {{1, 0, 0},
                          {2, 7, 0},
                          {3, 20, 0},
                          {kMaxPages, kDriveBlocks - kMaxPages, 8},  // last block, unaligned
                          {kMaxPages + 3, 40, 0}};                   // two commands
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.blocks << " blocks at " << c.block);
        const size_t before = server_->Commands().size();
        const DWORD bytes = c.blocks * kBlock;
        Buffer out(bytes, c.shift);
        for (DWORD i = 0; i < bytes; ++i) {
            out.data[i] = static_cast<uint8_t>(i * 13 + c.blocks);
        }
        DWORD moved = 0;
        ASSERT_TRUE(Transfer(true, c.block * kBlock, out.data, bytes, &moved)) << GetLastError();
        EXPECT_EQ(moved, bytes);
        // The drive's write cache is on: the write may be answered before
        // its background write reached the group. A flush answers only once
        // every background write of the drive has ended.
        ASSERT_TRUE(FlushFileBuffers(disk_)) << GetLastError();
        const auto image = server_->Image();
        EXPECT_EQ(std::memcmp(image.data() + (kOffset + c.block) * kBlock, out.data, bytes), 0);

        Buffer in(bytes, c.shift);
        std::memset(in.data, 0, bytes);
        ASSERT_TRUE(Transfer(false, c.block * kBlock, in.data, bytes, &moved)) << GetLastError();
        EXPECT_EQ(moved, bytes);
        EXPECT_EQ(std::memcmp(in.data, out.data, bytes), 0);

        // Each way: commands of at most the drive's limit, at the group's
        // blocks; the flush between them reaches the engine as opcode 0.
        const auto commands = server_->Commands();
        const size_t each = (c.blocks + kMaxPages - 1) / kMaxPages;
        ASSERT_EQ(commands.size() - before, 2 * each + 1);
        EXPECT_EQ(commands[before + each].opcode, 0x00);
        for (size_t k = 0; k < 2 * each; ++k) {
            const auto& command = commands[before + (k < each ? k : k + 1)];
            const size_t part = k % each;
            EXPECT_EQ(command.opcode, k < each ? 0x01 : 0x02);
            EXPECT_EQ(command.lba, kOffset + c.block + part * kMaxPages);
            EXPECT_EQ(command.blocks, std::min<uint32_t>(kMaxPages, c.blocks - part * kMaxPages));
        }
    }

    // Past the end: the disk moves what fits, and the drive itself refuses
    // a command past its last block.
    const size_t before = server_->Commands().size();
    Buffer tail(2 * kBlock, 0);
    DWORD moved = 99;
    ASSERT_TRUE(Transfer(false, (kDriveBlocks - 1) * kBlock, tail.data, 2 * kBlock, &moved));
    EXPECT_EQ(moved, kBlock);
    ASSERT_TRUE(Transfer(false, kDriveBlocks * kBlock, tail.data, kBlock, &moved));
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(server_->Commands().size(), before + 1);
    std::vector<uint8_t> read16(16, 0);
    read16[0] = 0x88;
    read16[9] = static_cast<uint8_t>(kDriveBlocks - 1);
    read16[8] = static_cast<uint8_t>((kDriveBlocks - 1) >> 8);
    read16[13] = 2;
    constexpr uint8_t kDataOverrun = 0x12;
    EXPECT_EQ(disk->unit()->execute(read16, tail.data, 2 * kBlock).srb_status, kDataOverrun);
    EXPECT_EQ(server_->Commands().size(), before + 1);

    const auto errors = server_->Errors();
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(VirtualDiskIo, TheDiskGoesWithTheDrive) {
    CreateDrive();
    std::string path;
    ASSERT_EQ(get_own_disk_path_by_wwid(kNqn, path), 0) << debug_output();
    OpenDisk(path);

    ASSERT_EQ(ioctl_vd_destroy(handle_, kGroup << 16 | kDrive), 0);
    sim::Clock::settle();
    EXPECT_EQ(get_own_disk_path_by_wwid(kNqn, path), -2);
    EXPECT_FALSE(sim::win32::find_device("\\\\.\\PHYSICALDRIVE0"));
    // A handle still open reaches no drive.
    Buffer buffer(kBlock, 0);
    DWORD moved = 99;
    EXPECT_FALSE(Transfer(false, 0, buffer.data, kBlock, &moved));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    EXPECT_EQ(moved, 0u);
}

}  // namespace
}  // namespace virtport::testing::route
