#include "zelkoserver/platform/disk.h"
#include "zelkoserver/platform/error_codes.h"

#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#include <spdlog/spdlog.h>

namespace {

constexpr size_t kVolumeNameSize = 1024;
constexpr size_t kExtentBufferSize = 1024;
constexpr uint64_t kUnit = 4096;
// The largest transfer one ReadFile / WriteFile call carries, in whole units.
constexpr uint64_t kMaxTransfer = 0xFFFFFFFFull / kUnit * kUnit;
constexpr int kLockAttempts = 5;

bool device_number(HANDLE handle, DWORD& number) {
    STORAGE_DEVICE_NUMBER info{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &info, sizeof(info),
                         &returned, nullptr)) {
        return false;
    }
    number = info.DeviceNumber;
    return true;
}

// The disk numbers of the volume's extents; false when the query fails.
bool extent_disks(HANDLE volume, std::vector<DWORD>& disks) {
    alignas(8) uint8_t buffer[kExtentBufferSize] = {};
    DWORD returned = 0;
    if (!DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, buffer,
                         sizeof(buffer), &returned, nullptr)) {
        return false;
    }
    DWORD count;
    std::memcpy(&count, buffer, sizeof(count));
    // Only the extents the answer holds are read.
    const size_t fit =
        (sizeof(buffer) - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
    count = static_cast<DWORD>(std::min<size_t>(count, fit));
    for (DWORD i = 0; i < count; ++i) {
        DWORD disk;
        std::memcpy(&disk,
                    buffer + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof(DISK_EXTENT),
                    sizeof(disk));
        disks.push_back(disk);
    }
    return true;
}

// Walks the mounted volumes: `visit` gets each name without its trailing
// backslash.
template <class Visit>
void for_each_volume(Visit visit) {
    char name[kVolumeNameSize] = {};
    HANDLE find = FindFirstVolumeA(name, sizeof(name));
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        std::string volume(name);
        if (!volume.empty() && volume.back() == '\\') {
            volume.pop_back();
        }
        visit(volume);
        std::memset(name, 0, sizeof(name));
    } while (FindNextVolumeA(find, name, sizeof(name)));
    FindVolumeClose(find);
}

HANDLE open_disk(const std::string& path) {
    HANDLE disk =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        spdlog::debug("failed to open devpath[{}] LastError={}", path, GetLastError());
    }
    return disk;
}

void unlock_volumes(const std::vector<HANDLE>& volumes) {
    for (HANDLE volume : volumes) {
        DWORD returned = 0;
        DeviceIoControl(volume, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
        GetLogicalDrives();
    }
}

void close_all(const std::vector<HANDLE>& handles) {
    for (HANDLE handle : handles) {
        CloseHandle(handle);
    }
}

// One attribute request with its failure line; false when it failed.
bool change_attribute(HANDLE disk, uint64_t mask, bool set, const char* failure,
                      const std::string& path) {
    if (set_disk_attributes(disk, mask, set)) {
        return true;
    }
    spdlog::error(fmt::runtime(failure), path, GetLastError());
    return false;
}

}  // namespace

std::vector<HANDLE> open_disk_volumes(HANDLE disk) {
    std::vector<HANDLE> volumes;
    DWORD number = 0;
    if (!device_number(disk, number)) {
        return volumes;
    }
    for_each_volume([&](const std::string& name) {
        HANDLE volume = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        if (volume == INVALID_HANDLE_VALUE) {
            spdlog::error("open {} failed. last error = 0x{:08X}", name, GetLastError());
            return;
        }
        std::vector<DWORD> disks;
        if (!extent_disks(volume, disks)) {
            spdlog::error("{} IOCTL failed. last error = 0x{:08X}", name, GetLastError());
            CloseHandle(volume);
            return;
        }
        if (std::find(disks.begin(), disks.end(), number) != disks.end()) {
            volumes.push_back(volume);
        } else {
            CloseHandle(volume);
        }
    });
    return volumes;
}

