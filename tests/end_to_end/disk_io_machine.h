#pragma once
// A fixture for I/O through the whole simulated machine: a virtual drive's
// disk takes reads and writes, virtport puts them on the group's virtual
// queues (or, for direct reads, straight on the members), the engine on the
// simulated GPU carries them out on member drives that the service's drive
// objects brought up on zelkonvme, and the completions come back the same
// way. Everything runs by itself: the drives' controllers notice the engine's
// doorbell stores, the kernel's DPCs and timers run on threads. Member media
// are read and written through each controller.
//
// The machine runs on the virtual clock. The kernels' warps poll without end
// and hold time still, so a stepper moves it as an idle machine would, to
// the next deadline (20 ms at most) once every other thread of the machine
// waits, and only then: a drive's, a driver's or the port's timeout never
// fires while the thread that would answer it still has work left, however
// long a loaded host makes it wait for a processor. A case that keeps time
// still while it looks at the machine registers its own thread
// (`sim::Clock::Thread`) for as long.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/host/machine.h"
#include "sim/win32/settings.h"
#include "tests/core/extra_nvme.h"
#include "tests/core/page_buffer.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/raid_images.h"
#include "tests/machine/machine.h"
#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/gpu/device/raid_layout.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/gpu/nvme_qp_table.h"
#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/storage_records.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/nvme_pci_drive.h"
#include "zelkoserver/storage/queue_pairs.h"

namespace zelko::e2e {

constexpr uint32_t kGroup = 1;

struct Level {
    uint16_t mode;
    uint32_t n;
};
inline void PrintTo(const Level& level, std::ostream* out) {
    *out << "mode " << level.mode << " on " << level.n;
}
inline std::string level_name(const ::testing::TestParamInfo<Level>& info) {
    static const char* const names[] = {"", "Raid0", "Raid1", "Raid10", "Raid5", "Raid6"};
    return std::string(names[info.param.mode]) + "On" + std::to_string(info.param.n);
}

// The volume a suite works on and the group under it.
struct VolumeShape {
    uint32_t vd_id;
    uint64_t offset;         // the volume's first block in the group
    uint64_t member_blocks;  // blocks of each member in the group
    // 1: healthy, direct reads permitted; 2: degraded, every read through
    // the engine.
    uint16_t state_word;
    const char* nqn;
    const char* serial;
};

class DiskIoMachine : public EngineFixture {
  protected:
    explicit DiskIoMachine(VolumeShape shape) : shape_(shape) {}

    void SetUp() override {
        g_shutdown_cleaner = cleaner_.get();
        std::filesystem::create_directories(root.path() / "c/Program Files/OrvexRAID/conf");
        sim::host::clear_machine();
        sim::win32::reset_settings();
        set_dma_nodes({0, 1}, pool_pages_);
        ASSERT_NO_FATAL_FAILURE(EngineFixture::SetUp());
        start_stepper();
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
        stop_stepper();
        EngineFixture::TearDown();
        set_dma_nodes({0, 1}, 256);
        sim::host::clear_machine();
        g_shutdown_cleaner = nullptr;
        cleaner_.reset();
        ZelkoEventDB::reset_instance();
    }

    // The built-in machine's four NVMe drives, with LBAs of 4096 and 512
    // bytes by turns, and controllers that watch their doorbells. Their
    // back-offs are held: a plain store to a doorbell (the engine's) is
    // served only when its writer announces it.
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
        controller.namespaces[0].size_bytes = 1ull << 30;
        controller.namespaces[0].lba_shift = i % 2 == 0 ? 12 : 9;
        registers.watch_doorbells = true;
        registers.hold_backoffs = true;
    }

