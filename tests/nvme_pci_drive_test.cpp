// NVMe PCI drives end to end on the built-in machine: the drive object binds
// its controller to zelkonvme, finds the registration through virtport,
// checks it against the engine, maps its doorbells for the GPU and keeps a
// health log worker on the virtual clock.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "machine.h"
#include "service_machine.h"
#include "sim/common/clock.h"
#include "sim/host/machine.h"
#include "sim/win32/settings.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"
#include "zelkoserver/gpu/dma_space.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/opal_device.h"
#include "zelkoserver/platform/pci_device.h"
#include "zelkoserver/service/process_globals.h"
#include "zelkoserver/service/resource_update_notifier.h"
#include "zelkoserver/service/shutdown_cleaner.h"
#include "zelkoserver/state/event_catalogue.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/nvme_pci_drive.h"

namespace zelko::e2e {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// The name doubles as the drive's guid in record() and as the key for looking up its device path;
// nqn_of(0) ends in "nvme-0" and belongs to the controller that placement(0) returns.
std::string nqn_of(int i) {
    return "nqn.2026-01.com.zelko.sim:nvme-" + std::to_string(i);
}

// Keeps one inner vector per notification, so a test can check how many passes came as well as
// which types each one named.
class PassRecorder : public ResourceUpdateListener {
  public:
    // The types are copied out because `change` ends with the call. A notification without types
    // still adds an empty entry, so it is not mistaken for silence.
    void on_resource_change(zkapi::ResourceChangeInfo change) override {
        passes.emplace_back(change.types().begin(), change.types().end());
    }
    void cancel() override {}
    std::vector<std::vector<int>> passes;
};

// Builds the service's objects over a simulated host, each step using what the one before it made,
// and takes them apart in nearly the reverse order. The globals set here point into the fixture,
// so they must not outlive it.
class NvmePciDriveTest : public ServiceMachineTest {
  protected:
    // The conf directory has to exist before the event database is opened, since SQLite creates a
    // missing file but not a missing directory.
    void SetUp() override {
        g_singleton_mutex = &singleton_mutex_;
        g_shutdown_cleaner = cleaner_.get();
        std::filesystem::create_directories(install_dir() / "conf");
        sim::host::clear_machine();
        sim::win32::reset_settings();
        // A failed ASSERT in the base SetUp only returns from that function. The wrapper ends this
        // one too, so nothing below runs without a valid `handle_`.
        ASSERT_NO_FATAL_FAILURE(ServiceMachineTest::SetUp());
        // The health log worker waits a second at a time: the test steps it.
        sim::Clock::hold_object_waits(true);
        auto description = sim::host::default_machine();
        description.virtport.reset();  // the fixture started the adapter
        machine_ = sim::host::install_machine(description);
        gpu_ = GPUDevice::create(handle_, 0);
        ASSERT_TRUE(gpu_) << log_.dump();
        dma_ = DMASpace::create(handle_, gpu_);
        ASSERT_TRUE(dma_) << log_.dump();
        ASSERT_TRUE(ZelkoEventDB::get_instance()) << log_.dump();
        led_ = ZelkoLedManager::get_instance(handle_);
        notifier_ = ResourceUpdateNotifier::get_instance();
        // The notifier is given the address of a fixture member, so TearDown has to take the
        // listener out again before the fixture goes.
        notifier_->add_listener(&recorder_);
        page_ = std::make_unique<IPCPage>();
    }
    // Drives go first because they were created with the DMA space, the GPU, the LED manager and a
    // raw pointer to the IPC page. The test body has ended by now, so its own shared pointers are
    // gone and `drives_` no longer shares them with it.
    void TearDown() override {
        drives_.clear();
        notifier_->remove_listener(&recorder_);
        notifier_.reset();
        led_.reset();
        dma_.reset();
        gpu_.reset();
        if (machine_) {
            // The controllers are removed while the adapter still runs and the service's process
            // still exists; the base TearDown ends both.
            for (const auto& placement : machine_->nvme_controllers) {
                placement->remove();
            }
            machine_.reset();
        }
        ServiceMachineTest::TearDown();
        sim::host::clear_machine();
        sim::Clock::hold_object_waits(false);
        CZelkoOpalDevice::set_factory(nullptr);
        // The global is cleared before the object it points to is destroyed.
        g_shutdown_cleaner = nullptr;
        cleaner_.reset();
        ZelkoEventDB::reset_instance();
        // Cleared only after reset_instance(), so the mutex stays available while the database
        // instance goes. It is a member of this fixture, and the pointer would dangle in the next
        // test.
        g_singleton_mutex = nullptr;
    }

