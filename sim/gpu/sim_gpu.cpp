#include "sim/gpu/sim_gpu.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <ucontext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/common/memory_watch.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define SIM_GPU_ASAN_FIBERS 1
#endif

namespace sim::gpu {

// What the warps of a launch share about their back-offs: the machine's
// rouse word, whether back-offs are held, and how many warps are in one.
struct Backoffs {
    const uint32_t* rouse;
    const std::atomic<bool>* held;
    std::atomic<size_t>* backing_off;
};

namespace {

// Start of the device address space: non-canonical on x86-64, so that a device
// address used as a host pointer faults instead of touching host memory.
constexpr DevicePtr kDeviceAddressBase = 0xD000'0000'0000'0000ull;
// Ranges start on this boundary and keep a guard gap between them, so that an
// address just past one range is not inside the next.
constexpr DevicePtr kDeviceAddressAlign = 0x10000;

std::optional<int> fault(const char* prefix, const char* operation) {
    std::string name = prefix;
    name += operation;
    if (auto code = Faults::hit(name)) {
        return static_cast<int>(*code);
    }
    return std::nullopt;
}

std::string uuid_text(const std::array<uint8_t, 16>& uuid) {
    std::string text = "GPU-";
    char hex[3];
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        std::snprintf(hex, sizeof(hex), "%02x", uuid[i]);
        text += hex;
    }
    return text;
}

// The words of a warp's watch list, appended to `into` (at most
// memory_watch::kMostWords in all); `with_rouse` false leaves out the
// machine's rouse word, which every warp watches and `into` already holds.
void gather_watched(const ZkWatchList& list, std::vector<memory_watch::Watched>& into,
                    bool with_rouse = true) {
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

// A held back-off ends only by a change of a watched word.
constexpr auto kHeldBackoff = std::chrono::hours(24);
// Back-offs up to this long are plain sleeps: a warp that looks again that
// soon (one awaiting its member commands) takes the completions that came
// meanwhile in one look, where a wake per completion entry would cost a
// context switch per command at depth.
constexpr unsigned kPlainBackoffMostNs = 20'000;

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

RunMode run_mode_from_environment() {
    const char* value = std::getenv("ZELKO_SIM_GPU_RUN_MODE");
    return value != nullptr && std::strcmp(value, "round_robin") == 0 ? RunMode::round_robin
                                                                      : RunMode::threaded;
}

}  // namespace

#define SIM_GPU_FAULT(op)                \
    if (auto code = fault("gpu.", op)) { \
        m_->record_error(*code);         \
        return *code;                    \
    }
#define SIM_GPU_MGMT_FAULT(op)                      \
    if (auto code = fault("gpu_management.", op)) { \
        return *code;                               \
    }

GpuConfig default_gpu() {
    return GpuConfig{};
}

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

// The device runtime over the simulated machine.
class SimRuntime : public GpuRuntime {
  public:
    explicit SimRuntime(std::shared_ptr<SimGpuMachine> machine) : m_(std::move(machine)) {}

    int set_device(int ordinal) override {
        SIM_GPU_FAULT("set_device");
        std::lock_guard lock(m_->mutex_);
        if (m_->devices_.empty()) {
            return kNoDevice;
        }
        if (!m_->device_locked(ordinal)) {
            return kInvalidDevice;
        }
        m_->current_[std::this_thread::get_id()] = ordinal;
        return 0;
    }

    int set_device_flags(unsigned flags) override {
        SIM_GPU_FAULT("set_device_flags");
        if (flags & ~kDeviceMapHost) {
            return kInvalidValue;
        }
        std::lock_guard lock(m_->mutex_);
        auto* device = m_->current_locked();
        if (!device) {
            return kNoDevice;
        }
        device->flags = flags;
        return 0;
    }

    int device_get(int ordinal, int& device) override {
        SIM_GPU_FAULT("device_get");
        std::lock_guard lock(m_->mutex_);
        if (!m_->device_locked(ordinal)) {
            return kInvalidDevice;
        }
        device = ordinal;
        return 0;
    }

    int primary_ctx_retain(int device) override {
        SIM_GPU_FAULT("primary_ctx_retain");
        std::lock_guard lock(m_->mutex_);
        auto* d = m_->device_locked(device);
        if (!d) {
            return kInvalidDevice;
        }
        ++d->ctx_refs;
        return 0;
    }

    int primary_ctx_release(int device) override {
        SIM_GPU_FAULT("primary_ctx_release");
        std::lock_guard lock(m_->mutex_);
        auto* d = m_->device_locked(device);
        if (!d) {
            return kInvalidDevice;
        }
        if (d->ctx_refs == 0) {
            return kInvalidValue;  // released more often than retained
        }
        --d->ctx_refs;
        return 0;
    }

    int get_device_properties(int ordinal, GpuProperties& properties) override {
        SIM_GPU_FAULT("get_device_properties");
        std::lock_guard lock(m_->mutex_);
        const auto* d = m_->device_locked(ordinal);
        if (!d) {
            return kInvalidDevice;
        }
        const GpuConfig& c = d->config;
        properties = GpuProperties{c.name,
                                   c.uuid,
                                   c.pci_domain,
                                   c.pci_bus,
                                   c.pci_device,
                                   c.major,
                                   c.minor,
                                   c.multiprocessor_count,
                                   c.total_global_memory};
        return 0;
    }

