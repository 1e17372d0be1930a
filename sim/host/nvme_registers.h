#pragma once
// The register face of a simulated NVMe controller: its PCI function
// (configuration space with class 010802, a 64-bit memory BAR0 and MSI-X),
// the registers in BAR0 and the queues a driver creates through them. The
// commands read from the queues run through the same `NvmeController` as the
// storage stack's pass-through (`NvmeController::execute`), so both share the
// drive's state and its faults.
//
// BAR0 (placed in the one physical address space, sim/common/phys_memory.h):
//   [0, 0x1000)          registers, a device range: CAP, VS, INTMS, INTMC,
//                        CC, CSTS, AQA, ASQ, ACQ; everything else reads 0.
//   [0x1000, bar size)   the doorbells, a memory range of shared memory, so
//                        that it can be mapped again (the engine stores its
//                        tails there directly). The submission tail of queue
//                        y is at 0x1000 + 2y * stride, the completion head at
//                        0x1000 + (2y + 1) * stride, stride = 4 << CAP.DSTRD.
// A doorbell written through the kernel's register calls is served at once
// (the call returns when the controller has taken the new entries and run
// every command that does not wait for a fault); a plain store is served by
// `scan_doorbells`.
//
// Life cycle (CC.EN):
//   EN 0 -> 1   the admin queue is taken from AQA, ASQ and ACQ; CSTS.RDY
//               reads 1 once `ready_delay` has passed on the substitute clock
//               (never, with the never-ready fault).
//   EN 1 -> 0   reset: every queue is gone, commands waiting for a fault are
//               dropped and transfer nothing, results of commands still
//               running are thrown away, RDY, CFS and SHST clear, and Set
//               Features Number of Queues is allowed again.
//   CC.SHN      a shutdown notification completes at once (SHST 10b).
// Commands are checked as NVMe does: queue ids within the granted counts,
// QSIZE at most CAP.MQES + 1, queues physically contiguous, completion queue
// present before its submission queues, Number of Queues only before the
// first I/O queue. Data pointers (PRP1, PRP2 and PRP lists) resolve through
// the physical address space; anything else fails the command with SCT 0 /
// SC 0x04 (data transfer error) and leaves a recorded failure there.
// Completions carry the phase tag, the submission queue's head and id, and
// raise the completion queue's MSI-X vector (unless interrupts are off for
// the queue or masked in INTMS).
//
// Bus mastering: while Bus Master Enable (PCI command register bit 2) is
// clear the face does no DMA: it fetches no submission entry, moves no data
// to or from host memory, posts no completion and raises no MSI-X message.
// A command it runs then (one fetched before, or released by a fault) ends
// without a trace in host memory.
//
// Faults: never ready; controller fatal status (CSTS.CFS); the controller's
// own fault rules (held commands, a chosen status, latency); vanish (the
// controller's `vanish`): every register reads all ones, writes are ignored,
// no DMA and no interrupt.
//
// Threads: commands run on one worker thread of the face, in the order they
// were fetched, so a command held by a fault holds the ones behind it (as a
// controller that serves its queues in order). `mutex_` guards the register
// and queue state; commands, the data a write takes and interrupts run
// outside it, while the data a read brings and the completion entries are
// written under it. A configuration write from the bus takes it too, so that
// clearing Bus Master Enable waits for a transfer into host memory in
// progress. A reset advances the generation: a command that was fetched
// before posts nothing.
//
// The clock (sim/common/clock.h): the worker counts as a running simulated
// thread from the moment a command is fetched for it until it has posted the
// last completion and raised its interrupt, so virtual time never jumps to a
// driver's timeout while the drive still serves the command in real time.
// The fetch counts it (the fetching thread may be a driver's thread that
// then sleeps); the worker takes that count over. It does not count while a
// command waits for a fault: a hold gives the count back until the release
// (NvmeController), a latency is a sleep on the clock; the commands queued
// behind it wait with it. With `watch_doorbells` a plain store is seen when
// its writer announces it or the worker's back-off ends, both in real time:
// the face adds an idle check to the clock, so time does not move past a
// store the worker has not looked at yet.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/common/clock.h"
#include "sim/common/memory_watch.h"
#include "sim/common/phys_memory.h"
#include "sim/host/nvme_controller.h"
#include "sim/host/pci.h"

