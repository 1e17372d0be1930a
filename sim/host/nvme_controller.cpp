#include "sim/host/nvme_controller.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace sim::host {
namespace {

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
    return (units_of_512 + 999) / 1000;
}

}  // namespace

std::string nvme_padded(const std::string& text, size_t width) {
    std::string out = text.substr(0, width);
    out.resize(width, ' ');
    return out;
}

NvmeController::NvmeController(NvmeControllerConfig config) : config_(std::move(config)) {
    for (const auto& ns : config_.namespaces) {
        if (ns.nsid == 0 || ns.nsid == kNvmeAllNamespaces || find(ns.nsid) != nullptr) {
            throw std::runtime_error(fmt::format("invalid namespace id {}", ns.nsid));
        }
        if (ns.lba_shift < 9 || ns.lba_shift > 16) {
            throw std::runtime_error(fmt::format("unsupported LBA data size {}", ns.lba_shift));
        }
        Namespace n;
        n.config = ns;
        n.config.size_bytes = ns.size_bytes >> ns.lba_shift << ns.lba_shift;
        if (n.config.backing_file.empty()) {
            n.config.backing_file =
                fmt::format("C:\\sim\\nvme\\{}-ns{}.img", config_.serial, ns.nsid);
        }
        n.store = std::make_shared<BackingStore>(n.config.backing_file, n.config.size_bytes);
        namespaces_.push_back(std::move(n));
    }
    features_[kNvmeFeatureArbitration] = 0;
    features_[kNvmeFeaturePowerManagement] = 0;
    // Over-temperature threshold of 0x157 K (70 degrees Celsius).
    features_[kNvmeFeatureTemperatureThreshold] = 0x157;
    features_[kNvmeFeatureVolatileWriteCache] =
        config_.volatile_write_cache && config_.write_cache_enabled ? 1 : 0;
    // 64 submission and 64 completion queues (0-based counts).
    features_[kNvmeFeatureNumberOfQueues] = (63u << 16) | 63u;
}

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

uint32_t NvmeController::block_size(uint32_t nsid) const {
    const auto* ns = find(nsid);
    return ns != nullptr ? 1u << ns->config.lba_shift : 0;
}

uint64_t NvmeController::namespace_size(uint32_t nsid) const {
    const auto* ns = find(nsid);
    return ns != nullptr ? ns->config.size_bytes : 0;
}

