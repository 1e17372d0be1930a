#pragma once
#include <string>
#include <string_view>

// Removes every trailing character of `text` that belongs to `chars`; a text
// made only of such characters becomes empty.
void rtrim(std::string& text, std::string_view chars);
// A copy of `text` without its trailing blanks, tabs, carriage returns and
// line feeds.
std::string rtrim_whitespace(std::string text);
