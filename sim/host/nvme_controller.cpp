/*
 * Simulates an NVMe controller whose namespaces live in backing stores. Calls by name, such as
 * read and deallocate, build commands for execute, which first lets apply_faults delay, hold,
 * replace or drop a command and then has run decode it and carry it out. Two mutexes split the
 * changing state: mutex_ guards features, counters, the deallocation record and the queue-count
 * latch, while faults_mutex_ guards rules, waiting commands and the stalled and vanished flags.
 * The constructor fills the namespace list, which is then read without a lock.
 */
#include "sim/host/nvme_controller.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace sim::host {
namespace {

// Stores byte by byte, lowest first, so the layout is little-endian whatever the host's byte
// order: 0x1234 becomes 34 12.
void put16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
void put64(uint8_t* at, uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        at[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
// A 128-bit little-endian counter of which only the low 64 bits are used.
void put128(uint8_t* at, uint64_t v) {
    put64(at, v);
    put64(at + 8, 0);
}

// Data units of the health log count thousands of 512-byte units, rounded up.
uint64_t data_units(uint64_t units_of_512) {
    // Adding 999 makes the division round up: 0 stays 0, 1 and 1000 both give 1, and 1001 gives 2.
    return (units_of_512 + 999) / 1000;
}

uint32_t get32(const uint8_t* at) {
    uint32_t v = 0;
    // Goes from the highest byte down, so the byte at offset 0 ends up lowest: 34 12 00 00 reads
    // as 0x1234.
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | at[i];
    }
    return v;
}
uint64_t get64(const uint8_t* at) {
    return get32(at) | static_cast<uint64_t>(get32(at + 4)) << 32;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    // Tested by subtraction because a + b itself could wrap. Without the clamp, a range reaching
    // past the largest LBA would get a small end and overlap would miss it.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Whether blocks [a, a + an) and [b, b + bn) share a block.
bool overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) {
    // The ranges are half-open: 8 blocks at 8 and 8 blocks at 16 merely touch, since 16 < 16
    // fails, and share nothing. An empty range overlaps nothing.
    return an > 0 && bn > 0 && a < saturating_add(b, bn) && b < saturating_add(a, an);
}

// A dataset management range as the command carries it: context attributes,
// block count, starting LBA.
constexpr size_t kDsmRangeSize = 16;

// Errors a retry of the same command cannot mend carry do-not-retry; a
// failed transfer of the backing store might pass next time.
NvmeCompletion answer(NvmeStatus status, uint32_t dw0 = 0) {
    // The command's dw0 is passed on for success alone; after an error the completion keeps its
    // default there.
    NvmeCompletion done;
    done.status = static_cast<uint16_t>(status);
    if (status == NvmeStatus::Success) {
        done.dw0 = dw0;
    } else if (status != NvmeStatus::DataTransferError && status != NvmeStatus::InternalError) {
        done.status |= kNvmeStatusDoNotRetry;
    }
    return done;
}

// The answer for a command whose controller has gone. The removed flag sets it apart from a status
// the controller gave, and status_of turns it into Removed.
NvmeCompletion removed() {
    NvmeCompletion done;
    done.status = kNvmeStatusRemoved;
    done.removed = true;
    return done;
}

NvmeStatus status_of(const NvmeCompletion& done) {
    return done.removed ? NvmeStatus::Removed : done.code();
}

NvmeCommand admin(uint8_t opcode, uint32_t nsid, uint32_t cdw10, uint32_t cdw11 = 0) {
    NvmeCommand c;
    c.queue = NvmeQueue::Admin;
    c.opcode = opcode;
    c.nsid = nsid;
    c.cdw10 = cdw10;
    c.cdw11 = cdw11;
    return c;
}

}  // namespace

// The result is exactly width bytes, so run_identify can copy a whole fixed field from it without
// reading past the end: "ABC" at width 5 gains two spaces, and longer text is cut.
std::string nvme_padded(const std::string& text, size_t width) {
    std::string out = text.substr(0, width);
    out.resize(width, ' ');
    return out;
}

// Builds the namespaces, then the TPer, then the default features. A bad namespace id or block
// size throws, so no partly configured controller is left behind.
NvmeController::NvmeController(NvmeControllerConfig config) : config_(std::move(config)) {
    for (const auto& ns : config_.namespaces) {
        // find sees the namespaces added so far, which is how a duplicate id is caught. Zero and
        // the all-namespaces id have meanings of their own in commands and cannot name one
        // namespace.
        if (ns.nsid == 0 || ns.nsid == kNvmeAllNamespaces || find(ns.nsid) != nullptr) {
            throw std::runtime_error(fmt::format("invalid namespace id {}", ns.nsid));
        }
        // Shifts 9 to 16 stand for blocks of 512 bytes to 64 KiB.
        if (ns.lba_shift < 9 || ns.lba_shift > 16) {
            throw std::runtime_error(fmt::format("unsupported LBA data size {}", ns.lba_shift));
        }
        Namespace n;
        n.config = ns;
        // Rounds down to whole blocks: 1,000,000 bytes at shift 9 are 1953 blocks, or 999,936
        // bytes. This comes before the store is made, so that the store and the reported block
        // count agree.
        n.config.size_bytes = ns.size_bytes >> ns.lba_shift << ns.lba_shift;
        if (n.config.backing_file.empty()) {
            n.config.backing_file =
                fmt::format("C:\\sim\\nvme\\{}-ns{}.img", config_.serial, ns.nsid);
        }
        n.store = std::make_shared<BackingStore>(n.config.backing_file, n.config.size_bytes);
        namespaces_.push_back(std::move(n));
    }
    // Bit 0 of oacs is the one run_security demands before any security command, so without it a
    // TPer could not be reached and none is made.
    if (config_.sed && (config_.oacs & 1) != 0) {
        tper_ = std::make_unique<OpalTper>(*config_.sed);
        // The password stays with the TPer alone.
        config_.sed->admin1_password.clear();
    }
    set_default_features();
}

// Puts the features back to their defaults and passes the power cycle on to the TPer. Counters,
// fault rules and the queue-count latch stay as they are.
void NvmeController::power_cycle() {
    restore_default_features();
    if (tper_) {
        tper_->power_cycle();
    }
}

// Takes no lock itself: the constructor needs none, and restore_default_features already holds
// mutex_. The ids entered here are also the ones that get and set features accept, since both
// refuse an id missing from the map.
void NvmeController::set_default_features() {
    features_.clear();
    features_[kNvmeFeatureArbitration] = 0;
    features_[kNvmeFeaturePowerManagement] = 0;
    // Over-temperature threshold of 0x157 K (70 degrees Celsius).
    features_[kNvmeFeatureTemperatureThreshold] = 0x157;
    // Starts as 1 when the controller has a cache and the configuration also turns it on.
    features_[kNvmeFeatureVolatileWriteCache] =
        config_.volatile_write_cache && config_.write_cache_enabled ? 1 : 0;
    features_[kNvmeFeatureInterruptCoalescing] = 0;
    // The queues granted (0-based counts).
    features_[kNvmeFeatureNumberOfQueues] =
        static_cast<uint32_t>(config_.ncqa) << 16 | config_.nsqa;
}

void NvmeController::restore_default_features() {
    std::lock_guard lock(mutex_);
    set_default_features();
}

// Null means the controller has no such namespace. The pointer leads into namespaces_, so it holds
// as long as that list is not changed.
const NvmeController::Namespace* NvmeController::find(uint32_t nsid) const {
    for (const auto& ns : namespaces_) {
        if (ns.config.nsid == nsid) {
            return &ns;
        }
    }
    return nullptr;
}

bool NvmeController::has_namespace(uint32_t nsid) const {
    return find(nsid) != nullptr;
}

// An unknown id gives 0 instead of an error; a shift of 12 gives 4096.
uint32_t NvmeController::block_size(uint32_t nsid) const {
    const auto* ns = find(nsid);
    return ns != nullptr ? 1u << ns->config.lba_shift : 0;
}

uint64_t NvmeController::namespace_size(uint32_t nsid) const {
    const auto* ns = find(nsid);
    return ns != nullptr ? ns->config.size_bytes : 0;
}

// Chooses the structure by the low byte of cdw10. The buffer is zeroed before the choice, so
// fields not set below read as zero, and a refused value still leaves a zeroed buffer.
NvmeStatus NvmeController::run_identify(const NvmeCommand& command, std::span<uint8_t> data) const {
    if (data.size() < kNvmeIdentifySize) {
        return NvmeStatus::InvalidField;
    }
    const auto cns = static_cast<uint8_t>(command.cdw10);
    const uint32_t nsid = command.nsid;
    auto out = data.first<kNvmeIdentifySize>();
    std::fill(out.begin(), out.end(), 0);
    uint8_t* d = out.data();
    if (cns == kNvmeCnsController) {
        put16(d + 0, config_.vendor_id);
        put16(d + 2, config_.subsystem_vendor_id);
        std::memcpy(d + 4, nvme_padded(config_.serial, 20).data(), 20);
        std::memcpy(d + 24, nvme_padded(config_.model, 40).data(), 40);
        std::memcpy(d + 64, nvme_padded(config_.firmware, 8).data(), 8);
        put32(d + 80, config_.version);
        d[77] = config_.mdts;
        put16(d + 256, config_.oacs);
        d[261] = config_.lpa;
        // This field is the highest namespace id, not a count: ids 1 and 5 give 5, so a host that
        // scans from 1 up to it meets both.
        uint32_t nn = 0;
        for (const auto& ns : namespaces_) {
            nn = std::max(nn, ns.config.nsid);
        }
        put32(d + 516, nn);
        put16(d + 520, config_.oncs);
        d[525] = config_.volatile_write_cache ? 0x01 : 0x00;
        // Capped at 255 so that the 256-byte field still ends in a zero byte.
        const size_t nqn = std::min<size_t>(config_.subsystem_nqn.size(), 255);
        std::memcpy(d + 768, config_.subsystem_nqn.data(), nqn);
        return NvmeStatus::Success;
    }
    if (cns == kNvmeCnsNamespace) {
        const auto* ns = find(nsid);
        if (ns == nullptr) {
            // An inactive namespace id inside the controller's range answers zeroes.
            return nsid == 0 || nsid == kNvmeAllNamespaces ? NvmeStatus::InvalidNamespace
                                                           : NvmeStatus::Success;
        }
        // Size, capacity and use are reported as the same number; deallocated blocks are not taken
        // off the use.
        const uint64_t blocks = ns->config.size_bytes >> ns->config.lba_shift;
        put64(d + 0, blocks);   // NSZE
        put64(d + 8, blocks);   // NCAP
        put64(d + 16, blocks);  // NUSE
        d[25] = 0;              // NLBAF: one format
        d[26] = 0;              // FLBAS: format 0
        d[33] = ns->config.dlfeat;
        std::memcpy(d + 120, ns->config.eui64.data(), 8);
        d[128 + 2] = ns->config.lba_shift;  // LBAF0.LBADS
        return NvmeStatus::Success;
    }
    if (cns == kNvmeCnsActiveNamespaces) {
        // Active namespace ids above `nsid`, ascending.
        if (nsid >= 0xFFFFFFFE) {
            return NvmeStatus::InvalidNamespace;
        }
        std::vector<uint32_t> ids;
        for (const auto& ns : namespaces_) {
            if (ns.config.nsid > nsid) {
                ids.push_back(ns.config.nsid);
            }
        }
        // Sorted because namespaces_ keeps the order of the configuration. The zero fill ends the
        // list: with ids 7, 1 and 3 and an nsid of 1, the host gets 3, 7, 0.
        std::sort(ids.begin(), ids.end());
        for (size_t i = 0; i < ids.size() && i < kNvmeIdentifySize / 4; ++i) {
            put32(d + 4 * i, ids[i]);
        }
        return NvmeStatus::Success;
    }
    if (cns == kNvmeCnsIoCommandSetController) {
        // The NVM command set (CSI 0 in command dword 11) only.
        if ((command.cdw11 >> 24) != 0) {
            return NvmeStatus::InvalidField;
        }
        d[3] = config_.dmrl;
        put32(d + 4, config_.dmrsl);
        return NvmeStatus::Success;
    }
    return NvmeStatus::InvalidField;
}

NvmeStatus NvmeController::run_security(const NvmeCommand& command,
                                        std::span<uint8_t> data) const {
    if ((config_.oacs & 1) == 0) {
        return NvmeStatus::InvalidOpcode;
    }
    // The protocol is the top byte of cdw10 and the specific value the 16 bits below it:
    // 0x01000100 is protocol 1, specific 1. cdw11 is the transfer length in bytes and must fit the
    // buffer.
    const auto protocol = static_cast<uint8_t>(command.cdw10 >> 24);
    const auto specific = static_cast<uint16_t>(command.cdw10 >> 8);
    const bool receive = command.opcode == kNvmeAdminSecurityReceive;
    if (command.cdw11 > data.size()) {
        return NvmeStatus::InvalidField;
    }
    const auto transfer = data.first(command.cdw11);
    if (protocol == 1 && tper_) {
        return receive ? tper_->security_receive(specific, transfer)
                       : tper_->security_send(specific, transfer);
    }
    // Otherwise only the list of supported protocols: protocol 0, SPSP 0, received.
    if (!receive || protocol != 0 || specific != 0) {
        return NvmeStatus::InvalidField;
    }
    std::fill(transfer.begin(), transfer.end(), 0);
    // Six reserved bytes, the list length (big-endian), then the ids.
    const uint8_t list[] = {0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(tper_ ? 2 : 1), 0, 1};
    // Without a TPer the list holds id 0 alone and 9 bytes are copied; with one it holds 0 and 1,
    // 10 bytes. A shorter transfer gets the front part.
    std::memcpy(transfer.data(), list, std::min(transfer.size(), sizeof list - (tper_ ? 0 : 1)));
    return NvmeStatus::Success;
}

NvmeStatus NvmeController::run_get_log_page(const NvmeCommand& command,
                                            std::span<uint8_t> data) const {
    const auto log_id = static_cast<uint8_t>(command.cdw10);
    const uint32_t nsid = command.nsid;
    // The 0-based dword count is split, its low half in cdw10 and its high half in cdw11: 127
    // means 128 dwords, or 512 bytes. The 64-bit arithmetic keeps the largest count plus one from
    // wrapping to zero.
    const uint64_t dwords = ((command.cdw11 & 0xFFFFull) << 16 | command.cdw10 >> 16) + 1;
    if (command.cdw12 != 0 || command.cdw13 != 0) {
        // Offsets into the page are not served: every page fits one command.
        return NvmeStatus::InvalidField;
    }
    // A count beyond the buffer is cut to the buffer, not refused.
    const auto out = data.first(std::min<uint64_t>(dwords * 4, data.size()));
    if (log_id != kNvmeLogSmartHealth) {
        return NvmeStatus::InvalidLogPage;
    }
    if (nsid != 0 && nsid != kNvmeAllNamespaces && find(nsid) == nullptr) {
        return NvmeStatus::InvalidNamespace;
    }
    std::array<uint8_t, kNvmeSmartLogSize> log{};
    const auto& s = config_.smart;
    log[0] = s.critical_warning;
    put16(log.data() + 1, s.temperature_kelvin);
    log[3] = s.available_spare;
    log[4] = s.available_spare_threshold;
    log[5] = s.percentage_used;
    {
        // One lock for the four counters, so that they belong to the same moment. The other fields
        // come from the configuration.
        std::lock_guard lock(mutex_);
        put128(log.data() + 32, data_units(units_read_));
        put128(log.data() + 48, data_units(units_written_));
        put128(log.data() + 64, read_commands_);
        put128(log.data() + 80, write_commands_);
    }
    put128(log.data() + 112, s.power_cycles);
    put128(log.data() + 128, s.power_on_hours);
    put128(log.data() + 144, s.unsafe_shutdowns);
    put128(log.data() + 160, s.media_errors);
    // A short request gets the front of the page; a long one gets zeroes after its end.
    const size_t n = std::min(out.size(), log.size());
    std::memcpy(out.data(), log.data(), n);
    std::fill(out.begin() + static_cast<ptrdiff_t>(n), out.end(), 0);
    return NvmeStatus::Success;
}

NvmeStatus NvmeController::run_get_features(uint8_t feature_id, uint32_t* dw0) const {
    std::lock_guard lock(mutex_);
    auto it = features_.find(feature_id);
    if (it == features_.end()) {
        return NvmeStatus::InvalidField;
    }
    *dw0 = it->second;
    return NvmeStatus::Success;
}

// On success dw0 is the value now stored, which can differ from cdw11. mutex_ is held throughout,
// so checking the queue-count latch and changing the value are one step.
NvmeStatus NvmeController::run_set_features(uint8_t feature_id, uint32_t cdw11, uint32_t* dw0) {
    std::lock_guard lock(mutex_);
    auto it = features_.find(feature_id);
    if (it == features_.end()) {
        return NvmeStatus::InvalidField;
    }
    if (feature_id == kNvmeFeatureVolatileWriteCache) {
        if (!config_.volatile_write_cache) {
            return NvmeStatus::InvalidField;
        }
        // The old value is read before it is overwritten, because the write-back is due just on
        // the change from on to off. Bits of cdw11 other than bit 0 are dropped.
        const bool was_enabled = it->second != 0;
        it->second = cdw11 & 0x1;
        if (was_enabled && it->second == 0) {
            // Disabling the cache writes it back first.
            for (const auto& ns : namespaces_) {
                ns.store->flush();
            }
        }
    } else if (feature_id == kNvmeFeatureNumberOfQueues) {
        // Fixed once the first I/O queue is made.
        if (queue_count_fixed_) {
            return NvmeStatus::FeatureNotChangeable;
        }
        // 0xFFFF in either half is not a count that can be asked for.
        const uint32_t sq = cdw11 & 0xFFFF;
        const uint32_t cq = cdw11 >> 16;
        // Both halves are 0-based. A request of 0x00030003 to a controller with ncqa and nsqa of 7
        // passes this check and is answered with 0x00070007.
        if (sq == 0xFFFF || cq == 0xFFFF) {
            return NvmeStatus::InvalidField;
        }
        // The answer is what the controller grants, whatever was asked.
        it->second = static_cast<uint32_t>(config_.ncqa) << 16 | config_.nsqa;
    } else {
        it->second = cdw11;
    }
    *dw0 = it->second;
    return NvmeStatus::Success;
}

// Locks mutex_, which is not recursive, so a caller must not hold it. The entry exists from
// construction on, so the lookup does not throw.
bool NvmeController::write_cache_enabled() const {
    std::lock_guard lock(mutex_);
    return features_.at(kNvmeFeatureVolatileWriteCache) != 0;
}

NvmeStatus NvmeController::check_range(const Namespace& ns, uint64_t lba, uint64_t blocks) const {
    const uint64_t total = ns.config.size_bytes >> ns.config.lba_shift;
    // Compares with what is left after lba, because lba + blocks could wrap. Of 100 blocks, lba 96
    // leaves room for 4, so 5 fail; lba 100 with 0 blocks passes.
    return lba <= total && blocks <= total - lba ? NvmeStatus::Success : NvmeStatus::LbaOutOfRange;
}

// Looks up the namespace and checks the range in one step. ns is null for an unknown id but is set
// when just the range is bad, so the status must be checked, not the pointer.
NvmeStatus NvmeController::locate(uint32_t nsid, uint64_t lba, uint64_t blocks,
                                  const Namespace*& ns) const {
    ns = find(nsid);
    if (ns == nullptr) {
        return NvmeStatus::InvalidNamespace;
    }
    return check_range(*ns, lba, blocks);
}

NvmeStatus NvmeController::run_read(const NvmeCommand& command, std::span<uint8_t> data) {
    const uint64_t lba = static_cast<uint64_t>(command.cdw11) << 32 | command.cdw10;
    // The low 16 bits of cdw12 are a 0-based count: 0 means one block, 0xFFFF means 65,536. Zero
    // blocks cannot be expressed, which is why transfer handles that case itself.
    const uint32_t blocks = (command.cdw12 & 0xFFFF) + 1;
    const Namespace* ns = nullptr;
    // Namespace and range come first, then the TPer's lock, then the buffer size, and this order
    // decides which error a command with several gets. The store is not touched until they all
    // pass.
    if (auto st = locate(command.nsid, lba, blocks, ns); st != NvmeStatus::Success) {
        return st;
    }
    if (tper_ && tper_->read_locked()) {
        return NvmeStatus::AccessDenied;
    }
    const int shift = ns->config.lba_shift;
    const size_t bytes = static_cast<size_t>(blocks) << shift;
    if (data.size() < bytes) {
        return NvmeStatus::InvalidField;
    }
    if (ns->store->read(lba << shift, data.data(), bytes) != 0) {
        return NvmeStatus::DataTransferError;
    }
    // Taken after the transfer, so that store access does not hold up other users of mutex_.
    // Failed reads are not counted. Units are 512 bytes whatever the block size: one 4096-byte
    // block adds 8.
    std::lock_guard lock(mutex_);
    units_read_ += bytes / 512;
    ++read_commands_;
    return NvmeStatus::Success;
}

NvmeStatus NvmeController::run_write(const NvmeCommand& command, std::span<const uint8_t> data) {
    const uint64_t lba = static_cast<uint64_t>(command.cdw11) << 32 | command.cdw10;
    const uint32_t blocks = (command.cdw12 & 0xFFFF) + 1;
    const Namespace* ns = nullptr;
    if (auto st = locate(command.nsid, lba, blocks, ns); st != NvmeStatus::Success) {
        return st;
    }
    if (tper_ && tper_->write_locked()) {
        return NvmeStatus::AccessDenied;
    }
    const int shift = ns->config.lba_shift;
    const size_t bytes = static_cast<size_t>(blocks) << shift;
    if (data.size() < bytes) {
        return NvmeStatus::InvalidField;
    }
    if (ns->store->write(lba << shift, data.data(), bytes) != 0) {
        return NvmeStatus::DataTransferError;
    }
    // With the cache off, success waits for the flush, and a failed flush fails the write. This
    // call locks mutex_ itself, so it has to come before the lock below or the thread would block
    // on itself.
    const bool write_through = !write_cache_enabled();
    if (write_through && ns->store->flush() != 0) {
        return NvmeStatus::DataTransferError;
    }
    std::lock_guard lock(mutex_);
    units_written_ += bytes / 512;
    ++write_commands_;
    return NvmeStatus::Success;
}

NvmeStatus NvmeController::run_flush(uint32_t nsid) {
    // For all namespaces, the first failed flush ends the loop and later ones are not flushed. For
    // one id the loop returns at its match, so reaching the end means the id is unknown.
    for (const auto& ns : namespaces_) {
        if (nsid == kNvmeAllNamespaces || ns.config.nsid == nsid) {
            if (ns.store->flush() != 0) {
                return NvmeStatus::InternalError;
            }
            if (nsid != kNvmeAllNamespaces) {
                return NvmeStatus::Success;
            }
        }
    }
    return nsid == kNvmeAllNamespaces ? NvmeStatus::Success : NvmeStatus::InvalidNamespace;
}

// Checks the whole list, records it, then discards. A bad range anywhere in the list therefore
// fails the command before any block is discarded.
NvmeStatus NvmeController::run_dataset_management(const NvmeCommand& command,
                                                  std::span<const uint8_t> data) {
    const auto* ns = find(command.nsid);
    if (ns == nullptr) {
        return NvmeStatus::InvalidNamespace;
    }
    // The low byte is 0-based: 0 means one range and 255 means 256, which take 16 and 4096 bytes.
    const size_t count = (command.cdw10 & 0xFF) + 1;
    if (data.size() < count * kDsmRangeSize) {
        return NvmeStatus::InvalidField;
    }
    if ((command.cdw11 & kNvmeDsmDeallocate) == 0) {
        // Only hints about the ranges: nothing to do.
        return NvmeStatus::Success;
    }
    // A limit of 0 in the configuration stands for no limit, here and for dmrsl below.
    if (config_.dmrl != 0 && count > config_.dmrl) {
        return NvmeStatus::InvalidField;
    }
    std::vector<NvmeRange> ranges;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* at = data.data() + i * kDsmRangeSize;
        ranges.push_back({get64(at + 8), get32(at + 4)});
        if (config_.dmrsl != 0 && ranges.back().blocks > config_.dmrsl) {
            return NvmeStatus::InvalidField;
        }
        if (auto st = check_range(*ns, ranges.back().lba, ranges.back().blocks);
            st != NvmeStatus::Success) {
            return st;
        }
    }
    {
        // Recorded after the checks but before the discards, so deallocations also lists a command
        // whose discard then fails.
        std::lock_guard lock(mutex_);
        deallocations_.push_back(ranges);
    }
    const int shift = ns->config.lba_shift;
    for (const auto& r : ranges) {
        // Widened before the shift, since 0x00800000 blocks at shift 9 are 4 GiB and would wrap to
        // 0 in 32 bits.
        if (ns->store->discard(r.lba << shift, static_cast<uint64_t>(r.blocks) << shift) != 0) {
            return NvmeStatus::InternalError;
        }
    }
    return NvmeStatus::Success;
}

