// Volumes made by the service operations become disks and go again, per
// level, and what is written through a volume's disk reads back, sits on the
// members where the layout puts it and stays over a restart; the kernel
// driver's slots, a failing erase and the volume limits as creation meets
// them.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "dg_ops_fixture.h"
#include "page_buffer.h"
#include "sim/common/faults.h"
#include "sim/gpu/sim_gpu.h"
#include "sim/host/nvme_registers.h"
#include "sim/host/storage_device.h"
#include "testing/eventually.h"
#include "tests/engine/raid_images.h"
#include "tests/machine/machine.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace zelko::e2e {
namespace {

// A volume's disk, opened for reading and writing; closed with the object.
class VolumeDisk {
  public:
    explicit VolumeDisk(const std::string& path)
        : handle_(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr)) {}
    ~VolumeDisk() {
        if (open()) {
            CloseHandle(handle_);
        }
    }
    VolumeDisk(const VolumeDisk&) = delete;
    VolumeDisk& operator=(const VolumeDisk&) = delete;

    bool open() const { return handle_ != INVALID_HANDLE_VALUE; }
    // Moves `blocks` blocks at disk block `block`: true when all of it moved.
    bool transfer(bool write, uint64_t block, uint8_t* data, uint32_t blocks) {
        return transfer_blocks(handle_, write, block, data, blocks);
    }
    // The drives acknowledge writes from their write cache; the flush waits
    // for the writes to end.
    bool flush() { return FlushFileBuffers(handle_) != 0; }

  private:
    HANDLE handle_;
};

class VdOpsDataTest : public VdOpsTest {
  protected:
    // The member drives notice the engine's doorbell stores by themselves.
    void describe(sim::host::MachineDescription& description) override {
        for (auto& drive : description.nvme_controllers) {
            drive.placement.registers.watch_doorbells = true;
        }
    }

    sim::host::NvmeController& controller_of(const std::string& nqn) {
        for (const auto& placed : machine_->nvme_controllers) {
            if (placed->controller()->config().subsystem_nqn == nqn) {
                return *placed->controller();
            }
        }
        ADD_FAILURE() << "no controller " << nqn;
        return *machine_->nvme_controllers.at(0)->controller();
    }
    // Where volume block 0 of group 0 lies: the member a direct read of it
    // goes to, that member's controller, and a fault match on its block
    // there for commands of `opcode`.
    struct BlockHome {
        const ZelkoPhysicalDrive* member;
        sim::host::NvmeController* controller;
        sim::host::NvmeCommandMatch match;
    };
    BlockHome home_of_block0(uint8_t opcode) {
        const ZelkoDriveGroup& group = *locked_state().dg_map.at(0);
        const auto [slot, member_block] =
            places(static_cast<uint16_t>(group.mode), static_cast<uint32_t>(group.members.size()),
                   group.block_num, group_block(0, 0))
                .front();
        const ZelkoPhysicalDrive& member = *group.members.at(slot);
        const auto shift = static_cast<uint32_t>(12 - member.lba_shift);
        BlockHome home{&member, &controller_of(member.guid), {}};
        home.match.opcode = opcode;
        home.match.lba = member_block << shift;
        home.match.blocks = 1u << shift;
        return home;
    }
    static bool disk_gone(const std::string& nqn) {
        std::string path;
        return get_own_disk_path_by_wwid(nqn, path) != 0;
    }

    // The runs of volume `vd` of group 0 the data checks write and read: a
    // single block, a run that starts inside a row and crosses rows, and the
    // volume's last blocks.
    struct Run {
        uint64_t start;  // volume block
        uint32_t blocks;
    };
    std::vector<Run> runs(int32_t vd) const {
        const uint64_t blocks = locked_state().dg_map.at(0)->vds.at(vd).block_num;
        return {{0, 1}, {5, 11}, {blocks - 9, 9}};
    }
    uint64_t group_block(int32_t vd, uint64_t block) const {
        return locked_state().dg_map.at(0)->vds.at(vd).block_offset + block;
    }

    // Writes pattern `seed + group block` over the runs of volume `vd` of
    // group 0 through its disk.
    void write_runs(int32_t vd, uint64_t seed) {
        SCOPED_TRACE(::testing::Message() << "writes to VD" << vd);
        VolumeDisk disk(described_path(0, vd));
        ASSERT_TRUE(disk.open());
        for (const Run& run : runs(vd)) {
            Buffer out(size_t{run.blocks} * kBlock);
            for (uint32_t i = 0; i < run.blocks; ++i) {
                fill(out.data + size_t{i} * kBlock, seed + group_block(vd, run.start + i));
            }
            ASSERT_TRUE(disk.transfer(true, run.start, out.data, run.blocks))
                << run.blocks << " blocks at " << run.start << log_.dump();
        }
        ASSERT_TRUE(disk.flush());
    }

    // The runs of volume `vd` read back through its disk, into page-aligned
    // memory and into memory that starts 520 bytes into a page: every block
    // holds pattern `seed + group block`.
    void expect_runs(int32_t vd, uint64_t seed) {
        VolumeDisk disk(described_path(0, vd));
        ASSERT_TRUE(disk.open());
        std::vector<uint8_t> expected(kBlock);
        for (const Run& run : runs(vd)) {
            for (size_t shift : {size_t{0}, size_t{520}}) {
                SCOPED_TRACE(::testing::Message()
                             << "VD" << vd << ": " << run.blocks << " blocks at " << run.start
                             << ", buffer shift " << shift);
                Buffer in(size_t{run.blocks} * kBlock, shift);
                std::memset(in.data, 0, size_t{run.blocks} * kBlock);
                ASSERT_TRUE(disk.transfer(false, run.start, in.data, run.blocks)) << log_.dump();
                for (uint32_t i = 0; i < run.blocks; ++i) {
                    fill(expected.data(), seed + group_block(vd, run.start + i));
                    ASSERT_EQ(std::memcmp(in.data + size_t{i} * kBlock, expected.data(), kBlock), 0)
                        << "volume block " << run.start + i;
                }
            }
        }
    }

    // Every copy of the blocks of the runs of volume `vd` sits on the members
    // of group 0 where the layout puts it, read through their controllers.
    void expect_runs_on_members(int32_t vd, uint64_t seed) {
        const ZelkoDriveGroup& group = *locked_state().dg_map.at(0);
        const auto n = static_cast<uint32_t>(group.members.size());
        std::vector<uint8_t> expected(kBlock);
        std::vector<uint8_t> found(kBlock);
        for (const Run& run : runs(vd)) {
            for (uint64_t b = group_block(vd, run.start);
                 b < group_block(vd, run.start + run.blocks); ++b) {
                fill(expected.data(), seed + b);
                for (const auto& [slot, member_block] :
                     places(static_cast<uint16_t>(group.mode), n, group.block_num, b)) {
                    const ZelkoPhysicalDrive& member = *group.members.at(slot);
                    const auto shift = static_cast<uint32_t>(12 - member.lba_shift);
                    ASSERT_EQ(controller_of(member.guid)
                                  .read(1, member_block << shift, 1u << shift, found.data()),
                              sim::host::NvmeStatus::Success);
                    ASSERT_EQ(found, expected) << "group block " << b << " on member " << slot
                                               << " block " << member_block;
                }
            }
        }
    }
};

