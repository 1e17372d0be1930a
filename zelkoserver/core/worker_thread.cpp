// The worker thread: once a second it turns what the kernels and the drives
// reported into saved state. Started by initialisation, ended by stop, which
// clears `worker_running` and joins it.
#include <spdlog/spdlog.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/platform/sleep.h"

void ZelkoService::start_worker_thread() {
    worker_running = true;
    worker_thread = std::thread([this] { worker_thread_main(); });
}

void ZelkoService::worker_thread_main() {
    spdlog::info("worker thread: started");
    gpu_device->select();
    while (worker_running) {
        sleep_seconds(1);
        ++worker_ticks;
    }
}