// Decodes by queue first, as the same opcode number can mean different commands on each. The
// status starts as InvalidOpcode, so an opcode without a case gets that answer; dw0 stays 0 except
// for features.
NvmeCompletion NvmeController::run(const NvmeCommand& command, std::span<uint8_t> data) {
    NvmeStatus status = NvmeStatus::InvalidOpcode;
    uint32_t dw0 = 0;
    if (command.queue == NvmeQueue::Admin) {
        switch (command.opcode) {
            case kNvmeAdminIdentify:
                status = run_identify(command, data);
                break;
            case kNvmeAdminGetLogPage:
                status = run_get_log_page(command, data);
                break;
            case kNvmeAdminGetFeatures:
                status = run_get_features(static_cast<uint8_t>(command.cdw10), &dw0);
                break;
            case kNvmeAdminSetFeatures:
                status = run_set_features(static_cast<uint8_t>(command.cdw10), command.cdw11, &dw0);
                break;
            case kNvmeAdminSecuritySend:
            case kNvmeAdminSecurityReceive:
                status = run_security(command, data);
                break;
            default:
                break;
        }
    } else {
        switch (command.opcode) {
            case kNvmeIoRead:
                status = run_read(command, data);
                break;
            case kNvmeIoWrite:
                status = run_write(command, data);
                break;
            case kNvmeIoFlush:
                status = run_flush(command.nsid);
                break;
            case kNvmeIoDatasetManagement:
                status = run_dataset_management(command, data);
                break;
            default:
                break;
        }
    }
    return answer(status, dw0);
}

