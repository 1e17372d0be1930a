/*
 * Keeps an ordered map of live address ranges and resolves simulated physical addresses against
 * it. A lookup finds its range through with_range under the calling thread's shared shard lock,
 * carries the result out as an Outcome, and only then records a failure or calls a device model.
 * Registering and releasing take `writer` first and the shards second, and that order must hold
 * everywhere. A released range moves to a bounded history, by which a later miss is told apart as
 * freed or unregistered. Failures collect in a list under a mutex of its own until take_errors
 * empties it.
 */
#include "sim/common/phys_memory.h"

#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in a nested #if because a preprocessor without __has_feature could not
// parse the call, even behind a defined() test in the same condition.
#define ZELKO_PHYS_STACKS 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define ZELKO_PHYS_STACKS 1
#endif
#ifdef ZELKO_PHYS_STACKS
#include <sanitizer/common_interface_defs.h>
#endif

namespace sim::phys {

// Has to stay outside the unnamed namespace: the header befriends sim::phys::RegistrationMaker,
// and a struct of that name inside the unnamed namespace would be another type, with no right to
// the private constructor.
struct RegistrationMaker {
    static Registration make(uint64_t id, Address base, uint64_t length) {
        return Registration(id, base, length);
    }
};

namespace {

// Either `host` or `device` is set, not both: add_memory and add_device each refuse a null one.
// Lookups test `device` to tell the two kinds apart.
struct Range {
    uint64_t id = 0;
    Address base = 0;
    uint64_t length = 0;
    void* host = nullptr;            // memory ranges
    std::shared_ptr<Device> device;  // device ranges
    std::optional<SharedBacking> backing;
    std::string owner;

    // Cannot wrap for a registered range, since add_range turns such ranges away before it
    // compares neighbours by their ends.
    Address end() const { return base + length; }
};

constexpr size_t kShards = 64;
struct alignas(64) Shard {
    std::shared_mutex mutex;
};
// The most recent releases, to tell a freed range from one never registered.
constexpr size_t kFreedKept = 4096;

// The whole space. Made once and never destroyed, so that an owner releasing
// its range during the program's exit still finds it.
struct Space {
    // Live ranges by base. Read under the shared side of the reader's own
    // shard; changed only with every shard held exclusively (and `writer`).
    std::map<Address, Range> ranges;
    std::array<Shard, kShards> shards;
    // Serialises changes of the table; guards the allocator and `freed`.
    std::mutex writer;
    // Starts at 1 because id 0 marks a Registration that holds nothing.
    uint64_t next_id = 1;
    // Only grows; releasing a range does not give its addresses back.
    Address next_address = kFirstAddress;
    // Oldest first. remove_range takes the device reference out of an entry before it lands here,
    // so the history keeps no model alive.
    std::deque<Range> freed;

