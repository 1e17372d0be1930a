// Parity generation of the device image's RAID arithmetic, run on the CPU,
// against the parity library on the same buffers in the same run.
//
// Cases are <op>/<ours|isal>/<cache|dram>:
// - pq_gen: 8 data pages of 4 KiB plus P and Q; xor_gen: 4 data pages plus P.
// - cache: one stripe (xor_gen: two), processed over and over in the L1/L2 cache;
//   dram: stripes taken in turn from a set of 1 GiB of data, far larger than
//   the caches, so every page comes from memory.
// Throughput is data bytes per second on one core. Before any timing, both
// implementations compute every stripe of both sets and must agree bit for bit.
#include "zelkoserver/gpu/device/raid_math.h"

#include <benchmark/benchmark.h>
#include <isa-l/raid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <random>
#include <vector>

namespace {

constexpr size_t kPage = zk::kRaidPageBytes;
constexpr size_t kPageWords = zk::kRaidPageWords;
constexpr size_t kDramDataBytes = size_t{1} << 30;

// Data pages shared by every operation: stripe s of an operation with d data
// pages uses pages d*s .. d*s+d-1, so both operations read the same 1 GiB.
class DataPages {
public:
    explicit DataPages(size_t pages) : pages_(pages), memory_(allocate(pages)) {
        std::mt19937_64 random(pages);
        for (size_t i = 0; i < pages * kPageWords; ++i) memory_[i] = random();
    }
    ~DataPages() { std::free(memory_); }
    DataPages(const DataPages&) = delete;
    DataPages& operator=(const DataPages&) = delete;
    size_t pages() const { return pages_; }
    uint64_t* page(size_t i) { return memory_ + i * kPageWords; }

    static uint64_t* allocate(size_t pages) {
        auto* memory = static_cast<uint64_t*>(std::aligned_alloc(kPage, pages * kPage));
        if (memory == nullptr) {
            std::fprintf(stderr, "out of memory for %zu pages\n", pages);
            std::exit(1);
        }
        std::memset(memory, 0, pages * kPage);  // fault the pages in before timing
        return memory;
    }

private:
    size_t pages_;
    uint64_t* memory_;
};

// The stripes of one operation over a data set, with their parity pages.
// Both implementations write the same parity pages.
class StripeSet {
public:
    StripeSet(DataPages& data, uint32_t data_pages, uint32_t parity_pages)
        : data_(data), d_(data_pages), parity_pages_(parity_pages),
          stripes_(data.pages() / data_pages), parity_(DataPages::allocate(stripes_ * parity_pages)) {}
    ~StripeSet() { std::free(parity_); }
    StripeSet(const StripeSet&) = delete;
    StripeSet& operator=(const StripeSet&) = delete;

    size_t stripes() const { return stripes_; }
    uint32_t data_pages() const { return d_; }
    uint32_t parity_pages() const { return parity_pages_; }
    uint64_t* data(size_t stripe, uint32_t j) { return data_.page(stripe * d_ + j); }
    uint64_t* parity(size_t stripe, uint32_t i) {
        return parity_ + (stripe * parity_pages_ + i) * kPageWords;
    }

private:
    DataPages& data_;
    uint32_t d_;
    uint32_t parity_pages_;
    size_t stripes_;
    uint64_t* parity_;
};

// One operation on one stripe, by either implementation.
struct Op {
    const char* name;
    uint32_t data_pages;
    uint32_t parity_pages;
    void (*ours)(StripeSet&, size_t);
    void (*library)(StripeSet&, size_t);
};

void pq_ours(StripeSet& set, size_t s) {
    const uint64_t* sources[8];
    for (uint32_t j = 0; j < 8; ++j) sources[j] = set.data(s, j);
    zk::pq_gen(8, sources, set.parity(s, 0), set.parity(s, 1));
}

void pq_library(StripeSet& set, size_t s) {
    void* array[10];
    for (uint32_t j = 0; j < 8; ++j) array[j] = set.data(s, j);
    array[8] = set.parity(s, 0);
    array[9] = set.parity(s, 1);
    pq_gen(10, kPage, array);
}

void xor_ours(StripeSet& set, size_t s) {
    const uint64_t* sources[4];
    for (uint32_t j = 0; j < 4; ++j) sources[j] = set.data(s, j);
    zk::xor_gen(4, sources, set.parity(s, 0));
}

void xor_library(StripeSet& set, size_t s) {
    void* array[5];
    for (uint32_t j = 0; j < 4; ++j) array[j] = set.data(s, j);
    array[4] = set.parity(s, 0);
    xor_gen(5, kPage, array);
}

const Op kOps[] = {
    {"pq_gen", 8, 2, pq_ours, pq_library},
    {"xor_gen", 4, 1, xor_ours, xor_library},
};

// Every stripe of the set by both implementations: the parity must agree bit
// for bit.
bool outputs_agree(const Op& op, StripeSet& set) {
    std::vector<uint64_t> ours(op.parity_pages * kPageWords);
    for (size_t s = 0; s < set.stripes(); ++s) {
        op.ours(set, s);
        std::memcpy(ours.data(), set.parity(s, 0), op.parity_pages * kPage);
        op.library(set, s);
        if (std::memcmp(ours.data(), set.parity(s, 0), op.parity_pages * kPage) != 0) {
            std::fprintf(stderr, "%s: stripe %zu differs from the library's\n", op.name, s);
            return false;
        }
    }
    return true;
}

void run(benchmark::State& state, StripeSet* set, void (*fn)(StripeSet&, size_t)) {
    size_t s = 0;
    for (auto _ : state) {
        fn(*set, s);
        benchmark::ClobberMemory();
        if (++s == set->stripes()) s = 0;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * set->data_pages() * kPage);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    DataPages cache_data(8);  // one 8+2 stripe, or two 4+1 stripes
    DataPages dram_data(kDramDataBytes / kPage);
    std::vector<std::unique_ptr<StripeSet>> sets;
    for (const Op& op : kOps) {
        const std::string name = op.name;
        for (DataPages* data : {&cache_data, &dram_data}) {
            sets.push_back(std::make_unique<StripeSet>(*data, op.data_pages, op.parity_pages));
            StripeSet* set = sets.back().get();
            if (!outputs_agree(op, *set)) return 1;
            const std::string where = data == &cache_data ? "/cache" : "/dram";
            benchmark::RegisterBenchmark((name + "/ours" + where).c_str(), run, set, op.ours);
            benchmark::RegisterBenchmark((name + "/isal" + where).c_str(), run, set, op.library);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