NvmeCompletion NvmeController::execute(const NvmeCommand& command, std::span<uint8_t> data) {
    // A command that faults answer does not reach run, so it moves no data and changes no counter
    // or feature.
    if (auto replaced = apply_faults(command, data)) {
        return *replaced;
    }
    return run(command, data);
}

// The commands by name.

NvmeStatus NvmeController::identify(uint8_t cns, uint32_t nsid,
                                    std::span<uint8_t, kNvmeIdentifySize> out) {
    return status_of(execute(admin(kNvmeAdminIdentify, nsid, cns), out));
}

NvmeStatus NvmeController::get_log_page(uint8_t log_id, uint32_t nsid, std::span<uint8_t> out) {
    // The 0-based dword count that covers `out`.
    const uint64_t dwords = std::max<uint64_t>((out.size() + 3) / 4, 1) - 1;
    // A 512-byte buffer gives 515 / 4 - 1 = 127. One of 510 bytes gives 127 too, and
    // run_get_log_page cuts the answer back to the buffer. The max above keeps an empty buffer
    // from going below zero.
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(dwords, 0xFFFFFFFF));
    return status_of(execute(
        admin(kNvmeAdminGetLogPage, nsid, log_id | (count & 0xFFFF) << 16, count >> 16), out));
}

NvmeStatus NvmeController::get_features(uint8_t feature_id, uint32_t cdw11, uint32_t* dw0) {
    const auto done = execute(admin(kNvmeAdminGetFeatures, 0, feature_id, cdw11), {});
    // Written on success alone, so an error leaves the caller's value as it was.
    if (done.ok()) {
        *dw0 = done.dw0;
    }
    return status_of(done);
}

