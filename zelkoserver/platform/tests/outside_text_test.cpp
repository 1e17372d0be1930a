#include "zelkoserver/platform/outside_text.h"

#include <gtest/gtest.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <string>

namespace {

TEST(BoundedText, EscapesControlsAndCutsWithoutSplittingASequence) {
    const std::string euro = "\xe2\x82\xac";  // three bytes of one character
    struct Case {
        const char* what;
        std::string text;
        size_t limit;
        std::string expected;
    } cases[] = {
        {"plain text stays", "DG0 not found", 64, "DG0 not found"},
        {"UTF-8 stays", "vol-" + euro, 64, "vol-" + euro},
        {"line ends and tabs", "a\nb\r\tc", 64, "a\\nb\\r\\tc"},
        {"other controls in hex", std::string("a\0b\x1b[2J\x7f", 8), 64, "a\\x00b\\x1b[2J\\x7f"},
        {"a cut is marked with the whole length", std::string(10, 'x'), 4,
         "xxxx...[cut from 10 bytes]"},
        {"exactly the limit is no cut", std::string(4, 'x'), 4, "xxxx"},
        {"an escape is not split", "abc\n", 4, "abc...[cut from 4 bytes]"},
        {"an escape counts as written", "\n\n\n", 4, "\\n\\n...[cut from 3 bytes]"},
        {"a character is not split", "ab" + euro + "d", 4, "ab...[cut from 6 bytes]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bounded_text(c.text, c.limit), c.expected) << c.what;
        EXPECT_EQ(needs_bounding(c.text, c.limit), c.expected != c.text) << c.what;
    }
}

// What the log file gets of one message: exactly one line, whatever the
// message carried.
std::string formatted(const std::string& payload) {
    auto formatter =
        make_bounded_log_formatter(std::make_unique<spdlog::pattern_formatter>("[%l] %v"));
    const spdlog::details::log_msg message("zelko_server", spdlog::level::info,
                                           spdlog::string_view_t(payload));
    spdlog::memory_buf_t out;
    formatter->clone()->format(message, out);
    return std::string(out.data(), out.size());
}

TEST(BoundedLogFormatter, EveryMessageIsOneBoundedLine) {
    EXPECT_EQ(formatted("PD0: Start locating"), "[info] PD0: Start locating\n");
    // A message's own trailing line end adds no line and shows no escape.
    EXPECT_EQ(formatted("Please reboot to finish!!!\n"), "[info] Please reboot to finish!!!\n");
    EXPECT_EQ(formatted("attr x\n[error] forged"), "[info] attr x\\n[error] forged\n");
    const std::string huge = formatted("attr " + std::string(1 << 20, 'x'));
    EXPECT_LE(huge.size(), kLogTextLimit + 64);
    EXPECT_TRUE(huge.ends_with("...[cut from 1048581 bytes]\n")) << huge.substr(huge.size() - 60);
}

}  // namespace
