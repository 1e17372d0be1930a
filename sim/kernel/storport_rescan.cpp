// The storage port driver's bus rescans: after a miniport reports a bus
// change, the port asks every target and unit for INQUIRY data, starts the
// units that answer and were not known, removes those that no longer answer,
// and tells the user-mode side of both. Rescans run one at a time, and an
// adapter's removal waits for one under way.
#include <condition_variable>
#include <set>
#include <vector>

#include "sim/common/wait.h"
#include "sim/kernel/internal.h"
#include "sim/kernel/storport_adapter.h"
#include "sim/kernel/storport_host.h"

namespace sim::kernel::storport {

namespace {

std::condition_variable_any g_rescan_done;

// The adapter numbered `number`, counted as being rescanned; null when it is
// gone or being removed.
Adapter* begin_rescan(unsigned number) {
    std::lock_guard lock(g_mutex);
    Adapter* adapter = adapter_numbered(number);
    if (adapter == nullptr || adapter->removing) {
        return nullptr;
    }
    ++adapter->rescans_running;
    return adapter;
}

void end_rescan(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    --adapter->rescans_running;
    g_rescan_done.notify_all();
}

}  // namespace

// Keeps rescans away from an adapter about to be removed, and waits for one
// under way (on a worker thread) to end.
void stop_rescans(Adapter* adapter) {
    std::unique_lock lock(g_mutex);
    adapter->removing = true;
    g_rescan_done.wait(lock, [&] { return adapter->rescans_running == 0; });
}

namespace {

constexpr UCHAR kInquiry = 0x12;
constexpr UCHAR kServiceActionIn16 = 0x9E;
constexpr UCHAR kReadCapacity16 = 0x10;

void rescan(Adapter* adapter) {
    const UCHAR targets = adapter->config.MaximumNumberOfTargets;
    const UCHAR luns = adapter->config.MaximumNumberOfLogicalUnits;
    std::set<Unit> present;
    for (UCHAR target = 0; target < targets; ++target) {
        for (UCHAR lun = 0; lun < luns; ++lun) {
            UCHAR inquiry[96] = {};
            const UCHAR status = send_scsi(adapter, target, lun, {kInquiry, 0, 0, 0, 96, 0},
                                           inquiry, sizeof inquiry);
            if (status == SRB_STATUS_SUCCESS) {
                present.insert(Unit{target, lun});
            }
        }
    }
    std::set<Unit> known;
    {
        std::lock_guard lock(g_mutex);
        known = adapter->units;
    }
    const UnitHook hook = unit_hook();
    for (const Unit& unit : known) {
        if (present.count(unit) == 0) {
            // The unit's disk goes before the miniport hears of the removal.
            if (hook) {
                hook(adapter, unit, false);
            }
            STOR_ADDR_BTL8 address{};
            address.Type = STORAGE_ADDRESS_TYPE_BTL8;
            address.AddressLength = 4;
            address.Target = unit.target;
            address.Lun = unit.lun;
            unit_control(adapter, ScsiUnitRemove, &address);
        }
    }
    std::vector<Unit> started;
    for (const Unit& unit : present) {
        if (known.count(unit) == 0 &&
            unit_start(adapter, unit.target, unit.lun) == ScsiUnitControlSuccess) {
            started.push_back(unit);
            {
                std::lock_guard lock(g_mutex);
                adapter->unit_limits[unit] = adapter->config.MaximumTransferLength;
            }
            std::vector<UCHAR> cdb(16, 0);
            cdb[0] = kServiceActionIn16;
            cdb[1] = kReadCapacity16;
            cdb[13] = 32;
            UCHAR capacity[32] = {};
            send_scsi(adapter, unit.target, unit.lun, cdb, capacity, sizeof capacity);
        }
    }
    {
        std::lock_guard lock(g_mutex);
        adapter->units = present;
        ++adapter->rescans;
    }
    if (hook) {
        for (const Unit& unit : started) {
            hook(adapter, unit, true);
        }
    }
}

// Rescans run one at a time, as the system's Plug and Play manager runs its
// bus enumerations: work items run side by side on the worker pool, and two
// rescans of one adapter that overlapped could each take the other's view of
// which units are known, so that an older one removes a unit a newer one
// just started. Guarded by sim::wait_mutex(); waited on as a key of its own.
bool g_rescan_under_way = false;
size_t g_rescans_waiting = 0;

}  // namespace

void rescan_in_turn(unsigned number) {
    {
        std::unique_lock lock(sim::wait_mutex());
        ++g_rescans_waiting;
        sim::wait_locked(lock, &g_rescan_under_way, [] { return !g_rescan_under_way; },
                         std::nullopt);
        --g_rescans_waiting;
        g_rescan_under_way = true;
    }
    if (Adapter* current = begin_rescan(number)) {
        rescan(current);
        end_rescan(current);
    }
    std::lock_guard lock(sim::wait_mutex());
    g_rescan_under_way = false;
    sim::wake_locked(&g_rescan_under_way);
}

std::vector<Unit> units(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return std::vector<Unit>(adapter->units.begin(), adapter->units.end());
}

size_t rescan_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->rescans;
}

size_t rescans_waiting_for_turn() {
    std::lock_guard lock(sim::wait_mutex());
    return g_rescans_waiting;
}

size_t bus_change_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->bus_changes;
}

ULONG unit_max_transfer(Adapter* adapter, UCHAR target, UCHAR lun) {
    std::lock_guard lock(g_mutex);
    auto it = adapter->unit_limits.find(Unit{target, lun});
    return it == adapter->unit_limits.end() ? 0 : it->second;
}

}  // namespace sim::kernel::storport