NvmeStatus NvmeController::set_features(uint8_t feature_id, uint32_t cdw11, uint32_t* dw0) {
    const auto done = execute(admin(kNvmeAdminSetFeatures, 0, feature_id, cdw11), {});
    if (done.ok()) {
        *dw0 = done.dw0;
    }
    return status_of(done);
}

// The shared body of read and write, which splits a long range into several commands. The first
// failure ends it, and the commands before that one have already taken effect.
NvmeStatus NvmeController::transfer(uint8_t opcode, uint32_t nsid, uint64_t lba, uint32_t blocks,
                                    uint8_t* data) {
    const Namespace* ns = nullptr;
    if (blocks == 0 || blocks > kNvmeMaxBlocksPerCommand) {
        // Nothing to move, or several commands: the whole range must lie
        // inside the namespace before the first one starts.
        if (auto st = locate(nsid, lba, blocks, ns); st != NvmeStatus::Success || blocks == 0) {
            return st;
        }
    }
    // A single command goes out even for an unknown namespace, with an empty buffer: fault rules
    // still see it, and the controller itself gives the error.
    ns = find(nsid);
    const int shift = ns != nullptr ? ns->config.lba_shift : 0;
    while (blocks > 0) {
        const uint32_t n = std::min(blocks, kNvmeMaxBlocksPerCommand);
        NvmeCommand c;
        c.queue = NvmeQueue::Io;
        c.opcode = opcode;
        c.nsid = nsid;
        c.cdw10 = static_cast<uint32_t>(lba);
        c.cdw11 = static_cast<uint32_t>(lba >> 32);
        c.cdw12 = n - 1;
        const size_t bytes = ns != nullptr ? static_cast<size_t>(n) << shift : 0;
        if (auto st = status_of(execute(c, {data, bytes})); st != NvmeStatus::Success) {
            return st;
        }
        data += bytes;
        lba += n;
        blocks -= n;
    }
    return NvmeStatus::Success;
}

