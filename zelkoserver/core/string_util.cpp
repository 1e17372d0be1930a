/*
 * Cuts text in place after its last character outside a set; the by-value form returns a trimmed
 * copy.
 */
#include "zelkoserver/core/string_util.h"

void rtrim(std::string& text, std::string_view chars) {
    const auto last = text.find_last_not_of(chars);
    text.erase(last == std::string::npos ? 0 : last + 1);
}

std::string rtrim_whitespace(std::string text) {
    rtrim(text, " \t\r\n");
    return text;
}
