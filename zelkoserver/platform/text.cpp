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

namespace {

template <class Char>
bool equals_folded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
    const auto fold = [](Char c) { return c >= 'A' && c <= 'Z' ? static_cast<Char>(c + 32) : c; };
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return equals_folded(a, b);
}

bool equals_ignoring_ascii_case(std::u16string_view a, std::u16string_view b) {
    return equals_folded(a, b);
}

std::u16string bounded_text(const char16_t* buffer, size_t capacity) {
    size_t n = 0;
    while (n < capacity && buffer[n] != 0) {
        ++n;
    }
    return {buffer, n};
}
