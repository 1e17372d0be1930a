#pragma once
// The engine test fixture: the machine with virtport loaded, the GPU prepared,
// the driver's DMA space mapped and the resources uploaded, an IPC page whose
// drive-group records and queue-pair records the test writes directly, a GPU
// thread that commits and runs launch cycles as the service core does, a kick
// that waits for its acknowledgement, and the host side of a group's virtual
// queues (SQEs written and doorbells rung as virtport does, CQEs read back).
// Runs on the virtual clock: supervision ticks happen when the test calls
// `tick`, which also lets every warp loop.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nvme_entries.h"
#include "sim/common/phys_memory.h"
#include "sim/gpu/sim_gpu.h"
#include "sim/host/nvme_registers.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"
#include "testing/eventually.h"
#include "tests/machine/service_machine.h"
#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/gpu/gpu_condition.h"
#include "zelkoserver/gpu/gpu_device.h"

namespace zelko::e2e {

using zelko::testing::eventually;

// One member slot of a drive-group record.
struct MemberSlot {
    uint8_t instance;
    uint8_t state = 1;        // online
    uint8_t queue_exponent = 9;
    uint8_t lba_shift = 12;
    int32_t nsid = 1;
};

// Memory of the test's own at physical addresses (a caller's buffer, as a
// direct request brings it), page by page.
class TestPages {
  public:
    explicit TestPages(uint32_t pages);
    ~TestPages();
    TestPages(const TestPages&) = delete;
    TestPages& operator=(const TestPages&) = delete;
    uint64_t physical(uint32_t page) const { return base_ + 4096ull * page; }
    uint8_t* bytes(uint32_t page = 0) { return host_ + 4096ull * page; }
    uint32_t pages() const { return pages_; }

  private:
    uint32_t pages_;
    uint8_t* host_;
    sim::phys::Address base_;
    sim::phys::Registration registration_;
};

// A member drive of the engine tests: a controller with one namespace, its
// register face, and the queues the engine uses (notification queue qid 1,
// engine queues qids 2-5) created in the driver's queue memory.
struct EngineMember {
    uint32_t instance = 0;
    uint32_t depth = 0;
    uint8_t lba_shift = 12;
    std::shared_ptr<sim::host::NvmeController> controller;
    std::shared_ptr<sim::host::NvmeRegisterFace> face;
    GPUDeviceMemory doorbells{};
    uint32_t admin_tail = 0;  // next slot of its admin queue
};

class EngineFixture : public ServiceMachineTest {
  protected:
    static constexpr uint32_t kVirtualQueueEntries = 1024;

    void SetUp() override;
    void TearDown() override;
    // Puts the GPUs (and whatever else a test's machine has) in place once the
    // kernel side runs; this fixture's machine has the built-in GPU only.
    virtual void install_devices();
    // Ends the GPU thread (and with it the kernels); TearDown does it too.
    void stop_gpu_thread();

    // Writes group g's staged record (state optimal, sync position all ones);
    // it becomes live at the next kick's commit.
    void stage_group(uint32_t g, uint16_t mode, uint64_t block_num,
                     const std::vector<MemberSlot>& members, uint16_t state = 2);
    void deactivate_group(uint32_t g);
    // Virtual queue qid q of group g: its queue-pair record written into the
    // host table (uploaded at the next launch) and its host-side ring state
    // reset.
    void setup_virtual_queue(uint32_t g, uint32_t q);