    std::mutex errors_mutex;
    std::vector<Error> errors;
};

Space& space() {
    static Space* const s = new Space;
    return *s;
}

std::atomic<size_t> g_next_shard{0};

Shard& my_shard() {
    // Shards are dealt round robin at a thread's first lookup, so a 65th thread shares the first
    // shard again. The counter needs only distinct values, not ordering, hence relaxed.
    thread_local Shard& shard =
        space().shards[g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards];
    return shard;
}

// Every shard held exclusively: no lookup is in flight.
class AllShards {
  public:
    // Built only while `writer` is held, so two threads are never collecting shards at once. A
    // thread that still holds its own shard shared must not get here, as it would wait for itself.
    AllShards() {
        for (auto& s : space().shards) {
            s.mutex.lock();
        }
    }
    ~AllShards() {
        for (auto& s : space().shards) {
            s.mutex.unlock();
        }
    }
    AllShards(const AllShards&) = delete;
    AllShards& operator=(const AllShards&) = delete;
};

const char* fault_name(Fault fault) {
    switch (fault) {
        case Fault::unregistered:
            return "no range there";
        case Fault::freed:
            return "the range there was freed";
        case Fault::past_end:
            return "runs past the end of its range";
        case Fault::empty:
            return "empty or wrapping length";
        case Fault::not_memory:
            return "a device range has no host view";
        case Fault::no_backing:
            return "the memory has no shared backing";
        case Fault::bad_width:
            return "width is not 1, 2, 4 or 8";
        case Fault::misaligned:
            return "register access not aligned to its width";
    }
    return "unknown";
}

void record(Fault fault, Address address, uint64_t length, std::string owner,
            const char* operation) {
    // A longer message is cut at 319 characters, but Error::owner keeps the whole name. The
    // temporary string behind c_str() lives until snprintf has returned.
    char line[320];
    std::snprintf(line, sizeof(line),
                  "simulated physical memory: %s of 0x%" PRIx64 " length %" PRIu64
                  " failed: %s%s%s",
                  operation, address, length, fault_name(fault), owner.empty() ? "" : " (",
                  owner.empty() ? "" : (owner + ")").c_str());
    // Printed before the lock is taken, so slow output does not hold up other threads; under load
    // the lines may therefore appear in another order than the recorded errors.
    std::fprintf(stderr, "%s\n", line);
#ifdef ZELKO_PHYS_STACKS
    // Who made the access: a failure found under load is explained by the
    // one log that shows it.
    __sanitizer_print_stack_trace();
#endif
    std::lock_guard lock(space().errors_mutex);
    space().errors.push_back(Error{fault, address, length, std::move(owner), line});
}

// Records why a lookup at `address` found no range: freed or never
// registered. Off the hot path.
// The owner of the freed range that held `address`, if one did.
std::optional<std::string> freed_owner(Address address) {
    // The caller must have left its shard by now: a thread registering a range holds `writer`
    // while it waits for every shard, and the two would block each other.
    std::lock_guard lock(space().writer);
    // Newest first, because one base can be registered and released many times and the last owner
    // is the one to name. An entry pushed out by 4096 later releases is forgotten, and its
    // addresses then count as unregistered.
    for (auto it = space().freed.rbegin(); it != space().freed.rend(); ++it) {
        if (address >= it->base && address - it->base < it->length) {
            return it->owner;
        }
    }
    return std::nullopt;
}

void record_missing(Address address, uint64_t length, const char* operation) {
    std::optional<std::string> owner = freed_owner(address);
    record(owner ? Fault::freed : Fault::unregistered, address, length,
           owner ? std::move(*owner) : std::string(), operation);
}

// Calls `use` with the live range holding `address` (null when none) while
// this thread's shard is held shared: the range cannot change meanwhile.
template <class Use>
auto with_range(Address address, Use use) {
    std::shared_lock lock(my_shard().mutex);
    // Live ranges do not overlap, so only the last one starting at or below `address` can hold it.
    // With ranges of 0x1000 bytes at 0x1000 and 0x5000, both 0x1800 and 0x3000 step back to the
    // first; 0x1800 is inside (0x800 < 0x1000) and 0x3000 is not (0x2000).
    auto it = space().ranges.upper_bound(address);
    const Range* range = nullptr;
    if (it != space().ranges.begin()) {
        --it;
        if (address - it->second.base < it->second.length) {
            range = &it->second;
        }
    }
    // The shard is still locked here, so `use` must copy out what it needs rather than keep the
    // pointer, and must not register, release or look up a range itself.
    return use(range);
}

// Needs `address` to lie inside the range, or the subtraction would wrap. Comparing with the bytes
// left avoids a sum that could overflow: offset 0xF0 in a range of 0x100 leaves 16, so 16 bytes
// fit and 17 do not.
bool fits(const Range& range, Address address, uint64_t length) {
    return length <= range.length - (address - range.base);
}

// The outcome of a lookup done under a shard, acted on after it is left.
struct Outcome {
    // False when no live range holds the address; whether it was freed is then worked out by
    // record_missing, and `fault` stays unset.
    bool found = false;
    std::optional<Fault> fault;
    std::string owner;  // filled for a fault
};

// Copies the owner's name, since the range may be gone once the shard is left.
Outcome fail(Fault fault, const Range& range) {
    return Outcome{true, fault, range.owner};
}

void report(const Outcome& outcome, Address address, uint64_t length, const char* operation) {
    if (!outcome.found) {
        record_missing(address, length, operation);
    } else if (outcome.fault) {
        record(*outcome.fault, address, length, outcome.owner, operation);
    }
}

bool valid_width(unsigned width) {
    return width == 1 || width == 2 || width == 4 || width == 8;
}

// A run ending exactly at the top of the 64-bit space counts as wrapping too: 0xFFFFFFFFFFFFF000
// plus 0x1000 gives 0.
bool wraps(Address address, uint64_t length) {
    return length == 0 || address + length < address;
}

Registration add_range(Range range) {
    if (wraps(range.base, range.length)) {
        throw std::logic_error("physical range of " + range.owner + ": empty or wrapping");
    }
    std::lock_guard writer(space().writer);
    // The table is sorted and free of overlaps, so checking the two neighbours is enough. With
    // [0x1000, 0x3000) live, a new base of 0x2000 finds no later range but fails on the earlier
    // one, which ends at 0x3000. Ranges that merely touch are accepted.
    auto next = space().ranges.lower_bound(range.base);
    if (next != space().ranges.end() && next->second.base < range.end()) {
        throw std::logic_error("physical range of " + range.owner + " overlaps one of " +
                               next->second.owner);
    }
    if (next != space().ranges.begin() && std::prev(next)->second.end() > range.base) {
        throw std::logic_error("physical range of " + range.owner + " overlaps one of " +
                               std::prev(next)->second.owner);
    }
    range.id = space().next_id++;
    // Copied out first, as `range` is moved into the table below.
    const uint64_t id = range.id;
    const Address base = range.base;
    const uint64_t length = range.length;
    {
        // The overlap search needs only `writer`; the shards are held for the insertion alone, to
        // stop lookups as briefly as possible.
        AllShards all;
        space().ranges.emplace(base, std::move(range));
    }
    return RegistrationMaker::make(id, base, length);
}

void remove_range(uint64_t id, Address base) {
    // Declared ahead of the lock so that it is destroyed after it. A model's destructor may
    // release Registrations of its own, which would deadlock on `writer` if it ran in here.
    std::shared_ptr<Device> last_reference;  // dropped after every lock is left
    std::lock_guard writer(space().writer);
    auto it = space().ranges.find(base);
    // The base alone does not identify a registration, as it can be used again after a release;
    // the id keeps a later range at the same base from being removed.
    if (it == space().ranges.end() || it->second.id != id) {
        return;
    }
    Range gone;
    {
        AllShards all;
        gone = std::move(it->second);
        space().ranges.erase(it);
    }
    last_reference = std::move(gone.device);
    space().freed.push_back(std::move(gone));
    if (space().freed.size() > kFreedKept) {
        space().freed.pop_front();
    }
}

}  // namespace

// A moved-from object keeps its base and length; the zero id alone makes its destructor release
// nothing.
Registration::Registration(Registration&& other) noexcept
    : id_(other.id_), base_(other.base_), length_(other.length_) {
    other.id_ = 0;
}

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // The range held so far is freed before the other is taken over. Without the self test, a
        // self-move would free the range it should keep.
        release();
        id_ = other.id_;
        base_ = other.base_;
        length_ = other.length_;
        other.id_ = 0;
    }
    return *this;
}