NvmeStatus NvmeController::identify(uint8_t cns, uint32_t nsid,
                                    std::span<uint8_t, kNvmeIdentifySize> out) const {
    std::fill(out.begin(), out.end(), 0);
    uint8_t* d = out.data();
    if (cns == kNvmeCnsController) {
        put16(d + 0, config_.vendor_id);
        put16(d + 2, config_.subsystem_vendor_id);
        std::memcpy(d + 4, nvme_padded(config_.serial, 20).data(), 20);
        std::memcpy(d + 24, nvme_padded(config_.model, 40).data(), 40);
        std::memcpy(d + 64, nvme_padded(config_.firmware, 8).data(), 8);
        put32(d + 80, config_.version);
        put16(d + 256, config_.oacs);
        uint32_t nn = 0;
        for (const auto& ns : namespaces_) {
            nn = std::max(nn, ns.config.nsid);
        }
        put32(d + 516, nn);
        put16(d + 520, config_.oncs);
        d[525] = config_.volatile_write_cache ? 0x01 : 0x00;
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
    return NvmeStatus::InvalidField;
}

NvmeStatus NvmeController::get_log_page(uint8_t log_id, uint32_t nsid,
                                        std::span<uint8_t> out) const {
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
    const size_t n = std::min(out.size(), log.size());
    std::memcpy(out.data(), log.data(), n);
    std::fill(out.begin() + static_cast<ptrdiff_t>(n), out.end(), 0);
    return NvmeStatus::Success;
}

NvmeStatus NvmeController::get_features(uint8_t feature_id, uint32_t /*cdw11*/,
                                        uint32_t* dw0) const {
    std::lock_guard lock(mutex_);
    auto it = features_.find(feature_id);
    if (it == features_.end()) {
        return NvmeStatus::InvalidField;
    }
    *dw0 = it->second;
    return NvmeStatus::Success;
}

NvmeStatus NvmeController::set_features(uint8_t feature_id, uint32_t cdw11, uint32_t* dw0) {
    std::lock_guard lock(mutex_);
    auto it = features_.find(feature_id);
    if (it == features_.end()) {
        return NvmeStatus::InvalidField;
    }
    if (feature_id == kNvmeFeatureVolatileWriteCache) {
        if (!config_.volatile_write_cache) {
            return NvmeStatus::InvalidField;
        }
        const bool was_enabled = it->second != 0;
        it->second = cdw11 & 0x1;
        if (was_enabled && it->second == 0) {
            // Disabling the cache writes it back first.
            for (const auto& ns : namespaces_) {
                ns.store->flush();
            }
        }
    } else if (feature_id == kNvmeFeatureNumberOfQueues) {
        // Fixed once the controller runs, as after the first I/O queue is made.
        return NvmeStatus::FeatureNotChangeable;
    } else {
        it->second = cdw11;
    }
    *dw0 = it->second;
    return NvmeStatus::Success;
}

bool NvmeController::write_cache_enabled() const {
    std::lock_guard lock(mutex_);
    return features_.at(kNvmeFeatureVolatileWriteCache) != 0;
}

NvmeStatus NvmeController::check_range(const Namespace& ns, uint64_t lba, uint64_t blocks) const {
    const uint64_t total = ns.config.size_bytes >> ns.config.lba_shift;
    return lba <= total && blocks <= total - lba ? NvmeStatus::Success : NvmeStatus::LbaOutOfRange;
}

NvmeStatus NvmeController::locate(uint32_t nsid, uint64_t lba, uint64_t blocks,
                                  const Namespace*& ns) const {
    ns = find(nsid);
    if (ns == nullptr) {
        return NvmeStatus::InvalidNamespace;
    }
    return check_range(*ns, lba, blocks);
}

NvmeStatus NvmeController::read(uint32_t nsid, uint64_t lba, uint32_t blocks, void* data) {
    const Namespace* ns = nullptr;
    if (auto st = locate(nsid, lba, blocks, ns); st != NvmeStatus::Success) {
        return st;
    }
    const int shift = ns->config.lba_shift;
    if (ns->store->read(lba << shift, data, static_cast<size_t>(blocks) << shift) != 0) {
        return NvmeStatus::DataTransferError;
    }
    std::lock_guard lock(mutex_);
    units_read_ += (static_cast<uint64_t>(blocks) << shift) / 512;
    ++read_commands_;
    return NvmeStatus::Success;
}

NvmeStatus NvmeController::write(uint32_t nsid, uint64_t lba, uint32_t blocks, const void* data) {
    const Namespace* ns = nullptr;
    if (auto st = locate(nsid, lba, blocks, ns); st != NvmeStatus::Success) {
        return st;
    }
    const int shift = ns->config.lba_shift;
    if (ns->store->write(lba << shift, data, static_cast<size_t>(blocks) << shift) != 0) {
        return NvmeStatus::DataTransferError;
    }
    const bool write_through = !write_cache_enabled();
    if (write_through && ns->store->flush() != 0) {
        return NvmeStatus::DataTransferError;
    }
    std::lock_guard lock(mutex_);
    units_written_ += (static_cast<uint64_t>(blocks) << shift) / 512;
    ++write_commands_;
    return NvmeStatus::Success;
}

NvmeStatus NvmeController::flush(uint32_t nsid) {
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

NvmeStatus NvmeController::deallocate(uint32_t nsid, std::span<const NvmeRange> ranges) {
    const auto* ns = find(nsid);
    if (ns == nullptr) {
        return NvmeStatus::InvalidNamespace;
    }
    for (const auto& r : ranges) {
        if (auto st = check_range(*ns, r.lba, r.blocks); st != NvmeStatus::Success) {
            return st;
        }
    }
    const int shift = ns->config.lba_shift;
    for (const auto& r : ranges) {
        if (ns->store->discard(r.lba << shift, static_cast<uint64_t>(r.blocks) << shift) != 0) {
            return NvmeStatus::InternalError;
        }
    }
    return NvmeStatus::Success;
}

NvmeStatus NvmeController::deallocate_all(uint32_t nsid) {
    bool any = false;
    for (const auto& ns : namespaces_) {
        if (nsid == kNvmeAllNamespaces || ns.config.nsid == nsid) {
            any = true;
            if (ns.store->discard(0, ns.config.size_bytes) != 0) {
                return NvmeStatus::InternalError;
            }
        }
    }
    return any || nsid == kNvmeAllNamespaces ? NvmeStatus::Success : NvmeStatus::InvalidNamespace;
}

}  // namespace sim::host
