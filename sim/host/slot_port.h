#pragma once
// The register behaviour of a slot port (a root or downstream port with a
// slot), as configuration writes over the bus see it:
//
//   Slot Control (PCI Express capability + 0x18, 16 bits): the attention
//     indicator (bits 7:6) and the power indicator (bits 9:8) read back as
//     written; 01b on, 10b blink, 11b off, 00b reserved. A change of Power
//     Controller Control (bit 10) is recorded as an event, and so is every
//     1 written to Electromechanical Interlock Control (bit 11), which toggles
//     the interlock and always reads 0. Every other bit is kept as written.
//   Slot Status (+ 0x1A): the change bits (0-4 and 8) clear where a 1 is
//     written; the state bits (5-7, bit 7 the interlock) are read-only.
//   Slot Capabilities (+ 0x14) is read-only.
//   NPEM (extended capability 0x29), on ports that declare it: Capability
//     (+ 4) read-only, Control (+ 8) as written, Status (+ 0x0C) with Command
//     Completed (bit 0) set by every Control write and cleared by writing 1.
//
// Every bus write to the port, wherever it lands, is journalled with its
// offset, width and the register's value before and after. Writes made by
// builders and tests straight into the function (PciFunction::write*) are
// neither filtered nor journalled.
//
// State: the interlock, the events and the journal, under the model's mutex;
// the register bytes live in the PciFunction.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/host/pci.h"

namespace sim::host {

inline constexpr uint16_t kNpemCapabilityId = 0x29;
// NPEM Capable, OK, Locate, Fail, Rebuild and Hot Spare Capable.
inline constexpr uint32_t kNpemCapabilities = 0xBD;

enum class Indicator { reserved, on, blink, off };

struct SlotEvent {
    enum class Kind { power_controller, interlock };
    Kind kind;
    bool value;  // Power Controller Control after the change; interlock engaged
    bool operator==(const SlotEvent&) const = default;
};

struct ConfigWrite {
    uint32_t offset;
    uint32_t width;
    uint32_t old_value;
    uint32_t new_value;
    bool operator==(const ConfigWrite&) const = default;
};

class SlotPortModel {
  public:
    // Takes over the bus writes of `port`, whose PCI Express capability is at
    // `express` and NPEM capability (when it has one) at `npem`.
    static std::shared_ptr<SlotPortModel> attach(const std::shared_ptr<PciFunction>& port,
                                                 uint8_t express, std::optional<uint16_t> npem);

    uint8_t express_offset() const { return express_; }
    std::optional<uint16_t> npem_offset() const { return npem_; }

    Indicator attention() const;
    Indicator power() const;
    uint16_t slot_control() const;
    uint16_t slot_status() const;
    // Sets Slot Status bits as the port would on an event (tests).
    void raise_slot_status(uint16_t bits);
    bool interlock_engaged() const;
    uint8_t npem_control() const;
    uint32_t npem_status() const;

    std::vector<SlotEvent> events() const;
    std::vector<ConfigWrite> journal() const;
    size_t journal_size() const;
    void clear_journal();
    // Blocks until the journal holds at least `n` writes.
    void wait_for_journal(size_t n) const;

  private:
    SlotPortModel(std::weak_ptr<PciFunction> port, uint8_t express, std::optional<uint16_t> npem)
        : port_(std::move(port)), express_(express), npem_(npem) {}
    void bus_write(PciFunction& f, uint32_t offset, uint32_t width, uint32_t value);

    std::weak_ptr<PciFunction> port_;
    const uint8_t express_;
    const std::optional<uint16_t> npem_;
    mutable std::mutex mutex_;
    mutable std::condition_variable journal_grew_;
    bool interlock_ = false;
    std::vector<SlotEvent> events_;
    std::vector<ConfigWrite> journal_;
};

}  // namespace sim::host
