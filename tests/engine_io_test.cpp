// I/O through the whole simulated machine: a virtual drive's disk takes reads
// and writes, virtport puts them on the group's virtual queues, the engine on
// the simulated GPU carries them out on member drives that the service's drive
// objects brought up on zelkonvme, and the completions come back the same way.
// Everything runs by itself on the real clock: the drives' controllers notice
// the engine's doorbell stores, the kernel's DPCs and timers run on threads.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "extra_nvme.h"
#include "machine.h"
#include "raid_images.h"
#include "sim/host/machine.h"
#include "sim/win32/settings.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/storage_records.h"
#include "zelkoserver/service/process_globals.h"
#include "zelkoserver/service/shutdown_cleaner.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/nvme_pci_drive.h"
#include "zelkoserver/storage/nvme_qp_table.h"
#include "zelkoserver/storage/queue_pairs.h"

namespace zelko::e2e {
namespace {

constexpr uint32_t kGroup = 1;
constexpr uint32_t kVolume = 2;
constexpr uint64_t kOffset = 100;             // the volume's first block in the group
constexpr uint64_t kMemberBlocks = 2048;      // 8 MiB of each member in the group
constexpr uint64_t kNamespaceBytes = 1ull << 30;
constexpr uint8_t kUnitShift = 9;             // commands of up to 512 pages
constexpr uint32_t kBlock = 4096;
constexpr char kNqn[] = "nqn.2026-12.org.example:engine-io";

// Page-aligned memory of the test, as an application hands it to the disk.
struct Buffer {
    explicit Buffer(size_t bytes)
        : data(static_cast<uint8_t*>(std::aligned_alloc(kBlock, (bytes + kBlock - 1) / kBlock * kBlock))) {}
    ~Buffer() { std::free(data); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    uint8_t* data;
};

struct Level {
    uint16_t mode;
    uint32_t n;
};
void PrintTo(const Level& level, std::ostream* out) {
    *out << "mode " << level.mode << " on " << level.n;
}

std::string level_name(const ::testing::TestParamInfo<Level>& info) {
    static const char* const names[] = {"", "Raid0", "Raid1", "Raid10", "Raid5", "Raid6"};
    return std::string(names[info.param.mode]) + "On" + std::to_string(info.param.n);
}

class EngineIoMachine : public EngineFixture {
  protected:
    EngineIoMachine() { virtual_clock_ = false; }

    void SetUp() override {
        g_singleton_mutex = &singleton_mutex_;
        g_shutdown_cleaner = cleaner_.get();
        std::filesystem::create_directories(root.path() / "c/Program Files/OrvexRAID/conf");
        sim::host::clear_machine();
        sim::win32::reset_settings();
        // Room in the kernel pool for virtport's bounce pages of the largest
        // write to a redundant volume (512 pages) and its list page.
        set_dma_nodes({0, 1}, 1024);
        ASSERT_NO_FATAL_FAILURE(EngineFixture::SetUp());
        use_kernel_threads();
        ASSERT_TRUE(ZelkoEventDB::get_instance()) << log.dump();
        led_ = ZelkoLedManager::get_instance(handle_);
    }

    void TearDown() override {
        if (disk_ != INVALID_HANDLE_VALUE) {
            CloseHandle(disk_);
        }
        // The kernels stop before the drives and their controllers go.
        stop_gpu_thread();
        drives_.clear();
        led_.reset();
        for (const auto& placement : extra_) {
            placement->remove();
        }
        extra_.clear();
        if (machine_) {
            for (const auto& placement : machine_->nvme_controllers) {
                placement->remove();
            }
            machine_.reset();
        }
        use_kernel_threads(false);
        EngineFixture::TearDown();
        set_dma_nodes({0, 1}, 256);
        sim::host::clear_machine();
        g_shutdown_cleaner = nullptr;
        cleaner_.reset();
        ZelkoEventDB::reset_instance();
        g_singleton_mutex = nullptr;
    }

