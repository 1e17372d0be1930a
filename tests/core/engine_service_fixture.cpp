#include "engine_service_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "testing/eventually.h"
#include "zelkoserver/platform/service_commands.h"
#include "zelkoserver/led/led_manager.h"
#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/cc_manager.h"
#include "zelkoserver/gpu/nvme_qp_table.h"

namespace zelko::e2e {

void EngineServiceTest::SetUp() {
    g_shutdown_cleaner = cleaner_.get();
    std::filesystem::create_directories(install_dir() / "conf");
    std::filesystem::create_directories(install_dir() / "logs");
    sim::host::clear_machine();
    sim::win32::reset_settings();
    reset_queue_pair_table();
    ASSERT_NO_FATAL_FAILURE(ServiceMachineTest::SetUp());
    // The drives' own commands reach zelkonvme through the port: the kernel's
    // DPCs run on threads of their own, as on the machine.
    use_kernel_threads();
    // A background task's unit holds 32 rows of every member in engine
    // pages: more than the smallest pool leaves the engine.
    set_dma_nodes({0, 1}, 1024);
    auto description = sim::host::default_machine();
    description.virtport.reset();  // the fixture started the adapter
    for (auto& gpu : description.gpus) {
        gpu.driver_model = GpuDriverModel::mcdm;
        gpu.pending_driver_model = GpuDriverModel::mcdm;
    }
    // The kernels ring the drives' doorbells with plain stores: the
    // controllers watch them, as they do for the engine's own fixtures.
    for (auto& drive : description.nvme_controllers) {
        drive.placement.registers.watch_doorbells = true;
    }
    describe(description);
    machine_ = sim::host::install_machine(description);
    config_ = ZelkoConfig::get_instance();
    ASSERT_TRUE(config_) << log_.dump();
    notifier_ = ResourceUpdateNotifier::get_instance();
    notifier_->add_listener(&recorder_);
    sim::kernel::bridge::clear_service_journal();
}

void EngineServiceTest::TearDown() {
    test_clock_.reset();
    // Commands a test held would keep the kernels from ending.
    if (machine_) {
        for (const auto& placement : machine_->nvme_controllers) {
            placement->controller()->clear_faults();
        }
    }
    if (service_) {
        stop_service(*service_);
        service_.reset();
    }
    notifier_->remove_listener(&recorder_);
    notifier_.reset();
    config_.reset();
    remove_machine(machine_);
    use_kernel_threads(false);
    set_dma_nodes({0, 1}, 256);
    ServiceMachineTest::TearDown();
    sim::host::clear_machine();
    g_shutdown_cleaner = nullptr;
    cleaner_.reset();  // the singletons' release steps
    ZelkoEventDB::reset_instance();
    CCManager::reset_instance();
    ZelkoLedManager::reset_instance();
}

void EngineServiceTest::reset_queue_pair_table() {
    std::memset(&nvme_qp_table(), 0xFF, sizeof(NvmeQpTable));
}

void EngineServiceTest::ready_with_drives(const std::vector<int>& drives) {
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    zkapi::PhysicalDriveCreateParameter request;
    for (int i : drives) {
        request.add_nvme_devs(nqn_of(i));
        request.add_pd_ids(i);
    }
    zkapi::PhysicalDriveCreateReply reply;
    grpc::ServerContext context;
    ASSERT_TRUE(service.PhysicalDriveCreate(&context, &request, &reply).ok());
    for (const auto& row : reply.pds()) {
        ASSERT_EQ(row.code(), 0) << row.error_message() << log_.dump();
    }
}

void EngineServiceTest::write_settings(const std::string& text) {
    std::ofstream(install_dir() / "conf/zelkoserver.conf", std::ios::binary) << text;
}

ZelkoService& EngineServiceTest::make_service() {
    service_ = std::make_unique<ZelkoService>(handle_, config_, notifier_, 4);
    return *service_;
}

void EngineServiceTest::stepping_time(std::thread::id sleeper, const std::function<void()>& body,
                                      const std::function<bool()>& ready) {
    stepping_when(
        [&] {
            return sleeper != std::thread::id() && sim::Clock::thread_waiting(sleeper) &&
                   (!ready || ready());
        },
        body, std::chrono::seconds(1));
}

void EngineServiceTest::stepping_sleeps(const std::function<void()>& body) {
    // Only once every thread but the warps has done what it does at this
    // instant: a step taken while the thread that would answer a wait has
    // yet to run would end that wait early. The warps are not waited for
    // here: a warp that keeps looking at a member the body is resetting
    // would never back off, and the reset needs time to move.
    stepping_with(
        [] {
            sim::Clock::step_when_idle_but_devices(std::chrono::milliseconds(1),
                                                   std::chrono::milliseconds(1));
        },
        body);
}

bool EngineServiceTest::all_waiting(const std::vector<std::thread::id>& threads) {
    return std::all_of(threads.begin(), threads.end(), [](std::thread::id id) {
        return id == std::thread::id() || sim::Clock::thread_waiting(id);
    });
}

bool EngineServiceTest::step_while_waiting(const std::vector<std::thread::id>& threads) {
    if (!all_waiting(threads)) {
        return false;
    }
    return sim::Clock::step_after_device_turns(std::chrono::milliseconds(1),
                                               std::chrono::milliseconds(1));
}

void EngineServiceTest::stepping_while_engine_waits(const std::function<void()>& body) {
    const std::vector<std::thread::id> engine = {service_->worker_thread.get_id(),
                                                 service_->gpu_thread.get_id()};
    stepping_with([&] { step_while_waiting(engine); }, body);
}

ZelkoService::LockedState EngineServiceTest::locked_state(ZelkoService& service) {
    if (auto state = service.try_lock_state()) {
        return std::move(*state);
    }
    const std::vector<std::thread::id> engine = {service.worker_thread.get_id(),
                                                 service.gpu_thread.get_id()};
    std::optional<ZelkoService::LockedState> state;
    stepping_with([&] { step_while_waiting(engine); },
                  [&] {
                      // A test thread registered with the clock would hold
                      // time still while it waits for the mutex.
                      sim::Clock::Blocked blocked;
                      state.emplace(service.lock_state());
                      blocked.wake();
                  });
    return std::move(*state);
}

void EngineServiceTest::stepping_when(const std::function<bool()>& step_now,
                                      const std::function<void()>& body,
                                      sim::Clock::duration step) {
    stepping_with(
        [&] {
            if (step_now()) {
                sim::Clock::advance(step);
            }
        },
        body);
}

void EngineServiceTest::stepping_with(const std::function<void()>& step_once,
                                      const std::function<void()>& body) {
    std::atomic<bool> done{false};
    std::thread stepper([&] {
        while (!done) {
            step_once();
            std::this_thread::yield();
        }
    });
    body();
    done = true;
    stepper.join();
}

void EngineServiceTest::stop_service(ZelkoService& service) {
    // Time moves by a second whenever the worker sleeps, so that it wakes to
    // see the stop. Its id is trusted only while it has not returned: a
    // thread started after it may carry the same id, and steps taken on that
    // thread's waits would run the deadlines of the stop's member commands
    // out under them. After the worker's return, time moves only for the
    // stop's own sleeps (a volume's detach polls, a millisecond at a time,
    // for a request still entering it, such as a rescan's INQUIRY): a
    // registered test thread holds time still, and no other thread would
    // end them. The stop's waits for other threads (its members' cache
    // flushes) move no time.
    const std::thread::id worker = service.worker_thread.get_id();
    const std::thread::id stopping = std::this_thread::get_id();
    stepping_with(
        [&] {
            ++stop_looks_;
            if (worker != std::thread::id() && sim::Clock::thread_waiting(worker) &&
                !service.worker_stopped) {
                sim::Clock::advance(std::chrono::seconds(1));
            } else if ((worker == std::thread::id() || service.worker_stopped) &&
                       sim::Clock::thread_sleeping(stopping)) {
                sim::Clock::advance(std::chrono::milliseconds(1));
            }
        },
        [&] { service.stop(); });
}

int EngineServiceTest::initialize_stepped(ZelkoService& service,
                                          const std::function<bool()>& ready) {
    int answer = 0;
    stepping_time(std::this_thread::get_id(), [&] { answer = service.initialize(); }, ready);
    return answer;
}

bool EngineServiceTest::worker_between_passes(ZelkoService& service) {
    const std::thread::id worker = service.worker_thread.get_id();
    if (!sim::Clock::thread_waiting(worker)) {
        return false;
    }
    // A worker waiting inside a pass (for the GPU thread's answer to its
    // kick) holds the core mutex.
    if (!service.try_lock_state()) {
        return false;
    }
    return sim::Clock::thread_waiting(worker);
}

// Waits for the worker to sleep between two passes. A pass whose work waits
// on the machine's time (a drive's reset polls its controller) has it move
// on by 10 ms each time it has stood still for 100 ms of real time.
void EngineServiceTest::wait_between_passes(ZelkoService& service) {
    auto still_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(zelko::testing::eventually([&] {
        if (worker_between_passes(service)) {
            return true;
        }
        if (std::chrono::steady_clock::now() - still_since > std::chrono::milliseconds(100)) {
            sim::Clock::advance(std::chrono::milliseconds(10));
            still_since = std::chrono::steady_clock::now();
        }
        return false;
    }));
}

void EngineServiceTest::run_passes(ZelkoService& service, uint64_t n) {
    ASSERT_TRUE(sim::Clock::thread_registered()) << "time would move by itself";
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_NO_FATAL_FAILURE(wait_between_passes(service));
        const uint64_t ticks = service.worker_ticks;
        sim::Clock::advance(std::chrono::seconds(1));
        ASSERT_TRUE(zelko::testing::eventually([&] { return service.worker_ticks != ticks; }));
    }
    ASSERT_NO_FATAL_FAILURE(wait_between_passes(service));
}

