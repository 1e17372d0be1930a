#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <map>
#include <mutex>

#include "sim/common/faults.h"
#include "sim/common/root.h"
#include "sim/win32/file_object.h"
#include "sim/win32/power_cut.h"
#include "sim/win32/utf.h"
#include "sim/win32/security.h"
#include "win32/fileapi.h"
#include "win32/stringapi.h"

namespace sim::win32 {
namespace {

std::mutex g_devices_mutex;
std::map<std::string, std::shared_ptr<Device>>& devices() {
    static std::map<std::string, std::shared_ptr<Device>> table;
    return table;
}

std::string device_key(std::string_view path) {
    std::string key(path);
    for (auto& c : key) {
        c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // "\\.\X" and "\\?\X" name the same device.
    if (key.size() >= 4 && key[2] == '?') {
        key[2] = '.';
    }
    return key;
}

}  // namespace

DWORD win32_error_from_errno(int err) {
    switch (err) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case EIO:
            return ERROR_IO_DEVICE;
        default:
            return ERROR_GEN_FAILURE;
    }
}

DWORD Device::open(DWORD, DWORD) {
    return ERROR_SUCCESS;
}
DWORD Device::read(uint64_t, void*, DWORD, DWORD* done) {
    *done = 0;
    return ERROR_INVALID_FUNCTION;
}
DWORD Device::write(uint64_t, const void*, DWORD, DWORD* done) {
    *done = 0;
    return ERROR_INVALID_FUNCTION;
}
DWORD Device::flush() {
    return ERROR_SUCCESS;
}
uint64_t Device::size() const {
    return 0;
}

void register_device(std::string_view path, std::shared_ptr<Device> device) {
    std::lock_guard lock(g_devices_mutex);
    devices()[device_key(path)] = std::move(device);
}

void unregister_device(std::string_view path) {
    std::lock_guard lock(g_devices_mutex);
    devices().erase(device_key(path));
}

std::shared_ptr<Device> find_device(std::string_view path) {
    std::lock_guard lock(g_devices_mutex);
    auto it = devices().find(device_key(path));
    return it == devices().end() ? nullptr : it->second;
}

void clear_devices() {
    std::lock_guard lock(g_devices_mutex);
    devices().clear();
}

FileObject::FileObject(int fd, std::string path, DWORD access, DWORD flags)
    : fd_(fd), path_(std::move(path)), access_(access), flags_(flags) {}

FileObject::FileObject(std::shared_ptr<Device> device, std::string path, DWORD access, DWORD flags)
    : device_(std::move(device)), path_(std::move(path)), access_(access), flags_(flags) {}

FileObject::~FileObject() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool FileObject::overlapped() const {
    return (flags_ & FILE_FLAG_OVERLAPPED) != 0;
}

template <typename Move>
DWORD FileObject::transfer(DWORD right, DWORD* done, const uint64_t* at, Move move) {
    std::lock_guard lock(mutex_);
    *done = 0;
    if ((access_ & (right | GENERIC_ALL)) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    const uint64_t offset = at != nullptr ? *at : position_;
    const DWORD err = move(offset);
    if (at == nullptr) {
        position_ = offset + *done;
    }
    return err;
}

DWORD FileObject::read(void* buffer, DWORD length, DWORD* done, const uint64_t* at) {
    return transfer(GENERIC_READ, done, at, [&](uint64_t offset) -> DWORD {
        if (device_) {
            return device_->read(offset, buffer, length, done);
        }
        DWORD err = ERROR_SUCCESS;
        DWORD total = 0;
        while (total < length) {
            ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + total, length - total,
                                static_cast<off_t>(offset + total));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                err = win32_error_from_errno(errno);
                break;
            }
            if (n == 0) {
                break;
            }
            total += static_cast<DWORD>(n);
        }
        *done = total;
        return err;
    });
}

DWORD FileObject::write(const void* buffer, DWORD length, DWORD* done, const uint64_t* at) {
    return transfer(GENERIC_WRITE, done, at, [&](uint64_t offset) -> DWORD {
        if (device_) {
            return device_->write(offset, buffer, length, done);
        }
        const auto power = power_cut::guard();
        DWORD err = ERROR_SUCCESS;
        DWORD total = 0;
        while (total < length) {
            ssize_t n = ::pwrite(fd_, static_cast<const char*>(buffer) + total, length - total,
                                 static_cast<off_t>(offset + total));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                err = win32_error_from_errno(errno);
                break;
            }
            total += static_cast<DWORD>(n);
        }
        *done = total;
        return err;
    });
}

DWORD FileObject::size(uint64_t* size) {
    if (device_) {
        *size = device_->size();
        return ERROR_SUCCESS;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        return win32_error_from_errno(errno);
    }
    *size = static_cast<uint64_t>(st.st_size);
    return ERROR_SUCCESS;
}

