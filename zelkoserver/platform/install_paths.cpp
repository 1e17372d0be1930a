#include "zelkoserver/platform/install_paths.h"

#include <windows.h>
#include <shlobj.h>

#include <spdlog/spdlog.h>

namespace {

std::string under_program_files(const char* suffix) {
    char folder[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathA(nullptr, folder, CSIDL_PROGRAM_FILES, FALSE)) {
        spdlog::error("Failed to get the Program Files folder: {}", GetLastError());
        return {};
    }
    return std::string(folder) + suffix;
}

}  // namespace

std::string get_config_path() {
    return under_program_files("\\OrvexRAID\\conf\\zelko.conf");
}

std::string get_server_conf_path() {
    return under_program_files("\\OrvexRAID\\conf\\zelkoserver.conf");
}

std::string get_event_db_path() {
    return under_program_files("\\OrvexRAID\\conf\\event.db");
}

std::string get_logs_dir() {
    return under_program_files("\\OrvexRAID\\logs\\");
}

std::string get_server_log_path() {
    return under_program_files("\\OrvexRAID\\logs\\zelko_server.log");
}

std::string get_stdout_log_path() {
    return under_program_files("\\OrvexRAID\\logs\\zelko_server.stdout.log");
}

std::string get_led_conf_dir() {
    return under_program_files("\\OrvexRAID\\led_conf\\");
}

std::string get_led_vendor_path() {
    return under_program_files("\\OrvexRAID\\led_conf\\vendor.yaml");
}

std::string get_event_catalogue_path() {
    return under_program_files("\\OrvexRAID\\l10n\\en-us.json");
}
