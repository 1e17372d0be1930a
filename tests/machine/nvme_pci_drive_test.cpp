// NVMe PCI drives end to end on the built-in machine: the drive object binds
// its controller to zelkonvme, finds the registration through virtport,
// checks it against the engine, maps its doorbells for the GPU and keeps a
// health log worker on the virtual clock.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "machine.h"
#include "service_machine.h"
#include "sim/common/clock.h"
#include "sim/host/machine.h"
#include "sim/win32/processor.h"
#include "sim/win32/settings.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"
#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/cpu_brand.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/pci_device.h"
#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/state/resource_update_notifier.h"
#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/state/event_catalogue.h"
#include "zelkoserver/state/drive_metadata.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/nvme_pci_drive.h"
#include "zelkoserver/storage/tests/drive_fixture.h"

namespace zelko::e2e {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

std::string nqn_of(int i) {
    return "nqn.2026-01.com.zelko.sim:nvme-" + std::to_string(i);
}


class NvmePciDriveTest : public ServiceMachineTest {
  protected:
    void SetUp() override {
        g_shutdown_cleaner = cleaner_.get();
        std::filesystem::create_directories(install_dir() / "conf");
        sim::host::clear_machine();
        sim::win32::reset_settings();
        ASSERT_NO_FATAL_FAILURE(ServiceMachineTest::SetUp());
        // The drive's own commands reach zelkonvme through the port: the
        // kernel's DPCs run on threads of their own, as on the machine.
        use_kernel_threads();
        // The health log worker waits a second at a time: the test steps it.
        sim::Clock::hold_object_waits(true);
        auto description = sim::host::default_machine();
        description.virtport.reset();  // the fixture started the adapter
        describe(description);
        machine_ = sim::host::install_machine(description);
        gpu_ = GPUDevice::create(handle_, 0);
        ASSERT_TRUE(gpu_) << log_.dump();
        dma_ = DMASpace::create(handle_, gpu_);
        ASSERT_TRUE(dma_) << log_.dump();
        ASSERT_TRUE(ZelkoEventDB::get_instance()) << log_.dump();
        led_ = ZelkoLedManager::get_instance(handle_);
        notifier_ = ResourceUpdateNotifier::get_instance();
        notifier_->add_listener(&recorder_);
        page_ = std::make_unique<IPCPage>();
    }
    void TearDown() override {
        drives_.clear();
        stepping_.reset();
        notifier_->remove_listener(&recorder_);
        notifier_.reset();
        led_.reset();
        dma_.reset();
        gpu_.reset();
        remove_machine(machine_);
        use_kernel_threads(false);
        ServiceMachineTest::TearDown();
        sim::host::clear_machine();
        sim::Clock::hold_object_waits(false);
        g_shutdown_cleaner = nullptr;
        cleaner_.reset();
        ZelkoEventDB::reset_instance();
    }

    // What a test's machine has beyond the built-in one.
    virtual void describe(sim::host::MachineDescription&) {}

    std::filesystem::path install_dir() const { return root_.path() / "c/Program Files/OrvexRAID"; }

    void write_settings(const std::string& text) {
        std::ofstream(install_dir() / "conf/zelkoserver.conf", std::ios::binary) << text;
    }

    zkapi::PhysicalDriveConfig record(int pd_id, int controller, uint32_t flags = 0) {
        zkapi::PhysicalDriveConfig config;
        config.set_pd_id(pd_id);
        config.set_dg_id(-1);
        config.set_guid(nqn_of(controller));
        config.set_flags(flags);
        config.set_rebuild_pos(~0ull);
        config.set_pd_type(zkapi::PDT_NVME_PCI);
        config.set_timeout_ms(5000);
        config.set_uuid(0x77);
        return config;
    }

    std::shared_ptr<NVMePCIDrive> make(const zkapi::PhysicalDriveConfig& config) {
        auto drive = std::dynamic_pointer_cast<NVMePCIDrive>(
            create_physical_drive(handle_, dma_, gpu_, led_, page_.get(), config));
        if (drive) {
            drives_.push_back(drive);
        }
        return drive;
    }

    // Puts one more controller on the machine, without a slot, with what
    // `change` makes of the default configuration.
    std::shared_ptr<sim::host::NvmePlacement> add_controller(
        const std::string& nqn, void (*change)(sim::host::NvmeControllerConfig&,
                                               sim::host::NvmeRegisterConfig&)) {
        sim::host::NvmeControllerConfig config;
        config.subsystem_nqn = nqn;
        config.serial = "EXTRA1";
        config.namespaces[0].size_bytes = 1ull << 30;
        sim::host::NvmePlacementConfig where;
        where.address = sim::host::pci_address(0, 0x40, 0, 0);
        where.first_device_number = 20;
        change(config, where.registers);
        auto extra = std::make_shared<sim::host::NvmePlacement>(
            std::make_shared<sim::host::NvmeController>(config), where);
        extra->install();
        return extra;
    }

    // A drive whose worker the test steps: from here on time moves only when
    // the test moves it or waits (the kernel's timers would move it on an
    // idle machine), and the worker has begun its first wait.
    std::shared_ptr<NVMePCIDrive> make_stepped(const zkapi::PhysicalDriveConfig& config) {
        stepping_.emplace();
        const uint64_t begun = sim::Clock::held_waits_begun();
        auto drive = make(config);
        sim::Clock::wait_held_waits_begun(begun + 1);
        return drive;
    }

    sim::host::NvmePlacement& placement(int i) { return *machine_->nvme_controllers.at(i); }
    sim::host::NvmeController& controller(int i) { return *placement(i).controller(); }

    // Counts the health log reads of controller `i` from now on.
    uint64_t count_log_reads(int i) {
        sim::host::NvmeFault fault;
        fault.match.queue = sim::host::NvmeQueue::Admin;
        fault.match.opcode = sim::host::kNvmeAdminGetLogPage;
        fault.match.count = 0;
        return controller(i).add_fault(fault);
    }

    // Lets the worker wake `n` times: one virtual second each, waiting until
    // it waits again.
    void tick(int n) {
        for (int k = 0; k < n; ++k) {
            const uint64_t begun = sim::Clock::held_waits_begun();
            sim::Clock::advance(std::chrono::seconds(1));
            sim::Clock::wait_held_waits_begun(begun + 1);
        }
    }