    // A member drive at queue-pair instance `instance` with `bytes` of
    // namespace; its queues are `depth` entries deep and their records go to
    // the device at the next kick. The member slot to stage for it follows
    // (`member_slot`).
    EngineMember& add_member(uint32_t instance, uint8_t lba_shift = 12, uint32_t depth = 512,
                             uint64_t bytes = 8ull << 20);
    MemberSlot member_slot(const EngineMember& member) const;
    // Creates I/O queue pair `qid` (above the engine's 1-5) of `depth`
    // entries on the member, in the driver's queue memory, for a host-side
    // submitter of its own; false when the drive refused.
    bool add_host_queue(EngineMember& member, uint16_t qid, uint32_t depth);
    // A kernel-pool page for a command's PRP list (index k from the top of
    // the first node, where nothing else of the fixture allocates).
    uint64_t list_page(uint32_t k) const;
    uint64_t* list_page_bytes(uint32_t k) const;
    // A read or write of `pages` pages at group block `slba` with its data
    // in `data` from page `first`; a list, when needed, in list page k.
    NvmeSqe io_command(uint8_t opcode, uint16_t cid, uint64_t slba, uint32_t pages,
                       const TestPages& data, uint32_t first, uint32_t list_index);
    // The same on any pages: page i of the command at physical page_of(i).
    NvmeSqe io_command_on(uint8_t opcode, uint16_t cid, uint64_t slba, uint32_t pages,
                          const std::function<uint64_t(uint32_t)>& page_of, uint32_t list_index);
    // Waits (real time, with a guard) for the next completion of the queue.
    NvmeCqe wait_completion(uint32_t g, uint32_t q);
    // The lines the running cycle's kernels wrote into their diagnostic ring.
    std::vector<std::string> ring_lines();
    bool ring_has(const std::string& text);
    // Commands the member's engine queues (qids 2-5) fetched so far.
    uint64_t engine_commands(const EngineMember& member) const;

    // Queue-pair records written outside the fixture (by the service's
    // drive objects); they go to the device at the next kick.
    void records_changed(const std::set<int>& indices);

    void start_gpu_thread();
    // Returns once the GPU thread acknowledged the kick.
    void kick();
    // Kicks from a thread of its own (the caller joins it) and returns once
    // every warp has looped since the kick was made, so the kernels saw it.
    std::thread kick_in_background();
    // One supervision tick of 500 ms, then every warp loops twice.
    void tick();
    void let_warps_loop();

    // Host side of a virtual queue.
    void submit(uint32_t g, uint32_t q, NvmeSqe sqe);
    std::optional<NvmeCqe> take_completion(uint32_t g, uint32_t q);
    uint32_t sq_tail_doorbell(uint32_t g, uint32_t q);

    IPCPage& page() { return *page_; }
    std::vector<std::unique_ptr<EngineMember>>& members() { return members_; }

    zelko::testing::TempRoot root;
    zelko::testing::LogCapture log;
    std::shared_ptr<sim::gpu::SimGpuMachine> gpu_machine;
    std::shared_ptr<GPUDevice> gpu;
    std::shared_ptr<DMASpace> dma;
    uint32_t cpu_count = 4;
    int min_queue_length = 9;

  private:
    struct QueueState {
        uint32_t sq_tail = 0;
        uint32_t cq_head = 0;
        uint16_t phase = 1;
    };
    std::vector<uint64_t> warp_loops();
    void gpu_thread_main();

    IPCPage* page_ = nullptr;
    std::vector<std::unique_ptr<EngineMember>> members_;
    std::array<std::array<QueueState, 129>, 4> queues_{};
    std::set<int> changed_;
    std::mutex gpu_mutex_;
    GpuCondition kick_condition_;
    GpuCondition ack_condition_;
    bool running_ = true;
    std::thread gpu_thread_;
};

// The engine fixture with `Pages` data pages in each DMA node instead of the
// default 256: a background or parity unit holds 32 rows of every member in
// engine pages at once.
template <uint32_t Pages>
class EngineFixtureWithPool : public EngineFixture {
  protected:
    void SetUp() override {
        set_dma_nodes({0, 1}, Pages);
        EngineFixture::SetUp();
    }
    void TearDown() override {
        EngineFixture::TearDown();
        set_dma_nodes({0, 1}, 256);
    }
};

}  // namespace zelko::e2e