    int driver_get_version(int& version) override {
        SIM_GPU_FAULT("driver_get_version");
        std::lock_guard lock(m_->mutex_);
        // One driver serves every GPU of the machine; without a GPU there is
        // no driver either.
        if (m_->devices_.empty()) {
            version = 0;
            return 0;
        }
        version = m_->devices_.front().config.driver_version;
        return 0;
    }

    int mem_alloc(DevicePtr& address, size_t bytes) override {
        SIM_GPU_FAULT("mem_alloc");
        if (bytes == 0) {
            return kInvalidValue;
        }
        std::lock_guard lock(m_->mutex_);
        auto* d = m_->current_locked();
        if (!d) {
            return kNoDevice;
        }
        if (bytes > d->config.total_global_memory - d->memory_used) {
            return kOutOfMemory;
        }
        auto owned = std::make_unique<std::byte[]>(bytes);
        std::byte* host = owned.get();
        address = m_->reserve_addresses(bytes);
        m_->ranges_.emplace(
            address, SimGpuMachine::Range{SimGpuMachine::RangeKind::allocation, ordinal_of(d),
                                          bytes, host, std::move(owned)});
        d->memory_used += bytes;
        return 0;
    }

    int mem_free(DevicePtr address) override {
        SIM_GPU_FAULT("mem_free");
        std::lock_guard lock(m_->mutex_);
        auto it = m_->ranges_.find(address);
        if (it == m_->ranges_.end() || it->second.kind != SimGpuMachine::RangeKind::allocation) {
            return kInvalidValue;
        }
        m_->devices_[it->second.device].memory_used -= it->second.bytes;
        m_->ranges_.erase(it);
        return 0;
    }

    int pointer_get_p2p_tokens(DevicePtr address) override {
        SIM_GPU_FAULT("pointer_get_p2p_tokens");
        std::lock_guard lock(m_->mutex_);
        DevicePtr start = 0;
        const auto* range = m_->range_of(address, &start);
        if (!range || range->kind != SimGpuMachine::RangeKind::allocation) {
            return kInvalidValue;
        }
        auto* d = m_->current_locked();
        if (!d || !d->config.p2p_tokens) {
            return kNotSupported;
        }
        return 0;
    }

    int device_get_limit(DeviceLimit limit, size_t& value) override {
        SIM_GPU_FAULT("device_get_limit");
        std::lock_guard lock(m_->mutex_);
        auto* d = m_->current_locked();
        if (!d) {
            return kNoDevice;
        }
        switch (limit) {
            case DeviceLimit::stack_size:
                value = d->stack_limit;
                return 0;
        }
        return kInvalidValue;
    }

    int device_set_limit(DeviceLimit limit, size_t value) override {
        SIM_GPU_FAULT("device_set_limit");
        std::lock_guard lock(m_->mutex_);
        auto* d = m_->current_locked();
        if (!d) {
            return kNoDevice;
        }
        switch (limit) {
            case DeviceLimit::stack_size:
                if (value == 0) {
                    return kInvalidValue;
                }
                d->stack_limit = value;
                return 0;
        }
        return kInvalidValue;
    }

    int device_get_attribute(DeviceAttribute attribute, int ordinal, int& value) override {
        SIM_GPU_FAULT("device_get_attribute");
        std::lock_guard lock(m_->mutex_);
        const auto* d = m_->device_locked(ordinal);
        if (!d) {
            return kInvalidDevice;
        }
        switch (attribute) {
            case DeviceAttribute::max_shared_memory_per_block:
                value = d->config.max_shared_memory_per_block;
                return 0;
            case DeviceAttribute::max_shared_memory_per_block_optin:
                value = d->config.max_shared_memory_per_block_optin;
                return 0;
        }
        return kInvalidValue;
    }

    int get_symbol_address(DeviceSymbol symbol, DevicePtr& address) override {
        SIM_GPU_FAULT("get_symbol_address");
        std::lock_guard lock(m_->mutex_);
        if (!m_->current_locked()) {
            return done(kNoDevice);
        }
        const DevicePtr start = m_->symbol_locked(symbol);
        if (start == 0) {
            return done(kInvalidSymbol);
        }
        address = start;
        return 0;
    }

    int memcpy_to_device(DevicePtr device, const void* host, size_t bytes) override {
        SIM_GPU_FAULT("memcpy_to_device");
        if (bytes == 0) {
            return 0;
        }
        if (!host_range_ok(host, bytes)) {
            return done(kInvalidValue);
        }
        std::lock_guard lock(m_->mutex_);
        std::byte* target = m_->device_bytes_locked(device, bytes);
        if (!target) {
            return done(kInvalidValue);
        }
        std::memcpy(target, host, bytes);
        m_->record_upload_locked(device, bytes);
        return 0;
    }

    int memcpy_to_host(void* host, DevicePtr device, size_t bytes) override {
        SIM_GPU_FAULT("memcpy_to_host");
        if (bytes == 0) {
            return 0;
        }
        if (!host_range_ok(host, bytes)) {
            return done(kInvalidValue);
        }
        std::lock_guard lock(m_->mutex_);
        const std::byte* source = m_->device_bytes_locked(device, bytes);
        if (!source) {
            return done(kInvalidValue);
        }
        std::memcpy(host, source, bytes);
        return 0;
    }

    int memcpy_to_symbol(DeviceSymbol symbol, const void* host, size_t bytes,
                         size_t offset) override {
        SIM_GPU_FAULT("memcpy_to_symbol");
        DevicePtr device = 0;
        if (int rc = symbol_range(symbol, host, bytes, offset, device); rc != 0) {
            return done(rc);
        }
        const int rc = copy_now(device, host, nullptr, bytes);
        if (rc == 0) {
            m_->record_upload(symbol, offset, bytes);
        }
        return rc;
    }

