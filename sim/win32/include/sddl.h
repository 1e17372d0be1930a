#pragma once
// Security descriptors from their string form. The simulated host understands
// the discretionary ACL part ("D:" with its protection flag and allow entries)
// well enough to decide who may open a file that is created with it.
#include "win32/base.h"

using PSECURITY_DESCRIPTOR = void*;
inline constexpr DWORD SDDL_REVISION_1 = 1;

// The descriptor is freed with LocalFree.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          PULONG size);
