/*
 * Adapts the storage port's calls to the bridge's plain types, casting the opaque adapter pointer
 * back to storport::Adapter on the way in. Hooks are wrapped in lambdas that gather the adapter's
 * names before calling the user's hook. Service requests are also journalled under one mutex, and
 * a serial ties each completion to its entry. SCSI commands go out asynchronously, and the caller
 * blocks on a future.
 */
#include "sim/kernel/bridge.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <mutex>

#include "sim/kernel/storport_host.h"

namespace sim::kernel::bridge {

// An empty hook is passed on as null, because wrapped in the lambda it would look set and calling
// it would throw std::bad_function_call.
void set_adapter_hook(AdapterHook hook) {
    if (!hook) {
        storport::set_interface_hook(nullptr);
        return;
    }
    storport::set_interface_hook([hook](storport::Adapter* adapter, bool added) {
        hook(AdapterInfo{adapter, storport::driver_name(adapter), storport::instance_id(adapter)},
             added);
    });
}

namespace {

std::mutex g_journal_mutex;
// Entries are appended singly and removed all together, so the entry at index i has serial
// g_journal_first + i.
std::vector<ServiceRequestRecord> g_journal;
uint64_t g_journal_first = 0;  // serial of g_journal[0]; requests are numbered from 0

// The header's inner command and the payload it announces, within what came.
ServiceRequestRecord journal_record(void* adapter, const void* buffer, uint32_t input_length) {
    ServiceRequestRecord record{storport::driver_name(static_cast<storport::Adapter*>(adapter)), 0,
                                {}, kServicePending, 0};
    constexpr uint32_t kHeaderBytes = 12;
    if (buffer == nullptr || input_length < kHeaderBytes) {
        return record;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t payload_length = 0;
    std::memcpy(&record.command, bytes + 4, 4);
    std::memcpy(&payload_length, bytes + 8, 4);
    // Caps the announced length: with 20 bytes of input and 100 announced, 8 are kept. The
    // subtraction cannot wrap, since shorter inputs returned above.
    payload_length = std::min(payload_length, input_length - kHeaderBytes);
    record.payload.assign(bytes + kHeaderBytes, bytes + kHeaderBytes + payload_length);
    return record;
}

}  // namespace

void send_service_request(void* adapter, void* buffer, uint32_t input_length,
                          uint32_t output_length, ServiceDone done) {
    uint64_t serial = 0;
    {
        // Recorded before sending, as the completion may run inside the send and the answer may
        // overwrite the input. The lock must end first, because the completion takes it too.
        std::lock_guard lock(g_journal_mutex);
        serial = g_journal_first + g_journal.size();
        g_journal.push_back(journal_record(adapter, buffer, input_length));
    }
    storport::service_request_async(
        static_cast<storport::Adapter*>(adapter), buffer, input_length, output_length,
        [done, serial](NTSTATUS status, ULONG_PTR information) {
            {
                std::lock_guard lock(g_journal_mutex);
                // A clear in between drops the entry.
                if (serial >= g_journal_first && serial - g_journal_first < g_journal.size()) {
                    auto& record = g_journal[serial - g_journal_first];
                    record.status = status;
                    record.information = information;
                }
            }
            // Called outside the lock, so the callback may read the journal or send another
            // request.
            done(status, information);
        });
}

std::vector<ServiceRequestRecord> service_journal() {
    std::lock_guard lock(g_journal_mutex);
    return g_journal;
}

void clear_service_journal() {
    std::lock_guard lock(g_journal_mutex);
    // Serials keep counting across a clear: after serials 0 to 2 the next is 3, so a late
    // completion cannot touch a newer entry.
    g_journal_first += g_journal.size();
    g_journal.clear();
}

void send_device_control(void* adapter, uint32_t code, void* buffer, uint32_t input_length,
                         uint32_t output_length, ServiceDone done) {
    storport::device_control_async(
        static_cast<storport::Adapter*>(adapter), code, buffer, input_length, output_length,
        UserMode, [done](NTSTATUS status, ULONG_PTR information, const std::vector<UCHAR>&) {
            done(status, information);
        });
}

void set_unit_hook(UnitHook hook) {
    if (!hook) {
        storport::set_unit_hook(nullptr);
        return;
    }
    storport::set_unit_hook(
        [hook](storport::Adapter* adapter, const storport::Unit& unit, bool added) {
            hook(UnitInfo{adapter, storport::driver_name(adapter), storport::instance_id(adapter),
                          unit.target, unit.lun,
                          storport::unit_max_transfer(adapter, unit.target, unit.lun)},
                 added);
        });
}

ScsiOutcome execute_scsi(void* adapter, uint8_t target, uint8_t lun,
                         const std::vector<uint8_t>& cdb, void* buffer, uint32_t length) {
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto answer = std::make_shared<std::promise<ScsiOutcome>>();
    auto outcome = answer->get_future();
    const bool started =
        storport::send_scsi_async(static_cast<storport::Adapter*>(adapter), target, lun, cdb,
                                  buffer, length, [answer](const storport::ScsiResult& result) {
                                      answer->set_value({result.srb_status, result.scsi_status,
                                                         result.transferred, result.sense});
                                  });
    // No completion will fill the promise here, so waiting would never end.
    if (!started) {
        return {SRB_STATUS_BUSY, 0, 0, {}};
    }
    return outcome.get();
}

}  // namespace sim::kernel::bridge
