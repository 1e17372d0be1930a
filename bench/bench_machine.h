#pragma once
// The simulated machine the end-to-end benchmarks run on, set up once per
// process: the built-in NVMe drives (4096-byte LBAs, controllers watching
// their doorbells; more past the built-in four), brought up online by the
// service's drive objects and told their group; a group on the engine
// (running on the simulated GPU) and a volume's disk over all of it.
#include <benchmark/benchmark.h>
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_root.h"
#include "zelkoserver/gpu/gpu_condition.h"
#include "zelkoserver/gpu/nvme_qp_table.h"
#include "zelkoserver/platform/kernel_interface.h"
#include "zelkoserver/platform/virtport_records.h"

class DMASpace;
class GPUDevice;
class NVMePCIDrive;
class ShutdownCleaner;
class ZelkoLedManager;
struct IPCPage;
namespace sim::host {
struct Machine;
class NvmePlacement;
}  // namespace sim::host

namespace zelko::bench {

struct MachineConfig {
    uint16_t mode;            // the engine's group modes: 1 RAID0, 3 RAID10, 4 RAID5, 5 RAID6
    uint32_t n;               // members
    uint64_t block_num;       // the group's blocks
    uint32_t state_word;      // 1: healthy, direct reads allowed; 2: every read through the engine
    uint8_t unit_shift;       // the volume's request unit
    uint32_t queues;          // I/O queues each member must offer
    std::string nqn;          // the volume's
};

class BenchMachine {
  public:
    explicit BenchMachine(MachineConfig config);
    ~BenchMachine();
    BenchMachine(const BenchMachine&) = delete;
    BenchMachine& operator=(const BenchMachine&) = delete;

    // Member i's I/O queue `qid` (host side), its ring depth, and its drive id.
    const NvmeQpRecord& queue(uint32_t member, uint32_t qid) const;
    uint32_t queue_depth(uint32_t member) const;
    int32_t qp_id(uint32_t member) const;

    // The group running on the engine, and the disk of a volume over all of
    // it (made at the first call).
    HANDLE disk();
    // A handle of the volume's disk of its own (one per submitting thread).
    HANDLE open_disk();
    // virtport's test counters (submitted, -, direct, direct in flight).
    TestInfo counters();
    // Commands the members' controllers fetched from the engine's queues
    // (qids 2-5) so far: the member commands of the engine's data path,
    // without its notifications (qid 1) or the direct loads' queue.
    uint64_t member_commands() const;

  private:
    HANDLE open_path() const;
    void gpu_thread_main();

    MachineConfig config_;
    zelko::testing::TempRoot root_;
    std::unique_ptr<ShutdownCleaner> cleaner_;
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

// One transfer of `blocks` 4 KiB blocks at `block` of a disk; true when all
// of it moved.
bool transfer(HANDLE disk, bool write, uint64_t block, void* buffer, uint32_t blocks);

// A benchmark program's main: runs the benchmarks its command line names, then
// takes the machine down before the process's own objects go.
template <class M>
int run_benchmarks(int argc, char** argv, std::unique_ptr<M>& machine) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    machine.reset();
    return 0;
}

}  // namespace zelko::bench
