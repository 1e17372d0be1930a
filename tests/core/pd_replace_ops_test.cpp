// Physical-drive replacement on the engine: a new NVMe controller takes the
// place of an out-of-service member of a RAID5 group under the member's id,
// uuid and slot; the refusals change nothing; a new drive that cannot be
// brought up leaves the old device back in its slot.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "edit_ops_fixture.h"
#include "extra_nvme.h"
#include "sim/common/faults.h"
#include "sim/host/disk.h"
#include "sim/host/nvme_placement.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/nvme_driver_switch.h"
#include "zelkoserver/state/event_db.h"

namespace zelko::e2e {
namespace {

using Code = grpc::StatusCode;

constexpr uint64_t kPdCreated = 10007;
constexpr uint64_t kPdDeleted = 10008;
constexpr uint64_t kMetadataBytes = 64ull << 20;

class PdReplaceOpsTest : public EditOpsTest {
  protected:
    // Two SAS disks besides the built-in machine: disk 10 without a volume,
    // disk 11 carrying one.
    void describe(sim::host::MachineDescription& description) override {
        for (uint8_t n : {10, 11}) {
            sim::host::DiskDescription disk;
            disk.config.device_number = n;
            disk.config.vendor = "SIM";
            disk.config.product = "SAS DATA DISK";
            disk.config.serial = "SIMSAS" + std::to_string(n);
            disk.config.bus_type = 0x0A;  // SAS
            disk.config.identifiers = {
                sim::host::DiskIdentifier::naa({0x50, 0x00, 0xC5, 0x00, 0xA1, 0xB2, 0xC3, n})};
            disk.config.size_bytes = 64ull << 30;
            description.disks.push_back(disk);
        }
        description.volumes.push_back({"{5a4c0000-0000-4000-8000-0000000000f1}", 'F', 11});
    }

    void TearDown() override {
        // The engine stops before the controllers it may hold go.
        if (service_) {
            stop_service(*service_);
            service_.reset();
        }
        for (const auto& placement : extra_) {
            placement->remove();
        }
        extra_.clear();
        EditOpsTest::TearDown();
    }

    // Installs controller k with one namespace of `bytes`, on the system
    // driver; in the slot of `slot_of` (a pulled controller) when given.
    sim::host::NvmePlacement& add_nvme(uint32_t k, uint64_t bytes, bool never_ready = false,
                                       const sim::host::NvmePlacement* slot_of = nullptr) {
        auto shape = [&](sim::host::NvmeControllerConfig& config,
                         sim::host::NvmeRegisterConfig& registers) {
            config.namespaces[0].size_bytes = bytes;
            registers.watch_doorbells = true;
            registers.never_ready = never_ready;
            // A controller that never becomes ready is given up after its
            // ready timeout, polled in steps of virtual time: the shortest
            // timeout keeps those steps few.
            if (never_ready)
                registers.timeout = 1;
        };
        if (slot_of == nullptr) {
            extra_.push_back(install_extra_nvme(k, shape));
            return *extra_.back();
        }
        sim::host::NvmeControllerConfig config;
        config.subsystem_nqn = sim_nvme_nqn(k);
        config.serial = "SIMNVMEX" + std::to_string(k);
        sim::host::NvmePlacementConfig where = slot_of->config();
        where.driver = sim::host::NvmeDriver::system;
        where.first_device_number = 20 + k;
        where.registers = {};
        shape(config, where.registers);
        extra_.push_back(std::make_shared<sim::host::NvmePlacement>(
            std::make_shared<sim::host::NvmeController>(config), where));
        extra_.back()->install();
        return *extra_.back();
    }

    // The request as a client sends it; the operation's waits (a controller
    // let go or taken, a reset's answer) move on the clock the running
    // kernels hold still.
    grpc::Status replace(int32_t old_pd_id, const std::string& new_dev) {
        zkapi::PhysicalDriveReplaceRequest request;
        request.set_old_pd_id(old_pd_id);
        request.set_new_dev(new_dev);
        zkapi::PhysicalDriveReplaceReply reply;
        grpc::Status status;
        stepping_sleeps(
            [&] { status = service_->PhysicalDriveReplace(&context_, &request, &reply); });
        return status;
    }

