#pragma once
// A simulated disk as the Windows storage stack shows it: a SCSI disk with
// its own backing file, an NVMe namespace under the system NVMe driver,
// whose data and pass-through commands go to its controller, or a logical
// unit of a storage port (a miniport's disk), reached by SCSI commands.
//
// Requests served (see storage_device.h for journal and faults):
//   IOCTL_STORAGE_QUERY_PROPERTY   device descriptor (vendor, product,
//       revision, serial texts verbatim), device identifiers, and for NVMe
//       namespaces the protocol-specific identify / log / feature queries
//   IOCTL_STORAGE_SET_PROPERTY     NVMe set-features (NVMe namespaces)
//   IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES  trim (whole disk or ranges)
//   IOCTL_DISK_GET_LENGTH_INFO, IOCTL_STORAGE_GET_DEVICE_NUMBER
//   IOCTL_DISK_SET_DISK_ATTRIBUTES offline / read-only state
//   IOCTL_DISK_SET_CACHE_INFORMATION / IOCTL_DISK_GET_CACHE_INFORMATION
//       the cache settings, kept as given (a new disk: read cache on,
//       write cache off)
//   IOCTL_DISK_DELETE_DRIVE_LAYOUT zeroes the partition tables: the first
//       sector (MBR), the GPT header and its 16 KiB of entries at the start,
//       and the backup entries and header at the end
// Raw reads and writes must be whole sectors at sector offsets (as on a raw
// disk); a transfer that runs past the end moves what fits and reports the
// shorter count. A read-only disk refuses writes with ERROR_WRITE_PROTECT.
//
// A port unit's disk learns who it is from the unit, as the disk class
// driver does: vendor, product and revision from INQUIRY, the serial number
// from VPD page 0x80, the identifiers from the designators of VPD page 0x83,
// size and sector size from READ CAPACITY (16). Its reads and writes are
// READ (16) and WRITE (16), split at the unit's transfer limit; a flush is
// SYNCHRONIZE CACHE (10). A command the unit does not complete with success
// fails the transfer with ERROR_IO_DEVICE.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/host/backing_store.h"
#include "sim/host/nvme_controller.h"
#include "sim/host/scsi_unit.h"
#include "sim/win32/device.h"
#include "winioctl.h"

namespace sim::host {

// One STORAGE_IDENTIFIER of the disk's device-id answer.
struct DiskIdentifier {
    uint32_t code_set = 1;     // StorageIdCodeSet*
    uint32_t type = 0;         // StorageIdType*
    uint32_t association = 0;  // StorageIdAssoc*: 0 device, 1 port, 2 target
    std::vector<uint8_t> bytes;

    static DiskIdentifier naa(std::vector<uint8_t> bytes);
    static DiskIdentifier eui64(std::vector<uint8_t> bytes);
    // Vendor identification: the 8-byte vendor field and the vendor-specific text.
    static DiskIdentifier t10(const std::string& text);
    static DiskIdentifier scsi_name(const std::string& text);
};

struct DiskConfig {
    // Device instance id, e.g. "SCSI\DISK&VEN_ACME&PROD_X\4&1&0&000100"; the
    // disk interface path is made from it. Empty: built from vendor, product
    // and device number.
    std::string instance_id;
    // The friendly name device property; empty: vendor and product.
    std::string friendly_name;
    // PDO name property; empty: "\Device\" and eight hexadecimal digits.
    std::string pdo_name;
    // "\\.\PHYSICALDRIVE<n>" and STORAGE_DEVICE_NUMBER.DeviceNumber.
    uint32_t device_number = 0;
    std::string vendor;
    std::string product;
    std::string revision;
    std::string serial;
    uint32_t bus_type = 1;  // BusType*
    std::vector<DiskIdentifier> identifiers;
    uint64_t size_bytes = 1ull << 30;
    uint32_t sector_size = 512;
    // DISK_ATTRIBUTE_* bits the disk starts with.
    uint64_t attributes = 0;
    // Windows path of the sparse backing file below the root folder; empty:
    // "C:\sim\disk\disk<n>.img". Not used by NVMe namespaces.
    std::string backing_file;
    uint16_t numa_node = 0;
};

class Disk : public sim::win32::Device {
  public:
    // A disk with its own backing file (created or reopened).
    explicit Disk(DiskConfig config);
    // Namespace `nsid` of `controller`; size and sector size are the namespace's.
    Disk(DiskConfig config, std::shared_ptr<NvmeController> controller, uint32_t nsid);
    // A port unit; identity and size come from the unit (see above), the
    // rest of `config` (device number, NUMA node, ...) is kept. Throws
    // std::runtime_error when the unit does not answer INQUIRY or READ
    // CAPACITY (16).
    Disk(DiskConfig config, std::shared_ptr<ScsiUnit> unit);

