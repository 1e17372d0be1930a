// The engine's data path on the fixture: virtual commands written into a
// group's virtual queue as virtport writes them, carried out by the kernels
// on simulated member drives, completed on the virtual completion queue.
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "raid_images.h"
#include "sim/common/clock.h"
#include "tests/machine/machine.h"
#include "zelkoserver/gpu/gpu_runtime.h"
#include "zelkoserver/gpu/ipc_page.h"

namespace zelko::e2e {
namespace {

constexpr uint8_t kWrite = 0x01;
constexpr uint8_t kRead = 0x02;
constexpr uint8_t kFlush = 0x00;
constexpr uint64_t kMemberBlocks = 2048;  // 8 MiB members

// The status field of a completion without its phase bit.
uint16_t status_of(const NvmeCqe& cqe) {
    return static_cast<uint16_t>(cqe.status >> 1);
}
constexpr uint16_t kDnr = 1u << 14;

class EngineDataPath : public EngineFixture {
  protected:
    struct Group {
        uint32_t g;
        uint16_t mode;
        uint64_t block_num;
        std::vector<EngineMember*> members;
        uint64_t per_row;
    };

    // Group g of `mode` on new members from `first_instance`, LBA sizes
    // alternating 4096 and 512 bytes, with virtual queue 1.
    Group make_group(uint32_t g, uint16_t mode, uint32_t n, uint32_t first_instance,
                     uint32_t depth = 512) {
        Group group{g, mode, 0, {}, 1};
        std::vector<MemberSlot> slots;
        for (uint32_t i = 0; i < n; ++i) {
            EngineMember& m = add_member(first_instance + i, i % 2 == 0 ? 12 : 9, depth);
            group.members.push_back(&m);
            slots.push_back(member_slot(m));
        }
        switch (mode) {
            case 1: group.block_num = n * kMemberBlocks; group.per_row = n; break;
            case 2: group.block_num = kMemberBlocks; break;
            case 3: group.block_num = n * (kMemberBlocks / 2); group.per_row = n; break;
            case 4: group.block_num = (n - 1) * kMemberBlocks; group.per_row = n - 1; break;
            case 5: group.block_num = (n - 2) * kMemberBlocks; group.per_row = n - 2; break;
        }
        stage_group(g, mode, group.block_num, slots);
        setup_virtual_queue(g, 1);
        return group;
    }

    void read_member_block(const Group& group, uint32_t slot, uint64_t block, uint8_t* out) {
        const EngineMember& m = *group.members[slot];
        const uint32_t shift = 12 - m.lba_shift;
        ASSERT_EQ(m.controller->read(1, block << shift, 1u << shift, out),
                  sim::host::NvmeStatus::Success);
    }

    // Writes `pages` pages at `slba`, reads them back through the engine and
    // checks every copy on the members.
    void round_trip(const Group& group, uint64_t slba, uint32_t pages, uint64_t seed) {
        SCOPED_TRACE(::testing::Message() << "group " << group.g << " slba " << slba << " pages " << pages);
        TestPages out(pages);
        TestPages in(pages);
        for (uint32_t i = 0; i < pages; ++i) {
            fill(out.bytes(i), seed + slba + i);
        }
        submit(group.g, 1, io_command(kWrite, 0x11, slba, pages, out, 0, 0));
        NvmeCqe done = wait_completion(group.g, 1);
        EXPECT_EQ(done.cid, 0x11);
        EXPECT_EQ(status_of(done), 0);
        submit(group.g, 1, io_command(kRead, 0x12, slba, pages, in, 0, 1));
        done = wait_completion(group.g, 1);
        EXPECT_EQ(done.cid, 0x12);
        EXPECT_EQ(status_of(done), 0);
        EXPECT_EQ(std::memcmp(out.bytes(), in.bytes(), 4096ull * pages), 0);
        std::vector<uint8_t> block(4096);
        const uint32_t n = static_cast<uint32_t>(group.members.size());
        for (uint32_t i = 0; i < pages; ++i) {
            for (const auto& [slot, mb] : places(group.mode, n, group.block_num, slba + i)) {
                read_member_block(group, slot, mb, block.data());
                ASSERT_EQ(std::memcmp(block.data(), out.bytes(i), 4096), 0)
                    << "block " << slba + i << " on member " << slot << " block " << mb;
            }
        }
    }

