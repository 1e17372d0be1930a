#pragma once
// Paths for libraries that open files by themselves (the event database).
#include <string>

// The path under which such a library finds the file named by the Windows
// file path `path`; an empty text when the path names no file (the failure is
// logged). Callers must not hand an empty path to the library: an empty name
// opens a private temporary database instead of failing.
std::string library_file_path(const std::string& path);