NvmeStatus NvmeController::read(uint32_t nsid, uint64_t lba, uint32_t blocks, void* data) {
    return transfer(kNvmeIoRead, nsid, lba, blocks, static_cast<uint8_t*>(data));
}

NvmeStatus NvmeController::write(uint32_t nsid, uint64_t lba, uint32_t blocks, const void* data) {
    // A write only reads the host memory; the span is mutable because one
    // call serves both directions.
    return transfer(kNvmeIoWrite, nsid, lba, blocks,
                    const_cast<uint8_t*>(static_cast<const uint8_t*>(data)));
}

NvmeStatus NvmeController::flush(uint32_t nsid) {
    NvmeCommand c;
    c.opcode = kNvmeIoFlush;
    c.nsid = nsid;
    return status_of(execute(c, {}));
}

// Packs the ranges into as few commands as the per-command limit allows. With a limit of 256, 600
// ranges go out as 256, 256 and 88. An error ends the run, with the earlier commands already
// carried out.
NvmeStatus NvmeController::deallocate_in_commands(uint32_t nsid,
                                                  std::span<const NvmeRange> ranges) {
    const auto* ns = find(nsid);
    if (ns == nullptr || ranges.empty()) {
        return ns == nullptr ? NvmeStatus::InvalidNamespace : NvmeStatus::Success;
    }
    const size_t per_command = config_.dmrl != 0 ? config_.dmrl : kNvmeMaxDsmRanges;
    if (ranges.size() > per_command) {
        // Several commands: every range must be valid before the first one.
        for (const auto& r : ranges) {
            if (auto st = check_range(*ns, r.lba, r.blocks); st != NvmeStatus::Success) {
                return st;
            }
        }
    }
    std::vector<uint8_t> list;
    while (!ranges.empty()) {
        const size_t n = std::min(ranges.size(), per_command);
        // Clears what the previous command left in the list and keeps the context attributes, the
        // first four bytes of a range, zero. The count at 4 and the LBA at 8 match what
        // run_dataset_management reads.
        list.assign(n * kDsmRangeSize, 0);
        for (size_t i = 0; i < n; ++i) {
            put32(list.data() + i * kDsmRangeSize + 4, ranges[i].blocks);
            put64(list.data() + i * kDsmRangeSize + 8, ranges[i].lba);
        }
        NvmeCommand c;
        c.opcode = kNvmeIoDatasetManagement;
        c.nsid = nsid;
        c.cdw10 = static_cast<uint32_t>(n - 1);
        c.cdw11 = kNvmeDsmDeallocate;
        if (auto st = status_of(execute(c, list)); st != NvmeStatus::Success) {
            return st;
        }
        ranges = ranges.subspan(n);
    }
    return NvmeStatus::Success;
}

