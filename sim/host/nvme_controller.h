#pragma once
// A simulated NVMe controller: what its admin and NVM commands answer and do.
// The object is the controller itself, independent of how the host reaches
// it: the storage stack's pass-through (nvme_adapter_device.h), the disks of
// its namespaces (disk.h), and later the queues of a driver all call the
// same commands here.
//
// Every command runs through `execute`: an NVMe command (queue kind, opcode,
// namespace, command dwords 10-15) and the host memory its data moves to or
// from, answered with a completion (dword 0 and the status field). The named
// methods (identify, read, ...) build that command and call it, so a
// transport added later (registers, queues and doorbells) decodes its
// submission entries into the same call and shares every fault below.
//
// State kept: the features (volatile write cache enabled or not, and the
// other settable features by identifier; a reset through the register face
// restores them from the configuration), the SMART / health counters (data
// units and commands, updated by every read and write), the ranges of every
// deallocating command run (for tests to see how a driver split its
// deallocation), and each namespace's data in a sparse backing file.
// Everything else answers from the configuration.
//
// Faults on purpose (for tests of failure handling), checked by `execute`
// before the command runs, in this order:
//   vanished  the drive left the bus: every command answers at once as a
//             removed device does (`NvmeCompletion::removed`, every status
//             bit set), and so do the commands waiting when it vanished.
//             There is no way back; a drive put back is a new controller.
//   stalled   the drive stops answering: every command waits until the test
//             resumes it (or the drive vanishes).
//   rules     a list of `NvmeFault`: a matcher (queue kind, opcode,
//             namespace, block range, and the k-th match counted from when
//             the rule was added) and what a matched command does: wait the
//             latency on the substitute clock, then wait until the test
//             releases it (hold), then answer the chosen status instead of
//             running. Every rule that matches a command counts it; latencies
//             add up, and the first rule added that gives a status answers.
// A waiting command (held or stalled) blocks the thread that executes it on
// a condition variable, never on a timer; the test sees it in `held`, can
// wait for it with `wait_held` and lets it go with `release` or `resume`.
// While it waits, a simulated thread that executes it does not hold the
// clock (`sim::Clock::Blocked`): the held command waits for the test, and
// time may move meanwhile (a driver's timeout may fire).
//
// Locking: `mutex_` guards features and counters; the backing stores are
// safe for concurrent positioned I/O, so data transfers run outside it.
// `faults_mutex_` guards the fault state (rules, stall, vanish, waiting
// commands) and `faults_changed_` signals every change of it. A waiting
// command's record belongs to the thread that waits; others only change its
// state under the lock, and the waiting thread removes it, so dropping or
// releasing never frees memory a waiter still reads.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/common/clock.h"
#include "sim/host/backing_store.h"
#include "sim/host/opal_tper.h"

