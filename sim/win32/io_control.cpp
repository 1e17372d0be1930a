#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/win32/device.h"
#include "sim/win32/event_object.h"
#include "sim/win32/file_object.h"
#include "win32/ioapiset.h"
#include "win32/synchapi.h"

namespace sim::win32 {
namespace {

// Overlapped requests still in flight, by their OVERLAPPED record, so that
// GetOverlappedResult can wait on a request whose caller gave no event.
std::mutex g_inflight_mutex;
std::map<const OVERLAPPED*, std::weak_ptr<IoRequest>>& inflight() {
    static std::map<const OVERLAPPED*, std::weak_ptr<IoRequest>> table;
    return table;
}

void track(OVERLAPPED* overlapped, const std::shared_ptr<IoRequest>& request) {
    std::lock_guard lock(g_inflight_mutex);
    inflight()[overlapped] = request;
}

void untrack(const OVERLAPPED* overlapped, const IoRequest* request) {
    std::lock_guard lock(g_inflight_mutex);
    auto it = inflight().find(overlapped);
    if (it != inflight().end()) {
        auto held = it->second.lock();
        if (!held || held.get() == request) {
            inflight().erase(it);
        }
    }
}

std::shared_ptr<IoRequest> tracked(const OVERLAPPED* overlapped) {
    std::lock_guard lock(g_inflight_mutex);
    auto it = inflight().find(overlapped);
    return it == inflight().end() ? nullptr : it->second.lock();
}

// The OVERLAPPED fields are written by the completing thread and read by the
// caller's thread without a common lock.
NTSTATUS load_status(OVERLAPPED* overlapped) {
    return static_cast<NTSTATUS>(
        std::atomic_ref<ULONG_PTR>(overlapped->Internal).load(std::memory_order_acquire));
}

// Sets the last error for a finished request and answers the Win32 boolean.
BOOL finish(NTSTATUS status) {
    if (NT_SUCCESS(status)) {
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
}

}  // namespace

IoRequest::IoRequest(DWORD code, const void* input, DWORD input_length, void* output,
                     DWORD output_length, OVERLAPPED* overlapped)
    : code_(code),
      input_length_(input != nullptr ? input_length : 0),
      output_length_(output != nullptr ? output_length : 0),
      output_(output),
      overlapped_(overlapped),
      buffer_(std::max(input_length_, output_length_), 0) {
    if (input_length_ > 0) {
        std::memcpy(buffer_.data(), input, input_length_);
    }
}

void IoRequest::mark_pending() {
    std::lock_guard lock(mutex_);
    pending_ = true;
}

bool IoRequest::marked_pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

bool IoRequest::complete(NTSTATUS status, size_t information) {
    if (status == STATUS_PENDING) {
        return false;  // not an ending
    }
    HANDLE event = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (done_) {
            return false;
        }
        DWORD copied = 0;
        if (!NT_ERROR(status)) {
            copied = static_cast<DWORD>(std::min<size_t>(information, output_length_));
            if (copied > 0) {
                std::memcpy(output_, buffer_.data(), copied);
            }
        }
        status_ = status;
        information_ = copied;
        if (overlapped_ != nullptr) {
            std::atomic_ref<ULONG_PTR>(overlapped_->InternalHigh)
                .store(copied, std::memory_order_relaxed);
            std::atomic_ref<ULONG_PTR>(overlapped_->Internal)
                .store(static_cast<ULONG_PTR>(static_cast<uint32_t>(status)),
                       std::memory_order_release);
            event = overlapped_->hEvent;
        }
        done_ = true;
    }
    if (overlapped_ != nullptr) {
        untrack(overlapped_, this);
    }
    if (event != nullptr) {
        signal_event(event);
    }
    done_cv_.notify_all();
    return true;
}

bool IoRequest::completed() const {
    std::lock_guard lock(mutex_);
    return done_;
}

void IoRequest::wait() const {
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [this] { return done_; });
}

NTSTATUS IoRequest::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

DWORD IoRequest::information() const {
    std::lock_guard lock(mutex_);
    return information_;
}

