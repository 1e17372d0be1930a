#pragma once
// Conversion between narrow (UTF-8; the ANSI code page is UTF-8 here too) and
// wide (UTF-16) text. Invalid input becomes U+FFFD, as without the
// invalid-character flags on the platform.
#include "win32/base.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCCH multi_byte, int multi_byte_size,
                        LPWSTR wide, int wide_size);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWCH wide, int wide_size, LPSTR multi_byte,
                        int multi_byte_size, LPCCH default_char, LPBOOL used_default_char);
