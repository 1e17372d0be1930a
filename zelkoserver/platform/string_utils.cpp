#include "zelkoserver/platform/string_utils.h"

#include <spdlog/spdlog.h>

void split_string(const std::string& text, const std::string& delimiters,
                  std::vector<std::string>& out) {
    // Both texts count only up to their first zero character.
    const std::string body(text.c_str());
    const std::string set(delimiters.c_str());
    bool any = false;
    size_t start = body.find_first_not_of(set);
    while (start != std::string::npos) {
        const size_t end = body.find_first_of(set, start);
        out.push_back(
            body.substr(start, end == std::string::npos ? std::string::npos : end - start));
        any = true;
        start = end == std::string::npos ? end : body.find_first_not_of(set, end);
    }
    if (!any)
        out.push_back(body);
}

void log_bugcheck(const std::string& format, const std::string& location, int64_t number) {
    spdlog::error(fmt::runtime(format), location, number);
}

void rtrim(std::string& text, std::string_view chars) {
    const auto last = text.find_last_not_of(chars);
    text.erase(last == std::string::npos ? 0 : last + 1);
}

std::string rtrim_whitespace(std::string text) {
    rtrim(text, " \t\r\n");
    return text;
}
