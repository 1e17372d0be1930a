#include "sim/win32/process.h"

#include <windows.h>
#include <namedpipeapi.h>
#include <processthreadsapi.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/win32/handles.h"
#include "sim/win32/settings.h"

namespace {

using sim::win32::split_command_line;
using Args = std::vector<std::string>;

TEST(SplitCommandLine, FollowsThePlatformRules) {
    struct Case {
        const char* line;
        Args expected;
    } cases[] = {
        {"prog", {"prog"}},
        {"prog a  b\tc", {"prog", "a", "b", "c"}},
        {"prog   ", {"prog"}},
        {"", {""}},
        // The program name: quotes group, backslashes are literal.
        {R"("C:\Program Files\x.exe" a)", {R"(C:\Program Files\x.exe)", "a"}},
        {R"(C:\dir\"a b"\x.exe z)", {R"(C:\dir\a b\x.exe)", "z"}},
        {R"(C:\dir\ a)", {R"(C:\dir\)", "a"}},
        // Quotes group blanks and vanish.
        {R"(p "a b" c" "d)", {"p", "a b", "c d"}},
        {R"(p "")", {"p", ""}},
        {R"(p "unterminated arg)", {"p", "unterminated arg"}},
        // Backslashes count only before a quote.
        {R"(p a\b a\\b)", {"p", R"(a\b)", R"(a\\b)"}},
        {R"(p a\"b)", {"p", R"(a"b)"}},
        {R"(p a\\"b c")", {"p", R"(a\b c)"}},
        {R"(p a\\\"b)", {"p", R"(a\"b)"}},
        {R"(p "C:\dir\\")", {"p", R"(C:\dir\)"}},
        // A doubled quote inside quotes is one quote.
        {R"(p "a""b" c)", {"p", R"(a"b)", "c"}},
        {R"(p "say ""hi""")", {"p", R"(say "hi")"}},
        // Nothing else is special.
        {"p $X;|&>'q'", {"p", "$X;|&>'q'"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split_command_line(c.line), c.expected) << c.line;
    }
}

class Processes : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::win32::reset_settings();
        sim::win32::run_real_processes();  // these tests start real children
        sim::Faults::reset();
        handles_before = sim::win32::open_handle_count();
    }
    void TearDown() override { EXPECT_EQ(sim::win32::open_handle_count(), handles_before); }

    // Starts `line` with its output on a new pipe; answers the read end.
    HANDLE start(const std::string& line, PROCESS_INFORMATION& info) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        EXPECT_TRUE(CreatePipe(&read, &write, &inherit, 0));
        STARTUPINFOA startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write;
        std::string copy = line;
        const BOOL ok = CreateProcessA(nullptr, copy.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                       nullptr, &startup, &info);
        error = ok ? 0 : GetLastError();
        CloseHandle(write);
        return read;
    }
    static std::string read_all(HANDLE read, DWORD* last_error) {
        std::string out;
        char buffer[4096];
        DWORD done = 0;
        while (ReadFile(read, buffer, sizeof(buffer), &done, nullptr)) {
            out.append(buffer, done);
        }
        *last_error = GetLastError();
        return out;
    }

    size_t handles_before = 0;
    DWORD error = 0;
};

TEST_F(Processes, ARealChildEndsWithItsExitCode) {
    PROCESS_INFORMATION info{};
    HANDLE read = start("/bin/sh -c \"echo hello; exit 3\"", info);
    ASSERT_EQ(error, 0u);
    DWORD last = 0;
    EXPECT_EQ(read_all(read, &last), "hello\n");
    EXPECT_EQ(last, ERROR_BROKEN_PIPE) << "the end of the pipe is a broken pipe";
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 3u);
    EXPECT_EQ(WaitForSingleObject(info.hThread, 0), WAIT_OBJECT_0);
    for (HANDLE h : {read, info.hProcess, info.hThread}) {
        CloseHandle(h);
    }
}

TEST_F(Processes, WaitingWithATimeOut) {
    PROCESS_INFORMATION info{};
    HANDLE read = start("/bin/sleep 0.3", info);
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10), WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(read, 0), WAIT_FAILED) << "a pipe cannot be waited on";
    for (HANDLE h : {read, info.hProcess, info.hThread}) {
        CloseHandle(h);
    }
}

TEST_F(Processes, AScriptedChildRunsNothing) {
    std::vector<std::string> programs;
    sim::win32::script_processes([&](const sim::win32::ProcessLaunch& launch) {
        programs.push_back(launch.arguments[0]);
        sim::win32::ScriptedProcess result;
        result.output = std::string(300000, 'y');  // more than the pipe holds
        result.exit_code = 7;
        return result;
    });
    EXPECT_EQ(sim::win32::process_mode(), sim::win32::ProcessMode::scripted);
    PROCESS_INFORMATION info{};
    HANDLE read = start("/bin/rm -rf /definitely/not", info);
    ASSERT_EQ(error, 0u);
    DWORD last = 0;
    EXPECT_EQ(read_all(read, &last).size(), 300000u);
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(programs, Args{"/bin/rm"});
    for (HANDLE h : {read, info.hProcess, info.hThread}) {
        CloseHandle(h);
    }

    sim::win32::reset_settings();
    EXPECT_EQ(sim::win32::process_mode(), sim::win32::ProcessMode::scripted);
    EXPECT_TRUE(sim::win32::process_journal().empty());
}

TEST_F(Processes, PipeEnds) {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(write, "abc", 3, &done, nullptr));
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(read, buffer, sizeof(buffer), &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "abc");
    EXPECT_FALSE(ReadFile(write, buffer, 1, &done, nullptr)) << "the write end cannot be read";

    // A zero-length write reads as a successful read of 0 bytes, once.
    ASSERT_TRUE(WriteFile(write, "", 0, &done, nullptr));
    ASSERT_TRUE(WriteFile(write, "d", 1, &done, nullptr));
    done = 99;
    ASSERT_TRUE(ReadFile(read, buffer, sizeof(buffer), &done, nullptr));
    EXPECT_EQ(done, 0u);
    ASSERT_TRUE(ReadFile(read, buffer, sizeof(buffer), &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "d");

    // Writing without a reader fails instead of raising a signal.
    CloseHandle(read);
    EXPECT_FALSE(WriteFile(write, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
    CloseHandle(write);
}

TEST_F(Processes, InheritanceFollowsThePlatformRules) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE a_read = nullptr, a_write = nullptr, b_read = nullptr, b_write = nullptr;
    ASSERT_TRUE(CreatePipe(&a_read, &a_write, &inherit, 0));
    ASSERT_TRUE(CreatePipe(&b_read, &b_write, nullptr, 0));  // not inheritable

    auto launch = [&](BOOL inherit_handles, std::vector<HANDLE> list, HANDLE output) {
        sim::win32::clear_process_journal();
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<BYTE> storage(size);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        EXPECT_TRUE(InitializeProcThreadAttributeList(attributes, 1, 0, &size));
        if (!list.empty()) {
            EXPECT_TRUE(UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  list.data(), list.size() * sizeof(HANDLE),
                                                  nullptr, nullptr));
        }
        STARTUPINFOEXA startup{};
        startup.StartupInfo.cb = sizeof(startup);
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdOutput = output;
        startup.lpAttributeList = attributes;
        char line[] = "/bin/true";
        PROCESS_INFORMATION info{};
        const BOOL ok = CreateProcessA(nullptr, line, nullptr, nullptr, inherit_handles,
                                       EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                       reinterpret_cast<LPSTARTUPINFOA>(&startup), &info);
        const DWORD err = ok ? 0 : GetLastError();
        DeleteProcThreadAttributeList(attributes);
        if (ok) {
            WaitForSingleObject(info.hProcess, INFINITE);
            CloseHandle(info.hProcess);
            CloseHandle(info.hThread);
        }
        auto journal = sim::win32::process_journal();
        std::vector<HANDLE> inherited;
        if (!journal.empty()) {
            inherited = journal.back().inherited_handles;
            std::sort(inherited.begin(), inherited.end());
        }
        return std::make_pair(err, inherited);
    };
    auto sorted = [](std::vector<HANDLE> v) {
        std::sort(v.begin(), v.end());
        return v;
    };

    // Without a list every inheritable handle goes, with one only the listed.
    EXPECT_EQ(launch(TRUE, {}, a_write), std::make_pair(DWORD{0}, sorted({a_read, a_write})));
    EXPECT_EQ(launch(TRUE, {a_write}, a_write), std::make_pair(DWORD{0}, sorted({a_write})));
    EXPECT_EQ(launch(FALSE, {a_write}, a_write), std::make_pair(DWORD{0}, std::vector<HANDLE>{}));
    // A handle that cannot be inherited cannot be listed.
    EXPECT_EQ(launch(TRUE, {b_write}, b_write).first, ERROR_INVALID_PARAMETER);

    for (HANDLE h : {a_read, a_write, b_read, b_write}) {
        CloseHandle(h);
    }
}

}  // namespace

namespace {

TEST(CommandInterpreter, RecordsTheCommandLineAndRunsNothingUnlessAsked) {
    sim::win32::reset_processes();
    sim::Faults::reset();
    // Scripted by default: nothing runs, the answer is the script's exit code.
    EXPECT_EQ(std::system("C:\\Windows\\System32\\diskperf.exe -N >nul 2>&1"), 0);
    sim::win32::script_processes([](const sim::win32::ProcessLaunch& launch) {
        sim::win32::ScriptedProcess answer;
        if (launch.arguments[0] == "missing.exe") {
            answer.start_error = ERROR_FILE_NOT_FOUND;
        }
        answer.exit_code = 9;
        return answer;
    });
    EXPECT_EQ(std::system("C:\\Windows\\System32\\taskkill.exe /F /IM taskmgr*"), 9);
    EXPECT_EQ(std::system("missing.exe"), -1);
    sim::Faults::fail_call("system", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(std::system("C:\\x.exe"), -1);
    EXPECT_EQ(std::system(nullptr), 1);

    const auto journal = sim::win32::process_journal();
    ASSERT_EQ(journal.size(), 4u);
    EXPECT_EQ(journal[0].command_line, "C:\\Windows\\System32\\diskperf.exe -N >nul 2>&1");
    EXPECT_EQ(journal[1].arguments,
              (Args{"C:\\Windows\\System32\\taskkill.exe", "/F", "/IM", "taskmgr*"}));
    EXPECT_EQ(journal[2].start_error, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(journal[3].start_error, ERROR_ACCESS_DENIED);
    for (const auto& launch : journal) {
        EXPECT_TRUE(launch.shell);
        EXPECT_FALSE(launch.real);
    }

    // A test that opts in runs the command line through the shell.
    sim::win32::clear_process_journal();
    sim::win32::run_real_processes();
    EXPECT_EQ(std::system("exit 3"), 3);
    ASSERT_EQ(sim::win32::process_journal().size(), 1u);
    EXPECT_TRUE(sim::win32::process_journal()[0].real);
    sim::win32::reset_processes();
}

}  // namespace