DWORD FileObject::seek(int64_t distance, DWORD method, uint64_t* position) {
    int64_t base = 0;
    if (method == FILE_CURRENT) {
        std::lock_guard lock(mutex_);
        base = static_cast<int64_t>(position_);
    } else if (method == FILE_END) {
        uint64_t s = 0;
        if (DWORD err = size(&s)) {
            return err;
        }
        base = static_cast<int64_t>(s);
    } else if (method != FILE_BEGIN) {
        return ERROR_INVALID_PARAMETER;
    }
    const int64_t target = base + distance;
    if (target < 0) {
        return ERROR_NEGATIVE_SEEK;
    }
    std::lock_guard lock(mutex_);
    position_ = static_cast<uint64_t>(target);
    *position = position_;
    return ERROR_SUCCESS;
}

DWORD FileObject::flush() {
    if (device_) {
        return device_->flush();
    }
    const auto power = power_cut::guard();
    if (::fsync(fd_) != 0) {
        return win32_error_from_errno(errno);
    }
    power_cut::flushed(fd_);
    return ERROR_SUCCESS;
}

std::string_view leaf_name(std::string_view path) {
    const size_t at = path.find_last_of("\\/");
    return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::optional<int64_t> hit_host_file(std::string_view entry, std::string_view path) {
    return sim::Faults::hit(std::string(entry) + ":" + std::string(leaf_name(path)));
}

}  // namespace sim::win32

using sim::win32::FileObject;

HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD /*share_mode*/,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE /*template_file*/) {
    if (auto fault = sim::Faults::hit("CreateFile")) {
        SetLastError(static_cast<DWORD>(*fault));
        return INVALID_HANDLE_VALUE;
    }
    if (file_name == nullptr || *file_name == '\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::string path(file_name);

    if (sim::is_device_path(path)) {
        auto device = sim::win32::find_device(path);
        if (!device) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        if (DWORD err = device->open(desired_access, flags_and_attributes)) {
            SetLastError(err);
            return INVALID_HANDLE_VALUE;
        }
        SetLastError(ERROR_SUCCESS);
        return sim::win32::insert_handle(
            std::make_shared<FileObject>(device, path, desired_access, flags_and_attributes));
    }

    if (auto fault = sim::win32::hit_host_file("CreateFile", path)) {
        SetLastError(static_cast<DWORD>(*fault));
        return INVALID_HANDLE_VALUE;
    }
    auto host = sim::host_path(path);
    if (!host) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const auto power = sim::win32::power_cut::guard();
    const bool existed = ::access(host->c_str(), F_OK) == 0;
    int oflags = O_CLOEXEC;
    const bool want_read = (desired_access & (GENERIC_READ | GENERIC_ALL)) != 0;
    const bool want_write = (desired_access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    oflags |= want_write ? (want_read ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (creation_disposition) {
        case CREATE_NEW:
            oflags |= O_CREAT | O_EXCL;
            break;
        case CREATE_ALWAYS:
            oflags |= O_CREAT | O_TRUNC;
            break;
        case OPEN_EXISTING:
            break;
        case OPEN_ALWAYS:
            oflags |= O_CREAT;
            break;
        case TRUNCATE_EXISTING:
            oflags |= O_TRUNC;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    if ((oflags & O_TRUNC) != 0 && !want_write) {
        oflags = (oflags & ~(O_RDONLY | O_WRONLY | O_RDWR)) | O_RDWR;
    }
    if (existed && (want_write || (oflags & O_TRUNC) != 0)) {
        sim::win32::power_cut::before_change(*host);
    }
    mode_t mode = (flags_and_attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
    if (security != nullptr) {
        mode = sim::win32::file_mode_for(security->lpSecurityDescriptor, mode);
    }
    int fd = ::open(host->c_str(), oflags, mode);
    if (fd < 0) {
        DWORD err = sim::win32::win32_error_from_errno(errno);
        if (errno == ENOENT && !std::filesystem::exists(host->parent_path())) {
            err = ERROR_PATH_NOT_FOUND;
        }
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    if (!existed) {
        sim::win32::power_cut::created(*host);
    }
    // Like the platform: opening an existing file with CREATE_ALWAYS or
    // OPEN_ALWAYS succeeds and says so through the last error.
    const bool says_existed =
        existed && (creation_disposition == CREATE_ALWAYS || creation_disposition == OPEN_ALWAYS);
    SetLastError(says_existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return sim::win32::insert_handle(
        std::make_shared<FileObject>(fd, path, desired_access, flags_and_attributes));
}

HANDLE CreateFileW(LPCWSTR file_name, DWORD desired_access, DWORD share_mode,
                   LPSECURITY_ATTRIBUTES security, DWORD creation_disposition,
                   DWORD flags_and_attributes, HANDLE template_file) {
    if (file_name == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::string narrow = sim::win32::utf8_of(file_name);
    return CreateFileA(narrow.c_str(), desired_access, share_mode, security, creation_disposition,
                       flags_and_attributes, template_file);
}

namespace {

std::shared_ptr<FileObject> file_of(HANDLE file) {
    auto obj = sim::win32::lookup_handle_as<FileObject>(file);
    if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return obj;
}

// The file object behind `file` for the entry point named `entry`; null, with
// the last error set, when a fault is injected for the entry point or the
// handle names no file.
std::shared_ptr<FileObject> enter_file(std::string_view entry, HANDLE file) {
    if (auto fault = sim::Faults::hit(entry)) {
        SetLastError(static_cast<DWORD>(*fault));
        return nullptr;
    }
    auto obj = file_of(file);
    if (obj && !obj->is_device()) {
        if (auto fault = sim::win32::hit_host_file(entry, obj->path())) {
            SetLastError(static_cast<DWORD>(*fault));
            return nullptr;
        }
    }
    return obj;
}

uint64_t overlapped_offset(const OVERLAPPED* ov) {
    return (static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset;
}

}  // namespace

namespace {

// The common shape of ReadFile and WriteFile: fault check, handle lookup, the
// transfer at the handle's position or at the OVERLAPPED's offset, and the
// results written where the caller asked for them.
template <class Transfer>
BOOL transfer(const char* entry, HANDLE file, LPDWORD count, LPOVERLAPPED overlapped,
              Transfer&& run) {
    if (count != nullptr) {
        *count = 0;
    }
    auto obj = enter_file(entry, file);
    if (!obj) {
        return FALSE;
    }
    uint64_t at = overlapped != nullptr ? overlapped_offset(overlapped) : 0;
    DWORD done = 0;
    const DWORD err = run(*obj, &done, overlapped != nullptr ? &at : nullptr);
    if (count != nullptr) {
        *count = done;
    }
    if (overlapped != nullptr) {
        overlapped->Internal = err;
        overlapped->InternalHigh = done;
    }
    if (err != ERROR_SUCCESS) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              LPOVERLAPPED overlapped) {
    return transfer("ReadFile", file, bytes_read, overlapped,
                    [&](FileObject& obj, DWORD* done, const uint64_t* at) {
                        return obj.read(buffer, bytes_to_read, done, at);
                    });
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               LPOVERLAPPED overlapped) {
    return transfer("WriteFile", file, bytes_written, overlapped,
                    [&](FileObject& obj, DWORD* done, const uint64_t* at) {
                        return obj.write(buffer, bytes_to_write, done, at);
                    });
}

DWORD SetFilePointer(HANDLE file, LONG distance_low, PLONG distance_high, DWORD move_method) {
    auto obj = enter_file("SetFilePointer", file);
    if (!obj) {
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high part the distance is a signed 32-bit value; with one, the
    // two halves form a signed 64-bit distance.
    int64_t distance = distance_low;
    if (distance_high != nullptr) {
        distance = static_cast<int64_t>(
            (static_cast<uint64_t>(static_cast<uint32_t>(*distance_high)) << 32) |
            static_cast<uint32_t>(distance_low));
    }
    uint64_t position = 0;
    if (DWORD err = obj->seek(distance, move_method, &position)) {
        SetLastError(err);
        return INVALID_SET_FILE_POINTER;
    }
    if (distance_high != nullptr) {
        *distance_high = static_cast<LONG>(position >> 32);
    } else if (position > 0xFFFFFFFEull) {
        // The position does not fit the low word alone.
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(position);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position,
                      DWORD move_method) {
    auto obj = enter_file("SetFilePointer", file);
    if (!obj) {
        return FALSE;
    }
    uint64_t position = 0;
    if (DWORD err = obj->seek(distance.QuadPart, move_method, &position)) {
        SetLastError(err);
        return FALSE;
    }
    if (new_position != nullptr) {
        new_position->QuadPart = static_cast<LONGLONG>(position);
    }
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
    auto obj = enter_file("GetFileSizeEx", file);
    if (!obj) {
        return FALSE;
    }
    uint64_t s = 0;
    if (DWORD err = obj->size(&s)) {
        SetLastError(err);
        return FALSE;
    }
    size->QuadPart = static_cast<LONGLONG>(s);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    auto obj = enter_file("FlushFileBuffers", file);
    if (!obj) {
        return FALSE;
    }
    if (DWORD err = obj->flush()) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}
