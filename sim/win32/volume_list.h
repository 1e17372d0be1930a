#pragma once
// The machine's volume list, as FindFirstVolume / FindNextVolume walk it.
// sim/host adds an entry for every volume it registers in the device
// namespace; the walk takes a snapshot of the list when it starts.
#include <string>
#include <string_view>
#include <vector>

namespace sim::win32 {

struct VolumeEntry {
    // "\\?\Volume{guid}\", with the trailing backslash.
    std::string name;
    // 'A' to 'Z', or 0 for a volume without a drive letter.
    char drive_letter = 0;
};

// Adds an entry at the end, or replaces the entry of the same name (compared
// without case).
void add_volume_entry(VolumeEntry entry);
void remove_volume_entry(std::string_view name);
std::vector<VolumeEntry> volume_entries();
void clear_volume_entries();

}  // namespace sim::win32
