// A member pulled from its slot and replaced, end to end: a RAID5 group of
// three small drives with a volume whose blocks carry their address, read
// and written through the volume's disk while the member is gone, while the
// new controller in its slot is rebuilt, and after; the members' images hold
// whole rows with their parity, and the saved file starts a new engine.
// The same member put back in its slot is rebuilt to the same end; so are
// a RAID6 group of four with two members out at once, one put back and one
// replaced, and a self-encrypting member put back, locked again by the pull.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/host/nvme_placement.h"
#include "sim/host/opal_tper.h"
#include "testing/eventually.h"
#include "tests/core/dg_ops_fixture.h"
#include "tests/core/extra_nvme.h"
#include "tests/core/page_buffer.h"
#include "tests/engine/raid_images.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace zelko::e2e {
namespace {

constexpr uint64_t kPdHotPlugged = 10009;
constexpr uint64_t kPdHotRemoved = 10010;
// Each member's namespace: the metadata area and 8 MiB for the group.
constexpr uint64_t kDriveBytes = (64ull + 8) << 20;
constexpr uint64_t kChunk = 256;  // blocks per transfer

class EndToEndHotPlugTest : public VdOpsTest {
  protected:
    // Small drives that notice the engine's doorbell stores by themselves.
    void describe(sim::host::MachineDescription& description) override {
        for (auto& drive : description.nvme_controllers) {
            drive.controller.namespaces.at(0).size_bytes = kDriveBytes;
            drive.placement.registers.watch_doorbells = true;
        }
    }
    void TearDown() override {
        // The engine stops before the controller it holds goes.
        if (service_) {
            stop_service(*service_);
            service_.reset();
        }
        if (inserted_) {
            inserted_->remove();
        }
        VdOpsTest::TearDown();
    }