    int memcpy_from_symbol(void* host, DeviceSymbol symbol, size_t bytes,
                           size_t offset) override {
        SIM_GPU_FAULT("memcpy_from_symbol");
        DevicePtr device = 0;
        if (int rc = symbol_range(symbol, host, bytes, offset, device); rc != 0) {
            return done(rc);
        }
        return copy_now(device, nullptr, host, bytes);
    }

    int memcpy_to_symbol_async(DeviceSymbol symbol, const void* host, size_t bytes, size_t offset,
                               GpuStream stream) override {
        SIM_GPU_FAULT("memcpy_to_symbol_async");
        DevicePtr device = 0;
        if (int rc = symbol_range(symbol, host, bytes, offset, device); rc != 0) {
            return done(rc);
        }
        const int rc = enqueue_copy(stream, device, bytes, host, nullptr);
        if (rc == 0) {
            m_->record_upload(symbol, offset, bytes);
        }
        return rc;
    }

    int memcpy_from_symbol_async(void* host, DeviceSymbol symbol, size_t bytes, size_t offset,
                                 GpuStream stream) override {
        SIM_GPU_FAULT("memcpy_from_symbol_async");
        DevicePtr device = 0;
        if (int rc = symbol_range(symbol, host, bytes, offset, device); rc != 0) {
            return done(rc);
        }
        return enqueue_copy(stream, device, bytes, nullptr, host);
    }

    int memset_device(DevicePtr device, int value, size_t bytes) override {
        SIM_GPU_FAULT("memset_device");
        if (bytes == 0) {
            return 0;
        }
        std::lock_guard lock(m_->mutex_);
        std::byte* target = m_->device_bytes_locked(device, bytes);
        if (!target) {
            return done(kInvalidValue);
        }
        std::memset(target, value, bytes);
        return 0;
    }

    int launch(DeviceKernel kernel, unsigned grid, unsigned block, size_t shared_bytes,
               GpuStream stream, void** args) override {
        SIM_GPU_FAULT("launch");
        const DeviceImageKernel* entry = device_image_kernel(kernel);
        if (!entry || !entry->run) {
            return done(kInvalidDeviceFunction);
        }
        const unsigned bound = device_kernel_info(kernel).max_threads;
        {
            std::lock_guard lock(m_->mutex_);
            auto* d = m_->current_locked();
            if (!d) {
                return done(kNoDevice);
            }
            if (d->config.major != 8 || d->config.minor != 6) {
                return done(kNoKernelImage);
            }
            if (grid == 0 || block == 0 || block > kMaxThreadsPerBlock) {
                return done(kInvalidValue);
            }
            if (bound != 0 && block > bound) {
                return done(kLaunchOutOfResources);
            }
            if (shared_bytes > static_cast<size_t>(max_dynamic_shared(*d, kernel))) {
                return done(kInvalidValue);
            }
        }
        const unsigned warps = (block + 31) / 32;
        std::vector<ZkWarpControl*> controls;
        for (unsigned b = 0; b < grid; ++b) {
            for (unsigned w = 0; w < warps; ++w) {
                controls.push_back(m_->warp_control(kernel, b, w));
            }
        }
        void* packed = entry->pack(args);
        SimGpuMachine* machine = m_.get();
        DeviceServices::serve(machine);
        // The warps count as running from the launch on, while the launch
        // waits for its stream: pending device work holds the clock like
        // running work, so a supervision wait cannot time out before the
        // warps have had their first chance to answer. Taking turns, they
        // are one running thread.
        const bool round_robin = m_->run_mode() == RunMode::round_robin;
        const size_t counted = round_robin ? 1 : controls.size();
        for (size_t i = 0; i < counted; ++i) {
            Clock::starting_device_thread();
        }
        const Backoffs backoffs{&m_->rouse_, &m_->backoffs_held_, &m_->backing_off_};
        const bool queued = m_->enqueue(stream, [machine, entry, packed, grid, block, warps,
                                                 shared_bytes, controls, round_robin, backoffs] {
            std::vector<std::vector<unsigned char>> shared(grid,
                                                           std::vector<unsigned char>(shared_bytes));
            if (round_robin) {
                Clock::Thread registered{Clock::Thread::AdoptDevice{}};
                RoundRobinLaunch launch(entry, packed, machine->running_warps_, backoffs);
                for (unsigned b = 0; b < grid; ++b) {
                    for (unsigned w = 0; w < warps; ++w) {
                        launch.add(ZkWarpCtx{b, w, grid, block, shared[b].data(),
                                             controls[b * warps + w]});
                    }
                }
                launch.run();
                entry->release(packed);
                return;
            }
            std::vector<std::thread> threads;
            for (unsigned b = 0; b < grid; ++b) {
                for (unsigned w = 0; w < warps; ++w) {
                    ZkWarpCtx ctx{b, w, grid, block, shared[b].data(), controls[b * warps + w]};
                    machine->running_warps_.fetch_add(1);
                    threads.emplace_back([machine, entry, packed, ctx, &backoffs] {
                        Clock::Thread registered{Clock::Thread::AdoptDevice{}};
                        // The warp's plain back-offs are microseconds (one
                        // awaiting its member commands): the kernel's
                        // default slack of 50 us would stretch each of them.
                        prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
                        ZkWatchList watches;
                        watches.rouse = backoffs.rouse;
                        zk_warp_ctx() = ctx;
                        zk_warp_ctx().watches = &watches;
                        zk_warp_ctx().yield = &DeviceServices::threaded_yield;
                        DeviceServices::warp_backoffs() = &backoffs;
                        entry->run(entry->handle, packed);
                        DeviceServices::warp_backoffs() = nullptr;
                        machine->running_warps_.fetch_sub(1);
                    });
                }
            }
            for (auto& t : threads) {
                t.join();
            }
            entry->release(packed);
        });
        if (!queued) {
            for (size_t i = 0; i < counted; ++i) {
                Clock::Thread adopted{Clock::Thread::AdoptDevice{}};  // gives the counts back
            }
            entry->release(packed);
            return done(kInvalidHandle);
        }
        {
            std::lock_guard lock(m_->kernels_mutex_);
            ++m_->launches_[kernel];
        }
        m_->record_launch(kernel, grid, block, shared_bytes, args);
        return 0;
    }

