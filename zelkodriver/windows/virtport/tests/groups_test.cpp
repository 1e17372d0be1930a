// Drive groups and virtual drives as the service commands drive them: member
// references, mode flags, attach fields, pause and resume, detach and delete.
#include <atomic>
#include <string>
#include <thread>

#include <zelkodriver_dll.h>

#include "service_fixture.h"

namespace virtport::testing {
namespace {

constexpr ULONG IOCTL_DG_CREATE = 0x42430;
constexpr ULONG IOCTL_DG_DESTROY = 0x42434;
constexpr ULONG IOCTL_VD_CREATE = 0x42438;
constexpr ULONG IOCTL_VD_DESTROY = 0x4243C;
constexpr ULONG IOCTL_VD_PAUSE = 0x42440;
constexpr ULONG IOCTL_VD_RESUME = 0x42444;
constexpr ULONG IOCTL_DG_RESUME = 0x42484;
constexpr ULONG IOCTL_DG_RESET = 0x42454;

// Brace lists name the state first: {1, 4} is drive 4 in state 1. In these tests state 1 makes a
// registered drive usable, so the group references its device, while state 2 keeps the entry
// without a reference.
struct Member {
    USHORT state;
    USHORT drive_id;
};

// Builds each command as a raw byte buffer with fields at fixed offsets and sends it through Send,
// so the offsets here must stay in step with those the driver reads. The wrappers return only the
// status; a test that needs an odd buffer calls Send with the builder directly.
class GroupsTest : public ServiceTest {
  protected:
    // A registered member drive with queue-pair id `id` whose device object
    // has `stack` stack locations.
    PDEVICE_OBJECT Register(LONG id, CCHAR stack) {
        // One driver object is made on first use and then owns every member device of the test.
        if (member_driver_ == nullptr) {
            member_driver_ = sim::kernel::create_driver_object("\\Driver\\zelkonvme");
        }
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(
            IoCreateDevice(member_driver_, 0, nullptr, FILE_DEVICE_CONTROLLER, 0, FALSE, &device),
            STATUS_SUCCESS);
        // The depth has to be in place before a group is created or resumed with this drive,
        // because the group takes its irp_stack_size from usable members at that moment.
        device->StackSize = stack;
        RegisterMemberDrive(id, device);
        return device;
    }

    // `count` replaces the member count byte without adding entries, so a test can claim 33
    // members while the buffer holds none. Without it the byte is the size of the list.
    static std::vector<UCHAR> CreateParams(ULONG dg, ULONG state_word,
                                           std::vector<Member> members = {},
                                           std::optional<UCHAR> count = std::nullopt) {
        std::vector<UCHAR> p(160, 0);
        const ULONG64 size = 1 << 20;
        const ULONG raid_mode = 5;
        std::memcpy(p.data(), &dg, 4);
        std::memcpy(p.data() + 8, &size, 8);
        p[16] = 1;
        p[17] = count.value_or(static_cast<UCHAR>(members.size()));
        std::memcpy(p.data() + 20, &state_word, 4);
        std::memcpy(p.data() + 24, &raid_mode, 4);
        // Entries start at byte 28 and 32 of them end at 28 + 4 * 32 = 156, inside the 160-byte
        // buffer. The bound keeps a longer list from writing past it.
        for (size_t i = 0; i < members.size() && i < 32; ++i) {
            // The drive id is the high half and the state the low half: {2, 5} becomes 0x00050002.
            const ULONG pair = ULONG(members[i].drive_id) << 16 | members[i].state;
            std::memcpy(p.data() + 28 + 4 * i, &pair, 4);
        }
        return p;
    }

    // The buffer has no member count: 12 + 4 * 32 = 140 bytes hold exactly 32 entries, and those
    // not given stay zero. The loop does not check the size, so callers must pass at most 32
    // members.
    static std::vector<UCHAR> ResumeParams(ULONG dg, ULONG state_word, ULONG flags,
                                           std::vector<Member> members) {
        std::vector<UCHAR> p(140, 0);
        std::memcpy(p.data(), &dg, 4);
        std::memcpy(p.data() + 4, &state_word, 4);
        std::memcpy(p.data() + 8, &flags, 4);
        for (size_t i = 0; i < members.size(); ++i) {
            const ULONG pair = ULONG(members[i].drive_id) << 16 | members[i].state;
            std::memcpy(p.data() + 12 + 4 * i, &pair, 4);
        }
        return p;
    }

