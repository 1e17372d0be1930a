#pragma once
// A simulated NVMe controller: what its admin and NVM commands answer and do.
// The object is the controller itself, independent of how the host reaches
// it: the storage stack's pass-through (nvme_adapter_device.h), the disks of
// its namespaces (disk.h), and later the queues of a driver all call the
// same commands here.
//
// State kept: the features (volatile write cache enabled or not, and the
// other settable features by identifier), the SMART / health counters (data
// units and commands, updated by every read and write), and each namespace's
// data in a sparse backing file. Everything else answers from the
// configuration.
//
// Locking: one mutex guards features and counters; the backing stores are
// safe for concurrent positioned I/O, so data transfers run outside it.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/host/backing_store.h"

namespace sim::host {

// Completion status: status code type in bits 10-8, status code in bits 7-0.
enum class NvmeStatus : uint16_t {
    Success = 0x000,
    InvalidOpcode = 0x001,
    InvalidField = 0x002,
    DataTransferError = 0x004,
    InternalError = 0x006,
    InvalidNamespace = 0x00B,
    LbaOutOfRange = 0x080,
    InvalidLogPage = 0x109,
    FeatureNotChangeable = 0x10E,
};

inline constexpr uint32_t kNvmeAllNamespaces = 0xFFFFFFFF;
inline constexpr size_t kNvmeIdentifySize = 4096;
inline constexpr size_t kNvmeSmartLogSize = 512;

// Identify CNS values, log page and feature identifiers served here.
inline constexpr uint8_t kNvmeCnsNamespace = 0x00;
inline constexpr uint8_t kNvmeCnsController = 0x01;
inline constexpr uint8_t kNvmeLogSmartHealth = 0x02;
inline constexpr uint8_t kNvmeFeatureArbitration = 0x01;
inline constexpr uint8_t kNvmeFeaturePowerManagement = 0x02;
inline constexpr uint8_t kNvmeFeatureTemperatureThreshold = 0x04;
inline constexpr uint8_t kNvmeFeatureVolatileWriteCache = 0x06;
inline constexpr uint8_t kNvmeFeatureNumberOfQueues = 0x07;

struct NvmeNamespaceConfig {
    uint32_t nsid = 1;
    uint64_t size_bytes = 1ull << 30;
    // LBADS of the one LBA format: 9 for 512-byte blocks, 12 for 4096.
    uint8_t lba_shift = 9;
    // DLFEAT: bits 2-0 = 001b, deallocated blocks read as zeroes.
    uint8_t dlfeat = 0x01;
    // IEEE extended unique identifier; all zero: none.
    std::array<uint8_t, 8> eui64{};
    // Windows path of the sparse backing file, below the root folder.
    std::string backing_file;
};

struct NvmeSmartConfig {
    uint8_t critical_warning = 0;
    uint16_t temperature_kelvin = 308;
    uint8_t available_spare = 100;
    uint8_t available_spare_threshold = 10;
    uint8_t percentage_used = 0;
    uint64_t power_cycles = 1;
    uint64_t power_on_hours = 0;
    uint64_t unsafe_shutdowns = 0;
    uint64_t media_errors = 0;
};

struct NvmeControllerConfig {
    uint16_t vendor_id = 0x1E0F;
    uint16_t subsystem_vendor_id = 0x1E0F;
    // Texts of the identify data; padded with blanks to 20, 40 and 8 bytes
    // as drives report them (longer texts are cut).
    std::string serial = "SIM0000000001";
    std::string model = "Simulated NVMe SSD";
    std::string firmware = "1.0";
    // SUBNQN; empty: the controller reports no subsystem NQN.
    std::string subsystem_nqn;
    // VER: major in bits 31-16, minor in 15-8. 0 for controllers before 1.2.
    uint32_t version = 0x00010400;
    // OACS bit 3: namespace management.
    uint16_t oacs = 0x0008;
    // ONCS bit 0 compare, bit 2 dataset management, bit 3 write zeroes.
    uint16_t oncs = 0x000D;
    // VWC bit 0: a volatile write cache is present; and whether it starts enabled.
    bool volatile_write_cache = true;
    bool write_cache_enabled = true;
    NvmeSmartConfig smart;
    std::vector<NvmeNamespaceConfig> namespaces{NvmeNamespaceConfig{}};
};

struct NvmeRange {
    uint64_t lba;
    uint32_t blocks;
};

class NvmeController {
  public:
    // Opens or creates each namespace's backing file (default name from the
    // serial and the namespace id). Throws std::runtime_error when one
    // cannot be made.
    explicit NvmeController(NvmeControllerConfig config);

    const NvmeControllerConfig& config() const { return config_; }

    // Admin commands.
    NvmeStatus identify(uint8_t cns, uint32_t nsid,
                        std::span<uint8_t, kNvmeIdentifySize> out) const;
    // Fills `out` (up to its size) with the log page.
    NvmeStatus get_log_page(uint8_t log_id, uint32_t nsid, std::span<uint8_t> out) const;
    NvmeStatus get_features(uint8_t feature_id, uint32_t cdw11, uint32_t* dw0) const;
    NvmeStatus set_features(uint8_t feature_id, uint32_t cdw11, uint32_t* dw0);

    // NVM commands; `blocks` is the count, not the 0-based NLB field.
    NvmeStatus read(uint32_t nsid, uint64_t lba, uint32_t blocks, void* data);
    NvmeStatus write(uint32_t nsid, uint64_t lba, uint32_t blocks, const void* data);
    NvmeStatus flush(uint32_t nsid);
    // Dataset management with the deallocate attribute.
    NvmeStatus deallocate(uint32_t nsid, std::span<const NvmeRange> ranges);
    // Every block of one namespace, or of all with kNvmeAllNamespaces.
    NvmeStatus deallocate_all(uint32_t nsid);

    bool write_cache_enabled() const;
    bool has_namespace(uint32_t nsid) const;
    uint32_t block_size(uint32_t nsid) const;
    uint64_t namespace_size(uint32_t nsid) const;

  private:
    struct Namespace {
        NvmeNamespaceConfig config;
        std::shared_ptr<BackingStore> store;
    };
    const Namespace* find(uint32_t nsid) const;
    NvmeStatus check_range(const Namespace& ns, uint64_t lba, uint64_t blocks) const;
    // The namespace `nsid` in `ns`, and whether blocks [lba, lba + blocks) lie inside it.
    NvmeStatus locate(uint32_t nsid, uint64_t lba, uint64_t blocks, const Namespace*& ns) const;

    NvmeControllerConfig config_;
    std::vector<Namespace> namespaces_;

    mutable std::mutex mutex_;
    std::map<uint8_t, uint32_t> features_;
    // SMART counters: 512-byte units moved, and commands.
    uint64_t units_read_ = 0;
    uint64_t units_written_ = 0;
    uint64_t read_commands_ = 0;
    uint64_t write_commands_ = 0;
};

// `text` cut or padded with blanks to `width` bytes.
std::string nvme_padded(const std::string& text, size_t width);

}  // namespace sim::host