Registration::~Registration() {
    release();
}

void Registration::release() {
    if (id_ != 0) {
        remove_range(id_, base_);
        id_ = 0;
    }
}

// Only reserves addresses: lookups there fail until add_memory or add_device registers a range.
Address allocate(uint64_t length, uint64_t alignment) {
    if (length == 0 || alignment < kPageSize || (alignment & (alignment - 1)) != 0) {
        throw std::invalid_argument("physical address space: bad length or alignment");
    }
    std::lock_guard lock(space().writer);
    // For 5000 bytes this gives 2 pages, and the next free address moves 3 pages past the base.
    const uint64_t pages = (length + kPageSize - 1) / kPageSize;
    // The mask rounds up to a multiple only for a power of two, as checked above. From
    // 0x1000003000 with alignment 0x10000 the base becomes 0x1000010000, and the addresses skipped
    // are not used later.
    const Address base = (space().next_address + alignment - 1) & ~(alignment - 1);
    // The first test catches a rounding that wrapped to a small number. The last uses `>=` so that
    // the guard page also fits below the limit.
    if (base < space().next_address || base >= kAddressLimit ||
        pages >= (kAddressLimit - base) / kPageSize) {
        throw std::length_error("physical address space used up");
    }
    // One page after every range stays unhanded, so a run past the end of a
    // range meets nothing.
    space().next_address = base + (pages + 1) * kPageSize;
    return base;
}

Registration add_memory(Address base, uint64_t length, void* host, std::string owner,
                        std::optional<SharedBacking> backing) {
    if (host == nullptr) {
        throw std::logic_error("physical range of " + owner + ": no host memory");
    }
    Range range;
    range.base = base;
    range.length = length;
    range.host = host;
    range.backing = backing;
    range.owner = std::move(owner);
    return add_range(std::move(range));
}

Registration add_device(Address base, uint64_t length, std::shared_ptr<Device> model,
                        std::string owner) {
    if (model == nullptr) {
        throw std::logic_error("physical range of " + owner + ": no device model");
    }
    Range range;
    range.base = base;
    range.length = length;
    range.device = std::move(model);
    range.owner = std::move(owner);
    return add_range(std::move(range));
}

