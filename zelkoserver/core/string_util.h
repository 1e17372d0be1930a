#pragma once
#include <string>
#include <string_view>

// Removes every trailing character of `text` that belongs to `chars`; a text
// made only of such characters becomes empty.
void rtrim(std::string& text, std::string_view chars);
