#pragma once
// The kernel side of the end-to-end tests: a simulated machine with virtport
// loaded and published to user mode, zelkonvme loaded for the controllers
// bound to it, and read-only views of what the drivers hold. Plain types only: the
// tests are user-mode code, which cannot meet the kernel's headers in one
// translation unit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/machine_boot.h"

namespace zelko::e2e {

// A fresh machine with `processors` processors and virtport's adapter started,
// keeping its test counters (the request totals).
void start(uint32_t processors);
// The calling thread runs as processor `index` from now on: its requests
// take that processor's queues.
void run_on_processor(uint32_t index);
void stop();
// Starts a process of `image` and makes it the process of every thread that
// chooses none; the service image binds to the driver.
void* start_process(const std::string& image);
void exit_process(void* process);
// Makes `process` the process of every thread that chooses none.
void use_process(void* process);

// The adapter device object a registered member drive names in its record
// (queue-pair id); null when none is registered.
void* member_device(int32_t qp_id);
long reference_count(void* object);
// Adapters zelkonvme runs for controllers bound to it.
size_t member_adapter_count();

struct GroupView {
    int32_t state;
    int32_t vd_count;
    int32_t mode_flags;
    uint32_t member_count;
};
GroupView group(uint32_t dg);
struct DriveView {
    int32_t state;
    int32_t paused;
    uint32_t direct_reads;
    uint32_t max_pages;
};
DriveView drive(uint32_t dg, uint32_t vd);
int32_t polling_active();
// virtport's poll timers stop (neither the busy nor the idle one runs until
// restarted): completions then reach it only through the member drivers'
// notifications. True when neither timer is armed afterwards.
bool stop_poll_timers();
void restart_poll_timers();
size_t bus_changes();
struct QueueCall {
    bool pause;
    uint8_t target;
    uint8_t lun;
};
std::vector<QueueCall> queue_calls();
// The adapter stops taking service commands, as before its removal.
void stop_accepting();
// Whether the port holds the unit's queue paused.
bool unit_paused(uint32_t dg, uint32_t vd);

// The export driver's memory and flags.
uint64_t physical_base();
// Shape of the DMA pool of the next machine started: the node ids in use and
// the data pages of each kernel-pool and GPU-pool node.
void set_dma_nodes(const std::vector<uint8_t>& ids, uint32_t data_pages);
// Makes the driver answer these 4264 bytes as its DMA pool record; null: its
// own record again.
void answer_dma_pool(const void* record);
// Copies bytes to and from simulated physical memory, translated through the
// machine's physical address space as every layer translates it.
void kernel_write(uint64_t physical, const void* data, size_t length);
void kernel_read(uint64_t physical, void* data, size_t length);
size_t service_mappings();
// A mapping of simulated physical memory as the service asked for it.
struct Mapping {
    uint64_t physical;
    uint64_t mapped;
    uint64_t length;
};
// Every mapping the export driver made for the service, and every one it
// undid, in order since the machine started.
std::vector<Mapping> service_maps_made();
std::vector<Mapping> service_unmaps_done();
bool force_kmem(const std::string& nqn);
// The value the export driver holds for a drive's forwarded doorbells, if
// any (registered by DBLFW_SETUP, dropped by DBLFW_CLEAR).
std::optional<uint32_t> doorbell_forwarding(int32_t qp_id);
bool qp_id_allocated(int32_t id);

std::string debug_output();
// The kernel's DPCs, timers and work items run on their own threads from now
// on (the member drives' completions need them); off again: they stop (and
// what is queued waits) before the machine is taken down.
void use_kernel_threads(bool on = true);
// Storage requests on the member drives' paths (the service's queries on a
// drive bound to zelkonvme) wait before the port from now on, as in a storage
// stack that does not answer; a wait until `n` wait; release sends them on.
void hold_member_port_requests();
void wait_member_port_requests_held(size_t n);
void release_member_port_requests();
// Waits until the kernel's queued and running DPCs are done (a drive's
// completion DPC still rings its doorbell after its request completed).
void flush_kernel_dpcs();
// Pulls every NVMe controller of an installed machine and drops it.
using boot::remove_machine;
// The drive-group id a member's driver holds (-1 when the member is unknown).
int32_t member_dg_id(int32_t qp_id);
// Pool blocks of a tag not yet freed.
size_t pool_outstanding(const std::string& tag);
// References to member device objects taken and not yet released.
size_t member_references();
// Control requests the member drives' adapters hold now (sent, not yet
// completed by the driver).
size_t member_controls_pending();
// A direct read of `pages` 4 KiB pages at `offset` of member `qp_id`, sent
// as virtport sends it (its IRP set-up and mark), or marked by another
// sender, or with an input length below 8.
enum class DirectReadSender { virtport, other, short_input };
struct DirectReadResult {
    int32_t dispatch_status;  // what the call to the member answered
    int32_t irp_status;       // the IRP's final status
    uint8_t status_byte;      // the record's status byte (+465)
    std::vector<uint8_t> data;
    size_t port_requests;     // internal requests the member's port saw meanwhile
};
DirectReadResult direct_read(int32_t qp_id, uint64_t offset, uint32_t pages,
                             DirectReadSender sender = DirectReadSender::virtport);

// Single-page direct reads sent as virtport sends them, one at a time, with
// an IRP, record and destination page kept from read to read (a load on the
// member's side without the costs of the one-off read above).
class MemberPageReader {
  public:
    MemberPageReader();
    ~MemberPageReader();
    MemberPageReader(const MemberPageReader&) = delete;
    MemberPageReader& operator=(const MemberPageReader&) = delete;
    // The page at byte `offset` of member `qp_id`; true when it was read.
    bool read(int32_t qp_id, uint64_t offset);
    // The page last read.
    const uint8_t* page() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A group's direct-read scratch pools run low: every queue's pool keeps
// `left` pages, the others are taken until they are given back.
void take_scratch_pages(uint32_t dg, uint32_t left);
void give_back_scratch_pages();
// Each of a group's virtual queues: its submission tail (entries put on it,
// modulo the ring).
std::vector<uint32_t> queue_tails(uint32_t dg);

// What virtport keeps of a drive group's creation and resume payloads.
struct GroupRecordView {
    uint64_t size_blocks;
    uint32_t raid_mode;
    uint32_t parity_count;
    // Per member: drive id << 16 | state, as sent.
    std::vector<uint32_t> members;
};
GroupRecordView group_record(uint32_t dg);

// What virtport keeps of a virtual drive's creation payload.
struct VolumeRecordView {
    uint64_t offset_blocks;
    uint64_t size_blocks;
    std::string nqn;
    std::string model;  // the 40 bytes as sent
    std::string serial;
    std::string firmware;
    uint32_t granularity;  // data members
    uint32_t max_pages;
    uint32_t bounce_writes;
    uint32_t direct_reads;
};
VolumeRecordView volume_record(uint32_t dg, uint32_t vd);

}  // namespace zelko::e2e
