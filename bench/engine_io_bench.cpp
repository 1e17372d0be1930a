// The engine's data path end to end against the member drives accessed
// directly, in one run on one simulated machine (NVMe drives of 4096-byte
// LBAs, virtport, zelkonvme, the engine on the simulated GPU).
//
// Direct/*: a plain host submitter puts the member commands a load makes
// straight on a spare I/O queue of each member (qid 6; the engine uses 2-5),
// one thread per member, polling its completions.
// Stack/*: the same load as requests to a volume's disk (32 threads, one
// synchronous request each: queue depth 32), through virtport, the engine's
// virtual queues and member commands, and back.
// The group is chosen per run by ZELKO_BENCH_LEVEL: raid0x4 (the default),
// raid10x4, raid5x4, raid5x5 or raid6x6. Loads: sequential 128 KiB
// full-stripe writes (RAID0 x4, RAID10 x4, RAID5 x5, RAID6 x6: 8 blocks per
// member and copy) and 4 KiB random reads (RAID0 x4, RAID5 x4). Each reports
// IOPS and bytes per second; the ratio is Stack over Direct. Stack loads also
// report member_commands (member commands per I/O) and member_commands_min
// (one per member per contiguous run of the I/O).
// ReadQD1_4K (wherever the random reads run): one 4 KiB random read at a
// time, Direct on one member's spare queue, Stack on the disk from one
// thread; it reports the latency per I/O (`latency_us`), which is the time
// from a doorbell to the look of whoever serves it, summed along the path.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_machine.h"
#include "sim/common/memory_watch.h"
#include "sim/common/phys_memory.h"
#include "tests/engine/nvme_entries.h"
#include "zelkoserver/gpu/nvme_qp_table.h"

namespace {

constexpr uint32_t kMaxMembers = 6;
constexpr uint64_t kMemberBlocks = 65536;  // 256 MiB of each member
constexpr uint32_t kQueueDepth = 32;
constexpr uint32_t kStripeBlocks = 32;     // 128 KiB
constexpr uint32_t kDirectQid = 6;
constexpr uint32_t kIosPerIteration = 2048;
constexpr uint32_t kQd1IosPerIteration = 256;
constexpr char kNqn[] = "nqn.2026-12.org.example:engine-bench";

// The group of a run.
struct Level {
    const char* name;
    uint16_t mode;  // the engine's group modes: 1 RAID0, 3 RAID10, 4 RAID5, 5 RAID6
    uint32_t n;
    bool writes;  // the sequential full-stripe write load
    bool reads;   // the random read load

    uint32_t data_columns() const { return mode == 4 ? n - 1 : mode == 5 ? n - 2 : n; }
    uint32_t copies() const { return mode == 3 ? 2 : 1; }
    uint64_t block_num() const {
        return mode == 3 ? n * (kMemberBlocks / 2) : data_columns() * kMemberBlocks;
    }
    // Blocks a full-stripe write puts on each member per copy, and where the
    // mirror half of a RAID10 member starts.
    uint32_t member_run() const { return kStripeBlocks / data_columns(); }
    uint64_t mirror_start() const { return block_num() / n; }
    // Stripes the load cycles through, inside the group and the mirror half.
    uint64_t stripes() const { return block_num() / kStripeBlocks - 1; }
};

constexpr Level kLevels[] = {
    {"raid0x4", 1, 4, true, true},   {"raid10x4", 3, 4, true, false},
    {"raid5x4", 4, 4, false, true},  {"raid5x5", 4, 5, true, false},
    {"raid6x6", 5, 6, true, false},
};

const Level& level() {
    static const Level* chosen = [] {
        const char* wanted = std::getenv("ZELKO_BENCH_LEVEL");
        for (const Level& l : kLevels) {
            if (wanted == nullptr || std::strcmp(wanted, l.name) == 0) {
                return &l;
            }
        }
        std::fprintf(stderr, "ZELKO_BENCH_LEVEL: raid0x4, raid10x4, raid5x4, raid5x5 or raid6x6\n");
        std::exit(2);
    }();
    return *chosen;
}

using Sqe = zelko::e2e::NvmeSqe;
using Cqe = zelko::e2e::NvmeCqe;

// Memory at simulated physical addresses for the direct submitter's data and
// PRP lists.
class PhysPages {
  public:
    explicit PhysPages(uint32_t pages)
        : host_(static_cast<uint8_t*>(std::aligned_alloc(4096, 4096ull * pages))),
          base_(sim::phys::allocate(4096ull * pages)),
          registration_(sim::phys::add_memory(base_, 4096ull * pages, host_, "bench pages")) {
        std::memset(host_, 0x5A, 4096ull * pages);
    }
    ~PhysPages() {
        registration_.release();
        std::free(host_);
    }
    uint64_t physical(uint32_t page) const { return base_ + 4096ull * page; }
    uint64_t* words(uint32_t page) { return reinterpret_cast<uint64_t*>(host_ + 4096ull * page); }