    // `shift` is the transfer limit as a power of two in pages: 5 gives 32 pages, or 131072 bytes.
    // The offset, size, direct-read and granularity values are fixed, and
    // AttachFillsTheDriveAndBoundsItsTransferLimit checks them by number, so change both together.
    static std::vector<UCHAR> AttachParams(ULONG dg, ULONG vd, UCHAR shift = 5, ULONG bounce = 1) {
        std::vector<UCHAR> p(392, 0);
        const ULONG64 offset = 4096, size = 8192;
        const ULONG direct_reads = 1, granularity = 3;
        std::memcpy(p.data(), &offset, 8);
        std::memcpy(p.data() + 8, &size, 8);
        std::memcpy(p.data() + 16, &dg, 4);
        std::memcpy(p.data() + 20, &vd, 4);
        std::memcpy(p.data() + 24, &direct_reads, 4);
        std::memcpy(p.data() + 32, &granularity, 4);
        // The name fills bytes 68 to 290 and the model starts at 291, so a reader that looks for a
        // terminator would run on into the next field.
        std::memset(p.data() + 68, 'n', 223);  // a full-length NQN, no terminator
        std::memcpy(p.data() + 291, "MODEL", 5);
        std::memcpy(p.data() + 331, "SERIAL", 6);
        std::memcpy(p.data() + 351, "FW01", 4);
        p[383] = shift;
        std::memcpy(p.data() + 384, &bounce, 4);
        return p;
    }

    NTSTATUS Create(ULONG dg, ULONG state_word = 1, std::vector<Member> members = {}) {
        return Send(IOCTL_DG_CREATE, CreateParams(dg, state_word, members)).status;
    }
    NTSTATUS Attach(ULONG dg, ULONG vd, UCHAR shift = 5, ULONG bounce = 1) {
        return Send(IOCTL_VD_CREATE, AttachParams(dg, vd, shift, bounce)).status;
    }
    NTSTATUS Detach(ULONG dg, ULONG vd) {
        // Group and drive share one word, group in the high half: group 3, drive 6 is sent as
        // 0x00030006.
        return Send(IOCTL_VD_DESTROY, Words({dg << 16 | vd})).status;
    }
    NTSTATUS Delete(ULONG dg) { return Send(IOCTL_DG_DESTROY, Words({dg})).status; }

    // Walks the circular list until it is back at the head, which is not an entry itself, so an
    // empty list gives 0. It takes no lock; call it only while no command is changing the groups.
    size_t LinkedQueues(ULONG context) {
        size_t count = 0;
        const LIST_ENTRY* head = &ext()->cpu_ctx[context].queues;
        for (const LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
            ++count;
        }
        return count;
    }

