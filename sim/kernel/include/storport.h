#pragma once
// The simulated storage port driver's miniport interface (our own
// declarations, written from what the miniports call).
#include "ntddk.h"

// ---- Return values and enumerations --------------------------------------
inline constexpr ULONG SP_RETURN_NOT_FOUND = 0;
inline constexpr ULONG SP_RETURN_FOUND = 1;
inline constexpr ULONG SP_RETURN_ERROR = 2;
inline constexpr ULONG SP_RETURN_BAD_CONFIG = 3;

inline constexpr ULONG STOR_STATUS_SUCCESS = 0;
inline constexpr ULONG STOR_STATUS_UNSUCCESSFUL = 0xC1000001;
inline constexpr ULONG STOR_STATUS_NOT_IMPLEMENTED = 0xC1000002;
inline constexpr ULONG STOR_STATUS_INSUFFICIENT_RESOURCES = 0xC1000003;
inline constexpr ULONG STOR_STATUS_INVALID_PARAMETER = 0xC100000D;

enum INTERFACE_TYPE { InterfaceTypeUndefined = -1, Internal = 0, PCIBus = 5 };

inline constexpr UCHAR STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE = 3;
inline constexpr ULONG STOR_FEATURE_VIRTUAL_MINIPORT = 0x1;
inline constexpr ULONG STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES = 0x4;
inline constexpr ULONG SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK = 0x1;
inline constexpr ULONG SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK = 0x2;
inline constexpr ULONG ADDRESS_TYPE_FLAG_BTL8 = 0x1;
inline constexpr UCHAR SRB_TYPE_SCSI_REQUEST_BLOCK = 0;
inline constexpr UCHAR SRB_TYPE_STORAGE_REQUEST_BLOCK = 1;
inline constexpr USHORT STORAGE_ADDRESS_TYPE_BTL8 = 0;
inline constexpr UCHAR SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED = 2;

enum STOR_SYNCHRONIZATION_MODEL { StorSynchronizeHalfDuplex, StorSynchronizeFullDuplex };
enum INTERRUPT_SYNCHRONIZATION_MODE {
    InterruptSupportNone,
    InterruptSynchronizeAll,
    InterruptSynchronizePerMessage
};

// ---- Adapter configuration -----------------------------------------------
// A range of a physical adapter's resources (a BAR): its physical start,
// length, and whether it is memory (not I/O space).
struct ACCESS_RANGE {
    PHYSICAL_ADDRESS RangeStart;
    ULONG RangeLength;
    BOOLEAN RangeInMemory;
};
using PACCESS_RANGE = ACCESS_RANGE*;
// A message-signalled interrupt of a physical adapter (device level).
using PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE = BOOLEAN (*)(PVOID device_extension,
                                                           ULONG message_id);

struct PORT_CONFIGURATION_INFORMATION {
    ULONG Length;
    ULONG SystemIoBusNumber;
    INTERFACE_TYPE AdapterInterfaceType;
    ULONG MaximumTransferLength;
    ULONG NumberOfPhysicalBreaks;
    ULONG AlignmentMask;
    UCHAR NumberOfBuses;
    BOOLEAN ScatterGather;
    BOOLEAN Master;
    BOOLEAN CachesData;
    UCHAR MapBuffers;
    UCHAR MaximumNumberOfTargets;
    UCHAR MaximumNumberOfLogicalUnits;
    UCHAR SrbType;
    UCHAR AddressType;
    UCHAR Dma64BitAddresses;
    BOOLEAN ResetTargetSupported;
    BOOLEAN WmiDataProvider;
    BOOLEAN VirtualDevice;
    STOR_SYNCHRONIZATION_MODEL SynchronizationModel;
    INTERRUPT_SYNCHRONIZATION_MODE InterruptSynchronizationMode;
    ULONG MaxNumberOfIO;
    ULONG MaxIOsPerLun;
    ULONG InitialLunQueueDepth;
    ULONG FeatureSupport;
    // Physical adapters: where the function sits, its resources, and what
    // the miniport asks of the port's interrupt handling and dumps.
    ULONG SlotNumber;
    ULONG NumberOfAccessRanges;
    PACCESS_RANGE AccessRanges;
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE HwMSInterruptRoutine;
    ULONG RequestedDumpBufferSize;
};
using PPORT_CONFIGURATION_INFORMATION = PORT_CONFIGURATION_INFORMATION*;

// ---- Addresses and request blocks ----------------------------------------
struct STOR_ADDRESS {
    USHORT Type;
    USHORT Port;
    ULONG AddressLength;
};
struct STOR_ADDR_BTL8 {
    USHORT Type;  // STORAGE_ADDRESS_TYPE_BTL8
    USHORT Port;
    ULONG AddressLength;
    UCHAR Path;
    UCHAR Target;
    UCHAR Lun;
    UCHAR Reserved;
};
static_assert(sizeof(STOR_ADDR_BTL8) == 12 && offsetof(STOR_ADDR_BTL8, Path) == 8);
using PSTOR_ADDRESS = STOR_ADDRESS*;
using PSTOR_ADDR_BTL8 = STOR_ADDR_BTL8*;

