#pragma once
// Running a command line as a hidden child process.
#include <cstdint>
#include <string>

// Runs `command_line` (handed to process creation as it is, no command
// interpreter) and collects everything the child writes to its standard
// output into `out`. Answers 0 once the child has ended, whatever its exit
// code, -40 when the child cannot be started, or -5 when its output cannot be
// read to the end (`out` then holds what was read).
int os_exec(const std::string& command_line, std::string& out);
// The same, and when the answer is 0 `exit_code` holds the child's exit code
// (the answer is -5 when that code cannot be read).
int os_exec(const std::string& command_line, std::string& out, uint32_t& exit_code);
