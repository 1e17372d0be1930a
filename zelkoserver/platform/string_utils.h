#pragma once
#include <cstdint>
#include <string>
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