    PDRIVER_OBJECT member_driver_ = nullptr;
};

TEST_F(GroupsTest, CreateReferencesUsableMembersAndDeleteLetsThemGo) {
    PDEVICE_OBJECT usable = Register(0, 5);
    PDEVICE_OBJECT unusable = Register(1, 9);
    // Three kinds of member in one group: drive 0 is registered and usable, drive 1 is registered
    // but in state 2, and drive 7 was never registered. The create succeeds in spite of the last
    // two.
    ASSERT_EQ(Create(2, 1, {{1, 0}, {2, 1}, {1, 7}}), STATUS_SUCCESS);

    const DgRecord& dg = ext()->dg[2];
    EXPECT_EQ(dg.state, kDgWorking);
    EXPECT_EQ(dg.member_count, 3);
    EXPECT_EQ(dg.size_blocks, 1u << 20);
    EXPECT_EQ(dg.raid_mode, 5u);
    EXPECT_EQ(dg.parity_count, 1);
    EXPECT_EQ(ext()->working_dg_count, 1);
    // The device's own reference plus the one the group holds. The drive in state 2 keeps only its
    // own.
    EXPECT_EQ(sim::kernel::reference_count(usable), 2);
    EXPECT_EQ(sim::kernel::reference_count(unusable), 1);
    // The not-usable member's record is copied all the same; the unknown
    // drive leaves a zero entry.
    EXPECT_EQ(dg.members[1].state, 2);
    EXPECT_EQ(dg.members[1].drive_id, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dg.members[1].registration + 76)),
              "nqn.2024-01.org.example:member-1");
    EXPECT_EQ(dg.members[2].drive_id, 7);
    for (UCHAR byte : dg.members[2].registration) {
        ASSERT_EQ(byte, 0);
    }
    EXPECT_EQ(dg.irp_stack_size, 5);  // the usable member's, not the other's
    EXPECT_EQ(sim::zelkodriver::outstanding_pci_nvme_queries(), 0u);
    // Each queue context gets one entry per group, so a single group gives 1 everywhere and its
    // deletion must bring every list back to 0.
    for (ULONG q = 0; q < ext()->queue_count; ++q) {
        EXPECT_EQ(LinkedQueues(q), 1u) << q;
    }

    EXPECT_EQ(Create(2), kBusy);  // the slot is taken

    ASSERT_EQ(Delete(2), STATUS_SUCCESS);
    EXPECT_EQ(dg.state, kDgFree);
    EXPECT_EQ(ext()->working_dg_count, 0);
    EXPECT_EQ(sim::kernel::reference_count(usable), 1);
    for (ULONG q = 0; q < ext()->queue_count; ++q) {
        EXPECT_EQ(LinkedQueues(q), 0u) << q;
    }
    // Empties the debug log so that the message checked below can only come from the second
    // delete.
    sim::kernel::dbg_clear();
    EXPECT_EQ(Delete(2), kNotWorking);
    EXPECT_TRUE(sim::kernel::dbg_contains("can't delete DG2, current state=0\n"));
}

