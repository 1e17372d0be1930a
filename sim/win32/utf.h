#pragma once
// Text conversions inside the substitute itself (wide entry points that
// forward to narrow ones, names kept as UTF-8). Invalid input becomes U+FFFD.
#include <string>
#include <string_view>

#include "win32/base.h"

namespace sim::win32 {

// The zero-terminated wide text as UTF-8; empty for a null pointer.
std::string utf8_of(const WCHAR* wide);
std::u16string utf16_of(std::string_view text);

}  // namespace sim::win32
