// The device runtime backend over the simulated GPUs (GpuRuntime): devices
// and their contexts, device memory and copies, symbols of the device image,
// kernel launches (a thread per warp, or warps taking turns), streams, host
// memory registration and the per-thread last error. Every call first asks
// its fault point "gpu.<operation>".
#include <sys/prctl.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/gpu/internal.h"
#include "sim/gpu/sim_gpu.h"

namespace sim::gpu {

// The device runtime over the simulated machine.
class SimRuntime : public GpuRuntime {
  public:
    // The runtime shares ownership of the machine, so the machine lives at least as long as any
    // runtime made from it. Devices, streams and registrations are all kept in the machine, not
    // here.
    explicit SimRuntime(std::shared_ptr<SimGpuMachine> machine) : m_(std::move(machine)) {}

    // The current device belongs to the calling host thread: it is stored under the thread's id,
    // so two threads can work on different GPUs. A machine without GPUs answers kNoDevice whatever
    // the ordinal, because that check comes first.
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

    // Replaces the current device's flags as a whole, so passing 0 turns host mapping off again.
    // host_get_device_pointer reads the stored value. A bit other than kDeviceMapHost is refused
    // before the device is looked up.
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

    // The device handle is the ordinal itself, so this is just a check that the ordinal exists. On
    // failure the output is left as it was.
    int device_get(int ordinal, int& device) override {
        SIM_GPU_FAULT("device_get");
        std::lock_guard lock(m_->mutex_);
        if (!m_->device_locked(ordinal)) {
            return kInvalidDevice;
        }
        device = ordinal;
        return 0;
    }

    // Retain and release only move a count kept per device. No other method of this class reads
    // it, so memory and launches work without a retained context.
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

    // Looks the device up by ordinal, so the calling thread needs no current device.
    int get_device_properties(int ordinal, GpuProperties& properties) override {
        SIM_GPU_FAULT("get_device_properties");
        std::lock_guard lock(m_->mutex_);
        const auto* d = m_->device_locked(ordinal);
        if (!d) {
            return kInvalidDevice;
        }
        const GpuConfig& c = d->config;
        // The values are given by position. Their order has to follow the order GpuProperties
        // expects, and swapping two of the same type would still compile.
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
            // Having no GPU counts as success with version 0 here, not as kNoDevice.
            version = 0;
            return 0;
        }
        version = m_->devices_.front().config.driver_version;
        return 0;
    }

