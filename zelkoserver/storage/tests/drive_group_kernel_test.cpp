// What a drive group tells the kernel driver (creation and resume payloads,
// state words) and the GPU engine (its staged record in the IPC page), and
// the flush of its members' write caches.
#include <cstring>

#include <gtest/gtest.h>

#include "zelkoserver/gpu/device/raid_layout.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/storage/tests/group_fixture.h"
#include "testing/log_capture.h"

namespace {

using zelko::testing::GroupDrive;
using zelko::testing::set_condition;

// Copies the value out with memcpy, so an odd offset such as the 291 and 383 of the volume payload
// needs no alignment. Reading by offset rather than by field name pins the byte layout itself: a
// field that moves or changes width fails the test even when both sides of the code still compile.
template <class T>
T at(const void* bytes, size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(bytes) + offset, sizeof value);
    return value;
}

// Reads back what a group staged in the IPC page and plants a stored consistency check for it to
// find.
class DriveGroupKernel : public zelko::testing::GroupFixture {
  protected:
    // Returns a copy, so a record taken before a later publish() can be compared with the one
    // after it. It shows the staged slot only; the live slot in `dgs` changes when ipc_commit()
    // runs.
    DriveGroupRecord staged(int dg_id = 0) {
        DriveGroupRecord record;
        std::memcpy(&record, page_->staged_dgs[dg_id], sizeof record);
        return record;
    }

    // A check of `dg_id` under way at `position`, as the stored task the
    // consistency-check manager takes at its next start.
    void run_check(int32_t dg_id, uint64_t position, zkapi::CCPolicy policy) {
        auto store = ZelkoConfig::get_instance();
        ASSERT_TRUE(store);
        auto* task = store->message().mutable_cc_conf()->mutable_cur_task();
        task->Clear();
        task->set_running(true);
        task->set_policy(policy);
        // A decoy in front: the first sub-task names another group and cur_idx picks the second.
        // For dg_id 0 the decoy is group 1, for any other it is group 0, so code that read the
        // first sub-task would take the wrong group.
        task->add_sub_tasks()->set_dg_id(static_cast<uint32_t>(dg_id == 0 ? 1 : 0));
        auto* sub = task->add_sub_tasks();
        sub->set_dg_id(static_cast<uint32_t>(dg_id));
        sub->set_cur_pos(position);
        task->set_cur_idx(1);
        // Without the reset, a manager created by an earlier call would go on with the task it
        // took then.
        CCManager::reset_instance();
    }
};

TEST_F(DriveGroupKernel, CreationPayloadOfADegradedRaid6) {
    auto drives = make_members(8);
    auto group = make_group(zkapi::DGM_RAID6, drives, 6000);
    ASSERT_TRUE(group);
    // RAID6 survives two missing members, so the group is degraded but still active.
    set_condition(*drives[5], "MS");
    set_condition(*drives[6], "MS");
    group->evaluate_state();
    ASSERT_EQ(group->state, zkapi::DGS_DEGRADED);

    const DgCreateParams params = group->create_params();
    EXPECT_EQ(at<uint32_t>(&params, 0), 0u);
    EXPECT_EQ(at<uint64_t>(&params, 8), 6000u);
    // From here the bytes are the parity count and the member count, then the state word (2 for
    // degraded) and the mode.
    EXPECT_EQ(at<uint8_t>(&params, 16), 2);
    EXPECT_EQ(at<uint8_t>(&params, 17), 8);
    EXPECT_EQ(at<uint32_t>(&params, 20), 2u);
    EXPECT_EQ(at<uint32_t>(&params, 24), static_cast<uint32_t>(zkapi::DGM_RAID6));
    // Member words start at byte 28, four bytes each. The upper half is 5 for the drive in slot 5,
    // and the lower half is its condition: 6 for the missing drive here, 1 for the online one in
    // slot 7.
    EXPECT_EQ(at<uint32_t>(&params, 28 + 4 * 5), 0x00050006u);
    EXPECT_EQ(at<uint32_t>(&params, 28 + 4 * 7), 0x00070001u);
    EXPECT_EQ(at<uint32_t>(&params, 28 + 4 * 8), 0u);  // no ninth member
}

