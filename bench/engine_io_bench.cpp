// The engine's data path end to end against the member drives accessed
// directly, in one run on one simulated machine (NVMe drives of 4096-byte
// LBAs, virtport, zelkonvme, the engine on the simulated GPU).
//
// Direct/*: a plain host submitter puts the member commands a load makes
// straight on a spare I/O queue of each member (qid 6; the engine uses 2-5),
// one thread per member, polling its completions.
// Stack/*: the same load as requests to a volume's disk (32 threads, one
// synchronous request each: queue depth 32), through virtport, the engine's
// virtual queues and member commands, and back.
// The group is chosen per run by ZELKO_BENCH_LEVEL: raid0x4 (the default),
// raid10x4, raid5x4, raid5x5 or raid6x6. Loads: sequential 128 KiB
// full-stripe writes (RAID0 x4, RAID10 x4, RAID5 x5, RAID6 x6: 8 blocks per
// member and copy) and 4 KiB random reads (RAID0 x4, RAID5 x4). Each reports
// IOPS and bytes per second; the ratio is Stack over Direct.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/common/phys_memory.h"
#include "sim/host/machine.h"
#include "sim/win32/settings.h"
#include "testing/temp_root.h"
#include "tests/extra_nvme.h"
#include "tests/machine.h"
#include "tests/nvme_entries.h"
#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/gpu/gpu_condition.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/gpu/gpu_resources.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/gpu/kernel_launch.h"
#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/kernel_interface.h"
#include "zelkoserver/platform/storage_records.h"
#include "zelkoserver/service/process_globals.h"
#include "zelkoserver/service/shutdown_cleaner.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/nvme_pci_drive.h"
#include "zelkoserver/storage/nvme_qp_table.h"
#include "zelkoserver/storage/queue_pairs.h"

namespace {

constexpr uint32_t kMaxMembers = 6;
constexpr uint32_t kGroup = 1;
constexpr uint64_t kMemberBlocks = 65536;  // 256 MiB of each member
constexpr uint32_t kQueueDepth = 32;
constexpr uint32_t kStripeBlocks = 32;     // 128 KiB
constexpr uint32_t kDirectQid = 6;
constexpr uint32_t kIosPerIteration = 2048;
constexpr char kNqn[] = "nqn.2026-12.org.example:engine-bench";
constexpr char kServiceImage[] = "C:\\Program Files\\OrvexRAID\\zelko_server.exe";

// The group of a run.
struct Level {
    const char* name;
    uint16_t mode;  // the engine's group modes: 1 RAID0, 3 RAID10, 4 RAID5, 5 RAID6
    uint32_t n;
    bool writes;  // the sequential full-stripe write load
    bool reads;   // the random read load

    uint32_t data_columns() const { return mode == 4 ? n - 1 : mode == 5 ? n - 2 : n; }
    uint32_t copies() const { return mode == 3 ? 2 : 1; }
    uint32_t parity() const { return mode == 4 ? 1 : mode == 5 ? 2 : 0; }
    uint64_t block_num() const {
        return mode == 3 ? n * (kMemberBlocks / 2) : data_columns() * kMemberBlocks;
    }
    // Blocks a full-stripe write puts on each member per copy, and where the
    // mirror half of a RAID10 member starts.
    uint32_t member_run() const { return kStripeBlocks / data_columns(); }
    uint64_t mirror_start() const { return block_num() / n; }
    // Stripes the load cycles through, inside the group and the mirror half.
    uint64_t stripes() const { return block_num() / kStripeBlocks - 1; }
};

constexpr Level kLevels[] = {
    {"raid0x4", 1, 4, true, true},   {"raid10x4", 3, 4, true, false},
    {"raid5x4", 4, 4, false, true},  {"raid5x5", 4, 5, true, false},
    {"raid6x6", 5, 6, true, false},
};

const Level& level() {
    static const Level* chosen = [] {
        const char* wanted = std::getenv("ZELKO_BENCH_LEVEL");
        for (const Level& l : kLevels) {
            if (wanted == nullptr || std::strcmp(wanted, l.name) == 0) {
                return &l;
            }
        }
        std::fprintf(stderr, "ZELKO_BENCH_LEVEL: raid0x4, raid10x4, raid5x4, raid5x5 or raid6x6\n");
        std::exit(2);
    }();
    return *chosen;
}

using Sqe = zelko::e2e::NvmeSqe;
using Cqe = zelko::e2e::NvmeCqe;

// Memory at simulated physical addresses for the direct submitter's data and
// PRP lists.
class PhysPages {
  public:
    explicit PhysPages(uint32_t pages)
        : host_(static_cast<uint8_t*>(std::aligned_alloc(4096, 4096ull * pages))),
          base_(sim::phys::allocate(4096ull * pages)),
          registration_(sim::phys::add_memory(base_, 4096ull * pages, host_, "bench pages")) {
        std::memset(host_, 0x5A, 4096ull * pages);
    }
    ~PhysPages() {
        registration_.release();
        std::free(host_);
    }
    uint64_t physical(uint32_t page) const { return base_ + 4096ull * page; }
    uint64_t* words(uint32_t page) { return reinterpret_cast<uint64_t*>(host_ + 4096ull * page); }