inline constexpr UCHAR SRB_FUNCTION_EXECUTE_SCSI = 0x00;
inline constexpr UCHAR SRB_FUNCTION_IO_CONTROL = 0x02;
inline constexpr UCHAR SRB_FUNCTION_SHUTDOWN = 0x07;
inline constexpr UCHAR SRB_FUNCTION_FLUSH = 0x08;
inline constexpr UCHAR SRB_FUNCTION_RESET_BUS = 0x12;
inline constexpr UCHAR SRB_FUNCTION_WMI = 0x17;
inline constexpr UCHAR SRB_FUNCTION_PNP = 0x24;
inline constexpr UCHAR SRB_FUNCTION_STORAGE_REQUEST_BLOCK = 0x28;

inline constexpr UCHAR SRB_STATUS_PENDING = 0x00;
inline constexpr UCHAR SRB_STATUS_SUCCESS = 0x01;
inline constexpr UCHAR SRB_STATUS_ABORTED = 0x02;
inline constexpr UCHAR SRB_STATUS_ERROR = 0x04;
inline constexpr UCHAR SRB_STATUS_BUSY = 0x05;
inline constexpr UCHAR SRB_STATUS_INVALID_REQUEST = 0x06;
inline constexpr UCHAR SRB_STATUS_NO_DEVICE = 0x08;
inline constexpr UCHAR SRB_STATUS_TIMEOUT = 0x09;
inline constexpr UCHAR SRB_STATUS_MESSAGE_REJECTED = 0x0D;
inline constexpr UCHAR SRB_STATUS_BUS_RESET = 0x0E;
inline constexpr UCHAR SRB_STATUS_DATA_OVERRUN = 0x12;
inline constexpr UCHAR SRB_STATUS_BAD_SRB_BLOCK_LENGTH = 0x15;
inline constexpr UCHAR SRB_STATUS_INSUFFICIENT_RESOURCES = 0x34;
inline constexpr UCHAR SRB_STATUS_INVALID_PARAMETER = 0x35;
// Added to a status when the sense buffer holds valid data.
inline constexpr UCHAR SRB_STATUS_AUTOSENSE_VALID = 0x80;
inline constexpr UCHAR SRB_STATUS_INVALID_TARGET_ID = 0x21;
inline constexpr UCHAR SRB_STATUS_INVALID_LUN = 0x22;
inline constexpr UCHAR SRB_STATUS_LINK_DOWN = 0x25;

enum STOR_PNP_ACTION {
    StorStartDevice = 0x0,
    StorRemoveDevice = 0x2,
    StorStopDevice = 0x4,
    StorQueryCapabilities = 0x9,
    StorQueryResourceRequirements = 0xB,
    StorFilterResourceRequirements = 0xD,
    StorSurpriseRemoval = 0x17
};
inline constexpr ULONG SRB_PNP_FLAGS_ADAPTER_REQUEST = 0x1;
// A WMI request for the adapter rather than for one of its units.
inline constexpr UCHAR SRB_WMI_FLAGS_ADAPTER_REQUEST = 0x1;

enum SRBEX_DATA_TYPE : ULONG {
    SrbExDataTypeUnknown = 0,
    SrbExDataTypeScsiCdb16 = 0x81,
    SrbExDataTypePnP = 0x100,
    SrbExDataTypeWmi = 0x101
};
// The command descriptor block of a SCSI request (SRB_FUNCTION_EXECUTE_SCSI).
struct SRBEX_DATA_SCSI_CDB16 {
    SRBEX_DATA_TYPE Type;
    ULONG Length;
    UCHAR ScsiStatus;
    UCHAR SenseInfoBufferLength;
    UCHAR CdbLength;
    UCHAR Reserved;
    ULONG Reserved1;
    PVOID SenseInfoBuffer;
    UCHAR Cdb[16];
};
struct SRBEX_DATA_PNP {
    SRBEX_DATA_TYPE Type;
    ULONG Length;
    UCHAR PnPSubFunction;
    UCHAR Reserved[3];
    STOR_PNP_ACTION PnPAction;
    ULONG SrbPnPFlags;
    ULONG Reserved1;
};

// A WMI request: the minor function of the WMI request, its flags and the
// data path (the block's GUID) that the SCSI WMI library dispatches on.
struct SRBEX_DATA_WMI {
    SRBEX_DATA_TYPE Type;
    ULONG Length;
    UCHAR WMISubFunction;
    UCHAR WMIFlags;
    UCHAR Reserved[2];
    ULONG Reserved1;
    PVOID DataPath;
};
static_assert(sizeof(SRBEX_DATA_WMI) == 24 && offsetof(SRBEX_DATA_WMI, DataPath) == 16);

