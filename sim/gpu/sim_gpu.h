#pragma once
// The simulated GPUs of the machine and the two backends over them: the
// device runtime (`GpuRuntime`) and the management library (`GpuManagement`).
//
// Device addresses are not host addresses. Device memory, the device image's
// variables and host memory registered for the device each get an address in
// a range of their own (non-canonical on x86-64, so using one as a host
// pointer faults at once), and every call that takes a device address looks it
// up in the table of ranges: a host pointer where a device address belongs is
// refused, and so is a device address where host memory belongs.
//
// Copies check both sides before they touch a byte: a device address must lie
// with the whole range inside one live range (an allocation, a symbol, mapped
// host memory), a host pointer must not be a device address, a symbol range
// must end inside the symbol; anything else is refused and writes nothing.
// The device image's variables are backed by the image's own storage (as the
// image registered it), so the device code reads what the host uploads.
//
// Streams run their work in order on a thread of their own; the default
// stream (0) runs it at once. Work that fails on a stream is reported by the
// next `get_last_error`.
//
// Kernels: a launch runs every warp of the grid on a host thread of its own
// (a simulated thread of the clock), with the warp's context and its block's
// dynamic shared buffer; the launch is work of its stream, which ends when
// every warp has returned, so a stream synchronisation joins the kernel.
// In the round-robin run mode the warps of a launch take turns on the
// stream's one thread instead, each on a stack of its own: a warp runs until
// it ends a loop of a persistent kernel, backs off idle or spins on a lock,
// then the next one runs, always in the same order (a round). A warp that
// backed off idle takes no turn until its back-off has passed, as a sleeping
// warp on the device; a round in which no warp had work sleeps until the
// first back-off ends. In both modes the warps' sleeps have a timer slack of
// 1 us (the kernel's default, 50 us, would stretch every short back-off).
// Wakes, in both modes: a back-off longer than 20 us is a real-time wait
// that also ends when a word the warp watches (zk_watch: its doorbells and the completion entries
// at its heads) no longer holds the value the warp saw, as told by the
// writer (sim/common/memory_watch.h: the kernel's interlocked doorbell
// stores, the drive controllers' completion entries), or when the machine
// rouses its warps (a host thread synchronising with a stream, which it does
// after a kick on the IPC page). A warp that was woken takes its turn in the
// next round. A shorter back-off is a plain sleep: the warp looks again
// soon anyway. Neither a back-off nor a wake moves the simulated clock.
// The mode is the machine's (`set_run_mode`); a new machine takes it from
// the environment variable ZELKO_SIM_GPU_RUN_MODE ("round_robin", else
// threaded).
// Refused: a kernel the image did not register, a GPU whose compute
// capability is not 8.6 (the image holds machine code for 8.6 only), a block
// above the kernel's bound, dynamic shared memory above the kernel's maximum.
// Device time is the substitutes' clock. An address the device code cannot
// translate is an error of the running work (kIllegalAddress). Test hooks per
// warp (kernel, block, warp): stall its heartbeat, make it call gpu_die, count
// its loops; for all warps: hold their back-offs until a wake.
//
// Faults on purpose: every call of the runtime first asks `sim::Faults` under
// the name "gpu.<operation>", every call of the management backend under
// "gpu_management.<operation>" (operation = the interface's method name, e.g.
// "gpu.host_register", "gpu_management.get_clock"); an armed call fails with
// the armed code and changes nothing.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/gpu/gpu_config.h"
#include "zelkoserver/gpu/device/zk_port.h"
#include "zelkoserver/gpu/gpu_runtime.h"

namespace sim::gpu {

// Error codes of the simulated runtime.
enum RuntimeError : int {
    kInvalidValue = 1,
    kOutOfMemory = 2,
    kNoDevice = 3,
    kInvalidDevice = 4,
    kInvalidSymbol = 5,
    kHostMemoryAlreadyRegistered = 6,
    kHostMemoryNotRegistered = 7,
    kNotSupported = 8,
    kNotMapped = 9,
    kInvalidHandle = 10,
    kLaunchOutOfResources = 11,
    kInvalidDeviceFunction = 12,
    kNoKernelImage = 13,
    kIllegalAddress = 14,
};

// Error codes of the simulated management library.
enum ManagementError : int {
    kMgmtInvalidArgument = 1,
    kMgmtNotFound = 2,
    kMgmtNotSupported = 3,
};

enum class RunMode { threaded, round_robin };

class SimGpuMachine : public std::enable_shared_from_this<SimGpuMachine> {
  public:
    explicit SimGpuMachine(std::vector<GpuConfig> gpus);
    ~SimGpuMachine();
    SimGpuMachine(const SimGpuMachine&) = delete;
    SimGpuMachine& operator=(const SimGpuMachine&) = delete;

