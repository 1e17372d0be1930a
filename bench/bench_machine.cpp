/*
 * Builds a simulated storage machine for benchmarks, puts a drive group and a volume on it, and
 * takes it all down again. The constructor resets the simulator, installs the controllers and
 * brings up one drive object per member, but starts no engine. The first disk() call stages the
 * group's record, starts the engine thread, waits for its acknowledgement, and then creates and
 * opens the volume. That thread and the callers meet through the shared page, the set of changed
 * queue pairs and two conditions, under one mutex. Tear-down goes from the volume's handle back to
 * the simulator, so users go before what they use.
 */
#include "bench/bench_machine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/host/machine.h"
#include "sim/host/nvme_placement.h"
#include "sim/host/nvme_registers.h"
#include "sim/win32/settings.h"
#include "tests/core/extra_nvme.h"
#include "tests/machine/machine.h"
#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/gpu/gpu_resources.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/gpu/kernel_launch.h"
#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/storage_records.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/nvme_pci_drive.h"
#include "zelkoserver/storage/queue_pairs.h"

namespace zelko::bench {
namespace {

constexpr uint32_t kGroup = 1;
constexpr char kServiceImage[] = "C:\\Program Files\\OrvexRAID\\zelko_server.exe";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, zelko::e2e::debug_output().c_str());
    std::abort();
}

// Mirroring is not parity, so mode 3 gives 0, as RAID0 does.
uint32_t parity_of(uint16_t mode) {
    return mode == 4 ? 1 : mode == 5 ? 2 : 0;
}

}  // namespace

BenchMachine::BenchMachine(MachineConfig config)
    : config_(std::move(config)), cleaner_(std::make_unique<ShutdownCleaner>()) {
    // The global only borrows the object; the destructor clears it before freeing the cleaner.
    g_shutdown_cleaner = cleaner_.get();
    std::filesystem::create_directories(root_.path() / "c/Program Files/OrvexRAID/conf");
    sim::Faults::reset();
    sim::Clock::use_virtual(false);
    sim::host::clear_machine();
    sim::win32::reset_settings();
    zelko::e2e::set_dma_nodes({0, 1}, 1024);
    zelko::e2e::start(4);
    service_ = zelko::e2e::start_process(kServiceImage);
    handle_ = open_kernel_interface();
    zelko::e2e::use_kernel_threads();
    auto description = sim::host::default_machine();
    description.virtport.reset();
    for (auto& controller : description.nvme_controllers) {
        // A shift of 12 makes 4096-byte blocks, the size transfer() assumes when it turns blocks
        // into bytes. Members added below get the same shift.
        controller.controller.namespaces[0].lba_shift = 12;
        controller.placement.registers.watch_doorbells = true;
    }
    machine_ = sim::host::install_machine(description);
    // Members past the built-in four (1 GiB each).
    for (uint32_t k = static_cast<uint32_t>(machine_->nvme_controllers.size()); k < config_.n; ++k) {
        extra_.push_back(zelko::e2e::install_extra_nvme(
            k, [](sim::host::NvmeControllerConfig& controller, sim::host::NvmeRegisterConfig& registers) {
                controller.namespaces[0].size_bytes = 1ull << 30;
                controller.namespaces[0].lba_shift = 12;
                registers.watch_doorbells = true;
            }));
    }
    gpu_ = GPUDevice::create(handle_, 0);
    dma_ = DMASpace::create(handle_, gpu_);
    if (!handle_ || !gpu_ || !dma_) {
        fail("machine set-up failed");
    }
    // Points into memory reached through dma_, so it must not be used once dma_ is released.
    page_ = reinterpret_cast<IPCPage*>(dma_->ipc_page().user_address);
    ipc_reset(*page_);
    gpu_init_resources(dma_->dma_pool(), dma_->addr_offs());
    ipc_clear_assert(*page_);
    ZelkoEventDB::get_instance();
    led_ = ZelkoLedManager::get_instance(handle_);
    for (uint32_t i = 0; i < config_.n; ++i) {
        zkapi::PhysicalDriveConfig drive_config;
        drive_config.set_pd_id(static_cast<int32_t>(i));
        drive_config.set_dg_id(static_cast<int32_t>(kGroup));
        drive_config.set_guid(zelko::e2e::sim_nvme_nqn(i));
        drive_config.set_flags(zkapi::PDF_USED);
        drive_config.set_rebuild_pos(~0ull);
        drive_config.set_pd_type(zkapi::PDT_NVME_PCI);
        drive_config.set_timeout_ms(5000);
        auto drive = std::dynamic_pointer_cast<NVMePCIDrive>(
            create_physical_drive(handle_, dma_, gpu_, led_, page_, drive_config));
        // The cast also gives null when the factory returns some other kind of drive, so one test
        // covers both failures.
        if (!drive || drive->state != zkapi::PDS_ONLINE ||
            drive->nrq < static_cast<int32_t>(config_.queues)) {
            fail("a member did not come up");
        }
        drive->setup_doorbell_forwarding();
        // The queue pairs gathered in changed_ wait there for the engine thread's first launch. No
        // lock is needed yet, as that thread does not exist.
        drive->reset_qps(changed_);
        // The notification reads' completions reach virtport through the
        // drive's driver once it knows the group.
        if (ioctl_set_dg_id(handle_, zelko::e2e::sim_nvme_nqn(i), kGroup) != 0) {
            fail("a member did not take its group");
        }
        drives_.push_back(drive);
    }
}