namespace sim::host {

// Completion status: status code type in bits 10-8, status code in bits 7-0.
enum class NvmeStatus : uint16_t {
    Success = 0x000,
    InvalidOpcode = 0x001,
    InvalidField = 0x002,
    DataTransferError = 0x004,
    InternalError = 0x006,
    InvalidNamespace = 0x00B,
    LbaOutOfRange = 0x080,
    InvalidLogPage = 0x109,
    FeatureNotChangeable = 0x10E,
    // Media and data integrity errors.
    WriteFault = 0x280,
    UnrecoveredReadError = 0x281,
    // A locked range of a self-encrypting drive refuses the transfer.
    AccessDenied = 0x286,
    // Not a status a controller posts: what the status of a removed drive
    // reads as (a read of a device that left the bus answers all ones).
    Removed = 0x7FF,
};

// The status field of a completion: the status above in bits 10-0, command
// retry delay in 12-11, more in 13, do not retry in 14.
inline constexpr uint16_t kNvmeStatusDoNotRetry = 1u << 14;
inline constexpr uint16_t kNvmeStatusRemoved = 0x7FFF;

// Which queue a command arrives on: admin and NVM opcodes overlap.
enum class NvmeQueue : uint8_t { Admin, Io };

// Opcodes served here.
inline constexpr uint8_t kNvmeAdminGetLogPage = 0x02;
inline constexpr uint8_t kNvmeAdminIdentify = 0x06;
inline constexpr uint8_t kNvmeAdminSetFeatures = 0x09;
inline constexpr uint8_t kNvmeAdminSecuritySend = 0x81;
inline constexpr uint8_t kNvmeAdminSecurityReceive = 0x82;
inline constexpr uint8_t kNvmeAdminGetFeatures = 0x0A;
inline constexpr uint8_t kNvmeIoFlush = 0x00;
inline constexpr uint8_t kNvmeIoWrite = 0x01;
inline constexpr uint8_t kNvmeIoRead = 0x02;
inline constexpr uint8_t kNvmeIoDatasetManagement = 0x09;

// Blocks one read or write command moves at most (NLB is a 16-bit 0-based
// count), and ranges one dataset management command carries at most.
inline constexpr uint32_t kNvmeMaxBlocksPerCommand = 0x10000;
inline constexpr size_t kNvmeMaxDsmRanges = 256;
// Attribute bit of dataset management (command dword 11): deallocate.
inline constexpr uint32_t kNvmeDsmDeallocate = 1u << 2;

inline constexpr uint32_t kNvmeAllNamespaces = 0xFFFFFFFF;
inline constexpr size_t kNvmeIdentifySize = 4096;
inline constexpr size_t kNvmeSmartLogSize = 512;

// Identify CNS values, log page and feature identifiers served here.
inline constexpr uint8_t kNvmeCnsNamespace = 0x00;
inline constexpr uint8_t kNvmeCnsController = 0x01;
inline constexpr uint8_t kNvmeLogSmartHealth = 0x02;
inline constexpr uint8_t kNvmeFeatureArbitration = 0x01;
inline constexpr uint8_t kNvmeFeaturePowerManagement = 0x02;
inline constexpr uint8_t kNvmeFeatureTemperatureThreshold = 0x04;
inline constexpr uint8_t kNvmeFeatureVolatileWriteCache = 0x06;
inline constexpr uint8_t kNvmeFeatureNumberOfQueues = 0x07;
inline constexpr uint8_t kNvmeFeatureInterruptCoalescing = 0x08;
inline constexpr uint8_t kNvmeCnsActiveNamespaces = 0x02;
inline constexpr uint8_t kNvmeCnsIoCommandSetController = 0x06;

struct NvmeNamespaceConfig {
    uint32_t nsid = 1;
    uint64_t size_bytes = 1ull << 30;
    // LBADS of the one LBA format: 9 for 512-byte blocks, 12 for 4096.
    uint8_t lba_shift = 9;
    // DLFEAT: bits 2-0 = 001b, deallocated blocks read as zeroes.
    uint8_t dlfeat = 0x01;
    // IEEE extended unique identifier; all zero: none.
    std::array<uint8_t, 8> eui64{};
    // Windows path of the sparse backing file, below the root folder.
    std::string backing_file;
};

struct NvmeSmartConfig {
    uint8_t critical_warning = 0;
    uint16_t temperature_kelvin = 308;
    uint8_t available_spare = 100;
    uint8_t available_spare_threshold = 10;
    uint8_t percentage_used = 0;
    uint64_t power_cycles = 1;
    uint64_t power_on_hours = 0;
    uint64_t unsafe_shutdowns = 0;
    uint64_t media_errors = 0;
};

struct NvmeControllerConfig {
    uint16_t vendor_id = 0x1E0F;
    uint16_t subsystem_vendor_id = 0x1E0F;
    // Texts of the identify data; padded with blanks to 20, 40 and 8 bytes
    // as drives report them (longer texts are cut).
    std::string serial = "SIM0000000001";
    std::string model = "Simulated NVMe SSD";
    std::string firmware = "1.0";
    // SUBNQN; empty: the controller reports no subsystem NQN.
    std::string subsystem_nqn;
    // VER: major in bits 31-16, minor in 15-8. 0 for controllers before 1.2.
    uint32_t version = 0x00010400;
    // OACS bit 0: security send and receive (protocol 0, the list of
    // supported protocols, and with `sed` protocol 1); bit 3: namespace
    // management.
    uint16_t oacs = 0x0008;
    // ONCS bit 0 compare, bit 2 dataset management, bit 3 write zeroes.
    uint16_t oncs = 0x000D;
    // VWC bit 0: a volatile write cache is present; and whether it starts enabled.
    bool volatile_write_cache = true;
    bool write_cache_enabled = true;
    // MDTS: largest transfer as a power of two of the minimum page size; 0 = no limit.
    uint8_t mdts = 5;
    // Deallocation limits of the NVM command set (Identify I/O Command Set
    // Controller): DMRL, ranges per command, and DMRSL, blocks per range;
    // 0 = none reported. A deallocating dataset management command beyond
    // them is refused with invalid field.
    uint8_t dmrl = 0;
    uint32_t dmrsl = 0;
    // LPA bit 0: the health log page is kept per namespace.
    uint8_t lpa = 0;
    // Submission and completion queues the controller grants at most
    // (0-based counts, as Set Features Number of Queues answers them).
    uint16_t nsqa = 63;
    uint16_t ncqa = 63;
    NvmeSmartConfig smart;
    std::vector<NvmeNamespaceConfig> namespaces{NvmeNamespaceConfig{}};
    // A self-encrypting drive: the TPer behind security protocol 1, whose
    // locked global range refuses the namespaces' reads and writes. Needs
    // OACS bit 0.
    std::optional<OpalTperConfig> sed;
};

struct NvmeRange {
    uint64_t lba;
    uint32_t blocks;
};

// One command as a submission entry carries it, without the transport's
// fields (command identifier, data pointers): those belong to the queue.
//   identify      cdw10 bits 7-0 CNS; 4096 bytes in
//   get log page  cdw10 bits 7-0 log id, bits 31-16 and cdw11 bits 15-0 the
//                 0-based dword count; cdw12-13 offset (0 only)
//   get/set features  cdw10 bits 7-0 feature id; cdw11 the value to set
//   read, write   cdw10-11 starting LBA, cdw12 bits 15-0 0-based block count
//   flush         the namespace, or kNvmeAllNamespaces
//   security send/receive  cdw10 bits 31-24 SECP, 23-8 SPSP; cdw11 the
//                 transfer length
//   dataset management  cdw10 bits 7-0 0-based range count, cdw11 attributes;
//                 16 bytes per range out (attributes, blocks, starting LBA)
struct NvmeCommand {
    NvmeQueue queue = NvmeQueue::Io;
    // The submission queue that carried it (0 for the admin queue, and for a
    // command handed over without a queue).
    uint16_t qid = 0;
    uint8_t opcode = 0;
    uint32_t nsid = 0;
    uint32_t cdw10 = 0;
    uint32_t cdw11 = 0;
    uint32_t cdw12 = 0;
    uint32_t cdw13 = 0;
    uint32_t cdw14 = 0;
    uint32_t cdw15 = 0;
};

struct NvmeCompletion {
    uint32_t dw0 = 0;
    // The status field (see kNvmeStatusDoNotRetry), without the phase bit.
    uint16_t status = 0;
    // The drive is gone: no completion would ever be posted. `status` then
    // has every bit set.
    bool removed = false;

