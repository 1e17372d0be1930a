// zelko_server on the simulated machine: boots the machine below the root
// folder (ZELKO_ROOT), loads both drivers, becomes the service's process,
// runs the service's own entry, and takes the machine down again.
//
// A second start on the same root is a restart of the machine: the drives'
// backing files and the install folder (configuration, event log, logs)
// are kept there.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "boot/machine_boot.h"
#include "sim/common/root.h"
#include "sim/host/machine.h"
#include "sim/win32/console.h"
#include "zelkoserver/service/server_host.h"
#include "zelkoserver/service/stdout_redirector.h"

namespace {

constexpr char kServiceImage[] = "C:\\Program Files\\OrvexRAID\\zelko_server.exe";
// The folders the installer makes.
constexpr const char* kInstallFolders[] = {"C:\\Program Files\\OrvexRAID\\conf",
                                           "C:\\Program Files\\OrvexRAID\\logs"};
// The simulated machine's processors.
constexpr uint32_t kProcessors = 4;

// The installer's part: the install folders exist before the stdout
// redirector opens its file there. Both are static objects of this
// one file, so they are built in this order, before main.
struct InstallFolders {
    InstallFolders() {
        for (const char* folder : kInstallFolders) {
            if (auto path = sim::host_path(folder)) {
                std::error_code error;
                std::filesystem::create_directories(*path, error);
            }
        }
    }
};
InstallFolders g_install_folders;
StdoutRedirector g_stdout_redirector;

// The built-in machine runs its GPU under the compute driver model already,
// as a machine on which the service was set up and rebooted once: a restart
// of the simulation cannot carry a pending switch over.
sim::host::MachineDescription built_in_machine() {
    auto description = sim::host::default_machine();
    for (auto& gpu : description.gpus) {
        gpu.driver_model = GpuDriverModel::mcdm;
        gpu.pending_driver_model = GpuDriverModel::mcdm;
    }
    return description;
}

std::string host_text(const char* windows_path) {
    auto path = sim::host_path(windows_path);
    return path ? path->string() : std::string(windows_path);
}

}  // namespace

int main(int argc, char** argv) {
    sim::host::MachineDescription description;
    const char* machine_file = std::getenv("ZELKO_MACHINE");
    try {
        description = machine_file != nullptr && *machine_file != 0
                          ? sim::host::load_machine_description(machine_file)
                          : built_in_machine();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zelko_server: %s\n", error.what());
        return 2;
    }
    // The machine's own threads run its DPCs and timers; virtport's adapter
    // is started by the boot, so the description does not add it again.
    description.virtport.reset();
    // The GPU engine rings the drives' doorbells with plain stores, which
    // real controllers notice by themselves.
    for (auto& controller : description.nvme_controllers) {
        controller.placement.registers.watch_doorbells = true;
    }
    std::shared_ptr<sim::host::Machine> machine;
    void* process = nullptr;
    try {
        boot::load_drivers(kProcessors);
        boot::use_kernel_threads(true);
        process = boot::start_process(kServiceImage);
        machine = sim::host::install_machine(description);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zelko_server: the machine did not boot: %s\n", error.what());
        return 2;
    }
    std::fprintf(stderr, "zelko_server: root %s\n", sim::root_dir().string().c_str());
    std::fprintf(stderr, "zelko_server: log %s\n",
                 host_text("C:\\Program Files\\OrvexRAID\\logs\\zelko_server.log").c_str());
    std::fprintf(stderr, "zelko_server: stdout log %s\n", g_stdout_redirector.path().empty()
                                                            ? "(none)"
                                                            : host_text(g_stdout_redirector.path().c_str()).c_str());
    sim::win32::console::set_module_file_name(kServiceImage);
    sim::win32::console::start_signal_delivery();

    std::vector<std::u16string> words;
    for (int i = 0; i < argc; ++i) {
        std::string text = argv[i];
        words.emplace_back(text.begin(), text.end());
    }
    std::vector<WCHAR*> wide;
    for (auto& word : words) {
        wide.push_back(word.data());
    }
    wide.push_back(nullptr);
    const int code = wmain(argc, wide.data());

    sim::win32::console::stop_signal_delivery();
    boot::remove_machine(machine);
    boot::exit_process(process);
    boot::use_kernel_threads(false);
    boot::unload_drivers();
    sim::host::clear_machine();
    return code;
}
