#pragma once
// The machine's one simulated physical address space.
//
// Physical addresses are never host pointers. Every layer that holds or
// resolves a physical address (the kernel, the export driver, the drivers,
// the simulated devices doing DMA) goes through this registry; no layer keeps
// a second one.
//
// Who registers what
//   A range is registered by its owner, the layer that created what lies
//   behind it: the export driver its DMA pools and preallocated memory, the
//   kernel its pool blocks, MDLs and contiguous memory, the simulated machine
//   the BARs, doorbells and configuration-space windows of its devices.
//   There are two kinds of range:
//   - memory: host memory the owner keeps alive; translate() gives its host
//     view. When the memory is a shared-memory object, the owner names it
//     (fd, offset) so that other mappings of the same pages can be made.
//   - device: register space of a device model; every read() and write()
//     inside it reaches the model as a register access of width 1, 2, 4 or 8
//     at its offset from the range's base.
//
// Addresses
//   allocate() hands out fresh page-aligned ranges from kFirstAddress up. It
//   never hands out an address twice in a process and leaves a guard page
//   unhanded after each range, so a stale address or a run past the end of
//   one range never lands in another range. Owners with a fixed place use
//   [kFixedBase, kFirstAddress) (the export driver's DMA memory starts at
//   kFixedBase, so that its addresses are the same in every run).
//
// Failures
//   Registering a range that is empty or overlaps a live range is a fault of
//   its owner and throws std::logic_error.
//   An access that is not wholly inside one live range of the right kind
//   (unregistered, freed, running past the end, a device range asked for a
//   host view, a bad width or a misaligned register access) fails loudly:
//   the call returns null / nullopt / false, AND the failure is recorded and
//   written to stderr. Tests assert on the record with take_errors(); a test
//   that includes "sim/common/phys_memory_check.h" fails by itself when a
//   failure is left unclaimed at its end, so a mixed-up address cannot pass
//   a test by accident.
//
// Thread safety and the hot path
//   Every function may be called from any thread. Lookups (translate, read,
//   write, backing) are the hot path (every DMA of every drive) and take no
//   global lock: the table of ranges is guarded by a sharded reader-writer
//   lock; each thread takes the shared side of its own shard (one cache line
//   per shard), so readers never contend with one another, and a lookup is a
//   binary search, O(log n) in the number of ranges. Registering and
//   releasing take every shard exclusively; they are rare (setup, teardown,
//   a buffer's lifetime) and wait for lookups in flight to finish.
//
// Lifetime
//   translate() returns a host pointer that stays valid until the owner
//   releases the range. The registry never frees memory: an owner releases
//   the registration first and then frees or unmaps its memory, so a lookup
//   made after the release fails loudly, and one made before it is a DMA that
//   races a free, which is the owner's fault as on a real machine (and, for
//   unmapped memory, a crash rather than silent corruption).
//   A device model is held by shared ownership while an access is made: a
//   release returns at once, later accesses fail loudly, and an access
//   already in flight completes on the model, which stays alive until then.
//   Models are called with no lock of the registry held, so a model may
//   register or release ranges from inside a register write (a BAR that
//   moves when its configuration register is written).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::phys {

using Address = uint64_t;

inline constexpr uint64_t kPageSize = 4096;
// Fixed places start at 8 GiB, allocated ones at 64 GiB; everything stays far
// below the addresses where Linux places host memory, so that a host pointer
// taken for a physical address is never found.
inline constexpr Address kFixedBase = 0x200000000ULL;
inline constexpr Address kFirstAddress = 0x1000000000ULL;
inline constexpr Address kAddressLimit = 0x100000000000ULL;

// A fresh range of `length` bytes (rounded up to whole pages) aligned to
// `alignment` (a power of two, at least a page). Throws std::length_error when
// the space is used up and std::invalid_argument for a zero length or a bad
// alignment.
Address allocate(uint64_t length, uint64_t alignment = kPageSize);

