#pragma once
#include <cstdint>

void sleep_seconds(uint32_t n);
void sleep_ms(uint32_t n);
