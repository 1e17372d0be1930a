// The process entry's command line: the words, install and uninstall, the
// version, the port and the service dispatcher outside a service manager.
#include <winsvc.h>

#include "host_fixture.h"
#include "zelkoserver/core/zelko_service.h"

namespace zelko::service_tests {
namespace {

using sim::win32::services::installed;

// Each test passes words to run(), which calls the real wmain in this process, then checks the
// exit code together with what the run left behind: the simulated service registration, the event
// records, captured stdout and the log file. SetUp clears the simulated service manager, console,
// faults and host state once per test, so loops that need a clean start for each case reset it
// themselves. The log file is not cleared between runs of one test, so the line counts are totals
// over the runs so far.
class CommandLineTest : public HostTest {};

TEST_F(CommandLineTest, InstallInAnyCaseRegistersTheServiceOnce) {
    for (const char* word : {"install", "INSTALL", "Install"}) {
        SCOPED_TRACE(word);
        std::error_code error;
        // Drops the registration left by the previous word, since a second install would fail with
        // 1073. The error_code overload keeps a missing folder from throwing.
        std::filesystem::remove_all(root_.path() / "sim", error);
        EXPECT_EQ(run({word}), 0);
        auto record = installed("ZelkoServer");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->display_name, "ZelkoServer");
        EXPECT_EQ(record->binary_path, "C:\\Program Files\\OrvexRAID\\zelko_server.exe");
        EXPECT_EQ(record->service_type, SERVICE_WIN32_OWN_PROCESS);
        EXPECT_EQ(record->start_type, SERVICE_DEMAND_START);
        EXPECT_EQ(record->error_control, SERVICE_ERROR_NORMAL);
    }
    // One line per spelling: the log outlives the folder removal above.
    EXPECT_EQ(logged_count("[info] Service installed successfully"), 3u);
    EXPECT_EQ(logged_count("[info] Zelko service installed"), 3u);
}

TEST_F(CommandLineTest, InstallTwiceFailsWithExitOneAndNoSuccessLine) {
    ASSERT_EQ(run({"install"}), 0);
    // The second run gets as far as CreateService, which answers 1073 (ERROR_SERVICE_EXISTS). The
    // single success line counted below comes from the first run.
    EXPECT_EQ(run({"install"}), 1);
    EXPECT_TRUE(logged("[error] CreateService failed: 1073"));
    EXPECT_EQ(logged_count("Zelko service installed"), 1u);
}

TEST_F(CommandLineTest, RefusedInstallAndUninstallExitOne) {
    struct Case {
        const char* word;
        const char* entry;
        const char* logged;  // in the log, or printed when empty
        const char* printed;
    };
    // A failed install reports through the log and leaves stdout empty, while a failed uninstall
    // prints its message. The 5 in each text is the injected ERROR_ACCESS_DENIED.
    const Case cases[] = {
        {"install", "GetModuleFileNameW", "[error] Cannot install service: 5", ""},
        {"install", "OpenSCManagerW", "[error] OpenSCManager failed: 5", ""},
        {"install", "CreateServiceW", "[error] CreateService failed: 5", ""},
        {"uninstall", "OpenSCManagerW", "", "OpenSCManager failed (5)\n"},
        {"uninstall", "DeleteService", "", "DeleteService failed (5)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + c.entry);
        sim::Faults::reset();
        std::error_code error;
        std::filesystem::remove_all(root_.path() / "sim", error);
        // Uninstall needs a registered service, or it would stop at OpenService before reaching
        // DeleteService.
        if (std::string(c.word) == "uninstall") {
            ASSERT_EQ(run({"install"}), 0);
        }
        // Armed only after the preparatory install, which opens the service manager too and would
        // otherwise use up the fault meant for the uninstall.
        sim::Faults::fail_call(c.entry, 1, ERROR_ACCESS_DENIED);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(run({c.word}), 1);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        if (*c.logged != 0) {
            EXPECT_TRUE(logged(c.logged)) << log_text();
        }
        EXPECT_EQ(printed, c.printed);
    }
    // Checked once after the loop because the log holds the output of all the cases.
    EXPECT_FALSE(logged("Zelko service uninstalled"));
}

TEST_F(CommandLineTest, UninstallRemovesTheServiceAndTwiceIsRefused) {
    ASSERT_EQ(run({"install"}), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run({"UNINSTALL"}), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Service deleted successfully\n");
    EXPECT_FALSE(installed("ZelkoServer"));
    EXPECT_TRUE(logged("[info] Zelko service uninstalled"));

    ::testing::internal::CaptureStdout();
    // The service manager still opens, but the service is gone, so OpenService fails with 1060
    // (ERROR_SERVICE_DOES_NOT_EXIST).
    EXPECT_EQ(run({"uninstall"}), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "OpenService failed (1060)\n");
    EXPECT_EQ(logged_count("Zelko service uninstalled"), 1u);
}

TEST_F(CommandLineTest, VersionPrintsTheVersionText) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run({"-V"}), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), server_version_text() + "\n");
}

