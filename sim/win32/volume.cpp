#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "sim/common/faults.h"
#include "sim/win32/file_object.h"
#include "sim/win32/handles.h"
#include "sim/win32/volume_list.h"
#include "win32/fileapi.h"
#include "win32/topology.h"

namespace sim::win32 {
namespace {

std::mutex g_volumes_mutex;
std::vector<VolumeEntry>& volume_list() {
    static std::vector<VolumeEntry> list;
    return list;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// An open volume walk: the names as they were when it started.
class VolumeFind : public KernelObject {
  public:
    std::vector<std::string> names;
    size_t next = 0;
};

// Copies the next name of the walk; answers the Win32 error.
DWORD copy_next(VolumeFind& find, LPSTR volume_name, DWORD buffer_length) {
    if (find.next >= find.names.size()) {
        return ERROR_NO_MORE_FILES;
    }
    const std::string& name = find.names[find.next];
    if (volume_name == nullptr || buffer_length < name.size() + 1) {
        return ERROR_FILENAME_EXCED_RANGE;
    }
    std::memcpy(volume_name, name.c_str(), name.size() + 1);
    ++find.next;
    return ERROR_SUCCESS;
}

}  // namespace

void add_volume_entry(VolumeEntry entry) {
    std::lock_guard lock(g_volumes_mutex);
    for (auto& e : volume_list()) {
        if (same_name(e.name, entry.name)) {
            e = std::move(entry);
            return;
        }
    }
    volume_list().push_back(std::move(entry));
}

void remove_volume_entry(std::string_view name) {
    std::lock_guard lock(g_volumes_mutex);
    std::erase_if(volume_list(), [&](const VolumeEntry& e) { return same_name(e.name, name); });
}

std::vector<VolumeEntry> volume_entries() {
    std::lock_guard lock(g_volumes_mutex);
    return volume_list();
}

void clear_volume_entries() {
    std::lock_guard lock(g_volumes_mutex);
    volume_list().clear();
}

}  // namespace sim::win32

using sim::win32::VolumeFind;

HANDLE FindFirstVolumeA(LPSTR volume_name, DWORD buffer_length) {
    if (auto fault = sim::Faults::hit("FindFirstVolume")) {
        SetLastError(static_cast<DWORD>(*fault));
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<VolumeFind>();
    for (const auto& entry : sim::win32::volume_entries()) {
        find->names.push_back(entry.name);
    }
    if (DWORD err = sim::win32::copy_next(*find, volume_name, buffer_length)) {
        SetLastError(err);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return sim::win32::insert_handle(std::move(find));
}

BOOL FindNextVolumeA(HANDLE find_volume, LPSTR volume_name, DWORD buffer_length) {
    if (auto fault = sim::Faults::hit("FindNextVolume")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    auto find = sim::win32::lookup_handle_as<VolumeFind>(find_volume);
    if (!find) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (DWORD err = sim::win32::copy_next(*find, volume_name, buffer_length)) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

BOOL FindVolumeClose(HANDLE find_volume) {
    if (!sim::win32::lookup_handle_as<VolumeFind>(find_volume)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(find_volume);
}

DWORD GetLogicalDrives() {
    if (auto fault = sim::Faults::hit("GetLogicalDrives")) {
        SetLastError(static_cast<DWORD>(*fault));
        return 0;
    }
    // Drive C is the root folder itself.
    DWORD drives = 1u << ('C' - 'A');
    for (const auto& entry : sim::win32::volume_entries()) {
        const char letter =
            static_cast<char>(std::toupper(static_cast<unsigned char>(entry.drive_letter)));
        if (letter >= 'A' && letter <= 'Z') {
            drives |= 1u << (letter - 'A');
        }
    }
    SetLastError(ERROR_SUCCESS);
    return drives;
}

BOOL GetNumaNodeNumberFromHandle(HANDLE file, USHORT* node_number) {
    if (auto fault = sim::Faults::hit("GetNumaNodeNumberFromHandle")) {
        SetLastError(static_cast<DWORD>(*fault));
        return FALSE;
    }
    auto obj = sim::win32::lookup_handle_as<sim::win32::FileObject>(file);
    if (!obj || node_number == nullptr) {
        SetLastError(obj ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *node_number = obj->is_device() ? obj->device()->numa_node() : 0;
    return TRUE;
}