TEST_F(DriveGroupKernel, StateWordsAndParityCounts) {
    struct Case {
        zkapi::DriveGroupState state;
        uint32_t word;
    };
    // Ten states fold into four words: 1 for optimal, 3 for offline and failed, 4 for init and
    // resync, and 2 for everything else, unknown included.
    const Case cases[] = {
        {zkapi::DGS_OPTIMAL, 1},  {zkapi::DGS_OFFLINE, 3},
        {zkapi::DGS_FAILED, 3},   {zkapi::DGS_INIT, 4},
        {zkapi::DGS_RESYNC, 4},   {zkapi::DGS_UNKNOWN, 2},
        {zkapi::DGS_DEGRADED, 2}, {zkapi::DGS_PARTIALLY_DEGRADED, 2},
        {zkapi::DGS_RECOVERY, 2}, {zkapi::DGS_RESCUE, 2},
    };
    auto group = make_group(zkapi::DGM_RAID5, make_members(3));
    ASSERT_TRUE(group);
    for (const Case& c : cases) {
        // The state is set by hand and not evaluated. That works because both payload builders
        // take the stored state as it is, so a caller has to evaluate first if member conditions
        // have changed.
        group->state = c.state;
        EXPECT_EQ(group->kernel_state_word(), c.word) << c.state;
        EXPECT_EQ(group->create_params().state_word, c.word) << c.state;
        EXPECT_EQ(group->resume_params().state_word, c.word) << c.state;
    }
    const std::pair<zkapi::DriveGroupMode, uint8_t> parity[] = {{zkapi::DGM_RAID0, 0},
                                                                {zkapi::DGM_RAID1, 0},
                                                                {zkapi::DGM_RAID10, 0},
                                                                {zkapi::DGM_RAID5, 1},
                                                                {zkapi::DGM_RAID6, 2}};
    for (const auto& [mode, count] : parity) {
        // Group 0 from above is still alive, so these groups use id 1 and drives numbered from 10.
        // Four members suit all five modes.
        auto g = make_group(mode, make_members(4, 1, 10), 1000, 0, 1);
        ASSERT_TRUE(g) << mode;
        const DgCreateParams params = g->create_params();
        EXPECT_EQ(at<uint8_t>(&params, 16), count) << mode;
    }
}

TEST_F(DriveGroupKernel, ResumePayloadCarriesReadOnlyAndMemberWords) {
    auto drives = make_members(4);
    auto group = make_group(zkapi::DGM_RAID10, drives);
    ASSERT_TRUE(group);
    set_condition(*drives[2], "MS");
    group->evaluate_state();
    // The resume payload is shorter than the creation one: group id at 0, state word at 4,
    // read-only at 8, and the member words already at 12 instead of 28. The member words
    // themselves have the same form.
    DgResumeParams params = group->resume_params();
    EXPECT_EQ(at<uint32_t>(&params, 8), 0u);
    EXPECT_EQ(at<uint32_t>(&params, 12 + 4 * 2), 0x00020006u);
    EXPECT_EQ(at<uint32_t>(&params, 12 + 4 * 3), 0x00030001u);
    // Read-only is taken straight from the flags when the payload is built, so no new evaluation
    // is needed between setting it and resuming.
    group->flags |= zkapi::DGF_READONLY;
    params = group->resume_params();
    EXPECT_EQ(at<uint32_t>(&params, 0), 0u);
    EXPECT_EQ(at<uint32_t>(&params, 4), 2u);
    EXPECT_EQ(at<uint32_t>(&params, 8), 1u);
}

