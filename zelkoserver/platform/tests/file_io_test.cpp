#include "zelkoserver/platform/file_io.h"

#include <windows.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/win32/device.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"

namespace {

class FileIo : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        std::filesystem::create_directories(root.path() / "c/data");
    }
    std::string host_text(const char* name) {
        std::ifstream in(root.path() / "c/data" / name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    zelko::testing::TempRoot root;
    zelko::testing::LogCapture log;
};

TEST_F(FileIo, ReadTrimsOnlyWhenAsked) {
    ASSERT_EQ(write_file("C:\\data\\a.txt", "abc \r\n\r\n"), 0);
    std::string text = "old";
    EXPECT_EQ(read_file("C:\\data\\a.txt", text, true), 0);
    EXPECT_EQ(text, "abc");
    EXPECT_EQ(read_file("C:\\data\\a.txt", text, false), 0);
    EXPECT_EQ(text, "abc \r\n\r\n");
}

TEST_F(FileIo, ReadEmptyAndMissingFiles) {
    ASSERT_EQ(write_file("C:\\data\\empty", ""), 0);
    std::string text = "old";
    EXPECT_EQ(read_file("C:\\data\\empty", text, true), 0);
    EXPECT_EQ(text, "");

    text = "kept";
    EXPECT_EQ(read_file("C:\\data\\missing", text, false), -2);
    EXPECT_EQ(text, "kept");
    EXPECT_TRUE(log.has(spdlog::level::debug, "Failed to open file C:\\data\\missing: 2"))
        << log.dump();
    EXPECT_EQ(read_file("C:\\nowhere\\missing", text, false), -3);
}

TEST_F(FileIo, ReadLargerThanOneChunkAndAFailedRead) {
    std::string big(10000, 'x');
    big[4096] = 'y';
    ASSERT_EQ(write_file("C:\\data\\big", big), 0);
    std::string text;
    EXPECT_EQ(read_file("C:\\data\\big", text, false), 0);
    EXPECT_EQ(text, big);

    sim::Faults::fail_call("ReadFile", 2, ERROR_READ_FAULT);
    EXPECT_EQ(read_file("C:\\data\\big", text, false), -30);
    EXPECT_EQ(text, big.substr(0, 4096));  // what was read before the failure
}

TEST_F(FileIo, WriteReplacesContentAndReportsFailures) {
    ASSERT_EQ(write_file("C:\\data\\w", "a long first text"), 0);
    ASSERT_EQ(write_file("C:\\data\\w", "short"), 0);
    EXPECT_EQ(host_text("w"), "short");

    testing::internal::CaptureStdout();
    EXPECT_EQ(write_file("C:\\missing\\w", "x"), -3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to CreateFile\n");

    sim::Faults::fail_call("WriteFile", 1, ERROR_DISK_FULL);
    EXPECT_EQ(write_file("C:\\data\\w", "x"), -112);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to write file C:\\data\\w: 112")) << log.dump();
}

TEST_F(FileIo, WriteAtWritesZeroChunksAfterTheOffset) {
    struct Case {
        uint64_t offset;
        uint64_t length;
        uint64_t writes;  // WriteFile calls: chunks of at most 4096 bytes
    } cases[] = {{0, 0, 0}, {100, 0, 0}, {0, 10000, 3}, {8192, 4096, 1}, {1, 4097, 2}};
    for (const auto& c : cases) {
        ASSERT_EQ(write_file("C:\\data\\z", std::string(50, 'q')), 0);
        const uint64_t before = sim::Faults::calls("WriteFile");
        ASSERT_EQ(write_file_at("C:\\data\\z", c.offset, c.length), 0);
        EXPECT_EQ(sim::Faults::calls("WriteFile") - before, c.writes) << c.length;
        // The file was created anew: the old bytes are gone, the hole reads zero.
        const std::string text = host_text("z");
        EXPECT_EQ(text.size(), c.length == 0 ? 0 : c.offset + c.length);
        EXPECT_EQ(text.find_first_not_of('\0'), std::string::npos);
    }
}

TEST_F(FileIo, WriteAtAcceptsAnOffsetWhoseLowWordIsAllOnes) {
    const uint64_t offset = 0x1FFFFFFFFull;
    ASSERT_EQ(write_file_at("C:\\data\\sparse", offset, 16), 0);
    EXPECT_EQ(std::filesystem::file_size(root.path() / "c/data/sparse"), offset + 16);
}

TEST_F(FileIo, WriteAtFailures) {
    sim::Faults::fail_call("SetFilePointer", 1, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(write_file_at("C:\\data\\f", 10, 10), -87);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to seek file to 10")) << log.dump();

    sim::Faults::fail_call("WriteFile", 2, ERROR_DISK_FULL);
    EXPECT_EQ(write_file_at("C:\\data\\f", 0, 10000), -112);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to write file C:\\data\\f: 112")) << log.dump();
}

// A device path is not a file: creating "it" never truncates the device.
TEST_F(FileIo, CreatingADevicePathTruncatesNothing) {
    struct Disk : sim::win32::Device {
        std::string bytes = "precious";
        DWORD write(uint64_t offset, const void* buffer, DWORD length, DWORD* done) override {
            bytes.replace(offset, length, static_cast<const char*>(buffer), length);
            *done = length;
            return 0;
        }
        uint64_t size() const override { return bytes.size(); }
    };
    auto disk = std::make_shared<Disk>();
    sim::win32::register_device("\\\\.\\PhysicalDrive7", disk);
    EXPECT_EQ(write_file("\\\\.\\PhysicalDrive7", "PRE"), 0);
    EXPECT_EQ(disk->bytes, "PREcious");
    sim::win32::clear_devices();
}

}  // namespace
