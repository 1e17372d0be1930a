// Page lookups in the machine's physical address space, as every DMA of
// every drive makes them, on 1 to 8 threads at once; the baseline is the
// same lookup in the same table under one global mutex.
// Run: build/.../bench/phys_memory_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "sim/common/phys_memory.h"

namespace {

namespace phys = sim::phys;

constexpr size_t kRanges = 64;  // pools, queues and BARs of a full machine
constexpr size_t kPagesPerRange = 256;

struct Machine {
    Machine() : memory(kRanges * kPagesPerRange * phys::kPageSize) {
        for (size_t i = 0; i < kRanges; ++i) {
            const uint64_t length = kPagesPerRange * phys::kPageSize;
            const phys::Address base = phys::allocate(length);
            bases.push_back(base);
            ranges.push_back(
                phys::add_memory(base, length, memory.data() + i * length, "bench memory"));
            baseline[base] = {length, memory.data() + i * length};
        }
    }
    std::vector<unsigned char> memory;
    std::vector<phys::Address> bases;
    std::vector<phys::Registration> ranges;
    // The baseline: one table under one lock.
    std::mutex baseline_mutex;
    std::map<phys::Address, std::pair<uint64_t, unsigned char*>> baseline;

    void* baseline_translate(phys::Address address, uint64_t length) {
        std::lock_guard lock(baseline_mutex);
        auto it = baseline.upper_bound(address);
        if (it == baseline.begin()) {
            return nullptr;
        }
        --it;
        if (address - it->first >= it->second.first ||
            length > it->second.first - (address - it->first)) {
            return nullptr;
        }
        return it->second.second + (address - it->first);
    }
};

Machine& machine() {
    static Machine m;
    return m;
}

// The address of the next page a thread's DMA touches.
phys::Address next_page(uint64_t& step) {
    step = step * 6364136223846793005ULL + 1442695040888963407ULL;
    const Machine& m = machine();
    return m.bases[(step >> 33) % kRanges] + ((step >> 17) % kPagesPerRange) * phys::kPageSize;
}

void BM_Translate(benchmark::State& state) {
    uint64_t step = static_cast<uint64_t>(state.thread_index()) + 1;
    machine();
    for (auto _ : state) {
        benchmark::DoNotOptimize(phys::translate(next_page(step), phys::kPageSize));
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GlobalMutexBaseline(benchmark::State& state) {
    uint64_t step = static_cast<uint64_t>(state.thread_index()) + 1;
    machine();
    for (auto _ : state) {
        benchmark::DoNotOptimize(machine().baseline_translate(next_page(step), phys::kPageSize));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Translate)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_GlobalMutexBaseline)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
