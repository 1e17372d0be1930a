// Registry tunables, read once per adapter set-up. An absent value keeps the
// default; a present one is brought into its range.
#include "virtport.h"

namespace virtport {
namespace {

bool ReadDword(VirtportAdapter* adapter, const char* name, ULONG* value) {
    ULONG data = 0;
    ULONG length = sizeof(data);
    if (!StorPortRegistryRead(adapter, reinterpret_cast<PUCHAR>(const_cast<char*>(name)), TRUE,
                              MINIPORT_REG_DWORD, reinterpret_cast<PUCHAR>(&data), &length)) {
        return false;
    }
    *value = data;
    return true;
}

ULONG Clamp(ULONG value, ULONG low, ULONG high) {
    return value < low ? low : (value > high ? high : value);
}

constexpr LONGLONG kHundredNsPerMs = 10000;

}  // namespace

void ReadTunables(VirtportAdapter* adapter) {
    ULONG value = 0;

    adapter->vraid_enabled = 1;
    if (ReadDword(adapter, "ENABLE_VRAID", &value)) {
        adapter->vraid_enabled = value != 0 ? 1 : 0;
    }
    adapter->vraid_limit = 32;
    if (ReadDword(adapter, "VRAID_LIMIT", &value)) {
        adapter->vraid_limit = value;
    }
    adapter->counter_limit = 2240;
    if (ReadDword(adapter, "COUNTER_LIMIT", &value)) {
        adapter->counter_limit = Clamp(value, 1280, 2560);
    }
    // IRQ_STEP_LIMIT only counts together with CQE_STEP_LIMIT; with the
    // latter alone the notification-driven step is half the timer-driven one.
    adapter->cqe_step_limit = 64;
    adapter->irq_step_limit = 32;
    if (ReadDword(adapter, "CQE_STEP_LIMIT", &value)) {
        adapter->cqe_step_limit = Clamp(value, 32, 256);
        if (ReadDword(adapter, "IRQ_STEP_LIMIT", &value)) {
            adapter->irq_step_limit = Clamp(value, 8, 64);
        } else {
            adapter->irq_step_limit = adapter->cqe_step_limit / 2;
        }
    }
    adapter->retry_interval = 60000;
    if (ReadDword(adapter, "RETRY_INTERVAL", &value)) {
        const ULONG ms = value == 0 ? 1 : (value > 50 ? 50 : value);
        adapter->retry_interval = ms * kHundredNsPerMs;
    }
    adapter->adaptive_mode = 1;
    if (ReadDword(adapter, "ADAPTIVE_MODE", &value)) {
        adapter->adaptive_mode = value > 0 ? 1 : 0;
    }
    adapter->busy_io_step = 1;
    if (ReadDword(adapter, "BUSY_IO_STEP", &value)) {
        adapter->busy_io_step = Clamp(value, 1, 10);
    }
    adapter->busy_period = 20000;
    if (ReadDword(adapter, "BUSY_INTERVAL", &value)) {
        adapter->busy_period = Clamp(value, 5000, 20000);
    }
    ULONG idle_ms = 2;
    if (ReadDword(adapter, "IDLE_TOLERANCE", &value)) {
        idle_ms = Clamp(value, 2, 10);
    }
    adapter->idle_period = idle_ms * kHundredNsPerMs;
    adapter->timer_resolution = 0;
    if (ReadDword(adapter, "TIMER_RESOLUTION", &value) && value != 0) {
        // 0 keeps its meaning "leave the system's resolution alone".
        ULONG maximum = 0;
        ULONG minimum = 0;
        ULONG current = 0;
        ExQueryTimerResolution(&maximum, &minimum, &current);
        adapter->timer_resolution = Clamp(value, minimum, maximum);
    }
    adapter->test_info = 0;
    if (ReadDword(adapter, "ENABLE_TEST_INFO", &value)) {
        adapter->test_info = value != 0 ? 1 : 0;
    }

    adapter->idle_no_wake_tolerance = 60000;
    const LONG counter_start = adapter->test_info ? 0 : static_cast<LONG>(0xFFFFFFFF);
    adapter->submitted_count = counter_start;
    adapter->direct_read_count = counter_start;
}

}  // namespace virtport