    // The built-in machine's four NVMe drives, small, with LBAs of 4096 and
    // 512 bytes by turns, and controllers that watch their doorbells.
    void install_devices() override {
        auto description = sim::host::default_machine();
        description.virtport.reset();  // the fixture started the adapter
        for (size_t i = 0; i < description.nvme_controllers.size(); ++i) {
            configure(description.nvme_controllers[i].controller,
                      description.nvme_controllers[i].placement.registers, i);
        }
        machine_ = sim::host::install_machine(description);
        gpu_machine = machine_->gpus;
    }

    static void configure(sim::host::NvmeControllerConfig& controller,
                          sim::host::NvmeRegisterConfig& registers, size_t i) {
        controller.namespaces[0].size_bytes = kNamespaceBytes;
        controller.namespaces[0].lba_shift = i % 2 == 0 ? 12 : 9;
        registers.watch_doorbells = true;
    }

    // Controller i of the machine; those past the built-in four are added
    // without a slot.
    sim::host::NvmeController& controller(uint32_t i) {
        while (machine_->nvme_controllers.size() + extra_.size() <= i) {
            const uint32_t k = static_cast<uint32_t>(machine_->nvme_controllers.size() + extra_.size());
            extra_.push_back(install_extra_nvme(
                k, [k](sim::host::NvmeControllerConfig& config,
                       sim::host::NvmeRegisterConfig& registers) { configure(config, registers, k); }));
        }
        return i < machine_->nvme_controllers.size()
                   ? *machine_->nvme_controllers[i]->controller()
                   : *extra_[i - machine_->nvme_controllers.size()]->controller();
    }

    // Member drive i as the service brings it up: bound to zelkonvme, online
    // in the group, its doorbells mapped for the GPU and its queue records
    // written.
    NVMePCIDrive& bring_up(uint32_t i) {
        controller(i);
        zkapi::PhysicalDriveConfig config;
        config.set_pd_id(static_cast<int32_t>(i));
        config.set_dg_id(static_cast<int32_t>(kGroup));
        config.set_guid(sim_nvme_nqn(i));
        config.set_flags(zkapi::PDF_USED);
        config.set_rebuild_pos(~0ull);
        config.set_pd_type(zkapi::PDT_NVME_PCI);
        config.set_timeout_ms(5000);
        auto drive = std::dynamic_pointer_cast<NVMePCIDrive>(
            create_physical_drive(handle_, dma, gpu, led_, &page(), config));
        EXPECT_TRUE(drive) << log.dump();
        drives_.push_back(drive);
        EXPECT_EQ(drive->state, zkapi::PDS_ONLINE) << debug_output();
        // The engine's queues are qids 2-5 after the notification queue.
        EXPECT_GE(drive->nrq, 4);
        drive->setup_doorbell_forwarding();
        std::set<int> indices;
        drive->reset_qps(indices);
        records_changed(indices);
        return *drive;
    }

