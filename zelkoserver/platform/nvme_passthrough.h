#pragma once
// NVMe admin commands through the storage stack's pass-through (protocol-
// specific property query and set, data-set management), on a handle of a
// disk or NVMe controller device path, and the operations by path built on
// them. Every operation answers 0 or a negative error number; outputs are
// written only on success unless noted.
#include <cstdint>
#include <string>

#include <windows.h>

inline constexpr size_t kNvmeIdentifyDataSize = 4096;
inline constexpr size_t kNvmeSmartLogDataSize = 512;

// Bits of the capability word of nvme_identify_by_path.
inline constexpr uint64_t kNvmeCapNamespaceManagement = 0x1;
inline constexpr uint64_t kNvmeCapDeallocate = 0x2;
inline constexpr uint64_t kNvmeCapDeallocatedReadZero = 0x4;
inline constexpr uint64_t kNvmeCapWriteZeroes = 0x8;
inline constexpr uint64_t kNvmeCapCompare = 0x10;
inline constexpr uint64_t kNvmeCapVolatileWriteCache = 0x20;

int nvme_identify_ctrl(HANDLE handle, uint8_t* data);
int nvme_identify_ns(HANDLE handle, uint32_t nsid, uint8_t* data);
int nvme_get_smart_log(HANDLE handle, uint8_t* data);
// `value` carries command dword 11 in and the returned feature data out.
int nvme_get_feature(HANDLE handle, uint32_t feature_id, uint32_t& value, uint32_t& dw0);
int nvme_set_feature(HANDLE handle, uint32_t feature_id, uint32_t cdw11);
// Deallocates every block of the device.
int nvme_dealloc(HANDLE handle);

// The controller's identity: subsystem NQN (or the NQN built for a controller
// without one), model, serial and firmware texts with their full field
// widths, size of namespace 1 and the transport "pcie". The texts are written
// once Identify Controller succeeded, even when the namespace query fails.
int zelko_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                           std::string& serial, std::string& firmware, uint64_t& size,
                           std::string& transport);
// The capability word (reset to 0, then filled bit by bit).
int nvme_identify_by_path(const std::string& path, uint64_t& capabilities);
int nvme_get_smart_log_by_path(const std::string& path, uint8_t* data);
int nvme_get_vwc_by_path(const std::string& path, bool& enabled);
int nvme_set_vwc_by_path(const std::string& path, bool enable);
int nvme_dealloc_by_path(const std::string& path);
