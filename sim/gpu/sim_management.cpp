// The management library backend over the simulated GPUs (GpuManagement):
// devices by UUID, compute mode, clocks and the driver model. Every call
// first asks its fault point "gpu_management.<operation>".
#include <cstdio>
#include <memory>
#include <string>

#include "sim/common/faults.h"
#include "sim/gpu/internal.h"
#include "sim/gpu/sim_gpu.h"

namespace sim::gpu {

namespace {

// Answers management calls by reading and changing the machine's device entries under its
// `mutex_`. A caller first turns a UUID into a handle, matched as text in the form built here,
// then passes the handle to the other calls, where `device_of` maps it back to an entry. Those
// calls check the handle before they write, so a refused one changes nothing. The state is shared
// with the machine's own inspection methods, which see a change at once.
std::string uuid_text(const std::array<uint8_t, 16>& uuid) {
    std::string text = "GPU-";
    // Two hex digits and the terminating zero.
    char hex[3];
    for (size_t i = 0; i < uuid.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits. Bytes 00 to
        // 0f become GPU-00010203-0405-0607-0809-0a0b0c0d0e0f.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        std::snprintf(hex, sizeof(hex), "%02x", uuid[i]);
        text += hex;
    }
    return text;
}

}  // namespace

// The management library over the simulated machine. A managed device's
// value is its ordinal plus one, so that zero never names a device.
class SimManagement : public GpuManagement {
  public:
    explicit SimManagement(std::shared_ptr<SimGpuMachine> machine) : m_(std::move(machine)) {}

    int device_by_uuid(const std::string& uuid, ManagedGpu& device) override {
        SIM_GPU_MGMT_FAULT("device_by_uuid");
        std::lock_guard lock(m_->mutex_);
        for (size_t i = 0; i < m_->devices_.size(); ++i) {
            // The whole text must match, with the prefix and lower-case digits. If two GPUs share
            // a UUID, the lower ordinal wins; without a match `device` is left as it was.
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
        // Reached only for a value outside the enumeration; `mhz` is then untouched.
        return kMgmtInvalidArgument;
    }

    // Equal bounds are accepted and pin the clock. After locking 1200 to 1500, `get_clock` reports
    // 1200 for both graphics and SM, while the memory clock keeps its value. The earlier clock
    // values are overwritten, not saved.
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

    // Afterwards `get_driver_model` reports the old model as current and the new one as pending.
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

    // These codes overlap with those of the runtime: 2 is "Not Found" here but out of memory
    // there, so a code must be read by the backend that returned it. An unlisted code such as 9
    // gives "Unknown Error 9".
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
    // The caller must hold `mutex_` for as long as it uses the result. With two GPUs, handles 1
    // and 2 map to entries 0 and 1, while 0 and 3 give null.
    SimGpuMachine::Device* device_of(ManagedGpu device) {
        if (device.value == 0 || device.value > m_->devices_.size()) {
            return nullptr;
        }
        return &m_->devices_[device.value - 1];
    }

    std::shared_ptr<SimGpuMachine> m_;
};

// Requires a machine already owned by a shared_ptr, otherwise `shared_from_this` throws. Each call
// makes a new backend, but all of them work on the same device state.
std::shared_ptr<GpuManagement> SimGpuMachine::management() {
    return std::make_shared<SimManagement>(shared_from_this());
}

}  // namespace sim::gpu