    // Group kGroup of `mode` on n new members, its virtual queues set up on
    // both sides, the kernels running, and a volume at kOffset to the
    // group's end whose disk the test holds open.
    void make_group(uint16_t mode, uint32_t n) {
        mode_ = mode;
        n_ = n;
        per_row_ = data_members(mode, n);
        block_num_ = mode == kRaid10 ? n * (kMemberBlocks / 2) : per_row_ * kMemberBlocks;
        DgCreateParams params{};
        params.dg_id = kGroup;
        params.block_num = block_num_;
        params.parity_count = mode == kRaid5 ? 1 : mode == kRaid6 ? 2 : 0;
        params.member_count = static_cast<uint8_t>(n);
        // A degraded state word keeps virtport's direct reads off: every
        // read goes through the engine.
        params.state_word = 2;
        params.mode = mode;
        std::vector<MemberSlot> slots;
        for (uint32_t i = 0; i < n; ++i) {
            NVMePCIDrive& drive = bring_up(i);
            params.members[i] = static_cast<uint32_t>(drive.pd_qp_id) << 16 | 1u;
            MemberSlot slot{static_cast<uint8_t>(drive.pd_qp_id)};
            slot.queue_exponent = static_cast<uint8_t>(drive.qlen);
            slot.lba_shift = static_cast<uint8_t>(drive.lba_shift);
            slot.nsid = drive.namespace_id();
            slots.push_back(slot);
            lba_shifts_.push_back(drive.lba_shift);
        }
        std::set<int> indices;
        setup_dg_queue_pairs(static_cast<int>(kGroup), *dma, nvme_qp_table().records, indices);
        records_changed(indices);
        ASSERT_EQ(ioctl_dg_create(handle_, params), 0) << debug_output();
        stage_group(kGroup, mode, block_num_, slots);
        start_gpu_thread();
        kick();

        VdCreateParams volume{};
        volume.block_offset = kOffset;
        volume.block_num = volume_blocks();
        volume.dg_id = kGroup;
        volume.vd_id = kVolume;
        std::memcpy(volume.nqn, kNqn, sizeof kNqn - 1);
        std::memcpy(volume.model, "VIRTUAL MODEL", 13);
        std::memcpy(volume.serial, "SERIAL-0001", 11);
        std::memcpy(volume.fw_rev, "FW01", 4);
        volume.unit_shift = kUnitShift;
        volume.redundant = mode == kRaid0 ? 0 : 1;
        ASSERT_EQ(ioctl_vd_create(handle_, &volume), 0) << debug_output();
        std::string path;
        ASSERT_TRUE(eventually([&] { return get_own_disk_path_by_wwid(kNqn, path) == 0; }))
            << debug_output();
        disk_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(disk_, INVALID_HANDLE_VALUE);
    }

    uint64_t volume_blocks() const { return block_num_ - kOffset; }

    // Member slot `slot` is lost: failed as the service publishes a failed
    // drive (state 3 in its IPC entry), or its controller left the bus and
    // the drive is published missing (6).
    void lose(uint32_t slot, bool vanish) {
        if (vanish) {
            controller(slot).vanish();
        }
        ipc_store(page().pd_state[drives_[slot]->pd_qp_id], vanish ? 6u : 3u);
    }

    // Every member not in `lost` holds, for the group blocks [first, first +
    // blocks) written with pattern b (whole rows), what the layout puts there:
    // each copy, and for RAID5/6 the parity of the rows.
    void expect_images(uint64_t first, uint32_t blocks, const std::set<uint32_t>& lost) {
        std::vector<uint8_t> block(kBlock);
        std::vector<uint8_t> expected(kBlock);
        if (mode_ == kRaid5 || mode_ == kRaid6) {
            for (uint64_t r = first / per_row_; r < (first + blocks) / per_row_; ++r) {
                const auto column = parity_row(mode_, n_, block_num_, r);
                ASSERT_EQ(column.size(), n_);
                for (uint32_t c = 0; c < n_; ++c) {
                    if (lost.count(c) != 0) continue;
                    ASSERT_NO_FATAL_FAILURE(read_member(c, r, block.data()));
                    ASSERT_EQ(block, column[c]) << "row " << r << " on member " << c;
                }
            }
            return;
        }
        for (uint64_t b = first; b < first + blocks; ++b) {
            fill(expected.data(), b);
            for (const auto& [slot, member_block] : places(mode_, n_, block_num_, b)) {
                if (lost.count(slot) != 0) continue;
                ASSERT_NO_FATAL_FAILURE(read_member(slot, member_block, block.data()));
                ASSERT_EQ(block, expected) << "group block " << b << " on member " << slot
                                           << " block " << member_block;
            }
        }
    }