    // Device memory is an ordinary host array that is reached through a reserved device address.
    // The entry in ranges_ ties the two together and owns the array, so erasing the entry in
    // mem_free releases the memory.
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
        // The free amount is computed by subtraction because memory_used + bytes could wrap for a
        // huge request. It cannot go below zero, since this check keeps memory_used within the
        // total. With a total of 1000 and 900 used, 100 bytes pass and 101 are refused.
        if (bytes > d->config.total_global_memory - d->memory_used) {
            return kOutOfMemory;
        }
        // make_unique value-initialises the array, so fresh device memory reads as zeros.
        auto owned = std::make_unique<std::byte[]>(bytes);
        // The plain pointer is taken before ownership moves into the Range, which stores both.
        std::byte* host = owned.get();
        address = m_->reserve_addresses(bytes);
        m_->ranges_.emplace(
            address, SimGpuMachine::Range{SimGpuMachine::RangeKind::allocation, ordinal_of(d),
                                          bytes, host, std::move(owned)});
        d->memory_used += bytes;
        return 0;
    }

    // The address must be the exact start that mem_alloc returned, since the lookup is by key.
    // Mapped host registrations sit in the same map, and the kind check keeps them from being
    // freed here.
    int mem_free(DevicePtr address) override {
        SIM_GPU_FAULT("mem_free");
        std::lock_guard lock(m_->mutex_);
        auto it = m_->ranges_.find(address);
        if (it == m_->ranges_.end() || it->second.kind != SimGpuMachine::RangeKind::allocation) {
            return kInvalidValue;
        }
        // The bytes go back to the device that made the allocation, which need not be the caller's
        // current one. The entry is read here, so this has to come before the erase.
        m_->devices_[it->second.device].memory_used -= it->second.bytes;
        m_->ranges_.erase(it);
        return 0;
    }

    // The address is checked first, then the current device. An address outside device allocations
    // is therefore kInvalidValue even on a device without the feature, and a thread without a
    // current device gets kNotSupported, not kNoDevice.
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
        // There is no default case: a value outside the enumeration drops out of the switch to
        // kInvalidValue. The setter below works the same way.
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
                // A zero stack size is refused and the earlier limit stays in force.
                if (value == 0) {
                    return kInvalidValue;
                }
                d->stack_limit = value;
                return 0;
        }
        return kInvalidValue;
    }

    // Unlike the limits above, attributes are read from the config of the given ordinal, not of
    // the current device.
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

    // Needs a current device although the lookup itself takes only the symbol. A start of 0 means
    // the symbol is not known, and the caller's address is then left untouched.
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
        // An empty copy succeeds before any pointer is looked at, so null or stale addresses are
        // accepted with zero bytes.
        if (bytes == 0) {
            return 0;
        }
        // This check reads nothing shared, so it runs before the lock is taken.
        if (!host_range_ok(host, bytes)) {
            return done(kInvalidValue);
        }
        std::lock_guard lock(m_->mutex_);
        // The whole range is resolved before a byte is written, so a copy that runs past the end
        // of an allocation fails without a partial write.
        std::byte* target = m_->device_bytes_locked(device, bytes);
        if (!target) {
            return done(kInvalidValue);
        }
        // The copy runs with the mutex held, so a mem_free on another thread cannot release the
        // array in the middle of it.
        std::memcpy(target, host, bytes);
        // Reached only after the bytes have landed, so refused copies leave no record. The mutex
        // is still held, hence the _locked variant.
        m_->record_upload_locked(device, bytes);
        return 0;
    }

    // Mirrors memcpy_to_device with the direction reversed. Reads are not recorded.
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
        // symbol_range returns its code without recording it, so this caller passes it through
        // done(). copy_now below records its own failures, and its result is returned as it is.
        if (int rc = symbol_range(symbol, host, bytes, offset, device); rc != 0) {
            return done(rc);
        }
        const int rc = copy_now(device, host, nullptr, bytes);
        // symbol_range and copy_now have each taken and released the mutex by now, so the variant
        // of record_upload for an unlocked caller is used.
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
        // The null source makes copy_now copy from the device to the host.
        return copy_now(device, nullptr, host, bytes);
    }

    // Symbol, offset and host range are checked at the call, but the bytes move when the stream
    // reaches the job. The host buffer must stay valid and unchanged until then.
    int memcpy_to_symbol_async(DeviceSymbol symbol, const void* host, size_t bytes, size_t offset,
                               GpuStream stream) override {
        SIM_GPU_FAULT("memcpy_to_symbol_async");
        DevicePtr device = 0;
        if (int rc = symbol_range(symbol, host, bytes, offset, device); rc != 0) {
            return done(rc);
        }
        const int rc = enqueue_copy(stream, device, bytes, host, nullptr);
        // The upload is recorded once it is queued, not once it has run. Records therefore follow
        // the order of the calls, even when several streams are busy.
        if (rc == 0) {
            m_->record_upload(symbol, offset, bytes);
        }
        return rc;
    }

    // The host buffer is written when the stream reaches the job, so its contents are settled only
    // after a synchronize.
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
        // As with the standard memset, only the low byte of value is used: 0x133 fills with 0x33.
        // The fill is not recorded as an upload.
        std::memset(target, value, bytes);
        return 0;
    }

    // Checks the request, packs the arguments, and queues one job that runs all the warps and
    // waits for them. The call can return before the kernel has run, so whatever the job needs is
    // captured by value.
    int launch(DeviceKernel kernel, unsigned grid, unsigned block, size_t shared_bytes,
               GpuStream stream, void** args) override {
        SIM_GPU_FAULT("launch");
        const DeviceImageKernel* entry = device_image_kernel(kernel);
        if (!entry || !entry->run) {
            return done(kInvalidDeviceFunction);
        }
        // A max_threads of 0 means the kernel sets no limit of its own, and just the general limit
        // of 1024 applies.
        const unsigned bound = device_kernel_info(kernel).max_threads;
        {
            // The lock covers the checks alone. It must be gone before enqueue: the default stream
            // runs its job at once, inside the call.
            std::lock_guard lock(m_->mutex_);
            auto* d = m_->current_locked();
            if (!d) {
                return done(kNoDevice);
            }
            // Kernels run only on devices whose config says version 8.6. This is tested before the
            // launch's shape, so on another device even a grid of 0 reports kNoKernelImage.
            if (d->config.major != 8 || d->config.minor != 6) {
                return done(kNoKernelImage);
            }
            if (grid == 0 || block == 0 || block > kMaxThreadsPerBlock) {
                return done(kInvalidValue);
            }
            // A block within the general limit but above the kernel's own gets a different code.
            // With a bound of 256, a block of 512 is kLaunchOutOfResources, while 1025 is
            // kInvalidValue from the test above.
            if (bound != 0 && block > bound) {
                return done(kLaunchOutOfResources);
            }
            if (shared_bytes > static_cast<size_t>(max_dynamic_shared(*d, kernel))) {
                return done(kInvalidValue);
            }
        }
        // A warp has 32 threads and the division rounds up: 1 and 32 threads make one warp, 33
        // make two, 1024 make 32.
        const unsigned warps = (block + 31) / 32;
        // One control per warp, laid out block by block. The job finds them at b * warps + w, so
        // with two warps per block, warp 0 of block 1 is at index 2. This loop has to keep that
        // order.
        std::vector<ZkWarpControl*> controls;
        for (unsigned b = 0; b < grid; ++b) {
            for (unsigned w = 0; w < warps; ++w) {
                controls.push_back(m_->warp_control(kernel, b, w));
            }
        }
        // The job works from the packed arguments, not from args. Each path out of here releases
        // them exactly once: the round-robin job, the threaded job, or the branch for a refused
        // stream.
        void* packed = entry->pack(args);
        // The job holds a plain pointer and does not keep the machine alive, so the machine has to
        // outlive its queued jobs.
        SimGpuMachine* machine = m_.get();
        // Comes before the enqueue because warps may start running inside that call.
        DeviceServices::serve(machine);
        // The warps count as running from the launch on, while the launch
        // waits for its stream: pending device work holds the clock like
        // running work, so a supervision wait cannot time out before the
        // warps have had their first chance to answer. Taking turns, they
        // are one running thread.
        const bool round_robin = m_->run_mode() == RunMode::round_robin;
        // For a grid of 2 and a block of 64 there are four warps: four counts when each has a
        // thread, one when they take turns. Each count is matched later by one Clock::Thread that
        // adopts it.
        const size_t counted = round_robin ? 1 : controls.size();
        for (size_t i = 0; i < counted; ++i) {
            Clock::starting_device_thread();
        }
        // Points at members of the machine, so copies of this struct all share the same state.
        const Backoffs backoffs{&m_->rouse_, &m_->backoffs_held_, &m_->backing_off_};
        const bool queued = m_->enqueue(stream, [machine, entry, packed, grid, block, warps,
                                                 shared_bytes, controls, round_robin, backoffs] {
            // One zero-filled buffer per block. The warps of a block get the same pointer and so
            // share it. The buffers belong to the job and must outlast its warps.
            std::vector<std::vector<unsigned char>> shared(grid,
                                                           std::vector<unsigned char>(shared_bytes));
            if (round_robin) {
                // Adopts the single count taken at launch, as this one thread runs all the warps.
                Clock::Thread registered{Clock::Thread::AdoptDevice{}};
                // The contexts are built in the same block-by-block order as controls.
                std::vector<ZkWarpCtx> contexts;
                for (unsigned b = 0; b < grid; ++b) {
                    for (unsigned w = 0; w < warps; ++w) {
                        contexts.push_back(ZkWarpCtx{b, w, grid, block, shared[b].data(),
                                                     controls[b * warps + w]});
                    }
                }
                run_round_robin(entry, packed, machine->running_warps_, backoffs, contexts);
                entry->release(packed);
                return;
            }
            std::vector<std::thread> threads;
            for (unsigned b = 0; b < grid; ++b) {
                for (unsigned w = 0; w < warps; ++w) {
                    ZkWarpCtx ctx{b, w, grid, block, shared[b].data(), controls[b * warps + w]};
                    // Counted before the thread is created, so a reader never sees a started
                    // launch whose warps are missing because their threads have not been scheduled
                    // yet. The warp takes itself off at its end.
                    machine->running_warps_.fetch_add(1);
                    // ctx is copied because it ends with this loop iteration. backoffs may be
                    // captured by reference: it is part of the job, which joins the threads before
                    // it returns.
                    threads.emplace_back([machine, entry, packed, ctx, &backoffs] {
                        // Takes over one of the counts made at launch, so the clock sees no gap
                        // between the launch and the running warp.
                        Clock::Thread registered{Clock::Thread::AdoptDevice{}};
                        // The warp's plain back-offs are microseconds (one
                        // awaiting its member commands): the kernel's
                        // default slack of 50 us would stretch each of them.
                        prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
                        // Lives on the warp's own stack; the context keeps a pointer to it while
                        // the kernel runs.
                        ZkWatchList watches;
                        watches.rouse = backoffs.rouse;
                        // Overwrites the whole context, so the watches and yield pointers have to
                        // be set after it.
                        zk_warp_ctx() = ctx;
                        zk_warp_ctx().watches = &watches;
                        zk_warp_ctx().yield = &DeviceServices::threaded_yield;
                        DeviceServices::warp_backoffs() = &backoffs;
                        entry->run(entry->handle, packed);
                        // Cleared once the kernel is done, because the pointed-to struct goes away
                        // with the job.
                        DeviceServices::warp_backoffs() = nullptr;
                        machine->running_warps_.fetch_sub(1);
                    });
                }
            }
            // The threads use the shared buffers, backoffs and the packed arguments, so all must
            // have ended before any of these go. Waiting here also keeps the stream's next job
            // from starting before this kernel is finished.
            for (auto& t : threads) {
                t.join();
            }
            entry->release(packed);
        });
        if (!queued) {
            // No warp will run to adopt the counts, so each is adopted and dropped here. Left in
            // place, they would look like running work and hold the clock.
            for (size_t i = 0; i < counted; ++i) {
                Clock::Thread adopted{Clock::Thread::AdoptDevice{}};  // gives the counts back
            }
            entry->release(packed);
            return done(kInvalidHandle);
        }
        {
            // The launch counters have a mutex of their own, apart from the one that guards
            // devices and memory.
            std::lock_guard lock(m_->kernels_mutex_);
            ++m_->launches_[kernel];
        }
        // Refused launches never get here. The arguments are read from the caller's args, which
        // must still be valid; on the default stream the kernel has already run by now.
        m_->record_launch(kernel, grid, block, shared_bytes, args);
        return 0;
    }

    // Settings are kept per device and kernel, so a change made on one GPU does not affect
    // another.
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
                // The carveout is stored and reported by func_get_attributes; launch does not
                // consult it.
                state.carveout = value;
                return 0;
            case KernelAttribute::max_dynamic_shared_memory_size:
                // The image has no static shared memory, so a block may
                // have all the opt-in maximum.
                if (value < 0 || value > d->config.max_shared_memory_per_block_optin) {
                    return done(kInvalidValue);
                }
                // From now on launch measures shared_bytes against this value. Zero is a real
                // limit that allows no dynamic shared memory, not a return to the default.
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
        // Uses the same helper as launch, so the reported maximum is the one that is enforced.
        attributes.max_dynamic_shared_bytes = max_dynamic_shared(*d, kernel);
        attributes.preferred_carveout = d->kernels[kernel].carveout;
        // A kernel without its own bound reports the general limit of 1024 instead of 0.
        attributes.max_threads_per_block = static_cast<int>(bound != 0 ? bound : kMaxThreadsPerBlock);
        return 0;
    }

    int stream_create(GpuStream& stream) override {
        SIM_GPU_FAULT("stream_create");
        auto created = std::make_unique<SimGpuMachine::Stream>();
        auto* raw = created.get();
        std::lock_guard lock(m_->streams_mutex_);
        // Ids count upwards, so the handle of a destroyed stream does not come to mean a newer
        // one.
        const uintptr_t id = m_->next_stream_++;
        // The thread works on the Stream object through a plain pointer. Moving the unique_ptr
        // into the map does not move the object, so the pointer stays good.
        raw->thread = std::thread(&SimGpuMachine::run_stream, raw);
        m_->streams_.emplace(id, std::move(created));
        stream.value = id;
        return 0;
    }

    int stream_destroy(GpuStream stream) override {
        SIM_GPU_FAULT("stream_destroy");
        // Declared outside the locked block so that the stream is stopped and destroyed after
        // streams_mutex_ is released, without holding up calls on other streams.
        std::unique_ptr<SimGpuMachine::Stream> gone;
        {
            std::lock_guard lock(m_->streams_mutex_);
            auto it = m_->streams_.find(stream.value);
            // Handle 0 stands for the default stream, which cannot be destroyed.
            if (stream.value == 0 || it == m_->streams_.end()) {
                return done(kInvalidHandle);
            }
            // Once the entry is erased, other threads get kInvalidHandle for this stream while it
            // is still being stopped here.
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

    // Reading the error also resets it, so a second read returns 0.
    int get_last_error() override {
        SIM_GPU_FAULT("get_last_error");
        return m_->take_last_error();
    }

    int host_register(void* host, size_t bytes, unsigned flags) override {
        SIM_GPU_FAULT("host_register");
        // Null, empty and unknown-flag requests are refused before the lock is taken.
        if (!host || bytes == 0 ||
            (flags & ~(kHostRegisterPortable | kHostRegisterMapped | kHostRegisterIoMemory))) {
            return kInvalidValue;
        }
        std::lock_guard lock(m_->mutex_);
        const auto begin = reinterpret_cast<uintptr_t>(host);
        // The range is half open: end is the first address after it, so ranges that merely touch
        // do not overlap.
        const auto end = begin + bytes;
        // Refuse any overlap with a range registered before.
        auto next = m_->registrations_.lower_bound(begin);
        // Registered ranges never overlap, so testing the nearest neighbour on each side is
        // enough. This is the first one starting at or after begin. With [0x1000, 0x2000)
        // registered, a new [0x800, 0x1800) is caught here.
        if (next != m_->registrations_.end() && next->first < end) {
            return kHostMemoryAlreadyRegistered;
        }
        if (next != m_->registrations_.begin()) {
            auto previous = std::prev(next);
            // The neighbour starting before begin conflicts if it reaches past begin. With
            // [0x1000, 0x2000) registered, a start of 0x1800 is refused and 0x2000 is accepted.
            if (previous->first + previous->second.bytes > begin) {
                return kHostMemoryAlreadyRegistered;
            }
        }
        // Stays 0 for an unmapped registration; host_unregister uses that to tell whether there is
        // a device range to remove.
        DevicePtr device = 0;
        if (flags & kHostRegisterMapped) {
            // The device range points straight at the caller's memory, so both sides see the same
            // bytes. It has no owner and no device, so removing it frees nothing, and it is not
            // charged to a GPU's memory.
            device = m_->reserve_addresses(bytes);
            m_->ranges_.emplace(
                device, SimGpuMachine::Range{SimGpuMachine::RangeKind::registration, -1, bytes,
                                             static_cast<std::byte*>(host), nullptr});
        }
        m_->registrations_.emplace(begin, SimGpuMachine::Registration{bytes, flags, device});
        return 0;
    }

    // The pointer may lie anywhere inside a registered range, not just at its start.
    int host_get_device_pointer(DevicePtr& address, void* host) override {
        SIM_GPU_FAULT("host_get_device_pointer");
        std::lock_guard lock(m_->mutex_);
        const auto where = reinterpret_cast<uintptr_t>(host);
        auto it = m_->registrations_.upper_bound(where);
        if (it == m_->registrations_.begin()) {
            return kInvalidValue;
        }
        // upper_bound gives the first registration starting after the pointer, so the one before
        // it is the only one that can contain the pointer, including a pointer equal to its start.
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
        // The offset into the range is kept: a pointer 0x10 past the registered start gives a
        // device address 0x10 past the mapped one.
        address = r.device + (where - it->first);
        return 0;
    }

    int host_unregister(void* host) override {
        SIM_GPU_FAULT("host_unregister");
        std::lock_guard lock(m_->mutex_);
        // Only the exact start that was registered is accepted, not a pointer into the range.
        auto it = m_->registrations_.find(reinterpret_cast<uintptr_t>(host));
        if (it == m_->registrations_.end()) {
            return kHostMemoryNotRegistered;
        }
        // The device range goes first, while its address can still be read from the registration.
        // After that, copies to the old device address are refused.
        if (it->second.device != 0) {
            m_->ranges_.erase(it->second.device);
        }
        m_->registrations_.erase(it);
        m_->record_unregister(host);
        return 0;
    }

    // A plain lookup that touches no machine state and has no fault point. Unlisted codes keep
    // their number in the text, so an injected 42 reads "unknown error 42".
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
    // The largest block that launch accepts, and the limit reported for kernels without their own.
    static constexpr unsigned kMaxThreadsPerBlock = 1024;

    // Queues a copy on `stream` between `bytes` of device memory and the host:
    // from `from_host` into the device, or from the device into `into_host`.
    // A device range that is no longer valid when the copy runs is a device
    // error.
    int enqueue_copy(GpuStream stream, DevicePtr device, size_t bytes, const void* from_host,
                     void* into_host) {
        SimGpuMachine* machine = m_.get();
        // The job takes mutex_ itself and runs inside this call on the default stream, so callers
        // must not hold that mutex.
        const bool queued = m_->enqueue(stream, [machine, device, bytes, from_host, into_host] {
            std::lock_guard lock(machine->mutex_);
            std::byte* on_device = machine->device_bytes_locked(device, bytes);
            if (on_device == nullptr) {
                // The job may run on the stream's thread, long after the call returned 0, so the
                // failure is recorded with the machine and not through done().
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
        // A negative setting means none was made. The lookup may add the kernel's entry, which is
        // why the device is not const.
        const int set = d.kernels[kernel].max_dynamic_shared;
        // Without a setting the ordinary maximum applies, not the opt-in one. If these were 48 and
        // 100 KiB, a launch asking for 60 KiB would be refused until func_set_attribute raised the
        // limit.
        return set >= 0 ? set : d.config.max_shared_memory_per_block;
    }

    int ordinal_of(const SimGpuMachine::Device* d) const {
        // d must point into devices_. The distance from the first element is the ordinal, so the
        // third device gives 2.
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
        // Testing begin first keeps the subtraction from wrapping, and subtracting avoids the
        // overflow begin + bytes could have. Eight bytes below the base, a length of 8 passes and
        // 9 fails.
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
        // offset is tested first so that size - offset cannot wrap. For 65536 bytes and offset
        // 65528, 8 bytes fit and 16 do not. An empty copy may sit at the very end and may have a
        // null host pointer.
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
        // Resolved again under this lock, because the one held while the symbol was checked has
        // since been released.
        std::byte* bytes_there = m_->device_bytes_locked(device, bytes);
        if (!bytes_there) {
            return done(kInvalidValue);
        }
        // The non-null pointer decides the direction: from writes to the device, to reads from it.
        if (from) {
            std::memcpy(bytes_there, from, bytes);
        } else if (to) {
            std::memcpy(to, bytes_there, bytes);
        }
        return 0;
    }

    std::shared_ptr<SimGpuMachine> m_;
};

std::shared_ptr<GpuRuntime> SimGpuMachine::runtime() {
    // shared_from_this needs the machine to be owned by a shared_ptr already. Each call makes a
    // new runtime object, but as the state is in the machine they all act on the same devices.
    return std::make_shared<SimRuntime>(shared_from_this());
}

}  // namespace sim::gpu