    // Backends over this machine; they keep it alive.
    std::shared_ptr<GpuRuntime> runtime();
    std::shared_ptr<GpuManagement> management();

    int device_count() const;
    // The machine description of a GPU as it is now (the management backend
    // changes compute mode, driver model and clocks).
    GpuConfig config(int ordinal) const;

    // Inspection for tests: what is still held.
    size_t live_registrations() const;
    size_t live_allocations() const;  // device memory from mem_alloc
    size_t live_streams() const;      // created and not destroyed
    int primary_ctx_refs(int ordinal) const;
    unsigned device_flags(int ordinal) const;
    size_t stack_limit(int ordinal) const;
    std::optional<std::pair<unsigned, unsigned>> locked_clocks(int ordinal) const;

    // Host memory behind `bytes` bytes at a device address, or null when the
    // range is not wholly inside one mapped range.
    void* host_address(DevicePtr address, size_t bytes) const;

    // How later launches run their warps.
    void set_run_mode(RunMode mode) { run_mode_.store(mode); }
    RunMode run_mode() const { return run_mode_.load(); }

    // Kernels, for tests. Hooks apply to every later launch of the kernel
    // and to the running one.
    void stall_heartbeat(DeviceKernel kernel, unsigned block, unsigned warp, bool stalled = true);
    // The warp calls gpu_die(code) once, in its next loop.
    void make_warp_die(DeviceKernel kernel, unsigned block, unsigned warp, int code);
    // Loop iterations of the warp, over every launch.
    uint64_t warp_loops(DeviceKernel kernel, unsigned block, unsigned warp);
    // Launches that were accepted, and warps running now.
    uint64_t launches(DeviceKernel kernel) const;
    size_t running_warps() const;
    // Untranslatable addresses met by device code since the machine was made.
    uint64_t bad_addresses() const;
    // Idle back-offs. While held, a warp's back-off has no time limit: it
    // ends only when a word the warp watches changes, so a test sees that a
    // store woke the warp. Letting go makes every warp look again.
    void hold_backoffs(bool held);
    bool backoffs_held() const { return backoffs_held_.load(); }
    // Warps in a back-off now.
    size_t warps_backing_off() const { return backing_off_.load(); }

    // Records of what the runtime was asked to do, for tests that check what
    // a caller launched and uploaded, and in which order. Off until turned
    // on (a long-running machine would keep them forever); turning it on
    // again keeps what was recorded. One sequence numbers all three kinds.
    //   - every accepted launch: kernel, grid, block, dynamic shared bytes,
    //     and what the launch hook took from it;
    //   - every accepted host-to-device copy into a variable of the device
    //     image (by address or by symbol, synchronous or queued): the
    //     variable, the offset in it and the bytes;
    //   - every unregistration of host memory, with the warps running then.
    struct LaunchRecord {
        uint64_t sequence = 0;
        DeviceKernel kernel{};
        unsigned grid = 0;
        unsigned block = 0;
        size_t shared_bytes = 0;
        std::vector<std::byte> taken;
    };
    struct UploadRecord {
        uint64_t sequence = 0;
        DeviceSymbol symbol{};
        size_t offset = 0;
        size_t bytes = 0;
    };
    struct UnregisterRecord {
        uint64_t sequence = 0;
        const void* host = nullptr;
        size_t running_warps = 0;
    };
    // Called on the launching thread while an accepted launch is made, with
    // the launch's argument pointers (valid only during the call): what it
    // returns is kept as the record's `taken` (e.g. an argument, or host
    // memory the kernels are about to read).
    using LaunchHook = std::function<std::vector<std::byte>(DeviceKernel, void** args)>;
    void record_activity(bool on, LaunchHook hook = nullptr);
    std::vector<LaunchRecord> launch_records() const;
    std::vector<UploadRecord> upload_records() const;
    std::vector<UnregisterRecord> unregister_records() const;

  private:
    friend class SimRuntime;
    friend struct DeviceServices;
    friend class SimManagement;

