#include "zelkoserver/platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <windows.h>
#include <namedpipeapi.h>

#include <atomic>
#include <future>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/common/root.h"
#include "sim/win32/handles.h"
#include "sim/win32/process.h"
#include "sim/win32/settings.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"

namespace {

class OsExec : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::win32::reset_settings();
        sim::win32::run_real_processes();  // these tests start real children
        sim::Faults::reset();
        sim::set_root_dir(root.path());
        handles_before = sim::win32::open_handle_count();
    }
    void TearDown() override {
        EXPECT_EQ(sim::win32::open_handle_count(), handles_before) << "a handle leaked";
        sim::reset_root_dir();
    }

    zelko::testing::TempRoot root;
    zelko::testing::LogCapture log;
    size_t handles_before = 0;
};

TEST_F(OsExec, OutputIsCapturedWhole) {
    // Far more than a pipe holds (64 KiB), so the child blocks unless the
    // output is read while it runs.
    std::string expected;
    for (int i = 1; i <= 100000; ++i) {
        expected += std::to_string(i) + "\n";
    }
    ASSERT_GT(expected.size(), 512u * 1024);
    std::string out = "before";
    ASSERT_EQ(os_exec("/usr/bin/seq 1 100000", out), 0) << log.dump();
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected);
}

TEST_F(OsExec, OutputIsKeptAsItIs) {
    struct Case {
        const char* command;
        std::string expected;
    } cases[] = {
        {"/bin/true", ""},
        // A zero byte does not cut the output.
        {"/usr/bin/printf a\\000b\\000\\000c", std::string("a\0b\0\0c", 6)},
        // Exit code and standard error are not looked at.
        {"/bin/sh -c \"echo out; echo err >&2; exit 3\"", "out\n"},
    };
    for (const auto& c : cases) {
        std::string out = "before";
        EXPECT_EQ(os_exec(c.command, out), 0) << c.command << log.dump();
        EXPECT_TRUE(out == c.expected) << c.command << ": " << out;
    }
}