TEST_F(DriveGroupKernel, AnActiveGroupPublishesItsWholeRecord) {
    auto drives = make_members(4);
    // Members 1 and 2 each differ from the defaults in their own way, so a value written into the
    // wrong member's eight bytes shows up.
    drives[1]->pd_type = zkapi::PDT_SCSI;
    drives[1]->rotational = true;
    drives[1]->force_kmem = true;
    drives[2]->qlen = 10;
    drives[2]->lba_shift = 12;
    auto group = make_group(zkapi::DGM_RAID5, drives, 3000, 0, 2);
    ASSERT_TRUE(group);
    group->sync_pos = 77;
    group->rebuild_speed = zkapi::RBS_LOW;
    group->publish();

    const DriveGroupRecord r = staged(2);
    // `raw` points into the page itself and so follows every later publish(), while `r` stays as
    // it was at this moment.
    const uint8_t* raw = page_->staged_dgs[2];
    EXPECT_EQ(at<uint16_t>(raw, 0), zkapi::DGM_RAID5);
    EXPECT_EQ(at<uint16_t>(raw, 2), zkapi::DGS_OPTIMAL);
    EXPECT_EQ(raw[4], 4);
    EXPECT_EQ(raw[5], 0);  // no check
    EXPECT_EQ(raw[6] & 1, 0);
    EXPECT_EQ(raw[7], 0);
    EXPECT_EQ(raw[8], 1);  // RBS_LOW
    EXPECT_EQ(at<uint64_t>(raw, 16), 3000u);
    EXPECT_EQ(at<uint64_t>(raw, 24), 77u);
    EXPECT_EQ(raw[32 + 8 * 1 + 0], 1);
    EXPECT_EQ(raw[32 + 8 * 1 + 1], zkapi::PDS_ONLINE);
    EXPECT_EQ(raw[32 + 8 * 1 + 2], 0xC3);
    // One byte holds two values: the block shift 12 in the upper four bits and the queue length 10
    // in the lower four, (12 << 4) | 10 = 0xCA.
    EXPECT_EQ(raw[32 + 8 * 2 + 3], 0xCA);
    EXPECT_EQ(raw[32 + 8 * 0 + 2], zkapi::PDT_NVME_PCI);
    EXPECT_EQ(at<int32_t>(raw, 32 + 8 * 3 + 4), 1);
    EXPECT_EQ(r.members[3].instance, 3);

    // Zero-filling initialisation and read-only.
    group->flags |= zkapi::DGF_INIT | zkapi::DGF_ZERO_INIT | zkapi::DGF_READONLY;
    // publish() evaluates the state before it writes, which is why the group turns to init here
    // without a call to evaluate_state().
    group->publish();
    EXPECT_EQ(group->state, zkapi::DGS_INIT);
    EXPECT_EQ(raw[2], zkapi::DGS_INIT);
    EXPECT_EQ(raw[6] & 1, 1);
    EXPECT_EQ(raw[7], 1);
    // While the group is being zeroed the speed byte is 16, whatever rebuild_speed says. The field
    // itself keeps RBS_LOW, and the byte goes back to 1 below.
    EXPECT_EQ(raw[8], 16);
    // DGF_INIT stays set, so the return of the speed byte to 1 shows that initialising alone does
    // not raise it.
    group->flags &= ~static_cast<uint32_t>(zkapi::DGF_ZERO_INIT | zkapi::DGF_READONLY);
    group->publish();
    EXPECT_EQ(raw[6] & 1, 0);
    EXPECT_EQ(raw[7], 0);
    EXPECT_EQ(raw[8], 1);
}

TEST_F(DriveGroupKernel, AnInactiveGroupPublishesModeSizeAndNoMembers) {
    auto drives = make_members(2);
    auto group = make_group(zkapi::DGM_RAID0, drives, 1500);
    ASSERT_TRUE(group);
    // make_group() has already published once, so the record holds two members before this test
    // publishes anything.
    const DriveGroupRecord active = staged();
    ASSERT_EQ(active.member_count, 2);

    set_condition(*drives[1], "MS*");  // RAID0 with a stale member: data lost
    // A new size, to tell a rewritten block_num from the 1500 left by the active record.
    group->block_num = 1400;
    const uint32_t flags_before = drives[0]->flags;
    const uint32_t stale_flags = drives[1]->flags;
    group->publish();
    ASSERT_EQ(group->state, zkapi::DGS_FAILED);
    const DriveGroupRecord failed = staged();
    EXPECT_EQ(failed.mode, zkapi::DGM_RAID0);
    EXPECT_EQ(failed.block_num, 1400u);
    // The member count of 0 is what marks the group inactive. The state and member entries beside
    // it are left over, so a reader has to look at the count before it believes either of them.
    EXPECT_EQ(failed.member_count, 0);
    // The rest is the last active record's.
    EXPECT_EQ(failed.state, active.state);
    EXPECT_EQ(std::memcmp(failed.members, active.members, sizeof failed.members), 0);
    // An active group marks its missing members as degraded when it publishes; a failed one must
    // leave the flags of all its members alone.
    EXPECT_EQ(drives[0]->flags, flags_before);
    EXPECT_EQ(drives[1]->flags, stale_flags);
}

