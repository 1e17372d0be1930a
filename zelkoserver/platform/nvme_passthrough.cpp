#include "zelkoserver/platform/nvme_passthrough.h"

#include <winioctl.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/byte_load.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/string_utils.h"
#include "zelkoserver/platform/text.h"

namespace {

constexpr uint32_t kDataOffset = sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA);  // 40
constexpr size_t kSpecific = offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData);
constexpr uint32_t kDescriptorSize = sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR);  // 48
constexpr uint8_t kFeatureVolatileWriteCache = 0x06;

// One protocol-specific query: the buffer and, after `run`, the answer.
class Query {
  public:
    Query(uint32_t data_type, uint32_t value, uint32_t sub_value, uint32_t data_length)
        : size_(kSpecific + kDataOffset + data_length), buffer_(new (std::nothrow) uint8_t[size_]) {
        if (!buffer_) {
            return;
        }
        std::memset(buffer_.get(), 0, size_);
        const uint32_t head[2] = {StorageAdapterProtocolSpecificProperty, PropertyStandardQuery};
        std::memcpy(buffer_.get(), head, sizeof(head));
        STORAGE_PROTOCOL_SPECIFIC_DATA data{};
        data.ProtocolType = ProtocolTypeNvme;
        data.DataType = data_type;
        data.ProtocolDataRequestValue = value;
        data.ProtocolDataRequestSubValue = sub_value;
        data.ProtocolDataOffset = kDataOffset;
        data.ProtocolDataLength = data_length;
        std::memcpy(buffer_.get() + kSpecific, &data, sizeof(data));
    }

    bool allocated() const { return buffer_ != nullptr; }
    bool run(HANDLE handle) {
        DWORD returned = 0;
        return DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, buffer_.get(),
                               static_cast<DWORD>(size_), buffer_.get(), static_cast<DWORD>(size_),
                               &returned, nullptr) != FALSE;
    }
    bool header_valid() const {
        return load32(buffer_.get()) == kDescriptorSize &&
               load32(buffer_.get() + 4) == kDescriptorSize;
    }
    uint32_t data_offset() const {
        return load32(buffer_.get() + kSpecific +
                      offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataOffset));
    }
    uint32_t data_length() const {
        return load32(buffer_.get() + kSpecific +
                      offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataLength));
    }
    uint32_t return_data() const {
        return load32(buffer_.get() + kSpecific +
                      offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, FixedProtocolReturnData));
    }
    // `length` bytes at the answered offset lie inside the buffer and the
    // answered length covers them.
    bool data_fits(size_t length) const {
        return data_length() >= length &&
               kSpecific + static_cast<uint64_t>(data_offset()) + length <= size_;
    }
    const uint8_t* data() const { return buffer_.get() + kSpecific + data_offset(); }

  private:
    size_t size_;
    std::unique_ptr<uint8_t[]> buffer_;
};

HANDLE open_logged(const std::string& path) {
    const std::u16string wide = multibyte_to_wide(path.c_str(), CP_UTF8);
    HANDLE handle =
        CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        spdlog::error("Failed to CreateFile {}: {}", path, GetLastError());
    }
    return handle;
}

// Runs `command` on the opened path; a path that cannot be opened answers
// the negated Win32 error.
template <class Command>
int with_path(const std::string& path, Command command) {
    HANDLE handle = open_logged(path);
    if (handle == INVALID_HANDLE_VALUE) {
        return -static_cast<int>(GetLastError());
    }
    const int rc = command(handle);
    CloseHandle(handle);
    return rc;
}

// Size in bytes of namespace data: NSZE shifted by the active format's LBADS.
uint64_t namespace_size(const uint8_t* ns) {
    uint64_t nsze;
    std::memcpy(&nsze, ns, sizeof(nsze));
    const uint8_t format = ns[26] & 0x0F;
    uint8_t lbads = ns[128 + 4 * format + 2];
    if (lbads == 0) {
        lbads = 9;
    }
    // A shift of 64 or more has no meaning; such data names no size.
    return lbads < 64 ? nsze << lbads : 0;
}

}  // namespace

int nvme_identify_ctrl(HANDLE handle, uint8_t* data) {
    Query query(NVMeDataTypeIdentify, 1, 0, kNvmeIdentifyDataSize);
    if (!query.allocated()) {
        spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
        return kErrNoMemory;
    }
    if (!query.run(handle)) {
        spdlog::error("Identify Controller: DeviceIoControl failed: {}", GetLastError());
        return kErrInvalid;
    }
    if (!query.header_valid()) {
        spdlog::error("Get Identify Controller Data - data descriptor header not valid.");
        return kErrInvalid;
    }
    if (!query.data_fits(kNvmeIdentifyDataSize)) {
        spdlog::error("Get Identify Controller Data - ProtocolData Offset/Length not valid.");
        return kErrInvalid;
    }
    const uint8_t* id = query.data();
    if (load16(id) == 0 || load32(id + 516) == 0) {
        spdlog::error("Get Identify Controller Data not valid.");
        return kErrInvalid;
    }
    std::memcpy(data, id, kNvmeIdentifyDataSize);
    return 0;
}