  private:
    uint8_t* host_;
    sim::phys::Address base_;
    sim::phys::Registration registration_;
};

using Machine = zelko::bench::BenchMachine;
using zelko::bench::transfer;

std::unique_ptr<Machine> g_machine;

Machine& machine() {
    if (!g_machine) {
        g_machine = std::make_unique<Machine>(zelko::bench::MachineConfig{
            level().mode, level().n, level().block_num(),
            2,  // no direct reads: every read through the engine
            5,  // 32 blocks: one stripe per request
            kDirectQid - 1, kNqn});
    }
    return *g_machine;
}

struct RingState {
    uint32_t tail = 0;
    uint32_t head = 0;
    uint16_t phase = 1;
};
// Each member's spare queue as the controller left it: shared by every load
// (a static inside the template below would be one per load).
RingState g_rings[kMaxMembers];

// One member's spare queue, fed by one thread with `depth` commands in
// flight: `next(k)` gives the k-th command's starting block.
template <class Next>
void run_direct(uint32_t member, uint8_t opcode, uint32_t blocks, uint32_t count, uint32_t depth,
                Next next) {
    const NvmeQpRecord& q = machine().queue(member, kDirectQid);
    const uint32_t ring = machine().queue_depth(member);
    auto* sq = reinterpret_cast<Sqe*>(q.sq_host);
    auto* cq = reinterpret_cast<Cqe*>(q.cq_host);
    auto* sq_doorbell = reinterpret_cast<uint32_t*>(q.sq_doorbell_host);
    auto* cq_doorbell = reinterpret_cast<uint32_t*>(q.cq_doorbell_host);
    // Per slot: its data pages and a list page.
    PhysPages pages(depth * (blocks + 1));
    // The ring positions outlive the thread of one iteration.
    uint32_t& tail = g_rings[member].tail;
    uint32_t& head = g_rings[member].head;
    uint16_t& phase = g_rings[member].phase;
    uint32_t sent = 0;
    uint32_t done = 0;
    uint32_t in_flight = 0;
    while (done < count) {
        while (sent < count && in_flight < depth) {
            const uint32_t slot = sent % depth;
            const uint32_t first = slot * (blocks + 1);
            Sqe e{};
            e.opcode = opcode;
            e.cid = static_cast<uint16_t>(slot);
            e.nsid = 1;
            e.slba = next(sent);
            e.nlb = static_cast<uint16_t>(blocks - 1);
            e.prp1 = pages.physical(first);
            if (blocks == 2) {
                e.prp2 = pages.physical(first + 1);
            } else if (blocks > 2) {
                uint64_t* list = pages.words(first + blocks);
                for (uint32_t i = 1; i < blocks; ++i) {
                    list[i - 1] = pages.physical(first + i);
                }
                e.prp2 = pages.physical(first + blocks);
            }
            sq[tail] = e;
            tail = (tail + 1) % ring;
            std::atomic_ref<uint32_t>(*sq_doorbell).store(tail, std::memory_order_release);
            // Told to the controller's sleeping worker, as the engine does.
            sim::memory_watch::stored(sq_doorbell);
            ++sent;
            ++in_flight;
        }
        bool reaped = false;
        while (std::atomic_ref<uint16_t>(cq[head].status).load(std::memory_order_acquire) % 2 ==
               phase) {
            if ((cq[head].status >> 1) != 0) {
                std::abort();
            }
            head = (head + 1) % ring;
            if (head == 0) {
                phase ^= 1;
            }
            ++done;
            --in_flight;
            reaped = true;
        }
        if (reaped) {
            std::atomic_ref<uint32_t>(*cq_doorbell).store(head, std::memory_order_release);
        } else {
            std::this_thread::yield();
        }
    }
}

void report(benchmark::State& state, uint64_t ios, uint64_t bytes) {
    state.counters["IOPS"] = benchmark::Counter(static_cast<double>(ios), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Counted, not timed: the member commands a Stack load's I/Os made, per I/O
// (from the members' controllers, engine queues only), against the fewest
// that I/O's shape needs (`least`: one per member per contiguous run).
void report_member_commands(benchmark::State& state, uint64_t before, uint64_t ios, double least) {
    const uint64_t made = machine().member_commands() - before;
    state.counters["member_commands"] = static_cast<double>(made) / static_cast<double>(ios);
    state.counters["member_commands_min"] = least;
}

// Member commands of the loads, per member: a full-stripe write puts
// member_run blocks on every member at the stripe's rows, and on RAID10 as
// many again in the mirror half; a random read one block on one member.
void Direct_SeqWrite128K(benchmark::State& state) {
    machine();
    const Level& l = level();
    uint64_t stripes = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        const uint64_t first = stripes;
        for (uint32_t m = 0; m < l.n; ++m) {
            threads.emplace_back([m, first, &l] {
                run_direct(m, 0x01, l.member_run(), kIosPerIteration * l.copies(),
                           kQueueDepth * l.copies(), [first, &l](uint32_t k) {
                               const uint64_t stripe = (first + k / l.copies()) % l.stripes();
                               return (k % l.copies()) * l.mirror_start() + stripe * l.member_run();
                           });
            });
        }
        for (auto& t : threads) t.join();
        stripes += kIosPerIteration;
    }
    report(state, stripes, stripes * kStripeBlocks * 4096);
}

void Direct_RandRead4K(benchmark::State& state) {
    machine();
    const Level& l = level();
    uint64_t reads = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (uint32_t m = 0; m < l.n; ++m) {
            threads.emplace_back([m, reads, &l] {
                std::mt19937_64 random(m * 7919 + reads);
                run_direct(m, 0x02, 1, kIosPerIteration / l.n, kQueueDepth / l.n,
                           [&random](uint32_t) { return random() % kMemberBlocks; });
            });
        }
        for (auto& t : threads) t.join();
        reads += kIosPerIteration / l.n * l.n;
    }
    report(state, reads, reads * 4096);
}

// kQueueDepth threads, each with one request at a time on the disk.
template <class Request>
void run_stack(Request request) {
    std::atomic<uint32_t> next{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kQueueDepth; ++t) {
        threads.emplace_back([&, t] {
            void* buffer = std::aligned_alloc(4096, kStripeBlocks * 4096);
            std::memset(buffer, 0x3C, kStripeBlocks * 4096);
            std::mt19937_64 random(t);
            HANDLE disk = machine().open_disk();
            for (uint32_t k = next++; k < kIosPerIteration; k = next++) {
                if (!request(disk, k, buffer, random)) {
                    std::abort();
                }
            }
            CloseHandle(disk);
            std::free(buffer);
        });
    }
    for (auto& t : threads) t.join();
}

void Stack_SeqWrite128K(benchmark::State& state) {
    machine().disk();
    const uint64_t commands = machine().member_commands();
    uint64_t stripes = 0;
    for (auto _ : state) {
        const uint64_t first = stripes;
        run_stack([first](HANDLE disk, uint32_t k, void* buffer, std::mt19937_64&) {
            const uint64_t stripe = (first + k) % level().stripes();
            return transfer(disk, true, stripe * kStripeBlocks, buffer, kStripeBlocks);
        });
        stripes += kIosPerIteration;
    }
    report(state, stripes, stripes * kStripeBlocks * 4096);
    // A full stripe is one run on every member, and one more for the mirror
    // half of a RAID10 member.
    report_member_commands(state, commands, stripes, level().n * level().copies());
}

void Stack_RandRead4K(benchmark::State& state) {
    machine().disk();
    const uint64_t commands = machine().member_commands();
    uint64_t reads = 0;
    for (auto _ : state) {
        run_stack([](HANDLE disk, uint32_t, void* buffer, std::mt19937_64& random) {
            return transfer(disk, false, random() % level().block_num(), buffer, 1);
        });
        reads += kIosPerIteration;
    }
    report(state, reads, reads * 4096);
    report_member_commands(state, commands, reads, 1);
}

// One read at a time: the latency per I/O along with the rate.
template <class Read>
void run_qd1(benchmark::State& state, Read read) {
    uint64_t reads = 0;
    std::chrono::nanoseconds spent{0};
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        read(reads);
        spent += std::chrono::steady_clock::now() - start;
        reads += kQd1IosPerIteration;
    }
    report(state, reads, reads * 4096);
    state.counters["latency_us"] =
        reads == 0 ? 0.0 : static_cast<double>(spent.count()) / 1000.0 / static_cast<double>(reads);
}