struct LevelCase {
    const char* name;
    zkapi::DriveGroupMode mode;
    std::vector<uint32_t> ids;
    zkapi::DriveGroupMode other_mode;  // made on the same drives afterwards
};

void PrintTo(const LevelCase& c, std::ostream* out) {
    *out << c.name;
}

class VdOpsLevelTest : public VdOpsDataTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(VdOpsLevelTest, TwoVolumesBecomeDisksAndTheGroupMakesRoomForAnother) {
    const LevelCase& c = GetParam();
    zkapi::DriveGroupCreateReply group_reply;
    ASSERT_TRUE(create_dg(c.mode, c.ids, group_reply).ok()) << log_.dump();
    ASSERT_EQ(group_reply.dg_id(), 0);
    EXPECT_TRUE(kernels_current());
    const uint64_t free_before = locked_state().dg_map.at(0)->free_block_num;

    zkapi::VirtualDriveCreateReply first;
    zkapi::VirtualDriveCreateReply second;
    ASSERT_TRUE(create_vd(0, 1 << 20, false, first).ok()) << log_.dump();
    ASSERT_TRUE(create_vd(0, 1 << 20, false, second).ok()) << log_.dump();
    {
        auto state = locked_state();
        ASSERT_GT(state.dg_map.at(0)->vds.at(1).block_offset,
                  state.dg_map.at(0)->vds.at(0).block_offset);
    }
    const std::string path0 = described_path(0, 0);
    const std::string path1 = described_path(0, 1);
    ASSERT_NE(path0, path1);
    for (int32_t vd : {0, 1}) {
        ASSERT_NO_FATAL_FAILURE(write_runs(vd, 1000));
    }
    for (int32_t vd : {0, 1}) {
        ASSERT_NO_FATAL_FAILURE(expect_runs(vd, 1000));
        ASSERT_NO_FATAL_FAILURE(expect_runs_on_members(vd, 1000));
    }

    const std::string nqn0 = locked_state().dg_map.at(0)->vds.at(0).nqn;
    const std::string nqn1 = locked_state().dg_map.at(0)->vds.at(1).nqn;
    EXPECT_EQ(delete_vds(0, {1}).failed_vds_size(), 0);
    EXPECT_EQ(delete_vds(0, {0}).failed_vds_size(), 0);
    EXPECT_TRUE(zelko::testing::eventually([&] { return disk_gone(nqn0) && disk_gone(nqn1); }));
    EXPECT_EQ(locked_state().dg_map.at(0)->free_block_num, free_before);

    EXPECT_EQ(delete_dgs({0}).failed_dgs_size(), 0);
    for (uint32_t id : c.ids) {
        EXPECT_EQ(pd(static_cast<int>(id)).state, zkapi::PDS_UNCONFIGURED_GOOD);
        EXPECT_EQ(config_->message().pd_map_v3().at(static_cast<int32_t>(id)).dg_id(), -1);
    }
    // The kernel driver's slot is free again: a group of another level on
    // the same drives takes the id, and its volume becomes a disk.
    ASSERT_TRUE(create_dg(c.other_mode, c.ids, group_reply).ok()) << log_.dump();
    EXPECT_EQ(group_reply.dg_id(), 0);
    ASSERT_TRUE(create_vd(0, 1 << 20, false, first).ok()) << log_.dump();
    EXPECT_FALSE(described_path(0, 0).empty());
    ASSERT_NO_FATAL_FAILURE(write_runs(0, 5000));
    ASSERT_NO_FATAL_FAILURE(expect_runs(0, 5000));
    ASSERT_NO_FATAL_FAILURE(expect_runs_on_members(0, 5000));
}

// The second volume of a group, written before a stop, reads the same bytes
// through its disk after a fresh initialisation over the stored
// configuration: same volume, identity and offset.
TEST_P(VdOpsLevelTest, AVolumeReadsTheSameBytesAfterARestart) {
    const LevelCase& c = GetParam();
    zkapi::DriveGroupCreateReply group_reply;
    ASSERT_TRUE(create_dg(c.mode, c.ids, group_reply).ok()) << log_.dump();
    zkapi::VirtualDriveCreateReply vd_reply;
    ASSERT_TRUE(create_vd(0, 1 << 20, false, vd_reply).ok()) << log_.dump();
    ASSERT_TRUE(create_vd(0, 1 << 20, false, vd_reply).ok()) << log_.dump();
    const std::string nqn = locked_state().dg_map.at(0)->vds.at(1).nqn;
    const uint64_t offset = locked_state().dg_map.at(0)->vds.at(1).block_offset;
    ASSERT_NO_FATAL_FAILURE(write_runs(1, 2000));

    ASSERT_NO_FATAL_FAILURE(restart_store());
    // Not stepped: until the kernels run, time moves by itself as the
    // machine waits, and the members' resets before the launch wait for
    // controllers that answer in real time. Stepping would run their
    // deadlines out under them.
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    ASSERT_EQ(locked_state(service).dg_map.size(), 1u);
    EXPECT_EQ(locked_state(service).dg_map.at(0)->vds.at(1).nqn, nqn);
    EXPECT_EQ(locked_state(service).dg_map.at(0)->vds.at(1).block_offset, offset);
    ASSERT_NO_FATAL_FAILURE(expect_runs(1, 2000));
}