void Device::io_control(const std::shared_ptr<IoRequest>& request) {
    request->complete(STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace sim::win32

DWORD RtlNtStatusToDosError(NTSTATUS status) {
    struct Row {
        NTSTATUS status;
        DWORD error;
    };
    // The documented platform mapping of the words our drivers and the
    // kernel substitute answer.
    static constexpr Row table[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
        {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_MORE_PROCESSING_REQUIRED, ERROR_MORE_DATA},
        {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        {STATUS_NOT_MAPPED_VIEW, ERROR_INVALID_ADDRESS},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
        {STATUS_NOT_LOCKED, ERROR_NOT_LOCKED},
        {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
        {STATUS_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD},
        {STATUS_INVALID_ACL, ERROR_INVALID_ACL},
        {STATUS_PROCEDURE_NOT_FOUND, ERROR_PROC_NOT_FOUND},
        {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
        {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        {STATUS_MEDIA_WRITE_PROTECTED, ERROR_WRITE_PROTECT},
        {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
        {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
        {STATUS_INVALID_PARAMETER_1, ERROR_INVALID_PARAMETER},
        {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        {STATUS_INVALID_ADDRESS, ERROR_UNEXP_NET_ERR},
        {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
        {STATUS_IO_DEVICE_ERROR, ERROR_IO_DEVICE},
        {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
        {STATUS_RESOURCE_NOT_OWNED, ERROR_NOT_OWNER},
    };
    for (const auto& row : table) {
        if (row.status == status) {
            return row.error;
        }
    }
    return ERROR_MR_MID_NOT_FOUND;
}

using sim::win32::FileObject;
using sim::win32::IoRequest;

BOOL DeviceIoControl(HANDLE device, DWORD io_control_code, LPVOID in_buffer, DWORD in_buffer_size,
                     LPVOID out_buffer, DWORD out_buffer_size, LPDWORD bytes_returned,
                     LPOVERLAPPED overlapped) {
    if (bytes_returned != nullptr) {
        *bytes_returned = 0;
    }
    if (auto fault = sim::Faults::hit("DeviceIoControl")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    auto file = sim::win32::lookup_handle_as<FileObject>(device);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!file->is_device()) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    const bool asynchronous = file->overlapped() && overlapped != nullptr;
    if (overlapped != nullptr) {
        overlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
        overlapped->InternalHigh = 0;
        if (overlapped->hEvent != nullptr) {
            ResetEvent(overlapped->hEvent);
        }
    }
    auto request = std::make_shared<IoRequest>(io_control_code, in_buffer, in_buffer_size,
                                               out_buffer, out_buffer_size, overlapped);
    if (asynchronous) {
        sim::win32::track(overlapped, request);
    }
    {
        // The drivers run the request on this thread until it is pending or
        // done: time waits for that work as for any thread of the machine.
        const sim::Clock::Call call;
        file->device()->io_control(request);
    }

    if (request->marked_pending() || !request->completed()) {
        if (asynchronous) {
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        request->wait();
    }
    if (bytes_returned != nullptr) {
        *bytes_returned = request->information();
    }
    return sim::win32::finish(request->status());
}

BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytes_transferred,
                         BOOL wait) {
    if (auto fault = sim::Faults::hit("GetOverlappedResult")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    if (!sim::win32::lookup_handle_as<FileObject>(file) || overlapped == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    NTSTATUS status = sim::win32::load_status(overlapped);
    if (status == STATUS_PENDING) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        if (overlapped->hEvent != nullptr) {
            if (WaitForSingleObject(overlapped->hEvent, INFINITE) != WAIT_OBJECT_0) {
                return FALSE;
            }
        } else if (auto request = sim::win32::tracked(overlapped)) {
            request->wait();
        }
        status = sim::win32::load_status(overlapped);
    }
    if (bytes_transferred != nullptr) {
        *bytes_transferred = static_cast<DWORD>(
            std::atomic_ref<ULONG_PTR>(overlapped->InternalHigh).load(std::memory_order_relaxed));
    }
    return sim::win32::finish(status);
}
