// The storage port driver's queued SCSI requests (send_scsi_async): tags per
// unit, the hand-off to the miniport, requests held while a unit or the
// adapter is paused or a bus reset runs, request timeouts and the bus reset
// they cause, BUSY answers sent again, completion, and the miniport's calls
// on its queues (StorPortCompleteRequest, StorPortPauseDevice,
// StorPortResumeDevice, StorPortPause, StorPortResume,
// StorPortSetDeviceQueueDepth) and on a request's buffer
// (StorPortGetOriginalMdl).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "sim/common/faults.h"
#include "sim/kernel/internal.h"
#include "sim/kernel/kernel.h"
#include "sim/kernel/locked_buffers.h"
#include "sim/kernel/storport_adapter.h"
#include "sim/kernel/storport_host.h"

namespace sim::kernel::storport {

// Takes over a request that has already left the pending map and reports its outcome. The values
// are copied into the result first, because the request, its sense buffer and its SRB extension
// are gone by the time the callback runs.
void finish_scsi(std::unique_ptr<PendingScsi> request) {
    ScsiResult result;
    const STORAGE_REQUEST_BLOCK& srb = request->block.srb;
    result.srb_status = srb.SrbStatus;
    result.scsi_status = request->block.scsi.ScsiStatus;
    result.transferred = srb.DataTransferLength;
    result.sense.assign(request->sense, request->sense + sizeof request->sense);
    result.tag = request->tag;
    // The buffer is unlocked before the caller hears of the completion.
    request->locked.unlock();
    // The callback is moved out so the request can be freed before the call. The callback may then
    // reuse the data buffer or send another request without the old one still being alive. An
    // empty callback is skipped.
    ScsiDone done = std::move(request->done);
    request.reset();
    if (done) {
        done(result);
    }
}

namespace {

// A bus reset or an adapter pause holds the requests of every unit, while an entry in the paused
// map holds just that unit's. The callers hold g_mutex, as the answer is out of date once the lock
// is dropped.
bool unit_held(const Adapter* adapter, const Unit& unit) {
    return adapter->resetting || adapter->adapter_paused || adapter->paused.count(unit) != 0;
}

// Declared ahead because the functions form a circle: dispatch_request arms a timer that runs this
// one, which releases held requests, which are dispatched again.
void request_timed_out(unsigned number, PVOID key);

// Hands a started request to the miniport at DISPATCH_LEVEL, or holds it
// while its unit's queue is paused or a bus reset runs.
void dispatch_request(Adapter* adapter, PVOID key) {
    {
        std::lock_guard lock(g_mutex);
        auto it = adapter->pending.find(key);
        // The key can outlive its request. A work item, a retry timer or a release may carry the
        // key of a request that was completed in the meantime, and such a key is dropped here.
        if (it == adapter->pending.end()) {
            return;
        }
        PendingScsi* request = it->second.get();
        if (unit_held(adapter, request->unit)) {
            adapter->held[request->unit].push_back(key);
            return;
        }
        // The timer starts when the request gets past the hold check, so time spent held does not
        // count against it. Each later dispatch, such as a BUSY retry, gets the full timeout
        // again. A timeout of 0 arms no timer.
        if (adapter->request_timeout != 0) {
            const unsigned number = adapter->number;
            detail::arm_timer(request,
                              detail::now_ns() + int64_t(adapter->request_timeout) * 1000000000LL,
                              0, [number, key] { request_timed_out(number, key); });
        }
    }
    // The miniport is called with g_mutex released, because it may call back into functions such
    // as StorPortCompleteRequest that take the lock. The key is the address of the request's SRB,
    // so it is passed on as the SRB. When HwBuildIo returns FALSE, HwStartIo is skipped.
    detail::run_at_irql(DISPATCH_LEVEL, [&] {
        if (adapter->build_io == nullptr || adapter->build_io(adapter->extension, key)) {
            adapter->data.HwStartIo(adapter->extension, key);
        }
    });
}

}  // namespace

// With g_mutex held: the held requests of units whose queues run again are
// started from a work item, in the order they arrived.
void release_held_locked(Adapter* adapter) {
    std::vector<PVOID> controls;
    // Control requests wait only for the adapter as a whole, so a single paused unit does not
    // delay them.
    if (!adapter->adapter_paused && !adapter->resetting) {
        controls.assign(adapter->held_controls.begin(), adapter->held_controls.end());
        adapter->held_controls.clear();
    }
    std::vector<PVOID> ready;
    for (auto it = adapter->held.begin(); it != adapter->held.end();) {
        if (unit_held(adapter, it->first)) {
            ++it;
            continue;
        }
        // Arrival order is kept within a unit. Between units, the order is that of the held map:
        // if unit A holds a1 and a2 and unit B holds b1, the list is a1, a2, b1 even if b1 arrived
        // first.
        ready.insert(ready.end(), it->second.begin(), it->second.end());
        it = adapter->held.erase(it);
    }
    if (ready.empty() && controls.empty()) {
        return;
    }
    const unsigned number = adapter->number;
    // The caller holds g_mutex, and dispatching takes that lock and enters the miniport, so the
    // work is put off. The item carries the adapter's number and looks it up for each key, since
    // the adapter may be gone by then. A queue paused again in between puts its requests back
    // among the held ones.
    detail::queue_work_item([number, controls, ready] {
        for (PVOID key : controls) {
            if (Adapter* current = adapter_numbered(number)) {
                dispatch_control(current, key);
            }
        }
        for (PVOID key : ready) {
            if (Adapter* current = adapter_numbered(number)) {
                dispatch_request(current, key);
            }
        }
    });
}

namespace {

// A request outlived its timeout: the port holds every unit's requests,
// asks the miniport to reset the bus, then lets the queues run again.
void request_timed_out(unsigned number, PVOID key) {
    Adapter* adapter = adapter_numbered(number);
    if (adapter == nullptr) {
        return;
    }
    {
        std::lock_guard lock(g_mutex);
        // A request that has completed needs no reset, and a timeout that fires during a reset
        // does not start a second one. Several requests that expire together therefore cause one
        // reset while it runs.
        if (adapter->pending.count(key) == 0 || adapter->resetting) {
            return;
        }
        adapter->resetting = true;
        ++adapter->bus_resets;
    }
    // The flag set above holds new dispatches while the miniport works without the lock, which
    // lets it complete requests from inside the reset. The request that timed out is not ended
    // here; it stays pending until something completes it.
    if (adapter->data.HwResetBus != nullptr) {
        detail::run_at_irql(DISPATCH_LEVEL,
                            [&] { adapter->data.HwResetBus(adapter->extension, 0); });
    }
    std::lock_guard lock(g_mutex);
    adapter->resetting = false;
    release_held_locked(adapter);
}

}  // namespace

// With g_mutex held: a request the port stops running loses its timer and
// its place among the held requests.
void forget_request(Adapter* adapter, PVOID key, PendingScsi* request) {
    // The timers are keyed by the PendingScsi pointer, while the pending and held containers use
    // the SRB address. The caller still has to remove the pending entry and free the tag. A unit's
    // list may be left empty, which releases nothing and counts as zero.
    detail::disarm_timer(request);
    auto it = adapter->held.find(request->unit);
    if (it != adapter->held.end()) {
        std::erase(it->second, key);
    }
}

// With g_mutex held: a BUSY answer is sent again after the adapter's delay,
// as long as the request has retries left.
bool retry_busy_locked(Adapter* adapter, PVOID key, PendingScsi* request) {
    // The mask drops the two top bits, which are flags beside the status code, so a BUSY status
    // with either flag set still matches. With busy_retries at 3, the tries counted as 0, 1 and 2
    // are sent again and the fourth BUSY answer returns false, making four sends in all.
    if ((request->block.srb.SrbStatus & 0x3F) != SRB_STATUS_BUSY ||
        request->busy_tries >= adapter->busy_retries) {
        return false;
    }
    ++request->busy_tries;
    const unsigned number = adapter->number;
    // The request keeps its place in the pending map and its tag during the delay. The callback
    // looks up both adapter and request again, since either may be gone when it fires.
    detail::arm_timer(request, detail::now_ns() + adapter->busy_delay_ns, 0, [number, key] {
        Adapter* current = adapter_numbered(number);
        if (current == nullptr) {
            return;
        }
        {
            std::lock_guard lock(g_mutex);
            auto it = current->pending.find(key);
            if (it == current->pending.end()) {
                return;
            }
            PendingScsi& again = *it->second;
            again.block.srb.SrbStatus = SRB_STATUS_PENDING;
            // The miniport reports the bytes moved in this same field, so the full length has to
            // be restored before the next try. Status and sense are cleared for the same reason:
            // nothing of the BUSY answer may show in the final result.
            again.block.srb.DataTransferLength = again.length;
            again.block.scsi.ScsiStatus = 0;
            std::memset(again.sense, 0, sizeof again.sense);
        }
        dispatch_request(current, key);
    });
    return true;
}

// Returns false, without ever calling the callback, when the miniport has no HwStartIo, when the
// asked tag is out of range or in use, or when the unit has no free tag. Otherwise the outcome
// comes through the callback, which can run before this function returns if the miniport ends the
// request inside HwStartIo. The buffer must stay valid until then.
bool send_scsi_async(Adapter* adapter, UCHAR target, UCHAR lun, const std::vector<UCHAR>& cdb,
                     void* buffer, ULONG length, ScsiDone done, std::optional<ULONG> tag) {
    if (adapter->data.HwStartIo == nullptr) {
        return false;
    }
    auto request = std::make_unique<PendingScsi>();
    request->unit = Unit{target, lun};
    {
        std::lock_guard lock(g_mutex);
        auto& used = adapter->tags_in_use[request->unit];
        // Tags run from 0 to limit - 1, and a configured maximum of 0 still allows one request at
        // a time. With a limit of 4 and tags 0, 1 and 3 in use, the search below picks 2; with all
        // four in use it stops at 4 and the send is refused.
        const ULONG limit = adapter->config.MaxIOsPerLun != 0 ? adapter->config.MaxIOsPerLun : 1;
        if (tag) {
            if (*tag >= limit || used.count(*tag) != 0) {
                return false;
            }
            request->tag = *tag;
        } else {
            ULONG free = 0;
            while (free < limit && used.count(free) != 0) {
                ++free;
            }
            if (free == limit) {
                return false;
            }
            request->tag = free;
        }
        // The tag is reserved under the same lock as the search, so two sends at once cannot
        // choose the same one.
        used.insert(request->tag);
    }
    request->done = std::move(done);
    request->srb_extension.assign(adapter->data.SrbExtensionSize, 0);
    PendingScsi::Block& block = request->block;
    STORAGE_REQUEST_BLOCK& srb = block.srb;
    srb.Length = sizeof(STORAGE_REQUEST_BLOCK);
    srb.Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    srb.Signature = SRB_SIGNATURE;
    srb.SrbLength = sizeof(PendingScsi::Block);
    srb.SrbFunction = SRB_FUNCTION_EXECUTE_SCSI;
    srb.AddressOffset = offsetof(PendingScsi::Block, address);
    srb.NumSrbExData = 1;
    srb.SrbExDataOffset[0] = offsetof(PendingScsi::Block, scsi);
    srb.DataBuffer = buffer;
    srb.DataTransferLength = length;
    srb.RequestTag = request->tag;
    srb.MiniportContext = request->srb_extension.empty() ? nullptr : request->srb_extension.data();
    block.address.Type = STORAGE_ADDRESS_TYPE_BTL8;
    block.address.AddressLength = 4;
    block.address.Target = target;
    block.address.Lun = lun;
    block.scsi.Type = SrbExDataTypeScsiCdb16;
    // Length leaves out the record's own 8-byte header, the Type and Length fields.
    block.scsi.Length = sizeof(SRBEX_DATA_SCSI_CDB16) - 8;
    // A CDB longer than 16 bytes is cut to 16, the size of the record's array; a 10-byte one is
    // copied whole with CdbLength 10.
    block.scsi.CdbLength = static_cast<UCHAR>(std::min<size_t>(cdb.size(), 16));
    std::memcpy(block.scsi.Cdb, cdb.data(), block.scsi.CdbLength);
    block.scsi.SenseInfoBuffer = request->sense;
    block.scsi.SenseInfoBufferLength = sizeof request->sense;
    // The port locks the buffer for the request's lifetime, as it would map
    // it for DMA.
    request->locked = sim::kernel::LockedBuffer(buffer, length);
    // Kept apart from the SRB because a BUSY retry needs the original length after the miniport
    // has overwritten DataTransferLength.
    request->length = length;
    // The SRB lies inside the heap-allocated request, so its address stays the same when the
    // owning pointer moves into the map. The references taken above remain valid too.
    PVOID key = &srb;
    {
        std::lock_guard lock(g_mutex);
        // The request must be in the map before it is dispatched, as dispatch_request ignores keys
        // it does not find there.
        adapter->pending[key] = std::move(request);
    }
    dispatch_request(adapter, key);
    return true;
}

// The depth last set by StorPortSetDeviceQueueDepth, or 0 if none was set. Tags in send_scsi_async
// are limited by MaxIOsPerLun, not by this value.
ULONG device_queue_depth(Adapter* adapter, UCHAR target, UCHAR lun) {
    std::lock_guard lock(g_mutex);
    auto it = adapter->queue_depths.find(Unit{target, lun});
    return it == adapter->queue_depths.end() ? 0 : it->second;
}

size_t pending_request_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->pending.size();
}