    int func_set_attribute(DeviceKernel kernel, KernelAttribute attribute, int value) override {
        SIM_GPU_FAULT("func_set_attribute");
        if (!device_image_kernel(kernel)) {
            return done(kInvalidDeviceFunction);
        }
        std::lock_guard lock(m_->mutex_);
        auto* d = m_->current_locked();
        if (!d) {
            return done(kNoDevice);
        }
        auto& state = d->kernels[kernel];
        switch (attribute) {
            case KernelAttribute::preferred_shared_memory_carveout:
                if (value < -1 || value > 100) {
                    return done(kInvalidValue);
                }
                state.carveout = value;
                return 0;
            case KernelAttribute::max_dynamic_shared_memory_size:
                // The image has no static shared memory, so a block may
                // have all the opt-in maximum.
                if (value < 0 || value > d->config.max_shared_memory_per_block_optin) {
                    return done(kInvalidValue);
                }
                state.max_dynamic_shared = value;
                return 0;
        }
        return done(kInvalidValue);
    }

    int func_get_attributes(DeviceKernel kernel, KernelAttributes& attributes) override {
        SIM_GPU_FAULT("func_get_attributes");
        if (!device_image_kernel(kernel)) {
            return done(kInvalidDeviceFunction);
        }
        std::lock_guard lock(m_->mutex_);
        auto* d = m_->current_locked();
        if (!d) {
            return done(kNoDevice);
        }
        const unsigned bound = device_kernel_info(kernel).max_threads;
        attributes.static_shared_bytes = 0;
        attributes.max_dynamic_shared_bytes = max_dynamic_shared(*d, kernel);
        attributes.preferred_carveout = d->kernels[kernel].carveout;
        attributes.max_threads_per_block = static_cast<int>(bound != 0 ? bound : kMaxThreadsPerBlock);
        return 0;
    }

    int stream_create(GpuStream& stream) override {
        SIM_GPU_FAULT("stream_create");
        auto created = std::make_unique<SimGpuMachine::Stream>();
        auto* raw = created.get();
        std::lock_guard lock(m_->streams_mutex_);
        const uintptr_t id = m_->next_stream_++;
        raw->thread = std::thread(&SimGpuMachine::run_stream, raw);
        m_->streams_.emplace(id, std::move(created));
        stream.value = id;
        return 0;
    }

    int stream_destroy(GpuStream stream) override {
        SIM_GPU_FAULT("stream_destroy");
        std::unique_ptr<SimGpuMachine::Stream> gone;
        {
            std::lock_guard lock(m_->streams_mutex_);
            auto it = m_->streams_.find(stream.value);
            if (stream.value == 0 || it == m_->streams_.end()) {
                return done(kInvalidHandle);
            }
            gone = std::move(it->second);
            m_->streams_.erase(it);
        }
        SimGpuMachine::stop_stream(*gone);
        return 0;
    }

    int stream_synchronize(GpuStream stream) override {
        SIM_GPU_FAULT("stream_synchronize");
        return m_->synchronize(stream) ? 0 : done(kInvalidHandle);
    }

    int device_synchronize() override {
        SIM_GPU_FAULT("device_synchronize");
        m_->synchronize_all();
        return 0;
    }

    int get_last_error() override {
        SIM_GPU_FAULT("get_last_error");
        return m_->take_last_error();
    }

    int host_register(void* host, size_t bytes, unsigned flags) override {
        SIM_GPU_FAULT("host_register");
        if (!host || bytes == 0 ||
            (flags & ~(kHostRegisterPortable | kHostRegisterMapped | kHostRegisterIoMemory))) {
            return kInvalidValue;
        }
        std::lock_guard lock(m_->mutex_);
        const auto begin = reinterpret_cast<uintptr_t>(host);
        const auto end = begin + bytes;
        // Refuse any overlap with a range registered before.
        auto next = m_->registrations_.lower_bound(begin);
        if (next != m_->registrations_.end() && next->first < end) {
            return kHostMemoryAlreadyRegistered;
        }
        if (next != m_->registrations_.begin()) {
            auto previous = std::prev(next);
            if (previous->first + previous->second.bytes > begin) {
                return kHostMemoryAlreadyRegistered;
            }
        }
        DevicePtr device = 0;
        if (flags & kHostRegisterMapped) {
            device = m_->reserve_addresses(bytes);
            m_->ranges_.emplace(
                device, SimGpuMachine::Range{SimGpuMachine::RangeKind::registration, -1, bytes,
                                             static_cast<std::byte*>(host), nullptr});
        }
        m_->registrations_.emplace(begin, SimGpuMachine::Registration{bytes, flags, device});
        return 0;
    }