INSTANTIATE_TEST_SUITE_P(
    VdOpsLevels, VdOpsLevelTest,
    ::testing::Values(LevelCase{"Raid0x1", zkapi::DGM_RAID0, {2}, zkapi::DGM_RAID0},
                      LevelCase{"Raid0x4", zkapi::DGM_RAID0, {3, 1, 0, 2}, zkapi::DGM_RAID10},
                      LevelCase{"Raid1x2", zkapi::DGM_RAID1, {1, 3}, zkapi::DGM_RAID0},
                      LevelCase{"Raid10x4", zkapi::DGM_RAID10, {0, 1, 2, 3}, zkapi::DGM_RAID6},
                      LevelCase{"Raid5x3", zkapi::DGM_RAID5, {2, 0, 1}, zkapi::DGM_RAID0},
                      LevelCase{"Raid6x4", zkapi::DGM_RAID6, {0, 1, 2, 3}, zkapi::DGM_RAID5}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// Writers that keep writing single blocks through a volume's disk, each on a
// stretch of its own, until told to stop; what each block was last written
// with is recorded once its write has completed.
class DiskWriters {
  public:
    static constexpr uint32_t kWriters = 4;
    static constexpr uint32_t kStretch = 16;  // blocks per writer

    DiskWriters(const std::string& path, uint64_t first_block) : first_block_(first_block) {
        last_.assign(size_t{kWriters} * kStretch, 0);
        for (uint32_t w = 0; w < kWriters; ++w) {
            threads_.emplace_back([this, path, w] { write_stretch(path, w); });
        }
    }
    ~DiskWriters() { stop(); }
    DiskWriters(const DiskWriters&) = delete;
    DiskWriters& operator=(const DiskWriters&) = delete;

    void stop() {
        stopping_ = true;
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
    // Writes completed so far, by every writer.
    uint64_t completed() const { return completed_; }
    // Writes the disk refused or answered short.
    uint64_t failed() const { return failed_; }
    // The seed the last completed write of volume block `first_block + i` carried.
    uint64_t last_seed(uint32_t i) const { return last_.at(i); }
    uint64_t first_block() const { return first_block_; }
    static constexpr uint32_t blocks() { return kWriters * kStretch; }

  private:
    void write_stretch(const std::string& path, uint32_t w) {
        VolumeDisk disk(path);
        if (!disk.open()) {
            ++failed_;
            return;
        }
        Buffer out(kBlock);
        for (uint64_t n = 1; !stopping_; ++n) {
            const uint32_t i = w * kStretch + static_cast<uint32_t>(n % kStretch);
            // Unique per write: no two writes of a block carry the same data.
            const uint64_t seed = (n << 16) | (uint64_t{w} << 8) | i;
            fill(out.data, seed);
            if (!disk.transfer(true, first_block_ + i, out.data, 1)) {
                ++failed_;
                return;
            }
            last_[i] = seed;
            ++completed_;
        }
    }

    const uint64_t first_block_;
    std::vector<uint64_t> last_;  // each entry written by one writer only
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> completed_{0};
    std::atomic<uint64_t> failed_{0};
    std::vector<std::thread> threads_;
};

struct BusyGroupCase {
    const char* name;
    zkapi::DriveGroupMode mode;  // of group 0, under writes
    std::vector<uint32_t> ids;
    zkapi::DriveGroupMode other_mode;  // of group 1, on the other drives
    std::vector<uint32_t> other_ids;
    uint32_t member_writes;  // member writes one single-block write makes
};

void PrintTo(const BusyGroupCase& c, std::ostream* out) {
    *out << c.name;
}

class VdOpsBusyGroupTest : public VdOpsDataTest,
                           public ::testing::WithParamInterface<BusyGroupCase> {
  protected:
    // Runs `body` on this thread while time moves on by a millisecond each
    // time this thread waits with the kernels running this kick's tables (a
    // new record's uuid, an erase's writes). While a kick waits for the
    // kernels to drain what is in flight, time stands still: moving it would
    // run the drain's deadline out under members that are still answering.
    // So it does from the commit of the kick's tables to the launch, while
    // the members the kick takes in are reset: the tables are current
    // before any kernel runs them, and a reset's answer has a deadline.
    void stepped_outside_kicks(const std::function<void()>& body) {
        const std::thread::id caller = std::this_thread::get_id();
        stepping_when(
            [&] {
                ++stepper_looks_;
                return sim::Clock::thread_waiting(caller) && kernels_current() &&
                       machine_->gpus->running_warps() > 0;
            },
            body, std::chrono::milliseconds(1));
    }
    // Runs `body` (which creates a group with built-in drive `drive` among
    // its members) with the stepper above while the drive holds the first
    // Set Features of its reset at the group's first launch, until the
    // stepper has looked `looks` more times with the machine kept from
    // counting as idle. The reset's answer has deadlines of the machine's
    // time (virtport waits three seconds for zelkonvme's answer, zelkonvme
    // two for each admin command): time moved by the test meanwhile would
    // lose the member, and with it the group's volume disk.
    void stepped_with_held_reset(int drive, uint64_t looks, const std::function<void()>& body) {
        sim::host::NvmeController& controller = drive_controller(drive);
        sim::host::NvmeFault hold;
        hold.match.queue = sim::host::NvmeQueue::Admin;
        hold.match.opcode = sim::host::kNvmeAdminSetFeatures;
        hold.hold = true;
        const uint64_t rule = controller.add_fault(hold);
        std::thread holder([&] {
            EXPECT_TRUE(controller.wait_held(1)) << log_.dump();
            // A running thread of the machine: time moves only when the
            // test moves it, never to the reset's deadlines by itself.
            const sim::Clock::Thread running;
            const sim::Clock::duration held_at = sim::Clock::now();
            const uint64_t goal = stepper_looks_ + looks;
            EXPECT_TRUE(zelko::testing::eventually([&] { return stepper_looks_ >= goal; }));
            EXPECT_EQ(sim::Clock::now(), held_at) << "time moved during the member's reset";
            controller.remove_fault(rule);
            controller.release_all();
        });
        stepped_outside_kicks(body);
        holder.join();
    }
    std::atomic<uint64_t> stepper_looks_{0};
    // Stops the writers with time moving when the test body ends, also when
    // a failed assertion ends it early: their requests in flight complete
    // only as the machine's time moves, so a join without it waits for good.
    class StopWritersOnExit {
      public:
        StopWritersOnExit(VdOpsBusyGroupTest& test, DiskWriters& writers)
            : test_(test), writers_(writers) {}
        ~StopWritersOnExit() { test_.with_time_moving([this] { writers_.stop(); }); }
        StopWritersOnExit(const StopWritersOnExit&) = delete;
        StopWritersOnExit& operator=(const StopWritersOnExit&) = delete;

      private:
        VdOpsBusyGroupTest& test_;
        DiskWriters& writers_;
    };
    // Runs `body` on this thread while time moves on as on an idle machine,
    // a millisecond at a time, whenever every thread of the machine but the
    // kernels' warps waits and no kick is in progress. While the kernels
    // run, time moves only when the test moves it, and a request the port
    // could not reap or pass on at once (a completion left for its poll
    // timer, a request parked for its retry thread) waits for time to move,
    // as on the machine. A kick's drain has a deadline that members still
    // answering must not run out: time stands still while one is in
    // progress.
    void with_time_moving(const std::function<void()>& body) {
        stepping_with(
            [&] {
                if (kernels_current()) {
                    sim::Clock::step_when_idle_but_devices(std::chrono::milliseconds(1),
                                                           std::chrono::milliseconds(1));
                }
            },
            body);
    }
    // Waits until the writers have completed `n` more writes, while time
    // moves as in `with_time_moving`.
    void wait_for_writes(const DiskWriters& writers, uint64_t n) {
        const uint64_t goal = writers.completed() + n;
        ::testing::AssertionResult reached = ::testing::AssertionSuccess();
        with_time_moving([&] {
            reached = zelko::testing::eventually(
                [&] { return writers.completed() >= goal || writers.failed() != 0; });
        });
        ASSERT_TRUE(reached) << "waited for " << n << " more writes, " << writers.completed()
                             << " of " << goal << " done" << log_.dump();
        ASSERT_EQ(writers.failed(), 0u) << log_.dump();
    }
};

// Group 0's volume takes writes without a pause while group 1 is created,
// gets a volume and is deleted on the other drives: each of those steps
// relaunches the kernels with group 0's writes in flight. Every write
// completes once (each reaches its members exactly once) and the volume and
// its members hold what was written last.
TEST_P(VdOpsBusyGroupTest, Group0KeepsItsWritesWhileGroup1IsCreatedAndDeleted) {
    const BusyGroupCase& c = GetParam();
    zkapi::DriveGroupCreateReply group_reply;
    ASSERT_TRUE(create_dg(c.mode, c.ids, group_reply).ok()) << log_.dump();
    ASSERT_EQ(group_reply.dg_id(), 0);
    zkapi::VirtualDriveCreateReply vd_reply;
    ASSERT_TRUE(create_vd(0, 1 << 20, false, vd_reply).ok()) << log_.dump();
    const std::string path = described_path(0, 0);
    ASSERT_FALSE(path.empty());

    // Count the writes that reach group 0's members in the rows that hold
    // the writers' blocks.
    const ZelkoDriveGroup& group = *locked_state().dg_map.at(0);
    const auto n = static_cast<uint32_t>(group.members.size());
    const uint64_t first = 8;
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    for (uint64_t b = group_block(0, first); b < group_block(0, first + DiskWriters::blocks());
         ++b) {
        for (const auto& [slot, member_block] :
             places(static_cast<uint16_t>(group.mode), n, group.block_num, b)) {
            low = std::min(low, member_block);
            high = std::max(high, member_block);
        }
    }
    std::vector<std::pair<sim::host::NvmeController*, uint64_t>> counters;
    for (const auto& member : group.members) {
        sim::host::NvmeController& controller = controller_of(member->guid);
        const auto shift = static_cast<uint32_t>(12 - member->lba_shift);
        sim::host::NvmeFault count;
        count.match.opcode = sim::host::kNvmeIoWrite;
        count.match.lba = low << shift;
        count.match.blocks = (high - low + 1) << shift;
        count.match.count = 0;
        counters.emplace_back(&controller, controller.add_fault(count));
    }

    DiskWriters writers(path, first);
    const StopWritersOnExit stop_writers(*this, writers);
    ASSERT_NO_FATAL_FAILURE(wait_for_writes(writers, 32));
    const uint64_t epoch_before = epoch();
    // Time stands still for the stepper's next 5000 looks, which would move
    // it by five seconds were it moved while the last member is reset.
    stepped_with_held_reset(static_cast<int>(c.other_ids.back()), 5000, [&] {
        EXPECT_TRUE(create_dg(c.other_mode, c.other_ids, group_reply).ok()) << log_.dump();
    });
    ASSERT_EQ(group_reply.dg_id(), 1);
    // Its members, reset at its first launch, all answered in time.
    ASSERT_EQ(locked_state().dg_map.at(1)->state, zkapi::DGS_OPTIMAL)
        << log_.dump() << debug_output();
    EXPECT_TRUE(kernels_current());
    ASSERT_NO_FATAL_FAILURE(wait_for_writes(writers, 32));
    ASSERT_TRUE(create_vd(1, 1 << 20, false, vd_reply).ok()) << log_.dump();
    EXPECT_FALSE(described_path(1, 0).empty());
    ASSERT_NO_FATAL_FAILURE(wait_for_writes(writers, 32));
    stepped_outside_kicks([&] { EXPECT_EQ(delete_vds(1, {0}).failed_vds_size(), 0); });
    ASSERT_NO_FATAL_FAILURE(wait_for_writes(writers, 32));
    stepped_outside_kicks([&] { EXPECT_EQ(delete_dgs({1}).failed_dgs_size(), 0); });
    EXPECT_FALSE(locked_state().dg_map.contains(1));
    EXPECT_GT(epoch(), epoch_before);
    ASSERT_NO_FATAL_FAILURE(wait_for_writes(writers, 32));
    with_time_moving([&] { writers.stop(); });
    ASSERT_EQ(writers.failed(), 0u) << log_.dump();

    bool flushed = false;
    with_time_moving([&] { flushed = VolumeDisk(path).flush(); });
    ASSERT_TRUE(flushed) << log_.dump();
    uint64_t member_writes = 0;
    for (const auto& [controller, rule] : counters) {
        member_writes += controller->fault_matches(rule);
        controller->remove_fault(rule);
    }
    EXPECT_EQ(member_writes, writers.completed() * c.member_writes)
        << writers.completed() << " writes";

    // The volume reads back, and the members hold, each block's last data.
    VolumeDisk disk(path);
    ASSERT_TRUE(disk.open());
    Buffer in(size_t{DiskWriters::blocks()} * kBlock);
    bool read = false;
    with_time_moving([&] { read = disk.transfer(false, first, in.data, DiskWriters::blocks()); });
    ASSERT_TRUE(read) << log_.dump();
    std::vector<uint8_t> expected(kBlock);
    std::vector<uint8_t> found(kBlock);
    for (uint32_t i = 0; i < DiskWriters::blocks(); ++i) {
        fill(expected.data(), writers.last_seed(i));
        ASSERT_EQ(std::memcmp(in.data + size_t{i} * kBlock, expected.data(), kBlock), 0)
            << "volume block " << first + i;
        const uint64_t b = group_block(0, first + i);
        const auto copy = places(static_cast<uint16_t>(group.mode), n, group.block_num, b).front();
        const ZelkoPhysicalDrive& member = *group.members.at(copy.first);
        const auto shift = static_cast<uint32_t>(12 - member.lba_shift);
        ASSERT_EQ(
            controller_of(member.guid).read(1, copy.second << shift, 1u << shift, found.data()),
            sim::host::NvmeStatus::Success);
        ASSERT_EQ(found, expected) << "group block " << b << " on member " << copy.first;
    }
}

INSTANTIATE_TEST_SUITE_P(
    VdOpsBusyGroup, VdOpsBusyGroupTest,
    ::testing::Values(
        BusyGroupCase{"Raid1x2", zkapi::DGM_RAID1, {0, 1}, zkapi::DGM_RAID1, {2, 3}, 2},
        // One block of a three-member RAID5 row: its data and its parity.
        BusyGroupCase{"Raid5x3", zkapi::DGM_RAID5, {0, 1, 2}, zkapi::DGM_RAID0, {3}, 2}),
    [](const ::testing::TestParamInfo<BusyGroupCase>& info) {
        return std::string(info.param.name);
    });

// A member of a new RAID5 group whose reset fails at the group's first
// launch goes missing there, after the group was published with it healthy.
// The group is published again before the kernels run: it shows degraded,
// its record names the member missing (never a healthy member the kernels or
// the driver would read), and the member must be rebuilt before it counts
// again, also after a restart.
TEST_F(VdOpsDataTest, AMemberLostToItsResetAtCreationLeavesItsGroupDegraded) {
    // The first member reset of the launch (the members are reset at once,
    // so any of them) fails in the member driver.
    sim::Faults::fail_call("StorPortQueueWorkItem", 1, 1);
    zkapi::DriveGroupCreateReply group_reply;
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID5, {0, 1, 2}, group_reply).ok()) << log_.dump();
    sim::Faults::clear("StorPortQueueWorkItem");
    ASSERT_EQ(group_reply.dg_id(), 0);
    std::vector<size_t> lost;
    const ZelkoDriveGroup& group = *locked_state().dg_map.at(0);
    for (size_t slot = 0; slot < group.members.size(); ++slot) {
        if (group.members[slot]->state == zkapi::PDS_MISSING) {
            lost.push_back(slot);
        }
    }
    ASSERT_EQ(lost.size(), 1u) << log_.dump();
    const ZelkoPhysicalDrive& member = *group.members[lost[0]];
    EXPECT_EQ(group.state, zkapi::DGS_DEGRADED);
    EXPECT_NE(member.flags & zkapi::PDF_DEGRADED, 0u);
    // The table the kernels run with.
    DriveGroupRecord live{};
    std::memcpy(&live, service_->ipc_page->dgs[0], sizeof live);
    EXPECT_EQ(live.state, zkapi::DGS_DEGRADED);
    EXPECT_EQ(live.members[lost[0]].state, zkapi::PDS_MISSING);
    EXPECT_EQ(live.members[lost[0]].instance, 0xFFu);
    // The driver's record follows: degraded, so no read goes straight to
    // the members, and the member missing. A volume made now starts on it.
    ASSERT_EQ(zelko::e2e::group(0).mode_flags, 0);
    ASSERT_EQ(zelko::e2e::group_record(0).members.size(), 3u);
    ASSERT_EQ(zelko::e2e::group_record(0).members[lost[0]] & 0xFFFFu,
              static_cast<uint32_t>(zkapi::PDS_MISSING));

    zkapi::VirtualDriveCreateReply vd_reply;
    ASSERT_TRUE(create_vd(0, 1 << 20, false, vd_reply).ok()) << log_.dump();
    EXPECT_EQ(group.state, zkapi::DGS_DEGRADED);
    EXPECT_EQ(config_->message().pd_map_v3().at(member.pd_id).flags() & zkapi::PDF_DEGRADED,
              static_cast<uint32_t>(zkapi::PDF_DEGRADED));
    // The two members left serve the volume.
    const int32_t vd = vd_reply.vd_id();
    ASSERT_NO_FATAL_FAILURE(write_runs(vd, 77));
    ASSERT_NO_FATAL_FAILURE(expect_runs(vd, 77));
}

TEST_F(VdOpsDataTest, AFailingEraseLeavesNoGroup) {
    // Every write at the first block of member PD1 fails.
    sim::host::NvmeFault fault;
    fault.match.opcode = 0x01;
    fault.match.lba = 0;
    fault.match.count = 0;
    fault.status = sim::host::NvmeStatus::WriteFault;
    fault.do_not_retry = true;
    const uint64_t rule = controller_of(nqn_of(1)).add_fault(fault);
    zkapi::DriveGroupCreateReply reply;
    grpc::Status status;
    stepped([&] { status = create_dg(zkapi::DGM_RAID1, {0, 1}, reply); });
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "Failed to clean PD GPT");
    EXPECT_TRUE(log_.has(spdlog::level::err, "CreateDG: Failed to clean PD GPT"));
    EXPECT_GT(controller_of(nqn_of(1)).fault_matches(rule), 0u);
    controller_of(nqn_of(1)).remove_fault(rule);
    EXPECT_TRUE(locked_state().dg_map.empty());
    EXPECT_TRUE(config_->message().dg_map().empty());
    EXPECT_EQ(pd(0).state, zkapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(pd(0).dg_id, -1);
    EXPECT_EQ(event_count(20009), 0u);
}

TEST_F(VdOpsDataTest, ATakenGroupSlotIsRefusedAndUndone) {
    // Group slot 0 of the kernel driver taken by a group the engine does
    // not know: the creation is refused there and undone.
    DgCreateParams taken{};
    taken.dg_id = 0;
    taken.block_num = 1024;
    taken.member_count = 1;
    taken.mode = zkapi::DGM_RAID0;
    taken.state_word = 1;
    taken.members[0] = static_cast<uint32_t>(pd(0).pd_qp_id) << 16 | 1u;
    ASSERT_EQ(ioctl_dg_create(service_->kernel_handle, taken), 0);
    const uint64_t before = epoch();
    zkapi::DriveGroupCreateReply reply;
    const grpc::Status status = create_dg(zkapi::DGM_RAID1, {2, 3}, reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "Failed to create DG0 in kernel module");
    for (int i : {2, 3}) {
        EXPECT_EQ(pd(i).state, zkapi::PDS_UNCONFIGURED_GOOD);
        EXPECT_EQ(pd(i).dg_id, -1);
        EXPECT_EQ(config_->message().pd_map_v3().at(i).dg_id(), -1);
    }
    EXPECT_TRUE(locked_state().dg_map.empty());
    EXPECT_TRUE(config_->message().dg_map().empty());
    EXPECT_EQ(epoch(), before);
    EXPECT_EQ(event_count(20009), 0u);

    ASSERT_EQ(ioctl_dg_destroy(service_->kernel_handle, 0), 0);
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID1, {2, 3}, reply).ok()) << log_.dump();
    EXPECT_EQ(reply.dg_id(), 0);
    zkapi::VirtualDriveCreateReply vd_reply;
    ASSERT_TRUE(create_vd(0, 1 << 20, false, vd_reply).ok()) << log_.dump();
    EXPECT_FALSE(described_path(0, 0).empty());
}