TEST_F(DriveGroupKernel, CheckPolicyAndPositionOnlyInOptimalOrPartiallyDegraded) {
    auto drives = make_members(3);
    auto group = make_group(zkapi::DGM_RAID5, drives, 2000);
    ASSERT_TRUE(group);
    // The group's own position, different from every check position below, so that each
    // expectation tells which of the two was published.
    group->sync_pos = 11;

    run_check(0, 900, zkapi::CCP_AUTO_FIX);
    group->publish();
    ASSERT_EQ(group->state, zkapi::DGS_OPTIMAL);
    EXPECT_EQ(staged().check_policy, zkapi::CCP_AUTO_FIX);
    EXPECT_EQ(staged().sync_pos, 900u);

    // A stored policy of none still tells the engine a check runs.
    run_check(0, 901, zkapi::CCP_NONE);
    group->publish();
    // The policy byte doubles as the sign that a check is running, and 0 there would mean no
    // check. The stored none is therefore published as 1.
    EXPECT_EQ(staged().check_policy, 1);

    // The check's current sub-task is another group's.
    run_check(1, 902, zkapi::CCP_AUTO_FIX);
    group->publish();
    EXPECT_EQ(staged().check_policy, 0);
    EXPECT_EQ(staged().sync_pos, 11u);

    run_check(0, 903, zkapi::CCP_AUTO_FIX);
    // A RAID5 with a member missing has no spare redundancy left to check against, so the running
    // check is not published.
    set_condition(*drives[1], "MS");
    group->publish();
    ASSERT_EQ(group->state, zkapi::DGS_DEGRADED);
    EXPECT_EQ(staged().check_policy, 0);
    EXPECT_EQ(staged().sync_pos, 11u);

    // A RAID6 with one member missing still has one parity to compare, so here the check and its
    // position 904 do go out.
    auto raid6 = make_group(zkapi::DGM_RAID6, make_members(5, 1, 10), 2000, 0, 1);
    ASSERT_TRUE(raid6);
    run_check(1, 904, zkapi::CCP_AUTO_FIX);
    set_condition(*raid6->members[0], "MS");
    raid6->publish();
    ASSERT_EQ(raid6->state, zkapi::DGS_PARTIALLY_DEGRADED);
    EXPECT_EQ(staged(1).check_policy, zkapi::CCP_AUTO_FIX);
    EXPECT_EQ(staged(1).sync_pos, 904u);
}

TEST_F(DriveGroupKernel, TheEngineGeometryFromTheCommittedRecordIsTheGroups) {
    const std::pair<zkapi::DriveGroupMode, size_t> groups[] = {
        {zkapi::DGM_RAID6, 8}, {zkapi::DGM_RAID10, 6}, {zkapi::DGM_RAID5, 3}};
    int32_t dg = 0;
    for (const auto& [mode, n] : groups) {
        // The sizes come to 4096, 4103 and 4110 blocks. The last two are no round numbers, so a
        // difference in rounding between the engine's geometry and the group's would show.
        auto group = make_group(mode, make_members(n, dg, 8 * dg), 4096 + 7 * dg, 0, dg);
        ASSERT_TRUE(group);
        // Moves the staged records to the live ones. The engine's functions below get their input
        // from the live record alone, as `dgs` would otherwise not yet hold this group.
        ipc_commit(*page_);
        DriveGroupRecord live;
        std::memcpy(&live, page_->dgs[dg], sizeof live);
        ASSERT_EQ(live.member_count, n);
        EXPECT_EQ(zk::member_sectors(live.mode, live.member_count, live.block_num),
                  group->member_sectors())
            << mode;
        EXPECT_EQ(
            zk::sync_end_pos(live.mode, live.member_count, live.block_num, live.zero_init != 0),
            group->sync_end_pos())
            << mode;
        EXPECT_EQ(zk::data_member_count(live.mode, live.member_count), group->data_member_count());
        ++dg;
    }
}

