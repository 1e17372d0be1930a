#pragma once
// Byte vectors for the Opal tests: written from hex text, compared as hex.
#include <cstdint>
#include <cstring>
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

// A response packet around `payload`, as a drive sends it, in a buffer of
// `buffer_size` bytes (0: exactly the packet).
inline std::vector<uint8_t> response_packet(const std::vector<uint8_t>& payload,
                                            size_t buffer_size = 4096) {
    const uint32_t packet_length = static_cast<uint32_t>((payload.size() + 12 + 3) / 4 * 4);
    const size_t total = 44 + packet_length;
    std::vector<uint8_t> out(buffer_size == 0 ? total : buffer_size, 0);
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        }
    };
    put(16, packet_length + 24);
    put(40, packet_length);
    put(52, static_cast<uint32_t>(payload.size()));
    std::memcpy(out.data() + 56, payload.data(), payload.size());
    return out;
}

}  // namespace opal_test