    enum class RangeKind { allocation, symbol, registration };
    struct Range {
        RangeKind kind;
        int device;  // ordinal whose memory holds it (-1: host memory)
        size_t bytes;
        std::byte* host;                     // where the bytes live
        std::unique_ptr<std::byte[]> owned;  // device memory and symbols
    };
    struct Registration {
        size_t bytes;
        unsigned flags;
        DevicePtr device;
    };
    struct Device {
        GpuConfig config;
        unsigned flags = 0;
        int ctx_refs = 0;
        size_t stack_limit = 0;
        uint64_t memory_used = 0;
        std::map<DeviceSymbol, DevicePtr> symbols;
        struct KernelState {
            int max_dynamic_shared = -1;  // -1: the device's default per block
            int carveout = -1;
        };
        std::map<DeviceKernel, KernelState> kernels;
        std::optional<std::pair<unsigned, unsigned>> locked_clocks;
    };

    // One stream: its worker thread runs the queued work in order.
    struct Stream {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::function<void()>> work;
        bool busy = false;
        bool stopping = false;
        std::thread thread;
    };

    Device* device_locked(int ordinal);
    const Device* device_locked(int ordinal) const;
    Device* current_locked();
    DevicePtr reserve_addresses(size_t bytes);
    const Range* range_of(DevicePtr address, DevicePtr* start) const;
    // Host view of [address, address + bytes) when wholly inside one range.
    std::byte* device_bytes_locked(DevicePtr address, size_t bytes) const;
    // The symbol's device address on the current device, made on first use;
    // 0 when the image did not register it.
    DevicePtr symbol_locked(DeviceSymbol symbol);
    void record_error(int code);
    void record_device_error(int code);
    int take_last_error();
    // Queues work on a stream, or runs it at once on the default stream;
    // false for an unknown stream.
    bool enqueue(GpuStream stream, std::function<void()> work);
    bool synchronize(GpuStream stream);
    void synchronize_all();
    // Makes every backing-off warp look at memory again.
    void rouse_warps();
    static void run_stream(Stream* stream);
    // Lets the stream finish its queued work, then ends its thread.
    static void stop_stream(Stream& stream);

    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    std::map<std::thread::id, int> current_;
    std::map<DevicePtr, Range> ranges_;                // by device start address
    std::map<uintptr_t, Registration> registrations_;  // by host start address
    DevicePtr next_address_;

    // Test hooks and counters of the kernels.
    ZkWarpControl* warp_control(DeviceKernel kernel, unsigned block, unsigned warp);
    mutable std::mutex kernels_mutex_;
    std::map<std::tuple<DeviceKernel, unsigned, unsigned>, std::unique_ptr<ZkWarpControl>>
        warp_controls_;
    std::map<DeviceKernel, uint64_t> launches_;
    std::atomic<size_t> running_warps_{0};
    std::atomic<RunMode> run_mode_{RunMode::threaded};
    std::atomic<uint64_t> bad_addresses_{0};
    // Every warp watches this word from the start of each loop: a change
    // ends every back-off (rouse_warps).
    alignas(4) uint32_t rouse_ = 0;
    std::atomic<bool> backoffs_held_{false};
    std::atomic<size_t> backing_off_{0};

    // The records (see record_activity).
    void record_launch(DeviceKernel kernel, unsigned grid, unsigned block, size_t shared_bytes,
                       void** args);
    // A copy of `bytes` to `address` on the current device, when the range
    // lies in one of the image's variables; called with mutex_ held.
    void record_upload_locked(DevicePtr address, size_t bytes);
    void record_upload(DeviceSymbol symbol, size_t offset, size_t bytes);
    void record_unregister(const void* host);
    mutable std::mutex records_mutex_;
    bool recording_ = false;
    LaunchHook launch_hook_;
    uint64_t record_sequence_ = 0;
    std::vector<LaunchRecord> launch_records_;
    std::vector<UploadRecord> upload_records_;
    std::vector<UnregisterRecord> unregister_records_;

    mutable std::mutex streams_mutex_;  // guards streams_ and next_stream_; taken before mutex_
    std::map<uintptr_t, std::unique_ptr<Stream>> streams_;
    uintptr_t next_stream_ = 1;

    std::mutex errors_mutex_;
    std::map<std::thread::id, int> last_error_;
    int device_error_ = 0;  // of work that failed on a stream
};

// Builds a machine with these GPUs (an empty list: a machine without GPU) and
// installs its backends as the process's GPU runtime and management library.
std::shared_ptr<SimGpuMachine> install(std::vector<GpuConfig> gpus = {default_gpu()});

}  // namespace sim::gpu