    NvmeStatus code() const { return static_cast<NvmeStatus>(status & 0x7FF); }
    bool do_not_retry() const { return (status & kNvmeStatusDoNotRetry) != 0; }
    bool ok() const { return !removed && code() == NvmeStatus::Success; }
};

// Which commands a fault rule takes. An empty field matches everything.
struct NvmeCommandMatch {
    std::optional<NvmeQueue> queue{};
    // One submission queue by its id.
    std::optional<uint16_t> qid{};
    std::optional<uint8_t> opcode{};
    std::optional<uint32_t> nsid{};
    // Blocks [lba, lba + blocks): only commands with blocks of their own
    // (read, write, dataset management) that overlap these match.
    std::optional<uint64_t> lba{};
    uint64_t blocks = 1;
    // Of the commands that match the fields above, counted from when the
    // rule is added: the nth (1 = the next) and the `count - 1` after it
    // take the fault; count 0: every one from the nth on.
    uint64_t nth = 1;
    uint64_t count = 1;
};

// What a matched command does; the parts combine in the order below.
struct NvmeFault {
    NvmeCommandMatch match{};
    // Waited on the substitute clock before the command goes on.
    sim::Clock::duration latency{0};
    // The command waits until `release` lets it go.
    bool hold = false;
    // Answered instead of running the command (status code type and code),
    // with or without do-not-retry.
    std::optional<NvmeStatus> status{};
    bool do_not_retry = false;
};

// A command waiting for the test: held by a rule, or stalled with the drive.
struct NvmeWaitingCommand {
    uint64_t id;
    NvmeCommand command;
    bool stalled;
};

class NvmeController {
  public:
    // Opens or creates each namespace's backing file (default name from the
    // serial and the namespace id). Throws std::runtime_error when one
    // cannot be made.
    explicit NvmeController(NvmeControllerConfig config);
    // Commands still waiting answer as removed; waits until they have left.
    ~NvmeController();
    NvmeController(const NvmeController&) = delete;
    NvmeController& operator=(const NvmeController&) = delete;

