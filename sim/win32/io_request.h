#pragma once
// One device I/O control request on its way through a simulated device.
//
// Requests are buffered: the request owns one system buffer of
// max(input length, output length) bytes that starts as a copy of the
// caller's input. The device reads the input there and writes its answer into
// the same buffer; on completion the first `information` bytes (at most the
// output length) are copied to the caller's output buffer. A device that
// answers without touching the buffer therefore echoes the input, as a
// buffered request does on the platform.
//
// Life of a request:
//   created by DeviceIoControl -> handed to Device::io_control -> completed
//   exactly once by `complete`, either inside io_control (completed at once)
//   or later from any thread (pending). A second `complete` is ignored and
//   answers false. A device that returns from io_control without completing
//   has made the request pending: DeviceIoControl then answers ERROR_IO_PENDING
//   on an overlapped handle, or waits for the completion on a synchronous one.
//
// Completion writes the caller's OVERLAPPED record (status and transferred
// count), copies the output, signals the caller's event and wakes waiters.
// As on the platform, the caller's buffers and OVERLAPPED must stay valid
// until the request completes.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "win32/base.h"
#include "win32/fileapi.h"
#include "win32/ntstatus.h"

namespace sim::win32 {

class IoRequest {
  public:
    IoRequest(DWORD code, const void* input, DWORD input_length, void* output, DWORD output_length,
              OVERLAPPED* overlapped);
    IoRequest(const IoRequest&) = delete;
    IoRequest& operator=(const IoRequest&) = delete;

    DWORD code() const { return code_; }
    DWORD input_length() const { return input_length_; }
    DWORD output_length() const { return output_length_; }
    // The system buffer: the input on entry, the answer on completion.
    uint8_t* buffer() { return buffer_.data(); }
    const uint8_t* buffer() const { return buffer_.data(); }
    size_t buffer_size() const { return buffer_.size(); }

    // Declares that the device will complete the request later (from another
    // thread): DeviceIoControl then takes the pending path even when the
    // completion comes before io_control has returned.
    void mark_pending();
    bool marked_pending() const;

    // Ends the request with a status word and the number of output bytes.
    // Warnings (STATUS_BUFFER_OVERFLOW) still copy the output. Any thread may
    // call it; only the first call counts.
    bool complete(NTSTATUS status, size_t information = 0);

    bool completed() const;
    // Blocks until the request is completed.
    void wait() const;
    NTSTATUS status() const;
    DWORD information() const;

  private:
    const DWORD code_;
    const DWORD input_length_;
    const DWORD output_length_;
    void* const output_;
    OVERLAPPED* const overlapped_;
    std::vector<uint8_t> buffer_;

    mutable std::mutex mutex_;
    mutable std::condition_variable done_cv_;
    bool done_ = false;
    bool pending_ = false;
    NTSTATUS status_ = STATUS_PENDING;
    DWORD information_ = 0;
};

}  // namespace sim::win32