    bool transfer(bool write, uint64_t block, uint8_t* data, uint32_t blocks) {
        const bool ok = try_transfer(write, block, data, blocks);
        EXPECT_TRUE(ok) << (write ? "write" : "read") << " of " << blocks << " at " << block;
        return ok;
    }
    // The same where a failure is a possible answer: true when all of it moved.
    bool try_transfer(bool write, uint64_t block, uint8_t* data, uint32_t blocks) {
        const uint64_t offset = block * kBlock;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD moved = 0;
        const DWORD bytes = blocks * kBlock;
        const BOOL ok = write ? WriteFile(disk_, data, bytes, &moved, &at)
                              : ReadFile(disk_, data, bytes, &moved, &at);
        return ok != 0 && moved == bytes;
    }

    // Group block b's 4 KiB on member slot `slot`, block `member_block`.
    void read_member(uint32_t slot, uint64_t member_block, uint8_t* out) {
        const uint32_t shift = 12 - static_cast<uint32_t>(lba_shifts_[slot]);
        ASSERT_EQ(controller(slot).read(1, member_block << shift, 1u << shift, out),
                  sim::host::NvmeStatus::Success);
    }
    void write_member(uint32_t slot, uint64_t member_block, const uint8_t* data) {
        const uint32_t shift = 12 - static_cast<uint32_t>(lba_shifts_[slot]);
        ASSERT_EQ(controller(slot).write(1, member_block << shift, 1u << shift, data),
                  sim::host::NvmeStatus::Success);
    }

    // Volume starts that reach the walk's edges: at a row start, one block
    // into a row, and ending at the volume's (and the group's) last block.
    std::vector<uint64_t> starts(uint32_t pages) const {
        const uint64_t row_start = (kOffset / per_row_ + 7) * per_row_ - kOffset;
        return {row_start, row_start + 1, volume_blocks() - pages};
    }

