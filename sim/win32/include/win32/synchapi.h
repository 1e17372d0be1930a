#pragma once
#include "win32/base.h"

// Sleeps on the substitutes' clock (virtual in tests).
void Sleep(DWORD milliseconds);
