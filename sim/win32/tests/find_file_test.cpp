// Folder listing and file attributes over the root mapping.
#include <windows.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "testing/temp_root.h"

namespace {

std::string narrow(const WCHAR* text) {
    std::string out;
    for (; *text != 0; ++text) {
        out.push_back(static_cast<char>(*text));
    }
    return out;
}

class LedFolderListing : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        const auto conf = root.path() / "c/conf";
        std::filesystem::create_directories(conf / "b-folder");
        std::filesystem::create_directories(conf / ".hidden");
        std::ofstream(conf / "c.yaml") << "abc";
        std::ofstream(conf / "A.yaml") << "";
    }
    std::vector<std::pair<std::string, DWORD>> list(const std::u16string& pattern, DWORD* error) {
        std::vector<std::pair<std::string, DWORD>> out;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(pattern.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) {
            *error = GetLastError();
            return out;
        }
        do {
            out.emplace_back(narrow(data.cFileName), data.dwFileAttributes);
        } while (FindNextFileW(find, &data));
        *error = GetLastError();
        EXPECT_TRUE(FindClose(find));
        return out;
    }
    zelko::testing::TempRoot root;
};

TEST_F(LedFolderListing, EntriesInNameOrderWithDotAndDotDot) {
    constexpr DWORD D = FILE_ATTRIBUTE_DIRECTORY;
    constexpr DWORD F = FILE_ATTRIBUTE_NORMAL;
    struct Case {
        std::u16string pattern;
        std::vector<std::pair<std::string, DWORD>> entries;
        DWORD error;
    };
    const std::vector<Case> cases = {
        {u"C:\\conf\\*",
         {{".", D}, {"..", D}, {".hidden", D}, {"A.yaml", F}, {"b-folder", D}, {"c.yaml", F}},
         ERROR_NO_MORE_FILES},
        {u"C:\\conf\\b-folder\\*", {{".", D}, {"..", D}}, ERROR_NO_MORE_FILES},
        {u"C:\\conf\\c.yaml", {{"c.yaml", F}}, ERROR_NO_MORE_FILES},
        {u"C:\\conf\\none.yaml", {}, ERROR_FILE_NOT_FOUND},
        {u"C:\\missing\\*", {}, ERROR_PATH_NOT_FOUND},
        {u"C:\\conf\\c.yaml\\*", {}, ERROR_PATH_NOT_FOUND},
        {u"C:\\..\\..\\*", {}, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern.begin(), c.pattern.end()));
        DWORD error = 0;
        EXPECT_EQ(list(c.pattern, &error), c.entries);
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(LedFolderListing, AttributesAndFaults) {
    EXPECT_EQ(GetFileAttributesW(u"C:\\conf"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesW(u"C:\\conf\\c.yaml"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesW(u"C:\\conf\\none"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(u"C:\\conf\\*", &data);
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(FindNextFileW(find, &data));
    ASSERT_TRUE(FindNextFileW(find, &data));
    EXPECT_EQ(narrow(data.cFileName), ".hidden");
    ASSERT_TRUE(FindNextFileW(find, &data));
    ASSERT_TRUE(FindNextFileW(find, &data));
    ASSERT_TRUE(FindNextFileW(find, &data));
    EXPECT_EQ(narrow(data.cFileName), "c.yaml");
    EXPECT_EQ(data.nFileSizeLow, 3u);
    EXPECT_TRUE(FindClose(find));
    EXPECT_FALSE(FindClose(find));
    sim::Faults::fail_call("FindFirstFile", 1, ERROR_ACCESS_DENIED);
    EXPECT_EQ(FindFirstFileW(u"C:\\conf\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