TEST_F(VdOpsDataTest, ATakenUnitSlotLeavesTheVolumeSavedUntilTheNextRelaunch) {
    zkapi::DriveGroupCreateReply group_reply;
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID1, {0, 1}, group_reply).ok()) << log_.dump();
    VdCreateParams taken{};
    taken.block_offset = 1ull << 16;
    taken.block_num = 16;
    taken.dg_id = 0;
    taken.vd_id = 0;
    taken.healthy = 1;
    const std::string taken_nqn = "nqn.2026-01.com.zelko.sim:taken";
    std::memcpy(taken.nqn, taken_nqn.data(), taken_nqn.size());
    ASSERT_EQ(ioctl_vd_create(service_->kernel_handle, &taken), 0);

    const uint64_t before = epoch();
    zkapi::VirtualDriveCreateReply vd_reply;
    ASSERT_TRUE(create_vd(0, 1 << 20, false, vd_reply, true).ok()) << log_.dump();
    EXPECT_EQ(vd_reply.vd_id(), 0);
    EXPECT_GT(epoch(), before);
    EXPECT_TRUE(config_->message().dg_map().at(0).virtual_drives_map().contains(0));
    {
        auto state = locked_state();
        EXPECT_FALSE(state.vd_clean_pending.contains(0u));  // cleared with the refused start
        EXPECT_TRUE(state.vd_write_back_pending.contains(0u));
    }
    {
        zkapi::VirtualDriveDescribeRequest request;
        request.set_dg_id(0);
        request.set_vd_id(0);
        zkapi::VirtualDriveDescribeReply reply;
        ASSERT_TRUE(service_->VirtualDriveDescribe(&context_, &request, &reply).ok());
        EXPECT_EQ(reply.virtual_drive().dev_path(), kNoDevPath);
    }

    ASSERT_EQ(ioctl_vd_destroy(service_->kernel_handle, 0), 0);
    stepped([&] {
        auto state = locked_state();
        service_->kick_gpu_thread(false);
    });
    EXPECT_TRUE(locked_state().dg_map.at(0)->vds.at(0).started);
    EXPECT_FALSE(described_path(0, 0).empty());
}

