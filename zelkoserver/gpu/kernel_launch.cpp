/*
 * Prepares the IPC page, launches the persistent kernels on two streams, and supervises them with
 * the GPU mutex held except inside the waits. CycleResources records what has been created, so one
 * failure path can undo a launch that stopped at any step. The supervision loop ends on a kick, an
 * assertion or a closed condition. The clock limit lives outside the cycle, so a throttling step
 * carries over to the next launch.
 */
#include "zelkoserver/gpu/kernel_launch.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelkoserver/gpu/device/kernels.h"
#include "zelkoserver/gpu/gpu_diagnostics.h"
#include "zelkoserver/gpu/gpu_resources.h"
#include "zelkoserver/gpu/ipc_page.h"

namespace {

constexpr uint32_t kMaxCpuCount = 128;  // queues of a drive group
constexpr auto kSupervisionTick = std::chrono::milliseconds(500);
constexpr auto kParkStep = std::chrono::milliseconds(60'000);

std::atomic<uint32_t> g_locked_clock_limit{1740};

// Looks at the live table, so a group that is only staged does not count. The plain reads rely on
// no kernel or commit changing the table meanwhile.
bool any_live_group(IPCPage& page) {
    for (const auto& record : page.dgs) {
        if (record[4] != 0) {
            return true;
        }
    }
    return false;
}

// What a cycle holds once it has created it.
struct CycleResources {
    GpuRuntime& rt;
    IPCPage& page;
    GpuStream stream1{};
    GpuStream stream2{};
    // The flags, not the stream handles, tell the release functions what exists.
    bool have_stream1 = false;
    bool have_stream2 = false;
    DevicePtr ring = 0;

    // Stops whatever runs on the streams, then frees streams and ring. The
    // persistent kernels end when launched_version differs from kick_count;
    // the GPU thread holds the GPU mutex, so no kick moves either meanwhile.
    void release_after_failure() {
        const uint64_t version = ipc_load(page.launched_version);
        // With both counters at 7, launched_version becomes 8. The kernels see a mismatch just as
        // after a kick, while kick_count stays untouched.
        ipc_store(page.launched_version, ipc_load(page.kick_count) + 1, std::memory_order_release);
        if (have_stream1) {
            rt.stream_synchronize(stream1);
        }
        if (have_stream2) {
            rt.stream_synchronize(stream2);
        }
        // Put back only after both waits. Restored earlier, the counters would match again and a
        // warp that had not yet looked would keep running.
        ipc_store(page.launched_version, version, std::memory_order_release);
        release();
    }

    void release() {
        if (have_stream1) {
            rt.stream_destroy(stream1);
            have_stream1 = false;
        }
        if (have_stream2) {
            rt.stream_destroy(stream2);
            have_stream2 = false;
        }
        // Zero means no ring was allocated. Setting it back to zero makes a second call harmless,
        // and the host's note of the ring is dropped along with the memory.
        if (ring != 0) {
            rt.mem_free(ring);
            ring = 0;
            forget_printf_ring();
        }
    }
};

// A heartbeat age worth a report: 3 s, then every 10 s up to a minute, every
// 10 minutes up to an hour, then hourly.
bool reportable_age(uint32_t age) {
    // Age 0 would pass the age % 10 test below, so this return is what keeps a freshly armed stamp
    // quiet.
    if (age <= 2) {
        return false;
    }
    // Ages 3, 10, 60, 600, 3000, 3600 and 7200 are reported; 4, 61, 599 and 3601 are not.
    return age == 3 || (age <= 60 && age % 10 == 0) || (age > 60 && age < 3600 && age % 600 == 0) ||
           (age >= 3600 && age % 3600 == 0);
}

void check_stamp(int32_t& stamp, uint32_t now, int kernel, int block, int warp) {
    const auto value = static_cast<uint32_t>(ipc_load(stamp));
    if (value == 0) {
        ipc_store(stamp, static_cast<int32_t>(now));
        return;
    }
    // The age counts from the arming, not from the warp's last clearing: a stamp armed at 1000 and
    // still standing at 1003 gives 3, the first reported age.
    const uint32_t age = now - value;
    if (reportable_age(age)) {
        spdlog::error("GPU Kernel {} Block {} Warp {} no response over {} seconds", kernel, block,
                      warp, age);
    }
}

void report_dma_errors(IPCPage& page) {
    // The counts are left standing, so a drive instance with errors is logged again on later ticks
    // until the counts are zeroed, as happens before the next launch.
    for (uint32_t j = 0; j < kIpcDriveInstances; ++j) {
        if (const int32_t count = ipc_load(page.pd_dma_errors[j]); count != 0) {
            spdlog::error("PDInst[{}] have {} DMA errors", j, count);
        }
    }
}

// Tests the assertion words without the counters, which lets the code after the supervision loop
// tell an assertion from a kick.
bool engine_asserted(IPCPage& page) {
    return ipc_load(page.gpu_assert) != 0 || ipc_load(page.assert_reported) != 0;
}

}  // namespace

// 10 SMs give 3 blocks, 5 give 2, and 3 give 0. The result can be negative, so callers have to
// check it before using it as a grid size.
int primary_block_count(int sm_count) {
    return std::min(sm_count - 3, 3);
}

uint32_t gpu_locked_clock_limit() {
    return g_locked_clock_limit.load();
}

void gpu_thermal_step(GPUDevice& gpu) {
    const uint32_t clock = gpu.get_gpu_clock();
    const uint32_t limit = g_locked_clock_limit.load();
    // With the limit at 1740, a reading of 1700 lowers it to 1685; a later reading of 1690 is no
    // longer below the limit and changes nothing. The lowest reading that acts is 465, which locks
    // 450.
    if (clock != 0 && clock < limit && clock >= 465) {
        const uint32_t lowered = clock - 15;
        g_locked_clock_limit.store(lowered);
        gpu.lock_gpu_clock(lowered);
        spdlog::warn("GPU Thermal Throttled: Under clock to {} MHz", lowered);
    }
}

void gpu_watchdog_check(IPCPage* page, uint32_t now, int primary_blocks) {
    // Stops at the launched blocks because nobody clears the stamps of the others, which would age
    // into false reports. The second bound keeps the index inside the array whatever the caller
    // passes.
    for (int b = 0; b < primary_blocks && b < static_cast<int>(kPrimaryBlocks); ++b) {
        for (int w = 0; w < static_cast<int>(kPrimaryWarps); ++w) {
            check_stamp(page->primary_stamp[b][w], now, 1, b, w);
        }
    }
    for (int b = 0; b < static_cast<int>(kSecondaryBlocks); ++b) {
        for (int w = 0; w < static_cast<int>(kSecondaryWarps); ++w) {
            check_stamp(page->secondary_stamp[b][w], now, 2, b, w);
        }
    }
}

// Expects launched_version to equal kick_count on entry, as ipc_commit leaves them. Otherwise the
// new kernels would see a stop at once and the supervision loop would be skipped.
void gpu_run_kernels(const std::shared_ptr<GPUDevice>& gpu, std::unique_lock<std::mutex>& lock,
                     GpuCondition& kick, GpuCondition& acknowledge,
                     const GPUDeviceMemory& ipc_page, uint32_t cpu_count, int min_queue_length,
                     const std::set<int>& changed_queue_pairs) {
    auto& page = *reinterpret_cast<IPCPage*>(ipc_page.user_address);
    auto rt = gpu_runtime();

    if (cpu_count > kMaxCpuCount) {
        spdlog::error("cpunr({}) > NVMeMaxDGQNR({})", cpu_count, kMaxCpuCount);
        acknowledge.notify_all();
        return;
    }
    // Done before the check for live groups, so changed queue pairs are handled even when nothing
    // gets launched.
    if (gpu_update_nvme_qps(changed_queue_pairs) != 0) {
        acknowledge.notify_all();
        spdlog::error("Failed to update nvme qps");
        return;
    }
    if (!any_live_group(page)) {
        acknowledge.notify_all();
        spdlog::info("No active DGs");
        return;
    }
    const int primary_blocks = primary_block_count(gpu_sm_count());
    if (primary_blocks <= 0) {
        spdlog::error("GPU has {} SMs, too few for the primary grid", gpu_sm_count());
        acknowledge.notify_all();
        return;
    }

    // The IPC page for this launch: every stamp the watchdog will look at
    // armed with now, the flag bytes cleared, P published, DMA counts reset.
    const uint32_t now = wall_clock_seconds();
    // A stamp left from an earlier cycle would look old at the first check: one armed at 1000 and
    // met at 1600 would be reported as 600 seconds without response.
    for (int b = 0; b < primary_blocks; ++b) {
        for (auto& stamp : page.primary_stamp[b]) {
            ipc_store(stamp, static_cast<int32_t>(now));
        }
        ipc_store(page.primary_block_flag[b], uint8_t{0});
    }
    for (auto& block : page.secondary_stamp) {
        for (auto& stamp : block) {
            ipc_store(stamp, static_cast<int32_t>(now));
        }
    }
    for (auto& flag : page.secondary_warp_flag) {
        ipc_store(flag, uint8_t{0});
    }
    ipc_store(page.primary_block_nr, static_cast<int32_t>(primary_blocks));
    for (auto& count : page.pd_dma_errors) {
        ipc_store(count, 0);
    }

    CycleResources cycle{*rt, page};
    // Acknowledges after the release, so the waiting operation is not told to go on while a kernel
    // of this cycle still runs.
    auto end_early = [&](const std::string& message) {
        cycle.release_after_failure();
        acknowledge.notify_all();
        spdlog::error("{}", message);
    };

    if (rt->stream_create(cycle.stream1) != 0) {
        // Nothing exists yet, so this exit skips end_early and leaves launched_version alone.
        acknowledge.notify_all();
        spdlog::error("Failed to create stream 1");
        return;
    }
    cycle.have_stream1 = true;
    if (rt->stream_create(cycle.stream2) != 0) {
        return end_early("Failed to create stream 2");
    }
    cycle.have_stream2 = true;

    DevicePtr ring = 0;
    if (rt->mem_alloc(ring, kPrintfRingBytes) != 0) {
        return end_early("Failed to init cuPrintf");
    }
    // Recorded only after the allocation succeeded, so a failure above leaves zero here and
    // release() frees nothing.
    cycle.ring = ring;
    set_printf_ring(ring);
    const uint32_t ring_length = kPrintfRingBytes;
    // The ring is zeroed before the device learns its address, and the first failing step skips
    // the rest. Both pointers start at the ring's first byte; printfBufferPtr is the one the
    // device advances as it writes records.
    if (rt->memset_device(ring, 0, kPrintfRingBytes) != 0 ||
        rt->memcpy_to_symbol(DeviceSymbol::globalPrintfBuffer, &ring, sizeof(ring)) != 0 ||
        rt->memcpy_to_symbol(DeviceSymbol::printfBufferPtr, &ring, sizeof(ring)) != 0 ||
        rt->memcpy_to_symbol(DeviceSymbol::printfBufferLength, &ring_length, sizeof(ring_length)) !=
            0) {
        return end_early("Failed to init cuPrintf");
    }

    DevicePtr ipc_device = ipc_page.device_address;
    int cpus = static_cast<int>(cpu_count);
    int min_qlen = min_queue_length;
    int p = primary_blocks;
    void* ipc_args[] = {&ipc_device, &cpus};
    void* param_args[] = {&min_qlen, &p};
    rt->launch(DeviceKernel::gpu_ipc_init, kInitGrid, kInitThreads, 0, cycle.stream1, ipc_args);
    rt->launch(DeviceKernel::gpu_param_init, 1, 1, 0, cycle.stream1, param_args);
    rt->launch(DeviceKernel::gpu_state_init, kInitGrid, kInitThreads, 0, cycle.stream1, nullptr);
    // Stream 2 has no order relative to stream 1. Without this wait the secondary kernel could
    // start before the initialisation kernels have finished.
    rt->stream_synchronize(cycle.stream1);

    for (const auto& [kernel, bytes, label] :
         {std::tuple{DeviceKernel::gpu_nvme_main, kPrimarySharedBytes, "primary grid"},
          std::tuple{DeviceKernel::gpu_k2, kSecondarySharedBytes, "secondary grid"}}) {
        // The attribute has to be set before the launch that asks for this much shared memory.
        if (const int rc = gpu_set_kernel_shared_memory(kernel, static_cast<int>(bytes), label);
            rc != 0) {
            return end_early(fmt::format("Set grid attribute Error: {}", rt->error_string(rc)));
        }
    }

    void* primary_args[] = {&min_qlen};
    int rc = rt->launch(DeviceKernel::gpu_nvme_main, static_cast<unsigned>(primary_blocks),
                        kPrimaryThreads, kPrimarySharedBytes, cycle.stream1, primary_args);
    // The last error is fetched whatever launch answered, but it counts only if launch answered 0,
    // so a direct launch error is kept.
    if (const int last = rt->get_last_error(); rc == 0) {
        rc = last;
    }
    if (rc != 0) {
        return end_early(fmt::format("Launch primary grid Error: {}", rt->error_string(rc)));
    }
    void* secondary_args[] = {&cpus};
    // Needs its own stream: queued on stream 1 it would wait for the primary kernel, which runs
    // until it is told to stop.
    rc = rt->launch(DeviceKernel::gpu_k2, kSecondaryGrid, kSecondaryThreads,
                    kSecondarySharedBytes, cycle.stream2, secondary_args);
    if (const int last = rt->get_last_error(); rc == 0) {
        rc = last;
    }
    if (rc != 0) {
        return end_early(fmt::format("Launch secondary grid Error: {}", rt->error_string(rc)));
    }
    acknowledge.notify_all();

    while (ipc_kernels_may_run(page) && !kick.closed()) {
        // The lock is released during this wait, which is when another thread can take the mutex
        // and kick. The checks below run only after a wait that ended without one.
        if (kick.wait_for(lock, kSupervisionTick)) {
            continue;  // a kick: the loop condition ends the supervision
        }
        gpu_watchdog_check(&page, wall_clock_seconds(), primary_blocks);
        gpu_thermal_step(*gpu);
        report_dma_errors(page);
    }
    ipc_store(page.bg_dg, int16_t{-1});

    if (engine_asserted(page)) {
        // Parked for the rest of the run: the ring and the pools stay for
        // the diagnostic report. Kicks are answered, never launched, so an
        // operation that kicks while holding the core mutex returns.
        uint64_t answered = ipc_load(page.kick_count);
        while (!kick.closed()) {
            kick.wait_for(lock, kParkStep);
            const uint64_t kicks = ipc_load(page.kick_count);
            // If answered is 7 and kick_count reads 8, the kick is acknowledged; a timeout that
            // still reads 7 wakes nobody. Several kicks between two looks share one notify_all.
            if (kicks != answered) {
                answered = kicks;
                acknowledge.notify_all();
            }
        }
        // CycleResources has no destructor, so returning here leaves the streams and the ring in
        // place.
        return;
    }

    rt->stream_synchronize(cycle.stream1);
    rt->stream_synchronize(cycle.stream2);
    rt->stream_destroy(cycle.stream1);
    rt->stream_destroy(cycle.stream2);
    // Tells release() that the streams are gone. It then frees only the ring, after the device has
    // finished all work that could write to it.
    cycle.have_stream1 = cycle.have_stream2 = false;
    rt->device_synchronize();
    cycle.release();
}
