// The machine's physical address space: translation inside live ranges, loud
// failures outside them, device ranges reaching their models, the allocator
// of addresses, and lookups while the map changes.
#include "sim/common/phys_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sim/common/phys_memory_check.h"

namespace {

namespace phys = sim::phys;
using phys::Fault;

// Host memory behind a range, filled with a pattern of its offsets.
struct Block {
    explicit Block(size_t length) : bytes(length) {
        for (size_t i = 0; i < length; ++i) {
            bytes[i] = static_cast<unsigned char>(i * 7 + 1);
        }
    }
    std::vector<unsigned char> bytes;
};

// Records every register access and answers reads with offset + width.
class RecordingDevice : public phys::Device {
  public:
    struct Access {
        bool write;
        uint64_t offset;
        unsigned width;
        uint64_t value;
        bool operator==(const Access&) const = default;
    };
    uint64_t read(uint64_t offset, unsigned width) override {
        std::lock_guard lock(mutex);
        accesses.push_back({false, offset, width, 0});
        return 0x1000 + offset + width;
    }
    void write(uint64_t offset, unsigned width, uint64_t value) override {
        std::lock_guard lock(mutex);
        accesses.push_back({true, offset, width, value});
    }
    std::mutex mutex;
    std::vector<Access> accesses;
};

// The one failure recorded since the last take, which must exist.
phys::Error only_error() {
    auto errors = phys::take_errors();
    EXPECT_EQ(errors.size(), 1u);
    return errors.empty() ? phys::Error{} : errors[0];
}

TEST(PhysicalMemory, FirstAndLastByteOfEveryRangeTranslate) {
    Block one(4096), odd(3 * 4096 + 123), big(64 * 4096);
    std::vector<phys::Registration> live;
    for (Block* b : {&one, &odd, &big}) {
        const phys::Address base = phys::allocate(b->bytes.size());
        live.push_back(phys::add_memory(base, b->bytes.size(), b->bytes.data(), "block"));
    }
    auto device = std::make_shared<RecordingDevice>();
    live.push_back(phys::add_device(phys::allocate(4096), 4096, device, "registers"));

    const auto ranges = phys::ranges();
    ASSERT_EQ(ranges.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        const phys::RangeInfo& r = ranges[i];
        auto* host = static_cast<unsigned char*>(phys::translate(r.base, r.length));
        ASSERT_NE(host, nullptr) << i;
        EXPECT_EQ(phys::translate(r.base, 1), host) << i;
        EXPECT_EQ(phys::translate(r.base + r.length - 1, 1), host + r.length - 1) << i;
        // Loads and stores go to the same bytes.
        EXPECT_EQ(phys::read(r.base + r.length - 1, 1), host[r.length - 1]) << i;
        ASSERT_TRUE(phys::write(r.base, 1, 0xAB)) << i;
        EXPECT_EQ(host[0], 0xAB) << i;
        ASSERT_TRUE(phys::write(r.base + r.length - 8, 8, 0x0102030405060708ULL)) << i;
        uint64_t last = 0;
        std::memcpy(&last, host + r.length - 8, 8);
        EXPECT_EQ(last, 0x0102030405060708ULL) << i;
    }
    EXPECT_TRUE(ranges[3].device);
    EXPECT_EQ(phys::read(ranges[3].base, 4), 0x1000u + 4);
    EXPECT_EQ(phys::read(ranges[3].base + 4092, 4), 0x1000u + 4092 + 4);
    EXPECT_EQ(phys::error_count(), 0u);
}

TEST(PhysicalMemory, AnythingOutsideALiveRangeFailsLoudly) {
    Block memory(2 * 4096), shared(4096), freed(4096);
    const phys::Address base = phys::allocate(memory.bytes.size());
    const phys::Registration live =
        phys::add_memory(base, memory.bytes.size(), memory.bytes.data(), "live memory");
    const phys::Address shared_base = phys::allocate(4096);
    const phys::Registration with_backing = phys::add_memory(
        shared_base, 4096, shared.bytes.data(), "shared memory", phys::SharedBacking{7, 8192});
    const phys::Address freed_base = phys::allocate(4096);
    phys::Registration gone = phys::add_memory(freed_base, 4096, freed.bytes.data(), "gone memory");
    gone.release();
    const phys::Address device_base = phys::allocate(4096);
    const phys::Registration device = phys::add_device(
        device_base, 4096, std::make_shared<RecordingDevice>(), "device registers");
    const uint64_t end = base + memory.bytes.size();

    const struct Case {
        const char* what;
        phys::Address address;
        uint64_t length;
        Fault fault;
        const char* owner;
    } cases[] = {
        {"one past the end", end, 1, Fault::unregistered, ""},
        {"last byte and one more", end - 1, 2, Fault::past_end, "live memory"},
        {"whole range and one more", base, memory.bytes.size() + 1, Fault::past_end,
         "live memory"},
        {"one before the start", base - 1, 1, Fault::unregistered, ""},
        {"never handed out", phys::kAddressLimit + 4096, 1, Fault::unregistered, ""},
        {"a host pointer", reinterpret_cast<phys::Address>(memory.bytes.data()), 1,
         Fault::unregistered, ""},
        {"first byte of a freed range", freed_base, 1, Fault::freed, "gone memory"},
        {"last byte of a freed range", freed_base + 4095, 1, Fault::freed, "gone memory"},
        {"nothing", base, 0, Fault::empty, ""},
        {"wrapping", base, ~0ULL, Fault::empty, ""},
        {"device registers", device_base, 4, Fault::not_memory, "device registers"},
    };
    phys::take_errors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(phys::translate(c.address, c.length), nullptr);
        const phys::Error error = only_error();
        EXPECT_EQ(error.fault, c.fault);
        EXPECT_EQ(error.address, c.address);
        EXPECT_EQ(error.length, c.length);
        EXPECT_EQ(error.owner, c.owner);
        EXPECT_NE(error.text.find("failed"), std::string::npos);
    }