    // Stands for the folder of kServiceImage, with drive C: as the directory "c" under this test's
    // temporary root.
    std::filesystem::path install_dir() const { return root_.path() / "c/Program Files/OrvexRAID"; }

    void write_settings(const std::string& text) {
        std::ofstream(install_dir() / "conf/zelkoserver.conf", std::ios::binary) << text;
    }

    // The drive id and the controller index are independent: record(2, 0) describes drive 2 on
    // controller 0. Only the guid ties the record to a controller.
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

    // Goes through the general factory, so the choice of class by `pd_type` is exercised too. The
    // result is null both when no drive was made and when it is of another class. `drives_` keeps
    // a share, so the drive lives until TearDown even if the test drops its pointer.
    std::shared_ptr<NVMePCIDrive> make(const zkapi::PhysicalDriveConfig& config) {
        auto drive = std::dynamic_pointer_cast<NVMePCIDrive>(
            create_physical_drive(handle_, dma_, gpu_, led_, page_.get(), config));
        if (drive) {
            drives_.push_back(drive);
        }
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
            // Read before the clock moves. A count taken after the advance might already include
            // the worker's next wait, and the wait below would then expect one more that never
            // begins.
            const uint64_t begun = sim::Clock::held_waits_begun();
            sim::Clock::advance(std::chrono::seconds(1));
            sim::Clock::wait_held_waits_begun(begun + 1);
        }
    }