void lock_and_dismount_volume(HANDLE volume) {
    DWORD returned = 0;
    bool locked = false;
    for (int i = 0; i < kLockAttempts && !locked; ++i) {
        locked = DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned,
                                 nullptr) != FALSE;
    }
    if (!locked) {
        spdlog::warn("lock volume failed. last error = 0x{:08X}", GetLastError());
    }
    DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
}

bool set_disk_attributes(HANDLE disk, uint64_t mask, bool set) {
    SET_DISK_ATTRIBUTES record{};
    record.Version = sizeof(SET_DISK_ATTRIBUTES);
    record.Persist = FALSE;
    record.Attributes = set ? mask : 0;
    record.AttributesMask = mask;
    DWORD returned = 0;
    return DeviceIoControl(disk, IOCTL_DISK_SET_DISK_ATTRIBUTES, &record, sizeof(record), nullptr,
                           0, &returned, nullptr) != FALSE;
}

int set_disk_offline(const std::string& path, bool set) {
    HANDLE disk = open_disk(path);
    if (disk == INVALID_HANDLE_VALUE) {
        return kErrCannotOpen;
    }
    const std::vector<HANDLE> volumes = open_disk_volumes(disk);
    bool ok = true;
    if (set) {
        for (HANDLE volume : volumes) {
            lock_and_dismount_volume(volume);
        }
        ok &= change_attribute(disk, DISK_ATTRIBUTE_READ_ONLY, true,
                               "Set {} readonly failed. last error = 0x{:08X}", path);
        unlock_volumes(volumes);
        for (HANDLE volume : volumes) {
            lock_and_dismount_volume(volume);
        }
        ok &= change_attribute(disk, DISK_ATTRIBUTE_OFFLINE, true,
                               "Set {} offline failed. last error = 0x{:08X}", path);
        unlock_volumes(volumes);
    } else {
        ok &= change_attribute(disk, DISK_ATTRIBUTE_READ_ONLY, false,
                               "Clear {} readonly failed. last error = 0x{:08X}", path);
        ok &= change_attribute(disk, DISK_ATTRIBUTE_OFFLINE, false,
                               "Set {} online failed. last error = 0x{:08X}", path);
    }
    close_all(volumes);
    CloseHandle(disk);
    return ok ? 0 : -5;
}

int set_disk_readonly(const std::string& path, bool set) {
    HANDLE disk = open_disk(path);
    if (disk == INVALID_HANDLE_VALUE) {
        return kErrCannotOpen;
    }
    const std::vector<HANDLE> volumes = open_disk_volumes(disk);
    bool ok = true;
    if (!set) {
        ok &= change_attribute(disk, DISK_ATTRIBUTE_READ_ONLY, false,
                               "Clear {} readonly failed. last error = 0x{:08X}", path);
    }
    for (HANDLE volume : volumes) {
        lock_and_dismount_volume(volume);
    }
    if (set) {
        ok &= change_attribute(disk, DISK_ATTRIBUTE_READ_ONLY, true,
                               "Set {} readonly failed. last error = 0x{:08X}", path);
    }
    unlock_volumes(volumes);
    close_all(volumes);
    CloseHandle(disk);
    return ok ? 0 : -5;
}

bool disk_has_volume(const std::string& path) {
    std::set<DWORD> disks;
    for_each_volume([&](const std::string& name) {
        HANDLE volume = CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (volume == INVALID_HANDLE_VALUE) {
            spdlog::error("open {} failed. last error = 0x{:08X}", name, GetLastError());
            return;
        }
        std::vector<DWORD> numbers;
        if (!extent_disks(volume, numbers)) {
            spdlog::error("{} IOCTL failed. last error = 0x{:08X}", name, GetLastError());
        }
        disks.insert(numbers.begin(), numbers.end());
        CloseHandle(volume);
    });
    HANDLE disk = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        spdlog::error("open {} failed. last error = 0x{:08X}", path, GetLastError());
        return true;
    }
    DWORD number = 0;
    const bool known = device_number(disk, number);
    if (!known) {
        spdlog::error("{} IOCTL failed. last error = 0x{:08X}", path, GetLastError());
    }
    CloseHandle(disk);
    return !known || disks.count(number) != 0;
}

