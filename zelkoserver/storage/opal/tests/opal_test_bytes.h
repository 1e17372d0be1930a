#pragma once
// Byte vectors for the Opal tests: written from hex text, compared as hex.
#include <cstdint>
#include <string>
#include <vector>

#include "zelkoserver/storage/opal/opal_token.h"

namespace opal_test {

// "F0 00 f1" -> {0xF0, 0x00, 0xF1}; blanks and semicolons are separators.
inline std::vector<uint8_t> bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : hex) {
        if (c == ' ' || c == ';' || c == '\n') {
            continue;
        }
        digits += c;
        if (digits.size() == 2) {
            out.push_back(static_cast<uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return out;
}

inline std::string hex(const uint8_t* data, size_t length) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        if (i != 0) {
            out += ' ';
        }
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

inline std::string hex(const std::vector<uint8_t>& data) {
    return hex(data.data(), data.size());
}

// What `value` writes, as hex.
inline std::string encoded(const COpalData& value) {
    std::vector<uint8_t> buffer(value.SerializedSize() + 8, 0xEE);
    const uint64_t written = value.Serialize(buffer.data(), buffer.size());
    return hex(buffer.data(), written);
}

}  // namespace opal_test
