#include <cstring>
#include <string>

#include "sim/common/faults.h"
#include "win32/stringapi.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i..n); answers the code point and advances i.
// A malformed or overlong sequence, a surrogate or a value past U+10FFFF
// consumes one byte and answers U+FFFD (`bad` is set).
char32_t decode_utf8(const unsigned char* s, size_t n, size_t& i, bool& bad) {
    const unsigned char c = s[i];
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        ++i;
        bad = true;
        return kReplacement;
    }
    if (i + static_cast<size_t>(len) > n) {
        ++i;
        bad = true;
        return kReplacement;
    }
    for (int k = 1; k < len; ++k) {
        const unsigned char cc = s[i + static_cast<size_t>(k)];
        if ((cc & 0xC0) != 0x80) {
            ++i;
            bad = true;
            return kReplacement;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        bad = true;
        return kReplacement;
    }
    i += static_cast<size_t>(len);
    return cp;
}

// Decodes one UTF-16 code point; a lone surrogate answers U+FFFD.
char32_t decode_utf16(const char16_t* s, size_t n, size_t& i, bool& bad) {
    const char16_t c = s[i++];
    if (c >= 0xD800 && c <= 0xDBFF) {
        if (i < n && s[i] >= 0xDC00 && s[i] <= 0xDFFF) {
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                                (static_cast<char32_t>(s[i]) - 0xDC00);
            ++i;
            return cp;
        }
        bad = true;
        return kReplacement;
    }
    if (c >= 0xDC00 && c <= 0xDFFF) {
        bad = true;
        return kReplacement;
    }
    return c;
}

void encode_utf16(char32_t cp, std::u16string& out) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (cp >> 10));
        out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<char16_t>(cp);
    }
}

void encode_utf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool known_code_page(UINT code_page) {
    return code_page == CP_UTF8 || code_page == CP_ACP;
}

}  // namespace

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCCH multi_byte, int multi_byte_size,
                        LPWSTR wide, int wide_size) {
    if (auto fault = sim::Faults::hit("MultiByteToWideChar")) {
        SetLastError(static_cast<DWORD>(*fault));
        return 0;
    }
    if (!known_code_page(code_page) || multi_byte == nullptr || multi_byte_size == 0 ||
        multi_byte_size < -1 || wide_size < 0 || (wide == nullptr && wide_size != 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // -1: the text is zero-terminated and the terminator is converted too.
    const size_t n =
        multi_byte_size == -1 ? std::strlen(multi_byte) + 1 : static_cast<size_t>(multi_byte_size);
    std::u16string out;
    bool bad = false;
    const auto* s = reinterpret_cast<const unsigned char*>(multi_byte);
    for (size_t i = 0; i < n;) {
        encode_utf16(decode_utf8(s, n, i, bad), out);
    }
    if (bad && (flags & MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (wide_size == 0) {
        return static_cast<int>(out.size());
    }
    if (out.size() > static_cast<size_t>(wide_size)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(wide, out.data(), out.size() * sizeof(char16_t));
    return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWCH wide, int wide_size, LPSTR multi_byte,
                        int multi_byte_size, LPCCH default_char, LPBOOL used_default_char) {
    if (auto fault = sim::Faults::hit("WideCharToMultiByte")) {
        SetLastError(static_cast<DWORD>(*fault));
        return 0;
    }
    // For UTF-8 the platform refuses a default character.
    if (!known_code_page(code_page) || wide == nullptr || wide_size == 0 || wide_size < -1 ||
        multi_byte_size < 0 || (multi_byte == nullptr && multi_byte_size != 0) ||
        default_char != nullptr || used_default_char != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = 0;
    if (wide_size == -1) {
        while (wide[n] != 0) {
            ++n;
        }
        ++n;
    } else {
        n = static_cast<size_t>(wide_size);
    }
    std::string out;
    bool bad = false;
    for (size_t i = 0; i < n;) {
        encode_utf8(decode_utf16(wide, n, i, bad), out);
    }
    if (bad && (flags & WC_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (multi_byte_size == 0) {
        return static_cast<int>(out.size());
    }
    if (out.size() > static_cast<size_t>(multi_byte_size)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(multi_byte, out.data(), out.size());
    return static_cast<int>(out.size());
}