// The extended request block. Address and extended data blocks are found at
// byte offsets from the block's start.
inline constexpr ULONG SRB_SIGNATURE = 0x53524258;  // "SRBX"
struct STORAGE_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;  // SRB_FUNCTION_STORAGE_REQUEST_BLOCK
    UCHAR SrbStatus;
    ULONG Signature;
    ULONG SrbLength;
    ULONG SrbFunction;
    ULONG SrbFlags;
    ULONG RequestTag;
    ULONG TimeOutValue;
    ULONG SystemStatus;
    ULONG AddressOffset;
    ULONG NumSrbExData;
    ULONG DataTransferLength;
    ULONG Reserved;
    PVOID DataBuffer;
    PVOID OriginalRequest;
    PVOID MiniportContext;  // the SRB extension
    ULONG SrbExDataOffset[4];
};
using PSTORAGE_REQUEST_BLOCK = STORAGE_REQUEST_BLOCK*;

// Classic request blocks. Every classic block of this port begins with the
// same head and keeps its data length, data buffer and SRB extension at the
// same offsets, so the accessors below serve every function.
struct SCSI_PNP_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;  // SRB_FUNCTION_PNP
    UCHAR SrbStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR Reserved;
    STOR_PNP_ACTION PnPAction;
    ULONG SrbPnPFlags;
    ULONG DataTransferLength;
    PVOID DataBuffer;
    PVOID SrbExtension;
};
struct SCSI_WMI_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;  // SRB_FUNCTION_WMI
    UCHAR SrbStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR WMISubFunction;
    UCHAR WMIFlags;
    UCHAR Reserved[7];
    ULONG DataTransferLength;
    PVOID DataBuffer;
    PVOID SrbExtension;
    PVOID DataPath;
};
static_assert(offsetof(SCSI_PNP_REQUEST_BLOCK, DataTransferLength) == 16 &&
              offsetof(SCSI_PNP_REQUEST_BLOCK, DataBuffer) == 24 &&
              offsetof(SCSI_PNP_REQUEST_BLOCK, SrbExtension) == 32);
static_assert(offsetof(SCSI_WMI_REQUEST_BLOCK, DataTransferLength) == 16 &&
              offsetof(SCSI_WMI_REQUEST_BLOCK, DataBuffer) == 24 &&
              offsetof(SCSI_WMI_REQUEST_BLOCK, SrbExtension) == 32 &&
              offsetof(SCSI_WMI_REQUEST_BLOCK, TargetId) ==
                  offsetof(SCSI_PNP_REQUEST_BLOCK, TargetId) &&
              offsetof(SCSI_WMI_REQUEST_BLOCK, Lun) == offsetof(SCSI_PNP_REQUEST_BLOCK, Lun));

// The request that carried a request block to the port (an IRP), or null.
inline PVOID SrbGetOriginalRequest(PVOID srb) {
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    return block->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK ? block->OriginalRequest : nullptr;
}


