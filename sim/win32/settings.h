#pragma once
// Settings of the simulated Windows host that tests and the machine
// description change: the operating-system build, the Program Files folder,
// the registry's contents and the version resources of files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/registry.h"
#include "winver.h"

namespace sim::win32 {

// The operating-system build that the version resource of kernel32.dll and
// other system files reports (default 26100, revision 0).
void set_os_build(uint32_t build, uint32_t revision = 0);
uint32_t os_build();

// The Program Files folder the shell reports (default "C:\Program Files").
void set_program_files_folder(std::string_view windows_path);
std::string program_files_folder();

// The Windows folder (default "C:\Windows"); the system folder is its
// "System32". Both the shell and GetWindowsDirectoryW/GetSystemDirectoryW
// report them.
void set_windows_folder(std::string_view windows_path);
std::string windows_folder();
std::string system_folder();

// Version resources: a file has one when given here; the system files
// (kernel32.dll) carry the OS build unless overridden.
void set_file_version(std::string_view windows_path, const VS_FIXEDFILEINFO& info);
void remove_file_version(std::string_view windows_path);

// Registry contents, for tests to arrange and inspect.
struct RegistryValue {
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
};
void registry_set(HKEY root, std::string_view key, std::string_view name, RegistryValue value);
void registry_set_dword(HKEY root, std::string_view key, std::string_view name, DWORD value);
std::optional<RegistryValue> registry_get(HKEY root, std::string_view key, std::string_view name);
bool registry_key_exists(HKEY root, std::string_view key);
// Counts RegSetValueEx calls that changed the registry (tests check "wrote nothing").
uint64_t registry_write_count();
void registry_reset();

// Puts every setting of this layer back to its default.
void reset_settings();

}  // namespace sim::win32