TEST_F(DriveGroupKernel, FlushReachesOnlyMembersWithTheirCacheOn) {
    auto drives = make_members(5);
    auto group = make_group(zkapi::DGM_RAID5, drives);
    ASSERT_TRUE(group);
    drives[1]->vwc = 0;               // cache off
    drives[2]->vwc_answer = -5;       // query fails
    set_condition(*drives[3], "MS");  // not online
    // Counts flush requests only, since a drive's `ios` may record other requests as well.
    auto flushes = [](const GroupDrive& d) {
        int count = 0;
        for (const auto& io : d.ios) {
            count += io.request == kInternalIoFlush ? 1 : 0;
        }
        return count;
    };
    // A member that is skipped does not count as a failure, not even PD2, whose cache query
    // returned an error.
    EXPECT_EQ(group->flush_vwc_pds(), 0);
    EXPECT_EQ(flushes(*drives[0]), 1);
    EXPECT_EQ(flushes(*drives[1]), 0);
    EXPECT_EQ(flushes(*drives[2]), 0);
    EXPECT_EQ(flushes(*drives[3]), 0);
    EXPECT_EQ(flushes(*drives[4]), 1);
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: flush vwc-on PD4"));

    // One failing flush does not keep the others from flushing.
    drives[0]->fail_io_call = static_cast<int>(drives[0]->ios.size()) + 1;
    EXPECT_EQ(group->flush_vwc_pds(), -1);
    EXPECT_EQ(flushes(*drives[0]), 2);
    EXPECT_EQ(flushes(*drives[4]), 2);

    for (auto& d : drives) {
        d->vwc = 0;
    }
    log_.clear();
    // With no cache on there is nothing to flush, and that is a success.
    EXPECT_EQ(group->flush_vwc_pds(), 0);
    EXPECT_FALSE(log_.contains("flush vwc-on"));
}

// ---- Volumes ------------------------------------------------------------------------

TEST(VolumeGeometry, TransferHintAndUnitShift) {
    struct Case {
        zkapi::DriveGroupMode mode;
        uint32_t n;
        uint32_t parity;
        uint32_t x;
        uint8_t e;
    };
    // The hint grows with the data members: 3 x 124 = 372 for a RAID5 of 4 and 8 x 124 = 992 for a
    // RAID6 of 10. For a RAID5 of 32 that rate would give 31 x 124 = 3844, above the limit of
    // 2048, so the hint is 1984. The shift in these rows is the whole part of log2 of the hint,
    // less 2: 372 lies between 256 and 512, so 8 - 2 = 6.
    const Case cases[] = {
        {zkapi::DGM_RAID0, 4, 0, 512, 7},    {zkapi::DGM_RAID1, 2, 0, 128, 5},
        {zkapi::DGM_RAID5, 4, 1, 372, 6},    {zkapi::DGM_RAID6, 10, 2, 992, 7},
        {zkapi::DGM_RAID10, 32, 0, 2048, 9}, {zkapi::DGM_RAID5, 32, 1, 1984, 8},
        {zkapi::DGM_RAID0, 1, 0, 128, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vd_transfer_hint(c.mode, c.n, c.parity), c.x) << c.mode << " x" << c.n;
        EXPECT_EQ(vd_unit_shift(c.x), c.e) << c.x;
    }
    const std::pair<zkapi::DriveGroupMode, uint32_t> modes[] = {{zkapi::DGM_RAID0, 0},
                                                                {zkapi::DGM_RAID1, 0},
                                                                {zkapi::DGM_RAID10, 0},
                                                                {zkapi::DGM_RAID5, 1},
                                                                {zkapi::DGM_RAID6, 2}};
    for (const auto& [mode, parity] : modes) {
        // Starts at one data member and also takes odd counts for RAID10, so the bounds hold for
        // sizes no real group would have.
        for (uint32_t n = parity + 1; n <= 32; ++n) {
            const uint32_t x = vd_transfer_hint(mode, n, parity);
            const uint8_t e = vd_unit_shift(x);
            EXPECT_GE(e, 5) << mode << " x" << n;
            EXPECT_LE(e, 9) << mode << " x" << n;
            EXPECT_LE(x, 2048u) << mode << " x" << n;
        }
    }
}

