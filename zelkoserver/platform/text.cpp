#include "zelkoserver/platform/text.h"

#include <windows.h>

#include <cstring>
#include <vector>

std::u16string multibyte_to_wide(const char* text, uint32_t code_page) {
    if (text == nullptr) {
        return {};
    }
    const int narrow_length = static_cast<int>(std::strlen(text));
    const int length = MultiByteToWideChar(code_page, 0, text, narrow_length, nullptr, 0);
    if (length <= 0) {
        return {};
    }
    std::vector<char16_t> buffer(static_cast<size_t>(length) + 1, 0);
    MultiByteToWideChar(code_page, 0, text, narrow_length, buffer.data(), length);
    return std::u16string(buffer.data());
}

std::string wide_to_multibyte(const char16_t* text, uint32_t code_page) {
    if (text == nullptr) {
        return {};
    }
    const int wide_length = static_cast<int>(std::char_traits<char16_t>::length(text));
    const int length =
        WideCharToMultiByte(code_page, 0, text, wide_length, nullptr, 0, nullptr, nullptr);
    if (length <= 0) {
        return {};
    }
    std::vector<char> buffer(static_cast<size_t>(length) + 1, 0);
    WideCharToMultiByte(code_page, 0, text, wide_length, buffer.data(), length, nullptr, nullptr);
    return std::string(buffer.data());
}