namespace sim::host {

// Register offsets in BAR0.
inline constexpr uint32_t kNvmeRegCap = 0x00;
inline constexpr uint32_t kNvmeRegVs = 0x08;
inline constexpr uint32_t kNvmeRegIntms = 0x0C;
inline constexpr uint32_t kNvmeRegIntmc = 0x10;
inline constexpr uint32_t kNvmeRegCc = 0x14;
inline constexpr uint32_t kNvmeRegCsts = 0x1C;
inline constexpr uint32_t kNvmeRegAqa = 0x24;
inline constexpr uint32_t kNvmeRegAsq = 0x28;
inline constexpr uint32_t kNvmeRegAcq = 0x30;
inline constexpr uint32_t kNvmeDoorbellOffset = 0x1000;

inline constexpr uint32_t kNvmeCcEnable = 1u << 0;
inline constexpr uint32_t kNvmeCcShnShift = 14;
inline constexpr uint32_t kNvmeCstsReady = 1u << 0;
inline constexpr uint32_t kNvmeCstsFatal = 1u << 1;
inline constexpr uint32_t kNvmeCstsShstComplete = 2u << 2;

// Admin opcodes the face serves itself (queue management).
inline constexpr uint8_t kNvmeAdminDeleteSq = 0x00;
inline constexpr uint8_t kNvmeAdminCreateSq = 0x01;
inline constexpr uint8_t kNvmeAdminDeleteCq = 0x04;
inline constexpr uint8_t kNvmeAdminCreateCq = 0x05;
inline constexpr uint8_t kNvmeFeatureTimestamp = 0x0E;

// Status codes of queue management (command specific, SCT 1).
inline constexpr uint16_t kNvmeStatusInvalidCq = 0x100;
inline constexpr uint16_t kNvmeStatusInvalidQid = 0x101;
inline constexpr uint16_t kNvmeStatusInvalidQsize = 0x102;
inline constexpr uint16_t kNvmeStatusInvalidVector = 0x108;
inline constexpr uint16_t kNvmeStatusInvalidQueueDeletion = 0x10C;
// Generic: command sequence error.
inline constexpr uint16_t kNvmeStatusSequenceError = 0x00C;

struct NvmeRegisterConfig {
    // CAP fields: MQES (0-based), TO (500 ms units), DSTRD, MPSMIN, MPSMAX.
    uint16_t mqes = 1023;
    uint8_t timeout = 20;
    uint8_t dstrd = 0;
    uint8_t mpsmin = 0;
    uint8_t mpsmax = 0;
    // VS is the controller's configured version (NvmeControllerConfig).
    // Size of BAR0 in bytes (a power of two, at least 8 KiB).
    uint64_t bar_size = 16384;
    // MSI-X vectors of the function.
    uint16_t msix_vectors = 66;
    // Time from CC.EN 1 to CSTS.RDY 1 on the substitute clock.
    sim::Clock::duration ready_delay = std::chrono::milliseconds(1);
    uint16_t device_id = 0x0A01;
    // The controller notices plain stores into its doorbell memory by itself,
    // as hardware sees a posted write: the idle worker sleeps on its
    // submission tail doorbells and looks at once when a writer announces a
    // store (sim::memory_watch::stored, as the engine's warps do), else when
    // its real-time back-off ends (20 us, doubling to 1 ms while idle).
    // Off: only register calls and `scan_doorbells` serve them.
    bool watch_doorbells = false;
    // With watch_doorbells: the idle worker's back-off has no time limit, so
    // a plain store is served only when its writer announces it (or the
    // clock's idle check finds it). For tests that prove a writer does.
    bool hold_backoffs = false;
    // CSTS.RDY never becomes 1 (as set_never_ready(true) from the start).
    bool never_ready = false;
};

// Where a completion's interrupt goes: the MSI-X vector.
using NvmeInterruptSink = std::function<void(uint16_t vector)>;

class NvmeRegisterFace : public sim::phys::Device,
                         public std::enable_shared_from_this<NvmeRegisterFace> {
  public:
    // Builds the PCI function at `pci_address` and places BAR0 in the
    // physical address space (`attach`). Use `create`.
    static std::shared_ptr<NvmeRegisterFace> create(std::shared_ptr<NvmeController> controller,
                                                    uint64_t pci_address,
                                                    NvmeRegisterConfig config = {});
    ~NvmeRegisterFace() override;

    const std::shared_ptr<NvmeController>& controller() const { return controller_; }
    const std::shared_ptr<PciFunction>& pci() const { return pci_; }
    const NvmeRegisterConfig& config() const { return config_; }
    sim::phys::Address bar() const { return bar_; }
    uint64_t bar_size() const { return config_.bar_size; }
    uint32_t doorbell_stride() const { return 4u << config_.dstrd; }
    // Physical address of a queue's doorbells.
    sim::phys::Address sq_tail_doorbell(uint16_t qid) const;
    sim::phys::Address cq_head_doorbell(uint16_t qid) const;

    void connect_interrupts(NvmeInterruptSink sink);

    // Serves every doorbell that changed since it was last served (plain
    // stores); answers when the fetched commands have run or wait for a fault.
    void scan_doorbells();

    // Takes BAR0 out of the physical address space (the function is gone
    // from the bus) and stops the worker. Idempotent; also the destructor.
    void detach();

    // Faults.
    void set_never_ready(bool on);
    void set_fatal(bool on);
    // While a queue is stalled its new entries stay in the ring unfetched:
    // every command of that queue waits (the controller's `stall` holds every
    // command of the drive). Ending the stall fetches them.
    void stall_queue(uint16_t qid, bool stalled);

    // Inspection for tests.
    bool queue_exists(uint16_t qid) const;
    bool submission_queue_exists(uint16_t qid) const;
    uint64_t commands_served() const;
    // Commands fetched from submission queue `qid` since the face was made.
    uint64_t commands_fetched(uint16_t qid) const;

    // sim::phys::Device.
    uint64_t read(uint64_t offset, unsigned width) override;
    void write(uint64_t offset, unsigned width, uint64_t value) override;

  private:
    struct CompletionQueue {
        sim::phys::Address base = 0;
        uint32_t size = 0;
        uint32_t tail = 0;
        uint32_t head = 0;
        uint16_t phase = 1;
        uint16_t vector = 0;
        bool interrupts = true;
    };
    struct SubmissionQueue {
        sim::phys::Address base = 0;
        uint32_t size = 0;
        uint32_t head = 0;
        uint32_t fetched = 0;  // next entry to fetch
        uint16_t cqid = 0;
    };
    struct Work {
        uint16_t sqid;
        uint8_t entry[64];
        uint64_t generation;
    };

    NvmeRegisterFace(std::shared_ptr<NvmeController> controller, uint64_t pci_address,
                     NvmeRegisterConfig config);
    void attach();

    uint64_t cap() const;
    uint32_t csts_locked() const;
    void write_cc_locked(uint32_t value, std::unique_lock<std::mutex>& lock);
    void reset_locked();
    // Fetches new entries of every queue whose tail doorbell moved (lock held).
    void fetch_locked();
    // The same from the tails read into `tails_`.
    void fetch_tails_locked();
    // Waits (lock held) until the worker has served what was fetched.
    void wait_served(std::unique_lock<std::mutex>& lock);
    void worker();
    // Runs one command; answers status and dword 0.
    std::pair<uint16_t, uint32_t> run(const Work& work);
    std::pair<uint16_t, uint32_t> run_queue_admin(uint8_t opcode, const uint32_t* dw,
                                                  uint64_t generation);
    void post(const Work& work, uint16_t status, uint32_t dw0);
    uint32_t doorbell_value(uint32_t index) const;
    // The doorbell word at `index` (an index below looked_queues_ * 2).
    const uint32_t* doorbell_word(uint32_t index) const;
    // Wakes the worker for what the caller handed it (lock held): work,
    // a count, the stop, a reset.
    void rouse_worker();
    void on_register_call(sim::phys::Address address);
    // The clock's idle check (watch_doorbells): whether a submission tail
    // moved since the face last looked while the worker does not count as
    // running; if so the worker is handed a count and woken.
    bool unseen_store();

    const std::shared_ptr<NvmeController> controller_;
    const NvmeRegisterConfig config_;
    std::shared_ptr<PciFunction> pci_;
    sim::phys::Address bar_ = 0;
    sim::phys::Registration registers_;
    sim::phys::Registration doorbells_;
    int doorbell_fd_ = -1;
    uint8_t* doorbell_page_ = nullptr;
    uint64_t doorbell_length_ = 0;
    uint64_t watch_id_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t cc_ = 0;
    uint32_t intms_ = 0;
    uint32_t aqa_ = 0;
    uint64_t asq_ = 0;
    uint64_t acq_ = 0;
    bool enabled_ = false;
    bool shutdown_ = false;
    bool fatal_ = false;
    bool never_ready_ = false;
    sim::Clock::duration ready_at_{0};
    uint64_t generation_ = 0;
    std::map<uint16_t, SubmissionQueue> sqs_;
    std::map<uint16_t, CompletionQueue> cqs_;
    std::deque<Work> work_;
    bool running_ = false;
    // Callers in `wait_served`, not holding time while the worker serves;
    // the worker wakes them when it has served everything, before it stops
    // counting itself.
    std::vector<sim::Clock::Blocked*> served_waiters_;
    bool stop_ = false;
    uint64_t served_ = 0;
    std::map<uint16_t, uint64_t> fetched_by_queue_;
    std::map<uint16_t, bool> stalled_queues_;
    NvmeInterruptSink sink_;
    // Counting the worker on the clock. `worker_counted_` (written under
    // mutex_): from a fetch that queued work for an idle worker until the
    // worker is idle again. `handed_counts_`: counts made for the worker by
    // others (a fetch, the idle check) that it has not taken over yet.
    std::atomic<bool> worker_counted_{false};
    std::atomic<int> handed_counts_{0};
    // Each submission queue's tail doorbell as the face last looked at it
    // (index: queue id, up to `looked_queues_`), for the idle check.
    std::unique_ptr<std::atomic<uint32_t>[]> looked_;
    std::vector<uint32_t> tails_;  // the tails a fetch reads (mutex_)
    uint32_t looked_queues_ = 0;
    uint64_t idle_check_id_ = 0;
    // Changed by `rouse_worker`; the idle worker sleeps on it with the
    // submission tails (`watched_`, worker thread only).
    alignas(4) uint32_t rouse_ = 0;
    std::vector<sim::memory_watch::Watched> watched_;
    std::thread worker_;
    // The worker's buffer for the data of reads and writes, kept from one
    // command to the next (worker thread only).
    std::vector<uint8_t> io_buffer_;
};

}  // namespace sim::host
