#pragma once
// What travels back from the kernels outside the IPC page: the printf ring of
// the current launch cycle (read after an assertion), and the three device
// pools copied for the diagnostic report. The consistency-check event list is
// GPUDevice's (fetch_event_list, clear_event_list).
//
// The ring: records of 256 bytes in a 65,536-byte device buffer. A record's
// header is u16 magic 0xC811, u16 offset of its format, u16 block, u16
// thread; from byte 8 the arguments, each an i32 length, 4 bytes of padding
// and the value padded to 8 bytes; the format stored like an argument at its
// offset. Format offset 0: the record overflowed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zelkoserver/gpu/gpu_runtime.h"

inline constexpr uint32_t kPrintfRingBytes = 65536;
inline constexpr uint32_t kPrintfRecordBytes = 256;
inline constexpr uint16_t kPrintfRecordMagic = 0xC811;

// Layout of the diagnostic pool buffer.
inline constexpr size_t kDiagPoolBytes = 140525600;
inline constexpr size_t kDiagRaidPoolUsedOffset = 0;
inline constexpr size_t kDiagRaidCmdPoolOffset = 8;
inline constexpr size_t kDiagPjobPoolOffset = 4210696;

// The ring of the current cycle, as the launch cycle keeps it: its device
// address and the host's last-read position. Set when the cycle creates the
// ring, forgotten when it frees it. Touched by the GPU thread and, after an
// assertion (while that thread is parked), by the diagnostic report.
void set_printf_ring(DevicePtr start);
void forget_printf_ring();
std::optional<DevicePtr> printf_ring_start();

// One line from one record, the way C printf would expand the device's
// format with the record's arguments; nothing when the record ends its
// region (no magic, or a format offset of 256 or more). Every read stays
// inside the record: an argument past its end, or longer than 256 bytes, ends
// the line with "Corrupt printf buffer data - aborting". Text arguments stop
// at their length or a NUL; widths and precisions are capped; the device's
// text is never used as a format itself, so a "%n" prints as text.
std::optional<std::string> format_printf_record(const uint8_t* record);

// Logs the ring's unread lines at error level (after an assertion).
void gpu_print_assert_info();
// Copies raid_pool_used, raid_cmd_pool and pjob_pool into `buffer`
// (kDiagPoolBytes, zero-filled by the caller): 0 or -1.
int gpu_copy_diag_pools(uint8_t* buffer);
