#pragma once
// Conversion between narrow text (UTF-8 at every call of the service) and
// wide text. Both answer the text up to its first zero character; a text that
// cannot be converted answers an empty text.
#include <cstdint>
#include <string>

std::u16string multibyte_to_wide(const char* text, uint32_t code_page);
std::string wide_to_multibyte(const char16_t* text, uint32_t code_page);
