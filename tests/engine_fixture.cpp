/*
 * Drives the engine's device kernels on the simulated GPU and plays the host's part towards them.
 * A test stages group records and virtual queues in the IPC page and the queue table, then starts
 * the GPU thread and kicks it. The thread commits the staged state and runs the kernels with the
 * queue records changed since the last cycle. From then on submit and take_completion talk to the
 * running warps through rings and doorbells in shared memory. gpu_mutex_ guards the handshake
 * between kick, the GPU thread and TearDown, so kick needs a started thread to answer it.
 */
#include "engine_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>

#include "zelkoserver/gpu/gpu_resources.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/gpu/kernel_launch.h"
#include "zelkoserver/storage/nvme_qp_table.h"

namespace zelko::e2e {
namespace {

// Waits for `ready` while other threads work; fails instead of hanging.
bool eventually(const std::function<bool()>& ready) {
    // The limit is measured on the standard steady clock, not on the simulated one that tick()
    // advances, so it also runs out while simulated time stands still.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

template <class T>
T* host(uint64_t user_address) {
    return reinterpret_cast<T*>(user_address);
}

}  // namespace

// Each step feeds the next: the DMA space is made for the GPU device, the IPC page lies in the DMA
// space, and the device resources take its pool and address offsets. A failed assertion leaves the
// later members unset.
void EngineFixture::SetUp() {
    ASSERT_NO_FATAL_FAILURE(ServiceMachineTest::SetUp());
    gpu_machine = sim::gpu::install();
    gpu = GPUDevice::create(handle_, 0);
    ASSERT_TRUE(gpu) << log.dump();
    dma = DMASpace::create(handle_, gpu);
    ASSERT_TRUE(dma) << log.dump();
    page_ = host<IPCPage>(dma->ipc_page().user_address);
    ipc_reset(*page_);
    ASSERT_EQ(gpu_init_resources(dma->dma_pool(), dma->addr_offs()), 0) << log.dump();
    ipc_clear_assert(*page_);
}

void EngineFixture::TearDown() {
    if (gpu_thread_.joinable()) {
        {
            // The GPU thread holds this mutex from its check of running_ until it waits. Changing
            // the flag under the same mutex keeps the notification from falling between the two
            // and being lost.
            std::unique_lock lock(gpu_mutex_);
            running_ = false;
            ipc_kick(*page_);
            kick_condition_.notify_all();
        }
        kick_condition_.close();  // also ends a GPU thread parked after an assertion
        gpu_thread_.join();
    }
    // Resources go only after the join, because the thread uses gpu, dma and the page until it
    // ends. The DMA space was created from the device, so it is released first.
    gpu_free_resources();
    dma.reset();
    gpu.reset();
    ServiceMachineTest::TearDown();
}

// Writes only the staged copy of the record; the GPU thread calls ipc_commit when a kick is
// pending, so changes wait for the next kick. The record is cleared first, so bytes a caller sets
// beyond these must be written after this call. Members follow from byte 32, 8 bytes each: slot 2
// starts at 48.
void EngineFixture::stage_group(uint32_t g, uint16_t mode, uint64_t block_num,
                                const std::vector<MemberSlot>& members, uint16_t state) {
    uint8_t* r = page_->staged_dgs[g];
    std::memset(r, 0, kDriveGroupRecordBytes);
    std::memcpy(r + 0, &mode, 2);
    std::memcpy(r + 2, &state, 2);
    r[4] = static_cast<uint8_t>(members.size());
    r[8] = 16;  // rebuild speed
    std::memcpy(r + 16, &block_num, 8);
    const uint64_t nothing_left = ~0ull;
    std::memcpy(r + 24, &nothing_left, 8);
    for (size_t s = 0; s < members.size(); ++s) {
        uint8_t* m = r + 32 + 8 * s;
        m[0] = members[s].instance;
        m[1] = members[s].state;
        m[2] = 0;
        // The LBA shift fills the high four bits and the queue exponent the low four: shift 12
        // with exponent 9 gives 0xC9. Neither may exceed 15.
        m[3] = static_cast<uint8_t>((members[s].lba_shift << 4) | (members[s].queue_exponent & 0xF));
        std::memcpy(m + 4, &members[s].nsid, 4);
    }
}

void EngineFixture::deactivate_group(uint32_t g) {
    // Byte 4 is the member count; zero marks the group as absent while the rest of its record
    // stays as staged.
    page_->staged_dgs[g][4] = 0;
}

// Queue numbers start at 1, hence the q - 1 in the index. Each queue has 8 bytes of the group's
// doorbell page, submission tail first and completion head 4 bytes later: queue 1 uses bytes 8 and
// 12, queue 2 bytes 16 and 20. Rings, doorbells and the host's QueueState are reset together,
// since a stale index or phase bit on one side would put the two out of step.
void EngineFixture::setup_virtual_queue(uint32_t g, uint32_t q) {
    const GPUDeviceMemory sq = dma->dg_sq_memory(static_cast<int>(g), static_cast<int>(q));
    const GPUDeviceMemory cq = dma->dg_cq_memory(static_cast<int>(g), static_cast<int>(q));
    const GPUDeviceMemory doorbells = dma->dg_page_memory(static_cast<int>(g));
    const int index = static_cast<int>(kGroupQpFirstRecord + kGroupQpRecordsPerGroup * g + q - 1);
    NvmeQpRecord& record = nvme_qp_table().records[index];
    std::memset(&record, 0, sizeof(record));
    record.sq_physical = sq.physical_address;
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
    std::memset(host<uint8_t>(sq.user_address), 0, kVirtualQueueEntries * sizeof(NvmeSqe));
    std::memset(host<uint8_t>(cq.user_address), 0, kVirtualQueueEntries * sizeof(NvmeCqe));
    ipc_store(*host<uint32_t>(doorbells.user_address + 8 * q), 0u);
    ipc_store(*host<uint32_t>(doorbells.user_address + 8 * q + 4), 0u);
    queues_[g][q] = QueueState{};
    // Remembered so that the next cycle passes this record to gpu_run_kernels as changed.
    changed_.insert(index);
}

void EngineFixture::start_gpu_thread() {
    gpu_thread_ = sim::Clock::start_thread([this] { gpu_thread_main(); });
}

void EngineFixture::gpu_thread_main() {
    std::unique_lock lock(gpu_mutex_);
    while (running_ && !kick_condition_.closed()) {
        // Comparing counters rather than trusting the notification means that a kick arriving
        // while the thread is busy is still found on the next pass.
        if (ipc_load(page_->launched_version) == ipc_load(page_->kick_count)) {
            kick_condition_.wait(lock);
            continue;
        }
        ipc_commit(*page_);
        const std::set<int> changed = std::move(changed_);
        // A moved-from set has no specified content, so it is emptied explicitly; leftovers would
        // be reported as changed again.
        changed_.clear();
        gpu_run_kernels(gpu, lock, kick_condition_, ack_condition_, dma->ipc_page(), cpu_count,
                        min_queue_length, changed);
    }
    // Releases a kick() still waiting when the loop ends, as no further cycle will acknowledge it.
    ack_condition_.notify_all();
}

// The mutex is held from raising the counter until the wait releases it, so the GPU thread cannot
// acknowledge before this thread is listening.
void EngineFixture::kick() {
    std::unique_lock lock(gpu_mutex_);
    ipc_kick(*page_);
    kick_condition_.notify_all();
    ack_condition_.wait(lock);
}

std::vector<uint64_t> EngineFixture::warp_loops() {
    std::vector<uint64_t> all;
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

// One more count may belong to a pass already under way at the first reading; two guarantee a
// whole pass begun after it. A warp at 7 must reach 9. Indexes match between readings only while
// primary_block_nr is unchanged, so no kick may come in between.
void EngineFixture::let_warps_loop() {
    const auto before = warp_loops();
    ASSERT_TRUE(eventually([&] {
        const auto now = warp_loops();
        for (size_t i = 0; i < now.size(); ++i) {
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
    sim::Clock::advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(eventually(
        [&] { return sim::Faults::calls("gpu_management.get_clock") > readings; }));
    let_warps_loop();
}

// The entry is written before the doorbell, and the release order keeps the warps from seeing the
// new tail without it. The tail names the next free entry and wraps to 0 after the last one. The
// ring is not checked for room, so callers must keep it from filling.
void EngineFixture::submit(uint32_t g, uint32_t q, NvmeSqe sqe) {
    QueueState& state = queues_[g][q];
    auto* ring = host<NvmeSqe>(dma->dg_sq_memory(static_cast<int>(g), static_cast<int>(q)).user_address);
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
    // The status is read first, with acquire order, so that the copy below sees the fields written
    // before the phase bit.
    const uint16_t status = ipc_load(ring[state.cq_head].status, std::memory_order_acquire);
    if ((status & 1) != state.phase) {
        return std::nullopt;
    }
    const NvmeCqe cqe = ring[state.cq_head];
    state.cq_head = (state.cq_head + 1) % kVirtualQueueEntries;
    if (state.cq_head == 0) {
        // Entries of the finished pass still carry the old phase. If that was 1, only entries with
        // 0 count as new from here on.
        state.phase ^= 1;
    }
    // The head moves only after the entry was copied, since it hands the slot back for reuse.
    ipc_store(*host<uint32_t>(dma->dg_page_memory(static_cast<int>(g)).user_address + 8 * q + 4),
              state.cq_head, std::memory_order_release);
    return cqe;
}

}  // namespace zelko::e2e
