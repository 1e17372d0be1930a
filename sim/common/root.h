#pragma once
// The simulated machine's file system lives below one root folder on the Linux
// host: the environment variable ZELKO_ROOT, or "./zelko-root" when it is not
// set. A Windows path maps below it: "C:\Program Files\OrvexRAID\conf" becomes
// "<root>/c/Program Files/OrvexRAID/conf" (drive letter in lower case,
// backslashes as slashes). A path without a drive is taken on drive C, and a
// relative one below the simulated current folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// The root folder; tests point it at a temporary folder.
std::filesystem::path root_dir();
void set_root_dir(const std::filesystem::path& root);
// Forgets a root set by `set_root_dir`, so ZELKO_ROOT (or the default) holds again.
void reset_root_dir();

// The simulated current folder as a Windows path (default
// "C:\Program Files\OrvexRAID").
std::string current_directory();
void set_current_directory(std::string_view windows_path);

// True for the device namespace: "\\.\X" and "\\?\X" where X is not a drive path.
bool is_device_path(std::string_view windows_path);

// Maps a Windows file path to the host path below the root. Device paths and
// paths that would climb out of the root ("..") answer nothing.
std::optional<std::filesystem::path> host_path(std::string_view windows_path);

}  // namespace sim
