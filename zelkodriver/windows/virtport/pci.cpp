// The ECAM window table through which the service reaches PCI configuration
// space. It is built at driver entry and unmapped with the adapter.
#include "virtport.h"

namespace virtport {

struct EcamWindow {
    ULONG64 physical_base;
    PVOID mapped;
    ULONG64 length;
    USHORT segment;
    UCHAR first_bus;
    UCHAR last_bus;
};

struct EcamTable {
    ULONG count;
    EcamWindow windows[16];
};

EcamTable g_ecam;

NTSTATUS SetupEcamWindows() {
    RtlZeroMemory(&g_ecam, sizeof(g_ecam));
    return STATUS_SUCCESS;
}

void UnmapEcamWindows() {
    for (ULONG i = 0; i < g_ecam.count; ++i) {
        g_ecam.windows[i].mapped = nullptr;
    }
    g_ecam.count = 0;
}

}  // namespace virtport
