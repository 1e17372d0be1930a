#pragma once
#include <cstdint>

// XORs `buffer` in place with a keystream of the 64-bit xorshift generator
// (13, 7, 17) started at `seed`: one state per whole 8-byte word (the word
// read little-endian), then one more state for the tail bytes, most
// significant byte first. The same call with the same seed undoes it.
void xorshift_scramble(uint8_t* buffer, uint64_t length, uint64_t seed);
