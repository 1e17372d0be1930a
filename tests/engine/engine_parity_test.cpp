// RAID5/6 writes with parity, and groups that lost members, on the engine
// fixture: member images checked row by row with the parity library.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <isa-l/raid.h>

#include "engine_fixture.h"
#include "sim/common/clock.h"
#include "tests/machine/machine.h"
#include "zelkoserver/gpu/ipc_page.h"

namespace zelko::e2e {
namespace {

constexpr uint8_t kWrite = 0x01;
constexpr uint8_t kRead = 0x02;
constexpr uint16_t kDnr = 1u << 14;
constexpr uint64_t kMemberBlocks = 1024;  // 4 MiB members
constexpr uint32_t kPoolPages = 1024;    // per node; node 1's kernel pages carry write data

uint16_t status_of(const NvmeCqe& cqe) {
    return static_cast<uint16_t>(cqe.status >> 1);
}

// A block tagged with the write that put it there and its group address.
void tag(uint8_t* page, uint32_t write, uint64_t block) {
    auto* words = reinterpret_cast<uint64_t*>(page);
    for (uint32_t i = 0; i < 512; ++i) {
        words[i] = (uint64_t{write} << 40 | block) * 0x9E3779B97F4A7C15ull + i;
    }
}
bool tagged(const uint8_t* page, uint32_t write, uint64_t block) {
    std::vector<uint8_t> expected(4096);
    tag(expected.data(), write, block);
    return std::memcmp(expected.data(), page, 4096) == 0;
}

class EngineParity : public EngineFixtureWithPool<kPoolPages> {
  protected:
    struct Group {
        uint32_t g;
        uint16_t mode;
        uint32_t n;
        uint32_t d;
        uint64_t block_num;
        std::vector<EngineMember*> members;
    };

    // A RAID5 (mode 4) or RAID6 (5) group g of n members from `first`, LBA
    // sizes alternating 4096 and 512 bytes, virtual queues 1..queues.
    Group make_group(uint32_t g, uint16_t mode, uint32_t n, uint32_t first, uint32_t queues = 1,
                     uint16_t state = 2, uint64_t sync_pos = ~0ull) {
        Group group{g, mode, n, n - (mode == 5 ? 2u : 1u), 0, {}};
        std::vector<MemberSlot> slots;
        for (uint32_t i = 0; i < n; ++i) {
            EngineMember& m = add_member(first + i, i % 2 == 0 ? 12 : 9, 512, kMemberBlocks * 4096);
            group.members.push_back(&m);
            slots.push_back(member_slot(m));
        }
        group.block_num = group.d * kMemberBlocks;
        stage_group(g, mode, group.block_num, slots, state);
        std::memcpy(page().staged_dgs[g] + 24, &sync_pos, 8);
        for (uint32_t q = 1; q <= queues; ++q) setup_virtual_queue(g, q);
        return group;
    }

    // Kernel-pool page k of node 1: memory the engine can reach, as the
    // bounce pages of a write are.
    uint64_t pool_page(uint32_t k) const {
        const ZELKO_DMA_Pool& pool = dma->dma_pool();
        return pool.kernel_node_base[pool.node_ids[1]] + 4096ull * k;
    }
    uint8_t* pool_bytes(uint32_t k) const {
        return static_cast<uint8_t*>(sim::phys::translate(pool_page(k), 4096));
    }
    // A command on pool pages [first, first + pages), its list in list page k.
    NvmeSqe pool_command(uint8_t opcode, uint16_t cid, uint64_t slba, uint32_t pages, uint32_t first,
                         uint32_t list_index) {
        return io_command_on(opcode, cid, slba, pages, [&](uint32_t i) { return pool_page(first + i); },
                             list_index);
    }

    void member_block(const Group& group, uint32_t slot, uint64_t block, uint8_t* out) {
        const EngineMember& m = *group.members[slot];
        const uint32_t shift = 12 - m.lba_shift;
        ASSERT_EQ(m.controller->read(1, block << shift, 1u << shift, out), sim::host::NvmeStatus::Success);
    }

    // Column of group block b, written down from the layout on its own.
    static uint32_t column_of(const Group& group, uint64_t b) {
        const uint64_t r = b / group.d;
        const uint32_t k = static_cast<uint32_t>(b % group.d);
        const uint32_t p = static_cast<uint32_t>(r % group.n);
        if (group.mode == 4) return k < p ? k : k + 1;
        return p == group.n - 1 ? k + 1 : (k < p ? k : k + 2);
    }

    // The member images of row r, parity checked with the parity library
    // (data in Q's coefficient order); the columns by slot.
    void check_row(const Group& group, uint64_t r, std::vector<std::vector<uint8_t>>& cols) {
        cols.assign(group.n, std::vector<uint8_t>(4096));
        for (uint32_t c = 0; c < group.n; ++c) member_block(group, c, r, cols[c].data());
        const uint32_t p = static_cast<uint32_t>(r % group.n);
        std::vector<void*> v;
        if (group.mode == 4) {
            for (uint32_t c = 0; c < group.n; ++c) {
                if (c != p) v.push_back(cols[c].data());
            }
            v.push_back(cols[p].data());
            EXPECT_EQ(xor_check(static_cast<int>(v.size()), 4096, v.data()), 0) << "row " << r;
        } else {
            const uint32_t q = p == group.n - 1 ? 0 : p + 1;
            for (uint32_t j = 0; j < group.d; ++j) v.push_back(cols[(q + 1 + j) % group.n].data());
            v.push_back(cols[p].data());
            v.push_back(cols[q].data());
            EXPECT_EQ(pq_check(static_cast<int>(v.size()), 4096, v.data()), 0) << "row " << r;
        }
    }

