#include "zelkoserver/platform/ioctl.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/service_request.h"
#include "zelkoserver/platform/storage_query.h"

namespace {

// Sends one command on the shared handle; on failure `error` holds the Win32
// error.
bool send(const ZelkoHandlePtr& handle, uint32_t command, const void* payload, uint32_t length,
          void* output, uint32_t output_size, int32_t& error) {
    error = 0;
    return send_service_request(handle->get(), command, payload, length, output, output_size,
                                &error) != FALSE;
}

// Sends one command; on failure logs `failure_format` with the Win32 error
// and answers -5, else 0.
int send_logged(const ZelkoHandlePtr& handle, uint32_t command, const void* payload,
                uint32_t length, void* output, uint32_t output_size, const char* failure_format) {
    int32_t error = 0;
    if (!send(handle, command, payload, length, output, output_size, error)) {
        spdlog::error(fmt::runtime(failure_format), error);
        return kErrIo;
    }
    return 0;
}

// Commands whose payload is one u32 and that answer nothing.
int send_u32(const ZelkoHandlePtr& handle, uint32_t command, uint32_t value,
             const char* failure_format) {
    return send_logged(handle, command, &value, sizeof(value), nullptr, 0, failure_format);
}

int send_two_u32(const ZelkoHandlePtr& handle, uint32_t command, uint32_t first, uint32_t second,
                 const char* failure_format) {
    const uint32_t payload[2] = {first, second};
    return send_logged(handle, command, payload, sizeof(payload), nullptr, 0, failure_format);
}

template <class Record>
int send_record(const ZelkoHandlePtr& handle, uint32_t command, const Record& record,
                const char* failure_format) {
    return send_logged(handle, command, &record, sizeof(record), nullptr, 0, failure_format);
}

template <class Record>
int fetch_record(const ZelkoHandlePtr& handle, uint32_t command, Record* record,
                 const char* failure_format) {
    return send_logged(handle, command, nullptr, 0, record, sizeof(*record), failure_format);
}

}  // namespace

int ioctl_get_dma_pool(const ZelkoHandlePtr& handle, ZELKO_DMA_Pool* pool) {
    return fetch_record(handle, IOCTL_GET_DMA_POOL, pool, "Failed to get DMA pool, error = {}");
}

void* ioctl_map_address(const ZelkoHandlePtr& handle, uint64_t address, uint64_t length) {
    AddressMapping mapping{address, 0, length};
    int32_t error = 0;
    if (!send(handle, IOCTL_MAP_ADDRESS, &mapping, sizeof(mapping), &mapping, sizeof(mapping),
              error)) {
        spdlog::error("Failed to map address, error = {}", error);
        return nullptr;
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(mapping.mapped));
}

void ioctl_unmap_address(const ZelkoHandlePtr& handle, uint64_t address, uint64_t mapped,
                         uint64_t length) {
    const AddressMapping mapping{address, mapped, length};
    int32_t error = 0;
    if (!send(handle, IOCTL_UNMAP_ADDRESS, &mapping, sizeof(mapping), nullptr, 0, error)) {
        spdlog::error("Failed to unmap address, error = {}", error);
    }
}

int ioctl_get_prealloc_memory(const ZelkoHandlePtr& handle, DmaPreallocInfo* info) {
    return fetch_record(handle, IOCTL_GET_PREALLOC_MEMORY, info,
                        "Failed to get prealloc memory, error = {}");
}

int ioctl_query_pci_nvme(const ZelkoHandlePtr& handle, PciNvmeInfo* info) {
    int32_t error = 0;
    if (!send(handle, IOCTL_QUERY_PCI_NVME, info, sizeof(*info), info, sizeof(*info), error)) {
        const std::string nqn(info->nqn, strnlen(info->nqn, sizeof(info->nqn)));
        spdlog::error("Failed to query pci-nvme {}, error = {}", nqn, error);
        return kErrIo;
    }
    // With no such drive the driver echoes the request, whose bytes there are
    // zero.
    return info->capacity == 0 ? -12 : 0;
}

int ioctl_pci_nvme_dealloc(const ZelkoHandlePtr& handle, uint32_t drive_id) {
    return send_u32(handle, IOCTL_PCI_NVME_DEALLOC, drive_id,
                    "IOCTL_PCI_NVME_DEALLOC with error {}");
}