BenchMachine::~BenchMachine() {
    if (disk_ != INVALID_HANDLE_VALUE) {
        CloseHandle(disk_);
    }
    // The thread exists only if disk() was called; a run of direct loads alone never starts it.
    if (gpu_thread_.joinable()) {
        {
            // Clearing running_ under the mutex keeps the thread from testing the old value and
            // then sleeping through this wake-up.
            std::unique_lock lock(gpu_mutex_);
            running_ = false;
            ipc_kick(*page_);
            kick_.notify_all();
        }
        kick_.close();
        gpu_thread_.join();
    }
    // The drives were created with the handle, DMA space and GPU, so they are let go before those
    // three.
    drives_.clear();
    led_.reset();
    for (const auto& placement : extra_) {
        placement->remove();
    }
    extra_.clear();
    for (const auto& placement : machine_->nvme_controllers) {
        placement->remove();
    }
    machine_.reset();
    zelko::e2e::use_kernel_threads(false);
    gpu_free_resources();
    dma_.reset();
    gpu_.reset();
    handle_.reset();
    zelko::e2e::exit_process(service_);
    zelko::e2e::stop();
    sim::host::clear_machine();
    g_shutdown_cleaner = nullptr;
    cleaner_.reset();
    ZelkoEventDB::reset_instance();
}

const NvmeQpRecord& BenchMachine::queue(uint32_t member, uint32_t qid) const {
    // Each drive owns a block of consecutive records, with qid 1 first: drive id 2 and qid 6 give
    // 2 * kDriveQpRecordsPerInstance + 5. A qid of 0 would fall outside the drive's block.
    const int index = drives_[member]->pd_qp_id * static_cast<int>(kDriveQpRecordsPerInstance) +
                      static_cast<int>(qid) - 1;
    return nvme_qp_table().records[index];
}

uint32_t BenchMachine::queue_depth(uint32_t member) const {
    // qlen is the base-2 logarithm of the depth: 10 means 1024 entries.
    return 1u << drives_[member]->qlen;
}

int32_t BenchMachine::qp_id(uint32_t member) const {
    return drives_[member]->pd_qp_id;
}

