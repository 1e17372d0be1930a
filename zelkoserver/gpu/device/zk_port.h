// Portability layer of the device image.
//
// The engine's device code is one source compiled twice: by nvcc for the GPU
// (compute capability 8.6) and by g++ for the simulated GPU, where every warp
// runs on a host thread. Everything that differs between the two builds is a
// ZK_ macro or helper in this header; the device sources themselves carry no
// #ifdef for either build. Keep this header C++17-clean: nvcc compiles it too.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Shared math: function qualifiers, lane tiles, CPU vector clones.
//
// Used by the RAID arithmetic and layout headers, which serve the kernels and
// the host alike (the service's drive group computes the same geometry).
// ---------------------------------------------------------------------------

// ZK_HD: a function callable from device and host code.
#if defined(__CUDACC__)
#define ZK_HD __host__ __device__
#else
#define ZK_HD
#endif

// ZK_VECTOR_CLONES: lets g++ build the page loops of the RAID arithmetic once
// per vector instruction set and pick the widest one the CPU has when the
// program starts. The source stays plain C++ (no intrinsics); nvcc gets
// nothing, since a warp's lanes are the GPU's vector.
#if !defined(__CUDACC__) && defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define ZK_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define ZK_VECTOR_CLONES
#endif

// ZK_LANE_WORDS: the 8-byte words one lane handles in one step of a page loop.
// On the GPU a lane takes 16 bytes, so a warp covers 512 contiguous bytes per
// step. On the CPU there is one lane, and a tile of 512 bytes gives the
// compiler a fixed-length inner loop it turns into vector instructions, with
// the accumulators held in registers.
#if defined(__CUDA_ARCH__)
#define ZK_LANE_WORDS 2u
#else
#define ZK_LANE_WORDS 64u
#endif

// ZK_UNROLL: fully unrolls a loop of constant trip count.
#if defined(__CUDA_ARCH__)
#define ZK_UNROLL _Pragma("unroll")
#elif defined(__CUDACC__)
#define ZK_UNROLL
#elif defined(__GNUC__) && !defined(__clang__)
#define ZK_UNROLL _Pragma("GCC unroll 64")
#else
#define ZK_UNROLL
#endif

// ---------------------------------------------------------------------------
// Device variables.
//
// ZK_DEVVAR(space, T, name, N) declares one variable of the image: N elements
// of T (N = 0: a single T), in global device memory (space `device`) or
// constant memory (space `constant`). Under nvcc that is a __device__ or
// __constant__ variable; under g++ a reference to zeroed storage (below), as
// the image's variables start zeroed. ZK_DEVVAR declares, ZK_DEVVAR_DEFINE
// defines.
// ZK_VAR_TYPE(T, N) is the variable's C++ type, for sizeof.
// ---------------------------------------------------------------------------
#include <cstddef>

template <class T, std::size_t N>
struct ZkVarType {
    using type = T[N];
};
template <class T>
struct ZkVarType<T, 0> {
    using type = T;
};
#define ZK_VAR_TYPE(T, N) ZkVarType<T, N>::type

#if defined(__CUDACC__)
#define ZK_SPACE_device __device__
#define ZK_SPACE_constant __constant__
#define ZK_DEVVAR(space, T, name, N) ZK_SPACE_##space ZkVarType<T, N>::type name
#define ZK_DEVVAR_DEFINE(space, T, name, N) ZK_DEVVAR(space, T, name, N)
#else
// Under g++ every variable is a reference to zeroed storage of its own. The
// image holds several hundred megabytes of pools and lock tables that a run
// mostly never touches; as namespace-scope arrays they would sit in the
// program's zero-filled data, which the leak checker of the test build scans
// word by word at every process exit. Storage of a megabyte or more is an
// anonymous mapping of its own instead (never released: it lives as long as
// a global would), the rest a zero-initialised object per variable.
#include <sys/mman.h>

#include <cstdlib>

#define ZK_SPACE_device
#define ZK_SPACE_constant