void* translate(Address address, uint64_t length) {
    if (wraps(address, length)) {
        record(Fault::empty, address, length, {}, "translation");
        return nullptr;
    }
    void* host = nullptr;
    const Outcome outcome = with_range(address, [&](const Range* r) {
        if (r == nullptr) {
            return Outcome{};
        }
        // Tested before the length, so a device range is reported as not_memory even when the
        // request also runs past its end.
        if (r->device) {
            return fail(Fault::not_memory, *r);
        }
        if (!fits(*r, address, length)) {
            return fail(Fault::past_end, *r);
        }
        host = static_cast<unsigned char*>(r->host) + (address - r->base);
        return Outcome{true, std::nullopt, {}};
    });
    report(outcome, address, length, "translation");
    return host;
}

std::optional<SharedBacking> backing(Address address, uint64_t length) {
    if (wraps(address, length)) {
        record(Fault::empty, address, length, {}, "backing lookup");
        return std::nullopt;
    }
    std::optional<SharedBacking> result;
    const Outcome outcome = with_range(address, [&](const Range* r) {
        if (r == nullptr) {
            return Outcome{};
        }
        if (r->device) {
            return fail(Fault::not_memory, *r);
        }
        if (!fits(*r, address, length)) {
            return fail(Fault::past_end, *r);
        }
        if (!r->backing) {
            return fail(Fault::no_backing, *r);
        }
        // An address 0x200 into a range backed at offset 0x10000 gives 0x10200. The descriptor is
        // not duplicated, so it is usable only while the owner keeps it open.
        result = SharedBacking{r->backing->fd, r->backing->offset + (address - r->base)};
        return Outcome{true, std::nullopt, {}};
    });
    report(outcome, address, length, "backing lookup");
    return result;
}

namespace {

// Checks an access of `width` bytes at `address` and hands out either the
// host bytes (memory, used under the shard) or the device and its offset.
// `bus`: a freed range is no failure (see bus_read).
template <class OnMemory>
std::shared_ptr<Device> access(Address address, unsigned width, const char* operation,
                               bool& ok, uint64_t& offset, OnMemory on_memory, bool bus = false) {
    // Callers must go by `ok`: a null return stands for a failure as well as for a finished memory
    // access. `offset` is set only when a device is returned.
    ok = false;
    if (!valid_width(width)) {
        record(Fault::bad_width, address, width, {}, operation);
        return nullptr;
    }
    if (wraps(address, width)) {
        record(Fault::empty, address, width, {}, operation);
        return nullptr;
    }
    std::shared_ptr<Device> device;
    const Outcome outcome = with_range(address, [&](const Range* r) {
        if (r == nullptr) {
            return Outcome{};
        }
        if (!fits(*r, address, width)) {
            return fail(Fault::past_end, *r);
        }
        if (r->device) {
            // Tests the offset the model will see, not the address: 4 bytes at offset 6 fail (6 %
            // 4 is 2). Memory ranges accept any alignment.
            if ((address - r->base) % width != 0) {
                return fail(Fault::misaligned, *r);
            }
            device = r->device;
            offset = address - r->base;
        } else {
            on_memory(static_cast<unsigned char*>(r->host) + (address - r->base));
        }
        return Outcome{true, std::nullopt, {}};
    });
    // Silences just a miss in a range still in the freed history; `ok` stays false all the same.
    if (!(bus && !outcome.found && freed_owner(address))) {
        report(outcome, address, width, operation);
    }
    ok = outcome.found && !outcome.fault;
    return device;
}

// An aligned load or store of memory is one access, as on the machine, so
// that a value polled by another thread is never seen half written; it
// orders like x86 (loads acquire, stores release).
template <class T>
bool aligned(const unsigned char* bytes) {
    return reinterpret_cast<uintptr_t>(bytes) % sizeof(T) == 0;
}

// Relies on `access` having checked the width, so the default case means 1. Unaligned wider loads
// drop out of the switch to memcpy, which gives no atomicity.
uint64_t load(const unsigned char* bytes, unsigned width) {
    switch (width) {
        case 2:
            if (aligned<uint16_t>(bytes)) {
                return __atomic_load_n(reinterpret_cast<const uint16_t*>(bytes), __ATOMIC_ACQUIRE);
            }
            break;
        case 4:
            if (aligned<uint32_t>(bytes)) {
                return __atomic_load_n(reinterpret_cast<const uint32_t*>(bytes), __ATOMIC_ACQUIRE);
            }
            break;
        case 8:
            if (aligned<uint64_t>(bytes)) {
                return __atomic_load_n(reinterpret_cast<const uint64_t*>(bytes), __ATOMIC_ACQUIRE);
            }
            break;
        default:
            return __atomic_load_n(bytes, __ATOMIC_ACQUIRE);
    }
    // Zeroed because memcpy fills only the low `width` bytes on a little-endian host: bytes 34 12
    // at an odd address give 0x1234.
    uint64_t value = 0;
    std::memcpy(&value, bytes, width);
    return value;
}

// Bits above the width are dropped: 0x12345 stored with width 2 leaves 0x2345. The unaligned
// memcpy does the same, as the low bytes come first on a little-endian host.
void store(unsigned char* bytes, unsigned width, uint64_t value) {
    switch (width) {
        case 2:
            if (aligned<uint16_t>(bytes)) {
                __atomic_store_n(reinterpret_cast<uint16_t*>(bytes), static_cast<uint16_t>(value),
                                 __ATOMIC_RELEASE);
                return;
            }
            break;
        case 4:
            if (aligned<uint32_t>(bytes)) {
                __atomic_store_n(reinterpret_cast<uint32_t*>(bytes), static_cast<uint32_t>(value),
                                 __ATOMIC_RELEASE);
                return;
            }
            break;
        case 8:
            if (aligned<uint64_t>(bytes)) {
                __atomic_store_n(reinterpret_cast<uint64_t*>(bytes), value, __ATOMIC_RELEASE);
                return;
            }
            break;
        default:
            __atomic_store_n(bytes, static_cast<unsigned char>(value), __ATOMIC_RELEASE);
            return;
    }
    std::memcpy(bytes, &value, width);
}

}  // namespace

