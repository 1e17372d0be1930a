#pragma once
// The steps of an NVMe PCI drive's bring-up that decide from values alone:
// whether its doorbells are forwarded, how long it waits for zelkonvme to
// register the controller, and whether the registered controller fits the
// GPU engine.
#include <cstdint>
#include <memory>
#include <string>

#include "zelkoserver/platform/zelkonvme_records.h"

class ZelkoHandle;
class ZelkoPhysicalDrive;

struct DoorbellForwarding {
    bool dbl_fwd = false;
    bool force_kmem = false;  // the queues must stay in host memory too
};

// First rule that applies: the drive's own PDF_DBLFWD flag (forwarding and
// host-memory queues), then the setting for every drive, then the setting for
// processors whose brand text contains "Xeon(R)". Logs the rule that applied.
DoorbellForwarding choose_doorbell_forwarding(int32_t pd_id, uint32_t flags, bool all_auto_dblfwd,
                                              bool intel_auto_dblfwd,
                                              const std::string& cpu_brand);

// Sends of the registration query before the bring-up gives up: one per
// second of the drive's time budget, at least 20.
uint32_t pci_nvme_query_attempts(uint32_t timeout_ms);

// Asks the kernel for the record zelkonvme registered for controller `nqn`,
// once a second until it answers or the attempts are used up. `info` is
// zeroed and keyed by the NQN first. 0, or the last query's negative answer.
int query_pci_nvme_info(const std::shared_ptr<ZelkoHandle>& handle, const std::string& nqn,
                        uint32_t timeout_ms, PciNvmeInfo& info);

// Whether the controller fits the GPU engine: transfer size, page size, queue
// length, queue count and block size. 0, or -22 after the line that names
// the first value that does not fit.
int check_pci_nvme_info(const std::string& nqn, const PciNvmeInfo& info);

// Takes the registered controller's values into the drive: instance, model,
// serial (trailing blanks and line ends removed), usable sectors (the
// configured restriction when it is set and within the capacity, rounded down
// to whole 4 KiB blocks), engine queues (at most 64), queue length exponent
// (at most 15), block size, time-out; `nsid` gets the namespace id. An
// instance outside 0..31 cannot own queue-pair records or IPC entries: -22
// after its line, and the drive is left as it was.
int take_pci_nvme_info(const PciNvmeInfo& info, ZelkoPhysicalDrive& drive, int32_t& nsid);