    // Everything a refusal must leave as it was.
    struct Snapshot {
        uint64_t epoch;
        uint64_t kicks;
        std::map<std::string, std::pair<int32_t, int32_t>> drives;  // guid -> (id, state)
        std::vector<std::string> members;
        std::vector<std::string> stored_members;
        size_t created;
        size_t deleted;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() {
        Snapshot s{
            epoch(), kicks(), {}, {}, {}, events(kPdCreated).size(), events(kPdDeleted).size()};
        {
            auto state = locked_state();
            for (const auto& [guid, drive] : state.pd_map) {
                s.drives[guid] = {drive->pd_id, drive->state};
            }
        }
        for (const auto& member : dg(0).members) {
            s.members.push_back(member->guid);
        }
        for (const auto& [slot, guid] : config_->message().dg_map().at(0).physical_drives_map()) {
            s.stored_members.push_back(guid);
        }
        return s;
    }

    std::string sas_path(size_t i) const { return machine_->disks.at(i)->interface_path(); }
    static std::string sas_guid(const std::string& path) {
        std::string guid;
        uint32_t type = 0;
        EXPECT_EQ(get_drive_id_by_devpath(path, guid, type), 0);
        EXPECT_EQ(type, static_cast<uint32_t>(zkapi::PDT_SCSI));
        return guid;
    }

    std::vector<std::shared_ptr<sim::host::NvmePlacement>> extra_;
};

TEST_F(PdReplaceOpsTest, RefusalsAnswerTheirTextAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({0, 1, 2, 3}));
    ASSERT_NO_FATAL_FAILURE(create_dg(zkapi::DGM_RAID5, {0, 1, 2}));
    const uint64_t need = dg(0).member_sectors();
    // One sector short once the metadata area is taken off, and just enough.
    add_nvme(4, need * 512 + kMetadataBytes - 512);
    add_nvme(5, need * 512 + kMetadataBytes);
    const std::string short_nvme = sim_nvme_nqn(4);
    const std::string fits = sim_nvme_nqn(5);
    const std::string busy = sas_path(1);
    const std::string nvme_type = physical_drive_type_name(zkapi::PDT_NVME_PCI);
    const std::string scsi_type = physical_drive_type_name(zkapi::PDT_SCSI);
    const std::string not_in_dg =
        "Cannot replace PD which is not in DG, please use \"delete\" command to delete PD and "
        "\"create\" desired PD";
    const std::string wrong_state = "PD1 not in FAILED|OFFLINE|MISSING state";
    const auto off = spdlog::level::off;
    const auto err = spdlog::level::err;