  private:
    uint8_t* host_;
    sim::phys::Address base_;
    sim::phys::Registration registration_;
};

// The whole machine, set up once for the run.
class Machine {
  public:
    Machine() {
        g_singleton_mutex = &singleton_mutex_;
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
            controller.controller.namespaces[0].lba_shift = 12;
            controller.placement.registers.watch_doorbells = true;
        }
        machine_ = sim::host::install_machine(description);
        // Members past the built-in four (in memory, 1 GiB each).
        for (uint32_t k = static_cast<uint32_t>(machine_->nvme_controllers.size()); k < level().n; ++k) {
            extra_.push_back(zelko::e2e::install_extra_nvme(
                k, [](sim::host::NvmeControllerConfig& controller,
                      sim::host::NvmeRegisterConfig& registers) {
                    controller.namespaces[0].size_bytes = 1ull << 30;
                    controller.namespaces[0].lba_shift = 12;
                    registers.watch_doorbells = true;
                }));
        }
        gpu_ = GPUDevice::create(handle_, 0);
        dma_ = DMASpace::create(handle_, gpu_);
        if (!handle_ || !gpu_ || !dma_) {
            std::fprintf(stderr, "machine set-up failed\n");
            std::abort();
        }
        page_ = reinterpret_cast<IPCPage*>(dma_->ipc_page().user_address);
        ipc_reset(*page_);
        gpu_init_resources(dma_->dma_pool(), dma_->addr_offs());
        ipc_clear_assert(*page_);
        ZelkoEventDB::get_instance();
        led_ = ZelkoLedManager::get_instance(handle_);
        for (uint32_t i = 0; i < level().n; ++i) {
            zkapi::PhysicalDriveConfig config;
            config.set_pd_id(static_cast<int32_t>(i));
            config.set_dg_id(static_cast<int32_t>(kGroup));
            config.set_guid(zelko::e2e::sim_nvme_nqn(i));
            config.set_flags(zkapi::PDF_USED);
            config.set_rebuild_pos(~0ull);
            config.set_pd_type(zkapi::PDT_NVME_PCI);
            config.set_timeout_ms(5000);
            auto drive = std::dynamic_pointer_cast<NVMePCIDrive>(
                create_physical_drive(handle_, dma_, gpu_, led_, page_, config));
            if (!drive || drive->state != zkapi::PDS_ONLINE || drive->nrq < static_cast<int32_t>(kDirectQid) - 1) {
                std::fprintf(stderr, "member %u did not come up\n", i);
                std::abort();
            }
            drive->setup_doorbell_forwarding();
            drive->reset_qps(changed_);
            // The notification reads' completions reach virtport through the
            // drive's driver once it knows the group.
            if (ioctl_set_dg_id(handle_, zelko::e2e::sim_nvme_nqn(i), kGroup) != 0) {
                std::fprintf(stderr, "member %u did not take its group\n", i);
                std::abort();
            }
            drives_.push_back(drive);
        }
    }

    ~Machine() {
        if (disk_ != INVALID_HANDLE_VALUE) {
            CloseHandle(disk_);
        }
        if (gpu_thread_.joinable()) {
            {
                std::unique_lock lock(gpu_mutex_);
                running_ = false;
                ipc_kick(*page_);
                kick_.notify_all();
            }
            kick_.close();
            gpu_thread_.join();
        }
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
        g_singleton_mutex = nullptr;
    }