    // Loads and stores fail the same way and touch nothing.
    EXPECT_EQ(phys::read(end, 1), std::nullopt);
    EXPECT_EQ(only_error().fault, Fault::unregistered);
    EXPECT_FALSE(phys::write(end - 4, 8, 0));
    EXPECT_EQ(only_error().fault, Fault::past_end);
    EXPECT_FALSE(phys::write(freed_base, 1, 0));
    EXPECT_EQ(only_error().fault, Fault::freed);
    EXPECT_EQ(freed.bytes[0], Block(1).bytes[0]);

    // A backing is where the memory has one, offset like the address.
    const auto backing = phys::backing(shared_base + 100, 10);
    ASSERT_TRUE(backing);
    EXPECT_EQ(backing->fd, 7);
    EXPECT_EQ(backing->offset, 8192u + 100);
    EXPECT_EQ(phys::backing(base, 10), std::nullopt);
    EXPECT_EQ(only_error().fault, Fault::no_backing);
    EXPECT_EQ(phys::backing(shared_base + 4000, 100), std::nullopt);
    EXPECT_EQ(only_error().fault, Fault::past_end);
}

TEST(PhysicalMemory, DeviceRangeAccessReachesItsModel) {
    auto model = std::make_shared<RecordingDevice>();
    const phys::Address base = phys::allocate(0x2000);
    phys::Registration registers = phys::add_device(base, 0x2000, model, "doorbells");
    using Access = RecordingDevice::Access;
    std::vector<Access> expected;
    for (unsigned width : {1u, 2u, 4u, 8u}) {
        const uint64_t offset = 0x1000 + width * 8;
        ASSERT_TRUE(phys::write(base + offset, width, 0x55 + width)) << width;
        EXPECT_EQ(phys::read(base + offset, width), 0x1000 + offset + width) << width;
        expected.push_back({true, offset, width, 0x55 + width});
        expected.push_back({false, offset, width, 0});
    }
    ASSERT_TRUE(phys::write(base + 0x1FF8, 8, 1));  // the last register
    expected.push_back({true, 0x1FF8, 8, 1});
    EXPECT_EQ(model->accesses, expected);

    // Accesses that are not register accesses of the range reach nothing.
    const struct {
        const char* what;
        phys::Address address;
        unsigned width;
        Fault fault;
    } refused[] = {
        {"width 3", base, 3, Fault::bad_width},
        {"width 16", base, 16, Fault::bad_width},
        {"width 0", base, 0, Fault::bad_width},
        {"misaligned", base + 2, 4, Fault::misaligned},
        {"misaligned 8", base + 4, 8, Fault::misaligned},
        {"past the end", base + 0x1FFC, 8, Fault::past_end},
        {"one past the end", base + 0x2000, 4, Fault::unregistered},
    };
    phys::take_errors();
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(phys::write(c.address, c.width, 1));
        EXPECT_EQ(only_error().fault, c.fault);
        EXPECT_EQ(phys::read(c.address, c.width), std::nullopt);
        EXPECT_EQ(only_error().fault, c.fault);
    }
    EXPECT_EQ(model->accesses, expected);

    // Once released, the model is reached no more.
    registers.release();
    EXPECT_FALSE(phys::write(base, 4, 1));
    EXPECT_EQ(only_error().fault, Fault::freed);
    EXPECT_EQ(model->accesses, expected);
    // A driver's access of a function pulled from the bus is no failure;
    // one where no range ever was still is.
    EXPECT_EQ(phys::bus_read(base, 4), std::nullopt);
    EXPECT_FALSE(phys::bus_write(base, 4, 1));
    EXPECT_EQ(phys::error_count(), 0u);
    EXPECT_EQ(model->accesses, expected);
    EXPECT_EQ(phys::bus_read(base + 0x100000000ull, 4), std::nullopt);
    EXPECT_EQ(only_error().fault, Fault::unregistered);
}