    // The disk path the volume's record shows, once its disk has arrived.
    uint64_t kicks() { return ipc_load(service_->ipc_page->kick_count); }
    HANDLE open_volume() {
        return CreateFileA(described_path(0, 0).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    // Volume blocks [first, first + count) written, each with the pattern of
    // `seed` plus its volume block.
    void write_blocks(uint64_t first, uint64_t count, uint64_t seed) {
        HANDLE disk = open_volume();
        ASSERT_NE(disk, INVALID_HANDLE_VALUE);
        Buffer out(kChunk * kBlock);
        for (uint64_t b = first; b < first + count; b += kChunk) {
            const auto n = static_cast<uint32_t>(std::min(kChunk, first + count - b));
            for (uint32_t i = 0; i < n; ++i) {
                fill(out.data + size_t{i} * kBlock, seed + b + i);
            }
            const bool moved = transfer_blocks(disk, true, b, out.data, n);
            if (!moved) {
                CloseHandle(disk);
            }
            ASSERT_TRUE(moved) << "at " << b << log_.dump();
        }
        const bool flushed = FlushFileBuffers(disk) != 0;
        CloseHandle(disk);
        ASSERT_TRUE(flushed);
    }
    // Every block of the volume reads back with the pattern `seed_of` names
    // for it plus its volume block.
    template <typename SeedOf>
    void expect_volume(SeedOf seed_of) {
        HANDLE disk = open_volume();
        ASSERT_NE(disk, INVALID_HANDLE_VALUE);
        Buffer in(kChunk * kBlock);
        std::vector<uint8_t> expected(kBlock);
        uint64_t wrong = 0;
        uint64_t zeros = 0;
        uint64_t first_wrong = UINT64_MAX;
        bool moved = true;
        for (uint64_t b = 0; b < volume_blocks_ && moved; b += kChunk) {
            const auto n = static_cast<uint32_t>(std::min(kChunk, volume_blocks_ - b));
            std::memset(in.data, 0xA5, size_t{n} * kBlock);
            moved = transfer_blocks(disk, false, b, in.data, n);
            EXPECT_TRUE(moved) << "at " << b << log_.dump();
            for (uint32_t i = 0; moved && i < n; ++i) {
                const uint8_t* got = in.data + size_t{i} * kBlock;
                fill(expected.data(), seed_of(b + i) + b + i);
                if (std::memcmp(got, expected.data(), kBlock) != 0) {
                    ++wrong;
                    first_wrong = std::min(first_wrong, b + i);
                    zeros += std::all_of(got, got + kBlock, [](uint8_t x) { return x == 0; });
                }
            }
        }
        CloseHandle(disk);
        EXPECT_EQ(wrong, 0u) << "first wrong volume block " << first_wrong << ", " << zeros
                             << " of them zeros, of " << volume_blocks_;
    }

    // Group 0 of `mode` on drives 0 to `width` - 1, with one volume over all
    // of it, every block written with the pattern of seed 1000.
    void make_written_group(zkapi::DriveGroupMode mode, uint32_t width) {
        std::vector<uint32_t> drives(width);
        for (uint32_t i = 0; i < width; ++i) {
            drives[i] = i;
        }
        zkapi::DriveGroupCreateReply group;
        ASSERT_TRUE(create_dg(mode, drives, group).ok()) << log_.dump();
        zkapi::VirtualDriveCreateReply volume;
        ASSERT_TRUE(create_vd(0, 0, true, volume).ok()) << log_.dump();
        volume_blocks_ = locked_state().dg_map.at(0)->vds.at(0).block_num;
        ASSERT_GE(volume_blocks_, 2 * kChunk);
        ASSERT_NO_FATAL_FAILURE(write_blocks(0, volume_blocks_, 1000));
    }

    // The controller object whose subsystem NQN is `nqn`.
    sim::host::NvmeController* controller_of(const std::string& nqn) {
        if (inserted_ && inserted_->controller()->config().subsystem_nqn == nqn) {
            return inserted_->controller().get();
        }
        for (const auto& placed : machine_->nvme_controllers) {
            if (placed->controller()->config().subsystem_nqn == nqn) {
                return placed->controller().get();
            }
        }
        return nullptr;
    }
    // Every row of group 0 on the members' media (read through their
    // controller objects) passes the parity library's check: RAID5's blocks
    // of a row XOR to zero; RAID6's data blocks, in the order of Q's
    // coefficients (from the column after Q on), give the row's P (column
    // row mod n) and Q (the column after P). Answers the number of rows
    // checked.
    uint64_t expect_rows_consistent() {
        const ZelkoDriveGroup& group = *locked_state().dg_map.at(0);
        const auto n = static_cast<uint32_t>(group.members.size());
        const bool raid6 = group.mode == zkapi::DGM_RAID6;
        const uint64_t rows = group.member_sectors() * 512 / kBlock;
        std::vector<std::vector<uint8_t>> media(n, std::vector<uint8_t>(kChunk * kBlock));
        std::vector<sim::host::NvmeController*> controllers;
        std::vector<uint32_t> shifts;
        for (const auto& member : group.members) {
            controllers.push_back(controller_of(member->guid));
            EXPECT_NE(controllers.back(), nullptr) << member->guid;
            if (controllers.back() == nullptr) {
                return 0;
            }
            shifts.push_back(static_cast<uint32_t>(12 - member->lba_shift));
        }
        uint64_t bad = 0;
        uint64_t first_bad = UINT64_MAX;
        for (uint64_t r = 0; r < rows; r += kChunk) {
            const auto count = static_cast<uint32_t>(std::min(kChunk, rows - r));
            for (uint32_t m = 0; m < n; ++m) {
                EXPECT_EQ(
                    controllers[m]->read(1, r << shifts[m], count << shifts[m], media[m].data()),
                    sim::host::NvmeStatus::Success)
                    << "member " << m << " row " << r;
            }
            for (uint32_t i = 0; i < count; ++i) {
                const auto at = [&](uint32_t m) {
                    return static_cast<void*>(media[m].data() + size_t{i} * kBlock);
                };
                if (!parity_row_consistent(raid6, n, r + i, at)) {
                    ++bad;
                    first_bad = std::min(first_bad, r + i);
                }
            }
        }
        EXPECT_EQ(bad, 0u) << "rows failing the parity check of " << rows << ", first "
                           << first_bad;
        return rows;
    }

    // Every block of the volume read on virtport's direct-read path, straight
    // from the members: the volume resumed with direct reads, as a relaunch
    // resumes a healthy group's volume. No read goes through the engine.
    template <typename SeedOf>
    void expect_volume_read_directly(SeedOf seed_of) {
        const uint64_t id_word = locked_state().dg_map.at(0)->vds.at(0).id_word;
        ASSERT_EQ(ioctl_vd_resume(handle_, uint64_t{1} << 32 | id_word), 0);
        const zkapi::TestReply before = test_words();
        ASSERT_NO_FATAL_FAILURE(expect_volume(seed_of));
        const zkapi::TestReply after = test_words();
        // The disk splits each read at the unit's largest transfer.
        const auto reads = static_cast<int32_t>((volume_blocks_ + kChunk - 1) / kChunk);
        EXPECT_GE(after.total_cpu_request() - before.total_cpu_request(), reads);
        EXPECT_EQ(after.total_gpu_request(), before.total_gpu_request());
    }

    grpc::Status set_speed(const std::string& speed) {
        zkapi::DriveGroupEditRequest edit;
        edit.set_dg_id(0);
        edit.set_attr("rebuild_speed");
        edit.set_val(speed);
        zkapi::DriveGroupEditReply edited;
        return service_->DriveGroupEdit(&context_, &edit, &edited);
    }
    // Member `slot` of group 0's rebuild position, or ~0 once it is online
    // and the group optimal; looked at under the core mutex (0 while the
    // mutex is busy).
    static constexpr uint64_t kRebuilt = ~0ull;
    uint64_t rebuild_state(uint32_t slot) {
        const auto state = service_->try_lock_state();
        if (!state) {
            return 0;
        }
        const ZelkoDriveGroup& group = *state->dg_map.at(0);
        const ZelkoPhysicalDrive& member = *group.members.at(slot);
        if (member.state == zkapi::PDS_ONLINE && group.state == zkapi::DGS_OPTIMAL) {
            return kRebuilt;
        }
        return member.rebuild_pos;
    }
    // Group 0's state, then each member's state and rebuild position, looked
    // at under the core mutex (nothing while the mutex is busy); `done` once
    // every member is online and the group optimal.
    struct Progress {
        std::vector<uint64_t> words;
        bool done = false;
    };
    std::optional<Progress> rebuild_progress() {
        const auto state = service_->try_lock_state();
        if (!state) {
            return std::nullopt;
        }
        const ZelkoDriveGroup& group = *state->dg_map.at(0);
        Progress progress;
        progress.done = group.state == zkapi::DGS_OPTIMAL;
        progress.words.push_back(static_cast<uint64_t>(group.state));
        for (const auto& member : group.members) {
            progress.done = progress.done && member->state == zkapi::PDS_ONLINE;
            progress.words.push_back(static_cast<uint64_t>(member->state));
            progress.words.push_back(member->rebuild_pos);
        }
        return progress;
    }
    // Waits for every member of group 0 to be rebuilt while time moves on as
    // on an idle machine (the worker looks at the kernels' progress once a
    // second; a step taken while a controller has yet to answer would end
    // the kernels' wait for it early), and only while the engine's own
    // threads wait: the worker's pass that ends the rebuild (its saves to
    // every member, then the relaunch) takes none of the machine's time, as
    // on the machine, however long a loaded host makes it. Fails only when
    // the rebuild stands still. Whether it stands still is judged on the
    // machine's clock: the worker reports progress once a second of that
    // time, and on a loaded host each millisecond step waits for every
    // thread of the machine to block, so one such second can take over a
    // minute of real time. The real-time guard only catches a clock that
    // stands still.
    static constexpr auto kRebuildStandsStill = std::chrono::seconds(10);
    void wait_rebuilt() {
        stepping_while_engine_waits([&] {
            std::optional<Progress> seen;
            sim::Clock::duration seen_at = sim::Clock::now();
            bool unseen = false;
            size_t busy_looks = 0;
            while (!seen || !seen->done) {
                const sim::Clock::duration looked_at = sim::Clock::now();
                std::optional<Progress> now;
                const bool looked = zelko::testing::eventually([&] {
                    now = rebuild_progress();
                    return (now && (!seen || now->words != seen->words || now->done)) ||
                           sim::Clock::now() != looked_at;
                });
                if (!looked) {
                    ADD_FAILURE() << "time stands still" << log_.dump() << debug_output();
                    return;
                }
                if (!now) {
                    // The core mutex was busy: the state was not seen, and
                    // the time it stays unseen does not count as standing
                    // still (the worker may hold the mutex through a long
                    // pass while the machine's time moves on).
                    unseen = true;
                    ++busy_looks;
                } else if (!seen || now->words != seen->words || now->done) {
                    seen = std::move(now);
                    seen_at = sim::Clock::now();
                    unseen = false;
                } else if (unseen) {
                    seen_at = sim::Clock::now();
                    unseen = false;
                } else if (sim::Clock::now() - seen_at > kRebuildStandsStill) {
                    ADD_FAILURE() << "the rebuild stands still (" << busy_looks
                                  << " looks found the core mutex busy)" << log_.dump()
                                  << debug_output();
                    return;
                }
            }
        });
    }

    // Built-in drive `i` pulled from its slot, and zelkonvme's removal event
    // for it handled.
    void pull(int i) {
        // zelkonvme stalls on the clock while it loses the controller.
        stepping_sleeps([&] { machine_->nvme_controllers.at(i)->remove(); });
        service_->handle_driver_event(1, nqn_of(i));
    }
    // Built-in drive `i` put back in its slot with its media, on the driver
    // it had or (`on_system_driver`) found by the system's NVMe driver, as a
    // drive new to the slot is; the service hears of the controller and has
    // zelkonvme take it. Its registration event is the test's to send.
    void put_back(int i, bool on_system_driver = false) {
        sim::host::NvmePlacement* slot = machine_->nvme_controllers.at(i).get();
        if (on_system_driver) {
            sim::host::NvmePlacementConfig where = slot->config();
            where.driver = sim::host::NvmeDriver::system;
            inserted_ = std::make_shared<sim::host::NvmePlacement>(slot->controller(), where);
            slot = inserted_.get();
        }
        stepping_sleeps([&] {
            slot->install();
            service_->handle_nvme_subsys_added(nqn_of(i));
        });
        ASSERT_EQ(slot->driver(), sim::host::NvmeDriver::zelkonvme) << log_.dump();
    }
    // A new small controller (the machine's fifth) in the slot built-in drive
    // `i` was pulled from, on the system driver.
    void insert_new_drive(int i) {
        sim::host::NvmeControllerConfig config;
        config.subsystem_nqn = sim_nvme_nqn(4);
        config.serial = "SIMNVMEX4";
        config.namespaces.at(0).size_bytes = kDriveBytes;
        sim::host::NvmePlacementConfig where = machine_->nvme_controllers.at(i)->config();
        where.driver = sim::host::NvmeDriver::system;
        where.first_device_number = 24;
        where.registers = {};
        where.registers.watch_doorbells = true;
        inserted_ = std::make_shared<sim::host::NvmePlacement>(
            std::make_shared<sim::host::NvmeController>(config), where);
        inserted_->install();
    }
    // PD `old_pd` replaced by the device `nqn`.
    grpc::Status replace(int32_t old_pd, const std::string& nqn) {
        zkapi::PhysicalDriveReplaceRequest request;
        request.set_old_pd_id(old_pd);
        request.set_new_dev(nqn);
        zkapi::PhysicalDriveReplaceReply reply;
        grpc::Status status;
        // The bring-up's waits move on the clock the running kernels hold still.
        stepping_sleeps(
            [&] { status = service_->PhysicalDriveReplace(&context_, &request, &reply); });
        return status;
    }

    std::shared_ptr<sim::host::NvmePlacement> inserted_;
    uint64_t volume_blocks_ = 0;
};

TEST_F(EndToEndHotPlugTest, AMemberPulledAndReplacedInItsSlotKeepsEveryBlock) {
    uint64_t before = 0;
    ASSERT_NO_FATAL_FAILURE(make_written_group(zkapi::DGM_RAID5, 3));
    ASSERT_NO_FATAL_FAILURE(expect_volume([](uint64_t) { return 1000; }));
    const uint64_t uuid = pd(1).uuid;
    // The rebuild starts at "normal" (no rebuild runs yet: no relaunch).
    before = kicks();
    ASSERT_TRUE(set_speed("normal").ok()) << log_.dump();
    EXPECT_EQ(kicks(), before);

    // Member 1 pulled: zelkonvme's removal event makes it missing, with one
    // relaunch; the group goes on degraded.
    before = kicks();
    ASSERT_NO_FATAL_FAILURE(pull(1));
    EXPECT_EQ(kicks(), before + 1);
    EXPECT_TRUE(kernels_current());
    EXPECT_EQ(pd(1).state, zkapi::PDS_MISSING);
    EXPECT_EQ(locked_state().dg_map.at(0)->state, zkapi::DGS_DEGRADED);
    EXPECT_EQ(event_count(kPdHotRemoved), 1u);
    // Every block reads right from the other two, and writes go on: the
    // rows they touch keep member 1's share only in their parity.
    ASSERT_NO_FATAL_FAILURE(expect_volume([](uint64_t) { return 1000; }));
    ASSERT_NO_FATAL_FAILURE(write_blocks(kChunk / 2, kChunk, 5000));
    const auto seed_of = [](uint64_t b) {
        return b >= kChunk / 2 && b < kChunk * 3 / 2 ? 5000 : 1000;
    };
    ASSERT_NO_FATAL_FAILURE(expect_volume(seed_of));

    // A new controller in the empty slot: the host lists it, and it takes
    // the pulled member's place.
    insert_new_drive(1);
    zkapi::NVMeDriveListRequest list;
    zkapi::NVMeDriveListReply listed;
    ASSERT_TRUE(service_->NVMeDriveList(&context_, &list, &listed).ok());
    ASSERT_EQ(listed.nvme_drives_size(), 1);
    EXPECT_EQ(listed.nvme_drives(0).nqn(), sim_nvme_nqn(4));

    log_.clear();
    before = kicks();
    const grpc::Status status = replace(1, sim_nvme_nqn(4));
    ASSERT_TRUE(status.ok()) << status.error_message() << log_.dump();
    EXPECT_EQ(kicks(), before + 1);
    EXPECT_TRUE(log_.has(spdlog::level::debug, "PD1: rebuild pos 0")) << log_.dump();
    {
        auto state = locked_state();
        const ZelkoPhysicalDrive& fresh = *state.dg_map.at(0)->members.at(1);
        EXPECT_EQ(fresh.guid, sim_nvme_nqn(4));
        EXPECT_EQ(fresh.pd_id, 1);
        EXPECT_EQ(fresh.uuid, uuid);
        EXPECT_FALSE(state.pd_map.contains(nqn_of(1)));
        // On a group this small the kernels may already have finished.
        EXPECT_TRUE(fresh.state == zkapi::PDS_REBUILD || fresh.state == zkapi::PDS_ONLINE)
            << fresh.state;
    }
    EXPECT_EQ(inserted_->driver(), sim::host::NvmeDriver::zelkonvme);

    // Speed "high" while the rebuild runs: one relaunch, and the rebuild
    // goes on from where it was.
    {
        const uint64_t at = rebuild_state(1);
        before = kicks();
        ASSERT_TRUE(set_speed("high").ok()) << log_.dump();
        if (at != kRebuilt) {
            EXPECT_EQ(kicks(), before + 1);
            EXPECT_GE(rebuild_state(1), at);
        }
    }

    // Rebuilt to optimal: the worker looks at the kernels' progress once a
    // second of virtual time, which moves each time it sleeps.
    ASSERT_NO_FATAL_FAILURE(wait_rebuilt());
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(expect_volume(seed_of));
    // The member images: every row whole with its parity, the new member's
    // share written by the rebuild.
    EXPECT_GT(expect_rows_consistent(), 0u);
    // The new member's share read directly, without the engine.
    ASSERT_NO_FATAL_FAILURE(expect_volume_read_directly(seed_of));

    // The saved file starts a new engine with the new member in place.
    ASSERT_NO_FATAL_FAILURE(restart_store());
    ZelkoService& again = make_service();
    ASSERT_EQ(initialize_stepped(again), 0) << log_.dump();
    const ZelkoDriveGroup& restarted = *locked_state(again).dg_map.at(0);
    ASSERT_EQ(restarted.members.size(), 3u);
    EXPECT_EQ(restarted.members.at(1)->guid, sim_nvme_nqn(4));
    EXPECT_EQ(restarted.members.at(1)->pd_id, 1);
    EXPECT_EQ(restarted.members.at(1)->uuid, uuid);
}

// The pulled member put back in its slot with its media: it comes back on
// its driver, is taken over by zelkonvme, takes its place in the group again
// and is rebuilt; every block, the writes made while it was out among
// them, reads back, and the members' rows hold their parity.
TEST_F(EndToEndHotPlugTest, AMemberPulledAndPutBackIsRebuiltAndKeepsEveryBlock) {
    ASSERT_NO_FATAL_FAILURE(make_written_group(zkapi::DGM_RAID5, 3));
    const uint64_t uuid = pd(1).uuid;

    ASSERT_NO_FATAL_FAILURE(pull(1));
    ASSERT_EQ(pd(1).state, zkapi::PDS_MISSING);
    ASSERT_EQ(locked_state().dg_map.at(0)->state, zkapi::DGS_DEGRADED);
    // Written while it is out: its share of these rows is only in their
    // parity until the rebuild.
    ASSERT_NO_FATAL_FAILURE(write_blocks(kChunk / 2, kChunk, 5000));
    const auto seed_of = [](uint64_t b) {
        return b >= kChunk / 2 && b < kChunk * 3 / 2 ? 5000 : 1000;
    };

    // Back in its slot: the service hears of the controller and binds it to
    // zelkonvme, and zelkonvme's registration brings it up.
    log_.clear();
    const uint64_t plugged = event_count(kPdHotPlugged);
    ASSERT_NO_FATAL_FAILURE(put_back(1));
    stepping_sleeps([&] { service_->handle_driver_event(0, nqn_of(1)); });
    {
        auto state = locked_state();
        const ZelkoPhysicalDrive& back = *state.dg_map.at(0)->members.at(1);
        EXPECT_EQ(back.guid, nqn_of(1));
        EXPECT_EQ(back.uuid, uuid);
        EXPECT_TRUE(back.state == zkapi::PDS_REBUILD || back.state == zkapi::PDS_ONLINE)
            << back.state << log_.dump();
    }
    EXPECT_EQ(event_count(kPdHotPlugged), plugged + 1);

    ASSERT_NO_FATAL_FAILURE(wait_rebuilt());
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(expect_volume(seed_of));
    EXPECT_GT(expect_rows_consistent(), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_volume_read_directly(seed_of));
}

// RAID6 of four with two members out at once: member 1 pulled, then member
// 2; every block reads from the two left and writes go on. Member 1 put back
// is rebuilt while member 2 is still out, a new drive in member 2's slot
// replaces it, and both are rebuilt to optimal: every block, each write of
// the time they were out among them, reads back on both paths, and every row
// of the members holds its P and Q.
TEST_F(EndToEndHotPlugTest, Raid6MembersPutBackAndReplacedWhileBothOutKeepEveryBlock) {
    ASSERT_NO_FATAL_FAILURE(make_written_group(zkapi::DGM_RAID6, 4));
    const uint64_t uuid = pd(2).uuid;

    ASSERT_NO_FATAL_FAILURE(pull(1));
    ASSERT_EQ(pd(1).state, zkapi::PDS_MISSING);
    EXPECT_EQ(locked_state().dg_map.at(0)->state, zkapi::DGS_PARTIALLY_DEGRADED);
    ASSERT_NO_FATAL_FAILURE(write_blocks(kChunk / 2, kChunk, 5000));
    ASSERT_NO_FATAL_FAILURE(pull(2));
    ASSERT_EQ(pd(2).state, zkapi::PDS_MISSING);
    EXPECT_EQ(locked_state().dg_map.at(0)->state, zkapi::DGS_DEGRADED);
    EXPECT_EQ(event_count(kPdHotRemoved), 2u);
    // Written with both out, partly over the writes of the first's time out.
    ASSERT_NO_FATAL_FAILURE(write_blocks(kChunk, kChunk * 3 / 2, 6000));
    const auto seed_of = [](uint64_t b) {
        if (b >= kChunk && b < kChunk * 5 / 2) {
            return 6000;
        }
        return b >= kChunk / 2 && b < kChunk * 3 / 2 ? 5000 : 1000;
    };
    ASSERT_NO_FATAL_FAILURE(expect_volume(seed_of));

    // Member 1 back: rebuilt from the two that stayed while member 2 is out.
    ASSERT_NO_FATAL_FAILURE(put_back(1));
    stepping_sleeps([&] { service_->handle_driver_event(0, nqn_of(1)); });
    {
        auto state = locked_state();
        const ZelkoPhysicalDrive& back = *state.dg_map.at(0)->members.at(1);
        EXPECT_EQ(back.guid, nqn_of(1));
        EXPECT_TRUE(back.state == zkapi::PDS_REBUILD || back.state == zkapi::PDS_ONLINE)
            << back.state << log_.dump();
    }
    EXPECT_EQ(event_count(kPdHotPlugged), 1u);

    // A new drive in member 2's slot takes its id, uuid and place.
    ASSERT_NO_FATAL_FAILURE(insert_new_drive(2));
    const grpc::Status status = replace(2, sim_nvme_nqn(4));
    ASSERT_TRUE(status.ok()) << status.error_message() << log_.dump();
    {
        auto state = locked_state();
        const ZelkoPhysicalDrive& fresh = *state.dg_map.at(0)->members.at(2);
        EXPECT_EQ(fresh.guid, sim_nvme_nqn(4));
        EXPECT_EQ(fresh.pd_id, 2);
        EXPECT_EQ(fresh.uuid, uuid);
        EXPECT_TRUE(fresh.state == zkapi::PDS_REBUILD || fresh.state == zkapi::PDS_ONLINE)
            << fresh.state;
    }

    ASSERT_NO_FATAL_FAILURE(wait_rebuilt());
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(expect_volume(seed_of));
    EXPECT_GT(expect_rows_consistent(), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_volume_read_directly(seed_of));
}

// Member 1 a self-encrypting drive whose range is locked at power-on, with
// its key stored before it was taken in.
class EndToEndSedHotPlugTest : public EndToEndHotPlugTest {
  protected:
    static constexpr char kKey[] = "Member-1-Key-3713";
    void describe(sim::host::MachineDescription& description) override {
        EndToEndHotPlugTest::describe(description);
        sim::host::OpalTperConfig sed;
        sed.admin1_password = kKey;
        sed.locked_at_power_on = true;
        auto& controller = description.nvme_controllers.at(1).controller;
        controller.oacs |= 1;
        controller.sed = sed;
    }
    void before_drives() override { ASSERT_EQ(config_->set_sed_key(nqn_of(1), 0, kKey), 0); }
    sim::host::OpalTper& tper() { return *machine_->nvme_controllers.at(1)->controller()->opal(); }
    // The first captured line containing `fragment`, or the number of lines.
    size_t line_of(std::string_view fragment) {
        const auto lines = log_.lines();
        size_t i = 0;
        while (i < lines.size() && lines[i].text.find(fragment) == std::string::npos) {
            ++i;
        }
        return i;
    }
};

// The self-encrypting member pulled locks again; put back and found by the
// system's driver, it is bound to zelkonvme without a word to the drive while
// it is missing (a missing drive has no instance to unlock through), unlocked
// once zelkonvme's registration has brought it up, and rebuilt: every block
// reads back on both paths.
TEST_F(EndToEndSedHotPlugTest, AKeyedMemberPutBackIsUnlockedOnceUpAndRebuilt) {
    ASSERT_NO_FATAL_FAILURE(make_written_group(zkapi::DGM_RAID5, 3));
    ASSERT_FALSE(tper().read_locked());

    ASSERT_NO_FATAL_FAILURE(pull(1));
    ASSERT_EQ(pd(1).state, zkapi::PDS_MISSING);
    EXPECT_TRUE(tper().read_locked());
    ASSERT_NO_FATAL_FAILURE(write_blocks(kChunk / 2, kChunk, 5000));
    const auto seed_of = [](uint64_t b) {
        return b >= kChunk / 2 && b < kChunk * 3 / 2 ? 5000 : 1000;
    };

    // Back on the system's driver: taken over without a word to the drive.
    tper().clear_journal();
    log_.clear();
    ASSERT_NO_FATAL_FAILURE(put_back(1, true));
    EXPECT_TRUE(tper().journal().empty());
    EXPECT_TRUE(tper().read_locked());
    EXPECT_EQ(pd(1).state, zkapi::PDS_MISSING);

    stepping_sleeps([&] { service_->handle_driver_event(0, nqn_of(1)); });
    EXPECT_FALSE(tper().read_locked());
    EXPECT_FALSE(tper().journal().empty());
    EXPECT_LT(line_of("PD1 hotplugged, state "), line_of(" is locked")) << log_.dump();
    EXPECT_FALSE(log_.contains("SED unlock failed")) << log_.dump();
    EXPECT_FALSE(log_.contains(kKey));
    {
        auto state = locked_state();
        const ZelkoPhysicalDrive& back = *state.dg_map.at(0)->members.at(1);
        EXPECT_TRUE(back.state == zkapi::PDS_REBUILD || back.state == zkapi::PDS_ONLINE)
            << back.state << log_.dump();
    }
    EXPECT_EQ(event_count(kPdHotPlugged), 1u);

    ASSERT_NO_FATAL_FAILURE(wait_rebuilt());
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(expect_volume(seed_of));
    EXPECT_GT(expect_rows_consistent(), 0u);
    ASSERT_NO_FATAL_FAILURE(expect_volume_read_directly(seed_of));
}

// The stepping of `wait_rebuilt`: an engine thread that runs between two of
// its waits (as the worker saving to every member) holds the machine's time,
// which moves on once it waits again. The engine's threads are not threads
// of the machine. A warp holds each step until it has had a look since the
// one before: one that a loaded host keeps from running cannot see the
// machine's time run past it, and one that always has work (and so never
// backs off) still lets time move once per look.
struct EngineStepping : EngineServiceTest {
    using EngineServiceTest::step_while_waiting;
};

TEST(EngineSteppingTest, TimeWaitsWhileAnEngineThreadRunsOutsideItsWaits) {
    sim::Clock::use_virtual(true);
    std::atomic<bool> stop{false};
    std::atomic<bool> looking{false};
    sim::Clock::starting_device_thread();
    std::thread warp([&] {
        sim::Clock::Thread registered{sim::Clock::Thread::AdoptDevice{}};
        sim::Clock::device_turn();
        looking = true;
        while (!stop) {
            sim::Clock::device_turn();
            std::this_thread::yield();
        }
    });
    const auto start = sim::Clock::now();
    std::atomic<bool> to_wait{false};
    std::atomic<bool> slept{false};
    std::thread engine([&] {
        while (!to_wait) {
            std::this_thread::yield();
        }
        sim::Clock::sleep_for(std::chrono::milliseconds(2));
        slept = true;
    });
    std::thread machine = sim::Clock::start_thread(
        [] { sim::Clock::sleep_for(std::chrono::milliseconds(5)); });
    const std::vector<std::thread::id> engine_threads = {engine.get_id()};
    const std::thread::id machine_id = machine.get_id();
    ASSERT_TRUE(zelko::testing::eventually(
        [&] { return looking && sim::Clock::thread_waiting(machine_id); }));

    EXPECT_FALSE(EngineStepping::step_while_waiting(engine_threads));
    EXPECT_EQ(sim::Clock::now(), start);

    to_wait = true;
    ASSERT_TRUE(zelko::testing::eventually(
        [&] { return sim::Clock::thread_waiting(engine_threads[0]); }));
    EXPECT_TRUE(EngineStepping::step_while_waiting(engine_threads));
    EXPECT_EQ(sim::Clock::now() - start, std::chrono::milliseconds(1));
    while (!slept) {
        EngineStepping::step_while_waiting(engine_threads);
    }
    engine.join();
    EXPECT_GE(sim::Clock::now() - start, std::chrono::milliseconds(2));
    stop = true;
    warp.join();
    machine.join();
    sim::Clock::use_virtual(false);
}

}  // namespace
}  // namespace zelko::e2e
