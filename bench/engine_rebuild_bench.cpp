// Rebuild of one member by the engine against a plain copy of the same bytes
// onto the same drive, in one run on the engine fixture's machine (members of
// 1 GiB in 4096-byte LBAs whose namespaces live in the temporary root: point
// TMPDIR at a tmpfs with 6 GiB free). A member of 1 GiB takes a speed-32
// rebuild a quarter of a second or more: the start and end of the task
// (the relaunch that hands the engine the group, the last units' return)
// cost a few milliseconds, which a member of 64 MiB counted as a fifth of
// the rate and a drive's rebuild does not.
//
// Rebuild/<level>/<speed>: member 1 of the group marked rebuilding from
// position 0; the time from the engine's start of the task (bg_dg = the
// group, after the relaunch that hands it the group) to bg_cur_pos =
// bg_end_pos. The engine moves 128 KiB per member command, `speed` units in
// flight.
// Copy/<depth>: a host thread reads member 0 and writes member 1 through
// queue pairs of their own (qid 6), 128 KiB per command, `depth` copies in
// flight, the same number of bytes.
// Gather/<depth> (the parity levels): the rebuild's member I/O without the
// engine. A host thread reads each chunk from every member but 1, then
// writes it to member 1, `depth` chunks in flight. The members' drives share
// the host's cores and memory, so a rebuild that reads n - 1 members moves
// n - 1 times the bytes of the copy through them; this shows what the
// simulated machine allows before the engine's own cost.
// All report the rebuilt member's bytes per second; the ratio is Rebuild
// over Copy (or Gather) at the same speed and depth, shown by Copy and
// Gather for speed 32 (rebuild_ratio). Speeds 32 and 16, the copy and the
// gather run kIterations times, speeds 4 and 1 (for information, and slow)
// once.
// The simulated GPU's warps take turns on one thread (round-robin) unless
// ZELKO_SIM_GPU_RUN_MODE says otherwise: with a host thread per warp, the
// hundred-odd warps' sleeps and wake-ups cost host context switches that a
// GPU's idle warps do not, and the figures would measure the host's
// scheduler rather than the engine. Each machine rebuilds and copies
// once before anything is timed: the first pass over the members' files
// and the engine's tables pays for their first touch, which is neither
// side's steady cost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/common/memory_watch.h"
#include "sim/common/phys_memory.h"
#include "tests/engine/engine_fixture.h"
#include "tests/machine/machine.h"
#include "zelkoserver/gpu/ipc_page.h"

namespace {

using zelko::e2e::EngineFixture;
using zelko::e2e::EngineMember;
using zelko::e2e::MemberSlot;
using zelko::e2e::NvmeCqe;
using zelko::e2e::NvmeSqe;
using zelko::e2e::TestPages;

constexpr uint64_t kMemberBlocks = 262144;  // 1 GiB of each member
constexpr uint32_t kCommandBlocks = 32;    // 128 KiB
constexpr uint16_t kCopyQid = 6;
constexpr uint32_t kCopyDepth = 512;
constexpr uint8_t kWarmUpSpeed = 32;  // and depth
constexpr int kIterations = 10;

// One machine with one group; every member has a host queue pair of its own
// for the copies and gathers.
class RebuildMachine : public EngineFixture {
  public:
    RebuildMachine(uint16_t mode, uint32_t n) : mode_(mode) {
        virtual_clock_ = false;
        zelko::e2e::set_dma_nodes({0, 1}, 4096);
        SetUp();
        for (uint32_t i = 0; i < n; ++i) {
            EngineMember& m = add_member(i, 12, 512, kMemberBlocks * 4096);
            slots_.push_back(member_slot(m));
        }
        block_num_ = mode == 2 ? kMemberBlocks : (n - (mode == 5 ? 2u : 1u)) * kMemberBlocks;
        stage(2, 16);
        start_gpu_thread();
        kick();
        for (uint32_t i = 0; i < n; ++i) {
            if (!add_host_queue(*members()[i], kCopyQid, kCopyDepth)) std::abort();
        }
        rebuild(kWarmUpSpeed);
        copy(kWarmUpSpeed);
    }
    ~RebuildMachine() override {
        TearDown();
        zelko::e2e::set_dma_nodes({0, 1}, 256);
    }
    void TestBody() override {}

