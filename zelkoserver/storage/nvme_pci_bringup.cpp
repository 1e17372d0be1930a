#include "zelkoserver/storage/nvme_pci_bringup.h"

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "zelkoapi_private.pb.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/sleep.h"

DoorbellForwarding choose_doorbell_forwarding(int32_t pd_id, uint32_t flags, bool all_auto_dblfwd,
                                              bool intel_auto_dblfwd,
                                              const std::string& cpu_brand) {
    DoorbellForwarding choice;
    if ((flags & zkapi::PDF_DBLFWD) != 0) {
        spdlog::info("PD{}: Manually enabled doorbell forwarding", pd_id);
        choice.dbl_fwd = true;
        choice.force_kmem = true;
    } else if (all_auto_dblfwd) {
        spdlog::info("PD{}: Enabled doorbell forwarding by config", pd_id);
        choice.dbl_fwd = true;
    } else if (intel_auto_dblfwd && cpu_brand.find("Xeon(R)") != std::string::npos) {
        spdlog::info("PD{}: Enabled doorbell forwarding by config on Intel Xeon platform", pd_id);
        choice.dbl_fwd = true;
    }
    return choice;
}

uint32_t pci_nvme_query_attempts(uint32_t timeout_ms) {
    const uint32_t seconds = timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0);
    return std::max<uint32_t>(seconds, 20);
}

int query_pci_nvme_info(const std::shared_ptr<ZelkoHandle>& handle, const std::string& nqn,
                        uint32_t timeout_ms, PciNvmeInfo& info) {
    info = PciNvmeInfo{};
    // The field keeps its terminating zero even for an over-long NQN.
    std::memcpy(info.nqn, nqn.data(), std::min(nqn.size(), sizeof(info.nqn) - 1));
    const uint32_t attempts = pci_nvme_query_attempts(timeout_ms);
    int rc = ioctl_query_pci_nvme(handle, &info);
    // zelkonvme registers the controller only once its bring-up is done,
    // which may take the controller's whole ready time-out.
    for (uint32_t sent = 1; rc != 0 && sent < attempts; ++sent) {
        sleep_seconds(1);
        rc = ioctl_query_pci_nvme(handle, &info);
    }
    if (rc < 0) {
        spdlog::error("nvme {} failed to query info", nqn);
    }
    return rc;
}

int check_pci_nvme_info(const std::string& nqn, const PciNvmeInfo& info) {
    if (info.mdts < 32) {
        spdlog::error("nvme {} has too small MDTS: {} pages", nqn, info.mdts);
        return -22;
    }
    if (info.mpsmin != 0) {
        spdlog::error("nvme {} MPSMIN is not zero({})", nqn, info.mpsmin);
        return -22;
    }
    if (info.qlen < 8) {
        spdlog::error("nvme {} has too small queue len: {}", nqn, info.qlen);
        return -22;
    }
    if (info.nrq < 4) {
        spdlog::error("nvme {} supports too few I/O queues: {}", nqn, info.nrq);
        return -22;
    }
    if (info.lba_shift != 9 && info.lba_shift != 12) {
        spdlog::error("nvme {} LBA shift not supported: {}", nqn, info.lba_shift);
        return -22;
    }
    return 0;
}
