// The direct-read path: the layout of a read's pages on the member drives
// (against the engine's own block map), when a read may go the direct way,
// and reads through the port to member drives of a stand-in member driver
// that serves direct-read sub-commands from images the test lays out.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "sim/common/phys_memory.h"
#include "zelkodriver/windows/virtport/tests/engine_fixture.h"
#include "zelkoserver/gpu/device/raid_layout.h"

namespace virtport::testing {
namespace {

using namespace std::chrono_literals;

struct Answers {
    int count = 0;
    storport::ScsiResult last{};
};

constexpr ULONG kSubCmdStatus = 465;
constexpr ULONG kSubCmdOffset = 466;
constexpr ULONG kSubCmdPages = 474;
constexpr ULONG kSubCmdPageList = 478;

ULONG RecordPages(const UCHAR* record) {
    ULONG count;
    std::memcpy(&count, record + kSubCmdPages, 4);
    return count;
}
ULONG64 RecordOffset(const UCHAR* record) {
    ULONG64 offset;
    std::memcpy(&offset, record + kSubCmdOffset, 8);
    return offset;
}
ULONG64 RecordPage(const UCHAR* record, ULONG i) {
    ULONG64 address;
    std::memcpy(&address, record + kSubCmdPageList + 8 * i, 8);
    return address;
}

// Non-paged pool of `pages` pages: memory with physical addresses, as a
// locked request buffer has.
struct PoolBuffer {
    explicit PoolBuffer(ULONG pages)
        : data(static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, SIZE_T(pages) * 4096,
                                                   kTagDefault))),
          pages(pages) {}
    ~PoolBuffer() { ExFreePoolWithTag(data, kTagDefault); }
    ULONG64 Physical(ULONG page) const { return *sim::phys::physical_of(data + 4096ULL * page); }
    UCHAR* data;
    ULONG pages;
};

// ---- Layout ------------------------------------------------------------------

class DirectReadLayoutTest : public VirtportTest {
  protected:
    void SetUp() override {
        VirtportTest::SetUp();
        Start();
        // Group 0 as a RAID6 group: its slots get the largest scratch pool,
        // which every layout below draws on.
        DgRecord& dg = group();
        dg.raid_mode = 5;
        dg.parity_count = 2;
        dg.member_count = 4;
        ASSERT_TRUE(SetupVraid(&dg, 3));
    }
    void TearDown() override {
        ReleaseVraid(&group());
        VirtportTest::TearDown();
    }
    DgRecord& group() { return ext()->dg[0]; }

    // A master for a read of `pages` pages at group block `lba` into
    // `buffer`, laid out for `mode` on `n` members.
    VraidMaster* Distribute(SrbExt* ext, ULONG mode, ULONG n, ULONG64 lba, const PoolBuffer& buffer,
                            UCHAR* status, ULONG pages = 0) {
        auto* master = static_cast<VraidMaster*>(
            AllocPool(sizeof(VraidMaster) + SIZE_T(n) * kVraidSubCmdSize, kTagVraid));
        master->ext = ext;
        master->caller = buffer.data;
        master->start_byte = lba * 4096;
        master->length = (pages != 0 ? pages : buffer.pages) * 4096;
        master->raid_mode = mode;
        master->parity_count = static_cast<UCHAR>(zk::parity_count(mode));
        master->member_count = static_cast<UCHAR>(n);
        master->slot = &group().vraid_slots[0];
        ext->master = master;
        ext->lba = lba;
        *status = DistributePages(ext, master);
        return master;
    }
};