// An unknown word takes the same path as no word at all. The exit code stays 0 although the
// dispatcher fails, so the failure shows only in the event record and the log.
TEST_F(CommandLineTest, WithoutAServiceManagerTheDispatcherFailsAndIsRecorded) {
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{}, std::vector<std::string>{"something"}}) {
        // Clears the event records, so the one expected below belongs to this pass.
        sim::win32::services::reset_services();
        EXPECT_EQ(run(words), 0);
        const auto records = sim::win32::services::event_records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].source, "ZelkoServer");
        EXPECT_EQ(records[0].type, EVENTLOG_ERROR_TYPE);
        EXPECT_EQ(records[0].category, 0);
        EXPECT_EQ(records[0].event_id, 0xC0020001u);
        EXPECT_EQ(records[0].strings,
                  (std::vector<std::string>{"ZelkoServer",
                                            "StartServiceCtrlDispatcher failed with 1063"}));
    }
    EXPECT_EQ(logged_count("[error] StartServiceCtrlDispatcher failed: 1063"), 2u);
    EXPECT_EQ(g_server_port, kDefaultServerPort);
}

TEST_F(CommandLineTest, PortWordSetsThePortOrIsRefused) {
    struct Case {
        std::vector<std::string> words;
        int code;
        int port;
    };
    // Leading blanks and a plus sign are accepted and trailing letters ignored, so "50102abc"
    // gives 50102. The number must lie in 1 to 65535; the twenty-digit value is refused rather
    // than wrapped into range. A refusal leaves the default port in place.
    const Case cases[] = {
        {{"-p", "50100"}, 0, 50100},
        {{"-P", "  +50101"}, 0, 50101},
        {{"-p", "50102abc"}, 0, 50102},
        {{"-p", "1"}, 0, 1},
        {{"-p", "65535"}, 0, 65535},
        {{"-p"}, 1, kDefaultServerPort},
        {{"-p", "abc"}, 1, kDefaultServerPort},
        {{"-p", "0"}, 1, kDefaultServerPort},
        {{"-p", "65536"}, 1, kDefaultServerPort},
        {{"-p", "-5"}, 1, kDefaultServerPort},
        {{"-p", "99999999999999999999"}, 1, kDefaultServerPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.size() > 1 ? c.words[1] : "(none)");
        // Restores the default port; otherwise the lone "-p" case would still see 65535 from the
        // case before it.
        reset_service_host();
        sim::win32::services::reset_services();
        EXPECT_EQ(run(c.words), c.code);
        EXPECT_EQ(g_server_port, c.port);
        // A port that was accepted runs as the service (refused here: no
        // service manager started it); a refused one runs nothing.
        EXPECT_EQ(sim::win32::services::event_records().size(), c.code == 0 ? 1u : 0u);
    }
}

// Exit codes are ignored here: version, install and the dispatcher path must each write the
// banner, which is logged at error level.
TEST_F(CommandLineTest, EveryStartWritesTheStartupBanner) {
    run({"-v"});
    run({"install"});
    run({});
    EXPECT_EQ(logged_count("[error] ========ZelkoServer startup!========"), 3u);
}

TEST_F(CommandLineTest, ConsoleModeWithoutAControlHandlerExitsOne) {
    // The handler is set before the service starts, so its failure ends the run without the
    // "starting" line.
    sim::Faults::fail_call("SetConsoleCtrlHandler", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(run({"debug"}), 1);
    EXPECT_TRUE(logged("[error] Failed to set control handler"));
    EXPECT_FALSE(logged("Zelko Server starting"));
}

TEST_F(CommandLineTest, ConsoleModeWithoutTheKernelInterfaceAnswersMinus19) {
    // No machine: virtport's kernel interface does not exist.
    EXPECT_EQ(run({"Debug"}), -19);
    EXPECT_TRUE(logged("[error] Failed to open zelko kernel interface"));
    EXPECT_FALSE(logged("Zelko Server starting"));
    EXPECT_EQ(recorded_service_state(), SERVICE_STOPPED);
}

}  // namespace
}  // namespace zelko::service_tests