namespace {

std::optional<uint64_t> read_as(Address address, unsigned width, bool bus) {
    uint64_t value = 0;
    uint64_t offset = 0;
    bool ok = false;
    auto device = access(
        address, width, "read", ok, offset,
        [&](const unsigned char* bytes) { value = load(bytes, width); }, bus);
    if (!ok) {
        return std::nullopt;
    }
    // For memory the value was already loaded inside `access`; a model is called only here, after
    // the shard is left.
    if (device) {
        value = device->read(offset, width);
    }
    return value;
}

bool write_as(Address address, unsigned width, uint64_t value, bool bus) {
    uint64_t offset = 0;
    bool ok = false;
    auto device = access(
        address, width, "write", ok, offset,
        [&](unsigned char* bytes) { store(bytes, width, value); }, bus);
    if (ok && device) {
        device->write(offset, width, value);
    }
    return ok;
}

}  // namespace

std::optional<uint64_t> read(Address address, unsigned width) {
    return read_as(address, width, false);
}

bool write(Address address, unsigned width, uint64_t value) {
    return write_as(address, width, value, false);
}

std::optional<uint64_t> bus_read(Address address, unsigned width) {
    return read_as(address, width, true);
}

bool bus_write(Address address, unsigned width, uint64_t value) {
    return write_as(address, width, value, true);
}

std::vector<Error> take_errors() {
    std::lock_guard lock(space().errors_mutex);
    std::vector<Error> errors;
    // Taking the list and emptying it under one lock means a failure recorded meanwhile is neither
    // lost nor returned twice.
    errors.swap(space().errors);
    return errors;
}

size_t error_count() {
    std::lock_guard lock(space().errors_mutex);
    return space().errors.size();
}

std::optional<Address> physical_of(const void* host) {
    const auto* byte = static_cast<const unsigned char*>(host);
    std::shared_lock lock(my_shard().mutex);
    // The table is sorted by physical base, not by host address, so this walks it range by range.
    // Host memory registered at two bases answers with the lower one.
    for (const auto& [base, r] : space().ranges) {
        const auto* start = static_cast<const unsigned char*>(r.host);
        if (r.host != nullptr && byte >= start && byte < start + r.length) {
            return r.base + static_cast<uint64_t>(byte - start);
        }
    }
    return std::nullopt;
}

std::vector<RangeInfo> ranges() {
    // Changes need `writer` too, so it alone keeps the table still while lookups go on.
    std::lock_guard writer(space().writer);
    std::vector<RangeInfo> list;
    for (const auto& [base, r] : space().ranges) {
        list.push_back(RangeInfo{r.base, r.length, r.device != nullptr, r.owner});
    }
    return list;
}

}  // namespace sim::phys
