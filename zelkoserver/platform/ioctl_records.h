#pragma once
// Payload records of the control commands that the platform layer itself
// builds. Wire formats: packed, little-endian.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Payload and answer of IOCTL_MAP_ADDRESS, payload of IOCTL_UNMAP_ADDRESS.
struct AddressMapping {
    uint64_t address;  // physical address of the range
    uint64_t mapped;   // service-side virtual address; 0 in a map request
    uint64_t length;   // bytes
};
static_assert(sizeof(AddressMapping) == 24);
static_assert(offsetof(AddressMapping, mapped) == 8);
static_assert(offsetof(AddressMapping, length) == 16);

// Payload of IOCTL_PCI_CONFIG_READ and IOCTL_PCI_CONFIG_WRITE.
struct PciConfigAccess {
    uint64_t address;  // segment * 2^24 + bus * 2^16 + device * 2^8 + function
    uint32_t offset;   // register offset
    uint32_t value;    // value to write, zero-extended; 0 in a read
    uint64_t width;    // 1, 2 or 4 bytes
};
static_assert(sizeof(PciConfigAccess) == 24);
static_assert(offsetof(PciConfigAccess, offset) == 8);
static_assert(offsetof(PciConfigAccess, value) == 12);
static_assert(offsetof(PciConfigAccess, width) == 16);

// Payload of IOCTL_SET_DG_ID.
struct PciNvmeSetDgIdParams {
    char nqn[224];  // at most 223 characters, always terminated
    int32_t dg_id;
};
static_assert(sizeof(PciNvmeSetDgIdParams) == 228);
static_assert(offsetof(PciNvmeSetDgIdParams, dg_id) == 224);

// Payload of IOCTL_PORT_READ and IOCTL_PORT_WRITE (the service sends neither).
struct PortIoAccess {
    uint16_t port;
    uint16_t unused;
    uint32_t value;  // writes only
    uint32_t width;  // 1, 2 or 4 bytes
};
static_assert(sizeof(PortIoAccess) == 12);
static_assert(offsetof(PortIoAccess, value) == 4);
static_assert(offsetof(PortIoAccess, width) == 8);

#pragma pack(pop)

// Length of the NQN field of IOCTL_FORCEKMEM_SET and IOCTL_FORCEKMEM_UNSET.
inline constexpr size_t kForceKmemNqnLength = 223;