NvmeStatus NvmeController::deallocate(uint32_t nsid, std::span<const NvmeRange> ranges) {
    return deallocate_in_commands(nsid, ranges);
}

// Covers each chosen namespace from block 0 to its end. A failure stops the walk, and namespaces
// handled before it stay deallocated.
NvmeStatus NvmeController::deallocate_all(uint32_t nsid) {
    bool any = false;
    for (const auto& ns : namespaces_) {
        if (nsid != kNvmeAllNamespaces && ns.config.nsid != nsid) {
            continue;
        }
        any = true;
        std::vector<NvmeRange> ranges;
        uint64_t left = ns.config.size_bytes >> ns.config.lba_shift;
        // Without a configured limit, a range is bounded by its 32-bit count. With a limit of
        // 1000, 2500 blocks become 1000 at 0, 1000 at 1000 and 500 at 2000.
        const uint64_t per_range = config_.dmrsl != 0 ? config_.dmrsl : 0xFFFFFFFF;
        for (uint64_t lba = 0; left > 0;) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(left, per_range));
            ranges.push_back({lba, n});
            lba += n;
            left -= n;
        }
        if (auto st = deallocate_in_commands(ns.config.nsid, ranges); st != NvmeStatus::Success) {
            return st;
        }
    }
    // A single id that matched nothing is an error, but all namespaces of a controller that has
    // none is a success.
    return any || nsid == kNvmeAllNamespaces ? NvmeStatus::Success : NvmeStatus::InvalidNamespace;
}