TEST(PhysicalMemory, AllocatedRangesAreFreshAlignedAndApart) {
    const struct {
        uint64_t length;
        uint64_t alignment;
    } asks[] = {{1, 4096}, {4096, 4096}, {4097, 4096}, {0x10000, 0x10000}, {5, 1 << 20},
                {0x100000, 4096}};
    std::vector<std::pair<phys::Address, uint64_t>> given;
    for (const auto& a : asks) {
        const phys::Address base = phys::allocate(a.length, a.alignment);
        EXPECT_GE(base, phys::kFirstAddress);
        EXPECT_EQ(base % a.alignment, 0u) << a.length;
        for (const auto& [other, other_length] : given) {
            // Apart by at least one page that nobody gets.
            EXPECT_TRUE(base >= other + other_length + phys::kPageSize ||
                        other >= base + a.length + phys::kPageSize)
                << std::hex << base << " " << other;
        }
        given.emplace_back(base, (a.length + 4095) / 4096 * 4096);
    }
    EXPECT_THROW((void)phys::allocate(0), std::invalid_argument);
    EXPECT_THROW((void)phys::allocate(4096, 2048), std::invalid_argument);
    EXPECT_THROW((void)phys::allocate(4096, 3 * 4096), std::invalid_argument);
    EXPECT_THROW((void)phys::allocate(phys::kAddressLimit), std::length_error);
}

TEST(PhysicalMemory, OverlappingOrEmptyRegistrationIsRefused) {
    Block memory(3 * 4096);
    const phys::Address base = phys::allocate(memory.bytes.size());
    phys::Registration middle =
        phys::add_memory(base + 4096, 4096, memory.bytes.data() + 4096, "middle");
    const struct {
        phys::Address base;
        uint64_t length;
    } overlapping[] = {{base + 4096, 4096}, {base, 4097}, {base + 8191, 1}, {base, 3 * 4096}};
    for (const auto& o : overlapping) {
        EXPECT_THROW((void)phys::add_memory(o.base, o.length, memory.bytes.data(), "other"),
                     std::logic_error)
            << std::hex << o.base;
    }
    EXPECT_THROW((void)phys::add_memory(base, 0, memory.bytes.data(), "empty"), std::logic_error);
    EXPECT_THROW((void)phys::add_memory(base, 4096, nullptr, "no memory"), std::logic_error);
    EXPECT_THROW((void)phys::add_device(base, 4096, nullptr, "no model"), std::logic_error);
    // Neighbours that only touch are fine; a moved registration still frees
    // its range once.
    phys::Registration before = phys::add_memory(base, 4096, memory.bytes.data(), "before");
    phys::Registration moved = std::move(before);
    EXPECT_FALSE(before);
    EXPECT_EQ(phys::ranges().size(), 2u);
    moved = phys::Registration();
    EXPECT_EQ(phys::ranges().size(), 1u);
    EXPECT_EQ(phys::error_count(), 0u);
}

