#include "zelkoserver/platform/text.h"

#include <windows.h>

#include <gtest/gtest.h>

namespace {

TEST(Text, RoundTripsNonAsciiText) {
    struct Case {
        const char* narrow;
        std::u16string wide;
    } cases[] = {
        {"", u""},
        {"abc", u"abc"},
        {"\\\\?\\pci#ven_1234", u"\\\\?\\pci#ven_1234"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         u"Gr\u00FC\u00DFe"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", u"\u65E5\u672C"},
        {"\xF0\x9F\x92\xBE disk", u"\U0001F4BE disk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(multibyte_to_wide(c.narrow, CP_UTF8), c.wide) << c.narrow;
        EXPECT_EQ(wide_to_multibyte(c.wide.c_str(), CP_UTF8), c.narrow) << c.narrow;
    }
}

TEST(Text, InvalidInputBecomesTheReplacementCharacter) {
    EXPECT_EQ(multibyte_to_wide("a\xFF"
                                "b",
                                CP_UTF8),
              u"a\uFFFDb");
    EXPECT_EQ(multibyte_to_wide("\xC3", CP_UTF8), u"\uFFFD");
    const char16_t lone[] = {u'x', 0xD800, u'y', 0};
    EXPECT_EQ(wide_to_multibyte(lone, CP_UTF8), "x\xEF\xBF\xBDy");
}

TEST(Text, TheBufferProtocolOfTheConversionCalls) {
    // Length query, then a too-small buffer, then the exact one.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
    char16_t small[1];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", 3, small, 1), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xFF", 1, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", 1, nullptr, 0, nullptr, nullptr), 2);
}

}  // namespace