// Applies from the next dispatch on; timers already armed keep their old due time. Zero turns
// timeouts off.
void set_request_timeout(Adapter* adapter, ULONG seconds) {
    std::lock_guard lock(g_mutex);
    adapter->request_timeout = seconds;
}

void set_busy_retries(Adapter* adapter, ULONG count, std::chrono::nanoseconds delay) {
    std::lock_guard lock(g_mutex);
    adapter->busy_retries = count;
    adapter->busy_delay_ns = delay.count();
}

size_t bus_reset_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->bus_resets;
}

// Adds up the held SCSI requests of all units. Held control requests are kept in a list of their
// own and are not counted.
size_t held_request_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    size_t count = 0;
    for (const auto& [unit, keys] : adapter->held) {
        count += keys.size();
    }
    return count;
}

// Looks at the unit's own pause only, so it is false for a unit that is held just by an adapter
// pause or a bus reset.
bool unit_paused(Adapter* adapter, UCHAR target, UCHAR lun) {
    std::lock_guard lock(g_mutex);
    return adapter->paused.count(Unit{target, lun}) != 0;
}

std::vector<CompleteRequestCall> complete_request_calls(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->completes;
}

std::vector<DeviceQueueCall> device_queue_calls(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->queue_calls;
}

size_t pause_count(Adapter* adapter) {
    std::lock_guard lock(g_mutex);
    return adapter->pauses;
}

}  // namespace sim::kernel::storport

