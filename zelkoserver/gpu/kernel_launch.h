#pragma once
// One launch cycle of the GPU thread: the persistent kernels launched,
// supervised and stopped.
//
// A cycle goes: checks -> IPC page prepared -> two streams and the printf
// ring -> the three initialisation kernels (stream 1, then synchronised) ->
// the primary kernel (stream 1) and the secondary kernel (stream 2) ->
// acknowledged -> supervised every 500 ms -> on a kick: stopped and released;
// on an assertion: parked.
//
// Every early end acknowledges the kick, so the kicking operation returns;
// one that comes after the streams exist also stops whatever was launched
// (launched_version moved away from kick_count while both streams are
// synchronised, then put back) and frees the streams and the ring, so no
// kernel or stream outlives its cycle. A parked GPU thread waits on the kick
// condition in 60 s steps and acknowledges every kick without launching.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/gpu_condition.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/gpu/gpu_device_memory.h"

// Primary blocks for a GPU with `sm_count` multiprocessors: min(SMs - 3, 3);
// not positive with 3 SMs or fewer.
int primary_block_count(int sm_count);

// Runs one cycle on the GPU thread, with the GPU mutex held through `lock`
// (released only inside the waits).
void gpu_run_kernels(const std::shared_ptr<GPUDevice>& gpu, std::unique_lock<std::mutex>& lock,
                     GpuCondition& kick, GpuCondition& acknowledge,
                     const GPUDeviceMemory& ipc_page, uint32_t cpu_count, int min_queue_length,
                     const std::set<int>& changed_queue_pairs);

// Ages the heartbeat stamps of the P primary blocks and of the secondary
// kernel: a cleared stamp is re-armed with `now`; a stamp left standing is
// reported at 3 s, every 10 s up to a minute, every 10 minutes up to an hour
// and hourly after.
void gpu_watchdog_check(IPCPage* page, uint32_t now, int primary_blocks);

// Follows a throttling GPU down: a clock reading below the locked limit (and
// at least 465 MHz) locks the clock 15 MHz below it.
void gpu_thermal_step(GPUDevice& gpu);
// The locked clock limit in MHz (1740 until the GPU throttles).
uint32_t gpu_locked_clock_limit();