    // Writes `pages` tagged blocks at slba (write id `write`) from pool
    // pages at `first`; waits for the completion and answers its status.
    uint16_t write_tagged(const Group& group, uint32_t write, uint64_t slba, uint32_t pages,
                          uint32_t first = 0) {
        for (uint32_t i = 0; i < pages; ++i) tag(pool_bytes(first + i), write, slba + i);
        submit(group.g, 1, pool_command(kWrite, static_cast<uint16_t>(write), slba, pages, first, 0));
        return status_of(wait_completion(group.g, 1));
    }
    // Reads [slba, slba + pages) into pool pages at `first`; the status.
    uint16_t read_pool(const Group& group, uint64_t slba, uint32_t pages, uint32_t first) {
        for (uint32_t i = 0; i < pages; ++i) std::memset(pool_bytes(first + i), 0xEE, 4096);
        submit(group.g, 1, pool_command(kRead, 0x77, slba, pages, first, 1));
        return status_of(wait_completion(group.g, 1));
    }

    // A host verdict on a member: the live drive state the engine reads.
    void set_pd_state(const EngineMember& m, uint32_t state) {
        ipc_store(page().pd_state[m.instance], state);
    }
    uint32_t pd_state(const EngineMember& m) { return ipc_load(page().pd_state[m.instance]); }