TEST_F(VdOpsDataTest, VolumeLimitsAndPendingEntriesPerGroup) {
    zkapi::DriveGroupCreateReply group_reply;
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID0, {3}, group_reply).ok()) << log_.dump();
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID1, {0, 1}, group_reply).ok()) << log_.dump();
    zkapi::VirtualDriveCreateReply reply;
    ASSERT_TRUE(create_vd(0, 4096, false, reply, true).ok()) << log_.dump();
    ASSERT_TRUE(create_vd(1, 4096, false, reply, false).ok()) << log_.dump();
    // DG0/VD0 and DG1/VD0 keep entries of their own.
    EXPECT_TRUE(locked_state().vd_clean_pending.contains(0u));
    EXPECT_FALSE(locked_state().vd_clean_pending.contains(1u << 16));
    EXPECT_TRUE(locked_state().vd_write_back_pending.contains(0u));
    EXPECT_TRUE(locked_state().vd_write_back_pending.contains(1u << 16));

    for (int v = 1; v < 8; ++v) {
        ASSERT_TRUE(create_vd(0, 4096, false, reply).ok()) << log_.dump();
        EXPECT_EQ(reply.vd_id(), v);
    }
    const uint64_t before = epoch();
    const grpc::Status ninth = create_vd(0, 4096, false, reply);
    EXPECT_EQ(ninth.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(ninth.error_message(), "DG0: Exceed max VD number 8");
    EXPECT_EQ(epoch(), before);

    // Deletion runs the request in order: a volume before the last one is
    // refused, the last goes, and an empty request changes nothing.
    auto refused = delete_vds(0, {6, 7});
    ASSERT_EQ(refused.failed_vds_size(), 1);
    EXPECT_EQ(refused.failed_vds(0).id(), 6u);
    EXPECT_EQ(refused.failed_vds(0).error_message(), "Need to delete from last VD7");
    EXPECT_EQ(delete_vds(0, {6, 5}).failed_vds_size(), 0);
    const uint64_t kept = epoch();
    EXPECT_EQ(delete_vds(0, {}).failed_vds_size(), 0);
    EXPECT_EQ(epoch(), kept);
    EXPECT_EQ(locked_state().dg_map.at(0)->vds.size(), 5u);
}