template <class A, class Tag>
A& zk_sim_storage() {
    if constexpr (sizeof(A) >= (std::size_t{1} << 20)) {
        void* const p = mmap(nullptr, sizeof(A), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) std::abort();
        return *static_cast<A*>(p);
    } else {
        static A storage{};
        return storage;
    }
}
#define ZK_DEVVAR(space, T, name, N) ZkVarType<T, N>::type& name
#define ZK_DEVVAR_DEFINE(space, T, name, N) \
    struct zk_storage_##name;               \
    ZK_DEVVAR(space, T, name, N) = zk_sim_storage<ZkVarType<T, N>::type, zk_storage_##name>()
#endif

// ---------------------------------------------------------------------------
// Kernels, blocks, warps and lanes.
//
// ZK_KERNEL(bound) / ZK_KERNEL_UNBOUNDED open a kernel definition. Under nvcc
// a kernel is a __global__ function with its launch bound; under g++ it is a
// plain function that the simulated GPU calls once per warp, with the warp's
// context (block, warp, the block's dynamic shared buffer) in a thread-local
// record. Either way the kernel's code sees one warp: its lanes are the GPU's
// 32 threads, or one lane on the host, and every warp collective goes through
// a ZK_ wrapper below, so the code never relies on warp-synchronous behaviour.
// ---------------------------------------------------------------------------
#if defined(__CUDACC__)
#define ZK_KERNEL(bound) extern "C" __global__ void __launch_bounds__(bound)
#define ZK_KERNEL_UNBOUNDED extern "C" __global__ void
#define ZK_DEVICE __device__
#else
#define ZK_KERNEL(bound) extern "C" void
#define ZK_KERNEL_UNBOUNDED extern "C" void
#define ZK_DEVICE
#endif

#if !defined(__CUDACC__)
#include <atomic>
#include <chrono>
#include <thread>

// What the simulated GPU gives one warp thread. `control` carries the test
// hooks of that warp (null when none are armed).
struct ZkWarpControl {
    std::atomic<bool> stall_heartbeat{false};  // the warp stops clearing its stamp
    std::atomic<int> die_code{0};              // the warp calls gpu_die(code) once
    std::atomic<uint64_t> loops{0};            // loop iterations of the persistent kernels
};
// Why a warp hands its thread on when the simulated GPU runs every warp of
// a launch on one thread: it ended a loop of a persistent kernel, it has
// nothing to do (and asked for a back-off), or it waits on another warp's
// short critical section.
enum class ZkYield { loop, idle, spin };
// The words of host-shared memory a warp looked at for work in its current
// loop (doorbells, completion entries), each with the value it saw: an idle
// back-off ends as soon as one of them changes. The simulated GPU puts its
// own word first in each loop (`rouse`), which it changes to make every
// backing-off warp look again.
struct ZkWatched {
    const uint32_t* word;
    uint32_t seen;
};
struct ZkWatchList {
    static constexpr unsigned kMost = 64;
    const uint32_t* rouse = nullptr;
    unsigned count = 0;
    ZkWatched words[kMost];
};
struct ZkWarpCtx {
    unsigned block = 0;
    unsigned warp = 0;
    unsigned blocks = 1;          // grid size
    unsigned threads = 32;        // threads per block
    unsigned char* shared = nullptr;  // the block's dynamic shared memory
    ZkWarpControl* control = nullptr;
    // Set when the warps of the launch take turns on one thread: passes the
    // thread to the next warp (`idle_ns`: the back-off an idle warp asked
    // for). Null when every warp has a thread of its own.
    void (*yield)(ZkYield why, unsigned idle_ns) = nullptr;
    // Where the warp's watched words go; null: nothing is watched.
    ZkWatchList* watches = nullptr;
};

// The simulated GPU's services to the host build of the device code; it
// installs them before it runs the first kernel.
struct ZkHostServices {
    // Host memory behind [address, address + bytes) of the device address
    // space; null when the range is not wholly inside one mapped range.
    void* (*translate)(uint64_t address, uint64_t bytes) = nullptr;
    // Reports an address the device code could not translate as an error of
    // the running work.
    void (*bad_address)(uint64_t address, uint64_t bytes) = nullptr;
    // Device time in nanoseconds.
    uint64_t (*now_ns)() = nullptr;
    // The idle back-off of a warp that has a thread of its own: `ns` of real
    // time, ended early by a change of a word the warp watches.
    void (*idle)(unsigned ns) = nullptr;
    // Tells whoever sleeps on `word` (a drive controller on its doorbell)
    // that the device code stored to it.
    void (*stored)(const void* word) = nullptr;
};
ZkHostServices& zk_host_services();
ZkWarpCtx& zk_warp_ctx();
#endif