int disk_rw(const std::string& path, void* buffer, uint64_t offset, uint64_t length, bool read) {
    // The transfer covers whole units around the caller's range.
    const uint64_t start = offset / kUnit * kUnit;
    const uint64_t end = offset + length;
    if (end < offset || end > UINT64_MAX - kUnit ||
        (end + kUnit - 1) / kUnit * kUnit - start > kMaxTransfer) {
        spdlog::error("Transfer of {} bytes at offset({}) exceeds one request", length, offset);
        return kErrIo;
    }
    const uint64_t stop = (end + kUnit - 1) / kUnit * kUnit;
    const auto size = static_cast<DWORD>(stop - start);
    const bool aligned = start == offset && stop == end;

    HANDLE disk =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (disk == INVALID_HANDLE_VALUE) {
        spdlog::error("Failed to CreateFile {}: {}", path, GetLastError());
        return kErrNoAccess;
    }
    // Positions the disk at `at`; logs and answers false when it ends elsewhere.
    // A fresh handle stands at offset 0, so a transfer there needs no seek.
    uint64_t position = 0;
    auto seek = [&](uint64_t at) {
        if (at == position) {
            return true;
        }
        LONG high = static_cast<LONG>(at >> 32);
        SetLastError(ERROR_SUCCESS);
        const DWORD low =
            SetFilePointer(disk, static_cast<LONG>(at & 0xFFFFFFFF), &high, FILE_BEGIN);
        uint64_t actual = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | low;
        if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) {
            actual = UINT64_MAX;
        }
        if (actual != at) {
            spdlog::error("SetFilePointer failed. desired offset({}), actual offset({})", at,
                          static_cast<int64_t>(actual));
            return false;
        }
        position = at;
        return true;
    };
    // One synchronous transfer of the whole span; a short one is a failure.
    auto transfer = [&](void* data, bool reading, uint64_t at, DWORD bytes) {
        if (!seek(at)) {
            return false;
        }
        DWORD moved = 0;
        const BOOL ok = reading ? ReadFile(disk, data, bytes, &moved, nullptr)
                                : WriteFile(disk, data, bytes, &moved, nullptr);
        position += moved;
        if (!ok || moved != bytes) {
            const DWORD error = ok ? ERROR_HANDLE_EOF : GetLastError();
            if (reading) {
                spdlog::error("Failed to read offset({})-({})bytes => {}", at, bytes, error);
            } else {
                spdlog::error("Failed to write offset({})-({})bytes => {}", at, bytes, error);
            }
            return false;
        }
        return true;
    };

    bool ok = true;
    if (length == 0) {
        // Nothing to move.
    } else if (aligned) {
        ok = transfer(buffer, read, start, size);
    } else {
        std::unique_ptr<uint8_t[]> bounce(new (std::nothrow) uint8_t[size]);
        if (!bounce) {
            spdlog::error("Failed to allocate {} bytes for offset({})", size, offset);
            CloseHandle(disk);
            return kErrIo;
        }
        std::memset(bounce.get(), 0, size);
        const size_t lead = static_cast<size_t>(offset - start);
        if (read) {
            ok = transfer(bounce.get(), true, start, size);
            if (ok) {
                std::memcpy(buffer, bounce.get() + lead, static_cast<size_t>(length));
            }
        } else {
            // Read the partial units at either end so that the write-back
            // leaves the bytes outside the caller's range as they were.
            if (lead != 0) {
                ok = transfer(bounce.get(), true, start, static_cast<DWORD>(kUnit));
            }
            if (ok && stop != end && (stop - kUnit != start || lead == 0)) {
                ok = transfer(bounce.get() + size - kUnit, true, stop - kUnit,
                              static_cast<DWORD>(kUnit));
            }
            if (ok) {
                std::memcpy(bounce.get() + lead, buffer, static_cast<size_t>(length));
                ok = transfer(bounce.get(), false, start, size);
            }
        }
    }
    CloseHandle(disk);
    return ok ? 0 : -5;
}
