/*
 * Turns the values known about an NVMe PCI drive into bring-up decisions. The query fills a
 * record, the check refuses a record the engine cannot work with, and the last step copies an
 * accepted record into the drive, so they are meant to run in that order. The doorbell choice
 * stands apart and needs no record. Nothing is kept between calls: the record and the drive belong
 * to the caller.
 */
#include "zelkoserver/storage/nvme_pci_bringup.h"

#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "zelkoapi_private.pb.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/sleep.h"
#include "zelkoserver/storage/physical_drive.h"

DoorbellForwarding choose_doorbell_forwarding(int32_t pd_id, uint32_t flags, bool all_auto_dblfwd,
                                              bool intel_auto_dblfwd,
                                              const std::string& cpu_brand) {
    DoorbellForwarding choice;
    if ((flags & zkapi::PDF_DBLFWD) != 0) {
        // Only this branch also asks for host-memory queues. It has to be tested first: a flagged
        // drive that matches a setting as well would otherwise lose force_kmem.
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
    // Rounds up without an addition before the division, so a time-out near the 32-bit maximum
    // cannot wrap. 30500 ms gives 30 + 1 = 31 sends; 5000 ms gives 5, which the minimum raises to
    // 20.
    const uint32_t seconds = timeout_ms / 1000 + (timeout_ms % 1000 != 0 ? 1 : 0);
    return std::max<uint32_t>(seconds, 20);
}

int query_pci_nvme_info(const std::shared_ptr<ZelkoHandle>& handle, const std::string& nqn,
                        uint32_t timeout_ms, PciNvmeInfo& info) {
    // The same buffer carries the key and the answer: a failed query may
    // leave anything in it, so every send is keyed afresh.
    const auto send_query = [&] {
        info = PciNvmeInfo{};
        // The field keeps its terminating zero even for an over-long NQN.
        std::memcpy(info.nqn, nqn.data(), std::min(nqn.size(), sizeof(info.nqn) - 1));
        return ioctl_query_pci_nvme(handle, &info);
    };
    const uint32_t attempts = pci_nvme_query_attempts(timeout_ms);
    // The first send goes out at once and the pauses lie only between sends: 20 attempts sleep 19
    // seconds in all, plus the time the queries take.
    int rc = send_query();
    // zelkonvme registers the controller only once its bring-up is done,
    // which may take the controller's whole ready time-out.
    for (uint32_t sent = 1; rc != 0 && sent < attempts; ++sent) {
        sleep_seconds(1);
        rc = send_query();
    }
    if (rc < 0) {
        spdlog::error("nvme {} failed to query info", nqn);
    }
    return rc;
}

int check_pci_nvme_info(const std::string& nqn, const PciNvmeInfo& info) {
    if (info.mdts < 32) {
        spdlog::error("nvme {} has too small MDTS: {} pages", nqn, info.mdts);
        return kErrInvalid;
    }
    // MPSMIN is an exponent over 4 KiB: 0 means that the controller accepts 4 KiB pages, while 1
    // would make 8 KiB its smallest page.
    if (info.mpsmin != 0) {
        spdlog::error("nvme {} MPSMIN is not zero({})", nqn, info.mpsmin);
        return kErrInvalid;
    }
    // The value is an exponent, not a number of entries: the smallest accepted, 8, stands for 256
    // entries.
    if (info.qlen < 8) {
        spdlog::error("nvme {} has too small queue len: {}", nqn, info.qlen);
        return kErrInvalid;
    }
    if (info.nrq < 4) {
        spdlog::error("nvme {} supports too few I/O queues: {}", nqn, info.nrq);
        return kErrInvalid;
    }
    // The shifts stand for blocks of 512 and 4096 bytes.
    if (info.lba_shift != 9 && info.lba_shift != 12) {
        spdlog::error("nvme {} LBA shift not supported: {}", nqn, info.lba_shift);
        return kErrInvalid;
    }
    return 0;
}

namespace {

// Engine queues a drive instance can have: its 65 queue-pair records hold the
// notification queue and at most 64 engine queues.
constexpr uint32_t kMaxEngineQueues = 64;
constexpr uint16_t kMaxQueueLengthExponent = 15;
constexpr uint32_t kMaxInstance = 31;

std::string field_text(const char* field, size_t size) {
    // A field filled to its last byte has no terminating zero, so the search for one is bounded by
    // the field's size.
    return std::string(field, strnlen(field, size));
}

}  // namespace

int take_pci_nvme_info(const PciNvmeInfo& info, ZelkoPhysicalDrive& drive, int32_t& nsid) {
    // Must stay ahead of the first assignment, because a refused record may not change the drive.
    if (info.pd_qp_id > kMaxInstance) {
        spdlog::error("nvme {} has an instance out of range: {}", drive.guid, info.pd_qp_id);
        return kErrInvalid;
    }
    uint32_t nrq = info.nrq;
    if (nrq > kMaxEngineQueues) {
        spdlog::warn("nvme {} offers {} I/O queues; using {}", drive.guid, nrq, kMaxEngineQueues);
        nrq = kMaxEngineQueues;
    }
    drive.pd_qp_id = static_cast<int32_t>(info.pd_qp_id);
    drive.model = field_text(info.model, sizeof(info.model));
    std::string serial = field_text(info.serial, sizeof(info.serial));
    // For a serial of blanks only, the search answers npos, and npos + 1 is 0, so the whole text
    // is erased. "AB12  " is cut from index 4.
    serial.erase(serial.find_last_not_of(" \t\r\n") + 1);
    drive.serial = serial;
    uint64_t sectors = info.capacity;
    // A restriction above the capacity is ignored, not refused. With a capacity of 2000 sectors, a
    // restriction of 1003 gives 1003 rounded down to 1000 usable sectors, and one of 3000 leaves
    // the full 2000.
    if (drive.restricted_nr_sects != 0 && drive.restricted_nr_sects <= info.capacity) {
        sectors = drive.restricted_nr_sects;
    }
    // Drive groups lend whole 4 KiB blocks.
    drive.usable_sectors = sectors & ~uint64_t{7};
    drive.nrq = static_cast<int32_t>(nrq);
    drive.qlen = std::min(info.qlen, kMaxQueueLengthExponent);
    drive.lba_shift = info.lba_shift;
    drive.timeout_ms = info.timeout_ms;
    nsid = static_cast<int32_t>(info.nsid);
    return 0;
}