    // The stored events' codes, in order.
    std::vector<std::string> event_codes() {
        // Reads through a connection of its own, so it sees what was really stored. If the open or
        // the prepare fails the list stays empty, which shows as a mismatch in the caller's
        // comparison.
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        if (sqlite3_open((install_dir() / "conf/event.db").c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            sqlite3_prepare_v2(db, "SELECT event_type FROM events_v2 ORDER BY id", -1, &stmt,
                               nullptr);
            while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
                // SQLite's text pointer is valid only until the next step, so the string is copied
                // here.
                out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            }
            // Finalizing comes before closing, as sqlite3_close refuses a connection that still
            // has a statement. A null statement is accepted.
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return out;
    }

    // Older passes are dropped first, so true means that this one call gave exactly one pass
    // naming only ZELKO_PD. The result is compared at once, which relies on listeners being called
    // before notify_listeners() returns.
    bool pd_pushed() {
        recorder_.passes.clear();
        notifier_->notify_listeners();
        return recorder_.passes == std::vector<std::vector<int>>{{zkapi::ZELKO_PD}};
    }

    // Members are destroyed in reverse order, so the temporary directory outlasts everything
    // declared below it.
    zelko::testing::TempRoot root_;
    zelko::testing::LogCapture log_;
    std::recursive_mutex singleton_mutex_;
    std::unique_ptr<ShutdownCleaner> cleaner_ = std::make_unique<ShutdownCleaner>();
    std::shared_ptr<sim::host::Machine> machine_;
    std::shared_ptr<GPUDevice> gpu_;
    std::shared_ptr<DMASpace> dma_;
    std::shared_ptr<ZelkoLedManager> led_;
    std::shared_ptr<ResourceUpdateNotifier> notifier_;
    PassRecorder recorder_;
    std::unique_ptr<IPCPage> page_;
    // Declared after `page_`, so the drives also go before the page whose raw pointer they were
    // given.
    std::vector<std::shared_ptr<NVMePCIDrive>> drives_;
};

TEST_F(NvmePciDriveTest, BringUpTakesTheControllerAndPublishesTheDrive) {
    auto config = record(2, 0);
    // 1001 is 125 * 8 + 1, deliberately not a multiple of eight: the drive is expected to round it
    // down to 1000 usable sectors.
    config.set_restricted_nr_sects(1001);
    auto drive = make(config);
    ASSERT_TRUE(drive) << log_.dump();
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();

    // The controller belongs to zelkonvme; its disk is gone.
    EXPECT_EQ(placement(0).driver(), sim::host::NvmeDriver::zelkonvme);
    EXPECT_TRUE(placement(0).disk_paths().empty());
    std::string own_path;
    // The expected path is looked up after bring-up, when zelkonvme already owns the controller.
    ASSERT_EQ(get_nvme_devpath_by_nqn(nqn_of(0), own_path, true), 0);
    EXPECT_EQ(drive->devpath, own_path);
    EXPECT_TRUE(drive->held_handle);

    // Values of the registration and of Identify.
    const auto& identity = controller(0).config();
    EXPECT_EQ(drive->pd_qp_id, 0);
    EXPECT_EQ(drive->info.pd_qp_id, 0u);
    EXPECT_EQ(drive->serial, identity.serial);
    // Identify holds the model in a field of 40 characters padded with blanks, and the drive keeps
    // the padding, so the bare configured text is not what is compared.
    EXPECT_EQ(drive->model, sim::host::nvme_padded(identity.model, 40));
    EXPECT_EQ(drive->usable_sectors, 1000u);
    EXPECT_EQ(drive->nsid, 1);
    EXPECT_EQ(drive->namespace_id(), 1);
    EXPECT_EQ(drive->nrq, static_cast<int32_t>(drive->info.nrq));
    // Sectors of 1 << 9 = 512 bytes, so eight of them make a 4 KiB block.
    EXPECT_EQ(drive->lba_shift, 9);
    EXPECT_EQ(drive->timeout_ms, drive->info.timeout_ms);
    // Namespace management, deallocation, zeroes after it, write zeroes,
    // compare and a volatile write cache.
    EXPECT_EQ(drive->caps, 0x3Fu);
    EXPECT_TRUE(drive->smart_valid);
    // The health log gives kelvin and the drive keeps whole degrees Celsius: 300 would become 27.
    EXPECT_EQ(drive->temperature, identity.smart.temperature_kelvin - 273);
    EXPECT_EQ(drive->slot_bdf, machine_->slots[0].config.address);
    EXPECT_EQ(drive->dev_bdf, placement(0).config().address);
    EXPECT_FALSE(drive->dbl_fwd);

    // Published: IPC entry, one event, a pushed change.
    EXPECT_EQ(page_->pd_state[0], static_cast<uint32_t>(zkapi::PDS_UNCONFIGURED_GOOD));
    EXPECT_TRUE(pd_pushed());
    // The whole list is compared, so a second event or a repeated one fails as well.
    EXPECT_EQ(event_codes(),
              std::vector<std::string>{std::to_string(
                  pd_state_to_event_code(zkapi::PDS_UNCONFIGURED_GOOD))});
    EXPECT_TRUE(log_.has(info, "PD2 guid: " + nqn_of(0) + " slot bdf: " +
                                   pci_address_text(machine_->slots[0].config.address)))
        << log_.dump();
    EXPECT_TRUE(log_.contains("PD2 created: guid " + nqn_of(0) + " state ")) << log_.dump();
}

TEST_F(NvmePciDriveTest, ARestrictionAboveTheCapacityIsIgnored) {
    auto config = record(1, 1);
    // This is 2^63 - 1, beyond the capacity and still positive if read as a signed number.
    config.set_restricted_nr_sects(~0ull >> 1);
    auto drive = make(config);
    ASSERT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
    // The mask clears the low three bits, so the capacity is rounded down to whole groups of eight
    // sectors; 1007 would give 1000.
    EXPECT_EQ(drive->usable_sectors, drive->info.capacity & ~7ull);
    // Without this a capacity of zero would satisfy the line above.
    EXPECT_GT(drive->usable_sectors, 0u);
}

}  // namespace
}  // namespace zelko::e2e
