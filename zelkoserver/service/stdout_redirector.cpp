/*
 * Opens the log file, appends a dated banner and only then makes the file the process's standard
 * output, so the banner stands above what this run prints.
 */
#include "zelkoserver/service/stdout_redirector.h"

#include <ctime>

#include <wincon.h>

#include "zelkoserver/platform/install_paths.h"

StdoutRedirector::StdoutRedirector() : path_(get_stdout_log_path()) {
    handle_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                          OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    char banner[256] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const size_t length = std::strftime(banner, sizeof(banner), "========[%Y-%m-%d.%X]========\n",
                                        &local);
    if (handle_ != INVALID_HANDLE_VALUE) {
        // OPEN_ALWAYS keeps the text of earlier runs and the position starts at 0; without this
        // move the banner would overwrite the oldest lines.
        SetFilePointer(handle_, 0, nullptr, FILE_END);
        DWORD written = 0;
        WriteFile(handle_, banner, static_cast<DWORD>(length), &written, nullptr);
    }
    SetStdHandle(STD_OUTPUT_HANDLE, handle_);
}

StdoutRedirector::~StdoutRedirector() {
    if (handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
    }
}