    // Controller i of the machine; those past the built-in four are added
    // without a slot.
    sim::host::NvmeController& controller(uint32_t i) {
        while (machine_->nvme_controllers.size() + extra_.size() <= i) {
            const uint32_t k =
                static_cast<uint32_t>(machine_->nvme_controllers.size() + extra_.size());
            extra_.push_back(install_extra_nvme(k, [k](sim::host::NvmeControllerConfig& config,
                                                       sim::host::NvmeRegisterConfig& registers) {
                configure(config, registers, k);
            }));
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

    // Group kGroup of `mode` on n new members in the shape's state, its
    // virtual queues set up on both sides, the kernels running, and a volume
    // from the shape's offset to the group's end whose disk the test holds
    // open.
    void make_group(uint16_t mode, uint32_t n) {
        mode_ = mode;
        n_ = n;
        per_row_ = data_members(mode, n);
        block_num_ =
            mode == kRaid10 ? n * (shape_.member_blocks / 2) : per_row_ * shape_.member_blocks;
        DgCreateParams params{};
        params.dg_id = kGroup;
        params.block_num = block_num_;
        params.parity_count = static_cast<uint8_t>(zk::parity_count(mode));
        params.member_count = static_cast<uint8_t>(n);
        params.state_word = shape_.state_word;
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
        volume.block_offset = shape_.offset;
        volume.block_num = volume_blocks();
        volume.dg_id = kGroup;
        volume.vd_id = shape_.vd_id;
        std::memcpy(volume.nqn, shape_.nqn, std::strlen(shape_.nqn));
        std::memcpy(volume.model, "VIRTUAL MODEL", 13);
        std::memcpy(volume.serial, shape_.serial, std::strlen(shape_.serial));
        std::memcpy(volume.fw_rev, "FW01", 4);
        volume.unit_shift = 9;  // commands of up to 512 pages
        volume.redundant = mode == kRaid0 ? 0 : 1;
        ASSERT_EQ(ioctl_vd_create(handle_, &volume), 0) << debug_output();
        // The disk is looked up by its WWID and opened by the number it
        // answers; while the members' disks leave the host, a lookup may
        // name a number whose disk is gone by the open: look up again.
        std::string path;
        DWORD open_error = 0;
        ASSERT_TRUE(eventually([&] {
            if (get_own_disk_path_by_wwid(shape_.nqn, path) != 0) {
                return false;
            }
            disk_ =
                CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            open_error = disk_ == INVALID_HANDLE_VALUE ? GetLastError() : 0;
            return disk_ != INVALID_HANDLE_VALUE;
        })) << "disk "
            << path << ", open error " << open_error << debug_output();
    }

    uint64_t volume_blocks() const { return block_num_ - shape_.offset; }

    // Member slot `slot` is lost: failed as the service publishes a failed
    // drive (state 3 in its IPC entry), or its controller left the bus and
    // the drive is published missing (6).
    void lose(uint32_t slot, bool vanish) {
        if (vanish) {
            controller(slot).vanish();
        }
        ipc_store(page().pd_state[drives_[slot]->pd_qp_id], vanish ? 6u : 3u);
    }

    bool transfer(bool write, uint64_t block, uint8_t* data, uint32_t blocks) {
        const bool ok = try_transfer(write, block, data, blocks);
        EXPECT_TRUE(ok) << (write ? "write" : "read") << " of " << blocks << " at " << block;
        return ok;
    }
    // The same where a failure is a possible answer: true when all of it moved.
    bool try_transfer(bool write, uint64_t block, uint8_t* data, uint32_t blocks) {
        return transfer_blocks(disk_, write, block, data, blocks);
    }

    // The 4 KiB of member slot `slot` at block `member_block`.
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

    void start_stepper() {
        stepping_ = true;
        stepper_ = std::thread([this] {
            while (stepping_) {
                sim::Clock::step_when_idle_but_devices(std::chrono::milliseconds(20),
                                                       std::chrono::milliseconds(1));
            }
        });
    }
    void stop_stepper() {
        if (stepper_.joinable()) {
            stepping_ = false;
            stepper_.join();
        }
    }

    const VolumeShape shape_;
    std::thread stepper_;
    std::atomic<bool> stepping_{false};
    // Data pages of each kernel-pool node: room for virtport's bounce pages
    // of the largest write to a redundant volume (512 pages) and its list
    // page, unless a suite sets the default pool's 256 in its constructor.
    uint32_t pool_pages_ = 1024;
    std::unique_ptr<ShutdownCleaner> cleaner_ = std::make_unique<ShutdownCleaner>();
    std::shared_ptr<sim::host::Machine> machine_;
    std::vector<std::shared_ptr<sim::host::NvmePlacement>> extra_;
    std::shared_ptr<ZelkoLedManager> led_;
    std::vector<std::shared_ptr<NVMePCIDrive>> drives_;
    std::vector<int32_t> lba_shifts_;
    // Per member: drive id << 16 | state, as the group was made.
    std::vector<uint32_t> member_words_;
    HANDLE disk_ = INVALID_HANDLE_VALUE;
    uint16_t mode_ = 0;
    uint32_t n_ = 0;
    uint32_t per_row_ = 1;
    uint64_t block_num_ = 0;
};

}  // namespace zelko::e2e
