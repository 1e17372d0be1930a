/*
 * Gives a slot port's registers their hardware behaviour for bus writes. The handler installed by
 * attach passes each write to the model, which saves the old register values, stores the raw
 * bytes, and then puts the modelled registers right from the saved values. The result is
 * journalled with its old and new value, and waiting threads are woken. The model's mutex covers
 * the whole sequence, so bus writes do not interleave with each other or with raise_slot_status.
 */
#include "sim/host/slot_port.h"

namespace sim::host {
namespace {

// Offsets from the start of the PCI Express capability; the NPEM offsets below count from the NPEM
// capability instead.
constexpr uint32_t kSlotCapabilities = 0x14;
constexpr uint32_t kSlotControl = 0x18;
constexpr uint32_t kSlotStatus = 0x1A;
constexpr uint16_t kPowerControllerControl = 1u << 10;
constexpr uint16_t kInterlockControl = 1u << 11;
constexpr uint16_t kInterlockStatus = 1u << 7;
// Attention Button Pressed, Power Fault, MRL Sensor Changed, Presence Detect
// Changed, Command Completed, Data Link Layer State Changed.
constexpr uint16_t kSlotStatusChangeBits = 0x011F;

constexpr uint32_t kNpemCapability = 0x04;
constexpr uint32_t kNpemControl = 0x08;
constexpr uint32_t kNpemStatus = 0x0C;
constexpr uint32_t kNpemCommandCompleted = 1u << 0;

// Expects the indicator bits already shifted down to bit 0 and ignores everything above the lowest
// two.
Indicator indicator(uint32_t field) {
    switch (field & 3) {
        case 1:
            return Indicator::on;
        case 2:
            return Indicator::blink;
        case 3:
            return Indicator::off;
        default:
            return Indicator::reserved;
    }
}

// The bytes of a write of `width` at `offset` that fall into the register of
// `size` bytes at `reg`: `mask` marks them, `bytes` holds them in place.
struct Overlap {
    uint32_t mask = 0;
    uint32_t bytes = 0;
};
// Lets one rule serve byte, word and dword writes. Writing the byte 0x04 one byte into a 2-byte
// register gives mask 0xFF00 and bytes 0x0400; a write that misses the register gives zero for
// both.
Overlap overlap(uint32_t offset, uint32_t width, uint32_t value, uint32_t reg, uint32_t size) {
    Overlap o;
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t at = offset + i;
        if (at >= reg && at < reg + size) {
            const uint32_t shift = 8 * (at - reg);
            o.mask |= 0xFFu << shift;
            o.bytes |= ((value >> (8 * i)) & 0xFF) << shift;
        }
    }
    return o;
}

uint32_t read_raw(const PciFunction& f, uint32_t offset, uint32_t width) {
    uint32_t v = 0;
    f.read(offset, width, &v);
    return v;
}

}  // namespace

std::shared_ptr<SlotPortModel> SlotPortModel::attach(const std::shared_ptr<PciFunction>& port,
                                                     uint8_t express,
                                                     std::optional<uint16_t> npem) {
    // The constructor is private, so std::make_shared cannot be used here. The handler captures a
    // weak pointer because the port owns the handler: a strong one would keep the model alive as
    // long as the port.
    std::shared_ptr<SlotPortModel> model(new SlotPortModel(port, express, npem));
    std::weak_ptr<SlotPortModel> weak = model;
    port->set_bus_write_handler(
        [weak](PciFunction& f, uint32_t offset, uint32_t width, uint32_t value) {
            if (auto m = weak.lock()) {
                m->bus_write(f, offset, width, value);
            } else {
                f.write(offset, width, value);
            }
        });
    return model;
}

