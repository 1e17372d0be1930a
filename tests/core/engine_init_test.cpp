// Engine bring-up from the stored configuration on the built-in machine:
// what a configuration without groups starts, the GPU's driver model and
// scheduling settings, set-up failures and their release steps, drives that
// cannot be made or are absent, the choice of GPU, and stored keys.
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "sim/common/faults.h"
#include "sim/gpu/sim_gpu.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/gpu_device.h"
#include "zelkoserver/gpu/gpu_runtime.h"
#include "zelkoserver/platform/service_commands.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace zelko::e2e {
namespace {

using spdlog::level::err;
using spdlog::level::info;

// Each case prepares its starting point first, through stored drives and groups, a settings file,
// a registry value, a planted fault or a describe override that the fixture's SetUp applies to the
// simulated machine. It then makes the service and runs initialize, and judges the result by the
// return code, the log, the service's own members, and what reached the simulated GPU and kernel.
// Nothing prepared after initialize would count, so that order matters. The service belongs to the
// fixture, whose TearDown stops it; only cases that check the stop or a restart do so themselves.
// Reading the kernel journal also empties it, so each read covers just the requests since the last
// one.
constexpr const char* kGraphicsKey = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";

// The operation's body does nothing but answer OK, so an error in the returned status comes from
// run_operation's own gate. This lets a case ask whether the service would accept work without
// changing any state.
grpc::Status gated_call(ZelkoService& service) {
    return service.run_operation(ZelkoService::Frame::lock_gate, [] { return grpc::Status::OK; });
}

// Launches are counted by the simulated GPUs, not by the service, so the count holds even if the
// engine's own bookkeeping is wrong.
uint64_t primary_launches(const sim::host::Machine& machine) {
    return machine.gpus->launches(DeviceKernel::gpu_nvme_main);
}

using EngineInitTest = EngineServiceTest;

TEST_F(EngineInitTest, EmptyConfigurationStartsBothThreadsAndLaunchesNothing) {
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    EXPECT_TRUE(service.service_ready);
    EXPECT_TRUE(service.worker_running);
    EXPECT_TRUE(service.worker_thread.joinable());
    EXPECT_TRUE(service.gpu_thread.joinable());
    EXPECT_TRUE(service.gpu_device);
    EXPECT_TRUE(service.dma_space);
    EXPECT_TRUE(service.event_db);
    EXPECT_TRUE(service.cc_manager);
    EXPECT_NE(service.ipc_page, nullptr);
    EXPECT_EQ(service.ipc_page->bg_dg, -1);
    // Five release steps are registered after a full bring-up. Cases where bring-up fails or is
    // refused expect 0, so adding or removing a step changes this number and the one checked after
    // the second initialize.
    EXPECT_EQ(service.teardown_cleaner->size(), 5u);
    EXPECT_TRUE(gated_call(service).ok());
    // The GPU thread is running by now, yet with no volumes stored it has nothing to launch a
    // kernel for.
    EXPECT_EQ(primary_launches(*machine_), 0u);
    for (const auto& request : take_journal()) {
        EXPECT_NE(request.command, IOCTL_DG_CREATE);
        EXPECT_NE(request.command, IOCTL_VD_CREATE);
    }

    // Once ready, a second bring-up changes nothing.
    log_.clear();
    // The log was cleared just before, so the search for "Failed" below sees only what this second
    // call wrote. The call must be turned away before it registers anything, or the count of
    // release steps would grow past 5.
    EXPECT_EQ(service.initialize(), -103);
    EXPECT_TRUE(service.service_ready);
    EXPECT_EQ(service.teardown_cleaner->size(), 5u);
    EXPECT_FALSE(log_.contains("Failed")) << log_.dump();

    // Stopped here rather than left to TearDown so that the released members can be looked at.
    // TearDown then stops the same service again, so stop has to bear being called twice.
    service.stop();
    EXPECT_FALSE(service.service_ready);
    EXPECT_FALSE(service.worker_thread.joinable());
    EXPECT_FALSE(service.gpu_thread.joinable());
    EXPECT_FALSE(service.gpu_device);
    EXPECT_FALSE(service.dma_space);
    EXPECT_EQ(service.ipc_page, nullptr);
    EXPECT_EQ(gated_call(service).error_message(), "Service not activated");
}

// What a reboot-flag case leaves: the answer, the flags, the gate's text, and
// whether the GPU was ever touched.
struct SchedulingCase {
    // Becomes the suffix of the generated test's name, so it must be unique within the suite and
    // hold only letters, digits and underscores.
    const char* name;
    const char* settings;
    // With no value here the test writes nothing to the registry before bring-up.
    std::optional<DWORD> hw_sch_mode;  // before
    int answer;
    bool hags_reboot;
    // A 0 means that the value must not exist after bring-up; other numbers must match the stored
    // DWORD exactly.
    DWORD hw_sch_mode_after;
};

class EngineInitSchedulingTest : public EngineServiceTest,
                                 public ::testing::WithParamInterface<SchedulingCase> {};

TEST_P(EngineInitSchedulingTest, SettingsDecideTheSchedulingCheck) {
    const SchedulingCase& c = GetParam();
    write_settings(c.settings);
    if (c.hw_sch_mode) {
        sim::win32::registry_set_dword(HKEY_LOCAL_MACHINE, kGraphicsKey, "HwSchMode",
                                       *c.hw_sch_mode);
    }
    ZelkoService& service = make_service();
    EXPECT_EQ(service.initialize(), c.answer) << log_.dump();
    EXPECT_EQ(service.hags_reboot_needed, c.hags_reboot);
    EXPECT_FALSE(service.mcdm_reboot_needed);
    const auto after = sim::win32::registry_get(HKEY_LOCAL_MACHINE, kGraphicsKey, "HwSchMode");
    if (c.hw_sch_mode_after == 0) {
        EXPECT_FALSE(after);
    } else {
        ASSERT_TRUE(after);
        DWORD value = 0;
        // The registry hands back raw bytes, so the size is checked before they are copied into a
        // DWORD.
        ASSERT_EQ(after->data.size(), sizeof(value));
        std::memcpy(&value, after->data.data(), sizeof(value));
        EXPECT_EQ(value, c.hw_sch_mode_after);
    }
    // A refused start must stop before the GPU is opened: the gate answers with the reboot text,
    // no context is held and there is no release step to run.
    if (c.hags_reboot) {
        EXPECT_EQ(gated_call(service).error_message(),
                  std::string(kHagsRebootText));
        EXPECT_EQ(machine_->gpus->primary_ctx_refs(0), 0);  // no GPU touched
        EXPECT_EQ(service.teardown_cleaner->size(), 0u);
    } else {
        EXPECT_TRUE(gated_call(service).ok());
    }
}

// With hags=true and HwSchMode 1, bring-up writes 2, sets the reboot flag and answers -22; with 2
// already there it answers 0. Leaving out the hags line gives the same result as hags=true, and an
// absent registry value is handled like 1. With hags=false the 1 is left as it was and the start
// goes through.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineInitSchedulingTest,
    ::testing::Values(
        SchedulingCase{"hags_on_mode_1", "[global]\ntcc=false\nhags=true\n", 1, -22, true, 2},
        SchedulingCase{"hags_on_mode_2", "[global]\ntcc=false\nhags=true\n", 2, 0, false, 2},
        SchedulingCase{"hags_on_no_value", "[global]\ntcc=false\n", std::nullopt, -22, true, 2},
        SchedulingCase{"hags_off", "[global]\ntcc=false\nhags=false\n", 1, 0, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

class EngineInitDisplayModelTest : public EngineServiceTest {
    // SetUp gives every GPU the mcdm model and calls this afterwards, so the change survives. The
    // pending model is set back too; otherwise the mcdm expected after initialize would already be
    // there without the engine having done anything.
    void describe(sim::host::MachineDescription& description) override {
        description.gpus[0].driver_model = GpuDriverModel::wddm;
        description.gpus[0].pending_driver_model = GpuDriverModel::wddm;
    }
};

TEST_F(EngineInitDisplayModelTest, DisplayModelGpuIsSwitchedAndAsksForAReboot) {
    ZelkoService& service = make_service();
    // The scheduling check also answers -22, so the two reboot flags are what tell the cases
    // apart.
    EXPECT_EQ(service.initialize(), -22) << log_.dump();
    EXPECT_TRUE(service.mcdm_reboot_needed);
    EXPECT_FALSE(service.hags_reboot_needed);
    EXPECT_FALSE(service.service_ready);
    EXPECT_EQ(machine_->gpus->config(0).pending_driver_model, GpuDriverModel::mcdm);
    EXPECT_EQ(gated_call(service).error_message(), std::string(kMcdmRebootText));
    EXPECT_FALSE(service.gpu_device);
    EXPECT_EQ(service.teardown_cleaner->size(), 0u);
}

struct SetupFailure {
    const char* name;
    // Names the simulated call that is made to fail, while the next field is the error line the
    // engine must log for it.
    const char* fault;
    const char* line;
    int answer;
};

class EngineInitSetupFailureTest : public EngineServiceTest,
                                   public ::testing::WithParamInterface<SetupFailure> {};

TEST_P(EngineInitSetupFailureTest, FailedSetupIsReleasedAgain) {
    const SetupFailure& c = GetParam();
    // Every call of the named function fails, so a retry inside bring-up could not hide the fault.
    sim::Faults::fail_always(c.fault, -1);
    ZelkoService& service = make_service();
    EXPECT_EQ(service.initialize(), c.answer);
    sim::Faults::clear(c.fault);
    EXPECT_TRUE(log_.has(err, c.line)) << log_.dump();
    EXPECT_FALSE(service.service_ready);
    EXPECT_FALSE(service.worker_thread.joinable());
    EXPECT_FALSE(service.gpu_thread.joinable());
    // Every release step ran: nothing of the engine is left on the GPU.
    EXPECT_EQ(service.teardown_cleaner->size(), 0u);
    EXPECT_FALSE(service.gpu_device);
    EXPECT_FALSE(service.dma_space);
    EXPECT_FALSE(service.event_db);
    EXPECT_FALSE(service.cc_manager);
    EXPECT_EQ(service.ipc_page, nullptr);
    // These counts come from the simulated GPU itself, so they catch a resource that the service
    // has forgotten but not given back.
    EXPECT_EQ(machine_->gpus->live_registrations(), 0u);
    EXPECT_EQ(machine_->gpus->live_allocations(), 0u);
    EXPECT_EQ(machine_->gpus->primary_ctx_refs(0), 0);
    EXPECT_EQ(gated_call(service).error_message(), "Service not activated");
}

// The planted -1 is not passed on: a context that cannot be retained is answered with -22, and a
// missing DMA pool or failed GPU allocation with -12.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineInitSetupFailureTest,
    ::testing::Values(
        SetupFailure{"gpu", "gpu.primary_ctx_retain", "Failed to get GPU device", -22},
        SetupFailure{"dma_pool", "zelko_get_dma_pool", "Failed to setup host DMA memory", -12},
        SetupFailure{"resources", "gpu.mem_alloc", "Failed to init GPU device resources", -12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineInitTest, UnknownMemberGuidEndsBringUpAndKeepsTheDrives) {
    store_pd(0, nqn_of(0), zkapi::PDF_NO_METADATA);
    store_pd(1, nqn_of(1), zkapi::PDF_NO_METADATA);
    // Indexing the map creates the group's entry. Slot 0 names a stored drive, while slot 1 names
    // a guid that no stored drive has, which is what ends bring-up with -5.
    zkapi::DriveGroupConfig& group = (*config_->message().mutable_dg_map())[0];
    group.set_dg_id(0);
    group.set_mode(zkapi::DGM_RAID1);
    group.set_block_num(1024);
    (*group.mutable_physical_drives_map())[0] = nqn_of(0);
    (*group.mutable_physical_drives_map())[1] = "nqn.2026-01.com.zelko.sim:gone";
    ASSERT_EQ(config_->save(), 0);

    ZelkoService& service = make_service();
    EXPECT_EQ(service.initialize(), -5);
    EXPECT_TRUE(log_.has(err, "Device not found: guid = nqn.2026-01.com.zelko.sim:gone"))
        << log_.dump();
    // Failing on the group does not withdraw the drives: both stay in the map although no group
    // was made and the service is not ready.
    EXPECT_EQ(locked_state(service).pd_map.size(), 2u);
    EXPECT_TRUE(locked_state(service).dg_map.empty());
    EXPECT_FALSE(service.service_ready);
    EXPECT_FALSE(service.gpu_thread.joinable());
    EXPECT_EQ(gated_call(service).error_message(), "Service not activated");
}

TEST_F(EngineInitTest, DriveOfUnknownKindIsLeftOut) {
    store_pd(0, nqn_of(0), zkapi::PDF_NO_METADATA);
    // store_pd fills in a known drive type and returns the record, so the type is overwritten here
    // with a number outside the known kinds.
    store_pd(7, "unknown-kind-drive").set_pd_type(static_cast<zkapi::PhysicalDriveType>(99));
    ASSERT_EQ(config_->save(), 0);

    ZelkoService& service = make_service();
    // One drive that cannot be made does not fail bring-up: it is logged and left out of the map,
    // and the start still answers 0.
    EXPECT_EQ(service.initialize(), 0) << log_.dump();
    EXPECT_TRUE(log_.has(err, "Failed to initialize PD7")) << log_.dump();
    EXPECT_EQ(locked_state(service).pd_map.size(), 1u);
    EXPECT_EQ(locked_state(service).pd_map.count(nqn_of(0)), 1u);
}

TEST_F(EngineInitTest, AbsentConfiguredDriveIsMissingWithItsFailureLight) {
    store_pd(3, "nqn.2026-01.com.zelko.sim:not-here", zkapi::PDF_USED | zkapi::PDF_NO_METADATA);
    ASSERT_EQ(config_->save(), 0);

    ZelkoService& service = make_service();
    EXPECT_EQ(service.initialize(), 0) << log_.dump();
    // Unlike a drive of unknown kind, an absent one keeps its place in the map, so its record and
    // its missing state stay visible.
    ASSERT_EQ(locked_state(service).pd_map.size(), 1u);
    const auto& drive = locked_state(service).pd_map.begin()->second;
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    EXPECT_TRUE(log_.has(info, "PD3 is missing during init, light missing LED")) << log_.dump();
    EXPECT_TRUE(locked_state(service).reinit_pds.empty());  // never reset
}

class EngineInitGpuChoiceTest : public EngineServiceTest {
    void describe(sim::host::MachineDescription& description) override {
        // This is a copy of the usable GPU, changed to another compute version and given its own
        // bus and UUID so that the two count as separate devices.
        sim::gpu::GpuConfig older = description.gpus[0];
        older.major = 7;
        older.minor = 5;
        older.pci_bus = 0x17;
        older.uuid[15] = 0x02;
        // Placed in front, the copy takes ordinal 0 and moves the usable GPU to ordinal 1. An
        // engine that simply took the first GPU would fail the test.
        description.gpus.insert(description.gpus.begin(), older);
    }
};

TEST_F(EngineInitGpuChoiceTest, TheFirstGpuOfTheImagesTargetIsDriven) {
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    EXPECT_EQ(service.gpu_ordinal, 1);
    ASSERT_TRUE(service.gpu_device);
    EXPECT_EQ(service.gpu_device->ordinal(), 1);
    EXPECT_EQ(machine_->gpus->primary_ctx_refs(0), 0);
}

TEST_F(EngineInitTest, StoredKeyReachesNeitherTheFileNorAMetadataCopy) {
    store_pd(0, nqn_of(0));
    ASSERT_EQ(config_->set_sed_key(nqn_of(0), 0, "sed-key-of-drive-0"), 0);
    ASSERT_EQ(config_->save(), 0);

    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    ASSERT_EQ(locked_state(service).pd_map.count(nqn_of(0)), 1u);
    // Shows that the key did reach the drive in memory. Without this, a key lost on the way would
    // also be absent from the file and the checks below would prove nothing.
    EXPECT_EQ(locked_state(service).pd_map.at(nqn_of(0))->sed_key, "sed-key-of-drive-0");

    std::ifstream in(config_file(), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A search in an empty string finds nothing, so an unreadable file would otherwise pass as one
    // without the key.
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.find("sed-key-of-drive-0"), std::string::npos);
    std::string copy(1 << 20, '\0');
    ZelkoPhysicalDrive& drive = *locked_state(service).pd_map.at(nqn_of(0));
    if (drive.read_metadata(1, copy.data(), copy.size()) == 0) {
        EXPECT_EQ(copy.find("sed-key-of-drive-0"), std::string::npos);
    }
}

// A blank metadata header (never written, or deallocated) at start-up: a
// drive in no group stays unconfigured good and the start's save gives it
// its metadata; a member is taken offline, and its line and state event say
// why and what brings it back.
TEST_F(EngineInitTest, BlankMetadataLeavesAFreeDriveUsableAndTakesAMemberOffline) {
    // store_group marks all three members with PDF_NO_METADATA. The next statement drops that flag
    // from PD0 alone, so PD0 is the one member whose blank header counts against it.
    store_raid5_with_two_volumes();
    (*config_->message().mutable_pd_map_v3())[0].set_flags(zkapi::PDF_USED);
    store_pd(3, nqn_of(3));
    ASSERT_EQ(config_->save(), 0);

    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    // The lock is held for the rest of the test, so the worker cannot change drives between
    // checks, and it is released before TearDown stops the service.
    auto state = locked_state(service);
    ZelkoPhysicalDrive& free_drive = *state.pd_map.at(nqn_of(3));
    EXPECT_EQ(free_drive.state, zkapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_TRUE(log_.has(spdlog::level::warn,
                         "PD3: metadata header is blank; the drive is in no group and stays "
                         "unconfigured good, the next save writes its metadata"))
        << log_.dump();
    // Read after initialize, so PD3's metadata is compared with the epoch and UUID that the start
    // left behind.
    const zkapi::ZelkoConfig& loaded = config_->message();
    EXPECT_EQ(free_drive.check_metadata(loaded.config_epoch(), loaded.uuid_high(),
                                        loaded.uuid_low()),
              0)
        << log_.dump();

    EXPECT_EQ(state.pd_map.at(nqn_of(0))->state, zkapi::PDS_OFFLINE);
    EXPECT_TRUE(log_.has(err,
                         "PD0: invalid metadata header; mark offline (the metadata header could "
                         "not be read: it does not begin with the magic); PhysicalDriveEdit "
                         "marker \"online\" brings it back"))
        << log_.dump();
    std::vector<EventRecord> records;
    ASSERT_EQ(service.event_db->list_events(0, INT64_MAX, zkapi::EVS_ALL, records), 0);
    std::vector<EventKeys> offline;
    for (const EventRecord& record : records) {
        if (record.event_type == 10002) {
            offline.push_back(record.keys);
        }
    }
    // One event of this type is expected, for PD0. PD3's header is blank as well but must not
    // raise one. The assertion also guards the indexing below.
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline[0].at("pd_id"), "0");
    EXPECT_EQ(offline[0].at("reason"),
              "the metadata header could not be read: it does not begin with the magic");
    EXPECT_EQ(offline[0].at("recovery"), "PhysicalDriveEdit marker \"online\"");
}

// A group whose deallocation failed at creation initialises in the
// background while its volumes take writes. After an unclean stop its
// initialisation starts over from row 0, and start-up must not deallocate
// the members: that would discard every block the volumes hold.
TEST_F(EngineInitTest, AnUncleanStopWhileInitialisingDeallocatesNoMember) {
    // Both flags together describe a group that was still initialising when the engine stopped
    // uncleanly.
    store_raid5_with_two_volumes(zkapi::DGF_INIT | zkapi::DGF_DIRTY);
    zkapi::DriveGroupConfig& stored = (*config_->message().mutable_dg_map())[0];
    stored.set_init_type(zkapi::DGIT_DEFAULT);
    // A position other than 0 is stored so that the 0 expected at the end can only come from the
    // restart of the initialisation.
    stored.set_sync_pos(4096);
    ASSERT_EQ(config_->save(), 0);

    ZelkoService& service = make_service();
    std::vector<uint64_t> deallocations;
    // The rules must be in place before initialize, since that is when a deallocation would be
    // sent. Their ids are kept in drive order, so index i belongs to drive i.
    for (int i = 0; i < 3; ++i) {
        sim::host::NvmeFault count{};
        count.match.queue = sim::host::NvmeQueue::Io;
        count.match.opcode = sim::host::kNvmeIoDatasetManagement;
        count.match.count = 0;  // every one: a rule with no effect only counts
        deallocations.push_back(drive_controller(i).add_fault(count));
    }
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    auto state = locked_state(service);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(drive_controller(i).fault_matches(deallocations[static_cast<size_t>(i)]), 0u)
            << "PD" << i;
    }
    const ZelkoDriveGroup& group = *state.dg_map.at(0);
    EXPECT_NE(group.flags & zkapi::DGF_INIT, 0u);  // still initialising, from row 0
    EXPECT_EQ(group.sync_pos, 0u);
}

TEST_F(EngineInitTest, RestartFromAStoredGroupRecreatesItInTheKernelAndLaunchesOnce) {
    store_raid5_with_two_volumes();
    ZelkoService& service = make_service();
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    ASSERT_EQ(locked_state(service).dg_map.size(), 1u);
    ZelkoDriveGroup& group = *locked_state(service).dg_map.at(0);
    ASSERT_EQ(group.vds.size(), 2u);

    const auto journal = take_journal();
    std::vector<uint32_t> codes;
    for (const auto& request : journal) {
        if (request.command == IOCTL_DG_CREATE) {
            // The stored group's id, space, parity, members and mode.
            DgCreateParams sent{};
            // The size is checked before the bytes are copied into the struct, so a payload of
            // another layout fails here rather than filling the fields wrongly.
            ASSERT_EQ(request.payload.size(), sizeof(sent));
            std::memcpy(&sent, request.payload.data(), sizeof(sent));
            EXPECT_EQ(sent.dg_id, 0u);
            // 1 << 20 is 1,048,576 blocks; at 4 KiB each this is the 4 GiB group that the fixture
            // stored.
            EXPECT_EQ(sent.block_num, 1ull << 20);
            EXPECT_EQ(sent.parity_count, 1);
            EXPECT_EQ(sent.member_count, 3);
            EXPECT_EQ(sent.mode, static_cast<uint32_t>(zkapi::DGM_RAID5));
            EXPECT_EQ(sent.state_word, 1u);  // optimal
        }
        if (request.command == IOCTL_DG_CREATE || request.command == IOCTL_DG_RESUME ||
            request.command == IOCTL_VD_CREATE) {
            codes.push_back(request.command);
            EXPECT_EQ(request.status, 0);
        }
    }
    // The order is part of the check: the group is created once, and each of the two volumes is
    // created only after a resume of the group.
    EXPECT_EQ(codes, (std::vector<uint32_t>{IOCTL_DG_CREATE, IOCTL_DG_RESUME, IOCTL_VD_CREATE,
                                            IOCTL_DG_RESUME, IOCTL_VD_CREATE}));
    // Two volumes share one launch of the kernel.
    EXPECT_EQ(primary_launches(*machine_), 1u);
    EXPECT_TRUE(group.vds.at(0).started);
    EXPECT_TRUE(group.vds.at(1).started);
    // These are copies, because restart_store destroys the first service and the group reference
    // with it, and they are compared with the second engine's values.
    const uint64_t uuid = group.uuid;
    const std::string serial = group.vds.at(1).serial;
    const std::string nqn = group.vds.at(1).nqn;

    // A clean stop, then a second engine from what the first one saved.
    ASSERT_NO_FATAL_FAILURE(restart_store());
    // restart_store has dropped the old configuration instance and loaded a new one, so this is
    // what the stop saved, not what the first engine held in memory.
    const zkapi::DriveGroupConfig& saved = config_->message().dg_map().at(0);
    EXPECT_EQ(saved.flags() & zkapi::DGF_DIRTY, 0u);
    // Throws away the requests of the first engine's stop. Otherwise they would stand ahead of the
    // second bring-up's commands in the list checked below.
    take_journal();
    ZelkoService& second = make_service();
    ASSERT_EQ(second.initialize(), 0) << log_.dump();
    ASSERT_EQ(locked_state(second).dg_map.count(0), 1u);
    ZelkoDriveGroup& again = *locked_state(second).dg_map.at(0);
    EXPECT_EQ(again.uuid, uuid);
    EXPECT_EQ(again.state, zkapi::DGS_OPTIMAL) << log_.dump();
    ASSERT_EQ(again.vds.size(), 2u);
    EXPECT_EQ(again.vds.at(1).serial, serial);
    EXPECT_EQ(again.vds.at(1).nqn, nqn);
    // take_group_commands also reports destroy requests, so this shows that the second start sends
    // the same five commands as the first and tears nothing down on the way.
    EXPECT_EQ(take_group_commands(),
              (std::vector<uint32_t>{IOCTL_DG_CREATE, IOCTL_DG_RESUME, IOCTL_VD_CREATE,
                                     IOCTL_DG_RESUME, IOCTL_VD_CREATE}));
}

}  // namespace
}  // namespace zelko::e2e