// The first arrival of a new volume's disk clears its partition layout and
// turns its write cache on; every later arrival of the same disk (a rescan,
// another disk of the engine) leaves both alone, so a partition table
// written since is kept.
TEST_F(VdOpsDataTest, ANewVolumesDiskIsCleanedAndCachedOnlyAtItsFirstArrival) {
    zkapi::DriveGroupCreateReply group_reply;
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID1, {0, 1}, group_reply).ok()) << log_.dump();
    zkapi::VirtualDriveCreateReply reply;
    ASSERT_TRUE(create_vd(0, 1 << 20, false, reply, true).ok()) << log_.dump();
    VolumeDisk disk(described_path(0, 0));
    ASSERT_TRUE(disk.open());
    PathSet own;
    ASSERT_EQ(list_disk_paths(own, true, false), 0);
    ASSERT_EQ(own.size(), 1u);
    const auto requests = [](const char* name) {
        const auto journal = sim::host::storage_journal();
        return std::count_if(journal.begin(), journal.end(),
                             [&](const auto& record) { return record.request == name; });
    };
    Buffer table(kBlock);
    Buffer in(kBlock);
    for (int arrival = 0; arrival < 3; ++arrival) {
        SCOPED_TRACE(::testing::Message() << "arrival " << arrival);
        const bool first = arrival == 0;
        // A partition table, as a partitioning tool writes it.
        std::memset(table.data, 0xA5, kBlock);
        ASSERT_TRUE(disk.transfer(true, 0, table.data, 1));
        ASSERT_TRUE(disk.flush());
        sim::host::clear_storage_journal();
        service_->handle_disk_added(*own.begin());
        EXPECT_EQ(requests("IOCTL_DISK_DELETE_DRIVE_LAYOUT"), first ? 1 : 0) << log_.dump();
        EXPECT_EQ(requests("IOCTL_DISK_SET_CACHE_INFORMATION"), first ? 1 : 0);
        ASSERT_TRUE(disk.transfer(false, 0, in.data, 1));
        std::memset(table.data, first ? 0 : 0xA5, 512);
        EXPECT_EQ(std::memcmp(in.data, table.data, 512), 0) << "the first sector";
        EXPECT_FALSE(locked_state().vd_clean_pending.contains(0u));
        EXPECT_FALSE(locked_state().vd_write_back_pending.contains(0u));
    }
}

// Sizes round up to whole rows of the group's data members.
struct RoundingCase {
    zkapi::DriveGroupMode mode;
    std::vector<uint32_t> ids;
    uint64_t bytes;
    uint64_t blocks;
};

class VdOpsRoundingTest : public VdOpsTest {};

TEST_F(VdOpsRoundingTest, SizesRoundUpToWholeRowsPerLevel) {
    const RoundingCase cases[] = {
        {zkapi::DGM_RAID0, {0}, 4097, 2},           {zkapi::DGM_RAID0, {0, 1, 2, 3}, 4097, 4},
        {zkapi::DGM_RAID0, {0, 1, 2, 3}, 16385, 8}, {zkapi::DGM_RAID1, {0, 1}, 1, 1},
        {zkapi::DGM_RAID10, {0, 1, 2, 3}, 4097, 4}, {zkapi::DGM_RAID5, {0, 1, 2}, 8192, 2},
        {zkapi::DGM_RAID5, {0, 1, 2}, 8193, 4},     {zkapi::DGM_RAID6, {0, 1, 2, 3}, 4097, 2},
    };
    for (const RoundingCase& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "mode " << c.mode << " x" << c.ids.size() << ", " << c.bytes << " bytes");
        zkapi::DriveGroupCreateReply group_reply;
        ASSERT_TRUE(create_dg(c.mode, c.ids, group_reply).ok()) << log_.dump();
        zkapi::VirtualDriveCreateReply reply;
        ASSERT_TRUE(create_vd(0, c.bytes, false, reply).ok()) << log_.dump();
        EXPECT_EQ(locked_state().dg_map.at(0)->vds.at(0).block_num, c.blocks);
        EXPECT_EQ(config_->message().dg_map().at(0).virtual_drives_map().at(0).block_num(),
                  c.blocks);
        ASSERT_EQ(delete_vds(0, {0}).failed_vds_size(), 0);
        ASSERT_EQ(delete_dgs({0}).failed_dgs_size(), 0);
    }
}

using StatusOpsHeldReadsTest = VdOpsDataTest;

