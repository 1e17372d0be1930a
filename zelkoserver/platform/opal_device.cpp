#include "zelkoserver/platform/opal_device.h"

#include <mutex>

namespace {

std::mutex g_factory_mutex;
CZelkoOpalDevice::Factory& factory() {
    static CZelkoOpalDevice::Factory installed;
    return installed;
}

}  // namespace

std::unique_ptr<CZelkoOpalDevice> CZelkoOpalDevice::create(
    const std::shared_ptr<ZelkoHandle>& handle, uint32_t drive_id, int option) {
    Factory make;
    {
        std::lock_guard lock(g_factory_mutex);
        make = factory();
    }
    return make ? make(handle, drive_id, option) : nullptr;
}

void CZelkoOpalDevice::set_factory(Factory make) {
    std::lock_guard lock(g_factory_mutex);
    factory() = std::move(make);
}
