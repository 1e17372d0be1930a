#include <windows.h>

#include <signal.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/win32/power_cut.h"
#include "testing/temp_root.h"

namespace {

class PowerCut : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        std::filesystem::create_directories(root.path() / "c/d");
    }
    void TearDown() override { sim::win32::disable_power_cut(); }

    // What the file `name` of folder C:\d holds on the host; none when absent.
    std::optional<std::string> held(const std::string& name) const {
        std::ifstream in(root.path() / "c/d" / name, std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    zelko::testing::TempRoot root;
};

std::string win32_name(const std::string& name) {
    return "C:\\d\\" + name;
}

// Creates (or truncates) `name`, writes `bytes`, flushes when asked, closes.
void write(const std::string& name, const std::string& bytes, bool flush) {
    HANDLE h =
        CreateFileA(win32_name(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr));
    if (flush) {
        ASSERT_TRUE(FlushFileBuffers(h));
    }
    CloseHandle(h);
}

void move(const std::string& from, const std::string& to, bool write_through) {
    ASSERT_TRUE(
        MoveFileExA(win32_name(from).c_str(), win32_name(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | (write_through ? MOVEFILE_WRITE_THROUGH : 0)));
}

// Each case starts with "conf" holding "old" on the disk, does its steps with
// the mode on, cuts the power, and names what each file holds after the cut.
TEST_F(PowerCut, WhatTheDiskKeepsAtTheCut) {
    using Files = std::map<std::string, std::optional<std::string>>;
    const std::optional<std::string> absent;
    struct Case {
        const char* name;
        std::function<void()> steps;
        Files after;
    };
    const std::vector<Case> cases = {
        {"rewritten in place, not flushed: the old content",
         [] { write("conf", "new", false); },
         {{"conf", "old"}}},
        {"rewritten in place and flushed: the new content",
         [] { write("conf", "new", true); },
         {{"conf", "new"}}},
        {"flushed, then written again: the flushed content",
         [] {
             write("conf", "new", true);
             write("conf", "newer", false);
         },
         {{"conf", "new"}}},
        {"a file made and flushed, its name never durable: gone",
         [] { write("tmp", "new", true); },
         {{"tmp", absent}, {"conf", "old"}}},
        {"written, flushed, moved through: the new content",
         [] {
             write("tmp", "new", true);
             move("tmp", "conf", true);
         },
         {{"tmp", absent}, {"conf", "new"}}},
        {"written, not flushed, moved through: an empty file",
         [] {
             write("tmp", "new", false);
             move("tmp", "conf", true);
         },
         {{"tmp", absent}, {"conf", ""}}},
        {"written, flushed, moved without write-through: the old file",
         [] {
             write("tmp", "new", true);
             move("tmp", "conf", false);
         },
         {{"tmp", absent}, {"conf", "old"}}},
        {"moved without write-through, then another move through: both durable",
         [] {
             write("tmp", "new", true);
             move("conf", "bak", false);
             move("tmp", "conf", true);
         },
         {{"tmp", absent}, {"bak", "old"}, {"conf", "new"}}},
        {"deleted, no folder change durable after it: back",
         [] { ASSERT_TRUE(DeleteFileA(win32_name("conf").c_str())); },
         {{"conf", "old"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root.path() / "c/d");
        std::filesystem::create_directories(root.path() / "c/d");
        std::ofstream(root.path() / "c/d/conf") << "old";
        sim::win32::enable_power_cut();
        c.steps();
        sim::win32::cut_power();
        for (const auto& [name, bytes] : c.after) {
            EXPECT_EQ(held(name), bytes) << name;
        }
        sim::win32::disable_power_cut();
    }
}

// Without the mode a cut changes nothing: the files hold what was written.
TEST_F(PowerCut, OffKeepsEverything) {
    std::ofstream(root.path() / "c/d/conf") << "old";
    write("conf", "new", false);
    sim::win32::cut_power();
    EXPECT_EQ(held("conf"), "new");
}

// A kill armed on one file's call ends the process at that call, after the
// cut: the rename it was to make durable is undone.
TEST_F(PowerCut, KillAtOneFilesCallCutsThePowerFirst) {
    std::ofstream(root.path() / "c/d/conf") << "old";
    EXPECT_EXIT(
        {
            sim::win32::enable_power_cut();
            sim::Faults::kill_call("MoveFileEx.WriteThrough:tmp", 1);
            write("other", "x", true);
            write("tmp", "new", true);
            move("tmp", "conf", true);
            std::exit(0);  // not reached
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_EQ(held("conf"), "old");
    EXPECT_EQ(held("tmp"), std::nullopt);
}

}  // namespace
