// The engine's GPU thread on the built-in machine: one launch cycle per kick,
// the launch counter, the owed group destroys, a failed launch of the second
// grid, and the end of the thread; and, over the simulated GPU's records of
// what each cycle launched and uploaded, what a cycle does with a newly active
// group, a drive queued for re-initialisation, a detached drive's doorbell and
// the shortest queue length.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/gpu/sim_gpu.h"
#include "testing/eventually.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/gpu/nvme_qp_table.h"
#include "zelkoserver/platform/service_commands.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"

namespace zelko::e2e {
namespace {

using spdlog::level::err;
using spdlog::level::info;

size_t count_lines(const zelko::testing::LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const auto& line : log.lines()) {
        n += line.text == text;
    }
    return n;
}

class GpuThreadTest : public EngineServiceTest {
  protected:
    void TearDown() override {
        sim::Faults::reset();
        EngineServiceTest::TearDown();
    }
    void kick(ZelkoService& service, bool shutdown = false) {
        auto state = locked_state(service);
        service.kick_gpu_thread(shutdown);
    }
    uint64_t primary() const { return machine_->gpus->launches(DeviceKernel::gpu_nvme_main); }
    uint64_t secondary() const { return machine_->gpus->launches(DeviceKernel::gpu_k2); }
};

TEST_F(GpuThreadTest, WithoutGroupsAKickRunsOneCycleThatLaunchesNothing) {
    ZelkoService& service = start_stepped_engine();
    log_.clear();
    kick(service);
    EXPECT_EQ(count_lines(log_, "gpu thread: launch gpu kernel"), 1u) << log_.dump();
    EXPECT_TRUE(log_.has(info, "No active DGs")) << log_.dump();
    // Nothing more in the next two seconds.
    run_passes(service, 2);
    EXPECT_EQ(count_lines(log_, "gpu thread: launch gpu kernel"), 1u) << log_.dump();
    EXPECT_EQ(count_lines(log_, "No active DGs"), 1u);
    EXPECT_EQ(primary(), 0u);
    EXPECT_EQ(ipc_load(service.ipc_page->launched_version),
              ipc_load(service.ipc_page->kick_count));
}

TEST_F(GpuThreadTest, EveryKickRelaunchesOnceWithTheCounterAsLaunchedVersion) {
    store_raid5_with_two_volumes();
    ZelkoService& service = start_stepped_engine();
    const uint64_t primary_before = primary();
    const uint64_t secondary_before = secondary();
    int min_queue_len = 0;
    {
        auto state = locked_state(service);
        min_queue_len = service.min_queue_len;
    }
    for (uint64_t n = 1; n <= 3; ++n) {
        kick(service);
        EXPECT_EQ(primary(), primary_before + n);
        EXPECT_EQ(secondary(), secondary_before + n);
        EXPECT_EQ(ipc_load(service.ipc_page->launched_version),
                  ipc_load(service.ipc_page->kick_count));
        // A member with a longer queue never raises the shortest length.
        auto state = locked_state(service);
        state.dg_map.at(0)->members.at(0)->qlen += 100;
        EXPECT_EQ(service.min_queue_len, min_queue_len);
    }
    auto state = locked_state(service);
    state.dg_map.at(0)->members.at(0)->qlen -= 300;
}

TEST_F(GpuThreadTest, OwedGroupDestroyIsSentAfterTheAcknowledgement) {
    store_raid5_with_two_volumes();
    ZelkoService& service = start_stepped_engine();
    take_journal();
    {
        auto state = locked_state(service);
        state.pending_dg_destroys.push_back(3);
        service.kick_gpu_thread(false);
        EXPECT_TRUE(state.pending_dg_destroys.empty());
    }
    std::vector<uint32_t> destroyed;
    for (const auto& request : take_journal()) {
        if (request.command == IOCTL_DG_DESTROY) {
            ASSERT_GE(request.payload.size(), 4u);
            destroyed.push_back(request.payload[0]);
        }
    }
    EXPECT_EQ(destroyed, (std::vector<uint32_t>{3}));
}

TEST_F(GpuThreadTest, SecondGridFailingToLaunchEndsTheCycleAndTheNextKickRunsBoth) {
    store_raid5_with_two_volumes();
    ZelkoService& service = start_stepped_engine();
    const uint64_t primary_before = primary();
    const uint64_t secondary_before = secondary();
    // A cycle launches three set-up kernels, the first grid, then the second.
    sim::Faults::fail_call("gpu.launch", 5, sim::gpu::kLaunchOutOfResources);
    kick(service);
    EXPECT_TRUE(log_.contains("Launch secondary grid Error")) << log_.dump();
    EXPECT_EQ(primary(), primary_before + 1);
    EXPECT_EQ(secondary(), secondary_before);
    EXPECT_TRUE(zelko::testing::eventually([&] { return machine_->gpus->running_warps() == 0; }));

    kick(service);
    EXPECT_EQ(primary(), primary_before + 2);
    EXPECT_EQ(secondary(), secondary_before + 1);
    // The warps start on their stream after the acknowledgement.
    EXPECT_TRUE(zelko::testing::eventually([&] { return machine_->gpus->running_warps() > 0; }));
}

TEST_F(GpuThreadTest, ShutdownKickEndsTheThreadAndLaterKicksReturnAtOnce) {
    store_raid5_with_two_volumes();
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    kick(service, true);
    service.gpu_thread.join();
    EXPECT_TRUE(log_.has(info, "gpu thread: exited")) << log_.dump();
    EXPECT_TRUE(zelko::testing::eventually([&] { return machine_->gpus->running_warps() == 0; }));
    const uint64_t kicks = ipc_load(service.ipc_page->kick_count);
    const uint64_t launches = primary();
    kick(service);
    EXPECT_EQ(ipc_load(service.ipc_page->kick_count), kicks);
    EXPECT_EQ(primary(), launches);
}


// ---- Launch cycles, over the simulated GPU's records of what was launched
// and uploaded ----------------------------------------------------------------

using Gpu = sim::gpu::SimGpuMachine;

// What the launch hook keeps: the first two int arguments of the set-up and
// engine kernels, and for the IPC set-up kernel the committed drive-group
// table of the page it was given.
struct Taken {
    int args[2] = {};
    uint8_t dgs[kIpcDriveGroups][kDriveGroupRecordBytes] = {};
};

class GpuThreadRecordsTest : public GpuThreadTest {
  protected:
    void SetUp() override {
        GpuThreadTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        std::weak_ptr<Gpu> gpus = machine_->gpus;
        machine_->gpus->record_activity(true, [gpus](DeviceKernel kernel, void** args) {
            Taken taken;
            if (kernel == DeviceKernel::gpu_ipc_init) {
                const DevicePtr device = *static_cast<DevicePtr*>(args[0]);
                auto gpu = gpus.lock();
                const auto* page =
                    gpu ? static_cast<const IPCPage*>(gpu->host_address(device, sizeof(IPCPage)))
                        : nullptr;
                if (page != nullptr) {
                    std::memcpy(taken.dgs, page->dgs, sizeof(taken.dgs));
                }
                taken.args[0] = *static_cast<int*>(args[1]);
            } else if (kernel == DeviceKernel::gpu_param_init) {
                taken.args[0] = *static_cast<int*>(args[0]);
                taken.args[1] = *static_cast<int*>(args[1]);
            } else if (kernel == DeviceKernel::gpu_nvme_main || kernel == DeviceKernel::gpu_k2) {
                taken.args[0] = *static_cast<int*>(args[0]);
            }
            std::vector<std::byte> bytes(sizeof(Taken));
            std::memcpy(bytes.data(), &taken, sizeof(Taken));
            return bytes;
        });
    }