ZelkoService& EngineServiceTest::start_stepped_engine() {
    ZelkoService& service = make_service();
    EXPECT_EQ(service.initialize(), 0) << log_.dump();
    test_clock_ = std::make_unique<sim::Clock::Thread>();
    run_passes(service, 1);
    return service;
}

void EngineServiceTest::restart_store() {
    if (service_) {
        stop_service(*service_);
        service_.reset();
    }
    config_.reset();
    ZelkoConfig::reset_instance();
    CCManager::reset_instance();
    reset_queue_pair_table();
    config_ = ZelkoConfig::get_instance();
    ASSERT_TRUE(config_) << log_.dump();
}

std::string EngineServiceTest::nqn_of(int i) {
    return "nqn.2026-01.com.zelko.sim:nvme-" + std::to_string(i);
}

zkapi::PhysicalDriveConfig& EngineServiceTest::store_pd(int pd_id, const std::string& guid,
                                                        uint32_t flags) {
    zkapi::PhysicalDriveConfig& record = (*config_->message().mutable_pd_map_v3())[pd_id];
    record.set_pd_id(pd_id);
    record.set_dg_id(-1);
    record.set_guid(guid);
    record.set_flags(flags);
    record.set_rebuild_pos(~0ull);
    record.set_pd_type(zkapi::PDT_NVME_PCI);
    record.set_timeout_ms(5000);
    record.set_uuid(0x77 + pd_id);
    return record;
}