// Accessors that work on both kinds of request block.
inline ULONG SrbGetSrbFunction(PVOID srb) {
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    return block->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK ? block->SrbFunction
                                                                 : block->Function;
}
inline void SrbSetSrbStatus(PVOID srb, UCHAR status) {
    static_cast<PSTORAGE_REQUEST_BLOCK>(srb)->SrbStatus = status;
}
inline UCHAR SrbGetSrbStatus(PVOID srb) {
    return static_cast<PSTORAGE_REQUEST_BLOCK>(srb)->SrbStatus;
}
inline PVOID SrbGetDataBuffer(PVOID srb) {
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    if (block->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
        return block->DataBuffer;
    }
    return static_cast<SCSI_PNP_REQUEST_BLOCK*>(srb)->DataBuffer;
}
inline ULONG SrbGetDataTransferLength(PVOID srb) {
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    if (block->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
        return block->DataTransferLength;
    }
    return static_cast<SCSI_PNP_REQUEST_BLOCK*>(srb)->DataTransferLength;
}
inline void SrbSetDataTransferLength(PVOID srb, ULONG length) {
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    if (block->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
        block->DataTransferLength = length;
    } else {
        static_cast<SCSI_PNP_REQUEST_BLOCK*>(srb)->DataTransferLength = length;
    }
}
// The request's SRB extension (SrbExtensionSize bytes of the miniport's).
inline PVOID SrbGetMiniportContext(PVOID srb) {
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    if (block->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
        return block->MiniportContext;
    }
    return static_cast<SCSI_PNP_REQUEST_BLOCK*>(srb)->SrbExtension;
}
inline PSTOR_ADDR_BTL8 SrbGetAddress(PSTORAGE_REQUEST_BLOCK srb) {
    if (srb->AddressOffset == 0) {
        return nullptr;
    }
    return reinterpret_cast<PSTOR_ADDR_BTL8>(reinterpret_cast<PUCHAR>(srb) + srb->AddressOffset);
}
// The extended data block of the given type, or null.
inline PVOID SrbGetExData(PSTORAGE_REQUEST_BLOCK srb, SRBEX_DATA_TYPE type) {
    for (ULONG i = 0; i < srb->NumSrbExData && i < 4; ++i) {
        auto* data = reinterpret_cast<SRBEX_DATA_PNP*>(reinterpret_cast<PUCHAR>(srb) +
                                                       srb->SrbExDataOffset[i]);
        if (data->Type == type) {
            return data;
        }
    }
    return nullptr;
}
// The CDB of an extended SCSI request and its length; null when it has none.
inline PUCHAR SrbGetCdb(PVOID srb, ULONG* length) {
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    if (block->Function != SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
        return nullptr;
    }
    auto* scsi = static_cast<SRBEX_DATA_SCSI_CDB16*>(SrbGetExData(block, SrbExDataTypeScsiCdb16));
    if (scsi == nullptr) {
        return nullptr;
    }
    *length = scsi->CdbLength;
    return scsi->Cdb;
}
// Path, target and lun of a request of either kind: the extended block's
// address block, or the classic block's fields. False when an extended block
// carries no address.
inline bool SrbGetPathTargetLun(PVOID srb, UCHAR* path, UCHAR* target, UCHAR* lun) {
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    if (block->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
        const PSTOR_ADDR_BTL8 address = SrbGetAddress(block);
        if (address == nullptr || address->Type != STORAGE_ADDRESS_TYPE_BTL8) {
            return false;
        }
        *path = address->Path;
        *target = address->Target;
        *lun = address->Lun;
        return true;
    }
    auto* classic = static_cast<SCSI_PNP_REQUEST_BLOCK*>(srb);
    *path = classic->PathId;
    *target = classic->TargetId;
    *lun = classic->Lun;
    return true;
}
// Action and flags of a Plug and Play request of either kind; false when the
// request carries none.
inline bool SrbGetPnPInfo(PVOID srb, STOR_PNP_ACTION* action, ULONG* flags) {
    auto* block = static_cast<PSTORAGE_REQUEST_BLOCK>(srb);
    if (block->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
        auto* pnp = static_cast<SRBEX_DATA_PNP*>(SrbGetExData(block, SrbExDataTypePnP));
        if (pnp == nullptr) {
            return false;
        }
        *action = pnp->PnPAction;
        *flags = pnp->SrbPnPFlags;
        return true;
    }
    auto* classic = static_cast<SCSI_PNP_REQUEST_BLOCK*>(srb);
    *action = classic->PnPAction;
    *flags = classic->SrbPnPFlags;
    return true;
}

// ---- Device capabilities -------------------------------------------------
struct STOR_DEVICE_CAPABILITIES_FLAGS {
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG Reserved : 21;
};
struct STOR_DEVICE_CAPABILITIES {
    USHORT Version;
    USHORT Reserved;
    STOR_DEVICE_CAPABILITIES_FLAGS Flags;
};
static_assert(sizeof(STOR_DEVICE_CAPABILITIES) == 8);
struct STOR_DEVICE_CAPABILITIES_EX {
    USHORT Version;
    USHORT Size;
    STOR_DEVICE_CAPABILITIES_FLAGS Flags;
    ULONG Address;
    ULONG UINumber;
    ULONG Reserved2[2];
};
static_assert(sizeof(STOR_DEVICE_CAPABILITIES_EX) == 24);
static_assert(offsetof(STOR_DEVICE_CAPABILITIES_EX, Address) == 8);

// ---- Adapter and unit control --------------------------------------------
enum SCSI_ADAPTER_CONTROL_TYPE {
    ScsiQuerySupportedControlTypes = 0,
    ScsiStopAdapter,
    ScsiRestartAdapter,
    ScsiSetBootConfig,
    ScsiSetRunningConfig,
    ScsiAdapterControlMax
};
enum SCSI_ADAPTER_CONTROL_STATUS { ScsiAdapterControlSuccess = 0, ScsiAdapterControlUnsuccessful };
struct SCSI_SUPPORTED_CONTROL_TYPE_LIST {
    ULONG MaxControlType;
    BOOLEAN SupportedTypeList[1];  // MaxControlType entries
};

enum SCSI_UNIT_CONTROL_TYPE {
    ScsiQuerySupportedUnitControlTypes = 0,
    ScsiUnitUsage,
    ScsiUnitStart,
    ScsiUnitPower,
    ScsiUnitPoFxPowerInfo,
    ScsiUnitPoFxPowerRequired,
    ScsiUnitPoFxPowerActive,
    ScsiUnitPoFxPowerSetFState,
    ScsiUnitPoFxPowerControl,
    ScsiUnitRemove,
    ScsiUnitSurpriseRemoval,
    ScsiUnitControlMax
};
enum SCSI_UNIT_CONTROL_STATUS { ScsiUnitControlSuccess = 0, ScsiUnitControlUnsuccessful };
struct SCSI_SUPPORTED_CONTROL_TYPE_LIST_UNIT {
    ULONG MaxControlType;
    BOOLEAN SupportedTypeList[1];
};