void SlotPortModel::bus_write(PciFunction& f, uint32_t offset, uint32_t width, uint32_t value) {
    std::lock_guard lock(mutex_);
    const uint32_t old_value = read_raw(f, offset, width);
    // Plain bytes first; the modelled registers are put right below.
    const uint32_t caps = express_ + kSlotCapabilities;
    const uint32_t control = express_ + kSlotControl;
    const uint32_t status = express_ + kSlotStatus;
    // These values have to be taken before the plain write, which can overwrite any of these
    // registers.
    const uint32_t old_caps = read_raw(f, caps, 4);
    const uint16_t old_control = static_cast<uint16_t>(read_raw(f, control, 2));
    const uint16_t old_status = static_cast<uint16_t>(read_raw(f, status, 2));
    uint32_t old_npem_cap = 0;
    uint32_t old_npem_status = 0;
    if (npem_) {
        old_npem_cap = read_raw(f, *npem_ + kNpemCapability, 4);
        old_npem_status = read_raw(f, *npem_ + kNpemStatus, 4);
    }
    f.write(offset, width, value);

    f.write(caps, 4, old_caps);

    const Overlap c = overlap(offset, width, value, control, 2);
    if (c.mask != 0) {
        // Bytes outside the write keep their old value. With 0x03C0 stored, writing byte 0x07 to
        // the upper half gives 0x07C0: both indicators stay off and bit 10 changes, which records
        // a power controller event with value true.
        uint16_t next = static_cast<uint16_t>((old_control & ~c.mask) | c.bytes);
        if ((next ^ old_control) & kPowerControllerControl) {
            events_.push_back({SlotEvent::Kind::power_controller,
                               (next & kPowerControllerControl) != 0});
        }
        if (next & kInterlockControl) {
            interlock_ = !interlock_;
            events_.push_back({SlotEvent::Kind::interlock, interlock_});
        }
        // Storing the bit as 0 also keeps a later bus write of just the low byte, which takes the
        // upper byte from the old value, from toggling the interlock again.
        next &= static_cast<uint16_t>(~kInterlockControl);
        f.write(control, 2, next);
    }

    const Overlap s = overlap(offset, width, value, status, 2);
    // Runs for each bus write; without overlap `s.bytes` is 0 and nothing clears. Old status
    // 0x0109 with 0x0001 written becomes 0x0108, or 0x0188 with the interlock engaged. It must
    // follow the Slot Control step so that bit 7 shows a toggle made by the same write.
    uint16_t next_status = static_cast<uint16_t>(old_status & ~(s.bytes & kSlotStatusChangeBits));
    next_status = static_cast<uint16_t>((next_status & ~kInterlockStatus) |
                                        (interlock_ ? kInterlockStatus : 0));
    f.write(status, 2, next_status);

    if (npem_) {
        f.write(*npem_ + kNpemCapability, 4, old_npem_cap);
        const Overlap nc = overlap(offset, width, value, *npem_ + kNpemControl, 4);
        const Overlap ns = overlap(offset, width, value, *npem_ + kNpemStatus, 4);
        // Clearing comes before setting, so a write that touches both Control and Status leaves
        // Command Completed set.
        uint32_t npem_status = old_npem_status & ~ns.bytes;
        if (nc.mask != 0) {
            npem_status |= kNpemCommandCompleted;
        }
        f.write(*npem_ + kNpemStatus, 4, npem_status);
    }

    // The new value is read back after the corrections, so it can differ from what was written:
    // 0x0800 written to a zero Slot Control is journalled as 0.
    journal_.push_back({offset, width, old_value, read_raw(f, offset, width)});
    journal_grew_.notify_all();
}

Indicator SlotPortModel::attention() const {
    return indicator(slot_control() >> 6);
}

Indicator SlotPortModel::power() const {
    return indicator(slot_control() >> 8);
}

// Answers all ones once the port is gone, which attention() and power() then decode as off.
uint16_t SlotPortModel::slot_control() const {
    auto f = port_.lock();
    return f ? f->read16(express_ + kSlotControl) : 0xFFFF;
}

uint16_t SlotPortModel::slot_status() const {
    auto f = port_.lock();
    return f ? f->read16(express_ + kSlotStatus) : 0xFFFF;
}

void SlotPortModel::raise_slot_status(uint16_t bits) {
    std::lock_guard lock(mutex_);
    if (auto f = port_.lock()) {
        // The plain write bypasses the write-one-to-clear rule, so `bits` are set. Without the
        // lock, a bus write in progress could restore its saved status and lose them.
        f->write16(express_ + kSlotStatus, f->read16(express_ + kSlotStatus) | bits);
    }
}

bool SlotPortModel::interlock_engaged() const {
    std::lock_guard lock(mutex_);
    return interlock_;
}

uint8_t SlotPortModel::npem_control() const {
    auto f = port_.lock();
    return f && npem_ ? f->read8(*npem_ + kNpemControl) : 0xFF;
}

uint32_t SlotPortModel::npem_status() const {
    auto f = port_.lock();
    return f && npem_ ? f->read32(*npem_ + kNpemStatus) : 0xFFFFFFFF;
}

std::vector<SlotEvent> SlotPortModel::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<ConfigWrite> SlotPortModel::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

size_t SlotPortModel::journal_size() const {
    std::lock_guard lock(mutex_);
    return journal_.size();
}

void SlotPortModel::clear_journal() {
    std::lock_guard lock(mutex_);
    // Leaves the events and the interlock state as they are.
    journal_.clear();
}

void SlotPortModel::wait_for_journal(size_t n) const {
    std::unique_lock lock(mutex_);
    // Counts the entries present now, so clear_journal restarts the count. Returns at once when
    // enough are there, and otherwise waits without a time limit.
    journal_grew_.wait(lock, [&] { return journal_.size() >= n; });
}

}  // namespace sim::host