    static Taken taken(const Gpu::LaunchRecord& record) {
        Taken t;
        EXPECT_EQ(record.taken.size(), sizeof(Taken));
        std::memcpy(&t, record.taken.data(), std::min(record.taken.size(), sizeof(Taken)));
        return t;
    }

    // The records after the first `launches` launches and `uploads` uploads.
    struct Cycle {
        std::vector<Gpu::LaunchRecord> launches;
        std::vector<Gpu::UploadRecord> uploads;
        std::vector<Gpu::UnregisterRecord> unregisters;
    };
    struct Mark {
        size_t launches, uploads, unregisters;
    };
    Mark mark() const {
        return {machine_->gpus->launch_records().size(), machine_->gpus->upload_records().size(),
                machine_->gpus->unregister_records().size()};
    }
    Cycle since(const Mark& m) const {
        auto launches = machine_->gpus->launch_records();
        auto uploads = machine_->gpus->upload_records();
        auto unregisters = machine_->gpus->unregister_records();
        return {{launches.begin() + static_cast<std::ptrdiff_t>(m.launches), launches.end()},
                {uploads.begin() + static_cast<std::ptrdiff_t>(m.uploads), uploads.end()},
                {unregisters.begin() + static_cast<std::ptrdiff_t>(m.unregisters),
                 unregisters.end()}};
    }

