// The direct-read path against the member drives read the same way without
// it, in one run on one simulated machine (a RAID5 group of four NVMe
// drives of 4096-byte LBAs, virtport, zelkonvme, the engine on the
// simulated GPU running beside both).
//
// VirtualDiskDirectRead: 4 KiB random reads of the volume's disk, one thread
// per simulated processor, each with one read in flight (the direct path
// takes one read per queue). virtport's test counters must show that every
// read of the run took the direct path.
// MemberDirectRead: the same reads (same member and member offset, same
// threads and depth) sent straight to the member drives as single-page
// direct-read sub-commands to each member's device object.
// The ratio is VirtualDiskDirectRead's IOPS over MemberDirectRead's.
// Members on the temporary root: run with TMPDIR on a memory file system to
// keep them in memory.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_machine.h"
#include "tests/machine/machine.h"
#include "tests/engine/raid_images.h"

namespace {

constexpr uint32_t kProcessors = 4;
constexpr uint32_t kMembers = 4;
constexpr uint64_t kMemberBlocks = 65536;  // 256 MiB of each member
constexpr uint64_t kBlockNum = (kMembers - 1) * kMemberBlocks;
constexpr uint32_t kReadsPerThread = 512;
constexpr char kNqn[] = "nqn.2026-12.org.example:direct-read-bench";

std::unique_ptr<zelko::bench::BenchMachine> g_machine;

zelko::bench::BenchMachine& machine() {
    if (!g_machine) {
        g_machine = std::make_unique<zelko::bench::BenchMachine>(zelko::bench::MachineConfig{
            zelko::e2e::kRaid5, kMembers, kBlockNum,
            1,  // healthy: direct reads allowed
            9, 5, kNqn});
        machine().disk();
    }
    return *g_machine;
}

// The k-th block thread t reads in the iteration that starts at `round`:
// the same sequence for both cases.
struct Blocks {
    Blocks(uint32_t t, uint64_t round) : random(t * 7919 + round) {}
    uint64_t next() { return random() % kBlockNum; }
    std::mt19937_64 random;
};

// One thread per processor, each running `reads(t, blocks)`; false from any
// stops the run.
template <class Reads>
bool run_threads(uint64_t round, Reads reads) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kProcessors; ++t) {
        threads.emplace_back([&, t] {
            zelko::e2e::run_on_processor(t);
            Blocks blocks(t, round);
            if (!reads(blocks)) {
                ok = false;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return ok;
}

void report(benchmark::State& state, uint64_t reads) {
    state.counters["IOPS"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(reads * 4096));
}

void VirtualDiskDirectRead(benchmark::State& state) {
    auto& m = machine();
    uint64_t reads = 0;
    uint64_t round = 0;
    const TestInfo before = m.counters();
    for (auto _ : state) {
        const bool ok = run_threads(round++, [&m](Blocks& blocks) {
            HANDLE disk = m.open_disk();
            void* buffer = std::aligned_alloc(4096, 4096);
            bool fine = disk != INVALID_HANDLE_VALUE;
            for (uint32_t k = 0; fine && k < kReadsPerThread; ++k) {
                fine = zelko::bench::transfer(disk, false, blocks.next(), buffer, 1);
            }
            std::free(buffer);
            CloseHandle(disk);
            return fine;
        });
        if (!ok) {
            state.SkipWithError("a read of the disk failed");
            return;
        }
        reads += uint64_t(kProcessors) * kReadsPerThread;
    }
    const TestInfo after = m.counters();
    // Every read of the run (warm-up included) took the direct path.
    const uint32_t direct = after.counter[2] - before.counter[2];
    const uint32_t submitted = after.counter[0] - before.counter[0];
    state.counters["direct"] = direct;
    state.counters["engine"] = submitted;
    if (submitted != 0 || direct < reads) {
        state.SkipWithError("reads went through the engine");
    }
    report(state, reads);
}

void MemberDirectRead(benchmark::State& state) {
    auto& m = machine();
    uint64_t reads = 0;
    uint64_t round = 0;
    for (auto _ : state) {
        const bool ok = run_threads(round++, [&m](Blocks& blocks) {
            zelko::e2e::MemberPageReader reader;
            for (uint32_t k = 0; k < kReadsPerThread; ++k) {
                const auto [slot, member_block] =
                    zelko::e2e::places(zelko::e2e::kRaid5, kMembers, kBlockNum, blocks.next())[0];
                if (!reader.read(m.qp_id(slot), member_block * 4096)) {
                    return false;
                }
            }
            return true;
        });
        if (!ok) {
            state.SkipWithError("a member read failed");
            return;
        }
        reads += uint64_t(kProcessors) * kReadsPerThread;
    }
    report(state, reads);
}

BENCHMARK(MemberDirectRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinWarmUpTime(1);
BENCHMARK(VirtualDiskDirectRead)->UseRealTime()->Unit(benchmark::kMillisecond)->MinWarmUpTime(1);

}  // namespace

int main(int argc, char** argv) {
    return zelko::bench::run_benchmarks(argc, argv, g_machine);
}