std::vector<std::vector<NvmeRange>> NvmeController::deallocations() const {
    std::lock_guard lock(mutex_);
    return deallocations_;
}

// Faults.

NvmeController::~NvmeController() {
    // Waiting threads still use this object's mutex and list, so they are dropped and then waited
    // for until the last has erased its entry. The wait gives up the lock, without which they
    // could not wake and leave.
    std::unique_lock lock(faults_mutex_);
    vanished_ = true;
    drop_waiting();
    faults_changed_.wait(lock, [&] { return waiting_.empty(); });
}

// Unset fields of the match accept anything, and those set must all agree. With an LBA set, the
// command must be a read, write or dataset management that touches the range; a flush or an admin
// command then does not match.
bool NvmeController::matches(const NvmeCommandMatch& match, const NvmeCommand& command,
                             std::span<const uint8_t> data) const {
    if ((match.queue && *match.queue != command.queue) ||
        (match.qid && *match.qid != command.qid) ||
        (match.opcode && *match.opcode != command.opcode) ||
        (match.nsid && *match.nsid != command.nsid)) {
        return false;
    }
    if (!match.lba) {
        return true;
    }
    if (command.queue != NvmeQueue::Io) {
        return false;
    }
    switch (command.opcode) {
        case kNvmeIoRead:
        case kNvmeIoWrite:
            return overlap(*match.lba, match.blocks,
                           static_cast<uint64_t>(command.cdw11) << 32 | command.cdw10,
                           (command.cdw12 & 0xFFFF) + 1);
        case kNvmeIoDatasetManagement: {
            // Faults are applied before run checks the command, so the claimed count may exceed
            // the buffer and is cut to the whole ranges present.
            const size_t count =
                std::min<size_t>((command.cdw10 & 0xFF) + 1, data.size() / kDsmRangeSize);
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* at = data.data() + i * kDsmRangeSize;
                if (overlap(*match.lba, match.blocks, get64(at + 8), get32(at + 4))) {
                    return true;
                }
            }
            return false;
        }
        default:
            return false;
    }
}

// Parks the calling thread until another thread ends its wait; true means released, false dropped.
// The lock must be held on entry and is held again on return, but is given up meanwhile, so fault
// state may have changed.
bool NvmeController::wait_as(const NvmeCommand& command, bool stalled,
                             std::unique_lock<std::mutex>& lock) {
    auto it = waiting_.insert(waiting_.end(), Waiter{{next_id_++, command, stalled}});
    // Lives on this thread's stack, and end_wait reaches it through the entry's pointer. The entry
    // is erased under the lock before this function returns, so the pointer does not outlive it.
    sim::Clock::Blocked blocked;
    it->blocked = &blocked;
    // Wakes a wait_held caller that counts waiting commands.
    faults_changed_.notify_all();
    faults_changed_.wait(lock, [&] { return it->state != WaitState::Waiting; });
    const bool released = it->state == WaitState::Released;
    waiting_.erase(it);
    // Lets the destructor see that one more entry has gone.
    faults_changed_.notify_all();
    return released;
}

// Decides what happens to a command before it runs: an empty result lets it run, anything else is
// its answer. Vanishing and stalling come first, then the rules' latency, then a hold, and last
// the replacing status.
std::optional<NvmeCompletion> NvmeController::apply_faults(const NvmeCommand& command,
                                                           std::span<const uint8_t> data) {
    // Keeps the usual case without faults free of the mutex. The acquire pairs with the release
    // store in update_active.
    if (!faults_active_.load(std::memory_order_acquire)) {
        return std::nullopt;
    }
    std::unique_lock lock(faults_mutex_);
    if (vanished_) {
        return removed();
    }
    if (stalled_ && !wait_as(command, true, lock)) {
        return removed();
    }
    sim::Clock::duration latency{0};
    bool hold = false;
    std::optional<NvmeCompletion> replaced;
    for (auto& rule : rules_) {
        const auto& m = rule.fault.match;
        if (!matches(m, command, data)) {
            continue;
        }
        // Counted for each match, even when the rule does not act. With nth 3 and count 2 the rule
        // acts on matches 3 and 4: at 5, 5 - 3 >= 2 skips it. A count of 0 has no end.
        const uint64_t k = ++rule.matches;
        if (k < m.nth || (m.count != 0 && k - m.nth >= m.count)) {
            continue;
        }
        // Rules that act add up: latencies are summed, one hold is enough, and the first status
        // wins. The loop goes on after a status is found so that later rules still count their
        // matches.
        latency += rule.fault.latency;
        hold = hold || rule.fault.hold;
        if (rule.fault.status && !replaced) {
            replaced = NvmeCompletion{};
            replaced->status =
                static_cast<uint16_t>(static_cast<uint16_t>(*rule.fault.status) |
                                      (rule.fault.do_not_retry ? kNvmeStatusDoNotRetry : 0));
        }
    }
    if (latency > sim::Clock::duration::zero()) {
        // The lock is dropped for the sleep, so that other commands and calls such as vanish can
        // go on. That is why vanished_ is read again afterwards. The loop over rules_ has ended by
        // now, so rules may change meanwhile.
        lock.unlock();
        sim::Clock::sleep_for(latency);
        lock.lock();
        if (vanished_) {
            return removed();
        }
    }
    // A released command still gets the status picked above, if there is one; a dropped one gets
    // the removed answer instead.
    if (hold && !wait_as(command, false, lock)) {
        return removed();
    }
    return replaced;
}