    // Fills every block of rows [first, last) of a RAID5/6 group on its
    // members: data block b holds pattern b, parity from the parity library.
    void write_parity_rows(const Group& group, uint64_t first, uint64_t last) {
        const uint32_t n = static_cast<uint32_t>(group.members.size());
        for (uint64_t r = first; r < last; ++r) {
            const auto column = parity_row(group.mode, n, group.block_num, r);
            ASSERT_EQ(column.size(), n);
            for (uint32_t c = 0; c < n; ++c) {
                const EngineMember& m = *group.members[c];
                const uint32_t shift = 12 - m.lba_shift;
                ASSERT_EQ(m.controller->write(1, r << shift, 1u << shift, column[c].data()),
                          sim::host::NvmeStatus::Success);
            }
        }
    }

    void read_back(const Group& group, uint64_t slba, uint32_t pages) {
        SCOPED_TRACE(::testing::Message() << "group " << group.g << " slba " << slba << " pages " << pages);
        TestPages in(pages);
        submit(group.g, 1, io_command(kRead, 0x21, slba, pages, in, 0, 0));
        const NvmeCqe done = wait_completion(group.g, 1);
        EXPECT_EQ(done.cid, 0x21);
        EXPECT_EQ(status_of(done), 0);
        std::vector<uint8_t> expected(4096);
        for (uint32_t i = 0; i < pages; ++i) {
            fill(expected.data(), slba + i);
            ASSERT_EQ(std::memcmp(expected.data(), in.bytes(i), 4096), 0) << "block " << slba + i;
        }
    }