TEST(VolumeGeometry, Eui64AndNguidOfTheSerial) {
    uint8_t eui[8];
    uint8_t nguid[16];
    vd_eui64_nguid("27BE14EF64CCF24A", eui, nguid);
    // The last five bytes of the serial, EF 64 CC F2 4A, follow a fixed three-byte start. The
    // first three, 27 BE 14, would be lost here; they go into bytes 5 to 7 of the NGUID, which
    // ends with the whole EUI-64.
    const uint8_t want_eui[8] = {0x65, 0xA1, 0xD3, 0xEF, 0x64, 0xCC, 0xF2, 0x4A};
    const uint8_t want_nguid[16] = {0x00, 0xAB, 0xCD, 0xEF, 0x00, 0x27, 0xBE, 0x14,
                                    0x65, 0xA1, 0xD3, 0xEF, 0x64, 0xCC, 0xF2, 0x4A};
    EXPECT_EQ(std::memcmp(eui, want_eui, 8), 0);
    EXPECT_EQ(std::memcmp(nguid, want_nguid, 16), 0);

    // A corrupt serial gives the identifiers of 0, never an exception.
    zelko::testing::LogCapture log;
    // Among these are a number with a stray letter, which must not be read as its leading 12, and
    // one of 17 digits, too long for 64 bits.
    for (const char* bad : {"", "XYZ", "12G4", "123456789ABCDEF01"}) {
        // The buffers still hold the result of the call before, so this also shows that a bad
        // serial overwrites them.
        vd_eui64_nguid(bad, eui, nguid);
        const uint8_t zero_eui[8] = {0x65, 0xA1, 0xD3, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(eui, zero_eui, 8), 0) << bad;
        EXPECT_EQ(nguid[5] | nguid[6] | nguid[7], 0) << bad;
    }
    EXPECT_TRUE(log.contains("is no hexadecimal number"));
}

