/*
 * Checks the in-place trim with a table of text, set and expected result, and the whitespace form
 * with direct calls.
 */
#include "zelkoserver/core/string_util.h"

#include <gtest/gtest.h>

namespace {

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
    // Copies each case, because rtrim overwrites its argument and c.in then holds the result.
    for (auto c : cases) {
        rtrim(c.in, c.chars);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(Rtrim, WhitespaceFormKeepsLeadingAndInnerBlanks) {
    EXPECT_EQ(rtrim_whitespace(" nqn.a b \t\r\n \t"), " nqn.a b");
    EXPECT_EQ(rtrim_whitespace("\r\n"), "");
    // A vertical tab is not in the whitespace form's set, so it stays.
    EXPECT_EQ(rtrim_whitespace("x\v"), "x\v");
}

}  // namespace