// ---- Control requests (SRB_FUNCTION_IO_CONTROL) --------------------------
// The data buffer of a control request starts with this header; what
// follows depends on the signature and control code.
struct SRB_IO_CONTROL {
    ULONG HeaderLength;
    UCHAR Signature[8];
    ULONG Timeout;
    ULONG ControlCode;
    ULONG ReturnCode;
    ULONG Length;
};
static_assert(sizeof(SRB_IO_CONTROL) == 28 && offsetof(SRB_IO_CONTROL, ReturnCode) == 20);

using PSRB_IO_CONTROL = SRB_IO_CONTROL*;

// IOCTL_SCSI_MINIPORT: the buffer starts with the header and reaches the
// miniport as an SRB_FUNCTION_IO_CONTROL request whose data buffer is the
// request's system buffer (max(input, output) bytes), returned whole.
inline constexpr ULONG IOCTL_SCSI_MINIPORT = 0x0004D008;
inline constexpr ULONG IOCTL_SCSI_MINIPORT_FIRMWARE = 0x1B0780;
inline constexpr ULONG IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;

// Firmware requests: a FIRMWARE_REQUEST_BLOCK after the header, whose data
// area (at DataBufferOffset from the header's start) holds the function's
// structure.
struct FIRMWARE_REQUEST_BLOCK {
    ULONG Version;
    ULONG Size;
    ULONG Function;
    ULONG Flags;
    ULONG DataBufferOffset;
    ULONG DataBufferLength;
};
static_assert(sizeof(FIRMWARE_REQUEST_BLOCK) == 24);
inline constexpr ULONG FIRMWARE_FUNCTION_GET_INFO = 0x01;
inline constexpr ULONG FIRMWARE_FUNCTION_DOWNLOAD = 0x02;
inline constexpr ULONG FIRMWARE_FUNCTION_ACTIVATE = 0x03;

struct STORAGE_FIRMWARE_SLOT_INFO_V2 {
    UCHAR SlotNumber;
    BOOLEAN ReadOnly;
    UCHAR Reserved[6];
    UCHAR Revision[16];
};
static_assert(sizeof(STORAGE_FIRMWARE_SLOT_INFO_V2) == 24);
struct STORAGE_FIRMWARE_INFO_V2 {
    ULONG Version;
    ULONG Size;
    BOOLEAN UpgradeSupport;
    UCHAR SlotCount;
    UCHAR ActiveSlot;
    UCHAR PendingActivateSlot;
    BOOLEAN FirmwareShared;
    UCHAR Reserved[3];
    ULONG ImagePayloadAlignment;
    ULONG ImagePayloadMaxSize;
    STORAGE_FIRMWARE_SLOT_INFO_V2 Slot[1];
};
static_assert(sizeof(STORAGE_FIRMWARE_INFO_V2) == 48 &&
              offsetof(STORAGE_FIRMWARE_INFO_V2, Slot) == 24);
struct STORAGE_FIRMWARE_DOWNLOAD {
    ULONG Version;
    ULONG Size;
    ULONG64 Offset;
    ULONG64 BufferSize;
    UCHAR ImageBuffer[1];
};
static_assert(offsetof(STORAGE_FIRMWARE_DOWNLOAD, ImageBuffer) == 24);
struct STORAGE_FIRMWARE_ACTIVATE {
    ULONG Version;
    ULONG Size;
    UCHAR SlotToActivate;
    UCHAR Reserved0[3];
};
static_assert(sizeof(STORAGE_FIRMWARE_ACTIVATE) == 12);

// Protocol-specific property queries: after the header the property query's
// PropertyId and QueryType, then this structure; the protocol data lies at
// ProtocolDataOffset counted from this structure's start.
struct STORAGE_PROTOCOL_SPECIFIC_DATA {
    ULONG ProtocolType;
    ULONG DataType;
    ULONG ProtocolDataRequestValue;
    ULONG ProtocolDataRequestSubValue;
    ULONG ProtocolDataOffset;
    ULONG ProtocolDataLength;
    ULONG FixedProtocolReturnData;
    ULONG ProtocolDataRequestSubValue2;
    ULONG ProtocolDataRequestSubValue3;
    ULONG ProtocolDataRequestSubValue4;
};
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) == 40 &&
              offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataOffset) == 16);
inline constexpr ULONG ProtocolTypeNvme = 3;
inline constexpr ULONG NVMeDataTypeIdentify = 1;

