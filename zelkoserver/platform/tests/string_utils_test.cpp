#include "zelkoserver/platform/string_utils.h"

#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

TEST(SplitString, TokensAreAppendedAfterWhatTheListHeld) {
    struct Case {
        std::string text;
        const char* delimiters;
        Strings appended;
    } cases[] = {
        {"a,,b,", ",", {"a", "b"}},
        {",,,", ",", {",,,"}},
        {"", ",", {""}},
        {"1, 0x2 3", ", ", {"1", "0x2", "3"}},
        {"  lead and trail  ", " ", {"lead", "and", "trail"}},
        {"no delimiter", ",", {"no delimiter"}},
        {"abc", "", {"abc"}},
        {std::string("a,b\0,c", 6), ",", {"a", "b"}},
        {std::string(",\0a", 3), ",", {","}},
    };
    for (const auto& c : cases) {
        Strings out = {"kept"};
        split_string(c.text, c.delimiters, out);
        Strings expected = {"kept"};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(out, expected) << "\"" << c.text << "\" on \"" << c.delimiters << "\"";
    }
}

TEST(LogBugcheck, WritesOneErrorLineWithLocationAndNumber) {
    zelko::testing::LogCapture log;
    log_bugcheck("BUGCHECK FAILED: {} : {}", "zelko_version", -22);
    log_bugcheck("BUGCHECK FAILED: {} : {}", "ZelkoAsyncAPIService::Initialize", 1);
    ASSERT_EQ(log.lines().size(), 2u) << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::err, "BUGCHECK FAILED: zelko_version : -22"));
    EXPECT_TRUE(
        log.has(spdlog::level::err, "BUGCHECK FAILED: ZelkoAsyncAPIService::Initialize : 1"));
}

TEST(Rtrim, RemovesTrailingCharactersOfTheSet) {
    using namespace std::string_literals;
    struct Case {
        std::string in;
        std::string chars;
        std::string out;
    } cases[] = {
        {"abc \r\n\r\n", " \t\r\n", "abc"},
        {"abc", " ", "abc"},
        {"   ", " ", ""},
        {"", " ", ""},
        {" a b ", " ", " a b"},
        {"SN123    ", " ", "SN123"},
        {"abc\0\0"s, "\0"s, "abc"},
        {"xyzzy", "yz", "x"},
        {"abc  ", "", "abc  "},
    };
    for (auto c : cases) {
        rtrim(c.in, c.chars);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(Rtrim, WhitespaceFormKeepsLeadingAndInnerBlanks) {
    EXPECT_EQ(rtrim_whitespace(" nqn.a b \t\r\n \t"), " nqn.a b");
    EXPECT_EQ(rtrim_whitespace("\r\n"), "");
    EXPECT_EQ(rtrim_whitespace("x\v"), "x\v");
}

}  // namespace
