#pragma once
// Device memory and I/O ports of the simulated machine, as the kernel and the
// HAL offer them to drivers: mapping device ranges of the physical address
// space into system space, register and port accesses.
//
// A mapping of a device range is address space reserved without access: it
// costs no memory however large, a plain dereference faults, and only the
// register routines below reach the device behind it. A register access
// outside every mapping, and an unmapping that does not match a mapping,
// bug-check.
#include "km/base.h"

using PHYSICAL_ADDRESS = LARGE_INTEGER;

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };

inline constexpr ULONG PAGE_FAULT_IN_NONPAGED_AREA = 0x50;
// An unmapping of system space that was not mapped so.
inline constexpr ULONG DRIVER_UNMAPPING_INVALID_VIEW = 0x81;

// Null when the range is not wholly a device range of the machine, has no
// length, or the call was made to fail ("MmMapIoSpace").
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physical, SIZE_T length, MEMORY_CACHING_TYPE caching);
// `base` and `length` must be those of one mapping.
void MmUnmapIoSpace(PVOID base, SIZE_T length);

// The physical address of non-paged memory that has one (pool blocks of a
// page or more, contiguous memory, the port's extensions, the export
// driver's memory); 0 for any other address.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID base);

UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg);
USHORT READ_REGISTER_USHORT(volatile USHORT* reg);
ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value);
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);

// The port number is the pointer's value (0 to 0xFFFF).
UCHAR READ_PORT_UCHAR(PUCHAR port);
USHORT READ_PORT_USHORT(PUSHORT port);
ULONG READ_PORT_ULONG(PULONG port);
void WRITE_PORT_UCHAR(PUCHAR port, UCHAR value);
void WRITE_PORT_USHORT(PUSHORT port, USHORT value);
void WRITE_PORT_ULONG(PULONG port, ULONG value);