    // The worker's next health log read (after the first 32 s of a stepped
    // drive) waits in the storage stack above the drivers, which never
    // answer it until the test releases it (the drivers themselves end a
    // command after 30 s). Returns once the read is held.
    void hold_next_log_read() {
        hold_member_port_requests();
        tick(31);
        sim::Clock::advance(std::chrono::seconds(1));
        wait_member_port_requests_held(1);
    }

    // Lets the held read go on, and returns once the worker waits again.
    void release_log_read() {
        const uint64_t waits = sim::Clock::held_waits_begun();
        release_member_port_requests();
        sim::Clock::wait_held_waits_begun(waits + 1);
    }

    // The stored events' codes, in order.
    std::vector<std::string> event_codes() {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        if (sqlite3_open((install_dir() / "conf/event.db").c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, "SELECT event_type FROM events_v2 ORDER BY id", -1, &stmt,
                               nullptr);
            while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
                out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            }
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return out;
    }

    bool pd_pushed() {
        recorder_.passes.clear();
        notifier_->notify_listeners();
        return recorder_.passes == std::vector<std::vector<int>>{{zkapi::ZELKO_PD}};
    }

    zelko::testing::TempRoot root_;
    zelko::testing::LogCapture log_;
    std::unique_ptr<ShutdownCleaner> cleaner_ = std::make_unique<ShutdownCleaner>();
    std::shared_ptr<sim::host::Machine> machine_;
    std::shared_ptr<GPUDevice> gpu_;
    std::shared_ptr<DMASpace> dma_;
    std::shared_ptr<ZelkoLedManager> led_;
    std::shared_ptr<ResourceUpdateNotifier> notifier_;
    zelko::testing::PassRecorder recorder_;
    std::unique_ptr<IPCPage> page_;
    std::vector<std::shared_ptr<NVMePCIDrive>> drives_;
    std::optional<sim::Clock::Thread> stepping_;
};

TEST_F(NvmePciDriveTest, BringUpTakesTheControllerAndPublishesTheDrive) {
    auto config = record(2, 0);
    config.set_restricted_nr_sects(1001);
    auto drive = make(config);
    ASSERT_TRUE(drive) << log_.dump();
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();

    // The controller belongs to zelkonvme; its disk is gone.
    EXPECT_EQ(placement(0).driver(), sim::host::NvmeDriver::zelkonvme);
    EXPECT_TRUE(placement(0).disk_paths().empty());
    std::string own_path;
    ASSERT_EQ(get_nvme_devpath_by_nqn(nqn_of(0), own_path, true), 0);
    EXPECT_EQ(drive->devpath, own_path);
    EXPECT_TRUE(drive->held_handle);

    // Values of the registration and of Identify.
    const auto& identity = controller(0).config();
    EXPECT_EQ(drive->pd_qp_id, 0);
    EXPECT_EQ(drive->info.pd_qp_id, 0u);
    EXPECT_EQ(drive->serial, identity.serial);
    EXPECT_EQ(drive->model, sim::host::nvme_padded(identity.model, 40));
    EXPECT_EQ(drive->usable_sectors, 1000u);
    EXPECT_EQ(drive->nsid, 1);
    EXPECT_EQ(drive->namespace_id(), 1);
    EXPECT_EQ(drive->nrq, static_cast<int32_t>(drive->info.nrq));
    EXPECT_EQ(drive->lba_shift, 9);
    EXPECT_EQ(drive->timeout_ms, drive->info.timeout_ms);
    // Namespace management, deallocation, zeroes after it, write zeroes,
    // compare and a volatile write cache.
    EXPECT_EQ(drive->caps, 0x3Fu);
    EXPECT_TRUE(drive->smart_valid);
    EXPECT_EQ(drive->temperature, identity.smart.temperature_kelvin - 273);
    EXPECT_EQ(drive->slot_bdf, machine_->slots[0].config.address);
    EXPECT_EQ(drive->dev_bdf, placement(0).config().address);
    EXPECT_FALSE(drive->dbl_fwd);

    // Published: IPC entry, one event, a pushed change.
    EXPECT_EQ(page_->pd_state[0], static_cast<uint32_t>(zkapi::PDS_UNCONFIGURED_GOOD));
    EXPECT_TRUE(pd_pushed());
    EXPECT_EQ(event_codes(),
              std::vector<std::string>{std::to_string(
                  pd_state_to_event_code(zkapi::PDS_UNCONFIGURED_GOOD))});
    EXPECT_TRUE(log_.has(info, "PD2 guid: " + nqn_of(0) + " slot bdf: " +
                                   pci_address_text(machine_->slots[0].config.address)))
        << log_.dump();
    EXPECT_TRUE(log_.contains("PD2 created: guid " + nqn_of(0) + " state ")) << log_.dump();
    // The state change asked for the slot's LED.
    EXPECT_TRUE(log_.has(info, "Set slot N/A LED (" +
                                   pci_address_text(machine_->slots[0].config.address) +
                                   ") to pattern normal"))
        << log_.dump();
}

TEST_F(NvmePciDriveTest, ARestrictionAboveTheCapacityIsIgnored) {
    auto config = record(1, 1);
    config.set_restricted_nr_sects(~0ull >> 1);
    auto drive = make(config);
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    EXPECT_EQ(drive->usable_sectors, drive->info.capacity & ~7ull);
    EXPECT_GT(drive->usable_sectors, 0u);
}

TEST_F(NvmePciDriveTest, ControllersThatDoNotFitGoBackToTheSystemDriver) {
    using Controller = sim::host::NvmeControllerConfig;
    using Registers = sim::host::NvmeRegisterConfig;
    const struct {
        const char* what;
        void (*change)(Controller&, Registers&);
        const char* line;  // null: the controller fits
    } cases[] = {
        {"MDTS 16 pages", [](Controller& c, Registers&) { c.mdts = 4; },
         "has too small MDTS: 16 pages"},
        {"MDTS 32 pages", [](Controller& c, Registers&) { c.mdts = 5; }, nullptr},
        {"MPSMIN 1", [](Controller&, Registers& r) { r.mpsmin = 1; }, "MPSMIN is not zero(1)"},
        {"depth 2^7", [](Controller&, Registers& r) { r.mqes = 127; },
         "has too small queue len: 7"},
        {"depth 2^8", [](Controller&, Registers& r) { r.mqes = 255; }, nullptr},
        {"3 engine queues",
         [](Controller& c, Registers&) {
             c.nsqa = 4;
             c.ncqa = 4;
         },
         "supports too few I/O queues: 3"},
        {"4 engine queues",
         [](Controller& c, Registers&) {
             c.nsqa = 5;
             c.ncqa = 5;
         },
         nullptr},
        {"1024-byte blocks", [](Controller& c, Registers&) { c.namespaces[0].lba_shift = 10; },
         "LBA shift not supported: 10"},
        {"4096-byte blocks", [](Controller& c, Registers&) { c.namespaces[0].lba_shift = 12; },
         nullptr},
    };
    const std::string nqn = "nqn.2026-01.com.zelko.sim:extra";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        auto extra = add_controller(nqn, c.change);
        const uint64_t reads = extra->controller()->add_fault(
            {.match = {.queue = sim::host::NvmeQueue::Admin,
                       .opcode = sim::host::kNvmeAdminGetLogPage,
                       .count = 0}});
        auto config = record(5, 0);
        config.set_guid(nqn);
        auto drive = make(config);
        ASSERT_TRUE(drive);
        if (c.line == nullptr) {
            EXPECT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
            EXPECT_EQ(extra->driver(), sim::host::NvmeDriver::zelkonvme);
        } else {
            EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
            EXPECT_TRUE(log_.has(err, "nvme " + nqn + " " + c.line)) << log_.dump();
            EXPECT_TRUE(log_.has(err, nqn + ": init_drive failed")) << log_.dump();
            // Back on the system driver, its disk under its old number.
            EXPECT_EQ(extra->driver(), sim::host::NvmeDriver::system);
            ASSERT_EQ(extra->disks().size(), 1u);
            EXPECT_EQ(extra->disks()[0]->device_number(), 20u);
            EXPECT_EQ(drive->info.capacity, 0u);
            // The worker stays paused: no log is read.
            tick(32);
            EXPECT_EQ(extra->controller()->fault_matches(reads), 0u);
            EXPECT_FALSE(drive->smart_valid);
        }
        drives_.clear();
        // The controller is pulled: its last completion's doorbell write is
        // done first.
        flush_kernel_dpcs();
        extra->remove();
    }
}