// Lifts the latch that makes run_set_features refuse a new queue count.
void NvmeController::unfix_queue_count() {
    std::lock_guard lock(mutex_);
    queue_count_fixed_ = false;
}

void NvmeController::fix_queue_count() {
    std::lock_guard lock(mutex_);
    queue_count_fixed_ = true;
}

// Ends the current waits, stalled and held alike, as dropped. The rules and the stall stay, so a
// command that comes later can wait again.
void NvmeController::drop_waiting_commands() {
    std::lock_guard lock(faults_mutex_);
    drop_waiting();
}

// Called with faults_mutex_ held after a change to the rules or flags. If a change left the flag
// false, apply_faults would skip the new fault without looking.
void NvmeController::update_active() {
    faults_active_.store(!rules_.empty() || stalled_ || vanished_, std::memory_order_release);
}

// Callers hold faults_mutex_ and pass an entry that is still Waiting. That way the first outcome
// stands: a dropped command is not later turned into a released one. Waiters go on once
// faults_changed_ is notified too.
void NvmeController::end_wait(Waiter& waiter, WaitState state) {
    waiter.state = state;
    waiter.blocked->wake();
}

void NvmeController::drop_waiting() {
    for (auto& w : waiting_) {
        if (w.state == WaitState::Waiting) {
            end_wait(w, WaitState::Dropped);
        }
    }
    faults_changed_.notify_all();
}

uint64_t NvmeController::add_fault(const NvmeFault& fault) {
    std::lock_guard lock(faults_mutex_);
    // Rules and waiting commands draw from one counter, so an id for release is not also the id of
    // a rule.
    const uint64_t id = next_id_++;
    rules_.push_back({id, fault});
    update_active();
    return id;
}

// Does not free a command the rule already holds; that takes release, release_all or clear_faults.
// An unknown id changes nothing.
void NvmeController::remove_fault(uint64_t id) {
    std::lock_guard lock(faults_mutex_);
    std::erase_if(rules_, [&](const Rule& r) { return r.id == id; });
    update_active();
}

// Counts matches before and after the window in which the rule acts, not just those it acted on.
// An unknown or removed id gives 0, the same as a rule without a match.
uint64_t NvmeController::fault_matches(uint64_t id) const {
    std::lock_guard lock(faults_mutex_);
    for (const auto& r : rules_) {
        if (r.id == id) {
            return r.matches;
        }
    }
    return 0;
}

// Removes the rules, ends the stall and releases both held and stalled commands. It does not bring
// back a vanished controller: vanished_ stays set, and update_active then keeps the slow path on.
void NvmeController::clear_faults() {
    std::lock_guard lock(faults_mutex_);
    rules_.clear();
    stalled_ = false;
    update_active();
    for (auto& w : waiting_) {
        if (w.state == WaitState::Waiting) {
            end_wait(w, WaitState::Released);
        }
    }
    faults_changed_.notify_all();
}

std::vector<NvmeWaitingCommand> NvmeController::held() const {
    std::lock_guard lock(faults_mutex_);
    std::vector<NvmeWaitingCommand> out;
    for (const auto& w : waiting_) {
        // An entry stays listed for a moment after its wait has ended, until its thread wakes and
        // erases it, so the state has to be checked.
        if (w.state == WaitState::Waiting) {
            out.push_back(w.entry);
        }
    }
    return out;
}

// Waits until at least n commands are parked, stalled ones included, and returns false if the
// limit passes first. The limit is real time from std::chrono, not time on sim::Clock.
bool NvmeController::wait_held(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(faults_mutex_);
    return faults_changed_.wait_for(lock, limit, [&] {
        return static_cast<size_t>(std::count_if(
                   waiting_.begin(), waiting_.end(),
                   [](const Waiter& w) { return w.state == WaitState::Waiting; })) >= n;
    });
}

// False means no command with that id is waiting, whether it never was or has already been
// released or dropped.
bool NvmeController::release(uint64_t id) {
    std::lock_guard lock(faults_mutex_);
    for (auto& w : waiting_) {
        if (w.entry.id == id && w.state == WaitState::Waiting) {
            end_wait(w, WaitState::Released);
            faults_changed_.notify_all();
            return true;
        }
    }
    return false;
}

// Leaves stalled commands parked, as those wait for resume. The rules stay, so the next match can
// be held again.
void NvmeController::release_all() {
    std::lock_guard lock(faults_mutex_);
    for (auto& w : waiting_) {
        if (!w.entry.stalled && w.state == WaitState::Waiting) {
            end_wait(w, WaitState::Released);
        }
    }
    faults_changed_.notify_all();
}

// Catches commands that reach apply_faults from now on; one already past that check is not
// stopped.
void NvmeController::stall() {
    std::lock_guard lock(faults_mutex_);
    stalled_ = true;
    update_active();
}

// The counterpart of stall: releases the stalled commands and leaves those held by a rule. A
// resumed command still goes through the rules and may be delayed or held there.
void NvmeController::resume() {
    std::lock_guard lock(faults_mutex_);
    stalled_ = false;
    update_active();
    for (auto& w : waiting_) {
        if (w.entry.stalled && w.state == WaitState::Waiting) {
            end_wait(w, WaitState::Released);
        }
    }
    faults_changed_.notify_all();
}

// Later commands get the removed answer, and waiting ones are dropped with it. The flag is set
// before the drop, under one lock, so no command can start to wait in between.
void NvmeController::vanish() {
    std::lock_guard lock(faults_mutex_);
    vanished_ = true;
    update_active();
    drop_waiting();
}

bool NvmeController::vanished() const {
    std::lock_guard lock(faults_mutex_);
    return vanished_;
}

}  // namespace sim::host
