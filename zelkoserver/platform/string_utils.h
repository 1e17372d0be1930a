#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Appends the tokens of `text` to `out`, keeping what `out` already held. A
// token is a maximal run of characters not in `delimiters`; runs of delimiters
// yield no empty token. Only the text before its first zero character counts.
// A text that yields no token at all (empty, or only delimiters) is appended
// whole, as one element.
void split_string(const std::string& text, const std::string& delimiters,
                  std::vector<std::string>& out);

// Writes one error-level line: `format` with `location` and `number` as its two
// arguments, e.g. "BUGCHECK FAILED: {} : {}". Callers end the process right
// after it.
void log_bugcheck(const std::string& format, const std::string& location, int64_t number);

// Removes every trailing character of `text` that belongs to `chars`; a text
// made only of such characters becomes empty.
void rtrim(std::string& text, std::string_view chars);
// A copy of `text` without its trailing blanks, tabs, carriage returns and
// line feeds.
std::string rtrim_whitespace(std::string text);