    // Queue-pair records (indices into the table) uploaded one by one among
    // `uploads`, each time it was uploaded; the only other upload of the
    // table is the whole of it, when the engine's resources are set up.
    static std::multiset<int> queue_records(const std::vector<Gpu::UploadRecord>& uploads) {
        std::multiset<int> indices;
        for (const auto& upload : uploads) {
            if (upload.symbol != DeviceSymbol::nvme_qps) {
                continue;
            }
            if (upload.bytes == sizeof(NvmeQpRecord) * kNvmeQpRecords) {
                EXPECT_EQ(upload.offset, 0u);
                continue;
            }
            EXPECT_EQ(upload.offset % sizeof(NvmeQpRecord), 0u);
            EXPECT_EQ(upload.bytes, sizeof(NvmeQpRecord));
            indices.insert(static_cast<int>(upload.offset / sizeof(NvmeQpRecord)));
        }
        return indices;
    }

    // The five launches of one cycle, in order, after every upload of it.
    static void expect_one_cycle(const Cycle& cycle) {
        const std::vector<DeviceKernel> order = {
            DeviceKernel::gpu_ipc_init, DeviceKernel::gpu_param_init, DeviceKernel::gpu_state_init,
            DeviceKernel::gpu_nvme_main, DeviceKernel::gpu_k2};
        std::vector<DeviceKernel> kernels;
        for (const auto& launch : cycle.launches) {
            kernels.push_back(launch.kernel);
        }
        ASSERT_EQ(kernels, order);
        for (const auto& upload : cycle.uploads) {
            if (upload.symbol == DeviceSymbol::nvme_qps) {
                EXPECT_LT(upload.sequence, cycle.launches.front().sequence);
            }
        }
    }

    static std::set<int> drive_records(const ZelkoPhysicalDrive& drive) {
        std::set<int> indices;
        for (int qid = 1; qid <= drive.nrq + 1; ++qid) {
            indices.insert(drive.pd_qp_id * static_cast<int>(kDriveQpRecordsPerInstance) + qid - 1);
        }
        return indices;
    }