TEST_F(GroupsTest, AMemberCountBeyondTheSlotsIsRefused) {
    EXPECT_EQ(Send(IOCTL_DG_CREATE, CreateParams(0, 1, {}, 33)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Send(IOCTL_DG_CREATE, CreateParams(0, 1, {}, 255)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ext()->dg[0].state, kDgFree);
    // The largest count that fits is accepted, even though drive 3 is not registered and no entry
    // is usable.
    std::vector<Member> members(32, Member{2, 3});
    EXPECT_EQ(Create(0, 1, members), STATUS_SUCCESS);
    EXPECT_EQ(ext()->dg[0].member_count, 32);
    EXPECT_EQ(ext()->dg[0].members[31].drive_id, 3);
}

TEST_F(GroupsTest, TheStateWordSetsTheModeFlags) {
    const std::vector<std::pair<ULONG, LONG>> cases = {
        {1, kModeDirectReads}, {4, kModeDirectReads}, {2, 0}, {3, 0}, {5, 0}, {7, 0}, {0, 0}};
    for (auto [word, flags] : cases) {
        sim::kernel::dbg_clear();
        // Leaves a stale flag in the free slot: the create must replace the flags, not add to
        // them, or the comparison below fails.
        ext()->dg[1].mode_flags = kModeDirectReadsSuspended;
        ASSERT_EQ(Create(1, word), STATUS_SUCCESS) << word;
        EXPECT_EQ(ext()->dg[1].mode_flags, flags) << word;
        // Words 2, 3 and 5 also give no flags but are known states, so only 7 and 0 may log the
        // message.
        EXPECT_EQ(sim::kernel::dbg_contains("Undefined IOCTL state"), word == 7 || word == 0)
            << word;
        ASSERT_EQ(Delete(1), STATUS_SUCCESS);
    }
    ASSERT_EQ(Create(1, 7), STATUS_SUCCESS);
    EXPECT_TRUE(sim::kernel::dbg_contains("Undefined IOCTL state: 0x00000007\n"));

    // Resume sets them again; flag bit 0 suspends direct reads.
    ASSERT_EQ(Send(IOCTL_DG_RESUME, ResumeParams(1, 1, 1, {})).status, STATUS_SUCCESS);
    EXPECT_EQ(ext()->dg[1].mode_flags, kModeDirectReads | kModeDirectReadsSuspended);
    // Both bits were set by the resume before, so reaching 0 shows that a resume, too, replaces
    // the old flags.
    ASSERT_EQ(Send(IOCTL_DG_RESUME, ResumeParams(1, 2, 0, {})).status, STATUS_SUCCESS);
    EXPECT_EQ(ext()->dg[1].mode_flags, 0);
}

TEST_F(GroupsTest, ResumeSwapsTheMemberReferences) {
    PDEVICE_OBJECT first = Register(4, 3);
    PDEVICE_OBJECT second = Register(5, 8);
    ASSERT_EQ(Create(0, 1, {{1, 4}, {2, 5}}), STATUS_SUCCESS);
    EXPECT_EQ(sim::kernel::reference_count(first), 2);
    EXPECT_EQ(ext()->dg[0].irp_stack_size, 3);

    // The two drives trade states: the first device drops from 2 references to 1 and the second
    // rises from 1 to 2.
    ASSERT_EQ(Send(IOCTL_DG_RESUME, ResumeParams(0, 1, 0, {{2, 4}, {1, 5}})).status,
              STATUS_SUCCESS);
    EXPECT_EQ(sim::kernel::reference_count(first), 1);
    EXPECT_EQ(sim::kernel::reference_count(second), 2);
    EXPECT_EQ(ext()->dg[0].irp_stack_size, 8);  // grown for the new member
    EXPECT_EQ(sim::zelkodriver::outstanding_pci_nvme_queries(), 0u);

    ASSERT_EQ(Delete(0), STATUS_SUCCESS);
    EXPECT_EQ(sim::kernel::reference_count(second), 1);

    sim::kernel::dbg_clear();
    EXPECT_EQ(Send(IOCTL_DG_RESUME, ResumeParams(0, 1, 0, {})).status, kNotWorking);
    EXPECT_TRUE(sim::kernel::dbg_contains("can't resume DG0, current state=0\n"));
    EXPECT_EQ(Send(IOCTL_DG_RESET, Words({0})).status, kNotWorking);
}

TEST_F(GroupsTest, AttachFillsTheDriveAndBoundsItsTransferLimit) {
    ASSERT_EQ(Create(3), STATUS_SUCCESS);
    const size_t bus_changes = storport::bus_change_count(adapter_);
    EXPECT_EQ(ext()->polling_active, 0);
    ASSERT_EQ(Attach(3, 6), STATUS_SUCCESS);
    EXPECT_EQ(storport::bus_change_count(adapter_), bus_changes + 1);
    EXPECT_EQ(ext()->polling_active, 1);

    const VdRecord& vd = ext()->dg[3].vd[6];
    EXPECT_EQ(vd.state, kVdWorking);
    EXPECT_EQ(vd.offset_blocks, 4096u);
    EXPECT_EQ(vd.size_blocks, 8192u);
    // The command carries 3 and the record holds 4, so the stored granularity is not a plain copy
    // of the field.
    EXPECT_EQ(vd.granularity, 4u);
    EXPECT_EQ(vd.max_pages, 32u);
    EXPECT_EQ(vd.max_bytes, 131072u);
    EXPECT_EQ(vd.direct_reads, 1u);
    EXPECT_EQ(vd.bounce_writes, 1u);
    EXPECT_EQ(vd.read_cache, 1);
    EXPECT_EQ(vd.write_cache, 1);
    // Compares the whole array, which must therefore be exactly 223 bytes with no room for a
    // terminator. Code that reads the name has to go by its size.
    EXPECT_EQ(std::string(vd.nqn, sizeof(vd.nqn)), std::string(223, 'n'));
    EXPECT_EQ(std::string(vd.model, 5), "MODEL");
    EXPECT_EQ(std::string(vd.serial, 6), "SERIAL");
    EXPECT_EQ(std::string(vd.firmware, 4), "FW01");
    EXPECT_EQ(ext()->dg[3].vd_count, 1);
    EXPECT_EQ(ext()->vd_count, 1);

    EXPECT_EQ(Attach(3, 6), kSlotTaken);
    EXPECT_EQ(storport::bus_change_count(adapter_), bus_changes + 1);
    sim::kernel::dbg_clear();
    // A group that is not working gives the same status as a taken slot; only the debug text tells
    // the two apart.
    EXPECT_EQ(Attach(2, 0), kSlotTaken);
    EXPECT_TRUE(sim::kernel::dbg_contains("DG(2) not working\n"));

    // A request holds at most 512 pages: larger shifts are capped there (a
    // drive that does not bounce its writes, so that the pool leaves the cap
    // alone).
    for (UCHAR shift : {9, 10, 19, 31, 63}) {
        // Shift 9 is exactly 512 pages and 10 would already be 1024. Shift 63 exceeds the width of
        // a 32-bit value, so the cap has to hold there without relying on the shifted result.
        ASSERT_EQ(Attach(3, 1, shift, 0), STATUS_SUCCESS);
        EXPECT_EQ(ext()->dg[3].vd[1].max_pages, 512u) << int(shift);
        EXPECT_EQ(ext()->dg[3].vd[1].max_bytes, 512u * 4096) << int(shift);
        ASSERT_EQ(Detach(3, 1), STATUS_SUCCESS);
    }
}

// A drive whose writes go through DMA pages gets no transfer limit above
// what one pool node holds with the PRP list page; the limit stays a power
// of two. A drive that does not bounce, or a pool the export driver cannot
// describe, keeps the drive's own limit.
TEST_F(GroupsTest, ABouncingDrivesLimitFitsOnePoolNode) {
    struct Case {
        ULONG pool_pages;  // 0: the pool description fails
        UCHAR shift;
        ULONG bounce;
        ULONG max_pages;
    };
    // With 256 pool pages, one goes to the PRP list and 255 remain, so the limit is 128; 513 pages
    // leave 512, which fits whole. Two pages still allow 2, since an NVMe command addresses two
    // pages with its own PRP entries and needs no list. A bounce word of 0x100 counts as not
    // bouncing, so being nonzero is not enough.
    const Case cases[] = {{256, 9, 1, 128},  {256, 7, 1, 128},  {256, 9, 0, 512},
                          {256, 9, 0x100, 512}, {512, 9, 1, 256}, {513, 9, 1, 512},
                          {1024, 9, 1, 512}, {20, 5, 1, 16},    {2, 5, 1, 2},
                          {0, 9, 1, 512}};
    ASSERT_EQ(Create(3), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pool " << c.pool_pages << ", shift " << int(c.shift)
                                          << ", bounce " << c.bounce);
        sim::zelkodriver::DmaPool record{};
        record.kernel_data_pages = c.pool_pages;
        sim::zelkodriver::answer_dma_pool(&record);
        if (c.pool_pages == 0) {
            // The attach below must succeed even when the pool query fails; it then applies only
            // the 512-page cap.
            sim::Faults::fail_call("zelko_get_dma_pool", 1, STATUS_UNSUCCESSFUL);
        }
        ASSERT_EQ(Attach(3, 1, c.shift, c.bounce), STATUS_SUCCESS);
        EXPECT_EQ(ext()->dg[3].vd[1].max_pages, c.max_pages);
        EXPECT_EQ(ext()->dg[3].vd[1].max_bytes, c.max_pages * 4096);
        // The case before the failing one leaves 2 here, so the expected 0 shows that each attach
        // stores a new value and a failed query does not keep the old one.
        EXPECT_EQ(ULONG(ext()->pool_pages), c.pool_pages);
        ASSERT_EQ(Detach(3, 1), STATUS_SUCCESS);
        // Withdraws the answer so that this case's pool does not carry over into later attaches.
        sim::zelkodriver::answer_dma_pool(nullptr);
    }
}

TEST_F(GroupsTest, AGroupWithDrivesIsNotDeleted) {
    ASSERT_EQ(Create(0), STATUS_SUCCESS);
    ASSERT_EQ(Attach(0, 2), STATUS_SUCCESS);
    sim::kernel::dbg_clear();
    EXPECT_EQ(Delete(0), kBusy);
    EXPECT_TRUE(sim::kernel::dbg_contains("Still has 1 VDs\n"));
    EXPECT_EQ(ext()->dg[0].state, kDgWorking);

    const size_t bus_changes = storport::bus_change_count(adapter_);
    ASSERT_EQ(Detach(0, 2), STATUS_SUCCESS);
    EXPECT_EQ(storport::bus_change_count(adapter_), bus_changes + 1);
    EXPECT_EQ(ext()->polling_active, 0);
    // Detaching a free slot is refused with the same status as deleting a group that still has
    // drives, and it announces no bus change.
    EXPECT_EQ(Detach(0, 2), kBusy);
    EXPECT_EQ(storport::bus_change_count(adapter_), bus_changes + 1);
    EXPECT_EQ(Delete(0), STATUS_SUCCESS);
}

TEST_F(GroupsTest, DetachingTheUnitThatHoldsTheLimitsGateReleasesIt) {
    ASSERT_EQ(Create(0), STATUS_SUCCESS);
    // Shift 4 gives this unit 16 pages, unlike the 32 of the next one, so its limits can be told
    // apart in the adapter configuration.
    ASSERT_EQ(Attach(0, 0, 4), STATUS_SUCCESS);
    ASSERT_EQ(Attach(0, 1), STATUS_SUCCESS);
    ASSERT_EQ(storport::unit_start(adapter_, 0, 0), ScsiUnitControlSuccess);
    ASSERT_EQ(ext()->limits_gate, 1);
    ASSERT_EQ(Detach(0, 0), STATUS_SUCCESS);
    EXPECT_EQ(ext()->limits_gate, 0);
    EXPECT_EQ(ext()->dg[0].vd[0].limits_holder, 0);
    // 32 pages of 4096 bytes are 0x20000. The detached unit's 16 pages would show as 0x10000 and
    // must not remain for the units that start later.
    EXPECT_EQ(storport::config(adapter_).NumberOfPhysicalBreaks, 32u);
    EXPECT_EQ(storport::config(adapter_).MaximumTransferLength, 0x20000u);

    // The next unit starts at once.
    sim::Clock::reset_slept();
    // A start that had to wait for the gate would sleep on the virtual clock, so zero time slept
    // shows that the gate was free.
    EXPECT_EQ(storport::unit_start(adapter_, 0, 1), ScsiUnitControlSuccess);
    EXPECT_EQ(sim::Clock::slept(), std::chrono::nanoseconds(0));
}

TEST_F(GroupsTest, PauseAndResumeReachStorportOnlyWhenTheyChangeSomething) {
    ASSERT_EQ(Create(1), STATUS_SUCCESS);
    ASSERT_EQ(Attach(1, 3), STATUS_SUCCESS);
    const size_t before = storport::device_queue_calls(adapter_).size();

    EXPECT_EQ(Send(IOCTL_VD_PAUSE, Words({1 << 16 | 3})).status, STATUS_SUCCESS);
    // The drive is already paused, so this succeeds without a second call to Storport; the count
    // below grows by one only.
    EXPECT_EQ(Send(IOCTL_VD_PAUSE, Words({1 << 16 | 3})).status, STATUS_SUCCESS);
    auto calls = storport::device_queue_calls(adapter_);
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_TRUE(calls.back().pause);
    EXPECT_EQ(calls.back().target, 1);
    EXPECT_EQ(calls.back().lun, 3);
    EXPECT_EQ(calls.back().timeout, 0xFFFFFFFFu);
    EXPECT_EQ(ext()->dg[1].vd[3].paused, 1);

    // The second word sets direct_reads: 0 clears the 1 that the attach stored, and the 1 sent by
    // the next resume sets it again.
    EXPECT_EQ(Send(IOCTL_VD_RESUME, Words({1 << 16 | 3, 0})).status, STATUS_SUCCESS);
    EXPECT_EQ(ext()->dg[1].vd[3].paused, 0);
    EXPECT_EQ(ext()->dg[1].vd[3].direct_reads, 0u);
    // Resuming a drive that is not paused still resumes its queue.
    EXPECT_EQ(Send(IOCTL_VD_RESUME, Words({1 << 16 | 3, 1})).status, STATUS_SUCCESS);
    EXPECT_EQ(ext()->dg[1].vd[3].direct_reads, 1u);
    calls = storport::device_queue_calls(adapter_);
    ASSERT_EQ(calls.size(), before + 3);
    EXPECT_FALSE(calls[before + 1].pause);
    EXPECT_FALSE(calls[before + 2].pause);

    // Drive 4 was never attached and group 2 was never created; both get the same status.
    EXPECT_EQ(Send(IOCTL_VD_PAUSE, Words({1 << 16 | 4})).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Send(IOCTL_VD_RESUME, Words({2 << 16 | 3, 0})).status, STATUS_INVALID_DEVICE_STATE);
}

// The group's direct-read IRPs follow the deepest member: a resume that
// brings a member with a deeper device stack rebuilds every queue's pool.
TEST_F(GroupsTest, AResumedMemberWithADeeperStackGetsTheIrpPoolsRebuilt) {
    Register(4, 3);
    Register(5, 8);
    ASSERT_EQ(Create(0, 1, {{1, 4}, {2, 5}}), STATUS_SUCCESS);
    const DgRecord& dg = ext()->dg[0];
    // Checks every queue, since a rebuild that missed one would leave IRPs too shallow for the
    // deeper device. A failed ASSERT in here leaves only the lambda, and the test goes on.
    auto expect_pools = [&](CCHAR stack) {
        EXPECT_EQ(dg.vraid_state, kVraidReady);
        EXPECT_EQ(dg.irp_stack_size, stack);
        for (ULONG q = 0; q < dg.queue_count; ++q) {
            const VraidQueueSlot& slot = dg.vraid_slots[q];
            ASSERT_EQ(slot.irp_total, 2u);
            // All IRPs are back in the pool, so none was lost or still in use across the rebuild.
            EXPECT_EQ(slot.irp_free, 2);
            for (ULONG i = 0; i < slot.irp_total; ++i) {
                EXPECT_EQ(slot.irp_entries[i].irp->StackCount, stack) << q;
            }
        }
    };
    expect_pools(3);
    ASSERT_EQ(Send(IOCTL_DG_RESUME, ResumeParams(0, 1, 0, {{1, 4}, {1, 5}})).status,
              STATUS_SUCCESS);
    expect_pools(8);
    // A shallower member changes nothing.
    ASSERT_EQ(Send(IOCTL_DG_RESUME, ResumeParams(0, 1, 0, {{1, 4}, {2, 5}})).status,
              STATUS_SUCCESS);
    // Drive 5 is no longer usable and the deepest usable stack is 3 again, yet the pools stay at
    // 8: the depth grows on resume but does not shrink.
    expect_pools(8);
    ASSERT_EQ(Delete(0), STATUS_SUCCESS);
    EXPECT_EQ(dg.vraid_state, kVraidReleased);
    EXPECT_EQ(dg.vraid_slots[0].irp_memory, nullptr);
}

TEST_F(GroupsTest, DetachWaitsForTheDrivesRequestsInFlight) {
    ASSERT_EQ(Create(2), STATUS_SUCCESS);
    ASSERT_EQ(Attach(2, 0), STATUS_SUCCESS);
    VdRecord& vd = ext()->dg[2].vd[0];
    // Sets both counters by hand in place of real requests. The detach has to see both at zero
    // before it frees the drive.
    vd.outstanding = 1;
    vd.vraid_in_flight = 1;
    std::atomic<bool> finished{false};
    // The requests end on a simulated thread 20 and 40 ms later in virtual
    // time, while the detach polls.
    std::thread requests = sim::Clock::start_thread([&] {
        sim::Clock::sleep_for(std::chrono::milliseconds(20));
        InterlockedDecrement(&vd.outstanding);
        sim::Clock::sleep_for(std::chrono::milliseconds(20));
        // Set before the last decrement, so a detach that waited for both counters must find it
        // true. One that watched only `outstanding` would return after 20 ms and find it false.
        finished = true;
        InterlockedDecrement(&vd.vraid_in_flight);
    });
    EXPECT_EQ(Detach(2, 0), STATUS_SUCCESS);
    EXPECT_TRUE(finished);
    EXPECT_EQ(vd.state, kVdFree);
    // The thread uses locals of this test by reference, so it must end before they go out of
    // scope.
    requests.join();
    // The drive was paused while it was detached and resumed for the next one.
    const auto calls = storport::device_queue_calls(adapter_);
    ASSERT_GE(calls.size(), 2u);
    EXPECT_TRUE(calls[calls.size() - 2].pause);
    EXPECT_FALSE(calls.back().pause);
}

TEST_F(GroupsTest, DeleteWaitsForTheGroupsDirectReads) {
    ASSERT_EQ(Create(1), STATUS_SUCCESS);
    DgRecord& dg = ext()->dg[1];
    dg.vraid_in_flight = 1;
    std::atomic<bool> finished{false};
    std::thread reads = sim::Clock::start_thread([&] {
        sim::Clock::sleep_for(std::chrono::milliseconds(20));
        finished = true;
        // Comes after `finished` is set: once the delete sees the count at zero, the flag is
        // already true.
        InterlockedDecrement(&dg.vraid_in_flight);
    });
    EXPECT_EQ(Delete(1), STATUS_SUCCESS);
    EXPECT_TRUE(finished);
    reads.join();
}

TEST_F(GroupsTest, TheTestCountersClearWhenTheLastGroupGoes) {
    ext()->test_info = 1;
    ASSERT_EQ(Create(0), STATUS_SUCCESS);
    ASSERT_EQ(Create(1), STATUS_SUCCESS);
    // Given values only after both groups exist, so that whatever the creates do to the counters
    // cannot affect the result.
    ext()->submitted_count = 5;
    ext()->direct_read_count = 7;
    ASSERT_EQ(Delete(0), STATUS_SUCCESS);
    // Group 1 is still working, so the first delete must leave the counters alone.
    EXPECT_EQ(ext()->submitted_count, 5);
    ASSERT_EQ(Delete(1), STATUS_SUCCESS);
    EXPECT_EQ(ext()->submitted_count, 0);
    EXPECT_EQ(ext()->direct_read_count, 0);
}

TEST_F(GroupsTest, ResumeAndDeleteRacingNeverLeaveAHalfDeletedGroup) {
    PDEVICE_OBJECT member = Register(0, 4);
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(Create(0, 1, {{1, 0}}), STATUS_SUCCESS);
        std::thread resumer([&] {
            sim::kernel::ProcessScope scope(service_);
            const NTSTATUS status = Send(IOCTL_DG_RESUME, ResumeParams(0, 1, 0, {{1, 0}})).status;
            // Either order is valid: a resume that runs first succeeds, and one that finds the
            // group already deleted is refused. The delete must succeed in both cases.
            EXPECT_TRUE(status == STATUS_SUCCESS || status == kNotWorking) << status;
        });
        EXPECT_EQ(Delete(0), STATUS_SUCCESS);
        resumer.join();
        EXPECT_EQ(ext()->dg[0].state, kDgFree);
        // A resume that took its reference after the delete had released the members would leave 2
        // here. The check stops the test at the first such round, because the extra reference
        // would spoil the count in all later ones.
        ASSERT_EQ(sim::kernel::reference_count(member), 1) << round;
    }
}

}  // namespace
}  // namespace virtport::testing
