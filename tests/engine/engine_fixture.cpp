/*
 * Drives simulated GPU kernels, member drives and host-side queues from a test body. The test
 * thread writes staged group records, queue-pair records and submission entries. A kick then makes
 * the GPU thread commit the staged records and launch kernels with the set of changed record
 * indices. The two threads share that set and the running flag under one mutex, and signal through
 * a kick and an acknowledge condition. Set-up builds the GPU, then the DMA space, then the IPC
 * page and queue-pair table. Groups and members go in after that, and teardown stops the GPU
 * thread before it releases what the kernels use.
 */
#include "engine_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "zelkoserver/gpu/gpu_diagnostics.h"
#include "zelkoserver/gpu/gpu_resources.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/gpu/kernel_launch.h"
#include "zelkoserver/gpu/nvme_qp_table.h"
#include "zelkoserver/storage/queue_pairs.h"

namespace zelko::e2e {

namespace {

template <class T>
T* host(uint64_t user_address) {
    // The user addresses are plain pointers of this process kept as integers, so a cast is enough
    // and no translation is needed.
    return reinterpret_cast<T*>(user_address);
}

// One admin command on a member's admin queue, served at once; its status.
uint16_t admin_command(sim::host::NvmeRegisterFace& face, uint64_t sq, uint64_t cq, uint32_t& tail,
                       uint32_t* dwords) {
    // Submission entries are 64 bytes and completions 16, so slot 3 is at sq + 192 and its
    // completion at cq + 48.
    auto* entry = static_cast<uint32_t*>(sim::phys::translate(sq + 64ull * tail, 64));
    std::memcpy(entry, dwords, 64);
    // The low half, with the opcode, stays, and the high half becomes the command id. It is slot +
    // 1, so slot 0 sends id 1.
    entry[0] = (entry[0] & 0xFFFF) | (tail + 1) << 16;
    // The slot is kept before the tail moves. Both rings have 64 entries and one command finishes
    // before the next starts, so the completion lands at the same index. That is also why the new
    // tail serves as the completion head below.
    const uint32_t slot = tail;
    tail = (tail + 1) % 64;
    sim::phys::write(face.sq_tail_doorbell(0), 4, tail);
    face.scan_doorbells();
    const auto* done = static_cast<const uint32_t*>(sim::phys::translate(cq + 16ull * slot, 16));
    sim::phys::write(face.cq_head_doorbell(0), 4, tail);
    // The last dword holds the command id in bits 0-15, the phase in bit 16 and the status above
    // them. The shift leaves the status alone, and 0 means success.
    return static_cast<uint16_t>(done[3] >> 17);
}

// Creates I/O queue pair `qid` of `depth` entries at `sq`/`cq` (physically
// contiguous, interrupts off): the CQ, then the SQ.
bool create_io_queue(sim::host::NvmeRegisterFace& face, uint64_t asq, uint64_t acq, uint32_t& tail,
                     uint16_t qid, uint32_t depth, uint64_t sq, uint64_t cq) {
    uint32_t create_cq[16] = {sim::host::kNvmeAdminCreateCq};
    create_cq[6] = static_cast<uint32_t>(cq);
    create_cq[7] = static_cast<uint32_t>(cq >> 32);
    // Queue sizes are zero-based in the high half: qid 2 with 512 entries gives 0x01FF0002.
    create_cq[10] = qid | (depth - 1) << 16;
    create_cq[11] = 1;
    uint32_t create_sq[16] = {sim::host::kNvmeAdminCreateSq};
    create_sq[6] = static_cast<uint32_t>(sq);
    create_sq[7] = static_cast<uint32_t>(sq >> 32);
    create_sq[10] = qid | (depth - 1) << 16;
    // The high half names the completion queue this submission queue posts to, here the one with
    // the same qid. It must exist by then, so the order of the two commands matters, and a refused
    // first command skips the second.
    create_sq[11] = 1u | uint32_t{qid} << 16;
    return admin_command(face, asq, acq, tail, create_cq) == 0 &&
           admin_command(face, asq, acq, tail, create_sq) == 0;
}

}  // namespace

// Zeroed, page-aligned process memory is registered behind a fresh physical range. The test
// reaches a page through bytes() while a drive reaches the same page through physical().
TestPages::TestPages(uint32_t pages) : pages_(pages) {
    host_ = static_cast<uint8_t*>(std::aligned_alloc(4096, 4096ull * pages));
    std::memset(host_, 0, 4096ull * pages);
    base_ = sim::phys::allocate(4096ull * pages);
    registration_ = sim::phys::add_memory(base_, 4096ull * pages, host_, "engine test pages");
}

TestPages::~TestPages() {
    // The physical range goes first, so that it never points at freed memory.
    registration_.release();
    std::free(host_);
}

void EngineFixture::SetUp() {
    ASSERT_NO_FATAL_FAILURE(ServiceMachineTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(install_devices());
    gpu = GPUDevice::create(handle_, 0);
    ASSERT_TRUE(gpu) << log.dump();
    dma = DMASpace::create(handle_, gpu);
    ASSERT_TRUE(dma) << log.dump();
    // The GPU kernels and this fixture work on the same IPC page, and the pointer is valid only
    // while the DMA space lives.
    page_ = host<IPCPage>(dma->ipc_page().user_address);
    ipc_reset(*page_);
    // The process's queue-pair table as at program start: records an earlier
    // test of this process wrote name queue memory and doorbells of a GPU
    // and DMA space that are gone, and the engine would serve them.
    std::memset(&nvme_qp_table(), 0xFF, sizeof(NvmeQpTable));
    ASSERT_EQ(gpu_init_resources(dma->dma_pool(), dma->addr_offs()), 0) << log.dump();
    ipc_clear_assert(*page_);
}

void EngineFixture::install_devices() {
    gpu_machine = sim::gpu::install();
}

void EngineFixture::stop_gpu_thread() {
    // A test may stop the thread itself; TearDown's later call then finds nothing to join. The
    // stop is final, since running_ is never set again and the kick condition stays closed.
    if (gpu_thread_.joinable()) {
        {
            // The mutex must be free again before the join, because the GPU thread has to take it
            // back to leave its wait.
            std::unique_lock lock(gpu_mutex_);
            running_ = false;
            ipc_kick(*page_);
            kick_condition_.notify_all();
        }
        kick_condition_.close();  // also ends a GPU thread parked after an assertion
        gpu_thread_.join();
    }
}

void EngineFixture::TearDown() {
    // The order matters: kernels end before their doorbells are unmapped, the unmapping needs the
    // GPU object, and the DMA space goes before the GPU it was created on.
    stop_gpu_thread();
    for (auto& member : members_) {
        member->face->detach();
        gpu->unmap_host_memory(member->doorbells.physical_address, 4096);
    }
    members_.clear();
    gpu_free_resources();
    dma.reset();
    gpu.reset();
    ServiceMachineTest::TearDown();
}

void EngineFixture::stage_group(uint32_t g, uint16_t mode, uint64_t block_num,
                                const std::vector<MemberSlot>& members, uint16_t state) {
    uint8_t* r = page_->staged_dgs[g];
    // Clearing the whole record also resets bytes not set below, so a test that changes one, such
    // as byte 6 for a read-only group, must do so after this call.
    std::memset(r, 0, kDriveGroupRecordBytes);
    std::memcpy(r + 0, &mode, 2);
    std::memcpy(r + 2, &state, 2);
    r[4] = static_cast<uint8_t>(members.size());
    r[8] = 16;  // rebuild speed
    std::memcpy(r + 16, &block_num, 8);
    const uint64_t nothing_left = ~0ull;
    std::memcpy(r + 24, &nothing_left, 8);
    for (size_t s = 0; s < members.size(); ++s) {
        // Member slots are 8 bytes each from offset 32, so slot 2 starts at byte 48.
        uint8_t* m = r + 32 + 8 * s;
        m[0] = members[s].instance;
        m[1] = members[s].state;
        m[2] = 0;
        // The block-size shift goes in the high four bits and the queue exponent in the low four:
        // 12 and 9 give 0xC9.
        m[3] = static_cast<uint8_t>((members[s].lba_shift << 4) | (members[s].queue_exponent & 0xF));
        std::memcpy(m + 4, &members[s].nsid, 4);
    }
}

void EngineFixture::deactivate_group(uint32_t g) {
    // A member count of zero marks the group inactive. Only the staged copy changes, so the
    // kernels see it after the next kick.
    page_->staged_dgs[g][4] = 0;
}

void EngineFixture::setup_virtual_queue(uint32_t g, uint32_t q) {
    const GPUDeviceMemory sq = dma->dg_sq_memory(static_cast<int>(g), static_cast<int>(q));
    const GPUDeviceMemory cq = dma->dg_cq_memory(static_cast<int>(g), static_cast<int>(q));
    const GPUDeviceMemory doorbells = dma->dg_page_memory(static_cast<int>(g));
    // Group records follow the drive records, and qids start at 1, so queue 1 takes the group's
    // first record.
    const int index = static_cast<int>(kGroupQpFirstRecord + kGroupQpRecordsPerGroup * g + q - 1);
    NvmeQpRecord& record = nvme_qp_table().records[index];
    std::memset(&record, 0, sizeof(record));
    record.sq_physical = sq.physical_address;
    // Each queue has 8 bytes in the group's doorbell page, the submission tail and then the
    // completion head. Queue 5 uses offsets 40 and 44.
    record.sq_doorbell_device = doorbells.device_address + 8 * q;
    record.sq_doorbell_host = doorbells.user_address + 8 * q;
    record.cq_physical = cq.physical_address;
    record.cq_doorbell_device = doorbells.device_address + 8 * q + 4;
    record.cq_doorbell_host = doorbells.user_address + 8 * q + 4;
    record.sq_device = sq.device_address;
    record.sq_host = sq.user_address;
    record.cq_device = cq.device_address;
    record.cq_host = cq.user_address;
    record.qid = static_cast<uint16_t>(q);
    record.valid = 1;
    // Rings, doorbells and QueueState must be reset together. A zeroed completion has phase 0
    // while the fresh state expects 1, so an untouched slot does not look like a completion.
    std::memset(host<uint8_t>(sq.user_address), 0, kVirtualQueueEntries * sizeof(NvmeSqe));
    std::memset(host<uint8_t>(cq.user_address), 0, kVirtualQueueEntries * sizeof(NvmeCqe));
    ipc_store(*host<uint32_t>(doorbells.user_address + 8 * q), 0u);
    ipc_store(*host<uint32_t>(doorbells.user_address + 8 * q + 4), 0u);
    queues_[g][q] = QueueState{};
    changed_.insert(index);
}

EngineMember& EngineFixture::add_member(uint32_t instance, uint8_t lba_shift, uint32_t depth,
                                        uint64_t bytes) {
    auto member = std::make_unique<EngineMember>();
    member->instance = instance;
    member->depth = depth;
    member->lba_shift = lba_shift;
    sim::host::NvmeControllerConfig config;
    config.serial = "ENGINE" + std::to_string(instance);
    config.namespaces[0].size_bytes = bytes;
    config.namespaces[0].lba_shift = lba_shift;
    member->controller = std::make_shared<sim::host::NvmeController>(config);
    sim::host::NvmeRegisterConfig registers;
    registers.ready_delay = std::chrono::milliseconds(0);
    registers.watch_doorbells = true;
    // Served only when told: every doorbell store of the engine must be
    // announced to the controller, or its command is never fetched.
    registers.hold_backoffs = true;
    member->face = sim::host::NvmeRegisterFace::create(
        member->controller, sim::host::pci_address(0, 0x40 + instance, 0, 0), registers);
    // The queue bases and sizes below must be written before the enable bit, because the
    // controller takes them up when it is enabled.
    auto& face = *member->face;

    // Admin queue in the driver's memory of queue 0, then enable.
    const GPUDeviceMemory asq = dma->pd_sq_memory(static_cast<int>(instance), 0, true);
    const GPUDeviceMemory acq = dma->pd_cq_memory(static_cast<int>(instance), 0, true);
    std::memset(sim::phys::translate(asq.physical_address, 64 * 64), 0, 64 * 64);
    std::memset(sim::phys::translate(acq.physical_address, 16 * 64), 0, 16 * 64);
    // Both sizes are zero-based, so 63 means the 64 entries that admin_command wraps at.
    sim::phys::write(face.bar() + sim::host::kNvmeRegAqa, 4, (63u << 16) | 63u);
    sim::phys::write(face.bar() + sim::host::kNvmeRegAsq, 8, asq.physical_address);
    sim::phys::write(face.bar() + sim::host::kNvmeRegAcq, 8, acq.physical_address);
    // The 6 and 4 are powers of two for the I/O entry sizes: 64-byte submissions and 16-byte
    // completions.
    sim::phys::write(face.bar() + sim::host::kNvmeRegCc, 4,
                     sim::host::kNvmeCcEnable | 6u << 16 | 4u << 20);
    EXPECT_NE(*sim::phys::read(face.bar() + sim::host::kNvmeRegCsts, 4) & 1, 0u);

    // Queues 1-5, no interrupts: the engine polls them.
    member->doorbells = gpu->map_host_memory(face.bar() + sim::host::kNvmeDoorbellOffset, 4096, true);
    EXPECT_NE(member->doorbells.device_address, 0u);
    uint32_t& tail = member->admin_tail;
    for (uint16_t q = 1; q <= 5; ++q) {
        const GPUDeviceMemory sq = dma->pd_sq_memory(static_cast<int>(instance), q, true);
        const GPUDeviceMemory cq = dma->pd_cq_memory(static_cast<int>(instance), q, true);
        const int index = static_cast<int>(kDriveQpRecordsPerInstance * instance + q - 1);
        init_queue_pair_record(nvme_qp_table().records[index], q, 4, member->doorbells, sq, cq,
                               QueueKind::drive);
        changed_.insert(index);
        EXPECT_TRUE(create_io_queue(face, asq.physical_address, acq.physical_address, tail, q, depth,
                                    sq.physical_address, cq.physical_address));
    }
    ipc_store(page_->pd_state[instance], 1u);
    // The vector holds pointers, so the returned reference stays valid when later members make it
    // grow.
    members_.push_back(std::move(member));
    return *members_.back();
}

bool EngineFixture::add_host_queue(EngineMember& member, uint16_t qid, uint32_t depth) {
    const int instance = static_cast<int>(member.instance);
    const uint64_t asq = dma->pd_sq_memory(instance, 0, true).physical_address;
    const uint64_t acq = dma->pd_cq_memory(instance, 0, true).physical_address;
    const uint64_t sq = dma->pd_sq_memory(instance, qid, true).physical_address;
    const uint64_t cq = dma->pd_cq_memory(instance, qid, true).physical_address;
    // Old contents could carry a phase bit that a new submitter would take for a completion.
    std::memset(sim::phys::translate(sq, 64ull * depth), 0, 64ull * depth);
    std::memset(sim::phys::translate(cq, 16ull * depth), 0, 16ull * depth);
    // The member's own admin_tail carries on from add_member's commands; starting from 0 would put
    // the entry in a slot the controller is not looking at.
    return create_io_queue(*member.face, asq, acq, member.admin_tail, qid, depth, sq, cq);
}

MemberSlot EngineFixture::member_slot(const EngineMember& member) const {
    MemberSlot slot{static_cast<uint8_t>(member.instance)};
    uint8_t exponent = 0;
    // This finds the largest exponent whose power of two fits the depth: 512 gives 9, and 500
    // rounds down to 8.
    while ((2u << exponent) <= member.depth) {
        ++exponent;
    }
    slot.queue_exponent = exponent;
    slot.lba_shift = member.lba_shift;
    return slot;
}

uint64_t EngineFixture::list_page(uint32_t k) const {
    const ZELKO_DMA_Pool& pool = dma->dma_pool();
    const uint8_t node = pool.node_ids[0];
    // Pages count down from the end of the node's kernel pages: with 1024 of them, k = 0 is page
    // 1023.
    return pool.kernel_node_base[node] + 4096ull * (pool.kernel_data_pages - 1 - k);
}

uint64_t* EngineFixture::list_page_bytes(uint32_t k) const {
    return static_cast<uint64_t*>(sim::phys::translate(list_page(k), 4096));
}

NvmeSqe EngineFixture::io_command(uint8_t opcode, uint16_t cid, uint64_t slba, uint32_t pages,
                                  const TestPages& data, uint32_t first, uint32_t list_index) {
    return io_command_on(opcode, cid, slba, pages,
                         [&](uint32_t i) { return data.physical(first + i); }, list_index);
}

NvmeSqe EngineFixture::io_command_on(uint8_t opcode, uint16_t cid, uint64_t slba, uint32_t pages,
                                     const std::function<uint64_t(uint32_t)>& page_of,
                                     uint32_t list_index) {
    NvmeSqe sqe{};
    sqe.opcode = opcode;
    sqe.cid = cid;
    sqe.nsid = 1;
    sqe.slba = slba;
    // The block count is zero-based, and a page is one group block.
    sqe.nlb = static_cast<uint16_t>(pages - 1);
    sqe.prp1 = page_of(0);
    if (pages == 2) {
        sqe.prp2 = page_of(1);
    } else if (pages > 2) {
        // Four pages put page 0 in prp1 and pages 1-3 in list entries 0-2. The list page is
        // overwritten here, so commands in flight together need different list indices once they
        // exceed two pages.
        uint64_t* list = list_page_bytes(list_index);
        for (uint32_t i = 1; i < pages; ++i) {
            list[i - 1] = page_of(i);
        }
        sqe.prp2 = list_page(list_index) | 1;  // the pool's tag in the low bits
    }
    return sqe;
}

NvmeCqe EngineFixture::wait_completion(uint32_t g, uint32_t q) {
    std::optional<NvmeCqe> cqe;
    EXPECT_TRUE(eventually([&] { return (cqe = take_completion(g, q)).has_value(); }))
        << "no completion on group " << g << " queue " << q;
    // After a timeout the id and status are all ones, so a caller comparing the status with 0
    // fails too instead of seeing success.
    return cqe.value_or(NvmeCqe{0, 0, 0, 0, 0xFFFF, 0xFFFF});
}

std::vector<std::string> EngineFixture::ring_lines() {
    std::vector<std::string> lines;
    // With no ring, or when the copy fails, the result is empty, so ring_has answers false then as
    // well.
    const auto start = printf_ring_start();
    if (!start) {
        return lines;
    }
    std::vector<uint8_t> ring(65536);
    if (gpu_runtime()->memcpy_to_host(ring.data(), *start, ring.size()) != 0) {
        return lines;
    }
    for (size_t at = 0; at < ring.size(); at += kPrintfRecordBytes) {
        if (auto line = format_printf_record(ring.data() + at)) {
            lines.push_back(*line);
        }
    }
    return lines;
}

bool EngineFixture::ring_has(const std::string& text) {
    for (const auto& line : ring_lines()) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

uint64_t EngineFixture::engine_commands(const EngineMember& member) const {
    uint64_t count = 0;
    // The notification queue, qid 1, and queues from add_host_queue are left out, so tests can
    // compare counts before and after an engine command.
    for (uint16_t q = 2; q <= 5; ++q) {
        count += member.face->commands_fetched(q);
    }
    return count;
}

void EngineFixture::records_changed(const std::set<int>& indices) {
    // The GPU thread moves this set out under the same mutex, so an index lands either in the
    // current launch or in the next.
    std::lock_guard lock(gpu_mutex_);
    changed_.insert(indices.begin(), indices.end());
}

void EngineFixture::start_gpu_thread() {
    // Starting through the simulated clock lets tick() ask whether this thread is waiting on it.
    gpu_thread_ = sim::Clock::start_thread([this] { gpu_thread_main(); });
}

void EngineFixture::gpu_thread_main() {
    std::unique_lock lock(gpu_mutex_);
    while (running_ && !kick_condition_.closed()) {
        // Equal counters mean no kick is outstanding. Testing this before waiting means a kick
        // made while the thread was busy is not lost.
        if (ipc_load(page_->launched_version) == ipc_load(page_->kick_count)) {
            kick_condition_.wait(lock);
            continue;
        }
        ipc_commit(*page_);
        const std::set<int> changed = std::move(changed_);
        // A moved-from set has no guaranteed contents, so it is emptied before new indices collect
        // for the next launch.
        changed_.clear();
        gpu_run_kernels(gpu, lock, kick_condition_, ack_condition_, dma->ipc_page(), cpu_count,
                        min_queue_length, changed);
    }
    // A caller still waiting in kick() is released when the loop ends.
    ack_condition_.notify_all();
}

void EngineFixture::kick() {
    std::unique_lock lock(gpu_mutex_);
    ipc_kick(*page_);
    kick_condition_.notify_all();
    // The mutex is held from the kick until this wait releases it, so the GPU thread's loop cannot
    // pick up the kick before this thread is waiting.
    ack_condition_.wait(lock);
}

std::thread EngineFixture::kick_in_background() {
    // The count is read before the thread starts; read later, it might already include the kick
    // and the wait below would never end.
    const uint64_t kicks = ipc_load(page_->kick_count);
    std::thread kicker([this] { kick(); });
    EXPECT_TRUE(eventually([&] { return ipc_load(page_->kick_count) != kicks; }));
    let_warps_loop();
    return kicker;
}

std::vector<uint64_t> EngineFixture::warp_loops() {
    std::vector<uint64_t> all;
    // The order is fixed, primary blocks first and then secondary, because let_warps_loop compares
    // two snapshots index by index.
    const int blocks = ipc_load(page_->primary_block_nr);
    for (int b = 0; b < blocks; ++b) {
        for (unsigned w = 0; w < kPrimaryWarps; ++w) {
            all.push_back(gpu_machine->warp_loops(DeviceKernel::gpu_nvme_main, b, w));
        }
    }
    for (unsigned b = 0; b < kSecondaryBlocks; ++b) {
        for (unsigned w = 0; w < kSecondaryWarps; ++w) {
            all.push_back(gpu_machine->warp_loops(DeviceKernel::gpu_k2, b, w));
        }
    }
    return all;
}

void EngineFixture::let_warps_loop() {
    const auto before = warp_loops();
    ASSERT_TRUE(eventually([&] {
        const auto now = warp_loops();
        for (size_t i = 0; i < now.size(); ++i) {
            // A warp may be in the middle of a pass at the first snapshot. Going from 5 to 7
            // proves that one whole pass began after it.
            if (now[i] < before[i] + 2) {
                return false;
            }
        }
        return true;
    }));
}

void EngineFixture::tick() {
    // The thermal step's clock reading is the supervision tick's last GPU call.
    const uint64_t readings = sim::Faults::calls("gpu_management.get_clock");
    // The GPU thread must have fixed its supervision deadline before time
    // moves; a move made earlier would only push the deadline further out.
    ASSERT_TRUE(eventually([&] { return sim::Clock::thread_waiting(gpu_thread_.get_id()); }));
    // Sixty ticks make 30 virtual seconds, which is how tests reach the engine's timeouts.
    sim::Clock::advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(eventually(
        [&] { return sim::Faults::calls("gpu_management.get_clock") > readings; }));
    let_warps_loop();
}

void EngineFixture::submit(uint32_t g, uint32_t q, NvmeSqe sqe) {
    QueueState& state = queues_[g][q];
    auto* ring = host<NvmeSqe>(dma->dg_sq_memory(static_cast<int>(g), static_cast<int>(q)).user_address);
    // The entry is written before the doorbell's release store, so a reader that sees the new tail
    // also sees the whole entry. The ring is not checked for room: callers keep at most 1023
    // entries unread.
    ring[state.sq_tail] = sqe;
    state.sq_tail = (state.sq_tail + 1) % kVirtualQueueEntries;
    std::atomic_thread_fence(std::memory_order_release);
    ipc_store(*host<uint32_t>(dma->dg_page_memory(static_cast<int>(g)).user_address + 8 * q),
              state.sq_tail, std::memory_order_release);
}

uint32_t EngineFixture::sq_tail_doorbell(uint32_t g, uint32_t q) {
    return ipc_load(*host<uint32_t>(dma->dg_page_memory(static_cast<int>(g)).user_address + 8 * q));
}

std::optional<NvmeCqe> EngineFixture::take_completion(uint32_t g, uint32_t q) {
    QueueState& state = queues_[g][q];
    auto* ring = host<NvmeCqe>(dma->dg_cq_memory(static_cast<int>(g), static_cast<int>(q)).user_address);
    const uint16_t status = ipc_load(ring[state.cq_head].status, std::memory_order_acquire);
    // Bit 0 of the status is the phase. A slot is new only when it matches the expected phase,
    // which flips at each wrap from 1023 to 0, so entries of the previous round are not taken
    // twice.
    if ((status & 1) != state.phase) {
        return std::nullopt;
    }
    const NvmeCqe cqe = ring[state.cq_head];
    state.cq_head = (state.cq_head + 1) % kVirtualQueueEntries;
    if (state.cq_head == 0) {
        state.phase ^= 1;
    }
    // The head is published after the entry has been copied, since it hands the slot back for
    // reuse.
    ipc_store(*host<uint32_t>(dma->dg_page_memory(static_cast<int>(g)).user_address + 8 * q + 4),
              state.cq_head, std::memory_order_release);
    return cqe;
}

}  // namespace zelko::e2e