    // The journal's requests of `command` for drive instance `pd_qp_id`
    // (its first word, or its second when `second_word`).
    static size_t requests_for(const std::vector<sim::kernel::bridge::ServiceRequestRecord>& journal,
                               uint32_t command, int32_t pd_qp_id, bool second_word) {
        size_t n = 0;
        const size_t at = second_word ? 4 : 0;
        for (const auto& request : journal) {
            uint32_t word = 0;
            if (request.command == command && request.payload.size() >= at + 4) {
                std::memcpy(&word, request.payload.data() + at, 4);
                n += word == static_cast<uint32_t>(pd_qp_id);
            }
        }
        return n;
    }
};

// The first cycle after start-up finds the stored group newly active: its
// queue records are written once each, before the kernels are launched with
// the group in their table; later cycles write none of them again.
TEST_F(GpuThreadRecordsTest, ANewlyActiveGroupsQueueRecordsAreUploadedOnceBeforeItsFirstLaunch) {
    store_raid5_with_two_volumes();
    ZelkoService& service = start_stepped_engine();
    // The cycle of the start-up's kick: from its set-up kernel on, and the
    // uploads since the whole table went up with the engine's resources.
    Cycle start = since({0, 0, 0});
    const auto first = std::find_if(start.launches.begin(), start.launches.end(), [](const auto& l) {
        return l.kernel == DeviceKernel::gpu_ipc_init;
    });
    start.launches.erase(start.launches.begin(), first);
    ASSERT_FALSE(start.launches.empty());
    std::set<int> group_records;
    for (uint32_t i = 0; i < kGroupQpRecordsPerGroup; ++i) {
        group_records.insert(static_cast<int>(kGroupQpFirstRecord + i));
    }
    const std::multiset<int> uploaded = queue_records(start.uploads);
    std::multiset<int> expected;
    {
        auto state = locked_state(service);
        for (const auto& drive : state.dg_map.at(0)->members) {
            for (int index : drive_records(*drive)) {
                expected.insert(index);  // the members' own queues, set up at bring-up
            }
        }
    }
    expected.insert(group_records.begin(), group_records.end());
    EXPECT_EQ(uploaded, expected);
    ASSERT_NO_FATAL_FAILURE(expect_one_cycle(start));
    EXPECT_EQ(taken(start.launches.front()).dgs[0][4], 3);  // the group, with its members

    const Mark before = mark();
    kick(service);
    const Cycle next = since(before);
    ASSERT_NO_FATAL_FAILURE(expect_one_cycle(next));
    EXPECT_TRUE(queue_records(next.uploads).empty());
    EXPECT_EQ(taken(next.launches.front()).dgs[0][4], 3);
}

// One kick on a running group, per case: what the cycle is asked to do
// beforehand (under the core mutex, as the operations do), the queue records
// it must upload, and whether a doorbell mapping must be released.
struct CycleCase {
    const char* name;
    enum class Queue { nothing, reinit_member, detach_member, longer_queue } queue;
};

class GpuThreadCycles : public GpuThreadRecordsTest,
                        public ::testing::WithParamInterface<CycleCase> {};

TEST_P(GpuThreadCycles, AKickRunsOneCycleWithTheCommittedTable) {
    store_raid5_with_two_volumes();
    ZelkoService& service = start_stepped_engine();
    std::shared_ptr<ZelkoPhysicalDrive> member;
    int min_queue_len = 0;
    std::set<int> expected;
    {
        auto state = locked_state(service);
        member = state.dg_map.at(0)->members.at(1);
        min_queue_len = service.min_queue_len;
        switch (GetParam().queue) {
            case CycleCase::Queue::nothing:
                break;
            case CycleCase::Queue::reinit_member:
                state.reinit_pds.push_back(member);
                expected = drive_records(*member);
                break;
            case CycleCase::Queue::detach_member:
                // As the worker does with a drive the kernels report missing:
                // its records name doorbells that go with it, so the launch
                // takes them again, marked invalid.
                for (uint32_t i = 0; i < kDriveQpRecordsPerInstance; ++i) {
                    const int index = member->pd_qp_id * static_cast<int>(kDriveQpRecordsPerInstance) +
                                      static_cast<int>(i);
                    if (nvme_qp_table().records[index].valid != 0) {
                        expected.insert(index);
                    }
                }
                ASSERT_FALSE(expected.empty());
                ASSERT_GE(member->hot_remove(), 0);
                state.detached_pds.push_back(member);
                break;
            case CycleCase::Queue::longer_queue:
                // A member with a longer queue never raises the shortest length.
                member->qlen = min_queue_len + 100;
                break;
        }
    }
    take_journal();
    const Mark before = mark();
    kick(service);
    const Cycle cycle = since(before);
    ASSERT_NO_FATAL_FAILURE(expect_one_cycle(cycle));

    // Exactly the queued drive's records, each once.
    const std::multiset<int> uploaded = queue_records(cycle.uploads);
    EXPECT_EQ(uploaded, std::multiset<int>(expected.begin(), expected.end()));
    const auto journal = take_journal();
    const size_t resets = GetParam().queue == CycleCase::Queue::reinit_member ? 1 : 0;
    EXPECT_EQ(requests_for(journal, IOCTL_PCI_NVME_CTRLER_DISABLE, member->pd_qp_id, false), resets);
    EXPECT_EQ(requests_for(journal, IOCTL_PCI_NVME_RESET, member->pd_qp_id, true), resets);

    // Released only once the kernels of the cycle before had ended.
    if (GetParam().queue == CycleCase::Queue::detach_member) {
        EXPECT_FALSE(cycle.unregisters.empty());
        for (const int index : expected) {
            EXPECT_EQ(nvme_qp_table().records[index].valid, 0) << index;
        }
    }
    for (const auto& unregister : cycle.unregisters) {
        EXPECT_EQ(unregister.running_warps, 0u);
        EXPECT_LT(unregister.sequence, cycle.launches.front().sequence);
    }

    // The kernels were given the committed table and the shortest queue.
    const Taken ipc = taken(cycle.launches[0]);
    EXPECT_EQ(std::memcmp(ipc.dgs, service.ipc_page->dgs, sizeof(ipc.dgs)), 0);
    EXPECT_NE(ipc.dgs[0][4], 0);
    EXPECT_EQ(taken(cycle.launches[1]).args[0], min_queue_len);
    EXPECT_EQ(taken(cycle.launches[3]).args[0], min_queue_len);
    auto state = locked_state(service);
    EXPECT_EQ(service.min_queue_len, min_queue_len);
}

INSTANTIATE_TEST_SUITE_P(
    Queued, GpuThreadCycles,
    ::testing::Values(CycleCase{"Nothing", CycleCase::Queue::nothing},
                      CycleCase{"AMemberToReinitialise", CycleCase::Queue::reinit_member},
                      CycleCase{"ADetachedDoorbell", CycleCase::Queue::detach_member},
                      CycleCase{"ALongerQueue", CycleCase::Queue::longer_queue}),
    [](const ::testing::TestParamInfo<CycleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelko::e2e