TEST_F(OsExec, ArgumentsArriveIntact) {
    struct Case {
        const char* arguments;
        const char* expected;
    } cases[] = {
        {R"("a b" plain)", "[a b][plain]"},
        {R"("say \"hi\"" 'single')", R"([say "hi"]['single'])"},
        {R"("" "x""y" "in ""quotes""")", R"([][x"y][in "quotes"])"},
        {R"(C:\dir\ "C:\dir with space\\" a\\\"b)", R"([C:\dir\][C:\dir with space\][a\"b])"},
        {"tab\there  $HOME;`id`|*", "[tab][here][$HOME;`id`|*]"},
    };
    for (const auto& c : cases) {
        std::string out;
        const std::string line = std::string("/usr/bin/printf [%s] ") + c.arguments;
        EXPECT_EQ(os_exec(line, out), 0) << line << log.dump();
        EXPECT_EQ(out, c.expected) << line;
    }
    // A quoted program path with a blank in it.
    ASSERT_EQ(::symlink("/usr/bin/printf", (root.path() / "my printf").c_str()), 0);
    std::string out;
    EXPECT_EQ(os_exec("\"" + (root.path() / "my printf").string() + "\" %s ok", out), 0);
    EXPECT_EQ(out, "ok");
}

TEST_F(OsExec, AProgramThatCannotStartAnswersMinus40) {
    struct Case {
        const char* command;
        DWORD error;
    } cases[] = {
        {"/nonexistent/program --flag", ERROR_FILE_NOT_FOUND},
        {"C:\\Windows\\System32\\nothing.exe /q", ERROR_FILE_NOT_FOUND},
        {"no-such-program-on-the-path", ERROR_FILE_NOT_FOUND},
        {"C:\\plain.txt", ERROR_ACCESS_DENIED},     // not executable
        {"C:\\garbage.exe", ERROR_BAD_EXE_FORMAT},  // executable, but no program
        {"", ERROR_FILE_NOT_FOUND},
    };
    const auto c_drive = root.path() / "c";
    std::filesystem::create_directories(c_drive);
    for (const char* name : {"plain.txt", "garbage.exe"}) {
        std::ofstream(c_drive / name) << "not a program";
    }
    std::filesystem::permissions(c_drive / "plain.txt", std::filesystem::perms(0644));
    std::filesystem::permissions(c_drive / "garbage.exe", std::filesystem::perms(0755));
    for (const auto& c : cases) {
        log.clear();
        std::string out = "before";
        EXPECT_EQ(os_exec(c.command, out), -40) << c.command;
        EXPECT_EQ(out, "before");
        EXPECT_TRUE(log.has(spdlog::level::debug, std::string("os_exec (") + c.command + ")\n"))
            << log.dump();
        EXPECT_TRUE(log.has(spdlog::level::err,
                            "os_exec launch failed. (" + std::to_string(c.error) + ")\n"))
            << c.command << "\n"
            << log.dump();
    }
}

TEST_F(OsExec, FailuresOfThePlatformAnswerMinus40) {
    struct Case {
        const char* entry;
        DWORD error;
        const char* message;
    } cases[] = {
        {"CreatePipe", ERROR_NOT_ENOUGH_MEMORY, "Create stdout pipe pair failed.(8)\n"},
        {"CreateProcessA", ERROR_ACCESS_DENIED, "os_exec launch failed. (5)\n"},
        {"UpdateProcThreadAttribute", ERROR_NOT_ENOUGH_MEMORY, "os_exec launch failed. (8)\n"},
    };
    for (const auto& c : cases) {
        log.clear();
        sim::Faults::fail_call(c.entry, 1, c.error);
        std::string out = "before";
        EXPECT_EQ(os_exec("/bin/echo hi", out), -40) << c.entry;
        EXPECT_EQ(out, "before");
        EXPECT_TRUE(log.has(spdlog::level::err, c.message)) << c.entry << "\n" << log.dump();
    }
}

TEST_F(OsExec, AFailedReadEndsTheCallWithoutWaitingForever) {
    // The child has far more to write than the pipe holds; after the failed
    // read nobody reads any more, and the call must still come back.
    sim::Faults::fail_call("ReadFile", 3, ERROR_IO_DEVICE);
    std::string out;
    EXPECT_EQ(os_exec("/usr/bin/seq 1 1000000", out), -5);
    EXPECT_EQ(out.substr(0, 8), "1\n2\n3\n4\n");
    EXPECT_LE(out.size(), 128u) << "at most the two chunks read before the failure";
    EXPECT_TRUE(log.has(spdlog::level::err, "os_exec read failed. (1117)\n")) << log.dump();
}

// The child receives its own write end and nothing else: neither the pipe
// ends of another call in flight nor any other descriptor of the service.
TEST_F(OsExec, TheChildInheritsOnlyItsOwnPipeEnd) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE other_read = nullptr;
    HANDLE other_write = nullptr;
    ASSERT_TRUE(CreatePipe(&other_read, &other_write, &inheritable, 0));
    const int stray = ::open("/dev/null", O_RDONLY);  // inheritable on Linux
    ASSERT_GE(stray, 0);

    std::string out;
    ASSERT_EQ(os_exec("/bin/ls /proc/self/fd", out), 0) << log.dump();
    EXPECT_EQ(out, "0\n1\n2\n3\n") << "only the standard streams and ls's own listing";

    const auto journal = sim::win32::process_journal();
    ASSERT_EQ(journal.size(), 1u);
    ASSERT_EQ(journal[0].inherited_handles.size(), 1u);
    EXPECT_EQ(journal[0].inherited_handles[0], journal[0].standard_output);

    ::close(stray);
    CloseHandle(other_read);
    CloseHandle(other_write);
}

TEST_F(OsExec, ConcurrentCallsBothFinish) {
    // The slow child runs until the test lets it go, which it does only after
    // the quick call has finished: a quick call that waited for the slow
    // child (a pipe end leaked into it) would not finish by itself.
    std::string dir = (std::filesystem::temp_directory_path() / "zelko-exec-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    const std::string flag = dir + "/go";
    std::atomic<bool> slow_done{false};
    std::string slow_out;
    std::thread slow([&] {
        EXPECT_EQ(
            os_exec("/bin/sh -c \"while [ ! -e " + flag + " ]; do sleep 0.01; done; echo slow\"",
                    slow_out),
            0);
        slow_done = true;
    });
    ASSERT_TRUE(zelko::testing::eventually([] { return !sim::win32::process_journal().empty(); }));
    std::string quick_out;
    auto quick =
        std::async(std::launch::async, [&] { return os_exec("/bin/echo quick", quick_out); });
    const bool finished = quick.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(finished) << "the quick call waited for the slow child";
    EXPECT_FALSE(slow_done);
    std::ofstream(flag).put('x');
    EXPECT_EQ(quick.get(), 0);
    EXPECT_EQ(quick_out, "quick\n");
    slow.join();
    EXPECT_EQ(slow_out, "slow\n");
    std::filesystem::remove_all(dir);

    // And many at once.
    std::vector<std::thread> threads;
    std::vector<std::string> outs(8);
    for (size_t t = 0; t < outs.size(); ++t) {
        threads.emplace_back(
            [&, t] { EXPECT_EQ(os_exec("/usr/bin/seq " + std::to_string(t * 5000), outs[t]), 0); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (size_t t = 0; t < outs.size(); ++t) {
        const size_t lines = static_cast<size_t>(std::count(outs[t].begin(), outs[t].end(), '\n'));
        EXPECT_EQ(lines, t * 5000) << t;
    }
}

// A zero-length write of the child reads as 0 bytes; the output goes on
// after it until the pipe ends.
TEST_F(OsExec, AZeroLengthWriteDoesNotEndTheOutput) {
    sim::win32::script_processes([](const sim::win32::ProcessLaunch&) {
        sim::win32::ScriptedProcess result;
        result.writes = {"", std::string(100000, 'a'), "", "end"};
        return result;
    });
    std::string out;
    EXPECT_EQ(os_exec("tool.exe", out), 0) << log.dump();
    EXPECT_EQ(out.size(), 100003u);
    EXPECT_TRUE(out == std::string(100000, 'a') + "end");
}

TEST_F(OsExec, TheSimulationCanRunNoProgram) {
    sim::win32::script_processes([](const sim::win32::ProcessLaunch& launch) {
        sim::win32::ScriptedProcess result;
        if (launch.arguments[0] == "missing.exe") {
            result.start_error = ERROR_FILE_NOT_FOUND;
        } else {
            result.output = std::string(200000, 'x') + launch.arguments.back();
            result.exit_code = 1;
        }
        return result;
    });
    std::string out;
    EXPECT_EQ(os_exec("C:\\Windows\\System32\\tool.exe /x \"last arg\"", out), 0);
    EXPECT_EQ(out, std::string(200000, 'x') + "last arg");
    EXPECT_EQ(os_exec("missing.exe", out), -40);
    EXPECT_TRUE(log.has(spdlog::level::err, "os_exec launch failed. (2)\n"));

    const auto journal = sim::win32::process_journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].command_line, "C:\\Windows\\System32\\tool.exe /x \"last arg\"");
    EXPECT_FALSE(journal[0].real);
    EXPECT_EQ(journal[1].start_error, ERROR_FILE_NOT_FOUND);
}

TEST_F(OsExec, CallersThatAskGetTheExitCode) {
    sim::win32::script_processes([](const sim::win32::ProcessLaunch& launch) {
        sim::win32::ScriptedProcess result;
        result.output = "out";
        result.exit_code = launch.arguments.back() == "fail" ? 7 : 0;
        return result;
    });
    std::string out;
    uint32_t code = 99;
    EXPECT_EQ(os_exec("tool.exe fail", out, code), 0) << log.dump();
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(out, "out");
    EXPECT_EQ(os_exec("tool.exe fail", out), 0) << "the code is no failure to others";
    EXPECT_EQ(os_exec("tool.exe ok", out, code), 0);
    EXPECT_EQ(code, 0u);

    // A code that cannot be read is no success.
    code = 99;
    sim::Faults::fail_call("GetExitCodeProcess", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(os_exec("tool.exe ok", out, code), -5);
    EXPECT_EQ(code, 99u);
    EXPECT_TRUE(log.has(spdlog::level::err, "os_exec exit code unreadable. (5)\n")) << log.dump();
}

// Without a script a program starts only when the machine's files hold it:
// by its path, or by its bare name in the current, system or Windows folder,
// ".exe" added when it has no extension.
TEST_F(OsExec, UnscriptedOnlyProgramsTheMachineHoldsStart) {
    sim::win32::script_processes(nullptr);
    for (const char* file : {"c/Windows/System32/diskpart.exe", "c/Windows/notepad.exe",
                             "c/Program Files/OrvexRAID/helper.exe", "d/tools/run.cmd"}) {
        const auto path = root.path() / file;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "program";
    }
    const struct {
        const char* line;
        int answer;
    } cases[] = {
        {"diskpart /s script.txt", 0},
        {"notepad.exe", 0},
        {"helper", 0},
        {"D:\\tools\\run.cmd x", 0},
        {"\"C:\\Windows\\System32\\diskpart.exe\" /s", 0},
        {"dmsetup create dg0vd1 --table \"0 8 stripecache 3 a b 0\"", -40},
        {"run.cmd", -40},
        {"C:\\Windows\\System32\\helper.exe", -40},
        {"/sbin/dmsetup status", -40},
    };
    for (const auto& c : cases) {
        std::string out;
        uint32_t code = 99;
        EXPECT_EQ(os_exec(c.line, out, code), c.answer) << c.line;
        if (c.answer == 0) {
            EXPECT_EQ(code, 0u) << c.line;
        }
    }
    EXPECT_TRUE(log.has(spdlog::level::err, "os_exec launch failed. (2)\n"));
    const auto journal = sim::win32::process_journal();
    ASSERT_EQ(journal.size(), std::size(cases));
    EXPECT_EQ(journal[5].start_error, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(journal[5].real);
}

}  // namespace