    int host_get_device_pointer(DevicePtr& address, void* host) override {
        SIM_GPU_FAULT("host_get_device_pointer");
        std::lock_guard lock(m_->mutex_);
        const auto where = reinterpret_cast<uintptr_t>(host);
        auto it = m_->registrations_.upper_bound(where);
        if (it == m_->registrations_.begin()) {
            return kInvalidValue;
        }
        --it;
        const auto& r = it->second;
        if (where >= it->first + r.bytes) {
            return kInvalidValue;
        }
        if (!(r.flags & kHostRegisterMapped)) {
            return kNotMapped;
        }
        // Mapped host memory reaches the device only when the device allows it.
        auto* d = m_->current_locked();
        if (!d || !(d->flags & kDeviceMapHost)) {
            return kNotMapped;
        }
        address = r.device + (where - it->first);
        return 0;
    }

    int host_unregister(void* host) override {
        SIM_GPU_FAULT("host_unregister");
        std::lock_guard lock(m_->mutex_);
        auto it = m_->registrations_.find(reinterpret_cast<uintptr_t>(host));
        if (it == m_->registrations_.end()) {
            return kHostMemoryNotRegistered;
        }
        if (it->second.device != 0) {
            m_->ranges_.erase(it->second.device);
        }
        m_->registrations_.erase(it);
        m_->record_unregister(host);
        return 0;
    }

    std::string error_string(int code) override {
        switch (code) {
            case 0:
                return "no error";
            case kInvalidValue:
                return "invalid argument";
            case kOutOfMemory:
                return "out of memory";
            case kNoDevice:
                return "no GPU device is present";
            case kInvalidDevice:
                return "invalid device ordinal";
            case kInvalidSymbol:
                return "invalid device symbol";
            case kHostMemoryAlreadyRegistered:
                return "part or all of the host memory range is already registered";
            case kHostMemoryNotRegistered:
                return "host memory range is not registered";
            case kNotSupported:
                return "operation not supported";
            case kNotMapped:
                return "host memory is not mapped for the device";
            case kInvalidHandle:
                return "invalid resource handle";
            case kLaunchOutOfResources:
                return "too many resources requested for launch";
            case kInvalidDeviceFunction:
                return "invalid device function";
            case kNoKernelImage:
                return "no kernel image is available for execution on the device";
            case kIllegalAddress:
                return "an illegal memory access was encountered";
        }
        return "unknown error " + std::to_string(code);
    }

  private:
    static constexpr unsigned kMaxThreadsPerBlock = 1024;

    // Queues a copy on `stream` between `bytes` of device memory and the host:
    // from `from_host` into the device, or from the device into `into_host`.
    // A device range that is no longer valid when the copy runs is a device
    // error.
    int enqueue_copy(GpuStream stream, DevicePtr device, size_t bytes, const void* from_host,
                     void* into_host) {
        SimGpuMachine* machine = m_.get();
        const bool queued = m_->enqueue(stream, [machine, device, bytes, from_host, into_host] {
            std::lock_guard lock(machine->mutex_);
            std::byte* on_device = machine->device_bytes_locked(device, bytes);
            if (on_device == nullptr) {
                machine->record_device_error(kInvalidValue);
            } else if (from_host != nullptr) {
                std::memcpy(on_device, from_host, bytes);
            } else {
                std::memcpy(into_host, on_device, bytes);
            }
        });
        return queued ? 0 : done(kInvalidHandle);
    }

    // The dynamic shared memory a launch of `kernel` may ask for.
    static int max_dynamic_shared(SimGpuMachine::Device& d, DeviceKernel kernel) {
        const int set = d.kernels[kernel].max_dynamic_shared;
        return set >= 0 ? set : d.config.max_shared_memory_per_block;
    }

    int ordinal_of(const SimGpuMachine::Device* d) const {
        return static_cast<int>(d - m_->devices_.data());
    }

    // Records a failed call as the thread's last error.
    int done(int code) {
        m_->record_error(code);
        return code;
    }

    // Host memory is never in the device address space, and a range does not
    // wrap around.
    static bool host_range_ok(const void* host, size_t bytes) {
        const auto begin = reinterpret_cast<uintptr_t>(host);
        return host != nullptr && begin < kDeviceAddressBase && bytes <= kDeviceAddressBase - begin;
    }

    // The device address of [offset, offset + bytes) of a symbol, after
    // checking both sides of a copy.
    int symbol_range(DeviceSymbol symbol, const void* host, size_t bytes, size_t offset,
                     DevicePtr& device) {
        std::lock_guard lock(m_->mutex_);
        if (!m_->current_locked()) {
            return kNoDevice;
        }
        const DevicePtr start = m_->symbol_locked(symbol);
        if (start == 0) {
            return kInvalidSymbol;
        }
        const size_t size = device_symbol_info(symbol).bytes;
        if (offset > size || bytes > size - offset || (bytes > 0 && !host_range_ok(host, bytes))) {
            return kInvalidValue;
        }
        device = start + offset;
        return 0;
    }

    // One synchronous copy between a checked device range and host memory.
    int copy_now(DevicePtr device, const void* from, void* to, size_t bytes) {
        if (bytes == 0) {
            return 0;
        }
        std::lock_guard lock(m_->mutex_);
        std::byte* bytes_there = m_->device_bytes_locked(device, bytes);
        if (!bytes_there) {
            return done(kInvalidValue);
        }
        if (from) {
            std::memcpy(bytes_there, from, bytes);
        } else if (to) {
            std::memcpy(to, bytes_there, bytes);
        }
        return 0;
    }

