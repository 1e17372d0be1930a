#pragma once
// Whole-file reads and writes. Each answers 0, or minus the Win32 error.
#include <cstdint>
#include <string>

// Reads the whole file into `text`; with `trim`, trailing blanks, tabs,
// carriage returns and line feeds are removed. On a failed read `text` keeps
// what was read so far.
int read_file(const std::string& path, std::string& text, bool trim);

// Creates (or empties) the file and writes `text` to it.
int write_file(const std::string& path, const std::string& text);

// Creates (or empties) the file and writes `length` zero bytes starting at
// byte `offset`.
int write_file_at(const std::string& path, uint64_t offset, uint64_t length);