    // Rebuilds member 1 at `speed`; the seconds from the relaunch to the end.
    double rebuild(uint8_t speed) {
        const uint32_t inst = members()[1]->instance;
        slots_[1].state = 5;
        ipc_store(page().pd_state[inst], 5u);
        ipc_store(page().pd_rebuild_pos[inst], uint64_t{0});
        stage(5, speed);
        kick();
        // The relaunch published bg_dg = -1 before it answered the kick.
        while (ipc_load(page().bg_dg) != 0) {
            std::this_thread::yield();
        }
        const auto start = std::chrono::steady_clock::now();
        while (ipc_load(page().bg_cur_pos) != ipc_load(page().bg_end_pos)) {
            std::this_thread::yield();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        slots_[1].state = 1;
        ipc_store(page().pd_state[inst], 1u);
        ipc_store(page().pd_rebuild_pos[inst], uint64_t{~0ull});
        stage(2, 16);
        kick();
        return took.count();
    }

    // Copies member 0 onto member 1 with `depth` copies in flight; seconds.
    double copy(uint32_t depth) { return transfer({0}, depth); }

    // The rebuild's member I/O without the engine: each chunk is read from
    // every member but 1, then written to member 1; seconds.
    double gather(uint32_t depth) {
        std::vector<uint32_t> sources;
        for (uint32_t i = 0; i < members().size(); ++i) {
            if (i != 1) sources.push_back(i);
        }
        return transfer(sources, depth);
    }

  private:
    // Moves every chunk of the members: reads it from each of `sources`, then
    // writes member 1 from the first source's pages, `depth` chunks in
    // flight; seconds.
    double transfer(const std::vector<uint32_t>& sources, uint32_t depth) {
        std::vector<std::unique_ptr<Queue>> from;
        for (uint32_t i : sources) from.push_back(std::make_unique<Queue>(*this, *members()[i]));
        Queue to(*this, *members()[1]);
        const auto reads = static_cast<uint32_t>(from.size());
        // Per slot and source: its data pages and a list page.
        const uint32_t per_read = kCommandBlocks + 1;
        TestPages pages(depth * reads * per_read);
        const uint64_t commands = kMemberBlocks / kCommandBlocks;
        uint64_t next = 0;
        uint64_t done = 0;
        std::vector<uint64_t> slot_chunk(depth);
        std::vector<uint32_t> reads_left(depth);
        std::vector<uint32_t> free_slots;
        for (uint32_t s = 0; s < depth; ++s) free_slots.push_back(s);
        const auto start = std::chrono::steady_clock::now();
        while (done < commands) {
            while (next < commands && !free_slots.empty()) {
                const uint32_t s = free_slots.back();
                free_slots.pop_back();
                slot_chunk[s] = next++;
                reads_left[s] = reads;
                for (uint32_t k = 0; k < reads; ++k) {
                    from[k]->submit(0x02, s, slot_chunk[s], pages, (s * reads + k) * per_read);
                }
            }
            bool any = false;
            for (auto& f : from) {
                f->reap([&](uint16_t s) {
                    if (--reads_left[s] == 0) to.submit(0x01, s, slot_chunk[s], pages, s * reads * per_read);
                    any = true;
                });
            }
            to.reap([&](uint16_t s) {
                free_slots.push_back(s);
                ++done;
                any = true;
            });
            if (!any) std::this_thread::yield();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return took.count();
    }

    // The host side of one member's copy queue.
    struct Queue {
        Queue(RebuildMachine& machine, EngineMember& member) : face(*member.face) {
            const int inst = static_cast<int>(member.instance);
            sq = static_cast<NvmeSqe*>(sim::phys::translate(
                machine.dma->pd_sq_memory(inst, kCopyQid, true).physical_address, 64ull * kCopyDepth));
            cq = static_cast<NvmeCqe*>(sim::phys::translate(
                machine.dma->pd_cq_memory(inst, kCopyQid, true).physical_address, 16ull * kCopyDepth));
            auto& state = machine.rings_[member.instance];
            tail = &state.tail;
            head = &state.head;
            phase = &state.phase;
        }
        void submit(uint8_t opcode, uint16_t slot, uint64_t chunk, TestPages& pages, uint32_t first) {
            NvmeSqe e{};
            e.opcode = opcode;
            e.cid = slot;
            e.nsid = 1;
            e.slba = chunk * kCommandBlocks;
            e.nlb = kCommandBlocks - 1;
            e.prp1 = pages.physical(first);
            auto* list = reinterpret_cast<uint64_t*>(pages.bytes(first + kCommandBlocks));
            for (uint32_t i = 1; i < kCommandBlocks; ++i) list[i - 1] = pages.physical(first + i);
            e.prp2 = pages.physical(first + kCommandBlocks);
            sq[*tail] = e;
            *tail = (*tail + 1) % kCopyDepth;
            sim::phys::write(face.sq_tail_doorbell(kCopyQid), 4, *tail);
            // Told to the controller's sleeping worker, as the engine does: the
            // machine holds the controllers' back-offs, so a store nobody
            // announces is never seen.
            sim::memory_watch::stored(sim::phys::translate(face.sq_tail_doorbell(kCopyQid), 4));
        }
        template <class F>
        void reap(F done) {
            bool any = false;
            while (std::atomic_ref<uint16_t>(cq[*head].status).load(std::memory_order_acquire) % 2 == *phase) {
                if ((cq[*head].status >> 1) != 0) std::abort();
                const uint16_t cid = cq[*head].cid;
                *head = (*head + 1) % kCopyDepth;
                if (*head == 0) *phase ^= 1;
                any = true;
                done(cid);
            }
            if (any) sim::phys::write(face.cq_head_doorbell(kCopyQid), 4, *head);
        }
        sim::host::NvmeRegisterFace& face;
        NvmeSqe* sq;
        NvmeCqe* cq;
        uint32_t* tail;
        uint32_t* head;
        uint16_t* phase;
    };
    struct Ring {
        uint32_t tail = 0;
        uint32_t head = 0;
        uint16_t phase = 1;
    };

    void stage(uint16_t state, uint8_t speed) {
        stage_group(0, mode_, block_num_, slots_, state);
        page().staged_dgs[0][8] = speed;
    }

    uint16_t mode_;
    uint64_t block_num_ = 0;
    std::vector<MemberSlot> slots_;
    std::map<uint32_t, Ring> rings_;
};

struct Level {
    uint16_t mode;
    uint32_t n;
};
constexpr Level kLevels[] = {{2, 2}, {4, 4}, {5, 6}};

std::unique_ptr<RebuildMachine> g_machine;
int g_level = -1;

RebuildMachine& machine(int level) {
    if (g_level != level) {
        g_machine.reset();
        g_machine = std::make_unique<RebuildMachine>(kLevels[level].mode, kLevels[level].n);
        g_level = level;
    }
    return *g_machine;
}

// Times `measure` (seconds for one member) per iteration on the level's
// machine; reports the member's bytes per second and answers it.
template <class Measure>
double run(benchmark::State& state, Measure measure) {
    RebuildMachine& m = machine(static_cast<int>(state.range(0)));
    uint64_t n = 0;
    double seconds = 0;
    for (auto _ : state) {
        const double took = measure(m, static_cast<uint32_t>(state.range(1)));
        state.SetIterationTime(took);
        seconds += took;
        ++n;
    }
    const uint64_t bytes = n * kMemberBlocks * 4096;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}
// The speed-32 rebuild rate per level, for the copy's ratio.
double g_rebuild_rate[3] = {};
// Arguments: level (0 RAID1 x2, 1 RAID5 x4, 2 RAID6 x6), speed.
void Rebuild(benchmark::State& state) {
    const double rate = run(state, [](RebuildMachine& m, uint32_t speed) {
        return m.rebuild(static_cast<uint8_t>(speed));
    });
    if (state.range(1) == 32) g_rebuild_rate[state.range(0)] = rate;
}
// Reports the speed-32 rebuild over `rate`.
void ratio(benchmark::State& state, double rate) {
    const double rebuild = g_rebuild_rate[state.range(0)];
    if (rebuild > 0 && rate > 0) state.counters["rebuild_ratio"] = rebuild / rate;
}
// Arguments: level, queue depth.
void Copy(benchmark::State& state) {
    ratio(state, run(state, [](RebuildMachine& m, uint32_t depth) { return m.copy(depth); }));
}
void Gather(benchmark::State& state) {
    ratio(state, run(state, [](RebuildMachine& m, uint32_t depth) { return m.gather(depth); }));
}

}  // namespace

// Each level's machine is set up once: its benchmarks run together, the
// copy right after the rebuild at the same speed.
int main(int argc, char** argv) {
    setenv("ZELKO_SIM_GPU_RUN_MODE", "round_robin", 0);
    const char* names[] = {"RAID1x2", "RAID5x4", "RAID6x6"};
    for (int level = 0; level < 3; ++level) {
        for (int speed : {32, 16, 4, 1}) {
            benchmark::RegisterBenchmark((std::string("Rebuild/") + names[level]).c_str(), Rebuild)
                ->Args({level, speed})->UseManualTime()->Unit(benchmark::kMillisecond)
                ->Iterations(speed >= 16 ? kIterations : 1);
        }
        benchmark::RegisterBenchmark((std::string("Copy/") + names[level]).c_str(), Copy)
            ->Args({level, 32})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
        if (kLevels[level].mode == 2) continue;  // a mirror's gather is its copy
        benchmark::RegisterBenchmark((std::string("Gather/") + names[level]).c_str(), Gather)
            ->Args({level, 32})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kIterations);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    g_machine.reset();
    benchmark::Shutdown();
    return 0;
}