// The register side of a device. Offsets are from the base of the range the
// model is registered at; width is 1, 2, 4 or 8 and the offset is a multiple
// of it. Calls come from any thread, concurrently: the model guards its own
// state.
class Device {
  public:
    virtual ~Device() = default;
    virtual uint64_t read(uint64_t offset, unsigned width) = 0;
    virtual void write(uint64_t offset, unsigned width, uint64_t value) = 0;
};

// Where the first byte of a memory range lies in a shared-memory object.
struct SharedBacking {
    int fd = -1;
    uint64_t offset = 0;
};

// One live range; releasing it (or destroying the object) frees the range.
// Movable, not copyable.
class Registration {
  public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

    // Frees the range now; later lookups in it fail as freed. Does nothing
    // when already released.
    void release();
    Address base() const { return base_; }
    uint64_t length() const { return length_; }
    explicit operator bool() const { return id_ != 0; }

  private:
    friend struct RegistrationMaker;
    Registration(uint64_t id, Address base, uint64_t length)
        : id_(id), base_(base), length_(length) {}
    uint64_t id_ = 0;
    Address base_ = 0;
    uint64_t length_ = 0;
};

// Registers host memory [host, host + length) at [base, base + length).
// `owner` names the range in failures and in ranges().
[[nodiscard]] Registration add_memory(Address base, uint64_t length, void* host, std::string owner,
                                      std::optional<SharedBacking> backing = std::nullopt);
// Registers a device model's register space at [base, base + length).
[[nodiscard]] Registration add_device(Address base, uint64_t length,
                                      std::shared_ptr<Device> model, std::string owner);

// ---- Lookups (fail loudly, see above) ------------------------------------
// The host view of [address, address + length) of one memory range.
void* translate(Address address, uint64_t length);
// The shared-memory object and offset of `address`, when
// [address, address + length) lies in one memory range with a backing.
std::optional<SharedBacking> backing(Address address, uint64_t length);
// A register access (device range) or a load/store of `width` bytes, little
// endian (memory range; an aligned one is a single atomic access, loads
// acquire and stores release, so a polled value is never seen half written).
std::optional<uint64_t> read(Address address, unsigned width);
bool write(Address address, unsigned width, uint64_t value);
// The same accesses as a driver makes them through its mapping of a device's
// registers. A range that was freed (a function pulled from the bus) answers
// nullopt / false with no failure recorded: on the machine such a read
// returns all ones and such a write is dropped, and a driver meets both in
// the moment between a pull and its notice of the removal. Any other failure
// is recorded as above.
std::optional<uint64_t> bus_read(Address address, unsigned width);
bool bus_write(Address address, unsigned width, uint64_t value);

// The physical address of the host byte `host` when it lies in a live memory
// range (the kernel's MmGetPhysicalAddress); nullopt otherwise. Not a fault:
// callers ask it of memory that may have no physical address.
std::optional<Address> physical_of(const void* host);

// ---- Failures ------------------------------------------------------------
enum class Fault {
    unregistered,  // no range was ever registered there
    freed,         // the range there was released
    past_end,      // starts inside a range and runs past its end
    empty,         // a length of zero, or one that wraps the address space
    not_memory,    // a host view or backing asked of a device range
    no_backing,    // a backing asked of memory that has none
    bad_width,     // a width other than 1, 2, 4, 8
    misaligned,    // a register access not aligned to its width
};
struct Error {
    Fault fault;
    Address address;
    uint64_t length;
    std::string owner;  // of the range involved, empty when there is none
    std::string text;   // the line written to stderr
};
// The failures recorded since the last call, oldest first; clears the record.
std::vector<Error> take_errors();
size_t error_count();

// ---- Inspection ----------------------------------------------------------
struct RangeInfo {
    Address base;
    uint64_t length;
    bool device;
    std::string owner;
};
// The live ranges, in address order.
std::vector<RangeInfo> ranges();

}  // namespace sim::phys