#if defined(__CUDACC__)
ZK_DEVICE inline unsigned zk_block() { return blockIdx.x; }
ZK_DEVICE inline unsigned zk_warp() { return threadIdx.x >> 5; }
ZK_DEVICE inline unsigned zk_lane() { return threadIdx.x & 31; }
ZK_DEVICE inline unsigned zk_grid_blocks() { return gridDim.x; }
ZK_DEVICE inline unsigned zk_block_warps() { return (blockDim.x + 31) >> 5; }
ZK_DEVICE inline unsigned zk_lanes() { return 32; }
#else
inline unsigned zk_block() { return zk_warp_ctx().block; }
inline unsigned zk_warp() { return zk_warp_ctx().warp; }
inline unsigned zk_lane() { return 0; }
inline unsigned zk_grid_blocks() { return zk_warp_ctx().blocks; }
inline unsigned zk_block_warps() { return (zk_warp_ctx().threads + 31) / 32; }
inline unsigned zk_lanes() { return 1; }
#endif

// ZK_LEADER { ... } runs the block in lane 0 only, then joins the warp again.
// ZK_LANES(i, n) is a lane-parallel loop over [0, n).
#if defined(__CUDACC__)
#define ZK_LEADER for (int zk_once_ = (zk_lane() == 0) ? 0 : 1; zk_once_ < 1 || (__syncwarp(), false); ++zk_once_)
#define ZK_LANES(i, n) for (unsigned i = zk_lane(); i < (n); i += 32)
#else
#define ZK_LEADER for (int zk_once_ = 0; zk_once_ < 1; ++zk_once_)
#define ZK_LANES(i, n) for (unsigned i = 0; i < (n); ++i)
#endif

// The warp's barrier: every lane waits until all 32 arrived, and what each
// wrote before it is seen by all after it. The lanes may arrive from
// different places in the code (compute capability 7.0 and later allow it):
// a leader deep in its step meets the lanes that wait for its computing
// sections. On the host a warp is one thread, so there is nothing to wait for.
ZK_DEVICE inline void zk_warp_sync() {
#if defined(__CUDA_ARCH__)
    __syncwarp();
#endif
}

// Broadcast of lane 0's value to the warp.
template <class T>
ZK_DEVICE inline T zk_broadcast(T value) {
#if defined(__CUDA_ARCH__)
    return __shfl_sync(0xFFFFFFFFu, value, 0);
#else
    return value;
#endif
}

