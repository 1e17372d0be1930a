// The round-robin run mode of the simulated GPUs: the warps of one launch
// take turns on the stream's thread, each on a stack of its own, and a round
// in which no warp had work sleeps until a back-off ends or a watched word
// changes (see the run modes in sim_gpu.h). Also the watch-list helpers that
// both run modes' back-offs use.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include "sim/common/memory_watch.h"
#include "sim/gpu/internal.h"

// GCC says AddressSanitizer with __SANITIZE_ADDRESS__; clang 14, which
// compiles the test build, only through __has_feature. Without the fiber
// annotations every switch into a warp made the sanitizer clear the shadow
// of the warp's whole stack (a fresh mapping and a TLB flush each time).
#if defined(__SANITIZE_ADDRESS__)
#define SIM_GPU_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_GPU_ASAN_FIBERS 1
#endif
#endif
#if defined(SIM_GPU_ASAN_FIBERS)
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim::gpu {

void gather_watched(const ZkWatchList& list, std::vector<memory_watch::Watched>& into,
                    bool with_rouse) {
    for (unsigned i = 0; i < list.count && into.size() < memory_watch::kMostWords; ++i) {
        if (with_rouse || list.words[i].word != list.rouse) {
            into.push_back(memory_watch::Watched{list.words[i].word, list.words[i].seen});
        }
    }
}

// Whether a word of the list no longer holds the value the warp saw.
bool watched_changed(const ZkWatchList& list) {
    for (unsigned i = 0; i < list.count; ++i) {
        if (__atomic_load_n(list.words[i].word, __ATOMIC_ACQUIRE) != list.words[i].seen) {
            return true;
        }
    }
    return false;
}

namespace {

// The warps of one launch taking turns on the calling thread, each on a
// stack of its own (see the run modes in sim_gpu.h).
class RoundRobinLaunch {
  public:
    // Room for the device code's deepest calls, sanitizer frames included;
    // reserved address space only until touched.
    static constexpr size_t kStackBytes = 4u << 20;
    static constexpr unsigned kLongestSleepNs = 1'000'000;

    RoundRobinLaunch(const DeviceImageKernel* entry, void* packed,
                     std::atomic<size_t>& running_warps, Backoffs backoffs)
        : entry_(entry), packed_(packed), running_warps_(running_warps), backoffs_(backoffs) {}

    void add(const ZkWarpCtx& ctx) {
        fibers_.push_back(std::make_unique<Fiber>());
        Fiber& f = *fibers_.back();
        f.ctx = ctx;
        f.ctx.yield = &RoundRobinLaunch::yield;
        f.watches.rouse = backoffs_.rouse;
        f.ctx.watches = &f.watches;
    }

    // Runs rounds until every warp has returned.
    void run() {
        for (auto& fiber : fibers_) {
            Fiber& f = *fiber;
            void* stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
            if (stack == MAP_FAILED) {
                std::fprintf(stderr, "sim gpu: no stack for a round-robin warp\n");
                std::abort();
            }
            f.stack = stack;
            getcontext(&f.context);
            f.context.uc_stack.ss_sp = stack;
            f.context.uc_stack.ss_size = kStackBytes;
            f.context.uc_link = nullptr;
            makecontext(&f.context, &RoundRobinLaunch::fiber_main, 0);
        }
        // Counted after the getcontext calls: a variable that lives across
        // them must not change in between (the compiler treats them as
        // returning twice).
        size_t alive = fibers_.size();
        running_warps_.fetch_add(alive);
        // The warps' back-offs are microseconds: the kernel's default slack
        // of 50 us on this thread's sleeps would stretch every one of them.
        const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
        prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
        RoundRobinLaunch* outer = running();
        running() = this;
        while (alive > 0) {
            bool busy = false;
            unsigned sleep_ns = std::numeric_limits<unsigned>::max();
            const auto round_start = std::chrono::steady_clock::now();
            // The round's sleep watches the rouse word once, as the warps saw
            // it at the latest.
            watched_.assign(1, memory_watch::Watched{backoffs_.rouse,
                                                     __atomic_load_n(backoffs_.rouse, __ATOMIC_ACQUIRE)});
            bool all_idle = true;
            // The first end of a back-off that no store ends.
            unsigned plain_sleep_ns = std::numeric_limits<unsigned>::max();
            for (current_ = 0; current_ < fibers_.size(); ++current_) {
                Fiber& f = *fibers_[current_];
                if (f.done) {
                    continue;
                }
                // A warp that backed off idle sleeps until its back-off has
                // passed, as a sleeping warp on the device takes no turn,
                // unless what it watches changed.
                if (f.why == ZkYield::idle && f.due > round_start &&
                    !(f.watching && watched_changed(f.watches))) {
                    if (f.watching) gather_watched(f.watches, watched_, false);
                    const auto left =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(f.due - round_start);
                    const auto until_due = static_cast<unsigned>(
                        std::min<int64_t>(left.count(), kLongestSleepNs));
                    sleep_ns = std::min(sleep_ns, until_due);
                    if (!f.watching) plain_sleep_ns = std::min(plain_sleep_ns, until_due);
                    continue;
                }
                if (f.backing_off) {
                    f.backing_off = false;
                    backoffs_.backing_off->fetch_sub(1);
                }
                zk_warp_ctx() = f.ctx;
                switch_in(f);
                if (f.done) {
                    munmap(f.stack, kStackBytes);
                    f.stack = nullptr;
                    --alive;
                    running_warps_.fetch_sub(1);
                    busy = true;
                    continue;
                }
                // A warp that ends a loop right after the one before it
                // had work in between; one that spins waits for another.
                const ZkYield why = f.why;
                if (why == ZkYield::spin || (why == ZkYield::loop && f.last == ZkYield::loop)) {
                    busy = true;
                } else if (why == ZkYield::idle) {
                    sleep_ns = std::min(sleep_ns, f.idle_ns);
                    const auto now = std::chrono::steady_clock::now();
                    const bool held = backoffs_.held->load();
                    f.due = held ? now + kHeldBackoff : now + std::chrono::nanoseconds(f.idle_ns);
                    f.backing_off = true;
                    backoffs_.backing_off->fetch_add(1);
                    f.watching = held || f.idle_ns > kPlainBackoffMostNs;
                    if (f.watching) {
                        gather_watched(f.watches, watched_, false);
                    } else {
                        plain_sleep_ns = std::min(plain_sleep_ns, f.idle_ns);
                    }
                } else {
                    all_idle = false;
                }
                f.last = why;
            }
            // Every warp has had its look: a step of the machine's time
            // that waits for the devices' turns may come.
            Clock::device_turn();
            // Nobody had work: sleep until the first back-off ends or a word
            // a backing-off warp watches changes. While back-offs are held,
            // only such a change ends the held ones.
            if (!busy && sleep_ns != std::numeric_limits<unsigned>::max()) {
                const bool held = all_idle && backoffs_.held->load();
                const auto most = !held ? std::chrono::nanoseconds(std::min(sleep_ns, kLongestSleepNs))
                                  : plain_sleep_ns == std::numeric_limits<unsigned>::max()
                                      ? std::chrono::nanoseconds(kHeldBackoff)
                                      : std::chrono::nanoseconds(plain_sleep_ns);
                // Every warp has looked at its work: steps of the machine's
                // time may pass them by for as long as this sleep lasts.
                const Clock::Backoff backing_off(most);
                memory_watch::wait(watched_.data(), watched_.size(), most);
            }
        }
        running() = outer;
        zk_warp_ctx() = ZkWarpCtx{};
        if (slack > 0) {
            prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
        }
    }

  private:
    struct Fiber {
        ZkWarpCtx ctx;
        ucontext_t context{};
        void* stack = nullptr;
        bool done = false;
        ZkYield why = ZkYield::loop;
        ZkYield last = ZkYield::idle;
        unsigned idle_ns = 0;
        std::chrono::steady_clock::time_point due{};  // of an idle warp's back-off
        void* fake_stack = nullptr;  // the sanitizer's, while switched out
        ZkWatchList watches;         // what the warp looked at in its last loop
        bool backing_off = false;    // counted in Backoffs::backing_off
        bool watching = false;       // its back-off ends when a watched word changes
    };

    static RoundRobinLaunch*& running() {
        thread_local RoundRobinLaunch* launch = nullptr;
        return launch;
    }

    // From the scheduler into warp f, until it yields or returns.
    void switch_in(Fiber& f) {
#if defined(SIM_GPU_ASAN_FIBERS)
        void* fake = nullptr;
        __sanitizer_start_switch_fiber(&fake, f.stack, kStackBytes);
        swapcontext(&scheduler_, &f.context);
        __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
        // The sanitizer's swapcontext clears the shadow of the stack a
        // context names, with a fresh mapping of the whole shadow range and a
        // TLB flush on every processor the process runs on. The first switch
        // into a warp needs that (its stack may reuse addresses whose shadow
        // is stale); the later ones would only wipe the poison of its live
        // frames, at the cost of a system call per turn. The stack stays
        // named in `f.stack`.
        f.context.uc_stack.ss_size = 0;
#else
        swapcontext(&scheduler_, &f.context);
#endif
    }

    // From the running warp back to the scheduler; `last` when the warp has
    // returned and its stack goes.
    void switch_out(Fiber& f, bool last) {
#if defined(SIM_GPU_ASAN_FIBERS)
        __sanitizer_start_switch_fiber(last ? nullptr : &f.fake_stack, scheduler_bottom_,
                                       scheduler_size_);
#endif
        if (last) {
            setcontext(&scheduler_);
        }
        swapcontext(&f.context, &scheduler_);
#if defined(SIM_GPU_ASAN_FIBERS)
        __sanitizer_finish_switch_fiber(f.fake_stack, &scheduler_bottom_, &scheduler_size_);
#endif
    }

    static void fiber_main() {
        RoundRobinLaunch* self = running();
#if defined(SIM_GPU_ASAN_FIBERS)
        __sanitizer_finish_switch_fiber(nullptr, &self->scheduler_bottom_, &self->scheduler_size_);
#endif
        self->entry_->run(self->entry_->handle, self->packed_);
        Fiber& f = *self->fibers_[self->current_];
        f.done = true;
        self->switch_out(f, true);
    }

    static void yield(ZkYield why, unsigned idle_ns) {
        RoundRobinLaunch* self = running();
        Fiber& f = *self->fibers_[self->current_];
        f.why = why;
        f.idle_ns = idle_ns;
        self->switch_out(f, false);
        // The scheduler set this warp's context again before switching in.
    }

    const DeviceImageKernel* entry_;
    void* packed_;
    std::atomic<size_t>& running_warps_;
    Backoffs backoffs_;
    // Fibers stay where they are: each warp's context points at its list.
    std::vector<std::unique_ptr<Fiber>> fibers_;
    std::vector<memory_watch::Watched> watched_;  // of the round's backing-off warps
    size_t current_ = 0;
    ucontext_t scheduler_{};
#if defined(SIM_GPU_ASAN_FIBERS)
    // The scheduler's stack, as the sanitizer told it at the last switch.
    const void* scheduler_bottom_ = nullptr;
    size_t scheduler_size_ = 0;
#endif
};

}  // namespace

void run_round_robin(const DeviceImageKernel* entry, void* packed,
                     std::atomic<size_t>& running_warps, Backoffs backoffs,
                     const std::vector<ZkWarpCtx>& warps) {
    RoundRobinLaunch launch(entry, packed, running_warps, backoffs);
    for (const ZkWarpCtx& ctx : warps) {
        launch.add(ctx);
    }
    launch.run();
}

}  // namespace sim::gpu