void EngineServiceTest::store_group(int32_t dg_id, zkapi::DriveGroupMode mode,
                                    const std::vector<int>& drives, uint64_t block_num,
                                    int volumes, uint32_t group_flags,
                                    uint64_t volume_blocks) {
    zkapi::DriveGroupConfig& group = (*config_->message().mutable_dg_map())[dg_id];
    group.set_dg_id(dg_id);
    group.set_mode(mode);
    group.set_block_num(block_num);
    group.set_flags(group_flags);
    group.set_uuid(0x5A5A0000D0D0ull + static_cast<uint64_t>(dg_id));
    group.set_sync_pos(~0ull);
    group.set_rebuild_speed(zkapi::RBS_NORMAL);
    for (size_t slot = 0; slot < drives.size(); ++slot) {
        const int i = drives[slot];
        store_pd(i, nqn_of(i), zkapi::PDF_USED | zkapi::PDF_NO_METADATA).set_dg_id(dg_id);
        (*group.mutable_physical_drives_map())[static_cast<int32_t>(slot)] = nqn_of(i);
    }
    const std::string tag = std::to_string(dg_id);
    const std::string serial_head = dg_id == 0 ? "0123456789ABCDE" : "0123456789ABCD" + tag;
    for (int v = 0; v < volumes; ++v) {
        zkapi::VirtualDriveConfig& vd = (*group.mutable_virtual_drives_map())[v];
        vd.set_dg_id(dg_id);
        vd.set_vd_id(v);
        vd.set_block_offset(volume_blocks * static_cast<uint64_t>(v));
        vd.set_block_num(volume_blocks);
        vd.set_model("SER0001");
        vd.set_serial(serial_head + std::to_string(v));
        vd.set_nqn("nqn.2021-01.com.orvexraid:SER0001VOLUME" + tag + "-" + std::to_string(v));
        vd.set_fw_rev("0.01");
        vd.set_cache_dg_vd_id(-1);
    }
    ASSERT_EQ(config_->save(), 0);
}