// Every page of a read goes to the member and member byte of the engine's
// block map; scratch pages sit exactly at the parity positions between a
// member's data pages.
TEST_F(DirectReadLayoutTest, EveryPageLandsWhereTheEnginesBlockMapPutsIt) {
    std::mt19937_64 random(28);
    PoolBuffer buffer(512);
    std::map<ULONG64, ULONG> caller_page;
    for (ULONG p = 0; p < buffer.pages; ++p) {
        caller_page[buffer.Physical(p)] = p;
    }
    VraidQueueSlot& slot = group().vraid_slots[0];
    for (ULONG mode = 1; mode <= 5; ++mode) {
        for (ULONG n = 1; n <= 32; ++n) {
            if (zk::data_member_count(mode, n) == 0 || (mode == 3 && n % 2 != 0)) {
                continue;
            }
            const zk::Geometry geom = zk::make_geometry(mode, n, 1ULL << 30, false);
            for (int round = 0; round < 6; ++round) {
                const ULONG pages =
                    round == 0 ? 512 : round == 1 ? 1 : 1 + static_cast<ULONG>(random() % 512);
                const ULONG64 lba = random() % (1ULL << 24);
                SCOPED_TRACE(::testing::Message() << "mode " << mode << " n " << n << " lba " << lba
                                                  << " pages " << pages);
                SrbExt ext{};
                UCHAR status = 0;
                VraidMaster* master = Distribute(&ext, mode, n, lba, buffer, &status, pages);
                // The scratch pools are sized for the smallest parity groups
                // the engine takes (RAID5 of 3, RAID6 of 4); below them a long
                // read may run the pool dry and go to the engine.
                const bool small_parity_group = (mode == 4 && n < 3) || (mode == 5 && n < 4);
                if (small_parity_group && status == SRB_STATUS_INSUFFICIENT_RESOURCES) {
                    ReleaseDirectRead(&ext);
                    continue;
                }
                ASSERT_EQ(status, SRB_STATUS_SUCCESS);
                std::vector<int> seen(pages, 0);
                ULONG used = 0;
                for (ULONG m = 0; m < n; ++m) {
                    const UCHAR* record = master->Record(m);
                    const ULONG count = RecordPages(record);
                    if (count == 0) {
                        continue;
                    }
                    ++used;
                    ASSERT_EQ(RecordOffset(record) % 4096, 0u);
                    const ULONG64 first_block = RecordOffset(record) / 4096;
                    for (ULONG j = 0; j < count; ++j) {
                        const ULONG64 member_block = first_block + j;
                        const auto it = caller_page.find(RecordPage(record, j));
                        if (it == caller_page.end()) {
                            // A scratch page: a parity position of this
                            // member after its first data page (the walk
                            // also gives a member one after its last data
                            // page while the read's later pages go on).
                            ASSERT_NE(j, 0u) << "member " << m;
                            const zk::ParityColumns cols = zk::parity_cols(geom, member_block);
                            ASSERT_TRUE(cols.p == static_cast<int32_t>(m) ||
                                        cols.q == static_cast<int32_t>(m))
                                << "member " << m << " block " << member_block;
                            continue;
                        }
                        const ULONG p = it->second;
                        ASSERT_LT(p, pages);
                        ++seen[p];
                        const zk::BlockLocation loc = zk::map_block(geom, lba + p);
                        ASSERT_EQ(loc.column, m) << "page " << p;
                        ASSERT_EQ(loc.member_block, member_block) << "page " << p;
                    }
                }
                for (ULONG p = 0; p < pages; ++p) {
                    ASSERT_EQ(seen[p], 1) << "page " << p;
                }
                EXPECT_EQ(master->used, used);
                ReleaseDirectRead(&ext);
                ASSERT_EQ(slot.parity_free, static_cast<LONG>(kVraidScratchRaid6));
            }
        }
    }
}