// Reads held at a member on both paths: a direct read and two through the
// engine wait at the data member of volume block 0. `Test` answers each
// path's total and in-flight count in its own field (the engine path's
// in-flight word, the driver's second, is field 3), and every read ends
// with its data once the member lets them go.
TEST_F(StatusOpsHeldReadsTest, EachPathsTotalAndInFlightCountLandInTheirOwnFields) {
    zkapi::DriveGroupCreateReply group_reply;
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID0, {0, 1}, group_reply).ok()) << log_.dump();
    zkapi::VirtualDriveCreateReply vd_reply;
    ASSERT_TRUE(create_vd(0, 1 << 20, false, vd_reply).ok()) << log_.dump();
    const uint64_t seed = 3000;
    ASSERT_NO_FATAL_FAILURE(write_runs(0, seed));
    const std::string path = described_path(0, 0);
    std::vector<uint8_t> expected(kBlock);
    fill(expected.data(), seed + group_block(0, 0));
    const auto read_block0 = [&] {
        VolumeDisk disk(path);
        Buffer in(kBlock);
        return disk.open() && disk.transfer(false, 0, in.data, 1) &&
               std::memcmp(in.data, expected.data(), kBlock) == 0;
    };
    // A healthy group's volume, resumed as the next relaunch resumes it,
    // reads directly from the members.
    const uint64_t id_word = locked_state().dg_map.at(0)->vds.at(0).id_word;
    ASSERT_EQ(ioctl_vd_resume(handle_, uint64_t{1} << 32 | id_word), 0);
    const zkapi::TestReply start = test_words();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(read_block0()) << log_.dump();
    }
    const zkapi::TestReply before = test_words();
    ASSERT_EQ(before.total_cpu_request(), start.total_cpu_request() + 3);
    ASSERT_EQ(before.total_gpu_request(), start.total_gpu_request());
    ASSERT_EQ(before.inflight_gpu_request(), 0);
    ASSERT_EQ(before.inflight_cpu_request(), 0);

    const ZelkoDriveGroup& group = *locked_state().dg_map.at(0);
    const BlockHome home = home_of_block0(sim::host::kNvmeIoRead);
    sim::host::NvmeController& controller = *home.controller;
    sim::host::NvmeFault hold;
    hold.match = home.match;
    hold.match.count = 0;
    hold.hold = true;
    const uint64_t rule = controller.add_fault(hold);

    std::atomic<int> read_ok{0};
    std::vector<std::thread> readers;
    const auto start_reader = [&] {
        readers.emplace_back([&] { read_ok += read_block0() ? 1 : 0; });
    };
    start_reader();
    // The driver counts a direct read in flight when it admits it and in the
    // total only once its commands are built: wait for both, or a reader
    // starved in between is missing from the total read below.
    EXPECT_TRUE(zelko::testing::eventually([&] {
        const zkapi::TestReply words = test_words();
        return words.inflight_cpu_request() == 1 &&
               words.total_cpu_request() == before.total_cpu_request() + 1;
    })) << log_.dump();
    // Direct reads suspended: the next two go through the engine.
    DgResumeParams params = group.resume_params();
    params.read_only = 1;
    EXPECT_EQ(ioctl_dg_resume(handle_, params), 0);
    start_reader();
    start_reader();
    EXPECT_TRUE(zelko::testing::eventually([&] {
        return test_words().inflight_gpu_request() == 2;
    })) << log_.dump();

    const zkapi::TestReply held = test_words();
    EXPECT_EQ(held.total_gpu_request(), before.total_gpu_request() + 2);
    EXPECT_EQ(held.inflight_gpu_request(), 2);
    EXPECT_EQ(held.total_cpu_request(), before.total_cpu_request() + 1);
    EXPECT_EQ(held.inflight_cpu_request(), 1);
    // Four different numbers: a word answered in another word's field shows.
    const std::set<int32_t> words{held.total_gpu_request(), held.inflight_gpu_request(),
                                  held.total_cpu_request(), held.inflight_cpu_request()};
    EXPECT_EQ(words.size(), 4u) << held.ShortDebugString();

    controller.remove_fault(rule);
    controller.release_all();
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(read_ok.load(), 3) << log_.dump();
    const zkapi::TestReply after = test_words();
    EXPECT_EQ(after.inflight_gpu_request(), 0);
    EXPECT_EQ(after.inflight_cpu_request(), 0);
}

// How the member that holds a direct read's part stops answering it.
enum class Silence {
    held,     // a fault rule holds that one command
    stalled,  // the whole drive stops answering
    unready,  // the command is held and the controller stops being ready:
              // it cannot even be disabled
};

struct UnansweredCase {
    const char* name;
    zkapi::DriveGroupMode mode;
    std::vector<uint32_t> ids;
    Silence silence;
    bool redundant;  // the engine can read around the member
};

void PrintTo(const UnansweredCase& c, std::ostream* out) {
    *out << c.name;
}

class VdOpsUnansweredDirectReadTest : public VdOpsDataTest,
                                      public ::testing::WithParamInterface<UnansweredCase> {
  protected:
    // The shortest ready timeout (CAP.TO 1, 500 ms): a controller that stops
    // being ready makes zelkonvme wait that long, in 100 us steps of the
    // clock, each time it tries to disable it.
    void describe(sim::host::MachineDescription& description) override {
        VdOpsDataTest::describe(description);
        for (auto& drive : description.nvme_controllers) {
            drive.placement.registers.timeout = 1;
        }
    }
    // Runs `body` while time moves on as on an idle machine (as
    // `stepping_sleeps`), in steps of up to 20 ms: the timeouts that end the
    // read lie a minute and more ahead. `after_step` runs after each step.
    static void stepping_idle(const std::function<void()>& body,
                              const std::function<void()>& after_step = {}) {
        stepping_with(
            [&] {
                sim::Clock::step_when_idle_but_devices(std::chrono::milliseconds(20),
                                                       std::chrono::milliseconds(1));
                if (after_step) {
                    after_step();
                }
            },
            body);
    }
};

// A direct read whose part a member never answers still ends. zelkonvme gives
// the part up at its command timeout (30 s without progress), and virtport
// reads the whole request again through the engine. The engine counts the
// member missing once it has not answered for as long, and reads around it:
// a group with redundancy returns the data, a RAID0 group fails the read
// (never data reported as read). Time moves as on an idle machine; a
// real-time guard fails the case rather than letting it hang.
TEST_P(VdOpsUnansweredDirectReadTest, TheReadEndsThroughTheEngineOrFails) {
    const UnansweredCase& c = GetParam();
    zkapi::DriveGroupCreateReply group_reply;
    ASSERT_TRUE(create_dg(c.mode, c.ids, group_reply).ok()) << log_.dump();
    zkapi::VirtualDriveCreateReply vd_reply;
    ASSERT_TRUE(create_vd(0, 1 << 20, false, vd_reply).ok()) << log_.dump();
    const uint64_t seed = 4000;
    const std::string path = described_path(0, 0);
    std::vector<uint8_t> expected(kBlock);
    fill(expected.data(), seed + group_block(0, 0));
    {
        VolumeDisk disk(path);
        Buffer out(kBlock);
        std::memcpy(out.data, expected.data(), kBlock);
        ASSERT_TRUE(disk.open() && disk.transfer(true, 0, out.data, 1) && disk.flush());
    }
    // A healthy group's volume, resumed as the next relaunch resumes it,
    // reads directly from the members.
    const uint64_t id_word = locked_state().dg_map.at(0)->vds.at(0).id_word;
    ASSERT_EQ(ioctl_vd_resume(handle_, uint64_t{1} << 32 | id_word), 0);

    // The member that holds volume block 0, and its next read of it.
    const BlockHome home = home_of_block0(sim::host::kNvmeIoRead);
    sim::host::NvmeController& controller = *home.controller;
    std::shared_ptr<sim::host::NvmeRegisterFace> face;
    for (const auto& placed : machine_->nvme_controllers) {
        if (placed->controller().get() == &controller) {
            face = placed->register_face();
        }
    }
    ASSERT_NE(face, nullptr);
    sim::host::NvmeFault hold;
    hold.match = home.match;
    hold.hold = true;
    if (c.silence == Silence::stalled) {
        controller.stall();
    } else {
        controller.add_fault(hold);
    }

    const zkapi::TestReply before = test_words();
    // The reader signals the end of its read; the time stepper signals the
    // end of the machine's time allowed for it.
    std::mutex ended_mutex;
    std::condition_variable ended;
    bool done = false;
    bool out_of_time = false;
    bool ok = false;
    Buffer in(kBlock);
    std::memset(in.data, 0, kBlock);
    std::thread reader([&] {
        VolumeDisk disk(path);
        const bool read = disk.open() && disk.transfer(false, 0, in.data, 1);
        {
            std::lock_guard lock(ended_mutex);
            ok = read;
            done = true;
        }
        ended.notify_all();
    });
    // (Checked, not asserted: the reader must be joined either way.)
    EXPECT_TRUE(controller.wait_held(1)) << log_.dump();
    EXPECT_EQ(test_words().inflight_cpu_request(), 1);  // on the direct-read path
    if (c.silence == Silence::unready) {
        face->set_never_ready(true);
    }
    // The read must end within five minutes of the machine's time (the
    // timeouts that end it add up to a minute and a half); the real-time
    // guard is only a backstop for a clock that stands still.
    const auto limit = sim::Clock::now() + std::chrono::minutes(5);
    const auto guard =
        std::chrono::steady_clock::now() + zelko::testing::real_time_guard(std::chrono::seconds(240));
    bool ended_in_time = false;
    stepping_idle(
        [&] {
            std::unique_lock lock(ended_mutex);
            ended.wait_until(lock, guard, [&] { return done || out_of_time; });
            ended_in_time = done;
        },
        [&] {
            if (sim::Clock::now() >= limit) {
                {
                    std::lock_guard lock(ended_mutex);
                    out_of_time = true;
                }
                ended.notify_all();
            }
        });
    if (!ended_in_time) {
        ADD_FAILURE() << "the read did not end, "
                      << std::chrono::duration_cast<std::chrono::seconds>(
                             sim::Clock::now() - (limit - std::chrono::minutes(5)))
                             .count()
                      << " s after the member stopped answering\n"
                      << log_.dump();
        // Let the member answer, so that the reader can be joined.
        face->set_never_ready(false);
        controller.clear_faults();
        stepping_idle([&] {
            std::unique_lock lock(ended_mutex);
            ended.wait(lock, [&] { return done; });
        });
    }
    reader.join();
    // A controller that could not be disabled still holds the command it
    // gave up: it comes back only through a reset, which drops it untransferred
    // (the reader's buffer it names is the test's again).
    controller.drop_waiting_commands();
    face->set_never_ready(false);
    controller.clear_faults();

    const zkapi::TestReply after = test_words();
    EXPECT_EQ(after.total_cpu_request(), before.total_cpu_request() + 1);  // tried directly
    EXPECT_EQ(after.inflight_cpu_request(), 0);
    EXPECT_EQ(after.inflight_gpu_request(), 0);
    if (c.redundant) {
        ASSERT_TRUE(ok) << log_.dump();
        EXPECT_EQ(std::memcmp(in.data, expected.data(), kBlock), 0);
    } else {
        EXPECT_FALSE(ok) << "a read of a RAID0 group without its member answered as done";
    }
}