    std::shared_ptr<SimGpuMachine> m_;
};

// The management library over the simulated machine. A managed device's
// value is its ordinal plus one, so that zero never names a device.
class SimManagement : public GpuManagement {
  public:
    explicit SimManagement(std::shared_ptr<SimGpuMachine> machine) : m_(std::move(machine)) {}

    int device_by_uuid(const std::string& uuid, ManagedGpu& device) override {
        SIM_GPU_MGMT_FAULT("device_by_uuid");
        std::lock_guard lock(m_->mutex_);
        for (size_t i = 0; i < m_->devices_.size(); ++i) {
            if (uuid_text(m_->devices_[i].config.uuid) == uuid) {
                device.value = i + 1;
                return 0;
            }
        }
        return kMgmtNotFound;
    }

    int set_compute_mode(ManagedGpu device, GpuComputeMode mode) override {
        SIM_GPU_MGMT_FAULT("set_compute_mode");
        std::lock_guard lock(m_->mutex_);
        auto* d = device_of(device);
        if (!d) {
            return kMgmtInvalidArgument;
        }
        d->config.compute_mode = mode;
        return 0;
    }

    int get_clock(ManagedGpu device, GpuClock clock, unsigned& mhz) override {
        SIM_GPU_MGMT_FAULT("get_clock");
        std::lock_guard lock(m_->mutex_);
        auto* d = device_of(device);
        if (!d) {
            return kMgmtInvalidArgument;
        }
        switch (clock) {
            case GpuClock::graphics:
                mhz = d->config.graphics_clock_mhz;
                return 0;
            case GpuClock::sm:
                mhz = d->config.sm_clock_mhz;
                return 0;
            case GpuClock::memory:
                mhz = d->config.memory_clock_mhz;
                return 0;
        }
        return kMgmtInvalidArgument;
    }

    int set_locked_clocks(ManagedGpu device, unsigned min_mhz, unsigned max_mhz) override {
        SIM_GPU_MGMT_FAULT("set_locked_clocks");
        std::lock_guard lock(m_->mutex_);
        auto* d = device_of(device);
        if (!d || min_mhz > max_mhz) {
            return kMgmtInvalidArgument;
        }
        d->locked_clocks = std::make_pair(min_mhz, max_mhz);
        // A locked clock runs at its lower bound; the graphics and SM clocks
        // are one clock domain.
        d->config.sm_clock_mhz = min_mhz;
        d->config.graphics_clock_mhz = min_mhz;
        return 0;
    }

    int get_driver_model(ManagedGpu device, GpuDriverModel& current,
                         GpuDriverModel& pending) override {
        SIM_GPU_MGMT_FAULT("get_driver_model");
        std::lock_guard lock(m_->mutex_);
        auto* d = device_of(device);
        if (!d) {
            return kMgmtInvalidArgument;
        }
        current = d->config.driver_model;
        pending = d->config.pending_driver_model;
        return 0;
    }

    int set_driver_model(ManagedGpu device, GpuDriverModel model, bool /*force*/) override {
        SIM_GPU_MGMT_FAULT("set_driver_model");
        std::lock_guard lock(m_->mutex_);
        auto* d = device_of(device);
        if (!d) {
            return kMgmtInvalidArgument;
        }
        // The new model takes effect at the next boot.
        d->config.pending_driver_model = model;
        return 0;
    }

    std::string error_string(int code) override {
        switch (code) {
            case 0:
                return "Success";
            case kMgmtInvalidArgument:
                return "Invalid Argument";
            case kMgmtNotFound:
                return "Not Found";
            case kMgmtNotSupported:
                return "Not Supported";
        }
        return "Unknown Error " + std::to_string(code);
    }

  private:
    SimGpuMachine::Device* device_of(ManagedGpu device) {
        if (device.value == 0 || device.value > m_->devices_.size()) {
            return nullptr;
        }
        return &m_->devices_[device.value - 1];
    }