int ioctl_pci_nvme_reset(const ZelkoHandlePtr& handle, uint32_t reset_data, uint32_t drive_id) {
    return send_two_u32(handle, IOCTL_PCI_NVME_RESET, reset_data, drive_id,
                        "IOCTL_PCI_NVME_RESET with error {}");
}

int ioctl_alloc_pd_qp_id(const ZelkoHandlePtr& handle) {
    uint32_t id = 0xFFFFFFFF;
    int32_t error = 0;
    if (!send(handle, IOCTL_ALLOC_PD_QP_ID, nullptr, 0, &id, sizeof(id), error)) {
        spdlog::error("Failed to alloc ID, error = {}", error);
        return kErrIo;
    }
    return static_cast<int>(id);
}

int ioctl_free_pd_qp_id(const ZelkoHandlePtr& handle, uint32_t id) {
    return send_u32(handle, IOCTL_FREE_PD_QP_ID, id, "Failed to free ID, error = {}");
}

int ioctl_blk_create(const ZelkoHandlePtr& handle, BlkCreateParams* params) {
    if (int rc = get_pdo_name(*params); rc < 0) {
        spdlog::error("Failed to get PDO name of {}",
                      std::string(params->path, strnlen(params->path, sizeof(params->path))));
        return rc;
    }
    // virtport finds the disk by its PDO name; the path is not sent.
    std::memset(params->path, 0, sizeof(params->path));
    return send_logged(handle, IOCTL_BLK_CREATE, params, sizeof(*params), params, sizeof(*params),
                       "IOCTL_BLK_CREATE with error {}");
}

int ioctl_blk_destroy(const ZelkoHandlePtr& handle, uint32_t id) {
    return send_u32(handle, IOCTL_BLK_DESTROY, id, "IOCTL_BLK_DESTROY with error {}");
}

int ioctl_blk_reset(const ZelkoHandlePtr& handle, uint32_t first, uint32_t second) {
    return send_two_u32(handle, IOCTL_BLK_RESET, first, second, "IOCTL_BLK_RESET with error {}");
}

int ioctl_dg_create(const ZelkoHandlePtr& handle, const DgCreateParams& params) {
    return send_record(handle, IOCTL_DG_CREATE, params, "IOCTL_DG_CREATE with error {}");
}

int ioctl_dg_destroy(const ZelkoHandlePtr& handle, uint32_t dg_id) {
    return send_u32(handle, IOCTL_DG_DESTROY, dg_id, "IOCTL_DG_DESTROY with error {}");
}

int ioctl_vd_create(const ZelkoHandlePtr& handle, VdCreateParams* params) {
    return send_logged(handle, IOCTL_VD_CREATE, params, sizeof(*params), params, sizeof(*params),
                       "IOCTL_VD_CREATE with error {}");
}

int ioctl_vd_destroy(const ZelkoHandlePtr& handle, uint32_t vd) {
    return send_u32(handle, IOCTL_VD_DESTROY, vd, "IOCTL_VD_DESTROY with error {}");
}

int ioctl_vd_resume(const ZelkoHandlePtr& handle, uint64_t vd_and_value) {
    return send_two_u32(handle, IOCTL_VD_RESUME, static_cast<uint32_t>(vd_and_value),
                        static_cast<uint32_t>(vd_and_value >> 32), "IOCTL_VD_RESUME with error {}");
}

int ioctl_get_cpu_nr(const ZelkoHandlePtr& handle) {
    uint32_t count = 0;
    int32_t error = 0;
    if (!send(handle, IOCTL_GET_CPU_NR, nullptr, 0, &count, sizeof(count), error)) {
        spdlog::error("Failed to get cpu nr, {}", error);
        return kErrIo;
    }
    return static_cast<int>(count);
}

int ioctl_dg_reset(const ZelkoHandlePtr& handle, uint32_t dg_id) {
    return send_u32(handle, IOCTL_DG_RESET, dg_id, "IOCTL_DG_RESET with error {}");
}