TEST_F(DriveGroupKernel, VolumePayloadFollowsTheGroup) {
    auto drives = make_members(4);
    auto group = make_group(zkapi::DGM_RAID5, drives, 40000);
    ASSERT_TRUE(group);
    const uint64_t offset = group->head_reserved_blocks();
    zkapi::VirtualDriveConfig config = zelko::testing::volume_record(0, offset, 3000);
    config.set_serial("27BE14EF64CCF24A");
    ZelkoVirtualDrive* vd = group->create_vd(config);
    ASSERT_NE(vd, nullptr);
    set_condition(*drives[2], "MS");
    group->evaluate_state();
    ASSERT_EQ(group->state, zkapi::DGS_DEGRADED);

    VdCreateParams p = vd->create_params();
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&p);
    EXPECT_EQ(at<uint64_t>(raw, 0), offset);
    EXPECT_EQ(at<uint64_t>(raw, 8), 3000u);
    EXPECT_EQ(at<uint32_t>(raw, 16), 0u);
    EXPECT_EQ(at<uint32_t>(raw, 20), 0u);
    EXPECT_EQ(at<uint32_t>(raw, 24), 0u);  // not healthy
    EXPECT_EQ(at<uint32_t>(raw, 28), 372u);
    EXPECT_EQ(at<uint32_t>(raw, 32), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 68)), config.nqn());
    // The texts from here on are filled with spaces to a fixed width and follow each other without
    // a NUL: 291 + 40 = 331, 331 + 20 = 351, 351 + 8 = 359. They must be read by length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 291), 40),
              "SER0001" + std::string(33, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 331), 20), "27BE14EF64CCF24A    ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 351), 8), "0.01    ");
    EXPECT_EQ(raw[359 + 5], 0x27);
    EXPECT_EQ(raw[375 + 7], 0x4A);
    // The unit shift for the hint of 372 blocks at byte 28, as in the geometry table above.
    EXPECT_EQ(raw[383], 6);
    EXPECT_EQ(raw[384], 1);
    EXPECT_EQ(raw[385], 0);
    EXPECT_EQ(raw[386], 1);

    // Healthy per state; a member in kernel memory clears byte 386.
    const std::pair<zkapi::DriveGroupState, uint32_t> healthy[] = {
        {zkapi::DGS_OPTIMAL, 1},  {zkapi::DGS_INIT, 1},     {zkapi::DGS_RESYNC, 1},
        {zkapi::DGS_DEGRADED, 0}, {zkapi::DGS_RECOVERY, 0}, {zkapi::DGS_PARTIALLY_DEGRADED, 0}};
    for (const auto& [state, word] : healthy) {
        group->state = state;
        EXPECT_EQ(vd->create_params().healthy, word) << state;
    }
    drives[3]->force_kmem = true;
    EXPECT_EQ(vd->create_params().no_force_kmem, 0);
    // A 222-character NQN keeps its terminating NUL.
    vd->nqn = std::string(222, 'q');
    p = vd->create_params();
    EXPECT_EQ(std::string(p.nqn), vd->nqn);
}

TEST_F(DriveGroupKernel, SkippedStartsAndUnstartedStopsSendNothing) {
    // The group has no kernel handle: any command sent would fail.
    auto drives = make_members(2);
    auto group = make_group(zkapi::DGM_RAID1, drives, 4000);
    ASSERT_TRUE(group);
    ZelkoVirtualDrive* vd =
        group->create_vd(zelko::testing::volume_record(0, group->head_reserved_blocks(), 100));
    ASSERT_NE(vd, nullptr);

    // Stopping, resuming or checking a volume that never started returns 0, so a caller can run
    // them over all volumes without asking first.
    EXPECT_EQ(vd->stop(), 0);
    EXPECT_TRUE(log_.has(spdlog::level::warn, "DG0: VD0 has not started yet"));
    EXPECT_EQ(vd->resume(), 0);
    EXPECT_EQ(vd->check(), 0);

    group->flags |= zkapi::DGF_ZERO_INIT;
    // A skipped start returns 0 as well. Only `started` tells whether the volume runs.
    EXPECT_EQ(vd->start(), 0);
    EXPECT_TRUE(log_.has(spdlog::level::info, "DG0: Skip start VD0 in state optimal(ZERO)"))
        << log_.dump();
    EXPECT_FALSE(vd->started);

    group->flags &= ~static_cast<uint32_t>(zkapi::DGF_ZERO_INIT);
    // Both copies stale leaves nothing to serve, so the group is inactive and the start is refused
    // for its state instead of the zeroing.
    set_condition(*drives[0], "MS*");
    set_condition(*drives[1], "MS*");
    group->evaluate_state();
    ASSERT_FALSE(dg_state_is_active(static_cast<zkapi::DriveGroupState>(group->state)));
    EXPECT_EQ(vd->start(), 0);
    EXPECT_TRUE(log_.contains("DG0: Cannot start VD0 in state"));
    EXPECT_FALSE(vd->started);

    // A volume id the group does not know is an error, unlike a known volume that has not started.
    EXPECT_EQ(group->stop_vd(5), -1);
    EXPECT_TRUE(log_.has(spdlog::level::err, "DG0: Can not stop nonexistent VD5"));
    EXPECT_EQ(group->check_vd(5), -1);
    EXPECT_TRUE(log_.has(spdlog::level::err, "DG0: Can not check nonexistent VD5"));
    EXPECT_EQ(vd->state(), group->state);
}

}  // namespace
