#pragma once
// Window show states of the simulated host (there are no windows; a child's
// show state is recorded only).
#include "win32/base.h"

inline constexpr WORD SW_HIDE = 0;
inline constexpr WORD SW_SHOWNORMAL = 1;
