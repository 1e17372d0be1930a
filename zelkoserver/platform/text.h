#pragma once
// Conversion between narrow text (UTF-8 at every call of the service) and
// wide text. Both answer the text up to its first zero character; a text that
// cannot be converted answers an empty text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

std::u16string multibyte_to_wide(const char* text, uint32_t code_page);
std::string wide_to_multibyte(const char16_t* text, uint32_t code_page);

// Whether `a` and `b` are equal once the ASCII letters A-Z of both are folded
// to lower case; no other character folds, so bytes of multi-byte UTF-8 text
// never match one another by case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool equals_ignoring_ascii_case(std::u16string_view a, std::u16string_view b);

// The text of a zero-filled buffer of `capacity` characters, up to its first
// zero and never past its end.
std::u16string bounded_text(const char16_t* buffer, size_t capacity);