int ioctl_dblfw_setup(const ZelkoHandlePtr& handle, const DblFwSetupParams& params) {
    return send_record(handle, IOCTL_DBLFW_SETUP, params, "IOCTL_DBLFW_SETUP with error {}");
}

int ioctl_dblfw_clear(const ZelkoHandlePtr& handle, uint32_t drive_id) {
    return send_u32(handle, IOCTL_DBLFW_CLEAR, drive_id, "IOCTL_DBLFW_CLEAR with error {}");
}

int ioctl_get_driver_version(const ZelkoHandlePtr& handle, std::string& version) {
    char text[64] = {};
    int32_t error = 0;
    if (!send(handle, IOCTL_GET_DRIVER_VERSION, nullptr, 0, text, sizeof(text), error)) {
        spdlog::error("Failed to get driver version, error = {}", error);
        return kErrIo;
    }
    // A driver that fills all 64 bytes leaves no terminator; never read past.
    version.assign(text, strnlen(text, sizeof(text)));
    return 0;
}

int ioctl_forcekmem_set(const ZelkoHandlePtr& handle, const std::string& nqn) {
    char field[kForceKmemNqnLength] = {};
    std::memcpy(field, nqn.data(), std::min(nqn.size(), sizeof(field)));
    return send_logged(handle, IOCTL_FORCEKMEM_SET, field, sizeof(field), nullptr, 0,
                       "IOCTL_FORCEKMEM_SET with error {}");
}

int ioctl_pci_internal_io(const ZelkoHandlePtr& handle, const InternalIoParams& params) {
    const uint64_t n = params.length;
    void* const data = reinterpret_cast<void*>(static_cast<uintptr_t>(params.data));
    // A write's data travels in the request and a read's comes back in the
    // output buffer; a length that one request cannot carry is refused
    // rather than sent cut short.
    const bool too_long =
        (params.request == kInternalIoWrite && n > UINT32_MAX - 16 - sizeof(params)) ||
        (params.request == kInternalIoRead && n > UINT32_MAX);
    if (too_long) {
        spdlog::error("IOCTL_PCI_INTERNAL_IO with error {}", ERROR_INVALID_PARAMETER);
        return kErrIo;
    }
    std::vector<uint8_t> payload(sizeof(params));
    std::memcpy(payload.data(), &params, sizeof(params));
    void* output = nullptr;
    uint32_t output_size = 0;
    if (params.request == kInternalIoWrite) {
        payload.resize(sizeof(params) + n);
        if (n > 0) {
            std::memcpy(payload.data() + sizeof(params), data, n);
        }
    } else if (params.request == kInternalIoRead) {
        output = data;
        output_size = static_cast<uint32_t>(n);
    }
    return send_logged(handle, IOCTL_PCI_INTERNAL_IO, payload.data(),
                       static_cast<uint32_t>(payload.size()), output, output_size,
                       "IOCTL_PCI_INTERNAL_IO with error {}");
}

int ioctl_set_dg_id(const ZelkoHandlePtr& handle, const std::string& nqn, int32_t dg_id) {
    PciNvmeSetDgIdParams params{};
    std::memcpy(params.nqn, nqn.data(), std::min(nqn.size(), sizeof(params.nqn) - 1));
    params.dg_id = dg_id;
    return send_record(handle, IOCTL_SET_DG_ID, params, "IOCTL_SET_DG_ID with error {}");
}

int ioctl_pci_nvme_ctrler_disable(const ZelkoHandlePtr& handle, uint32_t drive_id) {
    return send_u32(handle, IOCTL_PCI_NVME_CTRLER_DISABLE, drive_id,
                    "IOCTL_PCI_NVME_CTRLER_DISABLE with error {}");
}

int ioctl_dg_resume(const ZelkoHandlePtr& handle, const DgResumeParams& params) {
    return send_record(handle, IOCTL_DG_RESUME, params, "IOCTL_DG_RESUME with error {}");
}

int ioctl_get_test_info(const ZelkoHandlePtr& handle, TestInfo* info) {
    return fetch_record(handle, IOCTL_GET_TEST_INFO, info, "IOCTL_GET_TEST_INFO with error {}");
}

int os_not_supported() {
    return kErrUnsupported;
}

int bar1_not_supported() {
    return -1;
}
