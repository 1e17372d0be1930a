#pragma once
// The driver kit's auxiliary kernel library as the simulated kernel offers
// it: the query of the machine's firmware tables.
#include "ntddk.h"

// Must precede the other calls; may fail ("AuxKlibInitialize").
NTSTATUS AuxKlibInitialize();
// Copies the table (provider and table signatures as four characters, the
// first in the low byte: 'ACPI', 'MCFG') into `buffer` and answers its length
// in `return_length`. A buffer too short for it answers
// STATUS_BUFFER_TOO_SMALL with the length it needs; a table the machine does
// not have answers STATUS_NOT_FOUND; before AuxKlibInitialize
// STATUS_UNSUCCESSFUL.
NTSTATUS AuxKlibGetSystemFirmwareTable(ULONG provider, ULONG table_id, PVOID buffer,
                                       ULONG buffer_length, PULONG return_length);
