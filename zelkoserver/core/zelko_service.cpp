#include "zelkoserver/core/zelko_service.h"

#include <utility>

#include <spdlog/spdlog.h>

#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/gpu/gpu_runtime.h"
#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/state/resource_update_notifier.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"

namespace {

constexpr int kTargetMajor = 8;
constexpr int kTargetMinor = 6;

}  // namespace

int choose_gpu_ordinal() {
    auto runtime = gpu_runtime();
    GpuProperties properties;
    // Ordinals are dense: the first one the runtime does not know ends the list.
    for (int ordinal = 0; runtime->get_device_properties(ordinal, properties) == 0; ++ordinal) {
        if (properties.major == kTargetMajor && properties.minor == kTargetMinor) {
            return ordinal;
        }
    }
    return 0;
}

ZelkoService::ZelkoService(std::shared_ptr<ZelkoHandle> kernel_handle_in,
                           std::shared_ptr<ZelkoConfig> config_in,
                           std::shared_ptr<ResourceUpdateNotifier> notifier_in, int cpu_count_in)
    : teardown_cleaner(std::make_unique<ShutdownCleaner>()),
      led_manager(ZelkoLedManager::get_instance(kernel_handle_in)),
      kernel_handle(std::move(kernel_handle_in)),
      config(std::move(config_in)),
      notifier(std::move(notifier_in)),
      cpu_count(cpu_count_in),
      gpu_sync(std::make_shared<GpuThreadSync>()) {
    subscription_on = config && config->subscription_enabled();
}

ZelkoService::~ZelkoService() {
    if (worker_thread.joinable()) {
        worker_running = false;
        worker_thread.join();
    }
    if (gpu_thread.joinable()) {
        // Stop joins the GPU thread; one still here is parked after an
        // assertion and never leaves its cycle on its own. It co-owns the
        // GPU mutex, both conditions and its cycle's objects, so it may
        // outlive us; the closed kick condition has it end without touching
        // the engine again.
        spdlog::warn("gpu thread parked after a GPU assertion; left running");
        gpu_thread.detach();
        gpu_sync->kick_cond.close();
    }
    // The release steps reset members (the GPU resources before the DMA
    // space, that before the device), so they run while every member still
    // lives; the members then go in reverse order of declaration.
    teardown_cleaner.reset();
}

ZelkoService::LockedState::LockedState(ZelkoService& service, std::unique_lock<std::mutex> lock)
    : pd_map(service.pd_map),
      dg_map(service.dg_map),
      reinit_pds(service.reinit_pds),
      detached_pds(service.detached_pds),
      cached_vds_by_cache_id(service.cached_vds_by_cache_id),
      cache_vds_by_vd_id(service.cache_vds_by_vd_id),
      pending_dg_destroys(service.pending_dg_destroys),
      vd_clean_pending(service.vd_clean_pending),
      vd_write_back_pending(service.vd_write_back_pending),
      lock_(std::move(lock)) {}

ZelkoService::LockedState ZelkoService::lock_state() {
    return LockedState(*this, std::unique_lock(core_mutex));
}

std::optional<ZelkoService::LockedState> ZelkoService::try_lock_state() {
    std::unique_lock lock(core_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return std::nullopt;
    }
    return LockedState(*this, std::move(lock));
}

grpc::Status ZelkoService::readiness_gate() const {
    if (mcdm_reboot_needed) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, kMcdmRebootText);
    }
    if (hags_reboot_needed) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, kHagsRebootText);
    }
    if (!service_ready) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, kNotActivatedText);
    }
    return grpc::Status::OK;
}

grpc::Status ZelkoService::run_operation(Frame frame, const std::function<grpc::Status()>& body) {
    std::lock_guard lock(core_mutex);
    if (frame == Frame::lock_gate) {
        if (grpc::Status gate = readiness_gate(); !gate.ok()) {
            return gate;
        }
    }
    return body();
}

void ZelkoService::save_and_notify() {
    config->save(&pd_map);
    notifier->push_changes({zkapi::ZELKO_PD, zkapi::ZELKO_DG, zkapi::ZELKO_VD, zkapi::ZELKO_CC});
}