    std::shared_ptr<ZelkoPhysicalDrive> taken_drive;
    std::shared_ptr<ZelkoDriveGroup> taken_group;
    struct Case {
        const char* name;
        int32_t old_pd_id;
        std::string new_dev;
        Code code;
        std::string text;
        spdlog::level::level_enum logged;  // the tag's line, off: none
        std::function<void()> arrange = nullptr;
        std::function<void()> restore = nullptr;
    };
    const std::vector<Case> cases{
        // A device in use is refused before anything is asked of the old drive.
        {"busy, no such drive", 9, busy, Code::FAILED_PRECONDITION,
         "Device " + sas_guid(busy) + " is busy", spdlog::level::warn},
        {"busy, online member", 1, busy, Code::FAILED_PRECONDITION,
         "Device " + sas_guid(busy) + " is busy", spdlog::level::warn},
        {"no such drive", 9, fits, Code::NOT_FOUND, "PD9 not found", off},
        {"negative id", -1, fits, Code::NOT_FOUND, "PD-1 not found", off},
        {"unknown guid", 1, "nqn.2026-01.com.zelko.sim:nobody", Code::NOT_FOUND,
         "Not found device guid nqn.2026-01.com.zelko.sim:nobody", err},
        {"unknown path", 1, "\\\\?\\scsi#disk&ven_none&prod_none#9#{x}", Code::NOT_FOUND,
         "Not found device path \\\\?\\scsi#disk&ven_none&prod_none#9#{x}", err},
        {"SCSI disk for an NVMe member", 1, sas_path(0), Code::UNAVAILABLE,
         "New device " + sas_path(0) + " type " + scsi_type + " not match PD1 type " + nvme_type,
         err},
        {"not in a group", 3, fits, Code::FAILED_PRECONDITION, not_in_dg, off},
        {"one sector short", 1, short_nvme, Code::FAILED_PRECONDITION,
         short_nvme + " is too small (" + std::to_string(need - 1) + " < " + std::to_string(need) +
             ")",
         err},
        {"just enough, online member", 1, fits, Code::FAILED_PRECONDITION, wrong_state, off},
        {"trailing blanks trimmed", 1, fits + " \t\r\n", Code::FAILED_PRECONDITION, wrong_state,
         off},
        {"a record without a live drive", 1, fits, Code::NOT_FOUND, "PD1 not found", off,
         [&] {
             auto state = locked_state();
             taken_drive = state.pd_map.extract(nqn_of(1)).mapped();
         },
         [&] {
             auto state = locked_state();
             state.pd_map[nqn_of(1)] = taken_drive;
         }},
        {"a member of no live group", 1, fits, Code::NOT_FOUND, "PD1 not found", off,
         [&] {
             auto state = locked_state();
             taken_group = state.dg_map.extract(0).mapped();
         },
         [&] {
             auto state = locked_state();
             state.dg_map[0] = taken_group;
         }},
        // PD3 gone from zelkonvme, its controller back on the system driver:
        // the host lists it again, but it is still the engine's drive.
        {"already a drive", 1, nqn_of(3), Code::ALREADY_EXISTS,
         "New device " + nqn_of(3) + " has already created", err,
         [&] {
             service_->handle_driver_event(1, nqn_of(3));
             stepping_sleeps([&] { ASSERT_EQ(nvme_unbind(nqn_of(3)), 0) << log_.dump(); });
         }},
        // Two members of three gone: the group is offline.
        {"offline group", 1, fits, Code::FAILED_PRECONDITION,
         "DG0 not active; Replacing PD of it does not make sense.", off,
         [&] {
             service_->handle_driver_event(1, nqn_of(1));
             service_->handle_driver_event(1, nqn_of(2));
             ASSERT_EQ(dg(0).state, zkapi::DGS_OFFLINE);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A row that takes something away and puts it back is compared
        // with the engine before it took it.
        const Snapshot untouched = snapshot();
        if (c.arrange) {
            ASSERT_NO_FATAL_FAILURE(c.arrange());
        }
        const Snapshot before = c.restore ? untouched : snapshot();
        log_.clear();
        const grpc::Status status = replace(c.old_pd_id, c.new_dev);
        if (c.restore) {
            c.restore();
        }
        EXPECT_EQ(status.error_code(), c.code) << status.error_message();
        EXPECT_EQ(status.error_message(), c.text);
        if (c.logged == off) {
            EXPECT_FALSE(log_.contains("PDReplace: ")) << log_.dump();
        } else {
            EXPECT_TRUE(log_.has(c.logged, "PDReplace: " + c.text)) << log_.dump();
        }
        EXPECT_TRUE(snapshot() == before);
        EXPECT_TRUE(locked_state().reinit_pds.empty());
    }
    for (const auto& placement : extra_) {
        EXPECT_EQ(placement->driver(), sim::host::NvmeDriver::system);
    }
}

// Windows on an NVMe drive of its own, on the system driver only.
class PdReplaceSystemDiskTest : public PdReplaceOpsTest {
  protected:
    static constexpr char kBootNqn[] = "nqn.2026-01.com.zelko.sim:boot";

    void describe(sim::host::MachineDescription& description) override {
        PdReplaceOpsTest::describe(description);
        sim::host::NvmeControllerDescription boot;
        boot.controller.subsystem_nqn = kBootNqn;
        boot.controller.serial = "SIMBOOTNVME";
        boot.controller.namespaces[0].size_bytes = 32ull << 30;
        boot.placement.address = sim::host::pci_address(0, 0x30, 0, 0);
        boot.placement.first_device_number = 30;
        boot.placement.compatible = {sim::host::NvmeDriver::system};
        boot.create = {true};
        description.nvme_controllers.push_back(boot);
        description.system_disk.nvme = boot.placement.address;
    }
};

// The system disk never replaces a member, also when nothing else stops it:
// its volume C makes it busy, unless the volume listing fails. Then the
// system-disk check alone stands between the request and a rebuild over
// Windows.
TEST_F(PdReplaceSystemDiskTest, TheSystemDiskIsRefusedWhenItsVolumeIsNotSeen) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({0, 1, 2}));
    ASSERT_NO_FATAL_FAILURE(create_dg(zkapi::DGM_RAID5, {0, 1, 2}));
    ASSERT_TRUE(edit_pd(1, "marker", "offline").ok()) << log_.dump();
    ASSERT_TRUE(get_system_disk_ids().contains(kBootNqn)) << log_.dump();

