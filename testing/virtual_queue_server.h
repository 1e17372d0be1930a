#pragma once
// Serves a drive group's virtual queues in the engine's place: finds the
// rings through the export driver's preallocated table as the service does,
// fetches entries up to the submission tail doorbell, checks each one, moves
// data between the entry's pages (resolved through simulated physical
// memory) and a RAM image of the group's blocks, and posts completion
// entries. Per command identifier a test can script the status, hold the
// completion, defer the whole command, or post it twice.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelko::testing {

class VirtualQueueServer {
  public:
    VirtualQueueServer(uint32_t dg_id, uint64_t image_blocks);

    struct Command {
        uint16_t qid;
        uint8_t opcode;
        uint16_t cid;
        uint64_t lba;
        uint32_t blocks;
        uint64_t prp1;
        uint64_t prp2;
        std::vector<uint64_t> pages;  // every data page's physical address
    };

    // Fetches and carries out every new entry of queue qid; answers the
    // commands fetched. Problems with an entry are recorded in errors().
    std::vector<Command> serve(uint16_t qid);
    // Posts a completion entry as the engine would (sq_head is the fetch
    // head unless given).
    void post(uint16_t qid, uint16_t cid, uint16_t status,
              std::optional<uint16_t> sq_head = std::nullopt);
    // Posts the held completions (in the order given); a deferred command is
    // carried out first.
    void release(uint16_t qid, const std::vector<uint16_t>& cids);
    // Tells virtport through the export driver's poll callback that queues
    // `qids` have new completions: one call per block of twelve queues, with
    // the block number in bits 12-15 and a bit per queue below.
    void notify(const std::vector<uint16_t>& qids) const;

    void set_status(uint16_t cid, uint16_t status) { status_[cid] = status; }
    void hold(uint16_t cid) { held_[cid] = true; }
    // Fetched but carried out (its data moved) only when released, as an
    // engine that runs the command late.
    void defer(uint16_t cid) { deferred_[cid] = {}; }
    void duplicate(uint16_t cid) { duplicate_[cid] = true; }

    std::vector<uint8_t>& image() { return image_; }
    const std::vector<std::string>& errors() const { return errors_; }
    uint16_t fetch_head(uint16_t qid) const;
    // The CQ head doorbell of queue qid as the driver last wrote it.
    uint32_t cq_head_doorbell(uint16_t qid) const;

  private:
    struct Ring {
        uint64_t sq = 0;  // physical addresses
        uint64_t cq = 0;
        uint16_t sq_head = 0;
        uint16_t cq_tail = 0;
        uint8_t phase = 1;
    };
    Ring& ring(uint16_t qid);
    bool carry_out(Command& command, const uint8_t* entry);

    uint32_t dg_id_;
    uint64_t doorbells_ = 0;
    std::vector<uint64_t> prealloc_;
    std::map<uint16_t, Ring> rings_;
    std::vector<uint8_t> image_;
    std::map<uint16_t, uint16_t> status_;
    std::map<uint16_t, bool> held_;
    std::map<uint16_t, bool> duplicate_;
    std::map<uint16_t, std::vector<uint8_t>> deferred_;  // the fetched entry, once fetched
    std::vector<std::string> errors_;
};

}  // namespace zelko::testing
