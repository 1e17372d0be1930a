#include "zelkoserver/service/device_events.h"

#include "zelkoserver/service/console_device_events.h"

#include <spdlog/spdlog.h>

namespace {

constexpr DWORD kPowerSuspend = 4;
constexpr DWORD kPowerResumeSuspend = 7;

}  // namespace

bool RegisterDeviceEvents(const std::shared_ptr<ZelkoHandle>&) {
    return true;
}

void unregister_device_events() {}

void HandleDeviceEvent(DWORD, LPVOID) {}

void HandlePowerEvent(DWORD event_type, LPVOID) {
    if (event_type == kPowerSuspend) {
        spdlog::debug("HandlePowerEvent PBT_APMSUSPEND");
    } else if (event_type == kPowerResumeSuspend) {
        spdlog::debug("HandlePowerEvent PBT_APMRESUMESUSPEND");
    }
}

void start_console_device_events(const std::shared_ptr<ZelkoHandle>&) {}

void stop_console_device_events() {}