    const DiskConfig& config() const { return config_; }
    uint32_t device_number() const { return config_.device_number; }
    // "\\?\scsi#disk&...#{53f56307-...}" and "\\.\PHYSICALDRIVE<n>".
    const std::string& interface_path() const { return interface_path_; }
    std::string physical_path() const;
    std::string journal_name() const;
    const std::shared_ptr<NvmeController>& controller() const { return controller_; }
    uint32_t nsid() const { return nsid_; }
    const std::shared_ptr<ScsiUnit>& unit() const { return unit_; }

    uint64_t attributes() const;
    DISK_CACHE_INFORMATION cache_information() const;

    DWORD read(uint64_t offset, void* buffer, DWORD length, DWORD* done) override;
    DWORD write(uint64_t offset, const void* buffer, DWORD length, DWORD* done) override;
    DWORD flush() override;
    uint64_t size() const override { return config_.size_bytes; }
    USHORT numa_node() const override { return config_.numa_node; }
    void io_control(const std::shared_ptr<sim::win32::IoRequest>& request) override;

  private:
    void finish_config();
    void identify_unit();
    // Moves [offset, offset + n) as READ (16) or WRITE (16) commands of at
    // most the unit's limit; answers the bytes moved before a failure.
    DWORD unit_transfer(bool write, uint64_t offset, void* buffer, DWORD n, DWORD* moved);
    // Clips [offset, offset + length) to the disk; refuses unaligned transfers.
    DWORD transfer_length(uint64_t offset, DWORD length, DWORD* moved) const;
    // Moves the sectors of a read or write through the controller
    // (`on_controller(first block, blocks)`) or the backing store
    // (`on_store(bytes)`); sets `*done` to the bytes moved.
    template <typename OnController, typename OnStore>
    DWORD transfer(uint64_t offset, DWORD length, DWORD* done, OnController on_controller,
                   OnStore on_store);
    NTSTATUS query_property(sim::win32::IoRequest& request, size_t* information);
    NTSTATUS device_descriptor(sim::win32::IoRequest& request, size_t* information);
    NTSTATUS device_id_descriptor(sim::win32::IoRequest& request, size_t* information);
    NTSTATUS manage_data_set(sim::win32::IoRequest& request);
    NTSTATUS delete_layout();
    // A port unit's caches switched by MODE SELECT (6); false when it refused.
    bool select_caching(bool write_cache, bool read_cache);

    DiskConfig config_;
    std::string interface_path_;
    std::shared_ptr<BackingStore> store_;
    std::shared_ptr<NvmeController> controller_;
    uint32_t nsid_ = 0;
    std::shared_ptr<ScsiUnit> unit_;

    mutable std::mutex mutex_;
    uint64_t attributes_;
    DISK_CACHE_INFORMATION cache_{};
};

// The disk config of namespace `nsid` of `controller` as the system NVMe
// driver shows it: vendor "NVMe", the model as product, the firmware as
// revision, a T10 identifier of "NVMe    " + model + serial, and an EUI-64
// identifier when the namespace has one.
DiskConfig nvme_namespace_disk_config(const NvmeController& controller, uint32_t nsid,
                                      uint32_t device_number);

}  // namespace sim::host
