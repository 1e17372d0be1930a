#pragma once
// Processor and memory topology as seen from a handle.
#include "win32/base.h"

// The NUMA node of the device (or the file's device) behind `file`.
BOOL GetNumaNodeNumberFromHandle(HANDLE file, USHORT* node_number);
