/*
 * Reduces a discovery, and where needed an unlock, to one result code. Both entry points get their
 * client from the same helper, so the lock state is read after a successful discovery and the
 * client is destroyed when the call returns. The causes of failure are told apart in the log, not
 * in the result.
 */
#include "zelkoserver/storage/opal/sed_probes.h"

#include <spdlog/spdlog.h>

#include "zelkoserver/storage/opal/opal_device.h"

namespace {

// The probes' client setting.
constexpr int kOpalOption = 10;
constexpr int kProbeFailed = -13;

// Builds the drive's client and runs its discovery; null (after logging)
// when the discovery fails.
std::unique_ptr<CZelkoOpalDevice> discover(const std::shared_ptr<ZelkoHandle>& handle,
                                           uint32_t drive_id) {
    auto device = std::make_unique<CZelkoOpalDevice>(handle, drive_id, kOpalOption);
    const int result = device->Discovery0();
    if (result != 0) {
        spdlog::error("Try SED Discovery0 failed({})", result);
        return nullptr;
    }
    return device;
}

}  // namespace

int sed_try_discovery0(const std::shared_ptr<ZelkoHandle>& handle, uint32_t drive_id,
                       bool& locked) {
    const auto device = discover(handle, drive_id);
    if (!device) {
        return kProbeFailed;
    }
    locked = device->IsLocked();
    return 0;
}

int sed_unlock_global_range(const std::shared_ptr<ZelkoHandle>& handle, uint32_t drive_id,
                            const std::string& key) {
    const auto device = discover(handle, drive_id);
    if (!device) {
        return kProbeFailed;
    }
    // Leaving here keeps the key from being sent to a drive that does not report itself locked.
    if (!device->IsLocked()) {
        return 0;
    }
    const int result = device->UnlockGlobalRange(key.c_str());
    // Both values must be 0: a call that returns 0 with LastStatus at 0x3F still counts as a
    // failure.
    if (result != 0 || device->LastStatus != 0) {
        spdlog::error("UnlockGlobalRange failed({}) ({})", result, device->LastStatus);
        return kProbeFailed;
    }
    return 0;
}