    struct Case {
        const char* name;
        bool volumes_listed;
        std::string text;
        spdlog::level::level_enum logged;
    };
    const std::string nqn = kBootNqn;
    const Case cases[] = {
        {"volume C seen", true, "Device " + nqn + " is busy", spdlog::level::warn},
        {"volume listing fails", false, "New device " + nqn + " is used by rootfs.",
         spdlog::level::err},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.volumes_listed) {
            sim::Faults::fail_always("FindFirstVolume", ERROR_NOT_READY);
        }
        const Snapshot before = snapshot();
        log_.clear();
        const grpc::Status status = replace(1, nqn);
        sim::Faults::clear("FindFirstVolume");
        EXPECT_EQ(status.error_code(), Code::FAILED_PRECONDITION) << status.error_message();
        EXPECT_EQ(status.error_message(), c.text);
        EXPECT_TRUE(log_.has(c.logged, "PDReplace: " + c.text)) << log_.dump();
        EXPECT_TRUE(snapshot() == before);
        EXPECT_TRUE(locked_state().reinit_pds.empty());
        EXPECT_EQ(pd(1).state, zkapi::PDS_OFFLINE);
        ASSERT_EQ(dg(0).members.size(), 3u);
        EXPECT_EQ(dg(0).members.at(1)->guid, nqn_of(1));
    }
    EXPECT_EQ(machine_->nvme_controllers.back()->driver(), sim::host::NvmeDriver::system);
}

// A member without metadata of its own (as stored by an earlier version)
// needs only the group's member size: nothing is held back for metadata.
TEST_F(PdReplaceOpsTest, AMemberWithoutMetadataNeedsOnlyTheMemberSize) {
    store_group(0, zkapi::DGM_RAID5, {0, 1, 2}, 1ull << 20, 0);
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    ASSERT_NE(pd(1).flags & zkapi::PDF_NO_METADATA, 0u);
    const uint64_t need = dg(0).member_sectors();
    add_nvme(4, need * 512 - 512);
    add_nvme(5, need * 512);
    const Snapshot before = snapshot();
    const grpc::Status short_one = replace(1, sim_nvme_nqn(4));
    EXPECT_EQ(short_one.error_code(), Code::FAILED_PRECONDITION);
    EXPECT_EQ(short_one.error_message(), sim_nvme_nqn(4) + " is too small (" +
                                             std::to_string(need - 1) + " < " +
                                             std::to_string(need) + ")");
    const grpc::Status fits = replace(1, sim_nvme_nqn(5));
    EXPECT_EQ(fits.error_code(), Code::FAILED_PRECONDITION);
    EXPECT_EQ(fits.error_message(), "PD1 not in FAILED|OFFLINE|MISSING state");
    EXPECT_TRUE(snapshot() == before);
}

// Member 1 pulled from its slot and a new controller put in: the new drive
// is PD1 again, in the same place of the group, and rebuilt.
TEST_F(PdReplaceOpsTest, ANewControllerInThePulledSlotTakesTheMembersPlace) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({0, 1, 2}));
    ASSERT_NO_FATAL_FAILURE(create_dg(zkapi::DGM_RAID5, {0, 1, 2}));
    const uint64_t uuid = pd(1).uuid;
    const std::string fresh = sim_nvme_nqn(4);
    sim::host::NvmePlacement& pulled = *machine_->nvme_controllers.at(1);
    // zelkonvme stalls on the clock while it loses the controller.
    stepping_sleeps([&] { pulled.remove(); });
    service_->handle_driver_event(1, nqn_of(1));
    ASSERT_EQ(pd(1).state, zkapi::PDS_MISSING);
    ASSERT_EQ(dg(0).state, zkapi::DGS_DEGRADED);
    add_nvme(4, 32ull << 30, false, &pulled);
    {
        zkapi::NVMeDriveListRequest request;
        zkapi::NVMeDriveListReply listed;
        ASSERT_TRUE(service_->NVMeDriveList(&context_, &request, &listed).ok());
        ASSERT_EQ(listed.nvme_drives_size(), 2) << "PD3's controller and the new one";
        EXPECT_EQ(listed.nvme_drives(1).nqn(), fresh);
    }

    take_journal();
    log_.clear();
    const uint64_t saved = epoch();
    const uint64_t kicked = kicks();
    const grpc::Status status = replace(1, fresh);
    ASSERT_TRUE(status.ok()) << status.error_message() << log_.dump();

    // The drive list shows the new device under the old id and uuid.
    zkapi::PhysicalDriveListRequest request;
    request.set_all(true);
    zkapi::PhysicalDriveListReply listed;
    ASSERT_TRUE(service_->PhysicalDriveList(&context_, &request, &listed).ok());
    std::map<int32_t, zkapi::PhysicalDriveInfo> rows;
    for (const auto& row : listed.physical_drives()) {
        rows[row.pd_id()] = row;
    }
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.at(1).guid(), fresh);
    EXPECT_EQ(rows.at(1).uuid(), uuid);
    EXPECT_EQ(rows.at(1).dg_id(), 0);
    EXPECT_FALSE(locked_state().pd_map.contains(nqn_of(1)));
    // Rebuilt from the start; on a group this small the kernels may already
    // have finished.
    ZelkoPhysicalDrive& drive = *locked_state().pd_map.at(fresh);
    EXPECT_TRUE(log_.has(spdlog::level::debug, "PD1: rebuild pos 0")) << log_.dump();
    if (drive.state != zkapi::PDS_REBUILD) {
        EXPECT_EQ(drive.state, zkapi::PDS_ONLINE) << log_.dump();
    }
    EXPECT_EQ(drive.restricted_nr_sects, 0u);
    // In the same place of the member list, live and stored.
    ASSERT_EQ(dg(0).members.size(), 3u);
    EXPECT_EQ(dg(0).members.at(1)->guid, fresh);
    EXPECT_EQ(config_->message().dg_map().at(0).physical_drives_map().at(1), fresh);
    EXPECT_EQ(stored_pd(1).guid(), fresh);
    EXPECT_EQ(stored_pd(1).uuid(), uuid);
    EXPECT_EQ(stored_pd(1).dg_id(), 0);
    // One relaunch (which saves too) and one save of the replacement's own.
    EXPECT_EQ(kicks(), kicked + 1);
    EXPECT_TRUE(kernels_current());
    EXPECT_EQ(epoch(), saved + 2);
    // Re-initialised by the relaunch: disabled, and reset there as well as
    // when it joined the group.
    EXPECT_TRUE(locked_state().reinit_pds.empty());
    const auto journal = take_journal();
    std::map<uint32_t, size_t> commands;
    size_t disabled_at = journal.size();
    size_t last_internal_io = 0;
    for (size_t i = 0; i < journal.size(); ++i) {
        ++commands[journal[i].command];
        if (journal[i].command == IOCTL_PCI_NVME_CTRLER_DISABLE) {
            disabled_at = std::min(disabled_at, i);
        } else if (journal[i].command == IOCTL_PCI_INTERNAL_IO) {
            last_internal_io = i;
        }
    }
    // The replacement's save reached every member before the relaunch took
    // the new drive over: a metadata write still under way when the drive
    // is disabled and reset would be lost, and the drive taken offline.
    EXPECT_LT(last_internal_io, disabled_at);
    EXPECT_EQ(commands[IOCTL_PCI_NVME_CTRLER_DISABLE], 1u);
    EXPECT_EQ(commands[IOCTL_PCI_NVME_RESET], 2u);
    EXPECT_EQ(events(kPdDeleted), std::vector<std::string>{"1"});
    // The three first creations record theirs in any order.
    const std::vector<std::string> created = events(kPdCreated);
    ASSERT_EQ(created.size(), 4u);
    EXPECT_EQ(created.back(), "1");
    EXPECT_EQ(extra_.back()->driver(), sim::host::NvmeDriver::zelkonvme);
    EXPECT_TRUE(log_.has(spdlog::level::info, "PD1: Replace with " + fresh + " successfully"));

    // The saved file starts an engine with the new member in place.
    ASSERT_NO_FATAL_FAILURE(restart_store());
    ZelkoService& again = make_service();
    ASSERT_EQ(initialize_stepped(again), 0) << log_.dump();
    ASSERT_EQ(dg(0).members.size(), 3u);
    EXPECT_EQ(dg(0).members.at(1)->guid, fresh);
    EXPECT_EQ(dg(0).members.at(1)->pd_id, 1);
}