TEST_F(NvmePciDriveTest, DoorbellPageIsMappedForTheGpuAndUnmappedLater) {
    auto drive = make(record(2, 0));
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    const uint64_t page = drive->info.bar0_phys + 4096;
    ASSERT_NE(drive->info.bar0_phys, 0u);
    const size_t maps = service_maps_made().size();
    drive->setup_doorbell_forwarding();
    ASSERT_EQ(drive->doorbell_map.physical_address, page) << log_.dump();
    EXPECT_NE(drive->doorbell_map.device_address, 0u);
    EXPECT_EQ(drive->doorbell_memory().physical_address, page);
    EXPECT_EQ(drive->doorbell_stride(), 4);
    ASSERT_EQ(service_maps_made().size(), maps + 1);
    EXPECT_EQ(service_maps_made().back().physical, page);
    // The page the GPU writes is the controller's doorbells: the tail of the
    // engine's first queue (queue 2), idle here, written as it stands. Never
    // the admin queue's tail, which zelkonvme owns: a value written over it
    // has the controller fetch the ring's old entries again at its next look.
    const uint64_t engine_tail = page + 2 * 2 * drive->doorbell_stride();
    uint32_t tail = ~0u;
    kernel_read(engine_tail, &tail, sizeof tail);
    EXPECT_EQ(tail, 0u);
    kernel_write(engine_tail, &tail, sizeof tail);
    // Mapped once only.
    drive->setup_doorbell_forwarding();
    EXPECT_EQ(service_maps_made().size(), maps + 1);

    // Unmapping waits for the GPU thread.
    drive->unmap_doorbell();
    EXPECT_EQ(drive->doorbell_map.physical_address, 0u);
    EXPECT_TRUE(service_unmaps_done().empty());
    gpu_->unmap_queued();
    ASSERT_EQ(service_unmaps_done().size(), 1u);
    EXPECT_EQ(service_unmaps_done()[0].physical, page);

    // Destruction queues the unmapping of a mapped page too.
    drive->setup_doorbell_forwarding();
    log_.clear();
    drive.reset();
    drives_.clear();
    gpu_->unmap_queued();
    ASSERT_EQ(service_unmaps_done().size(), 2u);
    EXPECT_EQ(service_unmaps_done()[1].physical, page);
    EXPECT_TRUE(log_.has(info, "PD2 destroyed: guid " + nqn_of(0))) << log_.dump();
    EXPECT_TRUE(log_.has(debug, "PD2: SMART worker thread ended")) << log_.dump();
    // The slot's LED is handed back.
    EXPECT_TRUE(log_.has(info, "Set slot N/A LED (" +
                                   pci_address_text(machine_->slots[0].config.address) +
                                   ") to pattern normal"))
        << log_.dump();
}

// A forwarded drive of a group registers its doorbells through virtport
// with the export driver, and its destruction takes them off again; a
// registration the export driver refuses leaves the drive missing.
TEST_F(NvmePciDriveTest, ForwardedDoorbellsAreRegisteredThroughTheDrivers) {
    auto config = record(2, 0, zkapi::PDF_DBLFWD | zkapi::PDF_USED);
    config.set_dg_id(1);
    auto drive = make(config);
    ASSERT_TRUE(drive && drive->dbl_fwd) << log_.dump();
    const int32_t id = drive->pd_qp_id;
    EXPECT_FALSE(doorbell_forwarding(id));
    drive->setup_doorbell_forwarding();
    EXPECT_EQ(drive->state, zkapi::PDS_ONLINE) << log_.dump();
    EXPECT_EQ(doorbell_forwarding(id), std::optional<uint32_t>(static_cast<uint32_t>(drive->nrq)));
    drives_.clear();
    drive.reset();
    EXPECT_FALSE(doorbell_forwarding(id));

    sim::Faults::fail_always("DblFw_AddPd", static_cast<int32_t>(0xC0000001));
    auto refused = make(config);
    ASSERT_TRUE(refused) << log_.dump();
    refused->setup_doorbell_forwarding();
    EXPECT_EQ(refused->state, zkapi::PDS_MISSING);
    EXPECT_TRUE(log_.contains("Failed to setup door bell forward for PD2")) << log_.dump();
    EXPECT_FALSE(doorbell_forwarding(refused->pd_qp_id));
}