// ---- Miniport entry points and registration ------------------------------
using PHW_INITIALIZE = BOOLEAN (*)(PVOID device_extension);
using PHW_STARTIO = BOOLEAN (*)(PVOID device_extension, PVOID srb);
using PHW_RESET_BUS = BOOLEAN (*)(PVOID device_extension, ULONG path_id);
using PHW_FIND_ADAPTER = ULONG (*)(PVOID device_extension, PVOID hw_context, PVOID bus_information,
                                   PVOID lower_device, PCHAR argument_string,
                                   PPORT_CONFIGURATION_INFORMATION config_info, PBOOLEAN again);
using PHW_ADAPTER_CONTROL = SCSI_ADAPTER_CONTROL_STATUS (*)(PVOID device_extension,
                                                            SCSI_ADAPTER_CONTROL_TYPE type,
                                                            PVOID parameters);
using PHW_UNIT_CONTROL = SCSI_UNIT_CONTROL_STATUS (*)(PVOID device_extension,
                                                      SCSI_UNIT_CONTROL_TYPE type,
                                                      PVOID parameters);
using PHW_FREE_ADAPTER_RESOURCES = void (*)(PVOID device_extension);
using PHW_PROCESS_SERVICE_REQUEST = void (*)(PVOID device_extension, PVOID irp);
using PHW_COMPLETE_SERVICE_IRP = void (*)(PVOID device_extension);
using PHW_PASSIVE_INITIALIZE_ROUTINE = BOOLEAN (*)(PVOID device_extension);

struct VIRTUAL_HW_INITIALIZATION_DATA {
    ULONG HwInitializationDataSize;
    INTERFACE_TYPE AdapterInterfaceType;
    PHW_INITIALIZE HwInitialize;
    PHW_STARTIO HwStartIo;
    PHW_FIND_ADAPTER HwFindAdapter;
    PHW_RESET_BUS HwResetBus;
    PHW_ADAPTER_CONTROL HwAdapterControl;
    PHW_FREE_ADAPTER_RESOURCES HwFreeAdapterResources;
    PHW_PROCESS_SERVICE_REQUEST HwProcessServiceRequest;
    PHW_COMPLETE_SERVICE_IRP HwCompleteServiceIrp;
    PHW_UNIT_CONTROL HwUnitControl;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    UCHAR MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    ULONG FeatureSupport;
    ULONG SrbTypeFlags;
    ULONG AddressTypeFlags;
};
using PVIRTUAL_HW_INITIALIZATION_DATA = VIRTUAL_HW_INITIALIZATION_DATA*;

ULONG StorPortInitialize(PVOID driver_object, PVOID registry_path, PVOID hw_initialization_data,
                         PVOID hw_context);

// ---- Notifications -------------------------------------------------------
enum SCSI_NOTIFICATION_TYPE {
    RequestComplete = 0,
    NextRequest,
    NextLuRequest,
    ResetDetected,
    BusChangeDetected = 7,
    EnablePassiveInitialization = 0x1000,
};
// RequestComplete: (extension, srb). BusChangeDetected: (extension, UCHAR
// path). EnablePassiveInitialization: (extension, routine, PBOOLEAN result).
ULONG StorPortNotification(SCSI_NOTIFICATION_TYPE type, PVOID device_extension, ...);

// ---- Extended functions --------------------------------------------------
enum STORPORT_FUNCTION_CODE {
    ExtFunctionAllocatePool = 0,
    ExtFunctionFreePool = 1,
    ExtFunctionInitializePerformanceOptimizations = 27,
    ExtFunctionInitializeWorkItem = 21,
    ExtFunctionQueueWorkItem = 22,
    ExtFunctionFreeWorkItem = 23,
    ExtFunctionGetDeviceObjects = 35,
    ExtFunctionCompleteServiceIrp = 42,
};

inline constexpr ULONG STOR_PERF_DPC_REDIRECTION = 0x1;
inline constexpr ULONG STOR_PERF_CONCURRENT_CHANNELS = 0x2;
inline constexpr ULONG STOR_PERF_INTERRUPT_MESSAGE_RANGES = 0x4;
inline constexpr ULONG STOR_PERF_ADV_CONFIG_LOCALITY = 0x8;
inline constexpr ULONG STOR_PERF_OPTIMIZE_FOR_COMPLETION_DURING_STARTIO = 0x10;
inline constexpr ULONG STOR_PERF_DPC_REDIRECTION_CURRENT_CPU = 0x20;
inline constexpr ULONG STOR_PERF_NO_SGL = 0x40;
inline constexpr ULONG STOR_PERF_VERSION_6 = 6;

struct PERF_CONFIGURATION_DATA {
    ULONG Version;
    ULONG Size;
    ULONG Flags;
    ULONG ConcurrentChannels;
    ULONG FirstRedirectionMessageNumber;
    ULONG LastRedirectionMessageNumber;
    ULONG DeviceNode;
    ULONG Reserved;
    PVOID MessageTargets;
};
static_assert(sizeof(PERF_CONFIGURATION_DATA) == 40);
using PPERF_CONFIGURATION_DATA = PERF_CONFIGURATION_DATA*;