    std::shared_ptr<SimGpuMachine> m_;
};

SimGpuMachine::SimGpuMachine(std::vector<GpuConfig> gpus)
    : next_address_(kDeviceAddressBase), run_mode_(run_mode_from_environment()) {
    for (auto& config : gpus) {
        Device device;
        device.stack_limit = config.stack_size;
        device.config = std::move(config);
        devices_.push_back(std::move(device));
    }
}

SimGpuMachine::~SimGpuMachine() {
    for (auto& [id, stream] : streams_) {
        stop_stream(*stream);
    }
    SimGpuMachine* self = this;
    DeviceServices::current().compare_exchange_strong(self, nullptr);
}

ZkWarpControl* SimGpuMachine::warp_control(DeviceKernel kernel, unsigned block, unsigned warp) {
    std::lock_guard lock(kernels_mutex_);
    auto& control = warp_controls_[{kernel, block, warp}];
    if (!control) {
        control = std::make_unique<ZkWarpControl>();
    }
    return control.get();
}

void SimGpuMachine::stall_heartbeat(DeviceKernel kernel, unsigned block, unsigned warp,
                                    bool stalled) {
    warp_control(kernel, block, warp)->stall_heartbeat.store(stalled);
}

void SimGpuMachine::make_warp_die(DeviceKernel kernel, unsigned block, unsigned warp, int code) {
    warp_control(kernel, block, warp)->die_code.store(code);
}

uint64_t SimGpuMachine::warp_loops(DeviceKernel kernel, unsigned block, unsigned warp) {
    return warp_control(kernel, block, warp)->loops.load();
}

uint64_t SimGpuMachine::launches(DeviceKernel kernel) const {
    std::lock_guard lock(kernels_mutex_);
    auto it = launches_.find(kernel);
    return it == launches_.end() ? 0 : it->second;
}

size_t SimGpuMachine::running_warps() const {
    return running_warps_.load();
}

void SimGpuMachine::hold_backoffs(bool held) {
    backoffs_held_.store(held);
    if (!held) {
        rouse_warps();
    }
}

uint64_t SimGpuMachine::bad_addresses() const {
    return bad_addresses_.load();
}

void SimGpuMachine::record_activity(bool on, LaunchHook hook) {
    std::lock_guard lock(records_mutex_);
    recording_ = on;
    launch_hook_ = std::move(hook);
}

std::vector<SimGpuMachine::LaunchRecord> SimGpuMachine::launch_records() const {
    std::lock_guard lock(records_mutex_);
    return launch_records_;
}

std::vector<SimGpuMachine::UploadRecord> SimGpuMachine::upload_records() const {
    std::lock_guard lock(records_mutex_);
    return upload_records_;
}

std::vector<SimGpuMachine::UnregisterRecord> SimGpuMachine::unregister_records() const {
    std::lock_guard lock(records_mutex_);
    return unregister_records_;
}

void SimGpuMachine::record_launch(DeviceKernel kernel, unsigned grid, unsigned block,
                                  size_t shared_bytes, void** args) {
    LaunchHook hook;
    {
        std::lock_guard lock(records_mutex_);
        if (!recording_) {
            return;
        }
        hook = launch_hook_;
    }
    // The hook runs outside the lock: it may read memory the warps write.
    LaunchRecord record{0, kernel, grid, block, shared_bytes, {}};
    if (hook) {
        record.taken = hook(kernel, args);
    }
    std::lock_guard lock(records_mutex_);
    record.sequence = ++record_sequence_;
    launch_records_.push_back(std::move(record));
}

void SimGpuMachine::record_upload(DeviceSymbol symbol, size_t offset, size_t bytes) {
    if (bytes == 0) {
        return;
    }
    std::lock_guard lock(records_mutex_);
    if (recording_) {
        upload_records_.push_back({++record_sequence_, symbol, offset, bytes});
    }
}

void SimGpuMachine::record_upload_locked(DevicePtr address, size_t bytes) {
    const Device* d = current_locked();
    if (!d) {
        return;
    }
    for (const auto& [symbol, start] : d->symbols) {
        const size_t size = device_symbol_info(symbol).bytes;
        if (address >= start && address - start < size && bytes <= size - (address - start)) {
            record_upload(symbol, address - start, bytes);
            return;
        }
    }
}

void SimGpuMachine::record_unregister(const void* host) {
    std::lock_guard lock(records_mutex_);
    if (recording_) {
        unregister_records_.push_back({++record_sequence_, host, running_warps_.load()});
    }
}

std::shared_ptr<GpuRuntime> SimGpuMachine::runtime() {
    return std::make_shared<SimRuntime>(shared_from_this());
}

std::shared_ptr<GpuManagement> SimGpuMachine::management() {
    return std::make_shared<SimManagement>(shared_from_this());
}

int SimGpuMachine::device_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(devices_.size());
}

GpuConfig SimGpuMachine::config(int ordinal) const {
    std::lock_guard lock(mutex_);
    const auto* d = device_locked(ordinal);
    return d ? d->config : GpuConfig{};
}

size_t SimGpuMachine::live_registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_.size();
}

size_t SimGpuMachine::live_allocations() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [start, range] : ranges_) {
        n += range.kind == RangeKind::allocation;
    }
    return n;
}

size_t SimGpuMachine::live_streams() const {
    std::lock_guard lock(streams_mutex_);
    return streams_.size();
}

int SimGpuMachine::primary_ctx_refs(int ordinal) const {
    std::lock_guard lock(mutex_);
    const auto* d = device_locked(ordinal);
    return d ? d->ctx_refs : 0;
}

unsigned SimGpuMachine::device_flags(int ordinal) const {
    std::lock_guard lock(mutex_);
    const auto* d = device_locked(ordinal);
    return d ? d->flags : 0;
}

size_t SimGpuMachine::stack_limit(int ordinal) const {
    std::lock_guard lock(mutex_);
    const auto* d = device_locked(ordinal);
    return d ? d->stack_limit : 0;
}

std::optional<std::pair<unsigned, unsigned>> SimGpuMachine::locked_clocks(int ordinal) const {
    std::lock_guard lock(mutex_);
    const auto* d = device_locked(ordinal);
    return d ? d->locked_clocks : std::nullopt;
}

void* SimGpuMachine::host_address(DevicePtr address, size_t bytes) const {
    std::lock_guard lock(mutex_);
    DevicePtr start = 0;
    const Range* range = range_of(address, &start);
    if (!range || address - start + bytes > range->bytes) {
        return nullptr;
    }
    return range->host + (address - start);
}

SimGpuMachine::Device* SimGpuMachine::device_locked(int ordinal) {
    if (ordinal < 0 || static_cast<size_t>(ordinal) >= devices_.size()) {
        return nullptr;
    }
    return &devices_[ordinal];
}

const SimGpuMachine::Device* SimGpuMachine::device_locked(int ordinal) const {
    return const_cast<SimGpuMachine*>(this)->device_locked(ordinal);
}

