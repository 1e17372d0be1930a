// The engine's hot-plug and driver-event handlers, on drives taken in by
// PhysicalDriveCreate and a RAID5 group of three of them: what each handler
// does with each kind of event, and which events relaunch the kernels.
#include <cstdint>
#include <string>
#include <vector>

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "dg_ops_fixture.h"
#include "engine_service_fixture.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/nvme_driver_switch.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/nvme_pci_drive.h"
#include "zelkoserver/storage/physical_drive.h"

namespace zelko::e2e {
namespace {

constexpr uint64_t kPdHotPlugged = 10009;
constexpr uint64_t kPdHotRemoved = 10010;

class HotPlugOpsTest : public DgOpsTest {
  protected:
    // The engine ready with the four built-in drives as PD0-PD3 and a RAID5
    // group 0 of PD0-PD2; PD3 stays outside any group.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DgOpsTest::SetUp());
        zkapi::DriveGroupCreateReply created;
        ASSERT_TRUE(create_dg(zkapi::DGM_RAID5, {0, 1, 2}, created).ok()) << log_.dump();
        log_.clear();
    }

    uint64_t kicks() { return ipc_load(service_->ipc_page->kick_count); }
    sim::host::NvmePlacement& placement(int i) { return *machine_->nvme_controllers.at(i); }
};

// What the driver's events do, one row per event, in order on one engine.
TEST_F(HotPlugOpsTest, DriverEventsTable) {
    struct Case {
        const char* name;
        int code;
        std::string nqn;
        int pd;                 // the drive to look at, -1 none
        int32_t state;          // its state afterwards
        uint64_t relaunches;    // kernel relaunches the event caused
        bool saved;             // the configuration was saved
        size_t removed_events;  // 10010 so far
        size_t plugged_events;  // 10009 so far
        const char* log_line;   // a line the event logs ("" none)
        const char* not_logged;
    };
    const std::vector<Case> cases{
        {"added for an online drive is ignored", 0, nqn_of(0), 0, zkapi::PDS_ONLINE, 0, false, 0, 0,
         "PD0: ignore hotplug event in state", "hotplug failed"},
        {"an unknown NQN goes back to the system driver", 0, "nqn.2026-12.io.test:nobody ", -1, 0,
         0, false, 0, 0, "Got PD added event of unknown NVMe: nqn.2026-12.io.test:nobody", ""},
        {"code 4 is silent", 4, nqn_of(1), 1, zkapi::PDS_ONLINE, 0, false, 0, 0, "",
         "zelko event 4"},
        {"reset is only logged", 2, nqn_of(1), 1, zkapi::PDS_ONLINE, 0, false, 0, 0,
         "ZelkoService::handle_pd_reset", ""},
        {"error is only logged", 3, nqn_of(1), 1, zkapi::PDS_ONLINE, 0, false, 0, 0,
         "ZelkoService::handle_pd_error", ""},
        {"removal outside a group: no relaunch", 1, nqn_of(3), 3, zkapi::PDS_MISSING, 0, true, 1, 0,
         "zelko event 1 nqn", ""},
        {"member removed: missing, one relaunch", 1, nqn_of(1), 1, zkapi::PDS_MISSING, 1, true, 2, 0,
         "zelko event 1 nqn", ""},
        {"removed twice: already missing", 1, nqn_of(1), 1, zkapi::PDS_MISSING, 0, false, 2, 0,
         "PD1: already missing", ""},
        {"member back: hot-plugged, one relaunch", 0, nqn_of(1), 1, zkapi::PDS_REBUILD, 1, true, 2, 1,
         "zelko event 0 nqn", ""},
        {"drive outside a group back: no relaunch", 0, nqn_of(3), 3,
         zkapi::PDS_UNCONFIGURED_GOOD, 0, true, 2, 2, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        const uint64_t before = kicks();
        const uint64_t saved = epoch();
        service_->handle_driver_event(c.code, c.nqn);
        EXPECT_EQ(kicks() - before, c.relaunches) << log_.dump();
        if (c.pd >= 0) {
            EXPECT_EQ(pd(c.pd).state, c.state) << log_.dump();
        }
        EXPECT_EQ(epoch() != saved, c.saved) << log_.dump();
        EXPECT_EQ(event_count(kPdHotRemoved), c.removed_events);
        EXPECT_EQ(event_count(kPdHotPlugged), c.plugged_events);
        if (*c.log_line != '\0') {
            EXPECT_TRUE(log_.contains(c.log_line)) << log_.dump();
        }
        if (*c.not_logged != '\0') {
            EXPECT_FALSE(log_.contains(c.not_logged)) << log_.dump();
        }
    }
    auto state = locked_state();
    EXPECT_EQ(state.dg_map.at(0)->members.size(), 3u);
    EXPECT_TRUE(state.reinit_pds.empty()) << "the relaunch re-initialised PD1";
}

// A disk removal names the drive by its device path; an unknown path only
// logs its way out.
TEST_F(HotPlugOpsTest, DiskRemovalByDevicePath) {
    service_->handle_disk_removed("\\\\?\\scsi#disk&ven_nvme&prod_none#1#{x}");
    EXPECT_TRUE(log_.contains("ZelkoService::handle_disk_removed exit"));
    const std::string path = pd(2).devpath;
    const uint64_t before = kicks();
    service_->handle_disk_removed(path);
    EXPECT_EQ(pd(2).state, zkapi::PDS_MISSING);
    EXPECT_EQ(kicks() - before, 1u);
    EXPECT_TRUE(log_.contains("event thread: guid '" + nqn_of(2) + "' (" + path + ") got removed"))
        << log_.dump();
}

// A controller that shows up on the system driver again is taken over for
// its drive, unless the drive's last bring-up failed a check: bound again it
// would fail the same way, be handed back and arrive again, forever.
TEST_F(HotPlugOpsTest, ArrivalBindsUnlessTheLastBringUpFailedACheck) {
    // zelkonvme stalls on the clock while it lets a controller go.
    stepping_time(std::this_thread::get_id(), [&] {
        for (bool failed_check : {false, true}) {
            SCOPED_TRACE(failed_check ? "failed a check" : "no failure");
            service_->handle_driver_event(1, nqn_of(3));
            ASSERT_EQ(pd(3).state, zkapi::PDS_MISSING);
            ASSERT_EQ(nvme_unbind(nqn_of(3)), 0) << log_.dump();
            ASSERT_EQ(placement(3).driver(), sim::host::NvmeDriver::system);
            dynamic_cast<NVMePCIDrive&>(pd(3)).failed_check = failed_check;
            service_->handle_nvme_subsys_added(nqn_of(3) + " \t\r\n");
            EXPECT_EQ(placement(3).driver(), failed_check ? sim::host::NvmeDriver::system
                                                          : sim::host::NvmeDriver::zelkonvme);
            if (!failed_check) {
                // zelkonvme's registration event brings it up.
                service_->handle_driver_event(0, nqn_of(3));
                EXPECT_EQ(pd(3).state, zkapi::PDS_UNCONFIGURED_GOOD) << log_.dump();
            }
        }
    });
    EXPECT_EQ(pd(3).state, zkapi::PDS_MISSING);
}

// Before the engine is ready every handler logs its first line only.
TEST_F(HotPlugOpsTest, NotReadyLogsOnlyTheFirstLine) {
    service_->service_ready = false;
    log_.clear();
    service_->handle_disk_added("\\\\?\\scsi#disk&ven_nvme&prod_x#1#{x}");
    service_->handle_disk_removed(pd(0).devpath);
    service_->handle_nvme_subsys_added(nqn_of(0));
    service_->handle_driver_event(1, nqn_of(0));
    std::vector<std::string> lines;
    // The handlers' own lines (the drives' threads log beside them).
    for (const auto& line : log_.lines()) {
        for (const char* mark : {"ZelkoService::", "zelko event", "event thread", "Got PD"}) {
            if (line.text.find(mark) != std::string::npos) {
                lines.push_back(line.text);
                break;
            }
        }
    }
    const std::vector<std::string> expected{
        "ZelkoService::handle_disk_added: \\\\?\\scsi#disk&ven_nvme&prod_x#1#{x}",
        "ZelkoService::handle_disk_removed: " + pd(0).devpath,
        "ZelkoService::handle_nvme_subsys_added: " + nqn_of(0),
        "zelko event 1 nqn " + nqn_of(0),
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(pd(0).state, zkapi::PDS_ONLINE);
    service_->service_ready = true;
}

}  // namespace
}  // namespace zelko::e2e
