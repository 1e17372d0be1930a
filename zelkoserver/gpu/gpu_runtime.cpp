#include "zelkoserver/gpu/gpu_runtime.h"

#include <mutex>
#include <stdexcept>

namespace {

std::mutex g_mutex;
std::shared_ptr<GpuRuntime> g_runtime;
std::shared_ptr<GpuManagement> g_management;

}  // namespace

void set_gpu_runtime(std::shared_ptr<GpuRuntime> runtime) {
    std::lock_guard lock(g_mutex);
    g_runtime = std::move(runtime);
}

void set_gpu_management(std::shared_ptr<GpuManagement> management) {
    std::lock_guard lock(g_mutex);
    g_management = std::move(management);
}

std::shared_ptr<GpuRuntime> gpu_runtime() {
    std::lock_guard lock(g_mutex);
    if (!g_runtime) {
        throw std::logic_error("no GPU runtime installed");
    }
    return g_runtime;
}

std::shared_ptr<GpuManagement> gpu_management() {
    std::lock_guard lock(g_mutex);
    if (!g_management) {
        throw std::logic_error("no GPU management installed");
    }
    return g_management;
}