SimGpuMachine::Device* SimGpuMachine::current_locked() {
    auto it = current_.find(std::this_thread::get_id());
    // A thread that never chose a device works on device 0.
    return device_locked(it == current_.end() ? 0 : it->second);
}

DevicePtr SimGpuMachine::reserve_addresses(size_t bytes) {
    const DevicePtr start = next_address_;
    const DevicePtr span = (bytes + kDeviceAddressAlign - 1) / kDeviceAddressAlign;
    next_address_ += (span + 1) * kDeviceAddressAlign;
    return start;
}

const SimGpuMachine::Range* SimGpuMachine::range_of(DevicePtr address, DevicePtr* start) const {
    auto it = ranges_.upper_bound(address);
    if (it == ranges_.begin()) {
        return nullptr;
    }
    --it;
    if (address >= it->first + it->second.bytes) {
        return nullptr;
    }
    *start = it->first;
    return &it->second;
}

std::byte* SimGpuMachine::device_bytes_locked(DevicePtr address, size_t bytes) const {
    DevicePtr start = 0;
    const Range* range = range_of(address, &start);
    if (!range || bytes > range->bytes - (address - start)) {
        return nullptr;
    }
    return range->host + (address - start);
}

DevicePtr SimGpuMachine::symbol_locked(DeviceSymbol symbol) {
    Device* d = current_locked();
    auto it = d->symbols.find(symbol);
    if (it != d->symbols.end()) {
        return it->second;
    }
    const DeviceImageVariable* variable = device_image_variable(symbol);
    if (!variable || variable->bytes != device_symbol_info(symbol).bytes) {
        return 0;
    }
    const DevicePtr start = reserve_addresses(variable->bytes);
    ranges_.emplace(start, Range{RangeKind::symbol, static_cast<int>(d - devices_.data()),
                                 variable->bytes, static_cast<std::byte*>(variable->storage),
                                 nullptr});
    d->symbols.emplace(symbol, start);
    return start;
}

void SimGpuMachine::record_error(int code) {
    std::lock_guard lock(errors_mutex_);
    last_error_[std::this_thread::get_id()] = code;
}

void SimGpuMachine::record_device_error(int code) {
    std::lock_guard lock(errors_mutex_);
    device_error_ = code;
}

int SimGpuMachine::take_last_error() {
    std::lock_guard lock(errors_mutex_);
    int code = 0;
    if (auto it = last_error_.find(std::this_thread::get_id()); it != last_error_.end()) {
        code = it->second;
        last_error_.erase(it);
    }
    if (code == 0) {
        code = device_error_;
    }
    device_error_ = 0;
    return code;
}

bool SimGpuMachine::enqueue(GpuStream stream, std::function<void()> work) {
    if (stream.value == 0) {
        synchronize_all();
        work();
        return true;
    }
    std::lock_guard lock(streams_mutex_);
    auto it = streams_.find(stream.value);
    if (it == streams_.end()) {
        return false;
    }
    Stream& s = *it->second;
    {
        std::lock_guard stream_lock(s.mutex);
        s.work.push_back(std::move(work));
    }
    s.changed.notify_all();
    return true;
}

void SimGpuMachine::rouse_warps() {
    std::atomic_ref<uint32_t>(rouse_).fetch_add(1, std::memory_order_seq_cst);
    memory_watch::stored(&rouse_);
}

bool SimGpuMachine::synchronize(GpuStream stream) {
    // A host that waits for the device's work wants its warps to look now:
    // a kick on the IPC page is such a store nobody announces.
    rouse_warps();
    if (stream.value == 0) {
        synchronize_all();
        return true;
    }
    Stream* s = nullptr;
    {
        std::lock_guard lock(streams_mutex_);
        auto it = streams_.find(stream.value);
        if (it == streams_.end()) {
            return false;
        }
        s = it->second.get();
    }
    // A stream is destroyed only by stream_destroy, which a caller does not
    // run concurrently with its own synchronisation of the same stream.
    std::unique_lock stream_lock(s->mutex);
    s->changed.wait(stream_lock, [s] { return s->work.empty() && !s->busy; });
    return true;
}

void SimGpuMachine::synchronize_all() {
    rouse_warps();
    std::vector<Stream*> all;
    {
        std::lock_guard lock(streams_mutex_);
        for (auto& [id, stream] : streams_) {
            all.push_back(stream.get());
        }
    }
    for (Stream* s : all) {
        std::unique_lock stream_lock(s->mutex);
        s->changed.wait(stream_lock, [s] { return s->work.empty() && !s->busy; });
    }
}

void SimGpuMachine::run_stream(Stream* s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        s->changed.wait(lock, [s] { return s->stopping || !s->work.empty(); });
        if (s->work.empty()) {
            return;  // stopping, and nothing left to run
        }
        auto work = std::move(s->work.front());
        s->work.pop_front();
        s->busy = true;
        lock.unlock();
        work();
        lock.lock();
        s->busy = false;
        s->changed.notify_all();
    }
}

void SimGpuMachine::stop_stream(Stream& s) {
    {
        std::lock_guard lock(s.mutex);
        s.stopping = true;
    }
    s.changed.notify_all();
    if (s.thread.joinable()) {
        s.thread.join();
    }
}

std::shared_ptr<SimGpuMachine> install(std::vector<GpuConfig> gpus) {
    auto machine = std::make_shared<SimGpuMachine>(std::move(gpus));
    DeviceServices::serve(machine.get());
    set_gpu_runtime(machine->runtime());
    set_gpu_management(machine->management());
    return machine;
}

}  // namespace sim::gpu