    // A rule that only counts the reads of one member block.
    uint64_t count_reads(const Group& group, uint32_t slot, uint64_t block) {
        const EngineMember& m = *group.members[slot];
        sim::host::NvmeFault fault;
        fault.match.opcode = kRead;
        fault.match.lba = block << (12 - m.lba_shift);
        fault.match.blocks = 1;
        fault.match.count = 0;
        return m.controller->add_fault(fault);
    }
};

// ---- Concurrent overlapping writes ----------------------------------------------------

struct Shape {
    uint16_t mode;
    uint32_t n;
};
void PrintTo(const Shape& shape, std::ostream* os) {
    *os << (shape.mode == 4 ? "RAID5" : "RAID6") << " n=" << shape.n;
}
class EngineParityWrites : public EngineParity, public ::testing::WithParamInterface<Shape> {};

TEST_P(EngineParityWrites, ConcurrentOverlappingWritesLeaveEveryRowConsistent) {
    const Shape shape = GetParam();
    constexpr uint32_t kQueues = 4;
    const Group group = make_group(0, shape.mode, shape.n, 0, kQueues);
    start_gpu_thread();
    kick();
    // Writes over a window of rows, unaligned, many on the same rows; one of
    // them as long as a command can be. Every write has its own pool pages
    // and list page; all are in flight together.
    const uint64_t window = 24 * group.d;
    std::mt19937_64 random(shape.n * 31 + shape.mode);
    struct Write {
        uint64_t slba;
        uint32_t pages;
        uint32_t first;
    };
    std::vector<Write> writes;
    uint32_t used = 0;
    for (uint32_t w = 0; used + 96 < kPoolPages && w < 160; ++w) {
        uint32_t pages = w == 0 ? 512 : 1 + static_cast<uint32_t>(random() % (w % 5 == 0 ? 96 : 9));
        const uint64_t slba = group.d + random() % window;
        if (slba + pages > group.block_num) pages = static_cast<uint32_t>(group.block_num - slba);
        writes.push_back({slba, pages, used});
        for (uint32_t i = 0; i < pages; ++i) tag(pool_bytes(used + i), w + 1, slba + i);
        used += pages;
    }
    for (uint32_t w = 0; w < writes.size(); ++w) {
        const Write& x = writes[w];
        submit(0, 1 + w % kQueues,
               pool_command(kWrite, static_cast<uint16_t>(w + 1), x.slba, x.pages, x.first, w));
    }
    std::vector<uint32_t> done(kQueues + 1);
    for (uint32_t w = 0; w < writes.size(); ++w) {
        const uint32_t q = 1 + w % kQueues;
        const NvmeCqe cqe = wait_completion(0, q);
        EXPECT_EQ(status_of(cqe), 0) << "write " << cqe.cid;
    }
    // Every row checks, and every block holds one of the writes that
    // covered it (or nothing, when none did).
    std::vector<std::vector<uint8_t>> cols;
    const uint64_t last_row = (group.d + window + 512) / group.d + 1;
    for (uint64_t r = 0; r <= last_row && r < kMemberBlocks; ++r) {
        check_row(group, r, cols);
        for (uint32_t k = 0; k < group.d; ++k) {
            const uint64_t b = r * group.d + k;
            const std::vector<uint8_t>& got = cols[column_of(group, b)];
            bool ok = false;
            bool covered = false;
            for (uint32_t w = 0; w < writes.size() && !ok; ++w) {
                if (b >= writes[w].slba && b < writes[w].slba + writes[w].pages) {
                    covered = true;
                    ok = tagged(got.data(), w + 1, b);
                }
            }
            if (!covered) ok = std::all_of(got.begin(), got.end(), [](uint8_t x) { return x == 0; });
            ASSERT_TRUE(ok) << "block " << b << " row " << r;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, EngineParityWrites,
                         ::testing::Values(Shape{4, 3}, Shape{4, 4}, Shape{4, 8}, Shape{5, 4},
                                           Shape{5, 6}, Shape{5, 10}),
                         [](const ::testing::TestParamInfo<Shape>& info) {
                             return std::string(info.param.mode == 4 ? "Raid5n" : "Raid6n") +
                                    std::to_string(info.param.n);
                         });

// ---- Member commands -----------------------------------------------------------------

// A column's consecutive rows are consecutive blocks of its member: a parity
// job moves them in one member command, for writes and for the reads that
// rebuild lost columns. Eight rows cost one command per member in service.
TEST_F(EngineParity, AColumnsConsecutiveRowsGoToItsMemberInOneCommand) {
    const Group five = make_group(0, 4, 5, 0);
    const Group six = make_group(1, 5, 6, 5);
    start_gpu_thread();
    kick();
    struct Case {
        const char* name;
        const Group* group;
        bool write;
        std::vector<uint32_t> lost;  // members out of service meanwhile
    };
    // Each group's reads come after its healthy write, before a degraded
    // write leaves the lost member's blocks stale.
    const Case cases[] = {
        {"raid5 full rows", &five, true, {}},
        {"raid5 rebuilding read", &five, false, {1}},
        {"raid5 degraded full rows", &five, true, {2}},
        {"raid6 full rows", &six, true, {}},
        {"raid6 rebuilding read", &six, false, {0, 3}},
        {"raid6 degraded full rows", &six, true, {1, 2}},
    };
    constexpr uint32_t kRows = 8;
    uint32_t write = 1;
    std::map<uint32_t, uint32_t> last_write;  // by group
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Group& group = *c.group;
        const uint64_t slba = 16 * group.d;
        const uint32_t pages = kRows * group.d;
        for (uint32_t m : c.lost) set_pd_state(*group.members[m], 3);
        std::vector<uint64_t> before;
        for (EngineMember* m : group.members) before.push_back(engine_commands(*m));
        if (c.write) {
            ASSERT_EQ(write_tagged(group, write, slba, pages), 0);
            last_write[group.g] = write++;
        } else {
            ASSERT_EQ(read_pool(group, slba, pages, 600), 0);
            for (uint32_t i = 0; i < pages; ++i) {
                EXPECT_TRUE(tagged(pool_bytes(600 + i), last_write[group.g], slba + i)) << "block " << slba + i;
            }
        }
        for (uint32_t m = 0; m < group.n; ++m) {
            const bool out = std::find(c.lost.begin(), c.lost.end(), m) != c.lost.end();
            EXPECT_EQ(engine_commands(*group.members[m]) - before[m], out ? 0u : 1u) << "member " << m;
        }
        if (c.write && c.lost.empty()) {
            std::vector<std::vector<uint8_t>> cols;
            for (uint64_t r = 16; r < 16 + kRows; ++r) check_row(group, r, cols);
        }
        for (uint32_t m : c.lost) set_pd_state(*group.members[m], 1);
    }
}

// ---- Strategies --------------------------------------------------------------------

TEST_F(EngineParity, EachRowShapeReadsWhatItsStrategyNeeds) {
    // RAID5 n = 8 (d = 7) and RAID5 n = 4 (d = 3), RAID6 n = 6 (d = 4).
    const Group wide = make_group(0, 4, 8, 0);
    const Group narrow = make_group(1, 4, 4, 8);
    const Group six = make_group(2, 5, 6, 12);
    start_gpu_thread();
    kick();
    struct Case {
        const char* name;
        const Group* group;
        uint32_t first_k;  // data index in row 10
        uint32_t count;
        uint32_t expected_reads_per_column[10];  // by data index k, then P (and Q)
    };
    // Reads by data index (0..d-1), then P, then Q.
    const Case cases[] = {
        // Full row: no reads.
        {"full row", &wide, 0, 7, {0, 0, 0, 0, 0, 0, 0, 0}},
        // One block of seven: RMW reads the block and P (2) against RCW's 6.
        {"rmw", &wide, 2, 1, {0, 0, 1, 0, 0, 0, 0, 1}},
        // Two blocks of three: RCW reads the one untouched block (1 < 3).
        {"rcw", &narrow, 0, 2, {0, 0, 1, 0}},
        // One block of three: RMW 2 reads, RCW 2 reads; the tie goes to RCW.
        {"tie", &narrow, 1, 1, {1, 0, 1, 0}},
        // RAID6, one block of four: RMW reads it, P and Q (3) against RCW's 3: RCW.
        {"raid6 tie", &six, 3, 1, {1, 1, 1, 0, 0, 0}},
        // RAID6, two of four: RCW reads the other two (2 < 4).
        {"raid6 rcw", &six, 0, 2, {0, 0, 1, 1, 0, 0}},
    };
    uint32_t write = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Group& group = *c.group;
        const uint64_t row = 10;
        const uint32_t p = static_cast<uint32_t>(row % group.n);
        const uint32_t q = p == group.n - 1 ? 0 : p + 1;
        std::vector<uint32_t> column(group.d + (group.mode == 5 ? 2 : 1));
        for (uint32_t k = 0; k < group.d; ++k) column[k] = column_of(group, row * group.d + k);
        column[group.d] = p;
        if (group.mode == 5) column[group.d + 1] = q;
        std::vector<uint64_t> rules;
        for (uint32_t i = 0; i < column.size(); ++i) rules.push_back(count_reads(group, column[i], row));
        ASSERT_EQ(write_tagged(group, write++, row * group.d + c.first_k, c.count), 0);
        for (uint32_t i = 0; i < column.size(); ++i) {
            EXPECT_EQ(group.members[column[i]]->controller->fault_matches(rules[i]),
                      c.expected_reads_per_column[i])
                << "column of index " << i;
            group.members[column[i]]->controller->remove_fault(rules[i]);
        }
        std::vector<std::vector<uint8_t>> cols;
        check_row(group, row, cols);
        for (uint32_t k = c.first_k; k < c.first_k + c.count; ++k) {
            EXPECT_TRUE(tagged(cols[column[k]].data(), write - 1, row * group.d + k)) << "index " << k;
        }
    }
}

// Rows at or above the sync position of a group being initialised are
// written by reconstruct-write only: their parity is not trusted.
TEST_F(EngineParity, RowsAboveTheSyncPositionOfAnInitialisingGroupAreRegenerated) {
    const Group group = make_group(0, 4, 8, 0, 1, 7, 8 * 20);  // INIT, rows below 20 done
    // An event batch the host has not fetched holds the engine's own
    // initialisation, which would read row 20 too.
    ipc_store(page().cc_event_pending, uint16_t{1});
    start_gpu_thread();
    kick();
    const uint64_t rows[] = {19, 20};
    const uint32_t expected[] = {2, 6};  // RMW below, RCW from the sync position on
    for (uint32_t i = 0; i < 2; ++i) {
        uint64_t total = 0;
        std::vector<uint64_t> rules;
        for (uint32_t c = 0; c < group.n; ++c) rules.push_back(count_reads(group, c, rows[i]));
        ASSERT_EQ(write_tagged(group, i + 1, rows[i] * group.d, 1), 0);
        for (uint32_t c = 0; c < group.n; ++c) total += group.members[c]->controller->fault_matches(rules[c]);
        EXPECT_EQ(total, expected[i]) << "row " << rows[i];
    }
}

// ---- Lost members -------------------------------------------------------------------

// Every erasure the group survives: the writes land so that the lost
// columns can be rebuilt, and reads return every block.
TEST_F(EngineParity, EveryErasureTheGroupSurvivesServesReadsAndWrites) {
    const Group five = make_group(0, 4, 4, 0);
    const Group six = make_group(1, 5, 5, 4);
    start_gpu_thread();
    kick();
    std::vector<std::vector<uint32_t>> erasures5;
    for (uint32_t a = 0; a < 4; ++a) erasures5.push_back({a});
    std::vector<std::vector<uint32_t>> erasures6;
    for (uint32_t a = 0; a < 5; ++a) {
        erasures6.push_back({a});
        for (uint32_t b = a + 1; b < 5; ++b) erasures6.push_back({a, b});
    }
    uint32_t write = 1;
    auto run = [&](const Group& group, const std::vector<uint32_t>& lost) {
        SCOPED_TRACE(::testing::Message() << "mode " << group.mode << " lost " << lost[0]
                                          << (lost.size() > 1 ? "," + std::to_string(lost[1]) : ""));
        // Healthy rows first, then the members go; a span over several rows
        // so that P and Q sit on every column, unaligned at both ends.
        const uint64_t slba = 5 * group.d + 1;
        const uint32_t pages = static_cast<uint32_t>(group.n * group.d + 1);
        ASSERT_EQ(write_tagged(group, write++, slba, pages), 0);
        for (uint32_t c : lost) set_pd_state(*group.members[c], 3);
        // Reads through the rebuild.
        ASSERT_EQ(read_pool(group, slba - 1, pages + 2, 600), 0);
        for (uint32_t i = 1; i <= pages; ++i) {
            ASSERT_TRUE(tagged(pool_bytes(600 + i), write - 1, slba - 1 + i)) << "block " << slba - 1 + i;
        }
        // A degraded write over the same rows, then read back.
        ASSERT_EQ(write_tagged(group, write++, slba + 1, pages - 2), 0);
        ASSERT_EQ(read_pool(group, slba + 1, pages - 2, 600), 0);
        for (uint32_t i = 0; i < pages - 2; ++i) {
            ASSERT_TRUE(tagged(pool_bytes(600 + i), write - 1, slba + 1 + i)) << "block " << slba + 1 + i;
        }
        // The images rebuild offline: the lost columns from the parity of
        // the rows (the members come back with their stale blocks, the
        // check finds them wrong only where a write landed meanwhile).
        for (uint32_t c : lost) set_pd_state(*group.members[c], 1);
        for (uint32_t c : lost) {
            for (uint64_t r = slba / group.d; r <= (slba + pages) / group.d; ++r) {
                // Rewrite the lost member's block from the others.
                std::vector<std::vector<uint8_t>> cols(group.n, std::vector<uint8_t>(4096));
                for (uint32_t m = 0; m < group.n; ++m) member_block(group, m, r, cols[m].data());
                const uint32_t p = static_cast<uint32_t>(r % group.n);
                const uint32_t q = p == group.n - 1 ? 0 : p + 1;
                if (lost.size() == 1 || group.mode == 4) {
                    if (group.mode == 5 && c == q) continue;  // Q needs no P rebuild here
                    std::vector<uint8_t> rebuilt(4096, 0);
                    for (uint32_t m = 0; m < group.n; ++m) {
                        if (m == c || (group.mode == 5 && m == q)) continue;
                        for (uint32_t x = 0; x < 4096; ++x) rebuilt[x] ^= cols[m][x];
                    }
                    const EngineMember& mem = *group.members[c];
                    const uint32_t shift = 12 - mem.lba_shift;
                    ASSERT_EQ(mem.controller->write(1, r << shift, 1u << shift, rebuilt.data()),
                              sim::host::NvmeStatus::Success);
                }
            }
        }
        if (lost.size() == 1) {
            // With the single lost column rebuilt from P, every row checks
            // and holds the last write.
            std::vector<std::vector<uint8_t>> cols;
            for (uint64_t r = (slba + 1) / group.d + 1; r < (slba + pages - 1) / group.d; ++r) {
                const uint32_t p = static_cast<uint32_t>(r % group.n);
                const uint32_t q = p == group.n - 1 ? 0 : p + 1;
                if (group.mode == 5 && lost[0] == q) continue;
                check_row(group, r, cols);
                for (uint32_t k = 0; k < group.d; ++k) {
                    const uint64_t b = r * group.d + k;
                    EXPECT_TRUE(tagged(cols[column_of(group, b)].data(), write - 1, b)) << "block " << b;
                }
            }
        }
        // Leave the rows whole for the next case: rewrite them healthy.
        ASSERT_EQ(write_tagged(group, write++, 5 * group.d, pages + group.d), 0);
    };
    for (const auto& lost : erasures5) run(five, lost);
    for (const auto& lost : erasures6) run(six, lost);
}

TEST_F(EngineParity, OneErasureTooManyRefusesReadsAndWritesAndWritesNothing) {
    const Group five = make_group(0, 4, 4, 0);
    const Group six = make_group(1, 5, 5, 4);
    start_gpu_thread();
    kick();
    for (const Group* group : {&five, &six}) {
        SCOPED_TRACE(::testing::Message() << "mode " << group->mode);
        const uint64_t slba = 3 * group->d;
        ASSERT_EQ(write_tagged(*group, 1, slba, group->d * 4), 0);
        const uint32_t lose = group->mode == 4 ? 2 : 3;
        for (uint32_t c = 0; c < lose; ++c) set_pd_state(*group->members[c], 3);
        std::vector<uint64_t> before;
        for (EngineMember* m : group->members) before.push_back(engine_commands(*m));
        EXPECT_EQ(write_tagged(*group, 2, slba, group->d * 4), 0x006 | kDnr);
        for (size_t i = 0; i < group->members.size(); ++i) {
            EXPECT_EQ(engine_commands(*group->members[i]), before[i]) << "member " << i;
        }
        // Reads of blocks on the lost columns: unrecovered read error.
        EXPECT_EQ(read_pool(*group, slba, group->d * 4, 600), 0x281 | kDnr);
        for (uint32_t c = 0; c < lose; ++c) set_pd_state(*group->members[c], 1);
    }
}

// ---- Member errors ------------------------------------------------------------------

TEST_F(EngineParity, AMediaErrorOnAnRmwReadMarksTheMemberFailedAndTheWriteSucceeds) {
    const Group group = make_group(0, 4, 8, 0);
    start_gpu_thread();
    kick();
    const uint64_t row = 12;
    ASSERT_EQ(write_tagged(group, 1, row * group.d, group.d), 0);
    // The RMW read of data index 2 fails for good.
    const uint32_t c = column_of(group, row * group.d + 2);
    sim::host::NvmeFault fault;
    fault.match.opcode = kRead;
    fault.match.lba = row << (12 - group.members[c]->lba_shift);
    fault.status = sim::host::NvmeStatus::UnrecoveredReadError;
    fault.do_not_retry = true;
    const uint64_t rule = group.members[c]->controller->add_fault(fault);
    ASSERT_EQ(write_tagged(group, 2, row * group.d + 2, 1), 0);
    EXPECT_EQ(group.members[c]->controller->fault_matches(rule), 1u);
    EXPECT_EQ(pd_state(*group.members[c]), 3u);
    EXPECT_TRUE(ring_has("PD" + std::to_string(group.members[c]->instance) + " returned error"));
    // The failed member's block is stale; the others and the parity carry
    // the new data: reading through the engine rebuilds it.
    ASSERT_EQ(read_pool(group, row * group.d, group.d, 600), 0);
    for (uint32_t k = 0; k < group.d; ++k) {
        EXPECT_TRUE(tagged(pool_bytes(600 + k), k == 2 ? 2 : 1, row * group.d + k)) << "index " << k;
    }
    // The host writes "online" back: the engine marks the member again.
    set_pd_state(*group.members[c], 1);
    EXPECT_TRUE(eventually([&] { return pd_state(*group.members[c]) == 3u; }));
}

TEST_F(EngineParity, ReadOnlyGroupsRefuseWritesAndServeReads) {
    const Group group = make_group(0, 5, 4, 0);
    page().staged_dgs[0][6] = 1;
    start_gpu_thread();
    kick();
    std::vector<uint64_t> before;
    for (EngineMember* m : group.members) before.push_back(engine_commands(*m));
    EXPECT_EQ(write_tagged(group, 1, 8, 4), 0x182 | kDnr);
    for (size_t i = 0; i < group.members.size(); ++i) EXPECT_EQ(engine_commands(*group.members[i]), before[i]);
    EXPECT_EQ(read_pool(group, 8, 4, 600), 0);
}

// A member that stalls (group 0) or vanishes (group 1) while a write's
// reads are out on it: missing after 30 virtual seconds, and the writes
// finish from the other members.
TEST_F(EngineParity, AMemberThatStopsAnsweringOrVanishesIsMissingAfterThirtySeconds) {
    const Group stalls = make_group(0, 4, 4, 0);
    const Group vanishes = make_group(1, 5, 5, 4);
    start_gpu_thread();
    kick();
    for (const Group* group : {&stalls, &vanishes}) ASSERT_EQ(write_tagged(*group, 1, 30, 9, 100 * group->g), 0);
    EngineMember& stalled = *stalls.members[1];
    EngineMember& gone = *vanishes.members[2];
    stalled.controller->stall();
    gone.controller->vanish();
    // One-block writes: RMW reads the old block and the parity, so every
    // member of the row is read.
    for (const Group* group : {&stalls, &vanishes}) {
        for (uint32_t k = 0; k < group->d; ++k) {
            tag(pool_bytes(300 + 10 * group->g + k), 2, 30 * group->d + k);
            submit(group->g, 1, pool_command(kWrite, static_cast<uint16_t>(k), 30 * group->d + k, 1,
                                             300 + 10 * group->g + k, 0));
        }
    }
    for (int t = 0; t < 58; ++t) tick();  // 29 s
    EXPECT_FALSE(take_completion(0, 1).has_value());
    EXPECT_FALSE(take_completion(1, 1).has_value());
    EXPECT_EQ(pd_state(stalled), 1u);
    EXPECT_EQ(pd_state(gone), 1u);
    for (int t = 0; t < 4; ++t) tick();
    EXPECT_EQ(pd_state(stalled), 6u);
    EXPECT_EQ(pd_state(gone), 6u);
    for (const Group* group : {&stalls, &vanishes}) {
        SCOPED_TRACE(::testing::Message() << "group " << group->g);
        for (uint32_t k = 0; k < group->d; ++k) EXPECT_EQ(status_of(wait_completion(group->g, 1)), 0);
        ASSERT_EQ(read_pool(*group, 30 * group->d, group->d, 600), 0);
        for (uint32_t k = 0; k < group->d; ++k) {
            EXPECT_TRUE(tagged(pool_bytes(600 + k), 2, 30 * group->d + k)) << "index " << k;
        }
    }
    // The late answers only free their slots.
    stalled.controller->resume();
    let_warps_loop();
    EXPECT_FALSE(take_completion(0, 1).has_value());
    // The host writes "online" back: the engine says missing again.
    set_pd_state(stalled, 1);
    EXPECT_TRUE(eventually([&] { return pd_state(stalled) == 6u; }));
}

// Member errors by kind on a healthy read: retried while do-not-retry is
// clear, counted as DMA errors when the transfer failed, and on RAID0 the
// member's final status goes to the command without a verdict.
TEST_F(EngineParity, MemberErrorsAreRetriedCountedOrReportedByTheirKind) {
    const Group five = make_group(0, 4, 4, 0);
    EngineMember& solo = add_member(4, 12, 512, kMemberBlocks * 4096);
    stage_group(1, 1, kMemberBlocks, {member_slot(solo)});
    setup_virtual_queue(1, 1);
    const Group raid0{1, 1, 1, 1, kMemberBlocks, {&solo}};
    start_gpu_thread();
    kick();
    ASSERT_EQ(write_tagged(five, 1, 30, 3), 0);
    ASSERT_EQ(write_tagged(raid0, 1, 30, 3), 0);
    struct Case {
        const char* name;
        const Group* group;
        sim::host::NvmeStatus status;
        bool dnr;
        uint64_t failures;
        uint16_t expected;
        int32_t dma_errors;
    };
    const Case cases[] = {
        {"internal twice", &five, sim::host::NvmeStatus::InternalError, false, 2, 0, 0},
        {"transfer twice", &five, sim::host::NvmeStatus::DataTransferError, false, 2, 0, 2},
        {"raid0 media", &raid0, sim::host::NvmeStatus::UnrecoveredReadError, true, 1, 0x281 | kDnr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t slot = c.group->mode == 1 ? 0 : column_of(*c.group, 31);
        EngineMember& m = *c.group->members[slot];
        const uint32_t before = static_cast<uint32_t>(ipc_load(page().pd_dma_errors[m.instance]));
        const uint64_t member_block = c.group->mode == 1 ? 31 : 31 / c.group->d;
        sim::host::NvmeFault fault;
        fault.match.opcode = kRead;
        fault.match.lba = member_block << (12 - m.lba_shift);
        fault.match.count = c.failures;
        fault.status = c.status;
        fault.do_not_retry = c.dnr;
        const uint64_t rule = m.controller->add_fault(fault);
        EXPECT_EQ(read_pool(*c.group, 31, 1, 600), c.expected);
        // Every try matches the rule: the failures and the retry that passed.
        EXPECT_EQ(m.controller->fault_matches(rule), c.dnr ? c.failures : c.failures + 1);
        EXPECT_EQ(ipc_load(page().pd_dma_errors[m.instance]) - static_cast<int32_t>(before), c.dma_errors);
        EXPECT_EQ(pd_state(m), 1u);
        m.controller->remove_fault(rule);
    }
}

// A read that must rebuild into a caller's own page, which the engine
// cannot reach, is sent back for bounce pages; the bounced retry succeeds.
TEST_F(EngineParity, ARebuildIntoAnUnreachablePageAsksForBouncePages) {
    const Group group = make_group(0, 4, 3, 0);
    start_gpu_thread();
    kick();
    ASSERT_EQ(write_tagged(group, 1, 40, 4), 0);
    const uint32_t lost = column_of(group, 41);
    set_pd_state(*group.members[lost], 3);
    TestPages direct(1);
    submit(0, 1, io_command(kRead, 0x66, 41, 1, direct, 0, 1));
    EXPECT_EQ(status_of(wait_completion(0, 1)), 0x082);
    ASSERT_EQ(read_pool(group, 41, 1, 600), 0);
    EXPECT_TRUE(tagged(pool_bytes(600), 1, 41));
}

// Copies: RAID1 with all copies but one gone, RAID10 with each member and
// each double that leaves every pair a copy; a lost pair refuses.
TEST_F(EngineParity, MirrorsServeEveryErasureTheirCopiesCover) {
    std::vector<MemberSlot> slots1;
    std::vector<MemberSlot> slots10;
    Group one{0, 2, 3, 1, kMemberBlocks, {}};
    Group ten{1, 3, 4, 4, 4 * (kMemberBlocks / 2), {}};
    for (uint32_t i = 0; i < 3; ++i) {
        one.members.push_back(&add_member(i, i % 2 ? 9 : 12, 512, kMemberBlocks * 4096));
        slots1.push_back(member_slot(*one.members.back()));
    }
    for (uint32_t i = 0; i < 4; ++i) {
        ten.members.push_back(&add_member(3 + i, i % 2 ? 9 : 12, 512, kMemberBlocks * 4096));
        slots10.push_back(member_slot(*ten.members.back()));
    }
    stage_group(0, 2, one.block_num, slots1);
    stage_group(1, 3, ten.block_num, slots10);
    setup_virtual_queue(0, 1);
    setup_virtual_queue(1, 1);
    start_gpu_thread();
    kick();
    uint32_t write = 1;
    auto run = [&](const Group& group, const std::vector<uint32_t>& lost, bool covered) {
        SCOPED_TRACE(::testing::Message() << "mode " << group.mode << " lost " << lost.size() << " first "
                                          << lost[0]);
        ASSERT_EQ(write_tagged(group, write++, 20, 9), 0);
        for (uint32_t c : lost) set_pd_state(*group.members[c], 3);
        if (covered) {
            EXPECT_EQ(read_pool(group, 20, 9, 600), 0);
            for (uint32_t i = 0; i < 9; ++i) EXPECT_TRUE(tagged(pool_bytes(600 + i), write - 1, 20 + i));
            EXPECT_EQ(write_tagged(group, write++, 21, 7), 0);
            EXPECT_EQ(read_pool(group, 20, 9, 600), 0);
            for (uint32_t i = 0; i < 9; ++i) {
                EXPECT_TRUE(tagged(pool_bytes(600 + i), i == 0 || i == 8 ? write - 2 : write - 1, 20 + i));
            }
        } else {
            EXPECT_EQ(write_tagged(group, write++, 21, 7), 0x006 | kDnr);
            EXPECT_EQ(read_pool(group, 20, 9, 600), 0x281 | kDnr);
        }
        for (uint32_t c : lost) set_pd_state(*group.members[c], 1);
    };
    for (uint32_t survivor = 0; survivor < 3; ++survivor) {
        std::vector<uint32_t> lost;
        for (uint32_t c = 0; c < 3; ++c) {
            if (c != survivor) lost.push_back(c);
        }
        run(one, lost, true);
    }
    run(one, {0, 1, 2}, false);
    for (uint32_t c = 0; c < 4; ++c) run(ten, {c}, true);
    for (const auto& pair : std::vector<std::vector<uint32_t>>{{0, 1}, {0, 2}, {1, 3}, {2, 3}}) run(ten, pair, true);
    run(ten, {0, 3}, false);
    run(ten, {1, 2}, false);
}

// A kick while degraded writes are in flight: every write completes across
// the stop, and the rows hold the data after the relaunch.
TEST_F(EngineParity, AKickDuringDegradedWritesDrainsThemAndTheRowsHold) {
    const Group group = make_group(0, 5, 6, 0);
    start_gpu_thread();
    kick();
    set_pd_state(*group.members[2], 3);
    constexpr uint32_t kWrites = 40;
    for (uint32_t w = 0; w < kWrites; ++w) {
        for (uint32_t i = 0; i < 5; ++i) tag(pool_bytes(5 * w + i), w + 1, 7 * w + i);
        submit(0, 1, pool_command(kWrite, static_cast<uint16_t>(w), 7 * w, 5, 5 * w, w));
    }
    kick();
    for (uint32_t w = 0; w < kWrites; ++w) EXPECT_EQ(status_of(wait_completion(0, 1)), 0);
    set_pd_state(*group.members[2], 3);
    ASSERT_EQ(read_pool(group, 0, 7 * kWrites, 600), 0);
    for (uint32_t w = 0; w < kWrites; ++w) {
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_TRUE(tagged(pool_bytes(600 + 7 * w + i), w + 1, 7 * w + i)) << "write " << w << " page " << i;
        }
    }
}

// A member that fails part-way through a write over several rows, one loss
// past what the group had left to lose: the write fails, the member is
// reported failed, and every block of the rows the write touched that the
// group can still read holds the old or the new data, never one rebuilt
// from a column the write left half done.
TEST_F(EngineParity, AWriteCutShortByOneLossTooManyFailsAndLeavesItsRowsOldOrNew) {
    const Group five = make_group(0, 4, 4, 0);
    const Group six = make_group(1, 5, 5, 4);
    start_gpu_thread();
    kick();
    struct Case {
        const Group* group;
        std::vector<uint32_t> lost;  // before the write
        uint32_t failing;            // fails from its k-th write command of the write on
        uint64_t k;
    };
    const Case cases[] = {{&five, {0}, 2, 1},    {&five, {0}, 2, 2},    {&five, {3}, 1, 3},
                          {&six, {0, 3}, 2, 1}, {&six, {0, 3}, 2, 2}, {&six, {1, 4}, 0, 3}};
    uint32_t write = 1;
    for (const Case& c : cases) {
        const Group& group = *c.group;
        SCOPED_TRACE(::testing::Message() << "mode " << group.mode << ", member " << c.failing
                                          << " failing from its write " << c.k);
        // Forty rows, starting and ending inside a row: enough that each
        // member takes its part of the write in several commands (a column's
        // consecutive rows go in one command, a few dozen rows at a time).
        // The whole rows hold the old data first.
        const uint64_t slba = 5 * group.d + 1;
        const uint32_t pages = static_cast<uint32_t>(40 * group.d - 2);
        const uint64_t first = slba / group.d * group.d;
        const uint64_t end = (slba + pages + group.d - 1) / group.d * group.d;
        const uint32_t old_write = write++;
        ASSERT_EQ(write_tagged(group, old_write, first, static_cast<uint32_t>(end - first)), 0);
        for (uint32_t slot : c.lost) set_pd_state(*group.members[slot], 3);
        EngineMember& failing = *group.members[c.failing];
        sim::host::NvmeFault fault;
        fault.match.opcode = kWrite;
        fault.match.nth = c.k;
        fault.match.count = 0;
        fault.status = sim::host::NvmeStatus::WriteFault;
        fault.do_not_retry = true;
        const uint64_t rule = failing.controller->add_fault(fault);

        const uint32_t new_write = write++;
        EXPECT_NE(write_tagged(group, new_write, slba, pages), 0) << "a cut-short write reported done";
        EXPECT_GE(failing.controller->fault_matches(rule), 1u);
        EXPECT_EQ(pd_state(failing), 3u);
        // What the group can still read, block by block, is old or new.
        uint32_t readable = 0;
        for (uint64_t b = first; b < end; ++b) {
            if (read_pool(group, b, 1, 600) != 0) continue;
            ++readable;
            const bool written = b >= slba && b < slba + pages;
            EXPECT_TRUE(tagged(pool_bytes(600), old_write, b) ||
                        (written && tagged(pool_bytes(600), new_write, b)))
                << "block " << b;
        }
        EXPECT_GT(readable, 0u);
        EXPECT_LT(readable, end - first);

        // A relaunch clears the engine's own verdict; then every member is
        // back.
        failing.controller->remove_fault(rule);
        kick();
        for (EngineMember* m : group.members) set_pd_state(*m, 1);
    }
}

}  // namespace
}  // namespace zelko::e2e