    const NvmeQpRecord& direct_queue(uint32_t member) const {
        const int index = drives_[member]->pd_qp_id * static_cast<int>(kDriveQpRecordsPerInstance) +
                          static_cast<int>(kDirectQid) - 1;
        return nvme_qp_table().records[index];
    }
    uint32_t direct_depth(uint32_t member) const { return 1u << drives_[member]->qlen; }

    // The run's group running on the engine, and the disk of a volume over
    // all of it.
    HANDLE disk() {
        if (disk_ != INVALID_HANDLE_VALUE) {
            return disk_;
        }
        DgCreateParams params{};
        params.dg_id = kGroup;
        params.block_num = level().block_num();
        params.parity_count = static_cast<uint8_t>(level().parity());
        params.member_count = static_cast<uint8_t>(level().n);
        params.state_word = 2;  // no direct reads: every read through the engine
        params.mode = level().mode;
        uint8_t* record = page_->staged_dgs[kGroup];
        std::memset(record, 0, kDriveGroupRecordBytes);
        const uint16_t mode = level().mode;
        const uint16_t optimal = 2;
        std::memcpy(record, &mode, 2);
        std::memcpy(record + 2, &optimal, 2);
        record[4] = static_cast<uint8_t>(level().n);
        record[8] = 16;
        const uint64_t block_num = params.block_num;
        const uint64_t nothing_left = ~0ull;
        std::memcpy(record + 16, &block_num, 8);
        std::memcpy(record + 24, &nothing_left, 8);
        for (uint32_t i = 0; i < level().n; ++i) {
            const NVMePCIDrive& drive = *drives_[i];
            params.members[i] = static_cast<uint32_t>(drive.pd_qp_id) << 16 | 1u;
            uint8_t* m = record + 32 + 8 * i;
            m[0] = static_cast<uint8_t>(drive.pd_qp_id);
            m[1] = 1;
            m[3] = static_cast<uint8_t>(drive.lba_shift << 4 | (drive.qlen & 0xF));
            const int32_t nsid = 1;
            std::memcpy(m + 4, &nsid, 4);
        }
        setup_dg_queue_pairs(static_cast<int>(kGroup), *dma_, nvme_qp_table().records, changed_);
        if (ioctl_dg_create(handle_, params) != 0) {
            std::fprintf(stderr, "group creation failed: %s\n", zelko::e2e::debug_output().c_str());
            std::abort();
        }
        gpu_thread_ = sim::Clock::start_thread([this] { gpu_thread_main(); });
        {
            std::unique_lock lock(gpu_mutex_);
            ipc_kick(*page_);
            kick_.notify_all();
            ack_.wait(lock);
        }
        VdCreateParams volume{};
        volume.block_num = params.block_num;
        volume.dg_id = kGroup;
        volume.vd_id = 0;
        std::memcpy(volume.nqn, kNqn, sizeof kNqn - 1);
        std::memcpy(volume.model, "BENCH VOLUME", 12);
        std::memcpy(volume.serial, "BENCH-0001", 10);
        std::memcpy(volume.fw_rev, "FW01", 4);
        volume.unit_shift = 5;  // 32 blocks: one stripe per request
        volume.redundant = level().mode == 1 ? 0 : 1;
        if (ioctl_vd_create(handle_, &volume) != 0) {
            std::fprintf(stderr, "volume creation failed: %s\n", zelko::e2e::debug_output().c_str());
            std::abort();
        }
        std::string path;
        for (int tries = 0; get_own_disk_path_by_wwid(kNqn, path) != 0; ++tries) {
            if (tries == 1000) {
                std::abort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        disk_path_ = path;
        disk_ = open_path();
        return disk_;
    }

    // A handle of the volume's disk of its own (one per submitting thread).
    HANDLE open_disk() {
        disk();
        return open_path();
    }

  private:
    HANDLE open_path() const {
        return CreateFileA(disk_path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    void gpu_thread_main() {
        std::unique_lock lock(gpu_mutex_);
        while (running_ && !kick_.closed()) {
            if (ipc_load(page_->launched_version) == ipc_load(page_->kick_count)) {
                kick_.wait(lock);
                continue;
            }
            ipc_commit(*page_);
            const std::set<int> changed = std::move(changed_);
            changed_.clear();
            gpu_run_kernels(gpu_, lock, kick_, ack_, dma_->ipc_page(), 4, 9, changed);
        }
        ack_.notify_all();
    }

    zelko::testing::TempRoot root_;
    std::recursive_mutex singleton_mutex_;
    std::unique_ptr<ShutdownCleaner> cleaner_ = std::make_unique<ShutdownCleaner>();
    void* service_ = nullptr;
    std::shared_ptr<ZelkoHandle> handle_;
    std::shared_ptr<sim::host::Machine> machine_;
    std::vector<std::shared_ptr<sim::host::NvmePlacement>> extra_;
    std::shared_ptr<GPUDevice> gpu_;
    std::shared_ptr<DMASpace> dma_;
    IPCPage* page_ = nullptr;
    std::shared_ptr<ZelkoLedManager> led_;
    std::vector<std::shared_ptr<NVMePCIDrive>> drives_;
    std::set<int> changed_;
    std::mutex gpu_mutex_;
    GpuCondition kick_;
    GpuCondition ack_;
    bool running_ = true;
    std::thread gpu_thread_;
    HANDLE disk_ = INVALID_HANDLE_VALUE;
    std::string disk_path_;
};

std::unique_ptr<Machine> g_machine;

Machine& machine() {
    if (!g_machine) {
        g_machine = std::make_unique<Machine>();
    }
    return *g_machine;
}

struct RingState {
    uint32_t tail = 0;
    uint32_t head = 0;
    uint16_t phase = 1;
};

// One member's spare queue, fed by one thread with `depth` commands in
// flight: `next(k)` gives the k-th command's starting block.
template <class Next>
void run_direct(uint32_t member, uint8_t opcode, uint32_t blocks, uint32_t count, uint32_t depth,
                Next next) {
    const NvmeQpRecord& q = machine().direct_queue(member);
    const uint32_t ring = machine().direct_depth(member);
    auto* sq = reinterpret_cast<Sqe*>(q.sq_host);
    auto* cq = reinterpret_cast<Cqe*>(q.cq_host);
    auto* sq_doorbell = reinterpret_cast<uint32_t*>(q.sq_doorbell_host);
    auto* cq_doorbell = reinterpret_cast<uint32_t*>(q.cq_doorbell_host);
    // Per slot: its data pages and a list page.
    PhysPages pages(depth * (blocks + 1));
    // The ring positions outlive the thread of one iteration.
    static RingState rings[kMaxMembers];
    uint32_t& tail = rings[member].tail;
    uint32_t& head = rings[member].head;
    uint16_t& phase = rings[member].phase;
    uint32_t sent = 0;
    uint32_t done = 0;
    uint32_t in_flight = 0;
    while (done < count) {
        while (sent < count && in_flight < depth) {
            const uint32_t slot = sent % depth;
            const uint32_t first = slot * (blocks + 1);
            Sqe e{};
            e.opcode = opcode;
            e.cid = static_cast<uint16_t>(slot);
            e.nsid = 1;
            e.slba = next(sent);
            e.nlb = static_cast<uint16_t>(blocks - 1);
            e.prp1 = pages.physical(first);
            if (blocks == 2) {
                e.prp2 = pages.physical(first + 1);
            } else if (blocks > 2) {
                uint64_t* list = pages.words(first + blocks);
                for (uint32_t i = 1; i < blocks; ++i) {
                    list[i - 1] = pages.physical(first + i);
                }
                e.prp2 = pages.physical(first + blocks);
            }
            sq[tail] = e;
            tail = (tail + 1) % ring;
            std::atomic_ref<uint32_t>(*sq_doorbell).store(tail, std::memory_order_release);
            ++sent;
            ++in_flight;
        }
        bool reaped = false;
        while (std::atomic_ref<uint16_t>(cq[head].status).load(std::memory_order_acquire) % 2 ==
               phase) {
            if ((cq[head].status >> 1) != 0) {
                std::abort();
            }
            head = (head + 1) % ring;
            if (head == 0) {
                phase ^= 1;
            }
            ++done;
            --in_flight;
            reaped = true;
        }
        if (reaped) {
            std::atomic_ref<uint32_t>(*cq_doorbell).store(head, std::memory_order_release);
        } else {
            std::this_thread::yield();
        }
    }
}

void report(benchmark::State& state, uint64_t ios, uint64_t bytes) {
    state.counters["IOPS"] = benchmark::Counter(static_cast<double>(ios), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Member commands of the loads, per member: a full-stripe write puts
// member_run blocks on every member at the stripe's rows, and on RAID10 as
// many again in the mirror half; a random read one block on one member.
void Direct_SeqWrite128K(benchmark::State& state) {
    machine();
    const Level& l = level();
    uint64_t stripes = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        const uint64_t first = stripes;
        for (uint32_t m = 0; m < l.n; ++m) {
            threads.emplace_back([m, first, &l] {
                run_direct(m, 0x01, l.member_run(), kIosPerIteration * l.copies(),
                           kQueueDepth * l.copies(), [first, &l](uint32_t k) {
                               const uint64_t stripe = (first + k / l.copies()) % l.stripes();
                               return (k % l.copies()) * l.mirror_start() + stripe * l.member_run();
                           });
            });
        }
        for (auto& t : threads) t.join();
        stripes += kIosPerIteration;
    }
    report(state, stripes, stripes * kStripeBlocks * 4096);
}

void Direct_RandRead4K(benchmark::State& state) {
    machine();
    const Level& l = level();
    uint64_t reads = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (uint32_t m = 0; m < l.n; ++m) {
            threads.emplace_back([m, reads, &l] {
                std::mt19937_64 random(m * 7919 + reads);
                run_direct(m, 0x02, 1, kIosPerIteration / l.n, kQueueDepth / l.n,
                           [&random](uint32_t) { return random() % kMemberBlocks; });
            });
        }
        for (auto& t : threads) t.join();
        reads += kIosPerIteration / l.n * l.n;
    }
    report(state, reads, reads * 4096);
}

// kQueueDepth threads, each with one request at a time on the disk.
template <class Request>
void run_stack(Request request) {
    std::atomic<uint32_t> next{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kQueueDepth; ++t) {
        threads.emplace_back([&, t] {
            void* buffer = std::aligned_alloc(4096, kStripeBlocks * 4096);
            std::memset(buffer, 0x3C, kStripeBlocks * 4096);
            std::mt19937_64 random(t);
            HANDLE disk = machine().open_disk();
            for (uint32_t k = next++; k < kIosPerIteration; k = next++) {
                if (!request(disk, k, buffer, random)) {
                    std::abort();
                }
            }
            CloseHandle(disk);
            std::free(buffer);
        });
    }
    for (auto& t : threads) t.join();
}

bool transfer(HANDLE disk, bool write, uint64_t block, void* buffer, uint32_t blocks) {
    const uint64_t offset = block * 4096;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD moved = 0;
    const BOOL ok = write ? WriteFile(disk, buffer, blocks * 4096, &moved, &at)
                          : ReadFile(disk, buffer, blocks * 4096, &moved, &at);
    return ok && moved == blocks * 4096;
}

void Stack_SeqWrite128K(benchmark::State& state) {
    machine().disk();
    uint64_t stripes = 0;
    for (auto _ : state) {
        const uint64_t first = stripes;
        run_stack([first](HANDLE disk, uint32_t k, void* buffer, std::mt19937_64&) {
            const uint64_t stripe = (first + k) % level().stripes();
            return transfer(disk, true, stripe * kStripeBlocks, buffer, kStripeBlocks);
        });
        stripes += kIosPerIteration;
    }
    report(state, stripes, stripes * kStripeBlocks * 4096);
}

void Stack_RandRead4K(benchmark::State& state) {
    machine().disk();
    uint64_t reads = 0;
    for (auto _ : state) {
        run_stack([](HANDLE disk, uint32_t, void* buffer, std::mt19937_64& random) {
            return transfer(disk, false, random() % level().block_num(), buffer, 1);
        });
        reads += kIosPerIteration;
    }
    report(state, reads, reads * 4096);
}

// The direct loads run before the engine starts: their order is the
// registration order.
void register_loads() {
    const Level& l = level();
    const std::string prefix = std::string(l.name) + "/";
    const auto add = [&](const char* name, void (*load)(benchmark::State&)) {
        benchmark::RegisterBenchmark((prefix + name).c_str(), load)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    };
    if (l.writes) add("Direct_SeqWrite128K", Direct_SeqWrite128K);
    if (l.reads) add("Direct_RandRead4K", Direct_RandRead4K);
    if (l.writes) add("Stack_SeqWrite128K", Stack_SeqWrite128K);
    if (l.reads) add("Stack_RandRead4K", Stack_RandRead4K);
}

}  // namespace

// The machine is made before the first benchmark and taken down before the
// process's own objects go.
int main(int argc, char** argv) {
    register_loads();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_machine.reset();
    return 0;
}