// Nothing here guards against two first calls at once, so the first must finish before submitting
// threads call open_disk().
HANDLE BenchMachine::disk() {
    if (disk_ != INVALID_HANDLE_VALUE) {
        return disk_;
    }
    DgCreateParams params{};
    params.dg_id = kGroup;
    params.block_num = config_.block_num;
    params.parity_count = static_cast<uint8_t>(parity_of(config_.mode));
    params.member_count = static_cast<uint8_t>(config_.n);
    params.state_word = config_.state_word;
    params.mode = config_.mode;
    // The record is filled before the engine thread starts, so its first launch finds a complete
    // group.
    uint8_t* record = page_->staged_dgs[kGroup];
    std::memset(record, 0, kDriveGroupRecordBytes);
    const uint16_t mode = config_.mode;
    const uint16_t optimal = 2;
    std::memcpy(record, &mode, 2);
    std::memcpy(record + 2, &optimal, 2);
    record[4] = static_cast<uint8_t>(config_.n);
    record[8] = 16;
    const uint64_t block_num = params.block_num;
    const uint64_t nothing_left = ~0ull;
    std::memcpy(record + 16, &block_num, 8);
    std::memcpy(record + 24, &nothing_left, 8);
    for (uint32_t i = 0; i < config_.n; ++i) {
        const NVMePCIDrive& drive = *drives_[i];
        // Drive id in the high half, namespace 1 in the low half: id 3 gives 0x00030001.
        params.members[i] = static_cast<uint32_t>(drive.pd_qp_id) << 16 | 1u;
        // Member entries are 8 bytes each from byte 32, so member 3 starts at byte 56.
        uint8_t* m = record + 32 + 8 * i;
        m[0] = static_cast<uint8_t>(drive.pd_qp_id);
        m[1] = 1;
        // Two 4-bit fields: a shift of 12 and a qlen of 10 pack into 0xCA.
        m[3] = static_cast<uint8_t>(drive.lba_shift << 4 | (drive.qlen & 0xF));
        const int32_t nsid = 1;
        std::memcpy(m + 4, &nsid, 4);
    }
    setup_dg_queue_pairs(static_cast<int>(kGroup), *dma_, nvme_qp_table().records, changed_);
    if (ioctl_dg_create(handle_, params) != 0) {
        fail("group creation failed");
    }
    gpu_thread_ = sim::Clock::start_thread([this] { gpu_thread_main(); });
    {
        // The mutex stays held from the kick until wait() releases it, so the acknowledgement
        // cannot come before this thread is waiting. A thread that starts late still sees the
        // kick, because it compares the counts before it sleeps.
        std::unique_lock lock(gpu_mutex_);
        ipc_kick(*page_);
        kick_.notify_all();
        ack_.wait(lock);
    }
    VdCreateParams volume{};
    volume.block_num = params.block_num;
    volume.dg_id = kGroup;
    volume.vd_id = 0;
    std::memcpy(volume.nqn, config_.nqn.data(), std::min(config_.nqn.size(), sizeof volume.nqn));
    std::memcpy(volume.model, "BENCH VOLUME", 12);
    std::memcpy(volume.serial, "BENCH-0001", 10);
    std::memcpy(volume.fw_rev, "FW01", 4);
    volume.unit_shift = config_.unit_shift;
    volume.redundant = config_.mode == 1 ? 0 : 1;
    if (ioctl_vd_create(handle_, &volume) != 0) {
        fail("volume creation failed");
    }
    std::string path;
    // The disk shows up some time after the volume is created, so its path is polled for, for
    // about ten seconds (1000 sleeps of 10 ms).
    for (int tries = 0; get_own_disk_path_by_wwid(config_.nqn, path) != 0; ++tries) {
        if (tries == 1000) {
            fail("the volume's disk did not appear");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    disk_path_ = path;
    disk_ = open_path();
    return disk_;
}

// The caller owns the returned handle and must close it; the destructor closes only disk_.
HANDLE BenchMachine::open_disk() {
    disk();
    return open_path();
}

TestInfo BenchMachine::counters() {
    TestInfo info{};
    if (ioctl_get_test_info(handle_, &info) != 0) {
        fail("the test counters could not be read");
    }
    return info;
}

// The total is cumulative over built-in and added controllers, so a load takes the difference of
// two readings. Controllers without a register face add nothing.
uint64_t BenchMachine::member_commands() const {
    uint64_t count = 0;
    const auto add = [&count](const sim::host::NvmePlacement& placement) {
        const std::shared_ptr<sim::host::NvmeRegisterFace> face = placement.register_face();
        if (face) {
            for (uint16_t q = 2; q <= 5; ++q) {
                count += face->commands_fetched(q);
            }
        }
    };
    for (const auto& placement : machine_->nvme_controllers) {
        add(*placement);
    }
    for (const auto& placement : extra_) {
        add(*placement);
    }
    return count;
}

HANDLE BenchMachine::open_path() const {
    // Both share modes are needed because several read-write handles are open at once. Without the
    // overlapped flag, each transfer blocks until it is done.
    return CreateFileA(disk_path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

void BenchMachine::gpu_thread_main() {
    std::unique_lock lock(gpu_mutex_);
    while (running_ && !kick_.closed()) {
        // Equal counts mean no launch is pending. The test is repeated after every wake-up, so a
        // spurious one does no harm.
        if (ipc_load(page_->launched_version) == ipc_load(page_->kick_count)) {
            kick_.wait(lock);
            continue;
        }
        ipc_commit(*page_);
        const std::set<int> changed = std::move(changed_);
        // A moved-from set has unspecified contents; clearing it keeps old queue pairs out of the
        // next launch.
        changed_.clear();
        gpu_run_kernels(gpu_, lock, kick_, ack_, dma_->ipc_page(), 4, 9, changed);
    }
    // Releases anyone still waiting for an acknowledgement when the loop ends.
    ack_.notify_all();
}

bool transfer(HANDLE disk, bool write, uint64_t block, void* buffer, uint32_t blocks) {
    // The offset is 64-bit and handed over in two halves: block 1048577 is byte 4294971392, so
    // OffsetHigh is 1 and Offset is 4096.
    const uint64_t offset = block * 4096;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD moved = 0;
    const BOOL ok = write ? WriteFile(disk, buffer, blocks * 4096, &moved, &at)
                          : ReadFile(disk, buffer, blocks * 4096, &moved, &at);
    return ok && moved == blocks * 4096;
}

}  // namespace zelko::bench