// ExtFunctionAllocatePool: (extension, ULONG pool type, SIZE_T size, ULONG tag, PVOID* block)
// ExtFunctionFreePool: (extension, PVOID block)
// ExtFunctionInitializePerformanceOptimizations: (extension, BOOLEAN query,
//     PPERF_CONFIGURATION_DATA data)
// ExtFunctionGetDeviceObjects: (extension, PVOID* adapter device, PVOID* physical device,
//     PVOID* lower device)
// ExtFunctionCompleteServiceIrp: (extension, PIRP irp)
// ExtFunctionInitializeWorkItem: (extension, PVOID* work item)
// ExtFunctionQueueWorkItem: (extension, PHW_WORKITEM routine, PVOID work item, PVOID context);
//     the routine runs at PASSIVE_LEVEL
// ExtFunctionFreeWorkItem: (extension, PVOID work item)
ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE function, PVOID device_extension, ...);

// ---- Other port services -------------------------------------------------
inline constexpr ULONG MINIPORT_REG_DWORD = 4;
// Reads a value from the miniport's parameters (Global: the driver-wide key).
// `length` holds the buffer size and receives the value's size.
BOOLEAN StorPortRegistryRead(PVOID device_extension, PUCHAR value_name, ULONG global, ULONG type,
                             PUCHAR buffer, PULONG length);
// Completes every outstanding request of the path, target and lun (0xFF each:
// all) with the SRB status.
void StorPortCompleteRequest(PVOID device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun,
                             UCHAR srb_status);
BOOLEAN StorPortPauseDevice(PVOID device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun,
                            ULONG timeout);
BOOLEAN StorPortResumeDevice(PVOID device_extension, UCHAR path_id, UCHAR target_id, UCHAR lun);
BOOLEAN StorPortSetDeviceQueueDepth(PVOID device_extension, UCHAR path_id, UCHAR target_id,
                                    UCHAR lun, ULONG depth);

// The control code on which the service reaches a miniport's
// HwProcessServiceRequest.
inline constexpr DWORD IOCTL_SCSI_BASE = FILE_DEVICE_CONTROLLER;
inline constexpr DWORD IOCTL_MINIPORT_PROCESS_SERVICE_IRP =
    CTL_CODE(IOCTL_SCSI_BASE, 0x040E, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS);
static_assert(IOCTL_MINIPORT_PROCESS_SERVICE_IRP == 0x4D038);

// ---- Physical miniports --------------------------------------------------
// A miniport of a PCI function: the port finds its adapters on the bus and
// hands each the function's resources (PORT_CONFIGURATION_INFORMATION's
// access ranges, bus and slot numbers); the miniport reaches the function's
// registers only through the register calls below.
using PHW_INTERRUPT = BOOLEAN (*)(PVOID device_extension);
using PHW_BUILDIO = BOOLEAN (*)(PVOID device_extension, PVOID srb);

struct HW_INITIALIZATION_DATA {
    ULONG HwInitializationDataSize;
    INTERFACE_TYPE AdapterInterfaceType;
    PHW_INITIALIZE HwInitialize;
    PHW_STARTIO HwStartIo;
    PHW_INTERRUPT HwInterrupt;
    PHW_FIND_ADAPTER HwFindAdapter;
    PHW_RESET_BUS HwResetBus;
    PHW_ADAPTER_CONTROL HwAdapterControl;
    PHW_BUILDIO HwBuildIo;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    ULONG NumberOfAccessRanges;
    UCHAR MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    ULONG FeatureSupport;
    ULONG SrbTypeFlags;
    ULONG AddressTypeFlags;
};
using PHW_INITIALIZATION_DATA = HW_INITIALIZATION_DATA*;

inline constexpr ULONG STOR_FEATURE_NVME = 0x4000;

// Bus data: the function's configuration space. Answers the bytes read (0
// when the slot holds no function).
enum BUS_DATA_TYPE { PCIConfiguration = 4 };
ULONG StorPortGetBusData(PVOID device_extension, ULONG bus_data_type, ULONG system_io_bus_number,
                         ULONG slot_number, PVOID buffer, ULONG length);
// Writes `length` bytes of the configuration space from `offset`. Answers the
// bytes written (0 when the slot holds no function).
ULONG StorPortSetBusDataByOffset(PVOID device_extension, ULONG bus_data_type,
                                 ULONG system_io_bus_number, ULONG slot_number, PVOID buffer,
                                 ULONG offset, ULONG length);
