#pragma once
// Runs the service's process entry inside a test: a fresh root folder, the
// service manager, console and host state of a new process, and the log file
// that the entry writes, read back as text.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "boot/machine_boot.h"
#include "sim/common/faults.h"
#include "sim/host/machine.h"
#include "sim/win32/console.h"
#include "sim/win32/service_manager.h"
#include "log_files.h"
#include "testing/temp_root.h"
#include "zelkoserver/service/server_host.h"

namespace zelko::service_tests {

// A port nobody listens on now.
inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t length = sizeof at;
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    close(fd);
    return ntohs(at.sin_port);
}

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::win32::services::reset_services();
        sim::win32::console::reset_console();
        reset_service_host();
    }
    void TearDown() override {
        // The entry shuts logging down when it ends; later code of the test
        // logs through a silent default logger again.
        if (!spdlog::default_logger()) {
            spdlog::set_default_logger(std::make_shared<spdlog::logger>("test"));
        }
    }

    // The entry with `words` after the program's name.
    int run(const std::vector<std::string>& words) {
        std::vector<std::u16string> wide{u"zelko_server.exe"};
        for (const auto& word : words) {
            wide.emplace_back(word.begin(), word.end());
        }
        std::vector<WCHAR*> argv;
        for (auto& word : wide) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        const int code = wmain(static_cast<int>(wide.size()), argv.data());
        if (!spdlog::default_logger()) {
            spdlog::set_default_logger(std::make_shared<spdlog::logger>("test"));
        }
        return code;
    }

    // The service's log file as written so far.
    std::string log_text() const {
        return read_text(logs_folder(root_.path()) / "zelko_server.log");
    }
    bool logged(const std::string& fragment) const {
        return log_text().find(fragment) != std::string::npos;
    }
    size_t logged_count(const std::string& fragment) const {
        return count_of(log_text(), fragment);
    }

    // The built-in machine below the root, with the service's process and
    // both drivers, as the program boots it; `describe` changes the
    // description first. A second boot on the root is a restart.
    void boot_machine(const std::function<void(sim::host::MachineDescription&)>& describe) {
        boot::load_drivers(4);
        boot::use_kernel_threads(true);
        process_ = boot::start_process("C:\\Program Files\\OrvexRAID\\zelko_server.exe");
        auto description = sim::host::default_machine();
        description.virtport.reset();  // the boot started the adapter
        describe(description);
        machine_ = sim::host::install_machine(description);
    }
    void shut_machine_down() {
        if (machine_) {
            boot::remove_machine(machine_);
            boot::exit_process(process_);
            boot::use_kernel_threads(false);
            boot::unload_drivers();
            machine_.reset();
        }
    }

    zelko::testing::TempRoot root_;
    std::shared_ptr<sim::host::Machine> machine_;
    void* process_ = nullptr;
};

}  // namespace zelko::service_tests