int nvme_identify_ns(HANDLE handle, uint32_t nsid, uint8_t* data) {
    Query query(NVMeDataTypeIdentify, 0, nsid, kNvmeIdentifyDataSize);
    if (!query.allocated()) {
        spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
        return kErrNoMemory;
    }
    if (!query.run(handle)) {
        spdlog::error("Identify Namespace: DeviceIoControl failed");
        return kErrInvalid;
    }
    if (!query.header_valid()) {
        spdlog::error("Get Identify Namespace Data - data descriptor header not valid.");
        return kErrInvalid;
    }
    if (query.data_offset() > kDataOffset || !query.data_fits(kNvmeIdentifyDataSize)) {
        spdlog::error("Get Identify Namespace Data - ProtocolData Offset/Length not valid.");
        return kErrInvalid;
    }
    std::memcpy(data, query.data(), kNvmeIdentifyDataSize);
    return 0;
}

int nvme_get_smart_log(HANDLE handle, uint8_t* data) {
    Query query(NVMeDataTypeLogPage, 2, 0, kNvmeSmartLogDataSize);
    if (!query.allocated()) {
        spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
        return kErrNoMemory;
    }
    if (!query.run(handle)) {
        spdlog::error("Get SMART Data: DeviceIoControl failed: {}", GetLastError());
        return kErrInvalid;
    }
    if (!query.header_valid()) {
        spdlog::error("Get SMART Data - data descriptor header not valid.");
        return kErrInvalid;
    }
    if (!query.data_fits(kNvmeSmartLogDataSize)) {
        spdlog::error("Get SMART Data - ProtocolData Offset/Length not valid.");
        return kErrInvalid;
    }
    std::memcpy(data, query.data(), kNvmeSmartLogDataSize);
    return 0;
}

int nvme_get_feature(HANDLE handle, uint32_t feature_id, uint32_t& value, uint32_t& dw0) {
    Query query(NVMeDataTypeFeature, feature_id, value, sizeof(uint32_t));
    if (!query.allocated()) {
        spdlog::error("DeviceNVMeQueryProtocolDataTest: allocate buffer failed");
        return kErrNoMemory;
    }
    if (!query.run(handle)) {
        spdlog::error("nvme_get_feature: DeviceIoControl failed: {}", GetLastError());
        return kErrIo;
    }
    if (!query.header_valid()) {
        spdlog::error("nvme_get_featulre: Data descriptor header not valid.");
        return kErrInvalid;
    }
    if (query.data_offset() < kDataOffset || !query.data_fits(sizeof(uint32_t))) {
        spdlog::error(
            "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size "
            "and offset.");
        return kErrInvalid;
    }
    dw0 = query.return_data();
    value = load32(query.data());
    return 0;
}

int nvme_set_feature(HANDLE handle, uint32_t feature_id, uint32_t cdw11) {
    constexpr size_t kSize = 76;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kSize]);
    if (!buffer) {
        spdlog::error("nvme_set_feature: failed to alloc buffer: {}", GetLastError());
        return kErrNoMemory;
    }
    std::memset(buffer.get(), 0, kSize);
    const uint32_t head[2] = {StorageAdapterProtocolSpecificProperty, PropertyStandardSet};
    std::memcpy(buffer.get(), head, sizeof(head));
    STORAGE_PROTOCOL_SPECIFIC_DATA_EXT data{};
    data.ProtocolType = ProtocolTypeNvme;
    data.DataType = NVMeDataTypeFeature;
    data.ProtocolDataValue = feature_id;
    data.ProtocolDataSubValue = cdw11;
    data.ProtocolDataOffset = kDataOffset;
    data.ProtocolDataLength = sizeof(uint32_t);
    std::memcpy(buffer.get() + offsetof(STORAGE_PROPERTY_SET, AdditionalParameters), &data,
                sizeof(data));
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_STORAGE_SET_PROPERTY, buffer.get(), kSize, buffer.get(),
                         kSize, &returned, nullptr)) {
        spdlog::error("nvme_set_feature: DeviceIoControl failed: {}", GetLastError());
        return kErrIo;
    }
    if (load32(buffer.get()) != kDescriptorSize || load32(buffer.get() + 4) != kDescriptorSize) {
        spdlog::error("nvme_set_featulre: Data descriptor header not valid.");
        return kErrInvalid;
    }
    return 0;
}

