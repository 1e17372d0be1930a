#include "zelkoserver/platform/file_io.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include <spdlog/spdlog.h>

#include "zelkoserver/core/string_util.h"

namespace {

constexpr DWORD kChunk = 4096;

int minus(DWORD error) { return -static_cast<int>(error); }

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

int write_file(const std::string& path, const std::string& text) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        std::printf("Failed to CreateFile\n");
        return minus(err);
    }
    // One WriteFile carries at most 4 GiB - 1 bytes; a longer text goes in
    // several calls so that nothing is cut off.
    size_t done = 0;
    do {
        const DWORD part = static_cast<DWORD>(
            std::min<size_t>(text.size() - done, std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        if (!WriteFile(file, text.data() + done, part, &written, nullptr) || written != part) {
            const DWORD err = written != part && GetLastError() == 0 ? ERROR_WRITE_FAULT
                                                                     : GetLastError();
            spdlog::error("Failed to write file {}: {}", path, err);
            CloseHandle(file);
            return minus(err);
        }
        done += part;
    } while (done < text.size());
    FlushFileBuffers(file);
    CloseHandle(file);
    return 0;
}

int write_file_at(const std::string& path, uint64_t offset, uint64_t length) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        std::printf("Failed to CreateFile\n");
        return minus(err);
    }
    // Positioned with the 64-bit call: an offset whose low word happens to be
    // 0xFFFFFFFF is a valid position, not a failure.
    LARGE_INTEGER distance{};
    distance.QuadPart = static_cast<LONGLONG>(offset);
    if (offset > static_cast<uint64_t>(std::numeric_limits<LONGLONG>::max()) ||
        !SetFilePointerEx(file, distance, nullptr, FILE_BEGIN)) {
        const DWORD err = offset > static_cast<uint64_t>(std::numeric_limits<LONGLONG>::max())
                              ? ERROR_INVALID_PARAMETER
                              : GetLastError();
        spdlog::error("Failed to seek file to {}", offset);
        CloseHandle(file);
        return minus(err);
    }
    static const char zeros[kChunk] = {};
    uint64_t left = length;
    while (left > 0) {
        const DWORD part = static_cast<DWORD>(std::min<uint64_t>(left, kChunk));
        DWORD written = 0;
        if (!WriteFile(file, zeros, part, &written, nullptr) || written != part) {
            const DWORD err = written != part && GetLastError() == 0 ? ERROR_WRITE_FAULT
                                                                     : GetLastError();
            spdlog::error("Failed to write file {}: {}", path, err);
            CloseHandle(file);
            return minus(err);
        }
        left -= part;
    }
    FlushFileBuffers(file);
    CloseHandle(file);
    return 0;
}
