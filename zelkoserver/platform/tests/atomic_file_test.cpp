#include "zelkoserver/platform/atomic_file.h"

#include <sys/stat.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"

namespace {

class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        std::filesystem::create_directories(dir());
    }
    std::filesystem::path dir() { return root.path() / "c/data"; }
    std::string host_text(const char* name) {
        std::ifstream in(dir() / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    mode_t mode_of(const char* name) {
        struct stat st {};
        ::stat((dir() / name).c_str(), &st);
        return st.st_mode & 0777;
    }
    zelko::testing::TempRoot root;
    zelko::testing::LogCapture log;
};

TEST_F(AtomicFile, ReplacesTheWholeFileAndLeavesNoTemporary) {
    const std::string path = "C:\\data\\f.conf";
    EXPECT_EQ(temporary_path_for(path), "C:\\data\\f.conf.tmp");
    ASSERT_EQ(write_file_atomic(path, "a long first content", false), 0);
    ASSERT_EQ(write_file_atomic(path, std::string("sh\0rt", 5), false), 0);
    EXPECT_EQ(host_text("f.conf"), std::string("sh\0rt", 5));
    EXPECT_FALSE(std::filesystem::exists(dir() / "f.conf.tmp"));
    ASSERT_EQ(write_file_atomic(path, "", false), 0);
    EXPECT_EQ(host_text("f.conf"), "");
}

TEST_F(AtomicFile, OwnerOnlyEvenOverALooseLeftover) {
    // A temporary file left by a crash, readable by everyone.
    std::ofstream(dir() / "k.conf.tmp") << "leftover";
    ::chmod((dir() / "k.conf.tmp").c_str(), 0666);
    ASSERT_EQ(write_file_atomic("C:\\data\\k.conf", "secret", true), 0);
    EXPECT_EQ(mode_of("k.conf"), 0600u);
    EXPECT_EQ(host_text("k.conf"), "secret");
}

TEST_F(AtomicFile, AnyFailingStepKeepsTheOldFile) {
    const std::string path = "C:\\data\\f.conf";
    ASSERT_EQ(write_file_atomic(path, "old", true), 0);
    struct Case {
        const char* entry;
        DWORD error;
    } cases[] = {
        {"ConvertStringSecurityDescriptorToSecurityDescriptor", ERROR_NOT_ENOUGH_MEMORY},
        {"CreateFile", ERROR_ACCESS_DENIED},
        {"WriteFile", ERROR_DISK_FULL},
        {"FlushFileBuffers", ERROR_IO_DEVICE},
        {"MoveFileEx", ERROR_SHARING_VIOLATION},
    };
    for (const auto& c : cases) {
        sim::Faults::fail_call(c.entry, 1, c.error);
        EXPECT_EQ(write_file_atomic(path, "new", true), -static_cast<int>(c.error)) << c.entry;
        EXPECT_EQ(host_text("f.conf"), "old") << c.entry;
        EXPECT_FALSE(std::filesystem::exists(dir() / "f.conf.tmp")) << c.entry;
        sim::Faults::clear(c.entry);
    }
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to write file C:\\data\\f.conf.tmp: 112"))
        << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to replace file C:\\data\\f.conf: 32"))
        << log.dump();
    EXPECT_EQ(write_file_atomic("C:\\missing\\f.conf", "x", false), -3);
}

// The rename itself is flushed, or a crash just after it could bring back the
// old name's content; a flush that fails fails the write.
TEST_F(AtomicFile, TheRenameIsFlushedToTheDisk) {
    const std::string path = "C:\\data\\f.conf";
    ASSERT_EQ(write_file_atomic(path, "one", false), 0);
    EXPECT_EQ(sim::Faults::calls("MoveFileEx.WriteThrough"), 1u);
    ASSERT_EQ(write_file_atomic(path, "two", true), 0);
    EXPECT_EQ(sim::Faults::calls("MoveFileEx.WriteThrough"), 2u);

    sim::Faults::fail_call("MoveFileEx.WriteThrough", 1, ERROR_IO_DEVICE);
    EXPECT_EQ(write_file_atomic(path, "three", false), -static_cast<int>(ERROR_IO_DEVICE));
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to replace file C:\\data\\f.conf: 1117"))
        << log.dump();
}

}  // namespace