INSTANTIATE_TEST_SUITE_P(
    VdOpsUnansweredDirectRead, VdOpsUnansweredDirectReadTest,
    ::testing::Values(
        UnansweredCase{"Raid5HeldCommand", zkapi::DGM_RAID5, {0, 1, 2}, Silence::held, true},
        UnansweredCase{"Raid5StalledDrive", zkapi::DGM_RAID5, {0, 1, 2}, Silence::stalled, true},
        UnansweredCase{
            "Raid5UnreadyController", zkapi::DGM_RAID5, {0, 1, 2}, Silence::unready, true},
        UnansweredCase{"Raid0HeldCommand", zkapi::DGM_RAID0, {0, 1}, Silence::held, false}),
    [](const ::testing::TestParamInfo<UnansweredCase>& info) {
        return std::string(info.param.name);
    });

struct StaleMemberCase {
    const char* name;
    zkapi::DriveGroupMode mode;
    std::vector<uint32_t> ids;
};

void PrintTo(const StaleMemberCase& c, std::ostream* out) {
    *out << c.name;
}

class VdOpsStaleMemberTest : public VdOpsDataTest,
                             public ::testing::WithParamInterface<StaleMemberCase> {};

// A member whose writes fail for good is taken out of the group by the
// engine, and the write succeeds without it. Until the service has heard of
// it and resumed the group, the member still answers reads with the blocks it
// had: a read after that write must come back with the new data, through the
// engine, never from the member directly.
TEST_P(VdOpsStaleMemberTest, AReadAfterAWriteTheMemberMissedIsNotServedFromIt) {
    const StaleMemberCase& c = GetParam();
    zkapi::DriveGroupCreateReply group_reply;
    ASSERT_TRUE(create_dg(c.mode, c.ids, group_reply).ok()) << log_.dump();
    zkapi::VirtualDriveCreateReply vd_reply;
    ASSERT_TRUE(create_vd(0, 1 << 20, false, vd_reply).ok()) << log_.dump();
    const std::string path = described_path(0, 0);
    std::vector<uint8_t> old_data(kBlock), new_data(kBlock);
    fill(old_data.data(), 5000 + group_block(0, 0));
    fill(new_data.data(), 6000 + group_block(0, 0));
    VolumeDisk disk(path);
    ASSERT_TRUE(disk.open());
    Buffer out(kBlock);
    std::memcpy(out.data, old_data.data(), kBlock);
    ASSERT_TRUE(disk.transfer(true, 0, out.data, 1) && disk.flush());
    // A healthy group's volume, resumed as the next relaunch resumes it,
    // reads directly from the members.
    const uint64_t id_word = locked_state().dg_map.at(0)->vds.at(0).id_word;
    ASSERT_EQ(ioctl_vd_resume(handle_, uint64_t{1} << 32 | id_word), 0);
    Buffer in(kBlock);
    const zkapi::TestReply start = test_words();
    ASSERT_TRUE(disk.transfer(false, 0, in.data, 1));
    ASSERT_EQ(test_words().total_cpu_request(), start.total_cpu_request() + 1)
        << "the read did not go to the members directly";

    // The member that a direct read of volume block 0 goes to fails every
    // write of that block from now on.
    const BlockHome home = home_of_block0(sim::host::kNvmeIoWrite);
    sim::host::NvmeController& controller = *home.controller;
    sim::host::NvmeFault refuse;
    refuse.match = home.match;
    refuse.match.count = 0;
    refuse.status = sim::host::NvmeStatus::WriteFault;
    refuse.do_not_retry = true;
    controller.add_fault(refuse);

    std::memcpy(out.data, new_data.data(), kBlock);
    ASSERT_TRUE(disk.transfer(true, 0, out.data, 1) && disk.flush()) << log_.dump();
    const zkapi::TestReply before = test_words();
    std::memset(in.data, 0, kBlock);
    ASSERT_TRUE(disk.transfer(false, 0, in.data, 1)) << log_.dump();
    EXPECT_EQ(std::memcmp(in.data, new_data.data(), kBlock), 0)
        << (std::memcmp(in.data, old_data.data(), kBlock) == 0
                ? "the read returned the block the member had before the write"
                : "the read returned other data");
    EXPECT_EQ(test_words().total_cpu_request(), before.total_cpu_request());
    controller.clear_faults();
}

INSTANTIATE_TEST_SUITE_P(VdOpsStaleMember, VdOpsStaleMemberTest,
                         ::testing::Values(StaleMemberCase{"Raid5", zkapi::DGM_RAID5, {0, 1, 2}},
                                           StaleMemberCase{"Raid1", zkapi::DGM_RAID1, {0, 1}}),
                         [](const ::testing::TestParamInfo<StaleMemberCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace zelko::e2e