    std::recursive_mutex singleton_mutex_;
    std::unique_ptr<ShutdownCleaner> cleaner_ = std::make_unique<ShutdownCleaner>();
    std::shared_ptr<sim::host::Machine> machine_;
    std::vector<std::shared_ptr<sim::host::NvmePlacement>> extra_;
    std::shared_ptr<ZelkoLedManager> led_;
    std::vector<std::shared_ptr<NVMePCIDrive>> drives_;
    std::vector<int32_t> lba_shifts_;
    HANDLE disk_ = INVALID_HANDLE_VALUE;
    uint16_t mode_ = 0;
    uint32_t n_ = 0;
    uint32_t per_row_ = 1;
    uint64_t block_num_ = 0;
};

constexpr uint32_t kPages[] = {1, 2, 3, 32, 33, 512};

// RAID 0/1/10: what is written through the disk reads back, and every copy
// of every block sits where the layout puts it on the members.
class EngineIoRoundTrip : public EngineIoMachine, public ::testing::WithParamInterface<Level> {};

TEST_P(EngineIoRoundTrip, DataReadsBackAndEveryCopyLandsOnItsMember) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    uint64_t seed = 1;
    std::vector<uint8_t> block(kBlock);
    for (uint32_t pages : kPages) {
        for (uint64_t start : starts(pages)) {
            SCOPED_TRACE(::testing::Message() << pages << " pages at volume block " << start);
            Buffer out(pages * kBlock);
            Buffer in(pages * kBlock);
            for (uint32_t i = 0; i < pages; ++i) {
                fill(out.data + i * kBlock, seed * 1000 + i);
            }
            ++seed;
            ASSERT_TRUE(transfer(true, start, out.data, pages));
            std::memset(in.data, 0, pages * kBlock);
            ASSERT_TRUE(transfer(false, start, in.data, pages));
            EXPECT_EQ(std::memcmp(in.data, out.data, pages * kBlock), 0);
            for (uint32_t i = 0; i < pages; ++i) {
                const uint64_t b = kOffset + start + i;
                for (const auto& [slot, member_block] : places(mode_, n_, block_num_, b)) {
                    read_member(slot, member_block, block.data());
                    ASSERT_EQ(std::memcmp(block.data(), out.data + i * kBlock, kBlock), 0)
                        << "group block " << b << " on member " << slot << " block "
                        << member_block;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, EngineIoRoundTrip,
                         ::testing::Values(Level{kRaid0, 1}, Level{kRaid0, 3}, Level{kRaid1, 2},
                                           Level{kRaid1, 3}, Level{kRaid10, 4},
                                           Level{kRaid10, 6}),
                         level_name);

// RAID 5/6: member images written with the parity library read back through
// the disk.
class EngineIoParityRead : public EngineIoMachine, public ::testing::WithParamInterface<Level> {};

TEST_P(EngineIoParityRead, ReadsTakeTheDataColumnsOfParityImages) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    std::set<uint64_t> rows;
    for (uint32_t pages : kPages) {
        for (uint64_t start : starts(pages)) {
            for (uint64_t b = kOffset + start; b < kOffset + start + pages; ++b) {
                rows.insert(b / per_row_);
            }
        }
    }
    for (uint64_t r : rows) {
        const auto column = parity_row(mode_, n_, block_num_, r);
        ASSERT_EQ(column.size(), n_);
        for (uint32_t c = 0; c < n_; ++c) {
            ASSERT_NO_FATAL_FAILURE(write_member(c, r, column[c].data()));
        }
    }
    std::vector<uint8_t> expected(kBlock);
    for (uint32_t pages : kPages) {
        for (uint64_t start : starts(pages)) {
            SCOPED_TRACE(::testing::Message() << pages << " pages at volume block " << start);
            Buffer in(pages * kBlock);
            ASSERT_TRUE(transfer(false, start, in.data, pages));
            for (uint32_t i = 0; i < pages; ++i) {
                fill(expected.data(), kOffset + start + i);
                ASSERT_EQ(std::memcmp(expected.data(), in.data + i * kBlock, kBlock), 0)
                    << "volume block " << start + i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, EngineIoParityRead,
                         ::testing::Values(Level{kRaid5, 3}, Level{kRaid5, 5}, Level{kRaid6, 4},
                                           Level{kRaid6, 6}),
                         level_name);

// With virtport's poll timers stopped, completions still arrive once the
// members' driver knows their group: the engine's notification read ends on
// a member's qid 1, zelkonvme's interrupt hands its CID to virtport for that
// group, and virtport polls the virtual queues it names.
class EngineIoNotifications : public EngineIoMachine {};

TEST_F(EngineIoNotifications, CompletionsArriveWithThePollTimersStoppedOnceTheDriverKnowsTheGroup) {
    ASSERT_NO_FATAL_FAILURE(make_group(kRaid1, 2));
    for (uint32_t i = 0; i < n_; ++i) {
        ASSERT_EQ(ioctl_set_dg_id(handle_, sim_nvme_nqn(i), static_cast<int32_t>(kGroup)), 0)
            << debug_output();
        EXPECT_EQ(member_dg_id(drives_[i]->pd_qp_id), static_cast<int32_t>(kGroup));
    }
    ASSERT_TRUE(stop_poll_timers());
    // Writes and reads of one page, a split command and the largest one; the
    // disk answers each before the next is sent.
    std::atomic<uint32_t> done{0};
    std::atomic<bool> intact{true};
    std::thread io([&] {
        uint64_t seed = 7;
        for (uint32_t pages : {1u, 33u, 512u}) {
            const uint64_t start = starts(pages)[1];
            Buffer out(pages * kBlock);
            Buffer in(pages * kBlock);
            for (uint32_t i = 0; i < pages; ++i) {
                fill(out.data + i * kBlock, seed * 1000 + i);
            }
            ++seed;
            if (!transfer(true, start, out.data, pages)) intact = false;
            ++done;
            if (!transfer(false, start, in.data, pages) ||
                std::memcmp(in.data, out.data, pages * kBlock) != 0) {
                intact = false;
            }
            ++done;
        }
    });
    const bool arrived = eventually([&] { return done == 6; });
    const uint32_t completed = done;
    // Whatever is left completes through the timers, so the test ends.
    restart_poll_timers();
    io.join();
    EXPECT_TRUE(arrived) << completed << " of 6 requests completed with the poll timers stopped";
    EXPECT_TRUE(intact);
}

// A group losing members: reads are rebuilt from what is left, writes land
// on what is left, and one loss beyond the redundancy refuses both.
struct Loss {
    Level level;
    std::vector<uint32_t> lost;  // within the redundancy; the first fails, the others vanish
    uint32_t one_more;           // failed too, it passes the redundancy
};
void PrintTo(const Loss& loss, std::ostream* out) {
    PrintTo(loss.level, out);
    *out << " losing " << loss.lost.size() << " then " << loss.one_more;
}

class EngineIoDegraded : public EngineIoMachine, public ::testing::WithParamInterface<Loss> {};

TEST_P(EngineIoDegraded, ReadsAreRebuiltWritesLandAndOneLossTooManyIsRefused) {
    const Loss& loss = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_group(loss.level.mode, loss.level.n));
    // 40 whole rows from the first row start in the volume.
    const uint64_t first = (kOffset + per_row_ - 1) / per_row_ * per_row_;
    const uint32_t blocks = 40 * per_row_;
    const uint64_t start = first - kOffset;
    Buffer old_data(blocks * kBlock);
    Buffer new_data(blocks * kBlock);
    Buffer in(blocks * kBlock);
    for (uint32_t i = 0; i < blocks; ++i) {
        fill(old_data.data + i * kBlock, 1000000 + first + i);
        fill(new_data.data + i * kBlock, first + i);
    }
    ASSERT_TRUE(transfer(true, start, old_data.data, blocks));

    std::set<uint32_t> lost;
    for (uint32_t slot : loss.lost) {
        lose(slot, !lost.empty());
        lost.insert(slot);
    }
    ASSERT_TRUE(transfer(false, start, in.data, blocks));
    EXPECT_EQ(std::memcmp(in.data, old_data.data, blocks * kBlock), 0) << "rebuilt reads";

    // New data in three writes: one block, then two that start and end
    // inside rows.
    const uint32_t half = blocks / 2 + 1;
    for (const auto& [from, count] :
         std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {1, half - 1}, {half, blocks - half}}) {
        ASSERT_TRUE(transfer(true, start + from, new_data.data + from * kBlock, count));
    }
    std::memset(in.data, 0, blocks * kBlock);
    ASSERT_TRUE(transfer(false, start, in.data, blocks));
    EXPECT_EQ(std::memcmp(in.data, new_data.data, blocks * kBlock), 0) << "degraded writes";
    // Writes the drive's cache took are on the members once a flush answers.
    ASSERT_TRUE(FlushFileBuffers(disk_)) << GetLastError();
    ASSERT_NO_FATAL_FAILURE(expect_images(first, blocks, lost));

    // One loss too many: the write is refused (at once, or, taken by the
    // drive's cache, at the flush after it) and nothing of it lands; the
    // read of the lost data fails.
    lose(loss.one_more, false);
    const bool written = try_transfer(true, start, old_data.data, blocks);
    EXPECT_FALSE(written && FlushFileBuffers(disk_)) << "a write past the redundancy reported done";
    EXPECT_FALSE(try_transfer(false, start, in.data, blocks));
    ASSERT_NO_FATAL_FAILURE(expect_images(first, blocks, lost));
}

INSTANTIATE_TEST_SUITE_P(
    Losses, EngineIoDegraded,
    ::testing::Values(Loss{{kRaid5, 4}, {1}, 3}, Loss{{kRaid6, 5}, {0, 3}, 2},
                      Loss{{kRaid1, 2}, {0}, 1}, Loss{{kRaid10, 4}, {0, 1}, 3}),
    [](const ::testing::TestParamInfo<Loss>& info) {
        return level_name({info.param.level, info.index});
    });

}  // namespace
}  // namespace zelko::e2e
