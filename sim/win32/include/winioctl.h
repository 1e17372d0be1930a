#pragma once
// How device I/O control codes are built.
#include <cstddef>

#include "win32/base.h"

inline constexpr DWORD FILE_DEVICE_CONTROLLER = 0x00000004;
inline constexpr DWORD FILE_DEVICE_MASS_STORAGE = 0x0000002D;
inline constexpr DWORD FILE_DEVICE_DISK = 0x00000007;

inline constexpr DWORD METHOD_BUFFERED = 0;
inline constexpr DWORD METHOD_IN_DIRECT = 1;
inline constexpr DWORD METHOD_OUT_DIRECT = 2;
inline constexpr DWORD METHOD_NEITHER = 3;

inline constexpr DWORD FILE_ANY_ACCESS = 0;
inline constexpr DWORD FILE_READ_ACCESS = 1;
inline constexpr DWORD FILE_WRITE_ACCESS = 2;

constexpr DWORD CTL_CODE(DWORD device_type, DWORD function, DWORD method, DWORD access) {
    return (device_type << 16) | (access << 14) | (function << 2) | method;
}

inline constexpr DWORD FILE_DEVICE_FILE_SYSTEM = 0x00000009;
inline constexpr DWORD IOCTL_STORAGE_BASE = FILE_DEVICE_MASS_STORAGE;
inline constexpr DWORD IOCTL_DISK_BASE = FILE_DEVICE_DISK;
inline constexpr DWORD IOCTL_VOLUME_BASE = 0x00000056;

// ---- Storage property queries and sets --------------------------------------

inline constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY =
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0500, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD IOCTL_STORAGE_SET_PROPERTY =
    CTL_CODE(IOCTL_STORAGE_BASE, 0x04FF, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr DWORD IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES =
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0501, METHOD_BUFFERED, FILE_WRITE_ACCESS);
inline constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER =
    CTL_CODE(IOCTL_STORAGE_BASE, 0x0420, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == 0x2D1400);
static_assert(IOCTL_STORAGE_SET_PROPERTY == 0x2D93FC);
static_assert(IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES == 0x2D9404);
static_assert(IOCTL_STORAGE_GET_DEVICE_NUMBER == 0x2D1080);

// STORAGE_PROPERTY_ID values used here.
inline constexpr DWORD StorageDeviceProperty = 0;
inline constexpr DWORD StorageAdapterProperty = 1;
inline constexpr DWORD StorageDeviceIdProperty = 2;
inline constexpr DWORD StorageAdapterProtocolSpecificProperty = 49;
inline constexpr DWORD StorageDeviceProtocolSpecificProperty = 50;

// STORAGE_QUERY_TYPE and STORAGE_SET_TYPE.
inline constexpr DWORD PropertyStandardQuery = 0;
inline constexpr DWORD PropertyExistsQuery = 1;
inline constexpr DWORD PropertyStandardSet = 0;
inline constexpr DWORD PropertyExistsSet = 1;

struct STORAGE_PROPERTY_QUERY {
    DWORD PropertyId;
    DWORD QueryType;
    BYTE AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12);
static_assert(offsetof(STORAGE_PROPERTY_QUERY, QueryType) == 4);

struct STORAGE_PROPERTY_SET {
    DWORD PropertyId;
    DWORD SetType;
    BYTE AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_SET) == 12);

// STORAGE_BUS_TYPE values used here.
inline constexpr DWORD BusTypeScsi = 0x1;
inline constexpr DWORD BusTypeSas = 0xA;
inline constexpr DWORD BusTypeNvme = 0x11;

// Answer of StorageDeviceProperty; the texts follow the record, each named by
// its offset from the start of the record (0: none).
struct STORAGE_DEVICE_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    BYTE DeviceType;
    BYTE DeviceTypeModifier;
    BOOLEAN RemovableMedia;
    BOOLEAN CommandQueueing;
    DWORD VendorIdOffset;
    DWORD ProductIdOffset;
    DWORD ProductRevisionOffset;
    DWORD SerialNumberOffset;
    DWORD BusType;
    DWORD RawPropertiesLength;
    BYTE RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, VendorIdOffset) == 12);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, ProductIdOffset) == 16);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, SerialNumberOffset) == 24);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28);
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties) == 36);

// STORAGE_IDENTIFIER_CODE_SET, STORAGE_IDENTIFIER_TYPE and STORAGE_ASSOCIATION_TYPE.
inline constexpr DWORD StorageIdCodeSetBinary = 1;
inline constexpr DWORD StorageIdCodeSetAscii = 2;
inline constexpr DWORD StorageIdCodeSetUtf8 = 3;
inline constexpr DWORD StorageIdTypeVendorSpecific = 0;
inline constexpr DWORD StorageIdTypeVendorId = 1;
inline constexpr DWORD StorageIdTypeEUI64 = 2;
inline constexpr DWORD StorageIdTypeFCPHName = 3;
inline constexpr DWORD StorageIdTypeScsiNameString = 8;
inline constexpr DWORD StorageIdAssocDevice = 0;
inline constexpr DWORD StorageIdAssocPort = 1;
inline constexpr DWORD StorageIdAssocTarget = 2;