void Direct_ReadQD1_4K(benchmark::State& state) {
    machine();
    run_qd1(state, [](uint64_t first) {
        std::mt19937_64 random(first);
        run_direct(0, 0x02, 1, kQd1IosPerIteration, 1,
                   [&random](uint32_t) { return random() % kMemberBlocks; });
    });
}

void Stack_ReadQD1_4K(benchmark::State& state) {
    machine().disk();
    HANDLE disk = machine().open_disk();
    void* buffer = std::aligned_alloc(4096, 4096);
    const uint64_t commands = machine().member_commands();
    run_qd1(state, [disk, buffer](uint64_t first) {
        std::mt19937_64 random(first);
        for (uint32_t k = 0; k < kQd1IosPerIteration; ++k) {
            if (!transfer(disk, false, random() % level().block_num(), buffer, 1)) {
                std::abort();
            }
        }
    });
    std::free(buffer);
    CloseHandle(disk);
    report_member_commands(state, commands,
                           static_cast<uint64_t>(state.iterations()) * kQd1IosPerIteration, 1);
}

// The direct loads run before the engine starts: their order is the
// registration order.
void register_loads() {
    const Level& l = level();
    const std::string prefix = std::string(l.name) + "/";
    const auto add = [&](const char* name, void (*load)(benchmark::State&)) {
        benchmark::RegisterBenchmark((prefix + name).c_str(), load)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    if (l.writes) add("Direct_SeqWrite128K", Direct_SeqWrite128K);
    if (l.reads) add("Direct_RandRead4K", Direct_RandRead4K);
    if (l.reads) add("Direct_ReadQD1_4K", Direct_ReadQD1_4K);
    if (l.writes) add("Stack_SeqWrite128K", Stack_SeqWrite128K);
    if (l.reads) add("Stack_RandRead4K", Stack_RandRead4K);
    if (l.reads) add("Stack_ReadQD1_4K", Stack_ReadQD1_4K);
}

}  // namespace

int main(int argc, char** argv) {
    register_loads();
    return zelko::bench::run_benchmarks(argc, argv, g_machine);
}