using namespace sim::kernel;
using namespace sim::kernel::storport;

void StorPortCompleteRequest(PVOID device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun,
                             UCHAR srb_status) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return;
    }
    // Every running request of the named units ends with the status (0xFF
    // names every target or lun).
    std::vector<std::unique_ptr<PendingScsi>> finished;
    {
        std::lock_guard lock(g_mutex);
        adapter->completes.push_back(CompleteRequestCall{path_id, target_id, lun, srb_status});
        // The search covers the whole pending map, so requests still held or waiting for a BUSY
        // retry end as well. Target 2 with lun 0xFF ends the requests of every lun on target 2.
        // The path is recorded but not compared.
        for (auto it = adapter->pending.begin(); it != adapter->pending.end();) {
            const Unit unit = it->second->unit;
            if ((target_id == 0xFF || target_id == unit.target) &&
                (lun == 0xFF || lun == unit.lun)) {
                it->second->block.srb.SrbStatus = srb_status;
                // The timer, the held entry and the tag are dealt with while the map still owns
                // the request; after the move below, it->second is empty.
                forget_request(adapter, it->first, it->second.get());
                adapter->tags_in_use[unit].erase(it->second->tag);
                finished.push_back(std::move(it->second));
                it = adapter->pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The callbacks run after the lock is released and the tags are free, so one of them can send
    // a new request to the same unit.
    for (auto& request : finished) {
        finish_scsi(std::move(request));
    }
}

BOOLEAN StorPortSetDeviceQueueDepth(PVOID device_extension, UCHAR, UCHAR target_id, UCHAR lun,
                                    ULONG depth) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    adapter->queue_depths[Unit{target_id, lun}] = depth;
    return TRUE;
}

BOOLEAN StorPortPauseDevice(PVOID device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun,
                            ULONG timeout) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    adapter->queue_calls.push_back(DeviceQueueCall{true, path_id, target_id, lun, timeout});
    // The queue resumes by itself once the timeout (seconds) has passed.
    const Unit unit{target_id, lun};
    // The presence of the map entry is what marks the unit as paused. Its one-byte allocation only
    // provides a unique address to key the timer, and pausing a paused unit uses the same key
    // again with the new timeout.
    auto& key = adapter->paused[unit];
    if (!key) {
        key = std::make_unique<char>();
    }
    const unsigned number = adapter->number;
    // The cast comes before the multiplication because a 32-bit product would overflow at 5
    // seconds.
    detail::arm_timer(key.get(), detail::now_ns() + int64_t(timeout) * 1000000000LL, 0,
                      [number, unit] {
                          Adapter* current = adapter_numbered(number);
                          if (current == nullptr) {
                              return;
                          }
                          std::lock_guard inner(g_mutex);
                          current->paused.erase(unit);
                          // Requests stay held if the adapter is paused or resetting; ending that
                          // state releases them later.
                          release_held_locked(current);
                      });
    return TRUE;
}

