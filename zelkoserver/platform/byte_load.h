#pragma once
// Little-endian fields read from byte buffers that give no alignment.
#include <cstdint>
#include <cstring>

inline uint32_t load32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}

inline uint16_t load16(const uint8_t* at) {
    uint16_t v;
    std::memcpy(&v, at, sizeof(v));
    return v;
}