    // Page counts and starts that reach every edge of the walk: one page,
    // two (no list), three (a list), a whole member command and one more, the
    // most a command carries; at a row start, one block into a row, and
    // ending at the group's last block.
    void round_trips(const Group& group) {
        uint64_t seed = 1000 * group.g;
        for (uint32_t pages : {1u, 2u, 3u, 32u, 33u, 512u}) {
            for (uint64_t slba : {group.per_row * 7, group.per_row * 7 + 1, group.block_num - pages}) {
                round_trip(group, slba, pages, seed++);
            }
        }
    }
};

TEST_F(EngineDataPath, Raid0RoundTripsPlaceEveryBlockOnItsMember) {
    const Group one = make_group(0, 1, 1, 0);
    const Group three = make_group(1, 1, 3, 1);
    start_gpu_thread();
    kick();
    round_trips(one);
    round_trips(three);
}

TEST_F(EngineDataPath, Raid1RoundTripsWriteEveryCopyAndReadAny) {
    const Group two = make_group(0, 2, 2, 0);
    const Group three = make_group(1, 2, 3, 2);
    start_gpu_thread();
    kick();
    round_trips(two);
    round_trips(three);
    // Reads rotate among the copies: each member serves some of them.
    TestPages in(1);
    std::vector<uint64_t> before;
    for (const EngineMember* m : three.members) before.push_back(engine_commands(*m));
    for (uint16_t i = 0; i < 6; ++i) {
        submit(1, 1, io_command(kRead, i, 40, 1, in, 0, 0));
        EXPECT_EQ(status_of(wait_completion(1, 1)), 0);
    }
    for (size_t i = 0; i < three.members.size(); ++i) {
        EXPECT_EQ(engine_commands(*three.members[i]), before[i] + 2) << "member " << i;
    }
}

TEST_F(EngineDataPath, Raid10RoundTripsWriteThePrimaryAndTheMirror) {
    const Group four = make_group(0, 3, 4, 0);
    const Group six = make_group(1, 3, 6, 4);
    start_gpu_thread();
    kick();
    round_trips(four);
    round_trips(six);
}

TEST_F(EngineDataPath, Raid5And6ReadsTakeTheDataColumnsOfParityImages) {
    std::vector<Group> groups;
    groups.push_back(make_group(0, 4, 3, 0));
    groups.push_back(make_group(1, 4, 5, 3));
    groups.push_back(make_group(2, 5, 4, 8));
    groups.push_back(make_group(3, 5, 6, 12));
    for (const Group& group : groups) {
        const uint64_t rows = group.block_num / group.per_row;
        const uint64_t span = 512 / group.per_row + 2;
        write_parity_rows(group, 7, 9 + span);
        write_parity_rows(group, rows - span - 1, rows);
    }
    start_gpu_thread();
    kick();
    for (const Group& group : groups) {
        for (uint32_t pages : {1u, 2u, 3u, 32u, 33u, 512u}) {
            for (uint64_t slba : {group.per_row * 7, group.per_row * 7 + 1, group.block_num - pages}) {
                read_back(group, slba, pages);
            }
        }
    }
}

TEST_F(EngineDataPath, RefusedCommandsCompleteAtOnceWithoutAMemberCommand) {
    const Group group = make_group(0, 1, 2, 0);
    // A read-only group, and a group whose record fails validation (RAID5 on
    // two members).
    EngineMember& ro = add_member(2);
    stage_group(1, 1, kMemberBlocks, {member_slot(ro)});
    page().staged_dgs[1][6] = 1;
    setup_virtual_queue(1, 1);
    EngineMember& bad = add_member(3);
    EngineMember& bad2 = add_member(4);
    stage_group(2, 4, kMemberBlocks, {member_slot(bad), member_slot(bad2)});
    setup_virtual_queue(2, 1);
    start_gpu_thread();
    kick();
    EXPECT_TRUE(ring_has("DG2: invalid record")) << ::testing::PrintToString(ring_lines());

    TestPages data(520);
    struct Case {
        const char* name;
        uint32_t g;
        std::function<NvmeSqe()> command;
        uint16_t status;  // SCT << 8 | SC, with DNR
    };
    const uint64_t end = group.block_num;
    const Case cases[] = {
        {"unknown opcode", 0, [&] { auto c = io_command(kRead, 1, 0, 1, data, 0, 0); c.opcode = 0x05; return c; },
         0x001 | kDnr},
        {"one block past the end", 0, [&] { return io_command(kRead, 2, end - 1, 2, data, 0, 0); },
         0x080 | kDnr},
        {"ending at the end", 0, [&] { return io_command(kRead, 3, end - 2, 2, data, 0, 0); }, 0},
        {"513 pages", 0, [&] { auto c = io_command(kRead, 4, 0, 512, data, 0, 0); c.nlb = 512; return c; },
         0x002 | kDnr},
        {"unaligned PRP1", 0, [&] { auto c = io_command(kWrite, 5, 0, 1, data, 0, 0); c.prp1 += 8; return c; },
         0x013 | kDnr},
        {"unaligned second page", 0,
         [&] { auto c = io_command(kWrite, 6, 0, 2, data, 0, 0); c.prp2 += 512; return c; }, 0x013 | kDnr},
        {"list entry with an offset", 0,
         [&] {
             auto c = io_command(kWrite, 7, 0, 5, data, 0, 0);
             list_page_bytes(0)[3] += 16;
             return c;
         },
         0x013 | kDnr},
        {"list page outside every pool", 0,
         [&] {
             auto c = io_command(kWrite, 8, 0, 3, data, 0, 0);
             auto* list = reinterpret_cast<uint64_t*>(data.bytes(519));
             list[0] = data.physical(1);
             list[1] = data.physical(2);
             c.prp2 = data.physical(519);
             return c;
         },
         0x004 | kDnr},
        {"write to a read-only group", 1, [&] { return io_command(kWrite, 9, 0, 1, data, 0, 0); },
         0x182 | kDnr},
        {"read of a read-only group", 1, [&] { return io_command(kRead, 10, 0, 1, data, 0, 0); }, 0},
        {"group not served", 2, [&] { return io_command(kRead, 11, 0, 1, data, 0, 0); }, 0x006 | kDnr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t before = 0;
        for (const auto& m : members()) before += engine_commands(*m);
        const NvmeSqe sqe = c.command();
        submit(c.g, 1, sqe);
        const NvmeCqe done = wait_completion(c.g, 1);
        EXPECT_EQ(done.cid, sqe.cid);
        EXPECT_EQ(status_of(done), c.status);
        uint64_t after = 0;
        for (const auto& m : members()) after += engine_commands(*m);
        if (c.status != 0) {
            EXPECT_EQ(after, before);
        } else {
            EXPECT_GT(after, before);
        }
    }
}

TEST_F(EngineDataPath, Raid0MemberErrorsAreRetriedThreeTimesUnlessDoNotRetry) {
    const Group group = make_group(0, 1, 1, 0);
    start_gpu_thread();
    kick();
    auto& controller = *group.members[0]->controller;
    struct Case {
        const char* name;
        uint64_t failures;
        bool dnr;
        uint16_t status;
        uint64_t tries;
    };
    const Case cases[] = {
        {"one failure", 1, false, 0, 2},
        {"three failures", 3, false, 0, 4},
        {"four failures", 4, false, 0x006, 4},
        {"do not retry", 1, true, 0x006 | kDnr, 1},
    };
    TestPages data(1);
    uint16_t cid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::host::NvmeFault fault;
        fault.match.opcode = kWrite;
        fault.match.count = c.failures;
        fault.status = sim::host::NvmeStatus::InternalError;
        fault.do_not_retry = c.dnr;
        const uint64_t rule = controller.add_fault(fault);
        submit(0, 1, io_command(kWrite, ++cid, 5, 1, data, 0, 0));
        const NvmeCqe done = wait_completion(0, 1);
        EXPECT_EQ(status_of(done), c.status);
        EXPECT_EQ(controller.fault_matches(rule), c.tries);
        controller.remove_fault(rule);
    }
    EXPECT_TRUE(ring_has("PD0 returned error: Status Code=NVME_SC_INTERNAL(CRD=0)(DNR)"))
        << ::testing::PrintToString(ring_lines());
    EXPECT_TRUE(ring_has("PD0 returned error: Status Code=NVME_SC_INTERNAL(CRD=0) rcmdidx="));
}

TEST_F(EngineDataPath, AFlushReachesEveryMemberAndTheWorstStatusWins) {
    const Group group = make_group(0, 2, 3, 0);
    start_gpu_thread();
    kick();
    std::vector<uint64_t> rules;
    for (const EngineMember* m : group.members) {
        sim::host::NvmeFault count_flushes;
        count_flushes.match.opcode = kFlush;
        count_flushes.match.count = 0;
        rules.push_back(m->controller->add_fault(count_flushes));
    }
    NvmeSqe flush{};
    flush.opcode = kFlush;
    flush.cid = 0x300;
    flush.nsid = 1;
    submit(0, 1, flush);
    EXPECT_EQ(status_of(wait_completion(0, 1)), 0);
    for (size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(group.members[i]->controller->fault_matches(rules[i]), 1u) << "member " << i;
    }
    // One member fails for good, another only once: the failure that forbids
    // a retry is the command's.
    sim::host::NvmeFault once;
    once.match.opcode = kFlush;
    once.status = sim::host::NvmeStatus::InternalError;
    group.members[0]->controller->add_fault(once);
    sim::host::NvmeFault fatal;
    fatal.match.opcode = kFlush;
    fatal.status = sim::host::NvmeStatus::WriteFault;
    fatal.do_not_retry = true;
    group.members[2]->controller->add_fault(fatal);
    flush.cid = 0x301;
    submit(0, 1, flush);
    const NvmeCqe done = wait_completion(0, 1);
    EXPECT_EQ(done.cid, 0x301);
    EXPECT_EQ(status_of(done), 0x280 | kDnr);
}

uint32_t rcmds_in_use() {
    uint32_t used = 0;
    gpu_runtime()->memcpy_from_symbol(&used, DeviceSymbol::raid_pool_used, 4, 0);
    return used;
}

// Takes `count` completions of each queue; every CID once, each with `status`.
void expect_each_cid_once(EngineFixture& f, uint32_t g, const std::map<uint32_t, uint32_t>& counts,
                          uint16_t status, std::function<NvmeCqe(uint32_t)> wait) {
    for (const auto& [q, count] : counts) {
        std::set<uint16_t> seen;
        for (uint32_t i = 0; i < count; ++i) {
            const NvmeCqe done = wait(q);
            EXPECT_EQ(done.sq_id, q);
            EXPECT_EQ(status_of(done), status) << "queue " << q << " cid " << done.cid;
            EXPECT_TRUE(seen.insert(done.cid).second) << "queue " << q << " cid " << done.cid << " twice";
        }
        EXPECT_EQ(seen.size(), count) << "queue " << q;
    }
    (void)f;
    (void)g;
}

TEST_F(EngineDataPath, QueuesWrapAndFlipTheirPhaseOnEveryLap) {
    // Members of depth 256 and 512; single-page reads in batches, so that the
    // virtual queue laps three times and the member queues many times.
    EngineMember& shallow = add_member(0, 12, 256);
    EngineMember& deep = add_member(1, 9, 512);
    stage_group(0, 1, 2 * kMemberBlocks, {member_slot(shallow), member_slot(deep)});
    setup_virtual_queue(0, 1);
    start_gpu_thread();
    kick();
    TestPages data(1000);
    for (uint32_t i = 0; i < 1000; ++i) fill(data.bytes(i), i);
    submit(0, 1, io_command(kWrite, 1, 0, 512, data, 0, 0));
    submit(0, 1, io_command(kWrite, 2, 512, 488, data, 512, 1));
    EXPECT_EQ(status_of(wait_completion(0, 1)), 0);
    EXPECT_EQ(status_of(wait_completion(0, 1)), 0);
    TestPages in(500);
    for (uint32_t batch = 0; batch < 7; ++batch) {
        for (uint32_t i = 0; i < 500; ++i) {
            submit(0, 1, io_command(kRead, static_cast<uint16_t>(i), (batch * 500 + i) % 1000, 1, in, i, 0));
        }
        expect_each_cid_once(*this, 0, {{1, 500}}, 0, [&](uint32_t q) { return wait_completion(0, q); });
        for (uint32_t i = 0; i < 500; ++i) {
            ASSERT_EQ(std::memcmp(in.bytes(i), data.bytes((batch * 500 + i) % 1000), 4096), 0)
                << "batch " << batch << " page " << i;
        }
    }
    EXPECT_GT(engine_commands(shallow), 3u * 256);
    EXPECT_GT(engine_commands(deep), 3u * 512 / 2);
}

TEST_F(EngineDataPath, AKickDrainsWhatIsInFlightAndTheRelaunchResumesFromTheSavedHeads) {
    cpu_count = 8;
    const Group group = make_group(0, 1, 2, 0);
    for (uint32_t q = 2; q <= 5; ++q) setup_virtual_queue(0, q);
    start_gpu_thread();
    kick();
    // Members that hold every command: the engine takes what its rcmds
    // allow (4096 of 5 x 1016), the rest waits in the virtual queues.
    for (EngineMember* m : group.members) m->controller->stall();
    TestPages page1(1);
    std::map<uint32_t, uint32_t> counts;
    for (uint32_t q = 1; q <= 5; ++q) {
        for (uint32_t i = 0; i < 1016; ++i) {
            submit(0, q, io_command(kRead, static_cast<uint16_t>(i), i, 1, page1, 0, 0));
        }
        counts[q] = 1016;
    }
    ASSERT_TRUE(eventually([] { return rcmds_in_use() == 4096; }));
    std::thread kicker = kick_in_background();  // no new command is taken
    for (EngineMember* m : group.members) m->controller->resume();
    kicker.join();
    expect_each_cid_once(*this, 0, counts, 0, [&](uint32_t q) { return wait_completion(0, q); });
    for (uint32_t q = 1; q <= 5; ++q) EXPECT_FALSE(take_completion(0, q)) << "queue " << q;
}

TEST_F(EngineDataPath, AMemberStalledDuringTheDrainIsMissingAfterFiveSeconds) {
    const Group group = make_group(0, 1, 2, 0);
    start_gpu_thread();
    kick();
    group.members[1]->controller->stall();
    TestPages data(1);
    for (uint16_t i = 0; i < 4; ++i) submit(0, 1, io_command(kRead, i, i, 1, data, 0, 0));
    // Blocks 0 and 2 are on member 0 and complete; 1 and 3 wait.
    std::set<uint16_t> done;
    for (int i = 0; i < 2; ++i) {
        const NvmeCqe cqe = wait_completion(0, 1);
        EXPECT_EQ(status_of(cqe), 0);
        done.insert(cqe.cid);
    }
    EXPECT_EQ(done, (std::set<uint16_t>{0, 2}));
    std::thread kicker = kick_in_background();
    sim::Clock::advance(std::chrono::milliseconds(4900));
    let_warps_loop();
    EXPECT_FALSE(take_completion(0, 1));
    sim::Clock::advance(std::chrono::milliseconds(100));
    kicker.join();  // the drain gave up and the kernels ended
    for (int i = 0; i < 2; ++i) {
        const NvmeCqe cqe = wait_completion(0, 1);
        EXPECT_TRUE(cqe.cid == 1 || cqe.cid == 3);
        EXPECT_EQ(status_of(cqe), 0x006);  // retryable: virtport sends it again
    }
    EXPECT_EQ(ipc_load(page().pd_state[1]), 6u);
    EXPECT_EQ(ipc_load(page().pd_state[0]), 1u);
}

// A notification still out when the drain gives up is answered at the same
// moment. The warps that see its completion after the control warp found
// the engine drained must leave all the same, or the kick never returns.
// Its completion and the deadline come due together, so the warps meet them
// in whatever order their threads run: the case repeats the race, each time
// on two new members (a member the drain gave up on is not served again).
TEST_F(EngineDataPath, ANotificationAnsweredAsTheDrainGivesUpLetsTheKernelsEnd) {
    cpu_count = 16;  // virtual queues 1-17
    setup_virtual_queue(0, 1);
    // The held read is posted on queue 13, of the second notification group,
    // so its notification is not the one that gathers behind the late one.
    setup_virtual_queue(0, 13);
    start_gpu_thread();
    TestPages data(1);
    for (uint16_t round = 1; round <= 6; ++round) {
        SCOPED_TRACE(::testing::Message() << "round " << round);
        // RAID0 over two members: block 0 on the first, block 1 on the second.
        EngineMember& first = add_member(2u * round - 2);
        EngineMember& second = add_member(2u * round - 1);
        stage_group(0, 1, 2 * kMemberBlocks, {member_slot(first), member_slot(second)});
        kick();
        sim::host::NvmeFault late;
        late.match.qid = 1;
        late.match.count = 0;
        late.latency = std::chrono::seconds(5);
        const uint64_t late_rule = first.controller->add_fault(late);
        sim::host::NvmeFault stuck;
        stuck.match.queue = sim::host::NvmeQueue::Io;
        stuck.match.count = 0;
        stuck.hold = true;
        second.controller->add_fault(stuck);

        // A read that completes and sends its notification (the group's first
        // of this launch, so to the first member), answered 5 s later.
        submit(0, 1, io_command(kRead, round, 0, 1, data, 0, 0));
        EXPECT_EQ(wait_completion(0, 1).cid, round);
        ASSERT_TRUE(eventually([&] { return first.controller->fault_matches(late_rule) >= 1; }));
        // A read the second member never answers: the drain gives up on it.
        submit(0, 13, io_command(kRead, 0x100 + round, 1, 1, data, 0, 0));
        ASSERT_TRUE(second.controller->wait_held(1));

        std::thread kicker = kick_in_background();
        sim::Clock::advance(std::chrono::seconds(5));
        kicker.join();  // every warp left
        const NvmeCqe gave_up = wait_completion(0, 13);
        EXPECT_EQ(gave_up.cid, 0x100 + round);
        EXPECT_EQ(status_of(gave_up), 0x006);
        EXPECT_EQ(ipc_load(page().pd_state[second.instance]), 6u);

        // A notification sent during the drain still waits out its 5 s.
        first.controller->remove_fault(late_rule);
        sim::Clock::advance(std::chrono::seconds(5));
    }
}

// The host gives up a missing member's queue-pair instance: the group's
// record then names that member as missing with no instance. The engine
// still serves the group with the other member: writes and reads complete
// with the data, and nothing is sent to the missing one.
TEST_F(EngineDataPath, AMissingMemberWithoutAnInstanceLeavesItsGroupServedByTheOthers) {
    const Group group = make_group(0, 2, 2, 0);
    start_gpu_thread();
    kick();
    round_trip(group, 40, 3, 7);

    std::vector<MemberSlot> slots{member_slot(*group.members[0]), member_slot(*group.members[1])};
    slots[1].instance = 0xFF;
    slots[1].state = 6;
    stage_group(0, 2, group.block_num, slots);
    kick();
    const uint64_t sent_to_missing = engine_commands(*group.members[1]);
    TestPages out(3);
    TestPages in(3);
    for (uint32_t i = 0; i < 3; ++i) {
        fill(out.bytes(i), 900 + i);
    }
    submit(0, 1, io_command(kWrite, 0x31, 80, 3, out, 0, 0));
    NvmeCqe done = wait_completion(0, 1);
    EXPECT_EQ(done.cid, 0x31);
    EXPECT_EQ(status_of(done), 0);
    submit(0, 1, io_command(kRead, 0x32, 80, 3, in, 0, 1));
    done = wait_completion(0, 1);
    EXPECT_EQ(done.cid, 0x32);
    EXPECT_EQ(status_of(done), 0);
    EXPECT_EQ(std::memcmp(out.bytes(), in.bytes(), 4096ull * 3), 0);
    std::vector<uint8_t> block(4096);
    for (uint32_t i = 0; i < 3; ++i) {
        read_member_block(group, 0, 80 + i, block.data());
        EXPECT_EQ(std::memcmp(block.data(), out.bytes(i), 4096), 0) << "block " << 80 + i;
    }
    EXPECT_EQ(engine_commands(*group.members[1]), sent_to_missing);
}

TEST_F(EngineDataPath, HostileDoorbellsAndStrayCompletionsAreIgnoredWithARingLine) {
    const Group group = make_group(0, 1, 1, 0);
    start_gpu_thread();
    kick();
    // A tail doorbell beyond the ring.
    ipc_store(*reinterpret_cast<uint32_t*>(dma->dg_page_memory(0).user_address + 8), 5000u);
    let_warps_loop();
    EXPECT_TRUE(ring_has("wrong PD IO stat")) << ::testing::PrintToString(ring_lines());
    const size_t lines = ring_lines().size();
    // Completions naming a free slot and a CID beyond the queue, on an engine
    // queue nothing was sent to.
    auto* cq = reinterpret_cast<uint32_t*>(dma->pd_cq_memory(0, 4, true).user_address);
    const uint32_t stray[2][4] = {{0, 0, 0, 7u | 1u << 16}, {0, 0, 0, 4000u | 1u << 16}};
    std::memcpy(cq, stray, sizeof stray);
    let_warps_loop();
    EXPECT_EQ(ring_lines().size(), lines + 2);
    EXPECT_EQ(rcmds_in_use(), 0u);
}

TEST_F(EngineDataPath, NotificationsNameTheQueuesWithNewCompletions) {
    cpu_count = 128;
    const Group group = make_group(0, 2, 2, 0);
    for (uint32_t q : {12u, 13u, 128u}) setup_virtual_queue(0, q);
    start_gpu_thread();
    kick();
    TestPages data(1);
    for (uint32_t q : {1u, 12u, 13u, 128u}) {
        submit(0, q, io_command(kRead, static_cast<uint16_t>(q), 0, 1, data, 0, 0));
        EXPECT_EQ(wait_completion(0, q).cid, q);
        let_warps_loop();
    }
    // The notification reads on the members' qid 1, in submission order. A
    // member's controller fetches what the engine put on its queue on a
    // thread of its own: the last one may still be on its way.
    const auto fetched = [&] {
        uint64_t count = 0;
        for (const EngineMember* m : group.members) {
            count += m->face->commands_fetched(1);
        }
        return count;
    };
    EXPECT_TRUE(eventually([&] { return fetched() >= 4; })) << fetched();
    std::set<uint16_t> cids;
    for (const EngineMember* m : group.members) {
        const auto* sq = reinterpret_cast<const NvmeSqe*>(dma->pd_sq_memory(static_cast<int>(m->instance), 1, true).user_address);
        for (uint32_t i = 0; i < m->face->commands_fetched(1); ++i) {
            EXPECT_EQ(sq[i].opcode, kRead);
            EXPECT_EQ(sq[i].slba, 0u);
            EXPECT_EQ(sq[i].nlb, 0u);
            cids.insert(sq[i].cid);
        }
    }
    EXPECT_EQ(cids, (std::set<uint16_t>{0x0001, 0x0800, 0x1001, 0xA080}));
}

class EngineDataPathSmallPool : public EngineDataPath {
  protected:
    void SetUp() override {
        set_dma_nodes({0}, 80);  // a GPU pool of 80 pages: far fewer than the lists in flight
        EngineDataPath::SetUp();
    }
    void TearDown() override {
        EngineDataPath::TearDown();
        set_dma_nodes({0, 1}, 256);
    }
};

TEST_F(EngineDataPathSmallPool, WritesWaitForEnginePagesAndAllComplete) {
    const Group group = make_group(0, 2, 3, 0);
    start_gpu_thread();
    kick();
    // 64 writes of 128 KiB: three member commands of 32 pages each, every
    // one with a list page of its own.
    TestPages out(64 * 32);
    for (uint32_t i = 0; i < 64 * 32; ++i) fill(out.bytes(i), 7 * i);
    for (uint16_t w = 0; w < 64; ++w) {
        submit(0, 1, io_command(kWrite, w, 32ull * w, 32, out, 32u * w, w));
    }
    expect_each_cid_once(*this, 0, {{1, 64}}, 0, [&](uint32_t q) { return wait_completion(0, q); });
    TestPages in(32);
    std::vector<uint8_t> block(4096);
    for (uint16_t w = 0; w < 64; ++w) {
        submit(0, 1, io_command(kRead, w, 32ull * w, 32, in, 0, 0));
        EXPECT_EQ(status_of(wait_completion(0, 1)), 0);
        ASSERT_EQ(std::memcmp(in.bytes(), out.bytes(32u * w), 32 * 4096), 0) << "write " << w;
        for (uint32_t slot = 0; slot < 3; ++slot) {
            read_member_block(group, slot, 32ull * w + 31, block.data());
            ASSERT_EQ(std::memcmp(block.data(), out.bytes(32u * w + 31), 4096), 0);
        }
    }
}

}  // namespace
}  // namespace zelko::e2e
