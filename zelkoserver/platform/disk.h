#pragma once
// What the service makes Windows do with a disk: find and open the mounted
// volumes on it, lock and dismount them, set and clear the offline and
// read-only disk attributes (never persisted across a reboot), test whether a
// disk carries a mounted volume, and read or write it at byte offsets.
//
// The paths are opened verbatim with the narrow open call ("\\.\PHYSICALDRIVE"
// paths or device interface paths). Callers serialise operations on one disk.
#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

// The mounted volumes with an extent on the disk, each opened for reading.
// The caller closes every handle.
std::vector<HANDLE> open_disk_volumes(HANDLE disk);
void lock_and_dismount_volume(HANDLE volume);
// Sets (or clears) the attributes of `mask`; whether Windows accepted it.
bool set_disk_attributes(HANDLE disk, uint64_t mask, bool set);

// Each answers 0; -11 when the disk cannot be opened; -5 when an attribute
// request failed (every step is still carried out).
int set_disk_offline(const std::string& path, bool set);
int set_disk_readonly(const std::string& path, bool set);

// Whether a mounted volume of the system has an extent on the disk. A disk
// whose number cannot be read counts as carrying one, so that callers do not
// take it as a free member drive.
bool disk_has_volume(const std::string& path);

// Reads or writes `length` bytes at byte `offset`. Transfers go to the disk in
// whole 4096-byte units: a range that does not cover whole units is moved
// through a bounce buffer, and a partial write reads the units it touches
// first so that the bytes around the range stay as they were. Answers 0, -13
// (cannot open) or -5 (seek, transfer or a transfer too long for one call).
int disk_rw(const std::string& path, void* buffer, uint64_t offset, uint64_t length, bool read);