// One identifier of a STORAGE_DEVICE_ID_DESCRIPTOR; its bytes follow the
// header and the next identifier starts NextOffset bytes after this one.
struct STORAGE_IDENTIFIER {
    DWORD CodeSet;
    DWORD Type;
    WORD IdentifierSize;
    WORD NextOffset;
    DWORD Association;
    BYTE Identifier[1];
};
static_assert(sizeof(STORAGE_IDENTIFIER) == 20);
static_assert(offsetof(STORAGE_IDENTIFIER, IdentifierSize) == 8);
static_assert(offsetof(STORAGE_IDENTIFIER, NextOffset) == 10);
static_assert(offsetof(STORAGE_IDENTIFIER, Association) == 12);
static_assert(offsetof(STORAGE_IDENTIFIER, Identifier) == 16);

struct STORAGE_DEVICE_ID_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    DWORD NumberOfIdentifiers;
    BYTE Identifiers[1];
};
static_assert(sizeof(STORAGE_DEVICE_ID_DESCRIPTOR) == 16);
static_assert(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, NumberOfIdentifiers) == 8);
static_assert(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers) == 12);

// ---- Protocol-specific (NVMe) data -------------------------------------------

inline constexpr DWORD ProtocolTypeNvme = 3;
inline constexpr DWORD NVMeDataTypeIdentify = 1;
inline constexpr DWORD NVMeDataTypeLogPage = 2;
inline constexpr DWORD NVMeDataTypeFeature = 3;

// Request and answer of a protocol-specific query; ProtocolDataOffset counts
// from the start of this record.
struct STORAGE_PROTOCOL_SPECIFIC_DATA {
    DWORD ProtocolType;
    DWORD DataType;
    DWORD ProtocolDataRequestValue;
    DWORD ProtocolDataRequestSubValue;
    DWORD ProtocolDataOffset;
    DWORD ProtocolDataLength;
    DWORD FixedProtocolReturnData;
    DWORD ProtocolDataRequestSubValue2;
    DWORD ProtocolDataRequestSubValue3;
    DWORD ProtocolDataRequestSubValue4;
};
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) == 40);
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataOffset) == 16);
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, FixedProtocolReturnData) == 24);

struct STORAGE_PROTOCOL_DATA_DESCRIPTOR {
    DWORD Version;
    DWORD Size;
    STORAGE_PROTOCOL_SPECIFIC_DATA ProtocolSpecificData;
};
static_assert(sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) == 48);
static_assert(offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData) == 8);

// The protocol-specific record of a set request.
struct STORAGE_PROTOCOL_SPECIFIC_DATA_EXT {
    DWORD ProtocolType;
    DWORD DataType;
    DWORD ProtocolDataValue;
    DWORD ProtocolDataSubValue;
    DWORD ProtocolDataOffset;
    DWORD ProtocolDataLength;
    DWORD FixedProtocolReturnData;
    DWORD ProtocolDataSubValue2;
    DWORD ProtocolDataSubValue3;
    DWORD ProtocolDataSubValue4;
    DWORD ProtocolDataSubValue5;
    DWORD Reserved[5];
};
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA_EXT) == 64);
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA_EXT, ProtocolDataSubValue) == 12);
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA_EXT, ProtocolDataLength) == 20);

// ---- Data-set management -----------------------------------------------------

inline constexpr DWORD DeviceDsmAction_Trim = 1;
inline constexpr DWORD DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE = 0x00000001;
inline constexpr DWORD DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED = 0x80000000;

struct DEVICE_MANAGE_DATA_SET_ATTRIBUTES {
    DWORD Size;
    DWORD Action;
    DWORD Flags;
    DWORD ParameterBlockOffset;
    DWORD ParameterBlockLength;
    DWORD DataSetRangesOffset;
    DWORD DataSetRangesLength;
};
static_assert(sizeof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES) == 28);
static_assert(offsetof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES, Flags) == 8);
static_assert(offsetof(DEVICE_MANAGE_DATA_SET_ATTRIBUTES, DataSetRangesLength) == 24);

struct DEVICE_DATA_SET_RANGE {
    LONGLONG StartingOffset;
    ULONGLONG LengthInBytes;
};
static_assert(sizeof(DEVICE_DATA_SET_RANGE) == 16);

// ---- Disks -------------------------------------------------------------------