TEST_F(DirectReadLayoutTest, ARaid5ReadOfFourPagesOnThreeMembers) {
    PoolBuffer buffer(4);
    SrbExt ext{};
    UCHAR status = 0;
    VraidMaster* master = Distribute(&ext, 4, 3, 0, buffer, &status);
    ASSERT_EQ(status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(master->used, 3u);
    EXPECT_EQ(master->scratch_taken, 1u);
    const UCHAR* m0 = master->Record(0);
    const UCHAR* m1 = master->Record(1);
    const UCHAR* m2 = master->Record(2);
    // Member 1: two blocks from byte 0 into p0 and a scratch page (its
    // row-1 block is parity).
    ASSERT_EQ(RecordPages(m1), 2u);
    EXPECT_EQ(RecordOffset(m1), 0u);
    EXPECT_EQ(RecordPage(m1, 0), buffer.Physical(0));
    EXPECT_EQ(RecordPage(m1, 1), master->scratch->pa);
    // Member 2: two blocks from byte 0 into p1 and p3.
    ASSERT_EQ(RecordPages(m2), 2u);
    EXPECT_EQ(RecordOffset(m2), 0u);
    EXPECT_EQ(RecordPage(m2, 0), buffer.Physical(1));
    EXPECT_EQ(RecordPage(m2, 1), buffer.Physical(3));
    // Member 0: one block from byte 4096 into p2.
    ASSERT_EQ(RecordPages(m0), 1u);
    EXPECT_EQ(RecordOffset(m0), 4096u);
    EXPECT_EQ(RecordPage(m0, 0), buffer.Physical(2));
    ReleaseDirectRead(&ext);

    // A read from block 3 starts at row 1, column 2.
    PoolBuffer one(1);
    master = Distribute(&ext, 4, 3, 3, one, &status);
    ASSERT_EQ(status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(master->used, 1u);
    ASSERT_EQ(RecordPages(master->Record(2)), 1u);
    EXPECT_EQ(RecordOffset(master->Record(2)), 4096u);
    EXPECT_EQ(RecordPage(master->Record(2), 0), one.Physical(0));
    ReleaseDirectRead(&ext);
}

// A member's part that does not fit its record, and a scratch pool that runs
// dry, send the read to the engine; only the depletion is logged.
TEST_F(DirectReadLayoutTest, WhatDoesNotFitIsRefusedAndTheScratchPagesGoBack) {
    VraidQueueSlot& slot = group().vraid_slots[0];
    {
        PoolBuffer big(514);
        SrbExt ext{};
        UCHAR status = 0;
        Distribute(&ext, 2, 2, 0, big, &status);  // RAID1: all on member 0
        EXPECT_NE(status, SRB_STATUS_SUCCESS);
        ReleaseDirectRead(&ext);
    }
    // Leave two scratch pages; a RAID5 read on three members needs more.
    std::vector<PSLIST_ENTRY> held;
    while (slot.parity_free > 2) {
        held.push_back(InterlockedPopEntrySList(&slot.parity_list));
        InterlockedDecrement(&slot.parity_free);
    }
    sim::kernel::dbg_clear();
    PoolBuffer buffer(16);
    SrbExt ext{};
    UCHAR status = 0;
    Distribute(&ext, 4, 3, 0, buffer, &status);
    EXPECT_EQ(status, SRB_STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(sim::kernel::dbg_contains("parity pool is depletion, parity count: 0\n"));
    ReleaseDirectRead(&ext);
    EXPECT_EQ(slot.parity_free, 2);
    for (PSLIST_ENTRY entry : held) {
        InterlockedPushEntrySList(&slot.parity_list, entry);
        InterlockedIncrement(&slot.parity_free);
    }
}

// ---- Eligibility -------------------------------------------------------------

class DirectReadEligibilityTest : public DrivenEngineFixture {
  protected:
    void SetUp() override {
        DrivenEngineFixture::SetUp();
        DgRecord& dg = ext()->dg[0];
        dg.raid_mode = 1;
        dg.parity_count = 0;
        dg.member_count = 2;
        dg.mode_flags = kModeDirectReads;
        ASSERT_TRUE(SetupVraid(&dg, 3));
        QuietFor(10s);
    }
    void TearDown() override {
        ReleaseVraid(&ext()->dg[0]);
        DrivenEngineFixture::TearDown();
    }
    // Marks queue 0 last seen busy `ago` before now.
    void QuietFor(std::chrono::nanoseconds ago) {
        LARGE_INTEGER f;
        const LONGLONG now = KeQueryPerformanceCounter(&f).QuadPart;
        slot().busy_stamp = now - static_cast<LONGLONG>(ago.count() / 100);
    }
    VraidQueueSlot& slot() { return ext()->dg[0].vraid_slots[0]; }
    SrbExt Read(ULONG64 lba = 10, ULONG blocks = 4) {
        SrbExt r{};
        r.adapter = ext();
        r.dg = &ext()->dg[0];
        r.vd = &vd();
        r.queue_index = 0;
        r.lba = lba;
        r.blocks = blocks;
        return r;
    }
    std::vector<LONG> Counters() {
        return {slot().in_flight, vd().vraid_in_flight, ext()->dg[0].vraid_in_flight,
                ext()->vraid_in_flight};
    }
    void Uncount() {
        InterlockedDecrement(&slot().in_flight);
        InterlockedDecrement(&vd().vraid_in_flight);
        InterlockedDecrement(&ext()->dg[0].vraid_in_flight);
        InterlockedDecrement(&ext()->vraid_in_flight);
    }
};

TEST_F(DirectReadEligibilityTest, EveryRefusalLeavesTheCountersAlone) {
    struct Case {
        const char* name;
        std::function<void(SrbExt*)> setup;
        bool eligible;
    };
    const std::vector<Case> cases = {
        {"a quiet queue", [](SrbExt*) {}, true},
        {"direct reads off", [this](SrbExt*) { ext()->vraid_enabled = 0; }, false},
        {"VRAID_LIMIT 0", [this](SrbExt*) { ext()->vraid_limit = 0; }, false},
        {"adapter limit reached",
         [this](SrbExt*) {
             ext()->vraid_limit = 3;
             ext()->vraid_in_flight = 3;
         },
         false},
        {"pools released", [this](SrbExt*) { ext()->dg[0].vraid_state = kVraidReleased; }, false},
        {"pools being rebuilt", [this](SrbExt*) { ext()->dg[0].vraid_state = kVraidRebuilding; },
         false},
        {"pools failed", [this](SrbExt*) { ext()->dg[0].vraid_state = kVraidFailed; }, false},
        {"mode flag 0x2 clear", [this](SrbExt*) { ext()->dg[0].mode_flags = 0; }, false},
        {"mode flag 0x20 set",
         [this](SrbExt*) {
             ext()->dg[0].mode_flags = kModeDirectReads | kModeDirectReadsSuspended;
         },
         false},
        {"a write", [](SrbExt* r) { r->is_write = 1; }, false},
        {"one read per queue", [this](SrbExt*) { slot().in_flight = 1; }, false},
        {"RAID5 with parity count 2",
         [this](SrbExt*) {
             ext()->dg[0].raid_mode = 4;
             ext()->dg[0].parity_count = 2;
             ext()->dg[0].member_count = 4;
         },
         false},
        {"RAID6 without a data member",
         [this](SrbExt*) {
             ext()->dg[0].raid_mode = 5;
             ext()->dg[0].parity_count = 2;
         },
         false},
        {"RAID0 with a parity member", [this](SrbExt*) { ext()->dg[0].parity_count = 1; }, false},
        {"mode 6", [this](SrbExt*) { ext()->dg[0].raid_mode = 6; }, false},
        {"a queue of 7 commands", [this](SrbExt*) { queue().outstanding = 7; }, false},
        {"a queue of 6 commands", [this](SrbExt*) { queue().outstanding = 6; }, true},
        {"busy 4.9 s ago", [this](SrbExt*) { QuietFor(4900ms); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DgRecord saved_dg = ext()->dg[0];
        const UCHAR enabled = ext()->vraid_enabled;
        const ULONG limit = ext()->vraid_limit;
        const LONG adapter_in_flight = ext()->vraid_in_flight;
        SrbExt read = Read();
        c.setup(&read);
        const std::vector<LONG> before = Counters();
        const bool eligible = VraidEligible(&read);
        EXPECT_EQ(eligible, c.eligible);
        std::vector<LONG> expected = before;
        if (c.eligible) {
            for (LONG& count : expected) {
                ++count;
            }
        }
        EXPECT_EQ(Counters(), expected);
        if (eligible) {
            Uncount();
        }
        // Back to the quiet, ready group.
        DgRecord& dg = ext()->dg[0];
        dg.raid_mode = saved_dg.raid_mode;
        dg.parity_count = saved_dg.parity_count;
        dg.member_count = saved_dg.member_count;
        dg.mode_flags = saved_dg.mode_flags;
        dg.vraid_state = saved_dg.vraid_state;
        ext()->vraid_enabled = enabled;
        ext()->vraid_limit = limit;
        ext()->vraid_in_flight = adapter_in_flight;
        slot().in_flight = 0;
        queue().outstanding = 0;
        QuietFor(10s);
    }
}

// A range under write-back is read through the engine, where the
// background write is ordered before it.
TEST_F(DirectReadEligibilityTest, ARangeUnderWriteBackIsNotReadDirectly) {
    AllocRangeLockMap(&vd());
    ASSERT_NE(vd().range_map, nullptr);
    RangeLockWord pairs[kMaxLockedWords];
    ULONG pair_count = 0;
    ASSERT_TRUE(LockRange(vd().range_map, 12, 1, pairs, &pair_count));
    SrbExt read = Read(10, 4);
    EXPECT_FALSE(VraidEligible(&read));
    vd().write_cache = 0;  // no write-back without the write cache
    EXPECT_TRUE(VraidEligible(&read));
    Uncount();
    vd().write_cache = 1;
    UnlockRange(vd().range_map, pairs, pair_count);
    SrbExt other = Read(13, 4);
    EXPECT_TRUE(VraidEligible(&other));
    Uncount();
    FreeRangeLockMap(&vd());
}

// A queue seen holding 7 commands gives up direct reads for the next five
// seconds of virtual time, however quiet it is meanwhile.
TEST_F(DirectReadEligibilityTest, ABusyQueueWaitsFiveQuietSeconds) {
    queue().outstanding = 7;
    SrbExt read = Read();
    EXPECT_FALSE(VraidEligible(&read));
    queue().outstanding = 0;
    sim::kernel::advance(4900ms);
    EXPECT_FALSE(VraidEligible(&read));
    EXPECT_EQ(Counters(), (std::vector<LONG>{0, 0, 0, 0}));
    sim::kernel::advance(100ms);
    EXPECT_TRUE(VraidEligible(&read));
    Uncount();
    // Busy again: 2.5 s after the last stamp it is stamped anew, so a queue
    // that stays busy keeps direct reads away.
    queue().outstanding = 9;
    EXPECT_FALSE(VraidEligible(&read));
    sim::kernel::advance(3s);
    EXPECT_FALSE(VraidEligible(&read));  // stamped again here
    queue().outstanding = 0;
    sim::kernel::advance(4s);
    EXPECT_FALSE(VraidEligible(&read));
    sim::kernel::advance(1s);
    EXPECT_TRUE(VraidEligible(&read));
    Uncount();
}


// ---- Reads through the port --------------------------------------------------

// The stand-in member driver: a direct-read sub-command is served from the
// member's image (laid out by the test) into the record's pages, then
// completed with the member's answer, or held until the test lets it go.
struct StandInMember {
    std::vector<UCHAR> image;
    NTSTATUS answer = STATUS_SUCCESS;
    bool hold = false;
    std::vector<PIRP> held;
    int served = 0;
};
std::mutex g_members_mutex;
std::map<PDEVICE_OBJECT, StandInMember*> g_members;

NTSTATUS StandInDispatch(PDEVICE_OBJECT device, PIRP irp) {
    const PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    auto* record = static_cast<UCHAR*>(location->Parameters.DeviceIoControl.Type3InputBuffer);
    StandInMember* member = nullptr;
    {
        std::lock_guard lock(g_members_mutex);
        member = g_members.at(device);
    }
    NTSTATUS status = member->answer;
    if (location->Parameters.DeviceIoControl.IoControlCode != kNvmeMiniVraidSubcmd ||
        location->Parameters.DeviceIoControl.InputBufferLength != kVraidSubCmdInputLength ||
        irp->Tail.Overlay.DriverContext[0] == nullptr || record == nullptr) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (status == STATUS_SUCCESS) {
        const ULONG64 offset = RecordOffset(record);
        for (ULONG j = 0; j < RecordPages(record); ++j) {
            void* page = sim::phys::translate(RecordPage(record, j), 4096);
            const ULONG64 at = offset + 4096ULL * j;
            if (page == nullptr || at + 4096 > member->image.size()) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            std::memcpy(page, member->image.data() + at, 4096);
        }
    }
    ++member->served;
    record[kSubCmdStatus] = status == STATUS_SUCCESS ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
    irp->IoStatus.Status = status;
    IoMarkIrpPending(irp);
    if (member->hold) {
        member->held.push_back(irp);
    } else {
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }
    return STATUS_PENDING;
}

// Group 0 as a RAID5 group of three stand-in members whose images hold the
// group image (the queue server's) in the engine's layout, parity blocks
// filled with 0xEE.
class DirectReadIoTest : public DrivenEngineFixture {
  protected:
    static constexpr ULONG kMembers = 3;

    void SetUp() override {
        DrivenEngineFixture::SetUp();
        CreateRetryThread(ext());
        member_driver_ = sim::kernel::create_driver_object("\\Driver\\standin");
        member_driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = StandInDispatch;
        DgRecord& dg = ext()->dg[0];
        dg.raid_mode = 4;
        dg.parity_count = 1;
        dg.member_count = kMembers;
        dg.mode_flags = kModeDirectReads;
        for (size_t i = 0; i < kGroupBlocks * 4096; ++i) {
            server_->image()[i] = static_cast<UCHAR>(i * 7 + i / 4096);
        }
        const zk::Geometry geom = zk::make_geometry(4, kMembers, kGroupBlocks, false);
        for (ULONG m = 0; m < kMembers; ++m) {
            PDEVICE_OBJECT device = nullptr;
            ASSERT_EQ(IoCreateDevice(member_driver_, 0, nullptr, FILE_DEVICE_DISK, 0, FALSE, &device),
                      STATUS_SUCCESS);
            devices_.push_back(device);
            members_[m].image.assign(kGroupBlocks / (kMembers - 1) * 4096, 0xEE);
            {
                std::lock_guard lock(g_members_mutex);
                g_members[device] = &members_[m];
            }
            // Referenced as the group's creation does; its delete lets go.
            ObfReferenceObject(device);
            dg.members[m].state = 1;
            dg.members[m].drive_id = static_cast<USHORT>(m);
            std::memcpy(dg.members[m].registration + ZELKO_PCI_NVME_DEVICE_OFFSET, &device,
                        sizeof device);
        }
        for (ULONG64 b = 0; b < kGroupBlocks; ++b) {
            const zk::BlockLocation loc = zk::map_block(geom, b);
            std::memcpy(members_[loc.column].image.data() + loc.member_block * 4096,
                        server_->image().data() + b * 4096, 4096);
        }
        ASSERT_TRUE(SetupVraid(&dg, 3));
        LARGE_INTEGER f;
        ext()->dg[0].vraid_slots[0].busy_stamp = KeQueryPerformanceCounter(&f).QuadPart - 10 * f.QuadPart;
    }

    void TearDown() override {
        for (auto& member : members_) {
            member.hold = false;
            for (PIRP irp : member.held) {
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            }
            member.held.clear();
        }
        ReleaseVraid(&ext()->dg[0]);
        DrivenEngineFixture::TearDown();
        {
            std::lock_guard lock(g_members_mutex);
            g_members.clear();
        }
        // The devices go with the kernel's reset.
    }

    // Serves queue 1 and polls it until `done` holds, letting the retry
    // threads run between rounds; counts the commands fetched.
    bool ServeUntil(const std::function<bool()>& done, size_t* fetched) {
        return WaitFor(
            [&] {
                *fetched += server_->serve(1).size();
                PollInDpc();
                return done();
            },
            6ms, 200);
    }

    // Every count and pool of the direct path back where it started.
    void ExpectIdle() {
        DgRecord& dg = ext()->dg[0];
        EXPECT_EQ(dg.vraid_in_flight, 0);
        EXPECT_EQ(vd().vraid_in_flight, 0);
        EXPECT_EQ(ext()->vraid_in_flight, 0);
        EXPECT_EQ(dg.vraid_slots[0].in_flight, 0);
        EXPECT_EQ(dg.vraid_slots[0].irp_free, static_cast<LONG>(kMembers));
        EXPECT_EQ(dg.vraid_slots[0].parity_free, static_cast<LONG>(kVraidScratchRaid5));
        for (PDEVICE_OBJECT device : devices_) {
            EXPECT_EQ(sim::kernel::reference_count(device), 2);  // the group's and ours
        }
    }

    const UCHAR* GroupBlock(ULONG64 drive_block) {
        return server_->image().data() + (kOffset + drive_block) * 4096;
    }

    PDRIVER_OBJECT member_driver_ = nullptr;
    std::vector<PDEVICE_OBJECT> devices_;
    StandInMember members_[kMembers];
};

TEST_F(DirectReadIoTest, ReadsOfAQuietQueueGoToTheMembers) {
    struct Case {
        ULONG64 lba;
        ULONG blocks;
        size_t shift;  // of the caller's buffer from a page boundary
    };
    const Case cases[] = {{0, 1, 0}, {3, 4, 0}, {5, 33, 0}, {1000, 512, 0},
                          {7, 4, 8},  {2, 33, 512}, {1, 512, 100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "lba " << c.lba << " blocks " << c.blocks << " shift "
                                          << c.shift);
        const LONG direct_before = ext()->direct_read_count;
        const LONG submitted_before = ext()->submitted_count;
        Buffer in(c.blocks * 4096, c.shift);
        Done done;
        ASSERT_TRUE(Send(Rw16(false, c.lba, c.blocks), in.data, c.blocks * 4096, &done));
        ASSERT_TRUE(WaitFor([&] { return done.called; }));
        EXPECT_EQ(done.result.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(in.data, GroupBlock(c.lba), in.length), 0);
        EXPECT_EQ(ext()->direct_read_count, direct_before + 1);
        EXPECT_EQ(ext()->submitted_count, submitted_before);
        EXPECT_TRUE(server_->serve(1).empty());
        ExpectIdle();
    }
}

// A member that fails its part, or has gone, makes the whole read go
// through the engine; it completes once, with the engine's data.
TEST_F(DirectReadIoTest, AFailedMemberSendsTheWholeReadThroughTheEngine) {
    const NTSTATUS answers[] = {STATUS_IO_DEVICE_ERROR, STATUS_NO_SUCH_DEVICE};
    for (NTSTATUS answer : answers) {
        SCOPED_TRACE(answer);
        members_[1].answer = answer;
        // The engine's data differs from the members' from here on: the
        // read shows which one it got.
        std::memset(server_->image().data() + (kOffset + 8) * 4096, 0x3C, 8 * 4096);
        Buffer in(8 * 4096);
        Answers answers_seen;
        const LONG direct_before = ext()->direct_read_count;
        ASSERT_TRUE(storport::send_scsi_async(adapter_, 0, 0, Rw16(false, 8, 8), in.data,
                                              8 * 4096, [&](const storport::ScsiResult& r) {
                                                  ++answers_seen.count;
                                                  answers_seen.last = r;
                                              }));
        size_t fetched = 0;
        ASSERT_TRUE(ServeUntil([&] { return answers_seen.count != 0; }, &fetched));
        EXPECT_EQ(answers_seen.count, 1);
        EXPECT_EQ(answers_seen.last.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(fetched, 1u);
        EXPECT_EQ(std::memcmp(in.data, GroupBlock(8), in.length), 0);
        EXPECT_EQ(ext()->direct_read_count, direct_before + 1);
        EXPECT_EQ(vd().outstanding, 0);
        ExpectIdle();
        // Nothing more comes.
        EXPECT_FALSE(ServeUntil([&] { return answers_seen.count != 1; }, &fetched));
        members_[1].answer = STATUS_SUCCESS;
    }
}

// virtport's request totals. With the test setting on they count from 0
// every request put on the engine path and every direct read started; a
// direct read redone through the engine counts in both. With it off they
// read 0xFFFFFFFF ("not kept"), never a total that is one short.
class TestCountersTest : public DirectReadIoTest, public ::testing::WithParamInterface<ULONG> {
  protected:
    TestCountersTest() { keep_test_counters_ = GetParam(); }
};

TEST_P(TestCountersTest, TotalsCountEachRequestOnceOrAreNotKept) {
    const auto total = [](LONG events) { return GetParam() != 0 ? ULONG(events) : 0xFFFFFFFFu; };
    struct Case {
        const char* name;
        bool write;
        NTSTATUS member_answer;
        size_t engine_commands;
        LONG submitted;  // totals afterwards
        LONG direct;
    };
    // In this order: a request on the engine path keeps the queue busy, and
    // a busy queue's reads take the engine path.
    const Case cases[] = {
        {"a direct read", false, STATUS_SUCCESS, 0, 0, 1},
        {"a direct read redone through the engine", false, STATUS_IO_DEVICE_ERROR, 1, 1, 2},
        {"a write", true, STATUS_SUCCESS, 1, 2, 2},
    };
    EXPECT_EQ(ULONG(ext()->submitted_count), total(0));
    EXPECT_EQ(ULONG(ext()->direct_read_count), total(0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        members_[1].answer = c.member_answer;
        Buffer buffer(8 * 4096);
        Done done;
        ASSERT_TRUE(Send(Rw16(c.write, 8, 8), buffer.data, 8 * 4096, &done));
        size_t fetched = 0;
        ASSERT_TRUE(ServeUntil([&] { return done.called; }, &fetched));
        EXPECT_EQ(done.result.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(fetched, c.engine_commands);
        EXPECT_EQ(ULONG(ext()->submitted_count), total(c.submitted));
        EXPECT_EQ(ULONG(ext()->direct_read_count), total(c.direct));
        members_[1].answer = STATUS_SUCCESS;
        ExpectIdle();
    }
}

INSTANTIATE_TEST_SUITE_P(Setting, TestCountersTest, ::testing::Values(0u, 1u),
                         [](const auto& info) { return info.param != 0 ? "On" : "Off"; });

// Members that cannot take a read (no device object, no IRP left) send it
// to the engine at once, the IRP depletion with its log line.
TEST_F(DirectReadIoTest, AReadTheMembersCannotTakeGoesToTheEngine) {
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<void()> after;
        const char* log;
    };
    DgRecord& dg = ext()->dg[0];
    VraidQueueSlot& slot = dg.vraid_slots[0];
    std::vector<PSLIST_ENTRY> held;
    const Case cases[] = {
        {"member not usable", [&] { dg.members[2].state = 2; }, [&] { dg.members[2].state = 1; },
         nullptr},
        {"no IRP left",
         [&] {
             held.push_back(InterlockedPopEntrySList(&slot.irp_list));
             InterlockedDecrement(&slot.irp_free);
         },
         [&] {
             InterlockedPushEntrySList(&slot.irp_list, held.back());
             InterlockedIncrement(&slot.irp_free);
         },
         "irp pool is depletion, irp count: 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::kernel::dbg_clear();
        c.before();
        const LONG direct_before = ext()->direct_read_count;
        Buffer in(4 * 4096);
        Done done;
        ASSERT_TRUE(Send(Rw16(false, 4, 4), in.data, 4 * 4096, &done));
        size_t fetched = 0;
        ASSERT_TRUE(ServeUntil([&] { return done.called; }, &fetched));
        EXPECT_EQ(done.result.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(fetched, 1u);
        EXPECT_EQ(std::memcmp(in.data, GroupBlock(4), in.length), 0);
        EXPECT_EQ(ext()->direct_read_count, direct_before);
        if (c.log != nullptr) {
            EXPECT_TRUE(sim::kernel::dbg_contains(c.log));
        }
        c.after();
        ExpectIdle();
    }
}

// A group whose pools could not be set up works without direct reads.
TEST_F(DirectReadIoTest, AFailedPoolSetUpLeavesTheGroupWorkingWithoutDirectReads) {
    DgRecord& dg = ext()->dg[0];
    ReleaseVraid(&dg);
    struct Case {
        const char* fault;
        uint64_t nth;
        const char* log;
    };
    // The first two allocations are the IRP pool's, the next two the
    // scratch pool's.
    const Case cases[] = {{"ExAllocatePool2:VRAD", 1, "Allocate dg irp pool failed\n"},
                          {"ExAllocatePool2:VRAD", 3, "Allocate dg parity page pool failed\n"},
                          {"BuildPhyAddrListByVa", 1, "Allocate dg parity page pool failed\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        sim::kernel::dbg_clear();
        sim::Faults::fail_call(c.fault, c.nth, 0xC000009A);
        EXPECT_FALSE(SetupVraid(&dg, 3));
        sim::Faults::clear(c.fault);
        EXPECT_TRUE(sim::kernel::dbg_contains(c.log));
        EXPECT_EQ(dg.vraid_state, kVraidFailed);
        EXPECT_EQ(dg.irp_stack_size, 0);
        for (ULONG q = 0; q < dg.queue_count; ++q) {
            EXPECT_EQ(dg.vraid_slots[q].irp_memory, nullptr);
            EXPECT_EQ(dg.vraid_slots[q].parity_memory, nullptr);
        }
        Buffer in(4096);
        Done done;
        const LONG direct_before = ext()->direct_read_count;
        ASSERT_TRUE(Send(Rw16(false, 9, 1), in.data, 4096, &done));
        size_t fetched = 0;
        ASSERT_TRUE(ServeUntil([&] { return done.called; }, &fetched));
        EXPECT_EQ(done.result.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(fetched, 1u);
        EXPECT_EQ(std::memcmp(in.data, GroupBlock(9), 4096), 0);
        EXPECT_EQ(ext()->direct_read_count, direct_before);
    }
    ASSERT_TRUE(SetupVraid(&dg, 3));
}

// A pool rebuild and a release wait for the direct reads in flight; the
// rebuilt pools carry IRPs of the new stack size.
TEST_F(DirectReadIoTest, RebuildAndReleaseWaitForTheReadsInFlight) {
    DgRecord& dg = ext()->dg[0];
    for (int release = 0; release < 2; ++release) {
        SCOPED_TRACE(release ? "release" : "rebuild");
        members_[0].hold = true;
        Buffer in(8 * 4096);
        Done done;
        ASSERT_TRUE(Send(Rw16(false, 0, 8), in.data, 8 * 4096, &done));
        ASSERT_TRUE(WaitFor([&] { return members_[0].held.size() == 1; }));
        std::atomic<bool> finished{false};
        std::thread waiter = sim::Clock::start_thread([&] {
            if (release) {
                ReleaseVraid(&dg);
            } else {
                InterlockedExchange(&dg.vraid_state, kVraidRebuilding);
                EXPECT_TRUE(RebuildIrpPools(&dg, 6));
            }
            finished = true;
        });
        EXPECT_FALSE(WaitFor([&] { return finished.load(); }, 5ms, 20));
        EXPECT_FALSE(done.called);
        members_[0].hold = false;
        IoCompleteRequest(members_[0].held.front(), IO_NO_INCREMENT);
        members_[0].held.clear();
        EXPECT_TRUE(WaitFor([&] { return finished.load(); }, 1ms, 50));
        waiter.join();
        EXPECT_TRUE(done.called);
        EXPECT_EQ(done.result.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(in.data, GroupBlock(0), in.length), 0);
    }
    // Rebuilt with 6 locations, then released.
    EXPECT_EQ(dg.vraid_state, kVraidReleased);
    EXPECT_EQ(dg.irp_stack_size, 0);
    ASSERT_TRUE(SetupVraid(&dg, 3));
}

TEST_F(DirectReadIoTest, ARebuiltPoolHasIrpsOfTheNewStackSize) {
    DgRecord& dg = ext()->dg[0];
    EXPECT_TRUE(RebuildIrpPools(&dg, 3));  // deep enough already
    EXPECT_EQ(dg.vraid_state, kVraidReady);
    EXPECT_TRUE(RebuildIrpPools(&dg, 7));
    EXPECT_EQ(dg.vraid_state, kVraidReady);
    EXPECT_EQ(dg.irp_stack_size, 7);
    for (ULONG q = 0; q < dg.queue_count; ++q) {
        ASSERT_EQ(dg.vraid_slots[q].irp_total, kMembers);
        for (ULONG i = 0; i < kMembers; ++i) {
            EXPECT_EQ(dg.vraid_slots[q].irp_entries[i].irp->StackCount, 7);
        }
    }
    // And direct reads go on with them.
    Buffer in(2 * 4096);
    Done done;
    const LONG direct_before = ext()->direct_read_count;
    ASSERT_TRUE(Send(Rw16(false, 20, 2), in.data, 2 * 4096, &done));
    ASSERT_TRUE(WaitFor([&] { return done.called; }));
    EXPECT_EQ(std::memcmp(in.data, GroupBlock(20), in.length), 0);
    EXPECT_EQ(ext()->direct_read_count, direct_before + 1);

    sim::kernel::dbg_clear();
    sim::Faults::fail_call("ExAllocatePool2:VRAD", 1, 0xC000009A);
    EXPECT_FALSE(RebuildIrpPools(&dg, 9));
    sim::Faults::clear("ExAllocatePool2:VRAD");
    EXPECT_TRUE(sim::kernel::dbg_contains("Update Irp pool for Vraid failed\n"));
    EXPECT_EQ(dg.vraid_state, kVraidFailed);
}

}  // namespace
}  // namespace virtport::testing