    const NvmeControllerConfig& config() const { return config_; }

    // Runs one command with `data` as its host memory: the faults first,
    // then the command. A command needs `data` as long as its transfer
    // (invalid field otherwise); a log page moves what fits. Errors of the
    // controller's own that a retry cannot mend carry do-not-retry.
    NvmeCompletion execute(const NvmeCommand& command, std::span<uint8_t> data);

    // The commands by name: each builds its command(s) and executes them,
    // answering the status (NvmeStatus::Removed once the drive vanished).
    // Admin commands.
    NvmeStatus identify(uint8_t cns, uint32_t nsid, std::span<uint8_t, kNvmeIdentifySize> out);
    // Fills `out` (up to its size) with the log page.
    NvmeStatus get_log_page(uint8_t log_id, uint32_t nsid, std::span<uint8_t> out);
    NvmeStatus get_features(uint8_t feature_id, uint32_t cdw11, uint32_t* dw0);
    NvmeStatus set_features(uint8_t feature_id, uint32_t cdw11, uint32_t* dw0);

    // NVM commands; `blocks` is the count, not the 0-based NLB field. More
    // blocks than one command moves go as several commands, after a check
    // of the whole range.
    NvmeStatus read(uint32_t nsid, uint64_t lba, uint32_t blocks, void* data);
    NvmeStatus write(uint32_t nsid, uint64_t lba, uint32_t blocks, const void* data);
    NvmeStatus flush(uint32_t nsid);
    // Dataset management with the deallocate attribute.
    NvmeStatus deallocate(uint32_t nsid, std::span<const NvmeRange> ranges);
    // Every block of one namespace, or of all with kNvmeAllNamespaces: one
    // dataset management command per namespace (more when it is large or
    // the deallocation limits say so).
    NvmeStatus deallocate_all(uint32_t nsid);
    // The ranges of each deallocating dataset management command that ran
    // (not those refused), one entry per command, oldest first.
    std::vector<std::vector<NvmeRange>> deallocations() const;

    // Fault rules: `add_fault` answers the rule's id.
    uint64_t add_fault(const NvmeFault& fault);
    void remove_fault(uint64_t id);
    // How many commands the rule has matched (before the nth too).
    uint64_t fault_matches(uint64_t id) const;
    // Removes every rule, ends a stall and lets every waiting command go on.
    // A vanished drive stays vanished.
    void clear_faults();