int nvme_dealloc(HANDLE handle) {
    std::unique_ptr<DEVICE_MANAGE_DATA_SET_ATTRIBUTES> dsm(new (std::nothrow)
                                                               DEVICE_MANAGE_DATA_SET_ATTRIBUTES{});
    if (!dsm) {
        spdlog::error("nvme_dealloc: failed to alloc buffer: {}", GetLastError());
        return kErrNoMemory;
    }
    dsm->Size = 0;
    dsm->Action = DeviceDsmAction_Trim;
    dsm->Flags = DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE | DEVICE_DSM_FLAG_TRIM_NOT_FS_ALLOCATED;
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, dsm.get(), sizeof(*dsm),
                         dsm.get(), sizeof(*dsm), &returned, nullptr)) {
        spdlog::error("nvme_dealloc: DeviceIoControl failed");
        return kErrInvalid;
    }
    return 0;
}

int zelko_os_nvme_get_info(const std::string& path, std::string& nqn, std::string& model,
                           std::string& serial, std::string& firmware, uint64_t& size,
                           std::string& transport) {
    return with_path(path, [&](HANDLE handle) {
        auto ctrl = std::make_unique<uint8_t[]>(kNvmeIdentifyDataSize);
        if (int rc = nvme_identify_ctrl(handle, ctrl.get()); rc < 0) {
            return rc;
        }
        const char* c = reinterpret_cast<const char*>(ctrl.get());
        nqn.assign(c + 768, strnlen(c + 768, 256));
        rtrim(nqn, " ");
        model.assign(c + 24, 40);
        serial.assign(c + 4, 20);
        firmware.assign(c + 64, 8);
        transport = "pcie";
        if (nqn.empty() || load32(ctrl.get() + 80) == 0) {
            // The NQN the NVMe base specification gives a controller without
            // a subsystem NQN.
            char area[256] = {};
            const int n = std::snprintf(area, sizeof(area), "nqn.2014.08.org.nvmexpress:%04x%04x",
                                        load16(ctrl.get()), load16(ctrl.get() + 2));
            std::memcpy(area + n, c + 4, 20);
            std::memcpy(area + n + 20, c + 24, 40);
            nqn = area;
        }
        rtrim(nqn, " ");
        auto ns = std::make_unique<uint8_t[]>(kNvmeIdentifyDataSize);
        if (int rc = nvme_identify_ns(handle, 1, ns.get()); rc < 0) {
            spdlog::error("Failed to identify {} ns: {}", path, rc);
            return rc;
        }
        size = namespace_size(ns.get());
        return 0;
    });
}

int nvme_identify_by_path(const std::string& path, uint64_t& capabilities) {
    HANDLE handle = open_logged(path);
    if (handle == INVALID_HANDLE_VALUE) {
        return -static_cast<int>(GetLastError());
    }
    capabilities = 0;
    auto data = std::make_unique<uint8_t[]>(kNvmeIdentifyDataSize);
    int rc = nvme_identify_ctrl(handle, data.get());
    if (rc < 0) {
        spdlog::error("Failed to identify {}: {}", path, rc);
    } else {
        const uint16_t oacs = load16(data.get() + 256);
        const uint16_t oncs = load16(data.get() + 520);
        if (oacs & 0x8)
            capabilities |= kNvmeCapNamespaceManagement;
        if (oncs & 0x4)
            capabilities |= kNvmeCapDeallocate;
        if (oncs & 0x8)
            capabilities |= kNvmeCapWriteZeroes;
        if (oncs & 0x1)
            capabilities |= kNvmeCapCompare;
        if (data[525] & 0x1)
            capabilities |= kNvmeCapVolatileWriteCache;
        rc = nvme_identify_ns(handle, 1, data.get());
        if (rc < 0) {
            spdlog::error("Failed to identify {} ns: {}", path, rc);
        } else if ((data[33] & 0x7) == 0x1) {
            capabilities |= kNvmeCapDeallocatedReadZero;
        }
    }
    CloseHandle(handle);
    return rc;
}

int nvme_get_smart_log_by_path(const std::string& path, uint8_t* data) {
    return with_path(path, [&](HANDLE handle) {
        uint8_t log[kNvmeSmartLogDataSize];
        const int rc = nvme_get_smart_log(handle, log);
        if (rc == 0) {
            std::memcpy(data, log, sizeof(log));
        }
        return rc;
    });
}

int nvme_get_vwc_by_path(const std::string& path, bool& enabled) {
    return with_path(path, [&](HANDLE handle) {
        uint32_t value = 0;
        uint32_t dw0 = 0;
        const int rc = nvme_get_feature(handle, kFeatureVolatileWriteCache, value, dw0);
        if (rc == 0) {
            enabled = dw0 != 0;
        }
        return rc;
    });
}

int nvme_set_vwc_by_path(const std::string& path, bool enable) {
    return with_path(path, [&](HANDLE handle) {
        return nvme_set_feature(handle, kFeatureVolatileWriteCache, enable ? 1 : 0);
    });
}

int nvme_dealloc_by_path(const std::string& path) {
    return with_path(path, [](HANDLE handle) { return nvme_dealloc(handle); });
}