// Blocks inside a register write until the test lets it go.
class GateDevice : public phys::Device {
  public:
    uint64_t read(uint64_t, unsigned) override { return 0; }
    void write(uint64_t, unsigned, uint64_t) override {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool open = false;
};

TEST(PhysicalMemory, AReleaseDuringAnAccessKeepsTheModelUntilTheAccessEnds) {
    auto model = std::make_shared<GateDevice>();
    std::weak_ptr<GateDevice> watch = model;
    const phys::Address base = phys::allocate(4096);
    phys::Registration registers = phys::add_device(base, 4096, model, "gate");
    GateDevice* gate = model.get();
    model.reset();
    std::thread access([&] { EXPECT_TRUE(phys::write(base, 4, 1)); });
    {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->inside; });
    }
    registers.release();  // returns while the access is in flight
    EXPECT_FALSE(watch.expired());
    EXPECT_FALSE(phys::write(base, 4, 2));
    EXPECT_EQ(only_error().fault, Fault::freed);
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    access.join();
    EXPECT_TRUE(watch.expired());
}

// A model may change the map from inside an access, as a BAR moves when its
// configuration register is written.
class MovingDevice : public phys::Device {
  public:
    uint64_t read(uint64_t, unsigned) override { return moved.base(); }
    void write(uint64_t, unsigned, uint64_t value) override {
        moved = phys::Registration();
        moved = phys::add_memory(value, 4096, block.bytes.data(), "moved window");
    }
    Block block{4096};
    phys::Registration moved;
};

TEST(PhysicalMemory, AModelMayChangeTheMapFromInsideAnAccess) {
    auto model = std::make_shared<MovingDevice>();
    const phys::Address base = phys::allocate(4096);
    const phys::Registration config = phys::add_device(base, 4096, model, "configuration");
    for (int i = 0; i < 3; ++i) {
        const phys::Address window = phys::allocate(4096);
        ASSERT_TRUE(phys::write(base, 8, window));
        EXPECT_EQ(phys::read(base, 8), window);
        EXPECT_EQ(phys::translate(window, 4096), model->block.bytes.data());
    }
    model->moved.release();
}

TEST(PhysicalMemory, LookupsSucceedWhileRangesComeAndGo) {
    Block stable(16 * 4096), churn(4096);
    const phys::Address base = phys::allocate(stable.bytes.size());
    const phys::Registration live =
        phys::add_memory(base, stable.bytes.size(), stable.bytes.data(), "stable");
    std::atomic<bool> done{false};
    std::atomic<size_t> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            size_t page = static_cast<size_t>(t);
            do {
                page = (page + 5) % 16;
                const auto* host =
                    static_cast<unsigned char*>(phys::translate(base + page * 4096 + 8, 8));
                if (host != stable.bytes.data() + page * 4096 + 8) {
                    wrong.fetch_add(1);
                }
            } while (!done.load());
        });
    }
    for (int i = 0; i < 2000; ++i) {
        const phys::Address other = phys::allocate(4096);
        phys::Registration r = phys::add_memory(other, 4096, churn.bytes.data(), "churn");
        EXPECT_EQ(phys::translate(other, 4096), churn.bytes.data());
    }
    done = true;
    for (auto& r : readers) {
        r.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(phys::error_count(), 0u);
}

}  // namespace
