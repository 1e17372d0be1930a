#pragma once
// The host's side of the IPC page (layout: device/shared_records.h). The page
// is shared with running kernels and the kernel driver, so every word the
// other side may touch is read and written as one aligned atomic access; the
// launch handshake (`kick_count`, `launched_version`) with release stores and
// acquire loads.
//
// Handshake: idle (launched_version == kick_count) -> kicked (kick_count one
// ahead; the running kernels see it and end) -> committed (the GPU thread
// copies the staged group table over the live one and sets launched_version
// = kick_count, then launches).
#include <atomic>
#include <cstdint>

#include "zelkoserver/gpu/device/shared_records.h"

template <class T>
T ipc_load(T& field, std::memory_order order = std::memory_order_relaxed) {
    return std::atomic_ref<T>(field).load(order);
}
template <class T>
void ipc_store(T& field, T value, std::memory_order order = std::memory_order_relaxed) {
    std::atomic_ref<T>(field).store(value, order);
}

// Engine start: every byte 0 except `bg_dg`, which is -1 (no background task).
void ipc_reset(IPCPage& page);
// Before the GPU thread starts: no assertion pending or reported.
void ipc_clear_assert(IPCPage& page);
// The kick: `kick_count` one ahead, which ends the running kernels.
void ipc_kick(IPCPage& page);
// The commit before a launch, while no kernel runs: answers the groups that
// become active (bit g: live member count 0, staged not), copies the staged
// table over the live one, then publishes launched_version = kick_count.
uint32_t ipc_commit(IPCPage& page);
// The kernels run while launched_version equals kick_count and no assertion
// is pending or reported.
bool ipc_kernels_may_run(IPCPage& page);
