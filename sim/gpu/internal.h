#pragma once
// What the parts of the simulated GPUs share (not for the service or tests):
// the device address space's layout, the fault points of both backends, how
// warps back off, and the services the host build of the device code calls.
// The parts: the machine's memory, streams and records (sim_gpu.cpp), the
// device runtime (sim_runtime.cpp), the management library
// (sim_management.cpp), and warps taking turns (round_robin_launch.cpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "sim/common/clock.h"
#include "sim/common/memory_watch.h"
#include "sim/gpu/sim_gpu.h"

namespace sim::gpu {

// What the warps of a launch share about their back-offs: the machine's
// rouse word, whether back-offs are held, and how many warps are in one.
struct Backoffs {
    const uint32_t* rouse;
    const std::atomic<bool>* held;
    std::atomic<size_t>* backing_off;
};

// Start of the device address space: non-canonical on x86-64, so that a device
// address used as a host pointer faults instead of touching host memory.
constexpr DevicePtr kDeviceAddressBase = 0xD000'0000'0000'0000ull;
// Ranges start on this boundary and keep a guard gap between them, so that an
// address just past one range is not inside the next.
constexpr DevicePtr kDeviceAddressAlign = 0x10000;

// The code armed for the fault point `prefix` + `operation`, if any.
std::optional<int> fault(const char* prefix, const char* operation);

#define SIM_GPU_FAULT(op)                \
    if (auto code = fault("gpu.", op)) { \
        m_->record_error(*code);         \
        return *code;                    \
    }
#define SIM_GPU_MGMT_FAULT(op)                      \
    if (auto code = fault("gpu_management.", op)) { \
        return *code;                               \
    }

// The words of a warp's watch list, appended to `into` (at most
// memory_watch::kMostWords in all); `with_rouse` false leaves out the
// machine's rouse word, which every warp watches and `into` already holds.
void gather_watched(const ZkWatchList& list, std::vector<memory_watch::Watched>& into,
                    bool with_rouse = true);
// Whether a word of the list no longer holds the value the warp saw.
bool watched_changed(const ZkWatchList& list);

// A held back-off ends only by a change of a watched word.
constexpr auto kHeldBackoff = std::chrono::hours(24);
// Back-offs up to this long are plain sleeps: a warp that looks again that
// soon (one awaiting its member commands) takes the completions that came
// meanwhile in one look, where a wake per completion entry would cost a
// context switch per command at depth.
constexpr unsigned kPlainBackoffMostNs = 20'000;

// Runs the warps of one launch, in the order given, taking turns on the
// calling thread, each on a stack of its own (see the run modes in
// sim_gpu.h); returns once every warp has returned.
void run_round_robin(const DeviceImageKernel* entry, void* packed,
                     std::atomic<size_t>& running_warps, Backoffs backoffs,
                     const std::vector<ZkWarpCtx>& warps);

// What the host build of the device code asks of the GPU it runs on: address
// translation, device time, and where to report an address it cannot use.
// The machine that launched last serves.
struct DeviceServices {
    static std::atomic<SimGpuMachine*>& current() {
        static std::atomic<SimGpuMachine*> machine{nullptr};
        return machine;
    }
    static void* translate(uint64_t address, uint64_t bytes) {
        SimGpuMachine* m = current().load();
        return m ? m->host_address(address, bytes) : nullptr;
    }
    static void bad_address(uint64_t address, uint64_t bytes) {
        std::fprintf(stderr, "sim gpu: device code used address 0x%llx (%llu bytes), not mapped\n",
                     static_cast<unsigned long long>(address),
                     static_cast<unsigned long long>(bytes));
        if (SimGpuMachine* m = current().load()) {
            m->bad_addresses_.fetch_add(1);
            m->record_device_error(kIllegalAddress);
        }
    }
    static uint64_t now_ns() { return static_cast<uint64_t>(Clock::now().count()); }
    // The launch's back-off state of the warp running on this thread.
    static const Backoffs*& warp_backoffs() {
        thread_local const Backoffs* backoffs = nullptr;
        return backoffs;
    }
    // The back-off of a warp on a thread of its own.
    static void idle(unsigned ns) {
        // The warp has looked at its work: steps of the machine's time may
        // pass it by until it looks again.
        const ZkWatchList* list = zk_warp_ctx().watches;
        const Backoffs* backoffs = warp_backoffs();
        // Its length in the machine's time: a held back-off lasts until what
        // it watches changes.
        const bool held_length = backoffs != nullptr && backoffs->held->load();
        const Clock::Backoff backing_off(held_length ? std::chrono::nanoseconds(kHeldBackoff)
                                                     : std::chrono::nanoseconds(ns));
        if (list == nullptr || backoffs == nullptr) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
            return;
        }
        backoffs->backing_off->fetch_add(1);
        const bool held = backoffs->held->load();
        if (!held && ns <= kPlainBackoffMostNs) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
        } else {
            thread_local std::vector<memory_watch::Watched> watched;
            watched.clear();
            gather_watched(*list, watched);
            memory_watch::wait(watched.data(), watched.size(),
                               held ? std::chrono::nanoseconds(kHeldBackoff)
                                    : std::chrono::nanoseconds(ns));
        }
        backoffs->backing_off->fetch_sub(1);
    }
    // What a warp on a thread of its own does when it yields: the end of a
    // loop is its turn, a spin leaves the core to the warp it waits for, an
    // idle warp backs off.
    static void threaded_yield(ZkYield why, unsigned ns) {
        switch (why) {
            case ZkYield::loop:
                Clock::device_turn();
                break;
            case ZkYield::spin:
                std::this_thread::yield();
                break;
            case ZkYield::idle:
                idle(ns);
                break;
        }
    }
    static void serve(SimGpuMachine* machine) {
        ZkHostServices& services = zk_host_services();
        services.translate = &translate;
        services.bad_address = &bad_address;
        services.now_ns = &now_ns;
        services.idle = &idle;
        services.stored = &memory_watch::stored;
        current().store(machine);
    }
};

}  // namespace sim::gpu
