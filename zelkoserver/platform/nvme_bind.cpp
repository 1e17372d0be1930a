// Binding and unbinding controllers by NQN: the lookups, the command lines
// around a switch and the lock that serialises them.
#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/nvme_driver_switch.h"
#include "zelkoserver/platform/text.h"

namespace {

// Serialises the command lines and the switch of every bind and unbind.
std::mutex nvme_switch_lock;

// Runs `program` of the system folder with `arguments` through the command
// interpreter. The result is ignored; without the system folder nothing runs.
void run_system_program(const char* program, const char* arguments) {
    char16_t folder[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        spdlog::error("Failed to get system directory; {} not run", program);
        return;
    }
    const std::u16string wide(folder, n);
    std::string path = wide_to_multibyte(wide.c_str(), CP_UTF8) + "\\" + program;
    if (path.find(' ') != std::string::npos) {
        path = "\"" + path + "\"";
    }
    const std::string command = path + " " + arguments + " >nul 2>&1";
    (void)std::system(command.c_str());
}

// The switch with the command lines around it, under the lock.
int switch_with_commands(const std::string& path, bool bind) {
    std::lock_guard lock(nvme_switch_lock);
    run_system_program("diskperf.exe", "-N");
    run_system_program("taskkill.exe", "/F /IM taskmgr*");
    run_system_program("taskkill.exe", "/F /IM wmiapsrv*");
    const int rc = switch_nvme_driver(multibyte_to_wide(path.c_str(), CP_UTF8), bind);
    run_system_program("diskperf.exe", "-Y");
    return rc;
}

int unbind_path(const std::string& nqn, const std::string& path) {
    const int rc = switch_with_commands(path, false);
    if (rc < 0) {
        spdlog::error("unbind {} failed", nqn);
    } else {
        spdlog::debug("unbind {} done", nqn);
    }
    return rc;
}

}  // namespace

int nvme_bind(const std::string& nqn) {
    spdlog::debug("bind {}", nqn);
    std::string path;
    const int rc = get_nvme_devpath_by_nqn(nqn, path, false);
    if (rc < 0) {
        std::string own_path;
        if (get_nvme_devpath_by_nqn(nqn, own_path, true) == 0) {
            spdlog::debug("nqn {} binded to zelko", nqn);
            return 0;
        }
        spdlog::error("Failed to get devpath of nqn {}", nqn);
        return rc;
    }
    const int switched = switch_with_commands(path, true);
    if (switched < 0) {
        spdlog::error("bind {} failed", nqn);
    } else {
        spdlog::debug("bind {} done", nqn);
    }
    return switched;
}

int nvme_unbind(const std::string& nqn) {
    spdlog::debug("unbind {}", nqn);
    std::string path;
    if (const int rc = get_nvme_devpath_by_nqn(nqn, path, true); rc < 0) {
        spdlog::error("Failed to get devpath of nqn {}", nqn);
        return rc;
    }
    return unbind_path(nqn, path);
}

int nvme_unbind_devpath(const std::string& nqn, const std::string& path) {
    spdlog::debug("unbind {}", nqn);
    return unbind_path(nqn, path);
}

int release_unconfigured_nvme(const std::vector<std::string>& ids) {
    PathSet keep;
    for (const auto& id : ids) {
        std::string path;
        if (get_nvme_devpath_by_nqn(id, path, true) == 0) {
            keep.insert(path);
        }
    }
    PathSet bound;
    zelko_os_nvme_list(bound, true);
    for (const auto& path : bound) {
        if (keep.count(path) == 0) {
            (void)switch_nvme_driver(multibyte_to_wide(path.c_str(), CP_UTF8), false);
        }
    }
    return 0;
}