BOOLEAN StorPortResumeDevice(PVOID device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    adapter->queue_calls.push_back(DeviceQueueCall{false, path_id, target_id, lun, 0});
    auto it = adapter->paused.find(Unit{target_id, lun});
    if (it != adapter->paused.end()) {
        // The timer is disarmed while its key still exists, as erasing the entry frees the
        // allocation whose address is the key.
        detail::disarm_timer(it->second.get());
        adapter->paused.erase(it);
        release_held_locked(adapter);
    }
    return TRUE;
}

BOOLEAN StorPortPause(PVOID device_extension, ULONG timeout) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    ++adapter->pauses;
    adapter->adapter_paused = true;
    // The adapter resumes by itself once the timeout (seconds) has passed;
    // the sum saturates, so the largest timeout means "until resumed".
    const int64_t now = detail::now_ns();
    // The largest ULONG timeout gives about 4.29e18 ns, which is below INT64_MAX at about 9.22e18,
    // so only adding the current time could overflow. The next line compares with the room left
    // rather than adding first.
    const int64_t span = int64_t(timeout) * 1000000000LL;
    const int64_t due = span > INT64_MAX - now ? INT64_MAX : now + span;
    const unsigned number = adapter->number;
    // All adapter pauses share one timer key. A pause holds back requests not yet dispatched;
    // those already handed to the miniport go on running.
    detail::arm_timer(adapter->adapter_pause_key.get(), due, 0, [number] {
        Adapter* current = adapter_numbered(number);
        if (current == nullptr) {
            return;
        }
        std::lock_guard inner(g_mutex);
        current->adapter_paused = false;
        release_held_locked(current);
    });
    return TRUE;
}

