#include "zelkoserver/platform/file_io.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/string_utils.h"

namespace {

constexpr DWORD kChunk = 4096;

int minus(DWORD error) {
    return -static_cast<int>(error);
}

}  // namespace

int read_file(const std::string& path, std::string& text, bool trim) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        spdlog::debug("Failed to open file {}: {}", path, err);
        return minus(err);
    }
    text.clear();
    char chunk[kChunk];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, chunk, kChunk, &got, nullptr)) {
            const DWORD err = GetLastError();
            spdlog::debug("Failed to read file {}: {}", path, err);
            CloseHandle(file);
            return minus(err);
        }
        if (got == 0) {
            break;
        }
        text.append(chunk, got);
    }
    if (trim) {
        rtrim(text, " \t\r\n");
    }
    CloseHandle(file);
    return 0;
}

namespace {

// Creates or empties `path` for writing; a failure is reported on standard
// output (the service's stdout log) and answered as minus the Win32 error.
int create_for_write(const std::string& path, HANDLE& file) {
    file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        std::printf("Failed to CreateFile\n");
        return minus(err);
    }
    return 0;
}

// Writes `size` bytes at the file position in one call; a failed or short
// write is logged and answered as minus the Win32 error.
int write_part(HANDLE file, const std::string& path, const void* data, DWORD size) {
    DWORD written = 0;
    if (!WriteFile(file, data, size, &written, nullptr)) {
        const DWORD err = GetLastError();
        spdlog::error("Failed to write file {}: {}", path, err);
        return minus(err);
    }
    if (written != size) {
        spdlog::error("Failed to write file {}: {}", path, ERROR_WRITE_FAULT);
        return minus(ERROR_WRITE_FAULT);
    }
    return 0;
}

int flush_and_close(HANDLE file) {
    FlushFileBuffers(file);
    CloseHandle(file);
    return 0;
}

}  // namespace

int write_file(const std::string& path, const std::string& text) {
    HANDLE file = nullptr;
    if (int rc = create_for_write(path, file)) {
        return rc;
    }
    // One WriteFile carries at most 4 GiB - 1 bytes; a longer text goes in
    // several calls so that nothing is cut off.
    size_t done = 0;
    do {
        const DWORD part = static_cast<DWORD>(
            std::min<size_t>(text.size() - done, std::numeric_limits<DWORD>::max()));
        if (int rc = write_part(file, path, text.data() + done, part)) {
            CloseHandle(file);
            return rc;
        }
        done += part;
    } while (done < text.size());
    return flush_and_close(file);
}

int write_file_at(const std::string& path, uint64_t offset, uint64_t length) {
    HANDLE file = nullptr;
    if (int rc = create_for_write(path, file)) {
        return rc;
    }
    // Positioned with the 64-bit call: an offset whose low word happens to be
    // 0xFFFFFFFF is a valid position, not a failure.
    const bool representable =
        offset <= static_cast<uint64_t>(std::numeric_limits<LONGLONG>::max());
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (!representable || !SetFilePointerEx(file, distance, nullptr, FILE_BEGIN)) {
        const DWORD err = representable ? GetLastError() : ERROR_INVALID_PARAMETER;
        spdlog::error("Failed to seek file to {}", offset);
        CloseHandle(file);
        return minus(err);
    }
    static const char zeros[kChunk] = {};
    for (uint64_t left = length; left > 0;) {
        const DWORD part = static_cast<DWORD>(std::min<uint64_t>(left, kChunk));
        if (int rc = write_part(file, path, zeros, part)) {
            CloseHandle(file);
            return rc;
        }
        left -= part;
    }
    return flush_and_close(file);
}