// A new controller that never becomes ready: the old device is taken in
// again under its id and put back into its slot, and the creation's answer is
// the replacement's.
TEST_F(PdReplaceOpsTest, ANewDriveThatNeverComesUpLeavesTheOldOneInItsSlot) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({0, 1, 2}));
    ASSERT_NO_FATAL_FAILURE(create_dg(zkapi::DGM_RAID5, {0, 1, 2}));
    ASSERT_TRUE(edit_pd(1, "marker", "offline").ok()) << log_.dump();
    const uint64_t uuid = pd(1).uuid;
    const std::string fresh = sim_nvme_nqn(4);
    add_nvme(4, 32ull << 30, true);

    log_.clear();
    const uint64_t saved = epoch();
    const uint64_t kicked = kicks();
    const grpc::Status status = replace(1, fresh);
    EXPECT_EQ(status.error_code(), Code::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "Failed to create PD with \"" + fresh + "\"");
    EXPECT_TRUE(
        log_.has(spdlog::level::err, "PDReplace: Failed to create PD with new device " + fresh));
    EXPECT_TRUE(log_.has(spdlog::level::err,
                         "PDReplace: Replace failed, trying to recover previous PD " + nqn_of(1)));

    EXPECT_FALSE(locked_state().pd_map.contains(fresh));
    ZelkoPhysicalDrive& back = pd(1);
    EXPECT_EQ(back.pd_id, 1);
    EXPECT_EQ(back.uuid, uuid);
    EXPECT_EQ(back.dg_id, 0);
    // Taken in again with its old flags: still marked offline, and due for
    // a rebuild from the start once it is brought back online.
    EXPECT_EQ(back.state, zkapi::PDS_OFFLINE);
    EXPECT_NE(back.flags & zkapi::PDF_DISABLED, 0u);
    EXPECT_EQ(back.rebuild_pos, 0u);
    ASSERT_EQ(dg(0).members.size(), 3u);
    EXPECT_EQ(dg(0).members.at(1)->guid, nqn_of(1));
    EXPECT_EQ(config_->message().dg_map().at(0).physical_drives_map().at(1), nqn_of(1));
    EXPECT_EQ(stored_pd(1).guid(), nqn_of(1));
    EXPECT_EQ(stored_pd(1).uuid(), uuid);
    for (const auto& [id, record] : config_->message().pd_map_v3()) {
        EXPECT_NE(record.guid(), fresh) << "PD" << id;
    }
    // Saved once, by the recovery; the kernels are not relaunched.
    EXPECT_EQ(epoch(), saved + 1);
    EXPECT_EQ(kicks(), kicked);
    EXPECT_EQ(extra_.back()->driver(), sim::host::NvmeDriver::system);
    EXPECT_EQ(events(kPdDeleted), std::vector<std::string>{"1"});

    // The file the recovery saved starts an engine with the old member.
    ASSERT_NO_FATAL_FAILURE(restart_store());
    ZelkoService& again = make_service();
    ASSERT_EQ(initialize_stepped(again), 0) << log_.dump();
    ASSERT_EQ(dg(0).members.size(), 3u);
    EXPECT_EQ(dg(0).members.at(1)->guid, nqn_of(1));

    // After a stop the operation is not available.
    stop_service(again);
    const grpc::Status stopped = replace(1, fresh);
    EXPECT_EQ(stopped.error_code(), Code::UNAVAILABLE);
    EXPECT_EQ(stopped.error_message(), kNotActivatedText);
}

