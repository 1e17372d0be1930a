#pragma once
// Sends the process's standard output (the handle the console sink writes
// to) into the stdout log file, with a time banner for each start. The
// program holds one instance, built during static initialisation so that it
// is in place before the entry runs; it keeps the file open for the life of
// the process.
#include <string>

#include <windows.h>

class StdoutRedirector {
  public:
    StdoutRedirector();
    ~StdoutRedirector();
    StdoutRedirector(const StdoutRedirector&) = delete;
    StdoutRedirector& operator=(const StdoutRedirector&) = delete;

    const std::string& path() const { return path_; }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::string path_;
};