// Maps a memory range of the adapter's access ranges into system space; null
// for I/O space or a range that is not the adapter's. The mapping reaches the
// device only through the register calls.
PVOID StorPortGetDeviceBase(PVOID device_extension, INTERFACE_TYPE bus_type,
                            ULONG system_io_bus_number, PHYSICAL_ADDRESS io_address,
                            ULONG number_of_bytes, BOOLEAN in_io_space);
ULONG StorPortReadRegisterUlong(PVOID device_extension, volatile ULONG* reg);
ULONG64 StorPortReadRegisterUlong64(PVOID device_extension, volatile ULONG64* reg);
void StorPortWriteRegisterUlong(PVOID device_extension, volatile ULONG* reg, ULONG value);
void StorPortWriteRegisterUlong64(PVOID device_extension, volatile ULONG64* reg, ULONG64 value);
// Busy-waits: time passes on the substitute clock, and the machine (devices,
// interrupts, DPCs) goes on meanwhile.
void StorPortStallExecution(ULONG microseconds);

// Memory with a physical address (MmGetPhysicalAddress answers it).
PVOID StorPortGetUncachedExtension(PVOID device_extension, PPORT_CONFIGURATION_INFORMATION config,
                                   ULONG length);
ULONG StorPortAllocateContiguousMemorySpecifyCacheNode(
    PVOID device_extension, SIZE_T bytes, PHYSICAL_ADDRESS lowest, PHYSICAL_ADDRESS highest,
    PHYSICAL_ADDRESS boundary, MEMORY_CACHING_TYPE cache_type, ULONG preferred_node,
    PVOID* buffer);
ULONG StorPortFreeContiguousMemorySpecifyCache(PVOID device_extension, PVOID buffer, SIZE_T bytes,
                                               MEMORY_CACHING_TYPE cache_type);
inline constexpr ULONG MM_ANY_NODE_OK = 0x80000000;

// DPCs of the miniport, each with a DPC spin lock.
struct STOR_DPC;
using PSTOR_DPC = STOR_DPC*;
using PHW_DPC_ROUTINE = void (*)(PSTOR_DPC dpc, PVOID device_extension, PVOID argument1,
                                 PVOID argument2);
struct STOR_DPC {
    KDPC Dpc;
    KSPIN_LOCK Lock;
    PHW_DPC_ROUTINE Routine;
    PVOID DeviceExtension;
};
struct STOR_LOCK_HANDLE {
    PSTOR_DPC Dpc;
    KIRQL OldIrql;
};
using PSTOR_LOCK_HANDLE = STOR_LOCK_HANDLE*;
enum STOR_SPINLOCK { DpcLock = 1 };
void StorPortInitializeDpc(PVOID device_extension, PSTOR_DPC dpc, PHW_DPC_ROUTINE routine);
BOOLEAN StorPortIssueDpc(PVOID device_extension, PSTOR_DPC dpc, PVOID argument1, PVOID argument2);
void StorPortAcquireSpinLock(PVOID device_extension, STOR_SPINLOCK lock, PVOID context,
                             PSTOR_LOCK_HANDLE handle);
void StorPortReleaseSpinLock(PVOID device_extension, PSTOR_LOCK_HANDLE handle);

// Timers (microseconds) and work items of the miniport.
using PHW_TIMER_EX = void (*)(PVOID device_extension, PVOID context);
ULONG StorPortInitializeTimer(PVOID device_extension, PVOID* timer_handle);
ULONG StorPortRequestTimer(PVOID device_extension, PVOID timer_handle, PHW_TIMER_EX callback,
                           PVOID context, ULONG64 timer_value, ULONG64 tolerable_delay);
ULONG StorPortFreeTimer(PVOID device_extension, PVOID timer_handle);
using PHW_WORKITEM = void (*)(PVOID device_extension, PVOID context, PVOID worker);
ULONG StorPortInitializeWorker(PVOID device_extension, PVOID* worker);
ULONG StorPortQueueWorkItem(PVOID device_extension, PHW_WORKITEM routine, PVOID worker,
                            PVOID context);
ULONG StorPortFreeWorker(PVOID device_extension, PVOID worker);

ULONG StorPortQueryPerformanceCounter(PVOID device_extension, PLARGE_INTEGER frequency,
                                      PLARGE_INTEGER counter);
// Lets the port send requests again after a miniport's restart.
BOOLEAN StorPortResume(PVOID device_extension);
// Holds the adapter's new requests for at most `timeout` seconds, until
// StorPortResume.
BOOLEAN StorPortPause(PVOID device_extension, ULONG timeout);
// Non-paged pool of the adapter (StorPortFreePool frees it).
ULONG StorPortAllocatePool(PVOID device_extension, ULONG bytes, ULONG tag, PVOID* buffer);
ULONG StorPortFreePool(PVOID device_extension, PVOID buffer);
// The MDL of a request's data buffer (STOR_STATUS_SUCCESS), as the port
// locked it.
ULONG StorPortGetOriginalMdl(PVOID device_extension, PVOID srb, PVOID* mdl);