void EngineServiceTest::store_raid5_with_two_volumes(uint32_t group_flags) {
    store_group(0, zkapi::DGM_RAID5, {0, 1, 2}, 1ull << 20, 2, group_flags);  // 4 GiB
}

void EngineServiceTest::store_small_raid5(uint32_t group_flags) {
    store_group(0, zkapi::DGM_RAID5, {0, 1, 2}, 8192, 0, group_flags);
    zkapi::DriveGroupConfig& group = (*config_->message().mutable_dg_map())[0];
    group.set_sync_pos(0);
    group.set_init_type(zkapi::DGIT_BACKGROUND);
    group.set_rebuild_speed(zkapi::RBS_LOW);
    ASSERT_EQ(config_->save(), 0);
}

sim::host::NvmeController& EngineServiceTest::drive_controller(int i) {
    for (const auto& placement : machine_->nvme_controllers) {
        if (placement->controller()->config().subsystem_nqn == nqn_of(i)) {
            return *placement->controller();
        }
    }
    throw std::out_of_range("no built-in drive " + std::to_string(i));
}

// A rule over the reads of member rows [row, row + rows) of drive `i`.
static sim::host::NvmeFault row_reads(sim::host::NvmeController& controller, uint64_t row,
                                      uint64_t rows) {
    const uint64_t per_row = 4096 / controller.block_size(1);
    sim::host::NvmeFault fault;
    fault.match.lba = row * per_row;
    fault.match.blocks = rows * per_row;
    fault.match.opcode = sim::host::kNvmeIoRead;
    return fault;
}

uint64_t EngineServiceTest::hold_row(int i, uint64_t row) {
    sim::host::NvmeController& controller = drive_controller(i);
    sim::host::NvmeFault fault = row_reads(controller, row, 1);
    fault.hold = true;
    return controller.add_fault(fault);
}

uint64_t EngineServiceTest::count_reads(int i, uint64_t row, uint64_t rows) {
    sim::host::NvmeController& controller = drive_controller(i);
    sim::host::NvmeFault fault = row_reads(controller, row, rows);
    fault.match.count = 0;  // every one: a rule with no effect only counts
    return controller.add_fault(fault);
}

std::vector<std::pair<int64_t, std::string>> EngineServiceTest::logged_events(
    const std::set<int64_t>& codes) {
    std::vector<std::pair<int64_t, std::string>> found;
    std::vector<EventRecord> records;
    auto db = ZelkoEventDB::get_instance();
    if (!db || db->list_events(0, ~0ull >> 1, 0, records) != 0) {
        return found;
    }
    std::sort(records.begin(), records.end(),
              [](const EventRecord& a, const EventRecord& b) { return a.id < b.id; });
    for (const EventRecord& record : records) {
        if (codes.contains(record.event_type)) {
            const auto dg = record.keys.find("dg_id");
            found.emplace_back(record.event_type, dg == record.keys.end() ? "" : dg->second);
        }
    }
    return found;
}

std::vector<uint32_t> EngineServiceTest::take_group_commands() {
    std::vector<uint32_t> codes;
    for (const auto& request : take_journal()) {
        switch (request.command) {
            case IOCTL_DG_CREATE:
            case IOCTL_DG_RESUME:
            case IOCTL_DG_DESTROY:
            case IOCTL_VD_CREATE:
            case IOCTL_VD_DESTROY:
                codes.push_back(request.command);
                break;
            default:
                break;
        }
    }
    return codes;
}

std::vector<sim::kernel::bridge::ServiceRequestRecord> EngineServiceTest::take_journal() {
    auto journal = sim::kernel::bridge::service_journal();
    sim::kernel::bridge::clear_service_journal();
    return journal;
}

}  // namespace zelko::e2e