ULONG StorPortGetOriginalMdl(PVOID device_extension, PVOID srb, PVOID* mdl) {
    if (mdl == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    *mdl = nullptr;
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr || srb == nullptr) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    PVOID buffer = SrbGetDataBuffer(srb);
    const ULONG length = SrbGetDataTransferLength(srb);
    if (buffer == nullptr || length == 0) {
        return STOR_STATUS_INVALID_PARAMETER;
    }
    // The injected failure is tried after the argument checks, so calls with bad arguments do not
    // reach it.
    if (sim::Faults::hit("StorPortGetOriginalMdl")) {
        return STOR_STATUS_INSUFFICIENT_RESOURCES;
    }
    std::lock_guard lock(g_mutex);
    // The MDL is built at the first call for an SRB and handed out again on later ones. The
    // adapter's map owns it, so the miniport must not free it.
    std::unique_ptr<MDL>& entry = adapter->mdls[srb];
    if (!entry) {
        // The buffer as the port locked and mapped it for the request.
        const auto address = reinterpret_cast<ULONG_PTR>(buffer);
        entry = std::make_unique<MDL>();
        entry->Size = sizeof(MDL);
        entry->MdlFlags = MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA;
        entry->MappedSystemVa = buffer;
        // An MDL describes a buffer by its page and the offset into it. With 4096-byte pages,
        // address 0x12345 gives StartVa 0x12000 and ByteOffset 0x345.
        entry->StartVa = reinterpret_cast<PVOID>(address & ~ULONG_PTR{4095});
        entry->ByteOffset = static_cast<ULONG>(address & 4095);
        entry->ByteCount = length;
    }
    *mdl = entry.get();
    return STOR_STATUS_SUCCESS;
}

BOOLEAN StorPortResume(PVOID device_extension) {
    Adapter* adapter = adapter_of(device_extension);
    if (adapter == nullptr) {
        return FALSE;
    }
    std::lock_guard lock(g_mutex);
    ++adapter->resumes;
    // A resume without a pause is counted but changes nothing else. Units paused on their own stay
    // paused, and their requests stay held.
    if (adapter->adapter_paused) {
        detail::disarm_timer(adapter->adapter_pause_key.get());
        adapter->adapter_paused = false;
        release_held_locked(adapter);
    }
    return TRUE;
}