    // The commands waiting now, oldest first.
    std::vector<NvmeWaitingCommand> held() const;
    // Waits until at least `n` commands are waiting; false when `limit` of
    // real time passed first (a test's guard against a hang).
    bool wait_held(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Lets one waiting command (held or stalled) go on; false when no command
    // with that id waits.
    bool release(uint64_t id);
    // Lets every command held by a rule go on (stalled ones keep waiting).
    void release_all();

    // Every command from now on waits until `resume`.
    void stall();
    void resume();

    // The drive leaves the bus: see the header comment.
    void vanish();
    bool vanished() const;

    // Set Features Number of Queues is allowed only between a controller
    // reset and the first I/O queue the register face creates; the storage
    // stack's driver created its queues long ago, so it starts fixed.
    void unfix_queue_count();
    void fix_queue_count();
    // What a controller reset does to the features: every settable feature
    // takes its value from the configuration again.
    void restore_default_features();
    // Every waiting command (held or stalled) gives up without running, as
    // when the controller is reset under it; it answers as removed.
    void drop_waiting_commands();

    // The self-encrypting drive's TPer; null without one.
    OpalTper* opal() const { return tper_.get(); }
    // Power lost and back: what the drive keeps only while powered (the
    // TPer's sessions and unlocked ranges, the settable features) starts
    // over.
    void power_cycle();

    bool write_cache_enabled() const;
    bool has_namespace(uint32_t nsid) const;
    uint32_t block_size(uint32_t nsid) const;
    uint64_t namespace_size(uint32_t nsid) const;

  private:
    struct Namespace {
        NvmeNamespaceConfig config;
        std::shared_ptr<BackingStore> store;
    };
    struct Rule {
        uint64_t id;
        NvmeFault fault;
        uint64_t matches = 0;
    };
    enum class WaitState { Waiting, Released, Dropped };
    struct Waiter {
        NvmeWaitingCommand entry;
        WaitState state = WaitState::Waiting;
        // The waiting thread's hold on the clock, given back while it waits.
        sim::Clock::Blocked* blocked = nullptr;
    };

    // The fault gate: answers the completion that replaces the command, or
    // nothing when it is to run.
    std::optional<NvmeCompletion> apply_faults(const NvmeCommand& command,
                                               std::span<const uint8_t> data);
    // Waits (lock held) until the command is released or dropped; true when released.
    bool wait_as(const NvmeCommand& command, bool stalled, std::unique_lock<std::mutex>& lock);
    bool matches(const NvmeCommandMatch& match, const NvmeCommand& command,
                 std::span<const uint8_t> data) const;
    // Every waiting command answers as removed (lock held).
    void drop_waiting();
    // Ends one command's wait (lock held): it goes on running from here.
    static void end_wait(Waiter& waiter, WaitState state);
    // Sets `faults_active_` from the fault state (lock held).
    void update_active();

    // Fills `features_` from the configuration (mutex_ held, or construction).
    void set_default_features();

    NvmeCompletion run(const NvmeCommand& command, std::span<uint8_t> data);
    NvmeStatus run_identify(const NvmeCommand& command, std::span<uint8_t> data) const;
    NvmeStatus run_get_log_page(const NvmeCommand& command, std::span<uint8_t> data) const;
    NvmeStatus run_get_features(uint8_t feature_id, uint32_t* dw0) const;
    NvmeStatus run_security(const NvmeCommand& command, std::span<uint8_t> data) const;
    NvmeStatus run_set_features(uint8_t feature_id, uint32_t cdw11, uint32_t* dw0);
    NvmeStatus run_read(const NvmeCommand& command, std::span<uint8_t> data);
    NvmeStatus run_write(const NvmeCommand& command, std::span<const uint8_t> data);
    NvmeStatus run_flush(uint32_t nsid);
    NvmeStatus run_dataset_management(const NvmeCommand& command, std::span<const uint8_t> data);
    // Runs reads or writes of any length as commands of at most
    // kNvmeMaxBlocksPerCommand blocks.
    NvmeStatus transfer(uint8_t opcode, uint32_t nsid, uint64_t lba, uint32_t blocks,
                        uint8_t* data);
    NvmeStatus deallocate_in_commands(uint32_t nsid, std::span<const NvmeRange> ranges);
    const Namespace* find(uint32_t nsid) const;
    NvmeStatus check_range(const Namespace& ns, uint64_t lba, uint64_t blocks) const;
    // The namespace `nsid` in `ns`, and whether blocks [lba, lba + blocks) lie inside it.
    NvmeStatus locate(uint32_t nsid, uint64_t lba, uint64_t blocks, const Namespace*& ns) const;

    NvmeControllerConfig config_;
    std::vector<Namespace> namespaces_;
    std::unique_ptr<OpalTper> tper_;

    mutable std::mutex mutex_;
    std::map<uint8_t, uint32_t> features_;
    bool queue_count_fixed_ = true;
    // SMART counters: 512-byte units moved, and commands.
    uint64_t units_read_ = 0;
    uint64_t units_written_ = 0;
    uint64_t read_commands_ = 0;
    uint64_t write_commands_ = 0;
    std::vector<std::vector<NvmeRange>> deallocations_;

    mutable std::mutex faults_mutex_;
    mutable std::condition_variable faults_changed_;
    // Whether any rule, stall or vanish is set: without one, commands skip
    // the lock, so the queues of one drive do not serialise on it.
    std::atomic<bool> faults_active_{false};
    std::vector<Rule> rules_;
    uint64_t next_id_ = 1;
    bool stalled_ = false;
    bool vanished_ = false;
    std::list<Waiter> waiting_;
};

// `text` cut or padded with blanks to `width` bytes.
std::string nvme_padded(const std::string& text, size_t width);

}  // namespace sim::host