// ---------------------------------------------------------------------------
// Memory shared with the host (IPC page, queues, doorbells): single aligned
// loads and stores only; read-modify-write across the bus is not used.
// Device memory: the same, plus atomic add and exchange.
// ---------------------------------------------------------------------------
template <class T>
ZK_DEVICE inline T zk_load(const T& field) {
#if defined(__CUDA_ARCH__)
    return *static_cast<const volatile T*>(&field);
#elif defined(__CUDACC__)
    return field;
#else
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
#endif
}
template <class T>
ZK_DEVICE inline void zk_store(T& field, T value) {
#if defined(__CUDA_ARCH__)
    *static_cast<volatile T*>(&field) = value;
#elif defined(__CUDACC__)
    field = value;
#else
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
#endif
}
// A doorbell of a device on the bus (a member drive's submission tail): on
// the GPU a posted write the device sees by itself; on the host the device
// sleeps until told, so the store is announced to it.
ZK_DEVICE inline void zk_store_doorbell(uint32_t& field, uint32_t value) {
    zk_store(field, value);
#if !defined(__CUDACC__)
    if (void (*stored)(const void*) = zk_host_services().stored) {
        stored(&field);
    }
#endif
}
// Adds to a device-memory word; answers its value before.
ZK_DEVICE inline uint32_t zk_atomic_add(uint32_t& field, uint32_t value) {
#if defined(__CUDA_ARCH__)
    return atomicAdd(&field, value);
#elif defined(__CUDACC__)
    return field += value, field - value;
#else
    return std::atomic_ref<uint32_t>(field).fetch_add(value);
#endif
}
ZK_DEVICE inline uint64_t zk_atomic_add(uint64_t& field, uint64_t value) {
#if defined(__CUDA_ARCH__)
    return atomicAdd(reinterpret_cast<unsigned long long*>(&field),
                     static_cast<unsigned long long>(value));
#elif defined(__CUDACC__)
    return field += value, field - value;
#else
    return std::atomic_ref<uint64_t>(field).fetch_add(value);
#endif
}
// Compare-and-swap of a device-memory word: stores `desired` when it holds
// `expected`; answers the value it held before.
ZK_DEVICE inline uint32_t zk_atomic_cas(uint32_t& field, uint32_t expected, uint32_t desired) {
#if defined(__CUDA_ARCH__)
    return atomicCAS(&field, expected, desired);
#elif defined(__CUDACC__)
    const uint32_t old = field;
    if (old == expected) field = desired;
    return old;
#else
    std::atomic_ref<uint32_t>(field).compare_exchange_strong(expected, desired);
    return expected;
#endif
}
// Exchange and bitwise OR of a device-memory word; both answer the value before.
ZK_DEVICE inline uint32_t zk_atomic_exchange(uint32_t& field, uint32_t value) {
#if defined(__CUDA_ARCH__)
    return atomicExch(&field, value);
#elif defined(__CUDACC__)
    const uint32_t old = field;
    field = value;
    return old;
#else
    return std::atomic_ref<uint32_t>(field).exchange(value);
#endif
}
ZK_DEVICE inline uint32_t zk_atomic_or(uint32_t& field, uint32_t value) {
#if defined(__CUDA_ARCH__)
    return atomicOr(&field, value);
#elif defined(__CUDACC__)
    const uint32_t old = field;
    field |= value;
    return old;
#else
    return std::atomic_ref<uint32_t>(field).fetch_or(value);
#endif
}
// One step of a spin wait on a short critical section of another warp. On
// the host the holder is a thread that may have been preempted: yield to it.
ZK_DEVICE inline void zk_spin_pause() {
#if defined(__CUDA_ARCH__)
    __nanosleep(32);
#elif !defined(__CUDACC__)
    if (auto yield = zk_warp_ctx().yield) {
        yield(ZkYield::spin, 0);
    } else {
        std::this_thread::yield();
    }
#endif
}
// Orders this warp's earlier writes before its later ones for every observer,
// the host included.
ZK_DEVICE inline void zk_fence_system() {
#if defined(__CUDA_ARCH__)
    __threadfence_system();
#elif !defined(__CUDACC__)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// What a warp watches for work. `zk_watch_begin` starts a loop's list;
// `zk_watch(word)` is called right before the warp loads a word whose change
// means work for it (a doorbell, the completion entry at its head), so the
// value kept is never newer than the one the warp then acts on. The GPU
// polls and keeps no list.
ZK_DEVICE inline void zk_watch_begin() {
#if !defined(__CUDACC__)
    if (ZkWatchList* list = zk_warp_ctx().watches) {
        list->count = 0;
        if (list->rouse) {
            list->words[list->count++] = ZkWatched{list->rouse, zk_load(*list->rouse)};
        }
    }
#endif
}
ZK_DEVICE inline void zk_watch(const uint32_t& word) {
#if !defined(__CUDACC__)
    ZkWatchList* list = zk_warp_ctx().watches;
    if (list && list->count < ZkWatchList::kMost) {
        list->words[list->count++] = ZkWatched{&word, zk_load(word)};
    }
#else
    (void)word;
#endif
}

// Idle back-off: a warp with nothing to do waits `ns` nanoseconds. On the
// host this is a real-time wait (it never moves the simulated clock), so
// idle warp threads leave the cores to the drives and drivers, and it ends
// early when a word the warp watches changes.
ZK_DEVICE inline void zk_idle(unsigned ns) {
#if defined(__CUDA_ARCH__)
    __nanosleep(ns);
#elif !defined(__CUDACC__)
    if (auto yield = zk_warp_ctx().yield) {
        yield(ZkYield::idle, ns);
    } else if (auto idle = zk_host_services().idle) {
        idle(ns);
    } else {
        std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    }
#else
    (void)ns;
#endif
}

// Device time in nanoseconds: the global timer, or the simulated clock.
ZK_DEVICE inline uint64_t zk_now_ns() {
#if defined(__CUDA_ARCH__)
    uint64_t t;
    asm volatile("mov.u64 %0, %%globaltimer;" : "=l"(t));
    return t;
#elif !defined(__CUDACC__)
    auto now = zk_host_services().now_ns;
    return now ? now() : 0;
#else
    return 0;
#endif
}

// A device address as a pointer to `bytes` bytes of T: a cast on the GPU; on
// the host a lookup that answers null for an address outside every mapped
// range (after reporting it as an error of the running work).
template <class T>
ZK_DEVICE inline T* zk_translate(uint64_t address, uint64_t bytes = sizeof(T)) {
#if defined(__CUDACC__)
    (void)bytes;
    return reinterpret_cast<T*>(address);
#else
    auto& services = zk_host_services();
    void* host = services.translate ? services.translate(address, bytes) : nullptr;
    if (!host && services.bad_address) {
        services.bad_address(address, bytes);
    }
    return static_cast<T*>(host);
#endif
}

// Test hooks of the host build; constant on the GPU.
ZK_DEVICE inline bool zk_hook_heartbeat_stalled() {
#if defined(__CUDACC__)
    return false;
#else
    auto* c = zk_warp_ctx().control;
    return c && c->stall_heartbeat.load();
#endif
}
ZK_DEVICE inline int zk_hook_take_die_code() {
#if defined(__CUDACC__)
    return 0;
#else
    auto* c = zk_warp_ctx().control;
    return c ? c->die_code.exchange(0) : 0;
#endif
}
ZK_DEVICE inline void zk_hook_count_loop() {
#if !defined(__CUDACC__)
    if (auto* c = zk_warp_ctx().control) {
        c->loops.fetch_add(1);
    }
    if (auto yield = zk_warp_ctx().yield) {
        yield(ZkYield::loop, 0);
    }
#endif
}

// ---------------------------------------------------------------------------
// Kernel registration. ZK_KERNEL_ENTRY(fn) gives the image's registration
// entry of kernel `fn` from its handle on: under nvcc the handle is the
// kernel's host stub, which the vendor runtime launches; under g++ it is the
// function itself, with the code that copies a launch's arguments (`pack`)
// and calls the function with them on a warp thread (`run`).
// ---------------------------------------------------------------------------
#if defined(__CUDACC__)
#define ZK_KERNEL_ENTRY(fn) reinterpret_cast<const void*>(&fn), nullptr, nullptr, nullptr
#else
#include <tuple>
#include <utility>

template <class F>
struct ZkKernelThunk;
template <class... A>
struct ZkKernelThunk<void (*)(A...)> {
    using Args = std::tuple<A...>;
    template <size_t... I>
    static void* pack_args(void** args, std::index_sequence<I...>) {
        return new Args(*static_cast<A*>(args[I])...);
    }
    static void* pack(void** args) { return pack_args(args, std::index_sequence_for<A...>{}); }
    static void run(const void* handle, void* packed) {
        auto fn = reinterpret_cast<void (*)(A...)>(const_cast<void*>(handle));
        std::apply(fn, *static_cast<Args*>(packed));
    }
    static void release(void* packed) { delete static_cast<Args*>(packed); }
};
#define ZK_KERNEL_ENTRY(fn)                                            \
    reinterpret_cast<const void*>(&fn), &ZkKernelThunk<decltype(&fn)>::pack, \
        &ZkKernelThunk<decltype(&fn)>::run, &ZkKernelThunk<decltype(&fn)>::release
#endif
