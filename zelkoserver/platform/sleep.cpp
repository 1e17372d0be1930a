#include "zelkoserver/platform/sleep.h"

#include <windows.h>

void sleep_seconds(uint32_t n) {
    Sleep(n * 1000);
}

void sleep_ms(uint32_t n) {
    Sleep(n);
}
