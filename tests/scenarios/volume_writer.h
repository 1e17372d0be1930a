#pragma once
// The scenarios' application: writer threads that put blocks of the scenario
// format (block_format.h) at random places of a volume, and the verifier that
// reads every block back.
//
// Each writer thread draws its writes from its own generator seeded from the
// scenario's seed, so a seed replays the choices (not their interleaving).
// A write covers 1 to `max_write_blocks` blocks (4 KiB to 2 MiB by default)
// at a random block; no two writes are ever in flight on the same block, so
// the writer knows, per block, the last write it completed there. A write
// that failed leaves its blocks holding either their old content or the
// failed write's, whole: the verifier takes either.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/scenarios/block_format.h"

namespace zelko::scenarios {

// The volume as the scenarios reach it: positioned reads and writes from any
// thread. `lane` names the calling thread (writer i, or verifier i), so an
// implementation can keep a handle per thread.
class VolumeIo {
  public:
    virtual ~VolumeIo() = default;
    virtual bool write(unsigned lane, uint64_t offset, const uint8_t* data, uint32_t bytes) = 0;
    virtual bool read(unsigned lane, uint64_t offset, uint8_t* data, uint32_t bytes) = 0;
};

struct WriterPlan {
    uint64_t volume_uuid = 0;
    uint64_t seed = 0;
    uint64_t blocks = 0;  // the volume's size in 4 KiB blocks
    unsigned threads = 4;
    uint32_t max_write_blocks = 512;  // 2 MiB
};

// What a verification found.
struct Verdict {
    uint64_t blocks_checked = 0;
    uint64_t bytes_verified = 0;
    uint64_t blocks_lost = 0;         // blocks that do not hold what they must
    uint64_t read_errors = 0;         // reads the volume refused
    uint64_t blocks_excused = 0;      // excused blocks (`excuse`) that did not hold a write
    std::vector<std::string> faults;  // the first few, each naming its block
};

class VolumeWriter {
  public:
    VolumeWriter(VolumeIo& io, const WriterPlan& plan);
    ~VolumeWriter();
    VolumeWriter(const VolumeWriter&) = delete;
    VolumeWriter& operator=(const VolumeWriter&) = delete;

    // Starts the writer threads; each ends after `writes_per_thread` writes
    // (0: only when stopped).
    void start(uint64_t writes_per_thread);
    // Writes every block once, front to back, in the widest writes, with the
    // writer threads' lanes; returns when all have ended. Not while the
    // writer threads run.
    void fill();
    // Waits until the threads have ended by themselves.
    void wait();
    // Asks the threads to end after their current write, and waits for them.
    void stop();
    // Waits until `count` writes have ended (completed or failed) since the
    // start; false when the threads ended first.
    bool wait_for_writes(uint64_t count);

    uint64_t writes_completed() const { return completed_writes_.load(); }
    uint64_t writes_failed() const { return failed_writes_.load(); }
    uint64_t bytes_written() const { return bytes_written_.load(); }

    // Reads every block with `lanes` threads and checks it against the last
    // write completed there (zero when none was).
    Verdict verify(unsigned lanes = 4);

    // Each write as it is issued (before it goes to the volume) and as it
    // completes: for a journal kept outside a run that is to be killed. Set
    // before the writes start.
    struct WriteEvent {
        bool completed = false;
        uint64_t first = 0;
        uint64_t count = 0;
        uint64_t sequence = 0;
    };
    void set_journal(std::function<void(const WriteEvent&)> journal) {
        journal_ = std::move(journal);
    }
    // A write of another run, from its journal: the blocks may hold it from
    // now on (issued), or must hold it or a later write (completed).
    void replay(const WriteEvent& event);
    // Blocks whose content a crash left unclaimed: the rows of a parity group
    // without redundancy that a write was changing when the service died (no
    // journal covers that). Verification reads them and counts a failed
    // check in `blocks_excused`, not in `blocks_lost`.
    void excuse(uint64_t first, uint64_t count);

    const WriterPlan& plan() const { return plan_; }

  private:
    void run(unsigned lane, uint64_t writes);
    // One write of blocks [first, first + count) with the next sequence,
    // recorded as it ends; false (nothing written) when one of the blocks
    // has a write in flight.
    bool write_range(unsigned lane, uint64_t first, uint64_t count, std::vector<uint8_t>& buffer);
    void check_range(unsigned lane, uint64_t first, uint64_t end, Verdict& verdict);

    VolumeIo& io_;
    WriterPlan plan_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};

    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned running_ = 0;
    uint64_t next_sequence_ = 0;
    uint64_t ended_writes_ = 0;
    std::vector<bool> in_flight_;
    // Per block: the sequence of the last completed write, and of the newest
    // write issued there (completed or failed); 0 for none.
    std::vector<uint64_t> completed_;
    std::vector<uint64_t> newest_;
    std::vector<bool> excused_;

    std::function<void(const WriteEvent&)> journal_;

    std::atomic<uint64_t> completed_writes_{0};
    std::atomic<uint64_t> failed_writes_{0};
    std::atomic<uint64_t> bytes_written_{0};
};

}  // namespace zelko::scenarios
