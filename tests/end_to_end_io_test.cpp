// Reads and writes through the whole simulated machine by both read paths: a
// virtual drive's disk, virtport, the engine on the simulated GPU or the
// direct-read path, zelkonvme and the machine's NVMe drives, brought up by the
// service's drive objects. Writes always go through the engine; each read is
// done twice, once through the engine (direct reads suspended by a group
// resume) and once straight from the members, and virtport's test counters
// show which path served it. Member media are read through each controller.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <isa-l/raid.h>

#include "engine_fixture.h"
#include "machine.h"
#include "raid_images.h"
#include "sim/host/machine.h"
#include "sim/win32/settings.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/storage_records.h"
#include "zelkoserver/platform/virtport_records.h"
#include "zelkoserver/service/process_globals.h"
#include "zelkoserver/service/shutdown_cleaner.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/nvme_pci_drive.h"
#include "zelkoserver/storage/nvme_qp_table.h"
#include "zelkoserver/storage/queue_pairs.h"

namespace zelko::e2e {
namespace {

constexpr uint32_t kGroup = 1;
constexpr uint32_t kVolume = 1;
constexpr uint64_t kOffset = 37;         // the volume's first block in the group, inside a row
constexpr uint64_t kMemberBlocks = 1024;  // 4 MiB of each member in the group
constexpr uint32_t kBlock = 4096;
constexpr char kNqn[] = "nqn.2026-12.org.example:end-to-end";

std::string sim_member_nqn(uint32_t i) {
    return "nqn.2026-01.com.zelko.sim:nvme-" + std::to_string(i);
}

// Page-aligned memory with room to start `shift` bytes in.
struct Buffer {
    Buffer(size_t bytes, size_t shift)
        : storage(static_cast<uint8_t*>(
              std::aligned_alloc(kBlock, (bytes + shift + kBlock - 1) / kBlock * kBlock))),
          data(storage + shift) {}
    ~Buffer() { std::free(storage); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    uint8_t* storage;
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

enum class Path { engine, direct };

class EndToEndIo : public EngineFixture, public ::testing::WithParamInterface<Level> {
  protected:
    EndToEndIo() { virtual_clock_ = false; }

    void SetUp() override {
        g_singleton_mutex = &singleton_mutex_;
        g_shutdown_cleaner = cleaner_.get();
        std::filesystem::create_directories(root.path() / "c/Program Files/OrvexRAID/conf");
        sim::host::clear_machine();
        sim::win32::reset_settings();
        // Room in the kernel pool for virtport's bounce pages of the largest
        // write to a redundant volume and its list page.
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

    // The built-in machine's NVMe drives, with LBAs of 4096 and 512 bytes by
    // turns, and controllers that watch their doorbells.
    void install_devices() override {
        auto description = sim::host::default_machine();
        description.virtport.reset();
        for (size_t i = 0; i < description.nvme_controllers.size(); ++i) {
            configure(description.nvme_controllers[i].controller,
                      description.nvme_controllers[i].placement.registers, i);
        }
        machine_ = sim::host::install_machine(description);
        gpu_machine = machine_->gpus;
    }

    static void configure(sim::host::NvmeControllerConfig& controller,
                          sim::host::NvmeRegisterConfig& registers, size_t i) {
        controller.namespaces[0].size_bytes = 1ull << 30;
        controller.namespaces[0].lba_shift = i % 2 == 0 ? 12 : 9;
        registers.watch_doorbells = true;
    }

    sim::host::NvmeController& controller(uint32_t i) {
        while (machine_->nvme_controllers.size() + extra_.size() <= i) {
            const uint32_t k = static_cast<uint32_t>(machine_->nvme_controllers.size() + extra_.size());
            sim::host::NvmeControllerConfig config;
            config.subsystem_nqn = sim_member_nqn(k);
            config.serial = "SIMNVMEY" + std::to_string(k);
            sim::host::NvmePlacementConfig where;
            where.address = sim::host::pci_address(0, 0x50 + k, 0, 0);
            where.first_device_number = 40 + k;
            configure(config, where.registers, k);
            extra_.push_back(std::make_shared<sim::host::NvmePlacement>(
                std::make_shared<sim::host::NvmeController>(config), where));
            extra_.back()->install();
        }
        return i < machine_->nvme_controllers.size()
                   ? *machine_->nvme_controllers[i]->controller()
                   : *extra_[i - machine_->nvme_controllers.size()]->controller();
    }

    NVMePCIDrive& bring_up(uint32_t i) {
        controller(i);
        zkapi::PhysicalDriveConfig config;
        config.set_pd_id(static_cast<int32_t>(i));
        config.set_dg_id(static_cast<int32_t>(kGroup));
        config.set_guid(sim_member_nqn(i));
        config.set_flags(zkapi::PDF_USED);
        config.set_rebuild_pos(~0ull);
        config.set_pd_type(zkapi::PDT_NVME_PCI);
        config.set_timeout_ms(5000);
        auto drive = std::dynamic_pointer_cast<NVMePCIDrive>(
            create_physical_drive(handle_, dma, gpu, led_, &page(), config));
        EXPECT_TRUE(drive) << log.dump();
        drives_.push_back(drive);
        EXPECT_EQ(drive->state, zkapi::PDS_ONLINE) << debug_output();
        drive->setup_doorbell_forwarding();
        std::set<int> indices;
        drive->reset_qps(indices);
        records_changed(indices);
        return *drive;
    }

    // Group kGroup of `mode` on n members, healthy (state word 1: direct
    // reads permitted), its queues set up on both sides and the kernels
    // running; a volume from kOffset to the group's end, its disk open.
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
        params.state_word = 1;
        params.mode = mode;
        std::vector<MemberSlot> slots;
        for (uint32_t i = 0; i < n; ++i) {
            NVMePCIDrive& drive = bring_up(i);
            params.members[i] = static_cast<uint32_t>(drive.pd_qp_id) << 16 | 1u;
            member_words_.push_back(params.members[i]);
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
        volume.block_num = block_num_ - kOffset;
        volume.dg_id = kGroup;
        volume.vd_id = kVolume;
        std::memcpy(volume.nqn, kNqn, sizeof kNqn - 1);
        std::memcpy(volume.model, "VIRTUAL MODEL", 13);
        std::memcpy(volume.serial, "SERIAL-0002", 11);
        std::memcpy(volume.fw_rev, "FW01", 4);
        volume.unit_shift = 9;
        volume.redundant = mode == kRaid0 ? 0 : 1;
        ASSERT_EQ(ioctl_vd_create(handle_, &volume), 0) << debug_output();
        std::string path;
        ASSERT_TRUE(eventually([&] { return get_own_disk_path_by_wwid(kNqn, path) == 0; }))
            << debug_output();
        disk_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(disk_, INVALID_HANDLE_VALUE);
    }

    // Reads go through `path` from now on: a resume of the healthy group
    // with direct reads suspended, or not.
    void use(Path path) {
        DgResumeParams params{};
        params.dg_id = kGroup;
        params.state_word = 1;
        params.read_only = path == Path::engine ? 1 : 0;
        for (size_t i = 0; i < member_words_.size(); ++i) {
            params.members[i] = member_words_[i];
        }
        ASSERT_EQ(ioctl_dg_resume(handle_, params), 0) << debug_output();
    }

    TestInfo counters() {
        TestInfo info{};
        EXPECT_EQ(ioctl_get_test_info(handle_, &info), 0);
        return info;
    }

    bool transfer(bool write, uint64_t volume_block, uint8_t* data, uint32_t blocks) {
        const uint64_t offset = volume_block * kBlock;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD moved = 0;
        const DWORD bytes = blocks * kBlock;
        const BOOL ok = write ? WriteFile(disk_, data, bytes, &moved, &at)
                              : ReadFile(disk_, data, bytes, &moved, &at);
        EXPECT_EQ(moved, bytes) << (write ? "write" : "read") << " of " << blocks << " at "
                                << volume_block;
        return ok != 0 && moved == bytes;
    }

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

    // Reads volume blocks [start, start + pages) through `path`, from a
    // buffer `shift` bytes past a page boundary; every block must hold
    // pattern `seed + group block`; the counters must show the path.
    void read_back(Path path, uint64_t start, uint32_t pages, size_t shift, uint64_t seed) {
        SCOPED_TRACE(::testing::Message() << (path == Path::engine ? "engine" : "direct") << " read of "
                                          << pages << " at " << start << ", shift " << shift);
        const TestInfo before = counters();
        Buffer in(pages * kBlock, shift);
        std::memset(in.data, 0, pages * kBlock);
        ASSERT_TRUE(transfer(false, start, in.data, pages));
        const TestInfo after = counters();
        const uint32_t submitted = after.counter[0] - before.counter[0];
        const uint32_t direct = after.counter[2] - before.counter[2];
        EXPECT_EQ(submitted, path == Path::engine ? 1u : 0u);
        EXPECT_EQ(direct, path == Path::direct ? 1u : 0u);
        EXPECT_EQ(after.counter[3], 0u);  // no direct read left in flight
        std::vector<uint8_t> expected(kBlock);
        for (uint32_t i = 0; i < pages; ++i) {
            fill(expected.data(), seed + kOffset + start + i);
            ASSERT_EQ(std::memcmp(in.data + size_t(i) * kBlock, expected.data(), kBlock), 0)
                << "volume block " << start + i;
        }
    }

    // Every copy of group blocks [first, first + count) written with pattern
    // `seed + b` sits where the layout puts it; the parity of every row they
    // touch agrees with the row's members.
    void expect_members(uint64_t first, uint32_t count, uint64_t seed) {
        std::vector<uint8_t> block(kBlock);
        std::vector<uint8_t> expected(kBlock);
        for (uint64_t b = first; b < first + count; ++b) {
            fill(expected.data(), seed + b);
            for (const auto& [slot, member_block] : places(mode_, n_, block_num_, b)) {
                ASSERT_NO_FATAL_FAILURE(read_member(slot, member_block, block.data()));
                ASSERT_EQ(block, expected)
                    << "group block " << b << " on member " << slot << " block " << member_block;
            }
        }
        if (mode_ != kRaid5 && mode_ != kRaid6) {
            return;
        }
        std::vector<std::vector<uint8_t>> column(n_, std::vector<uint8_t>(kBlock));
        for (uint64_t r = first / per_row_; r <= (first + count - 1) / per_row_; ++r) {
            for (uint32_t c = 0; c < n_; ++c) {
                ASSERT_NO_FATAL_FAILURE(read_member(c, r, column[c].data()));
            }
            const uint32_t p = static_cast<uint32_t>(r % n_);
            const uint32_t q = p == n_ - 1 ? 0 : p + 1;
            std::vector<void*> vects;
            if (mode_ == kRaid5) {
                for (uint32_t c = 0; c < n_; ++c) {
                    if (c != p) vects.push_back(column[c].data());
                }
                vects.push_back(column[p].data());
                ASSERT_EQ(xor_check(static_cast<int>(vects.size()), kBlock, vects.data()), 0)
                    << "row " << r;
            } else {
                for (uint32_t j = 0; j < per_row_; ++j) {
                    vects.push_back(column[(q + 1 + j) % n_].data());
                }
                vects.push_back(column[p].data());
                vects.push_back(column[q].data());
                ASSERT_EQ(pq_check(static_cast<int>(vects.size()), kBlock, vects.data()), 0)
                    << "row " << r;
            }
        }
    }

    // Writes volume blocks [start, start + pages) with pattern `seed + group
    // block` through the disk.
    void write_through_disk(uint64_t start, uint32_t pages, uint64_t seed) {
        Buffer out(pages * kBlock, 0);
        for (uint32_t i = 0; i < pages; ++i) {
            fill(out.data + size_t(i) * kBlock, seed + kOffset + start + i);
        }
        ASSERT_TRUE(transfer(true, start, out.data, pages));
        // The drive's write cache acknowledges writes before their background
        // write ends; a read of blocks still being written goes through the
        // engine. The flush waits for them.
        ASSERT_TRUE(FlushFileBuffers(disk_));
    }

    std::recursive_mutex singleton_mutex_;
    std::unique_ptr<ShutdownCleaner> cleaner_ = std::make_unique<ShutdownCleaner>();
    std::shared_ptr<sim::host::Machine> machine_;
    std::vector<std::shared_ptr<sim::host::NvmePlacement>> extra_;
    std::shared_ptr<ZelkoLedManager> led_;
    std::vector<std::shared_ptr<NVMePCIDrive>> drives_;
    std::vector<int32_t> lba_shifts_;
    std::vector<uint32_t> member_words_;
    HANDLE disk_ = INVALID_HANDLE_VALUE;
    uint16_t mode_ = 0;
    uint32_t n_ = 0;
    uint32_t per_row_ = 1;
    uint64_t block_num_ = 0;
};

// What is written through the disk reads back the same through the engine
// and straight from the members, from aligned and unaligned buffers, and
// every copy and every parity block sits where the layout puts it.
TEST_P(EndToEndIo, WritesReadBackThroughBothPathsAndLandOnTheirMembers) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    struct Range {
        uint64_t start;  // volume block
        uint32_t pages;
    };
    const uint64_t volume_blocks = block_num_ - kOffset;
    // A single block, runs that cross rows from inside a row, the largest
    // request, and the volume's last blocks.
    const Range ranges[] = {{0, 1}, {5, 3}, {40, 33}, {200, 512}, {volume_blocks - 17, 17}};
    const uint64_t seed = 7000;
    for (const Range& range : ranges) {
        SCOPED_TRACE(::testing::Message() << range.pages << " pages at " << range.start);
        ASSERT_NO_FATAL_FAILURE(write_through_disk(range.start, range.pages, seed));
        ASSERT_NO_FATAL_FAILURE(use(Path::engine));
        ASSERT_NO_FATAL_FAILURE(read_back(Path::engine, range.start, range.pages, 0, seed));
        ASSERT_NO_FATAL_FAILURE(use(Path::direct));
        ASSERT_NO_FATAL_FAILURE(read_back(Path::direct, range.start, range.pages, 0, seed));
        ASSERT_NO_FATAL_FAILURE(read_back(Path::direct, range.start, range.pages, 520, seed));
        ASSERT_NO_FATAL_FAILURE(expect_members(kOffset + range.start, range.pages, seed));
    }
}

// Members laid out by the test alone (data by the layout table, parity by the
// parity library in Q's coefficient order) read the same by both paths: an
// image the engine did not write.
TEST_P(EndToEndIo, MembersLaidOutByHandReadTheSameThroughBothPaths) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    const uint64_t first_row = (kOffset + 60) / per_row_;
    const uint64_t rows = (300 + per_row_ - 1) / per_row_ + 1;
    std::vector<uint8_t> page(kBlock);
    for (uint64_t r = first_row; r < first_row + rows; ++r) {
        if (mode_ == kRaid5 || mode_ == kRaid6) {
            const auto column = parity_row(mode_, n_, block_num_, r);
            ASSERT_EQ(column.size(), n_);
            for (uint32_t c = 0; c < n_; ++c) {
                ASSERT_NO_FATAL_FAILURE(write_member(c, r, column[c].data()));
            }
            continue;
        }
        for (uint64_t b = r * per_row_; b < (r + 1) * per_row_; ++b) {
            fill(page.data(), b);
            for (const auto& [slot, member_block] : places(mode_, n_, block_num_, b)) {
                ASSERT_NO_FATAL_FAILURE(write_member(slot, member_block, page.data()));
            }
        }
    }
    const uint64_t start = first_row * per_row_ - kOffset + 1;
    for (Path path : {Path::engine, Path::direct}) {
        ASSERT_NO_FATAL_FAILURE(use(path));
        ASSERT_NO_FATAL_FAILURE(read_back(path, start, 300, 0, 0));
        ASSERT_NO_FATAL_FAILURE(read_back(path, start + 2, 9, 3000, 0));
    }
}

// A member whose part of a direct read fails with a media error sends the
// whole read through the engine: it completes once, with the data.
TEST_P(EndToEndIo, AMediaErrorOnAMemberRedoesTheReadThroughTheEngine) {
    ASSERT_NO_FATAL_FAILURE(make_group(GetParam().mode, GetParam().n));
    const uint64_t seed = 300;
    const uint64_t start = 50;
    const uint32_t pages = 9;
    ASSERT_NO_FATAL_FAILURE(write_through_disk(start, pages, seed));
    // The next read command member 0 gets is the direct read's part.
    sim::host::NvmeFault fault;
    fault.match.opcode = 0x02;
    fault.status = sim::host::NvmeStatus::UnrecoveredReadError;
    fault.do_not_retry = true;
    const uint64_t id = controller(0).add_fault(fault);
    const TestInfo before = counters();
    Buffer in(pages * kBlock, 0);
    ASSERT_TRUE(transfer(false, start, in.data, pages));
    const TestInfo after = counters();
    // The fault took the direct read's part; the engine's reads of member 0
    // that follow match the rule but run.
    EXPECT_GE(controller(0).fault_matches(id), 1u);
    EXPECT_EQ(after.counter[2] - before.counter[2], 1u);  // tried directly
    EXPECT_EQ(after.counter[3], 0u);
    std::vector<uint8_t> expected(kBlock);
    for (uint32_t i = 0; i < pages; ++i) {
        fill(expected.data(), seed + kOffset + start + i);
        ASSERT_EQ(std::memcmp(in.data + size_t(i) * kBlock, expected.data(), kBlock), 0)
            << "volume block " << start + i;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, EndToEndIo,
                         ::testing::Values(Level{kRaid0, 1}, Level{kRaid0, 2}, Level{kRaid0, 3},
                                           Level{kRaid0, 4}, Level{kRaid1, 2}, Level{kRaid1, 3},
                                           Level{kRaid10, 4}, Level{kRaid5, 3}, Level{kRaid5, 4},
                                           Level{kRaid5, 5}, Level{kRaid6, 4}, Level{kRaid6, 5},
                                           Level{kRaid6, 6}),
                         level_name);

}  // namespace
}  // namespace zelko::e2e