// While the new drive is brought up, the old drive's record is gone from
// the engine; the file on disk must still name it with its record, or a
// restart then would not start the engine.
TEST_F(PdReplaceOpsTest, WhileTheNewDriveComesUpTheSavedFileStillStartsTheEngine) {
    ASSERT_NO_FATAL_FAILURE(ready_with_drives({0, 1, 2}));
    ASSERT_NO_FATAL_FAILURE(create_dg(zkapi::DGM_RAID5, {0, 1, 2}));
    ASSERT_TRUE(edit_pd(1, "marker", "offline").ok()) << log_.dump();
    sim::host::NvmeController& fresh = *add_nvme(4, 32ull << 30).controller();
    // The bring-up's queue-count setting waits for the test.
    sim::host::NvmeFault hold;
    hold.match.queue = sim::host::NvmeQueue::Admin;
    hold.match.opcode = sim::host::kNvmeAdminSetFeatures;
    hold.hold = true;
    fresh.add_fault(hold);

    zkapi::PhysicalDriveReplaceRequest request;
    request.set_old_pd_id(1);
    request.set_new_dev(sim_nvme_nqn(4));
    zkapi::PhysicalDriveReplaceReply reply;
    grpc::Status status;
    std::string bytes;
    stepping_sleeps([&] {
        std::thread call(
            [&] { status = service_->PhysicalDriveReplace(&context_, &request, &reply); });
        const bool held = fresh.wait_held(1);
        EXPECT_TRUE(held) << log_.dump();
        if (held) {
            // The replacement holds the core mutex here; the old drive's
            // deletion is already recorded, so its record has left the engine.
            EXPECT_EQ(events(kPdDeleted), std::vector<std::string>{"1"});
            std::ifstream file(config_file(), std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        fresh.clear_faults();
        call.join();
    });
    ASSERT_TRUE(status.ok()) << status.error_message() << log_.dump();
    zkapi::ZelkoConfig saved;
    ASSERT_TRUE(saved.ParseFromString(bytes));
    ASSERT_TRUE(saved.dg_map().contains(0));
    EXPECT_EQ(saved.dg_map().at(0).physical_drives_map().at(1), nqn_of(1));
    ASSERT_TRUE(saved.pd_map_v3().contains(1));
    EXPECT_EQ(saved.pd_map_v3().at(1).guid(), nqn_of(1));

    // A restart from that file: the old drive is member 1 again.
    ASSERT_NO_FATAL_FAILURE(restart_store());
    extra_.back()->remove();  // gone with the power loss
    std::ofstream(config_file(), std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_NO_FATAL_FAILURE(restart_store());
    ZelkoService& again = make_service();
    ASSERT_EQ(initialize_stepped(again), 0) << log_.dump();
    ASSERT_EQ(dg(0).members.size(), 3u);
    EXPECT_EQ(dg(0).members.at(1)->guid, nqn_of(1));
    EXPECT_EQ(dg(0).members.at(1)->pd_id, 1);
}

}  // namespace
}  // namespace zelko::e2e