TEST_F(NvmePciDriveTest, ForwardedDoorbells) {
    // The drive's own flag: forwarding and host-memory queues.
    auto flagged = make(record(2, 0, zkapi::PDF_DBLFWD));
    ASSERT_EQ(flagged->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    EXPECT_TRUE(flagged->dbl_fwd);
    EXPECT_TRUE(flagged->force_kmem);
    EXPECT_TRUE(force_kmem(nqn_of(0)));
    EXPECT_EQ(flagged->doorbell_stride(), 4);
    EXPECT_EQ(flagged->doorbell_memory().physical_address,
              dma_->pd_instance_memory(flagged->pd_qp_id).physical_address);
    // Only groups 0..3 have forwarding slots: anything else is refused
    // before the kernel is asked.
    for (int group : {-1, 4}) {
        log_.clear();
        flagged->dg_id = group;
        flagged->update_state(1);
        flagged->setup_doorbell_forwarding();
        EXPECT_EQ(flagged->state, zkapi::PDS_MISSING) << group;
        EXPECT_TRUE(log_.has(err, "PD2 incorrect DG id: " + std::to_string(group)))
            << log_.dump();
        EXPECT_FALSE(log_.contains("IOCTL_DBLFW_SETUP")) << log_.dump();
    }

    // The settings: forwarding, the queues where they were.
    write_settings("[global]\nall_auto_dblfwd=true\n");
    auto configured = make(record(3, 1));
    ASSERT_EQ(configured->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    EXPECT_TRUE(configured->dbl_fwd);
    EXPECT_FALSE(configured->force_kmem);
    EXPECT_FALSE(force_kmem(nqn_of(1)));
    EXPECT_TRUE(log_.has(info, "PD3: Enabled doorbell forwarding by config")) << log_.dump();
    // No page of the controller is mapped for a forwarded drive.
    const size_t maps = service_maps_made().size();
    configured->setup_doorbell_forwarding();
    EXPECT_EQ(service_maps_made().size(), maps);
    EXPECT_EQ(configured->doorbell_map.physical_address, 0u);
}

TEST_F(NvmePciDriveTest, TheWorkerReadsTheLogEvery32SecondsUnlessPaused) {
    auto drive = make_stepped(record(2, 0));
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    const uint64_t reads = count_log_reads(0);
    tick(31);
    EXPECT_EQ(controller(0).fault_matches(reads), 0u);
    tick(1);
    EXPECT_EQ(controller(0).fault_matches(reads), 1u);
    // check_smart publishes the worker's log.
    std::memset(drive->smart_log, 0, sizeof drive->smart_log);
    drive->smart_valid = false;
    drive->temperature = 0;
    EXPECT_FALSE(drive->check_smart());
    EXPECT_TRUE(drive->smart_valid);
    EXPECT_EQ(drive->temperature, 35);
    EXPECT_EQ(drive->smart_log[1] | (drive->smart_log[2] << 8), 308);
    tick(32);
    EXPECT_EQ(controller(0).fault_matches(reads), 2u);

    drive->pause_smart();
    tick(64);
    EXPECT_EQ(controller(0).fault_matches(reads), 2u);
    drive->resume_smart();
    tick(32);
    EXPECT_EQ(controller(0).fault_matches(reads), 3u);
}

TEST_F(NvmePciDriveTest, ALogReadThatHangsIsReportedAndTheOldLogKept) {
    auto drive = make_stepped(record(2, 0));
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    uint8_t before[512];
    std::memcpy(before, drive->smart_log, sizeof before);
    hold_next_log_read();

    sim::Clock::advance(std::chrono::seconds(60));
    drive->check_smart();
    EXPECT_FALSE(log_.contains("took too long")) << log_.dump();
    sim::Clock::advance(std::chrono::seconds(1));
    drive->check_smart();
    EXPECT_TRUE(log_.has(warn, "PD2: took too long (61s) to update S.M.A.R.T. info"))
        << log_.dump();
    EXPECT_EQ(std::memcmp(before, drive->smart_log, sizeof before), 0);

    // A drive that is not in use reports nothing.
    log_.clear();
    drive->set_marker(zkapi::PDM_OFFLINE);
    drive->check_smart();
    EXPECT_FALSE(log_.contains("took too long")) << log_.dump();
    release_log_read();
}

// A health log read that the storage stack above the drivers still holds
// when the controller is pulled reaches the port after the adapter is gone:
// it fails as a read of a device that went away, never entering the freed
// adapter, and the drive keeps its last log.
TEST_F(NvmePciDriveTest, ALogReadHeldPastAPullFailsWithoutReachingTheGoneAdapter) {
    auto drive = make_stepped(record(2, 0));
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    uint8_t before[512];
    std::memcpy(before, drive->smart_log, sizeof before);
    hold_next_log_read();

    placement(0).remove();
    release_log_read();
    drive->check_smart();
    EXPECT_EQ(std::memcmp(before, drive->smart_log, sizeof before), 0);
}

// The drive is destroyed while its worker's health log read waits in the
// storage stack: once the read returns, the worker ends at once instead of
// first waiting out another second (a wait this test holds, so the
// destruction would never end).
TEST_F(NvmePciDriveTest, ADriveDestroyedWhileItsLogReadWaitsEndsItsWorker) {
    auto drive = make_stepped(record(2, 0));
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    hold_next_log_read();

    NVMePCIDrive* const raw = drive.get();
    drives_.clear();
    std::atomic<bool> destroyed{false};
    std::thread destroying([&destroyed, owned = std::move(drive)]() mutable {
        owned.reset();
        destroyed = true;
    });
    // The destructor has asked the worker to stop and waits for it; the
    // worker cannot end while its read is held, so the drive is still there.
    for (bool running = true; running; std::this_thread::yield()) {
        std::lock_guard lock(raw->smart_mutex);
        running = raw->smart_running;
    }
    const uint64_t waits = sim::Clock::held_waits_begun();
    release_member_port_requests();
    while (!destroyed && sim::Clock::held_waits_begun() == waits) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(destroyed) << "the worker waits again after its stop";
    if (!destroyed) {
        sim::Clock::advance(std::chrono::seconds(1));
    }
    destroying.join();
    EXPECT_TRUE(log_.has(debug, "PD2: SMART worker thread ended")) << log_.dump();
}

// The machine's first four controllers as self-encrypting drives: none, the
// drive's key, unlocked already, another key.
class NvmePciSedDriveTest : public NvmePciDriveTest {
  protected:
    static constexpr char kKey[] = "Secret-Key-0417";
    void describe(sim::host::MachineDescription& description) override {
        const struct {
            bool sed;
            bool locked;
            const char* password;
        } drives[] = {{false, true, ""}, {true, true, kKey}, {true, false, kKey},
                      {true, true, "Another-Key"}};
        for (size_t i = 0; i < std::size(drives); ++i) {
            if (drives[i].sed) {
                auto& controller = description.nvme_controllers.at(i).controller;
                sim::host::OpalTperConfig sed;
                sed.admin1_password = drives[i].password;
                sed.locked_at_power_on = drives[i].locked;
                controller.oacs |= 1;
                controller.sed = sed;
            }
        }
    }
};

TEST_F(NvmePciSedDriveTest, SedProbeSelfEncryptingDrivesComeUpUnlocked) {
    const struct {
        const char* what;
        int32_t state;
        bool locked_line;
    } cases[] = {
        {"no security support", zkapi::PDS_MISSING, false},
        {"locked, unlocked with the key", zkapi::PDS_UNCONFIGURED_GOOD, true},
        {"not locked", zkapi::PDS_UNCONFIGURED_GOOD, false},
        {"another key: stays locked", zkapi::PDS_MISSING, true},
    };
    int controller_index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_.clear();
        auto config = record(2 + controller_index, controller_index);
        config.set_sed_key(kKey);
        auto drive = make(config);
        EXPECT_EQ(drive->state, c.state) << log_.dump();
        EXPECT_EQ(log_.has(err, nqn_of(controller_index) + ": SED unlock failed"),
                  c.state == zkapi::PDS_MISSING)
            << log_.dump();
        EXPECT_EQ(log_.contains(" is locked"), c.locked_line) << log_.dump();
        auto* opal = placement(controller_index).controller()->opal();
        if (opal != nullptr) {
            EXPECT_EQ(opal->read_locked(), c.state == zkapi::PDS_MISSING);
        }
        EXPECT_FALSE(log_.contains(kKey)) << log_.dump();
        ++controller_index;
    }
    // Without a key nothing is asked of the drive.
    drives_.clear();
    placement(1).controller()->power_cycle();
    placement(1).controller()->opal()->clear_journal();
    make(record(9, 1));
    EXPECT_TRUE(placement(1).controller()->opal()->journal().empty());
    EXPECT_TRUE(placement(1).controller()->opal()->read_locked());
}

TEST_F(NvmePciDriveTest, HotRemovalAndHotPlug) {
    auto drive = make(record(2, 0));
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    EXPECT_EQ(drive->hot_plug(), -103);
    EXPECT_TRUE(log_.has(debug, "PD2 hotplugged in state unconfigured good")) << log_.dump();

    ASSERT_EQ(drive->hot_remove(), 0);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    EXPECT_EQ(drive->pd_qp_id, -1);
    EXPECT_FALSE(drive->held_handle);
    EXPECT_EQ(page_->pd_state[0], static_cast<uint32_t>(zkapi::PDS_MISSING));
    EXPECT_EQ(drive->hot_remove(), -103);
    EXPECT_TRUE(log_.has(warn, "PD2 hotremoved in missing state missing")) << log_.dump();
    EXPECT_EQ(drive->dealloc(), -19);

    log_.clear();
    ASSERT_EQ(drive->hot_plug(), 0) << log_.dump();
    EXPECT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(drive->pd_qp_id, 0);
    EXPECT_TRUE(drive->held_handle);
    EXPECT_EQ(page_->pd_state[0], static_cast<uint32_t>(zkapi::PDS_UNCONFIGURED_GOOD));
    EXPECT_TRUE(log_.contains("PD2 hotplugged, state ")) << log_.dump();

    // A hot plug whose controller is gone from zelkonvme fails the bring-up.
    drive->hot_remove();
    placement(0).remove();
    log_.clear();
    EXPECT_LT(drive->hot_plug(), 0);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    EXPECT_TRUE(log_.has(err, "nvme " + nqn_of(0) + " failed to query info")) << log_.dump();
}

TEST_F(NvmePciDriveTest, OperationsTheDriveDoesNotOffer) {
    auto drive = make(record(2, 0));
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    EXPECT_FALSE(drive->is_rotational());
    // A namespace that does not read zeros after deallocation.
    drive->caps &= ~uint64_t{0x04};
    EXPECT_EQ(drive->dealloc(), -129);
    EXPECT_TRUE(log_.has(debug, "PD2 does not support dealloc")) << log_.dump();
    // No volatile write cache: nothing is asked of the device.
    drive->caps &= ~uint64_t{0x20};
    const uint64_t features = controller(0).add_fault(
        {.match = {.queue = sim::host::NvmeQueue::Admin,
                   .opcode = sim::host::kNvmeAdminGetFeatures,
                   .count = 0}});
    uint8_t value = 7;
    EXPECT_EQ(drive->get_vwc(value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(drive->set_vwc(0), -129);
    EXPECT_EQ(controller(0).fault_matches(features), 0u);
    EXPECT_EQ(drive->flags & zkapi::PDF_VWC_OFF, 0u);

    // With one, the feature is read through zelkonvme. zelkonvme serves the
    // storage stack's protocol queries only: the set is refused, the cache
    // stays on and the drive is not marked.
    drive->caps |= 0x20;
    EXPECT_EQ(drive->get_vwc(value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(controller(0).fault_matches(features), 1u);
    log_.clear();
    EXPECT_EQ(drive->set_vwc(0), -5);
    EXPECT_TRUE(log_.has(err, "Failed to disable VWC of PD2: -5")) << log_.dump();
    EXPECT_TRUE(controller(0).write_cache_enabled());
    EXPECT_EQ(drive->flags & zkapi::PDF_VWC_OFF, 0u);
    EXPECT_EQ(drive->get_vwc(value), 0);
    EXPECT_EQ(value, 1);
}

TEST_F(NvmePciDriveTest, ResetDisableAndDeallocationGoThroughTheDrivers) {
    auto drive = make(record(2, 0));
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    // Deallocation: the namespace reads zero after it.
    std::vector<uint8_t> data(8 * 512, 0x5A);
    ASSERT_EQ(controller(0).write(1, 100, 8, data.data()), sim::host::NvmeStatus::Success);
    const uint64_t trims = controller(0).add_fault(
        {.match = {.queue = sim::host::NvmeQueue::Io,
                   .opcode = sim::host::kNvmeIoDatasetManagement,
                   .count = 0}});
    EXPECT_EQ(drive->dealloc(), 0) << log_.dump();
    EXPECT_GT(controller(0).fault_matches(trims), 0u);
    ASSERT_EQ(controller(0).read(1, 100, 8, data.data()), sim::host::NvmeStatus::Success);
    EXPECT_EQ(data, std::vector<uint8_t>(8 * 512, 0));

    // A reset names the drive's group; the driver keeps it.
    drive->dg_id = 1;
    EXPECT_EQ(drive->reset_device(), 0) << log_.dump();
    EXPECT_EQ(member_dg_id(drive->pd_qp_id), 1);
    uint8_t value = 0;
    EXPECT_EQ(drive->get_vwc(value), 0) << log_.dump();

    // A disabled controller answers nothing more until the next reset.
    EXPECT_EQ(drive->disable_controller(), 0) << log_.dump();
    EXPECT_NE(drive->dealloc(), 0);
    EXPECT_TRUE(log_.has(err, "Failed to dealloc PD2")) << log_.dump();
    EXPECT_EQ(drive->reset_device(), 0) << log_.dump();
    EXPECT_EQ(drive->dealloc(), 0) << log_.dump();
}

TEST_F(NvmePciDriveTest, AControllerThatNeverRegistersIsAskedOnceASecondOfItsBudget) {
    // zelkonvme's registration never reaches the export driver.
    sim::Faults::fail_always("zelko_register_pci_nvme", static_cast<int32_t>(0xC0000001));
    const struct {
        uint32_t timeout_ms;
        uint64_t queries;
    } cases[] = {{0, 20}, {5000, 20}, {45500, 46}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout_ms);
        log_.clear();
        auto config = record(2, 0);
        config.set_timeout_ms(c.timeout_ms);
        const uint64_t before = sim::Faults::calls("zelko_query_pci_nvme");
        const auto start = sim::Clock::now();
        auto drive = make(config);
        EXPECT_EQ(sim::Faults::calls("zelko_query_pci_nvme") - before, c.queries);
        // One virtual second between two sends.
        EXPECT_GE(sim::Clock::now() - start, std::chrono::seconds(c.queries - 1));
        EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
        EXPECT_TRUE(log_.has(err, "nvme " + nqn_of(0) + " failed to query info")) << log_.dump();
        EXPECT_EQ(placement(0).driver(), sim::host::NvmeDriver::system);
        drives_.clear();
    }
}

TEST_F(NvmePciDriveTest, AControllerThatNeverBecomesReadyIsMissing) {
    // zelkonvme gives up on it after CAP.TO; nothing registers.
    const std::string nqn = "nqn.2026-01.com.zelko.sim:extra";
    auto extra = add_controller(nqn, [](sim::host::NvmeControllerConfig&,
                                        sim::host::NvmeRegisterConfig& r) {
        r.never_ready = true;
    });
    auto config = record(5, 0);
    config.set_guid(nqn);
    config.set_timeout_ms(0);
    const uint64_t before = sim::Faults::calls("zelko_query_pci_nvme");
    auto drive = make(config);
    ASSERT_TRUE(drive);
    EXPECT_EQ(sim::Faults::calls("zelko_query_pci_nvme") - before, 20u);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    EXPECT_TRUE(log_.has(err, "nvme " + nqn + " failed to query info")) << log_.dump();
    EXPECT_EQ(extra->driver(), sim::host::NvmeDriver::system);
    drives_.clear();
    flush_kernel_dpcs();
    extra->remove();
}

TEST_F(NvmePciDriveTest, TimeOutAndEmulationComeFromTheController) {
    const std::string nqn = "nqn.2026-01.com.zelko.sim:extra";
    auto extra = add_controller(nqn, [](sim::host::NvmeControllerConfig& c,
                                        sim::host::NvmeRegisterConfig& r) {
        c.vendor_id = 0x1B36;  // a virtual machine's emulated controller
        r.timeout = 91;        // CAP.TO in 500 ms units
    });
    auto config = record(5, 0);
    config.set_guid(nqn);
    auto drive = make(config);
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    EXPECT_EQ(drive->timeout_ms, 45500u);
    EXPECT_NE(drive->info.emulated, 0u);
    EXPECT_TRUE(drive->dbl_fwd);
    EXPECT_TRUE(drive->force_kmem);
    EXPECT_TRUE(log_.has(info, "PD5 forced doorbell forward by driver")) << log_.dump();
    EXPECT_TRUE(log_.has(info, "PD5 created: guid " + nqn +
                                   " state unconfigured good nrq " + std::to_string(drive->nrq) +
                                   " qlen " + std::to_string(drive->qlen) + " lba 9 to 45500"))
        << log_.dump();
    drives_.clear();
    drive.reset();
    extra->remove();
}

// The processor is the machine description's, never the build machine's.
class XeonMachine : public NvmePciDriveTest {
  protected:
    void describe(sim::host::MachineDescription& description) override {
        description.cpu.brand = "Intel(R) Xeon(R) Gold 6338 CPU @ 2.00GHz";
    }
};

TEST_F(XeonMachine, ForwardingByTheProcessorBrandWhenTheSettingsAskForIt) {
    auto off = make(record(2, 0));
    ASSERT_EQ(off->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    EXPECT_FALSE(off->dbl_fwd);
    write_settings("[global]\nintel_auto_dblfwd=true\n");
    auto on = make(record(3, 1));
    ASSERT_EQ(on->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    EXPECT_TRUE(on->dbl_fwd);
    EXPECT_FALSE(on->force_kmem);
    EXPECT_TRUE(log_.has(info, "PD3: Enabled doorbell forwarding by config on Intel Xeon platform"))
        << log_.dump();
}

TEST_F(NvmePciDriveTest, TheBuiltInProcessorIsNoReasonToForward) {
    write_settings("[global]\nintel_auto_dblfwd=true\n");
    EXPECT_EQ(read_cpu_brand(), sim::win32::kDefaultProcessorBrand);
    auto drive = make(record(2, 0));
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    EXPECT_FALSE(drive->dbl_fwd);
}

// The drive's configuration copy on its own namespace, through the drivers'
// internal I/O: where a save puts it, what the check makes of headers put on
// the media through the controller, the size limit, the wipe and a failed
// internal I/O.
class NvmeDriveMetadata : public NvmePciDriveTest {
  protected:
    static constexpr uint64_t kLow = 0x1111222233334444ull;
    static constexpr uint64_t kHigh = 0x5555666677778888ull;

    static std::string config_with_epoch(uint64_t epoch) {
        zkapi::ZelkoConfig config;
        config.set_config_epoch(epoch);
        config.set_uuid_low(kLow);
        config.set_uuid_high(kHigh);
        return config.SerializeAsString();
    }

    // An online drive of controller 0 (a new drive id each time).
    std::shared_ptr<NVMePCIDrive> online() {
        auto config = record(next_pd_++, 0, zkapi::PDF_USED);
        config.set_dg_id(0);
        auto drive = make(config);
        EXPECT_TRUE(drive && drive->state == zkapi::PDS_ONLINE) << log_.dump();
        return drive;
    }

    // Bytes of controller 0's namespace, read and written in its blocks.
    std::vector<uint8_t> media(const NVMePCIDrive& drive, uint64_t offset, size_t length) {
        const uint64_t block = 1ull << drive.lba_shift;
        std::vector<uint8_t> out(length);
        EXPECT_EQ(controller(0).read(1, offset / block, static_cast<uint32_t>(length / block), out.data()),
                  sim::host::NvmeStatus::Success);
        return out;
    }
    void put_media(const NVMePCIDrive& drive, uint64_t offset, const std::vector<uint8_t>& data) {
        const uint64_t block = 1ull << drive.lba_shift;
        EXPECT_EQ(controller(0).write(1, offset / block, static_cast<uint32_t>(data.size() / block),
                                      data.data()),
                  sim::host::NvmeStatus::Success);
    }
    static uint64_t area(const NVMePCIDrive& drive) { return drive.usable_sectors * 512; }

    int next_pd_ = 2;
};

TEST_F(NvmeDriveMetadata, ASaveLandsBehindTheUsableSectorsAndTheCheckReadsItBack) {
    auto drive = online();
    ASSERT_TRUE(drive);
    const std::string good = config_with_epoch(5);
    ASSERT_EQ(write_pd_metadata(*drive, build_meta_header(kLow, kHigh, good, 1700000000), good), 0)
        << log_.dump();
    const std::vector<uint8_t> header = media(*drive, area(*drive), 4096);
    MetaCopyInfo copy;
    EXPECT_EQ(check_meta_header(header.data(), kLow, kHigh, &copy), MetaHeaderCheck::kValid);
    EXPECT_EQ(copy.length, good.size());
    const std::vector<uint8_t> stored = media(*drive, area(*drive) + 4096, 4096);
    EXPECT_EQ(std::string(stored.begin(), stored.begin() + good.size()), good);
    EXPECT_FALSE(drive->internal_io_failed);
    EXPECT_EQ(drive->check_metadata(5, kHigh, kLow), 0) << log_.dump();
    EXPECT_EQ(drive->state, zkapi::PDS_ONLINE);
}

// Rows of the check with the header changed on the namespace by the test.
TEST_F(NvmeDriveMetadata, TheCheckJudgesWhatIsOnTheMedia) {
    using Change = void (*)(MetaHeader&);
    const struct {
        const char* what;
        uint64_t saved_epoch;
        Change change;
        bool fix_crc;
        uint8_t answer;
        bool offline;
    } cases[] = {
        {"up to date", 5, nullptr, false, 0, false},
        {"outdated", 4, nullptr, false, 234, false},
        {"header checksum", 5, [](MetaHeader& h) { h.time += 1; }, false, 234, false},
        {"other configuration", 5, [](MetaHeader& h) { h.uuid_low = 1; }, true, 234, true},
        {"legacy length beyond the region", 5,
         [](MetaHeader& h) { h.legacy_length = 3000000; }, false, 234, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto drive = online();
        ASSERT_TRUE(drive);
        const std::string saved = config_with_epoch(c.saved_epoch);
        ASSERT_EQ(write_pd_metadata(*drive, build_meta_header(kLow, kHigh, saved, 1700000000), saved),
                  0);
        if (c.change != nullptr) {
            std::vector<uint8_t> block = media(*drive, area(*drive), 4096);
            MetaHeader h;
            std::memcpy(&h, block.data(), sizeof(h));
            c.change(h);
            if (c.fix_crc) {
                h.header_crc = meta_crc32(&h, offsetof(MetaHeader, header_crc));
            }
            std::memcpy(block.data(), &h, sizeof(h));
            put_media(*drive, area(*drive), block);
        }
        EXPECT_EQ(drive->check_metadata(5, kHigh, kLow), c.answer) << log_.dump();
        EXPECT_EQ(drive->state, c.offline ? zkapi::PDS_OFFLINE : zkapi::PDS_ONLINE);
        drives_.clear();
    }
}

TEST_F(NvmeDriveMetadata, OversizedCopiesSendNothingTheWipeZeroesAndAFailedIoIsKept) {
    auto drive = online();
    ASSERT_TRUE(drive);
    // Writes the controller sees from here on, on any I/O queue.
    const uint64_t writes = controller(0).add_fault(
        {.match = {.queue = sim::host::NvmeQueue::Io, .opcode = sim::host::kNvmeIoWrite, .count = 0}});
    std::vector<uint8_t> buffer(0x200001, 0xAB);
    EXPECT_EQ(drive->write_metadata(kMetaConfigRegion, buffer.data(), 0x200000), 0) << log_.dump();
    const uint64_t sent = controller(0).fault_matches(writes);
    EXPECT_GT(sent, 0u);
    EXPECT_EQ(drive->write_metadata(kMetaConfigRegion, buffer.data(), 0x200001), -132);
    EXPECT_EQ(controller(0).fault_matches(writes), sent);
    EXPECT_EQ(media(*drive, area(*drive) + 4096, 4096), std::vector<uint8_t>(4096, 0xAB));

    EXPECT_EQ(drive->wipe_metadata(), 0) << log_.dump();
    EXPECT_EQ(media(*drive, area(*drive), 32768), std::vector<uint8_t>(32768, 0));
    EXPECT_EQ(media(*drive, area(*drive) + 32768, 4096), std::vector<uint8_t>(4096, 0xAB));

    // The namespace refuses the header's block for good.
    const uint64_t block = 1ull << drive->lba_shift;
    sim::host::NvmeFault refuse;
    refuse.match = {.queue = sim::host::NvmeQueue::Io, .opcode = sim::host::kNvmeIoWrite,
                    .lba = area(*drive) / block, .count = 0};
    refuse.status = sim::host::NvmeStatus::WriteFault;
    refuse.do_not_retry = true;
    controller(0).add_fault(refuse);
    EXPECT_FALSE(drive->internal_io_failed);
    EXPECT_NE(drive->write_metadata(kMetaHeaderRegion, buffer.data(), 4096), 0);
    EXPECT_TRUE(drive->internal_io_failed);
}

// A new group of NVMe drives initialised by deallocation through the
// drivers: every member's namespace reads zero afterwards and the group needs
// no initialisation. A member whose controller does not promise zeroes for
// deallocated blocks (DLFEAT 0) is never sent one, and the group keeps its
// initialisation.
class DriveGroupOnNvmeDrives : public NvmePciDriveTest {
  protected:
    void describe(sim::host::MachineDescription& m) override {
        m.nvme_controllers[3].controller.namespaces[0].dlfeat = 0;
    }
};

TEST_F(DriveGroupOnNvmeDrives, DeallocationInitialisesTheGroupUnlessAMemberCannotPromiseZeroes) {
    const struct {
        const char* name;
        std::vector<int> controllers;
        bool initialised;
    } cases[] = {
        {"all promise zeroes", {0, 1, 2}, true},
        {"controller 3 does not", {0, 1, 3}, false},
    };
    const std::vector<uint8_t> data(8 * 512, 0x5A);
    const std::vector<uint8_t> zero(8 * 512, 0);
    int next_pd = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelkoDriveGroup::Members members;
        std::vector<uint64_t> trims;
        for (int i : c.controllers) {
            for (uint64_t lba : {0ull, 4096ull, 100000ull}) {
                ASSERT_EQ(controller(i).write(1, lba, 8, data.data()), sim::host::NvmeStatus::Success);
            }
            trims.push_back(controller(i).add_fault(
                {.match = {.queue = sim::host::NvmeQueue::Io,
                           .opcode = sim::host::kNvmeIoDatasetManagement,
                           .count = 0}}));
            auto config = record(next_pd++, i, zkapi::PDF_USED);
            config.set_dg_id(0);
            auto drive = make(config);
            ASSERT_TRUE(drive) << log_.dump();
            ASSERT_EQ(drive->state, zkapi::PDS_ONLINE) << log_.dump();
            members.push_back(drive);
        }
        auto group = ZelkoDriveGroup::create(0, zkapi::DGM_RAID5, 2 * 8192, members, page_.get(),
                                             handle_, zkapi::DGF_INIT, 0x99, 0,
                                             zkapi::DGIT_DEFAULT, 16,
                                             ZelkoDriveGroup::Origin::kNew);
        ASSERT_TRUE(group) << log_.dump();
        EXPECT_EQ((group->flags & zkapi::DGF_INIT) != 0, !c.initialised);
        EXPECT_EQ(group->flags & zkapi::DGF_ZERO_INIT, 0u);
        EXPECT_EQ(group->sync_pos, c.initialised ? kSyncDone : 0u);
        for (size_t k = 0; k < c.controllers.size(); ++k) {
            const int i = c.controllers[k];
            SCOPED_TRACE(::testing::Message() << "controller " << i);
            const bool promises = i != 3;
            EXPECT_EQ(controller(i).fault_matches(trims[k]) > 0, promises);
            std::vector<uint8_t> back(8 * 512);
            for (uint64_t lba : {0ull, 4096ull, 100000ull}) {
                ASSERT_EQ(controller(i).read(1, lba, 8, back.data()), sim::host::NvmeStatus::Success);
                EXPECT_EQ(back, promises ? zero : data) << "lba " << lba;
            }
        }
        group.reset();
        drives_.clear();
    }
}

// The deallocation of a new group's members covers their whole namespaces,
// the metadata area behind the usable sectors with it. Each member keeps the
// header and copy that the last save wrote there: until the group's own save,
// a crash must leave start-up a drive it can read, not a blank one that it
// takes offline.
TEST_F(DriveGroupOnNvmeDrives, DeallocationAtCreationKeepsEachMembersMetadata) {
    constexpr uint64_t kLow = 0x1111222233334444ull;
    constexpr uint64_t kHigh = 0x5555666677778888ull;
    zkapi::ZelkoConfig saved;
    saved.set_config_epoch(7);
    saved.set_uuid_low(kLow);
    saved.set_uuid_high(kHigh);
    const std::string copy = saved.SerializeAsString();
    const MetaHeaderBlock header = build_meta_header(kLow, kHigh, copy, 1700000000);
    ZelkoDriveGroup::Members members;
    std::vector<std::shared_ptr<NVMePCIDrive>> drives;
    for (int i : {0, 1, 2}) {
        auto config = record(i, i, zkapi::PDF_USED);
        config.set_dg_id(0);
        auto drive = make(config);
        ASSERT_TRUE(drive) << log_.dump();
        ASSERT_EQ(write_pd_metadata(*drive, header, copy), 0) << log_.dump();
        members.push_back(drive);
        drives.push_back(drive);
    }
    auto group = ZelkoDriveGroup::create(0, zkapi::DGM_RAID5, 2 * 8192, members, page_.get(),
                                         handle_, zkapi::DGF_INIT, 0x99, 0, zkapi::DGIT_DEFAULT, 16,
                                         ZelkoDriveGroup::Origin::kNew);
    ASSERT_TRUE(group) << log_.dump();
    EXPECT_EQ(group->sync_pos, kSyncDone);  // initialised by the deallocation
    for (const auto& drive : drives) {
        SCOPED_TRACE(::testing::Message() << "PD" << drive->pd_id);
        const uint64_t block = 1ull << drive->lba_shift;
        const uint64_t area = drive->usable_sectors * 512;
        std::vector<uint8_t> back(4096);
        ASSERT_EQ(controller(drive->pd_id).read(1, area / block, 4096 / block, back.data()),
                  sim::host::NvmeStatus::Success);
        EXPECT_EQ(back, std::vector<uint8_t>(header.begin(), header.end()));
        ASSERT_EQ(controller(drive->pd_id).read(1, (area + 4096) / block, 4096 / block, back.data()),
                  sim::host::NvmeStatus::Success);
        EXPECT_EQ(std::string(back.begin(), back.begin() + copy.size()), copy);
        EXPECT_EQ(drive->check_metadata(7, kHigh, kLow), 0) << log_.dump();
        EXPECT_EQ(drive->state, zkapi::PDS_ONLINE);
    }
    group.reset();
    drives.clear();
    members.clear();
    drives_.clear();
}

}  // namespace
}  // namespace zelko::e2e
