// The simulated GPUs' machine (see sim_gpu.h): its devices, the table of
// device address ranges, host memory registrations, streams and their
// threads, error reporting, the test hooks and records, and installing the
// backends. The backends themselves are sim_runtime.cpp and
// sim_management.cpp; warps taking turns are round_robin_launch.cpp.
#include "sim/gpu/sim_gpu.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/common/faults.h"
#include "sim/common/memory_watch.h"
#include "sim/gpu/internal.h"

namespace sim::gpu {

// Keeps the machine's state in groups with a mutex each: devices and address ranges, streams,
// kernel counters, activity records and errors. Helpers whose names end in `_locked`, together
// with `range_of` and `reserve_addresses`, take no lock and rely on the caller holding `mutex_`.
// Work enters through `enqueue`, runs in order in `run_stream`, and is waited for by `synchronize`
// or `synchronize_all`, which first rouse the warps so that a sleeping kernel can notice new
// memory. A new machine has to be fully built before `install` publishes it, and its destructor
// drains the streams before it withdraws the machine.
std::optional<int> fault(const char* prefix, const char* operation) {
    std::string name = prefix;
    name += operation;
    if (auto code = Faults::hit(name)) {
        return static_cast<int>(*code);
    }
    return std::nullopt;
}

namespace {

RunMode run_mode_from_environment() {
    const char* value = std::getenv("ZELKO_SIM_GPU_RUN_MODE");
    return value != nullptr && std::strcmp(value, "round_robin") == 0 ? RunMode::round_robin
                                                                      : RunMode::threaded;
}

}  // namespace

GpuConfig default_gpu() {
    return GpuConfig{};
}

SimGpuMachine::SimGpuMachine(std::vector<GpuConfig> gpus)
    : next_address_(kDeviceAddressBase), run_mode_(run_mode_from_environment()) {
    for (auto& config : gpus) {
        Device device;
        // Read before the next line moves `config` away.
        device.stack_limit = config.stack_size;
        device.config = std::move(config);
        devices_.push_back(std::move(device));
    }
}

// Each stream still finishes its queued work here, so that work may use the machine until its
// thread has been joined. The exchange clears the served pointer only if it still names this
// machine; one installed later stays in place. It needs the local `self` because a failed exchange
// overwrites its first argument.
SimGpuMachine::~SimGpuMachine() {
    for (auto& [id, stream] : streams_) {
        stop_stream(*stream);
    }
    SimGpuMachine* self = this;
    DeviceServices::current().compare_exchange_strong(self, nullptr);
}

// Made on first request, by a test hook or otherwise, so a hook can be set before the warp has
// ever run. The map holds the control through a unique_ptr, so the returned pointer stays good
// after the lock is released and while other controls are added.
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

// The flag is stored before the warps are roused: a warp that woke first could still see the hold
// and go back to waiting without a limit.
void SimGpuMachine::hold_backoffs(bool held) {
    backoffs_held_.store(held);
    if (!held) {
        rouse_warps();
    }
}

uint64_t SimGpuMachine::bad_addresses() const {
    return bad_addresses_.load();
}

// The hook is replaced on every call, so calling this without one drops the earlier hook. Records
// and the sequence counter are left alone.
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

// The lock is taken twice, around the hook call. The sequence number is drawn in the second
// section, together with the append, so records stay in number order even when two launches run
// their hooks at once. An upload recorded while the hook runs therefore gets a lower number than
// the launch.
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

// An empty copy leaves no record and uses up no sequence number.
void SimGpuMachine::record_upload(DeviceSymbol symbol, size_t offset, size_t bytes) {
    if (bytes == 0) {
        return;
    }
    std::lock_guard lock(records_mutex_);
    if (recording_) {
        upload_records_.push_back({++record_sequence_, symbol, offset, bytes});
    }
}

// Takes `records_mutex_` while `mutex_` is held, so code holding `records_mutex_` must not go on
// to lock `mutex_`.
void SimGpuMachine::record_upload_locked(DevicePtr address, size_t bytes) {
    const Device* d = current_locked();
    if (!d) {
        return;
    }
    for (const auto& [symbol, start] : d->symbols) {
        const size_t size = device_symbol_info(symbol).bytes;
        // Compares by subtraction so that no sum can overflow. In a variable of 64 bytes, a copy
        // at offset 48 is recorded with 16 bytes but not with 17.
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

int SimGpuMachine::device_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(devices_.size());
}

// Returns a copy, so later changes by the management backend do not show in it. An unknown ordinal
// yields a default configuration, not an error.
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
        // The comparison adds 1 for device memory and 0 for symbols and registrations, which share
        // the table.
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

// Null on a machine without GPUs, where device 0 does not exist either.
SimGpuMachine::Device* SimGpuMachine::current_locked() {
    auto it = current_.find(std::this_thread::get_id());
    // A thread that never chose a device works on device 0.
    return device_locked(it == current_.end() ? 0 : it->second);
}

// Rounds the size up to whole alignment units and leaves one more unit unused behind it, so
// running slightly past a range hits no neighbour. With a unit of A, sizes 1 and A both advance
// the next address by 2A, and A + 1 advances it by 3A. A size of zero still advances by A, which
// keeps start addresses distinct.
DevicePtr SimGpuMachine::reserve_addresses(size_t bytes) {
    const DevicePtr start = next_address_;
    const DevicePtr span = (bytes + kDeviceAddressAlign - 1) / kDeviceAddressAlign;
    next_address_ += (span + 1) * kDeviceAddressAlign;
    return start;
}

const SimGpuMachine::Range* SimGpuMachine::range_of(DevicePtr address, DevicePtr* start) const {
    // `upper_bound` gives the first range starting above the address, so the one before it is the
    // sole candidate, as ranges do not overlap. For a range of 0x100 bytes at 0x1000, 0x10ff is
    // found and 0x1100 is not. `start` is written only on success.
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
    // `range_of` has shown that the offset is below the range's size, so the subtraction cannot
    // wrap. At offset 60 of 100 bytes, 40 bytes fit and 41 give null.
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
    // A variable registered with a size other than the expected one counts as missing, since
    // bounds checks elsewhere use the expected size.
    const DeviceImageVariable* variable = device_image_variable(symbol);
    if (!variable || variable->bytes != device_symbol_info(symbol).bytes) {
        return 0;
    }
    const DevicePtr start = reserve_addresses(variable->bytes);
    // The last member, `owned`, is null because the storage belongs to the device image and must
    // not be freed with the range. The ordinal comes from the device's position in `devices_`.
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

// The calling thread's own error comes first; the one from stream work, shared by all threads, is
// used only if the thread has none. With 1 recorded for the thread and 14 for a stream, the result
// is 1. Reading clears what was stored.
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

// Work for the default stream runs on the calling thread after all other streams have drained,
// with no lock taken here still held. For an unknown stream the work is dropped without running.
// `streams_mutex_` stays held during the push so that the stream cannot leave the table in
// between.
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
    // The worker and synchronising hosts wait on the same condition, so waking a single waiter
    // could pick the wrong one.
    s.changed.notify_all();
    return true;
}

// The word must change before the announcement, because a woken warp compares it with the value it
// saw earlier.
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
    // An empty queue is not enough: the last item is popped before it runs, and `busy` covers that
    // time.
    s->changed.wait(stream_lock, [s] { return s->work.empty() && !s->busy; });
    return true;
}

// Must not be reached from work running on a stream: that stream stays busy until the work
// returns, so the wait would never end. The pointers are collected first so that `streams_mutex_`
// is free during the waits and other threads can still queue work.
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
        // Popping and setting `busy` happen under one lock, so a waiter cannot see an idle stream
        // in between. The lock is then released so that hosts can queue more while the work runs.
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

// The flag is set under the mutex; otherwise the worker could test its condition, miss the
// notification and sleep on, leaving the join stuck.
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

// The machine must be owned by a shared_ptr before its backends are requested. The device services
// get a bare pointer, which does not keep the machine alive; the backends do.
std::shared_ptr<SimGpuMachine> install(std::vector<GpuConfig> gpus) {
    auto machine = std::make_shared<SimGpuMachine>(std::move(gpus));
    DeviceServices::serve(machine.get());
    set_gpu_runtime(machine->runtime());
    set_gpu_management(machine->management());
    return machine;
}

}  // namespace sim::gpu