inline constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO =
    CTL_CODE(IOCTL_DISK_BASE, 0x0017, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr DWORD IOCTL_DISK_SET_DISK_ATTRIBUTES =
    CTL_CODE(IOCTL_DISK_BASE, 0x003D, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
inline constexpr DWORD IOCTL_DISK_GET_CACHE_INFORMATION =
    CTL_CODE(IOCTL_DISK_BASE, 0x0035, METHOD_BUFFERED, FILE_READ_ACCESS);
inline constexpr DWORD IOCTL_DISK_SET_CACHE_INFORMATION =
    CTL_CODE(IOCTL_DISK_BASE, 0x0036, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
inline constexpr DWORD IOCTL_DISK_DELETE_DRIVE_LAYOUT =
    CTL_CODE(IOCTL_DISK_BASE, 0x0040, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
static_assert(IOCTL_DISK_GET_LENGTH_INFO == 0x7405C);
static_assert(IOCTL_DISK_SET_DISK_ATTRIBUTES == 0x7C0F4);
static_assert(IOCTL_DISK_GET_CACHE_INFORMATION == 0x740D4);
static_assert(IOCTL_DISK_SET_CACHE_INFORMATION == 0x7C0D8);
static_assert(IOCTL_DISK_DELETE_DRIVE_LAYOUT == 0x7C100);

// A disk's cache settings. The retention priorities are enumerations (0 =
// equal priority); the prefetch limits are the scalar or block form,
// depending on PrefetchScalar.
struct DISK_CACHE_INFORMATION {
    BOOLEAN ParametersSavable;
    BOOLEAN ReadCacheEnabled;
    BOOLEAN WriteCacheEnabled;
    DWORD ReadRetentionPriority;
    DWORD WriteRetentionPriority;
    WORD DisablePrefetchTransferLength;
    BOOLEAN PrefetchScalar;
    WORD PrefetchMinimum;
    WORD PrefetchMaximum;
    WORD MaximumBlocks;
};
static_assert(sizeof(DISK_CACHE_INFORMATION) == 24);
static_assert(offsetof(DISK_CACHE_INFORMATION, ReadRetentionPriority) == 4);
static_assert(offsetof(DISK_CACHE_INFORMATION, DisablePrefetchTransferLength) == 12);
static_assert(offsetof(DISK_CACHE_INFORMATION, PrefetchScalar) == 14);
static_assert(offsetof(DISK_CACHE_INFORMATION, PrefetchMinimum) == 16);
static_assert(offsetof(DISK_CACHE_INFORMATION, MaximumBlocks) == 20);

struct GET_LENGTH_INFORMATION {
    LARGE_INTEGER Length;
};
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8);

struct STORAGE_DEVICE_NUMBER {
    DWORD DeviceType;
    DWORD DeviceNumber;
    DWORD PartitionNumber;
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12);
static_assert(offsetof(STORAGE_DEVICE_NUMBER, DeviceNumber) == 4);

inline constexpr DWORDLONG DISK_ATTRIBUTE_OFFLINE = 0x1;
inline constexpr DWORDLONG DISK_ATTRIBUTE_READ_ONLY = 0x2;

struct SET_DISK_ATTRIBUTES {
    DWORD Version;
    BOOLEAN Persist;
    BYTE Reserved1[3];
    DWORDLONG Attributes;
    DWORDLONG AttributesMask;
    DWORD Reserved2[4];
};
static_assert(sizeof(SET_DISK_ATTRIBUTES) == 40);
static_assert(offsetof(SET_DISK_ATTRIBUTES, Persist) == 4);
static_assert(offsetof(SET_DISK_ATTRIBUTES, Attributes) == 8);
static_assert(offsetof(SET_DISK_ATTRIBUTES, AttributesMask) == 16);
static_assert(offsetof(SET_DISK_ATTRIBUTES, Reserved2) == 24);

// ---- Volumes -----------------------------------------------------------------

inline constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS =
    CTL_CODE(IOCTL_VOLUME_BASE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS == 0x560000);

inline constexpr DWORD FSCTL_LOCK_VOLUME =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD FSCTL_UNLOCK_VOLUME =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 7, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr DWORD FSCTL_DISMOUNT_VOLUME =
    CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(FSCTL_LOCK_VOLUME == 0x90018);
static_assert(FSCTL_UNLOCK_VOLUME == 0x9001C);
static_assert(FSCTL_DISMOUNT_VOLUME == 0x90020);

struct DISK_EXTENT {
    DWORD DiskNumber;
    LARGE_INTEGER StartingOffset;
    LARGE_INTEGER ExtentLength;
};
static_assert(sizeof(DISK_EXTENT) == 24);
static_assert(offsetof(DISK_EXTENT, StartingOffset) == 8);

struct VOLUME_DISK_EXTENTS {
    DWORD NumberOfDiskExtents;
    DISK_EXTENT Extents[1];
};
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32);
static_assert(offsetof(VOLUME_DISK_EXTENTS, Extents) == 8);
