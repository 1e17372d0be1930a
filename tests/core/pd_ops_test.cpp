// Discovery and the physical-drive operations of the storage engine, called
// as the API services call them, on a machine whose NVMe controllers start on
// the system driver and are taken over by zelkonvme through the real drivers.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "engine_service_fixture.h"
#include "sim/common/clock.h"
#include "testing/eventually.h"
#include "zelkoserver/core/drive_discovery.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/state/event_db.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/physical_drive.h"

namespace zelko::e2e {
namespace {

// Event codes passed to events(), which gives back the drive ids of the matching events as
// strings, so a test can compare with a list such as {"0", "1"}.
constexpr uint64_t kPdCreated = 10007;
constexpr uint64_t kPdDeleted = 10008;
constexpr uint32_t kUsed = zkapi::PDF_USED;

// The helpers call the service's methods directly, so a test needs only names and ids. A test that
// must look at the service before it has started calls make_service() itself and leaves ready()
// out.
class PdOpsTest : public EngineServiceTest {
  protected:
    // A failed start is recorded but does not end the test, because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    ZelkoService& ready() {
        ZelkoService& service = make_service();
        EXPECT_EQ(service.initialize(), 0) << log_.dump();
        return service;
    }

    // Pairs every name with the id -1, which leaves the choice of id to the service. An empty
    // request has to be spelled std::vector<std::string>{}, since a bare {} would fit both
    // overloads.
    zkapi::PhysicalDriveCreateReply create(const std::vector<std::string>& names,
                                           grpc::StatusCode expected = grpc::StatusCode::OK) {
        zkapi::PhysicalDriveCreateParameter request;
        for (const std::string& name : names) {
            request.add_nvme_devs(name);
            request.add_pd_ids(-1);
        }
        return create(request, expected);
    }
    // The expected status covers the call as a whole. A refused drive still gives OK, with its
    // code and text in its own row, so callers must look at the rows as well.
    zkapi::PhysicalDriveCreateReply create(const zkapi::PhysicalDriveCreateParameter& request,
                                           grpc::StatusCode expected = grpc::StatusCode::OK) {
        zkapi::PhysicalDriveCreateReply reply;
        EXPECT_EQ(service_->PhysicalDriveCreate(&context_, &request, &reply).error_code(),
                  expected);
        return reply;
    }
    // Refused ids do not fail the call. They come back in failed_pds, so a caller that expects a
    // deletion has to check that this list is empty.
    zkapi::PhysicalDriveDeleteReply remove(const std::vector<uint32_t>& ids) {
        zkapi::PhysicalDriveDeleteParameter request;
        for (uint32_t id : ids) {
            request.add_pd_ids(id);
        }
        zkapi::PhysicalDriveDeleteReply reply;
        EXPECT_TRUE(service_->PhysicalDriveDelete(&context_, &request, &reply).ok());
        return reply;
    }
    // Keeps the order of the reply, which the tests compare as it stands.
    std::vector<std::string> nvme_names() {
        zkapi::NVMeDriveListRequest request;
        zkapi::NVMeDriveListReply reply;
        EXPECT_TRUE(service_->NVMeDriveList(&context_, &request, &reply).ok());
        std::vector<std::string> names;
        for (const auto& row : reply.nvme_drives()) {
            names.push_back(row.nqn());
        }
        return names;
    }
    // The tests use the configuration's epoch as a count of saves: they read it before and after a
    // call and compare the difference, 4 for four created drives and 0 for a request that was
    // refused.
    uint64_t epoch() const { return config_->message().config_epoch(); }
    // The index is that of the machine description's controller list. at() throws for an index
    // past the end instead of reading out of range.
    sim::host::NvmePlacement& placement(int i) { return *machine_->nvme_controllers.at(i); }

    grpc::ServerContext context_;
};

// --- discovery ---------------------------------------------------------------

NvmeSubsystem subsystem(const std::string& nqn, std::vector<std::string> transports,
                        std::vector<std::string> wwids, uint32_t disks = 0) {
    // Controllers get the keys c0, c1 and so on, and the device path is the NQN with the namespace
    // id after it, so "nqn.h-fabric-drive/2" in an expectation names the second wwid given. An
    // empty transport list makes a subsystem without controllers.
    NvmeSubsystem s;
    s.nqn = nqn;
    s.disks = disks;
    for (size_t i = 0; i < transports.size(); ++i) {
        NvmeController c;
        c.transport = transports[i];
        s.controllers["c" + std::to_string(i)] = c;
    }
    for (size_t i = 0; i < wwids.size(); ++i) {
        NvmeNamespace ns;
        // NVMe namespace ids start at 1, hence the offset from the vector's index.
        ns.nsid = static_cast<int32_t>(i + 1);
        ns.wwid = wwids[i];
        ns.dev_path = nqn + "/" + std::to_string(i + 1);
        s.namespaces[ns.nsid] = ns;
    }
    return s;
}

// A PCIe subsystem is offered as a whole under its NQN, and only with a single namespace. A fabric
// subsystem is offered namespace by namespace under each wwid. The snapshot holds one subsystem
// for each case of this rule.
TEST(DiscoveryOpsRule, SelectsOneNamespacePcieAndEveryFabricNamespace) {
    NvmeSubsystemList snapshot;
    for (NvmeSubsystem s : {
             subsystem("nqn.a-single", {"pcie"}, {"eui.a1"}),
             subsystem("nqn.b-two-ns", {"pcie"}, {"eui.b1", "eui.b2"}),
             subsystem("nqn.c-fabric", {"tcp"}, {"eui.c1", "eui.c2"}),
             subsystem("nqn.d-fabric-none", {}, {"eui.d1"}),
             subsystem("nqn.e-mixed", {"tcp", "pcie"}, {"eui.e1"}),
             subsystem("nqn.f-system", {"pcie"}, {"eui.f1"}),
             subsystem("nqn.g-drive", {"pcie"}, {"eui.g1"}),
             subsystem("nqn.h-fabric-drive", {"rdma"}, {"eui.h1", "eui.h2"}),
             // The host's listing keeps one namespace of a controller with
             // two; its two disks still tell.
             subsystem("nqn.i-two-disks", {"pcie"}, {"eui.i2"}, 2),
             subsystem("nqn.j-one-disk", {"pcie"}, {"eui.j1"}, 1),
         }) {
        snapshot.subsystems[s.nqn] = s;
    }
    // One id is an NQN and the other a wwid, so both kinds must be looked up. "eui.c2" takes away
    // only the second namespace of nqn.c-fabric and leaves "eui.c1" free.
    const std::set<std::string> system_ids{"nqn.f-system", "eui.c2"};
    // Names of drives that exist already, again one of each kind: nqn.g-drive drops out whole,
    // while nqn.h-fabric-drive keeps its second namespace.
    const std::set<std::string> drives{"nqn.g-drive", "eui.h1"};
    std::vector<std::pair<std::string, std::string>> got;
    // The lambda stands in for the engine's own lookup of existing drives, so the rule can be
    // tested without a service or a machine.
    for (const auto& entry : select_free_nvme_namespaces(
             snapshot, system_ids, [&](const std::string& n) { return drives.contains(n); })) {
        got.emplace_back(entry.name, entry.ns->dev_path);
    }
    // A subsystem with no controllers counts as fabric (eui.d1), and one PCIe controller among
    // others is enough to count as PCIe (nqn.e-mixed). A disk count of 0, as for nqn.a-single,
    // excludes nothing, while a count of 2 does.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"nqn.a-single", "nqn.a-single/1"}, {"eui.c1", "nqn.c-fabric/1"},
        {"eui.d1", "nqn.d-fabric-none/1"},  {"nqn.e-mixed", "nqn.e-mixed/1"},
        {"eui.h2", "nqn.h-fabric-drive/2"}, {"nqn.j-one-disk", "nqn.j-one-disk/1"},
    };
    EXPECT_EQ(got, expected);
}

// Runs on a machine loaded from a description file in place of the fixture's usual one, with a SAS
// disk and NVMe controllers in several states of ownership.
class DiscoveryOpsTest : public PdOpsTest {
  protected:
    void describe(sim::host::MachineDescription& description) override {
        auto loaded = sim::host::load_machine_description(
            std::filesystem::path(ZELKO_MACHINES_DIR) / "two_socket_server.yaml");
        loaded.virtport.reset();
        loaded.gpus = description.gpus;  // already under the compute driver model
        // two-1 on the second node, so that a listed drive shows it.
        loaded.nvme_controllers.at(1).placement.numa_node = 1;
        // The whole description is replaced, so anything to be kept from the fixture's own has to
        // be copied into loaded before this line, as the GPUs are.
        description = loaded;
    }
    static constexpr char kSasWwid[] = "naa.5000C500A1B2C3D4";
};

TEST_F(DiscoveryOpsTest, OnlyFreeDevicesAreListedBeforeAndAfterStart) {
    // The service is made but not initialized. Listing works in this state, unlike creation, which
    // answers UNAVAILABLE until the start is done.
    make_service();
    // Before start: no gate. two-2/two-3 are zelkonvme's and "boot" holds
    // Windows. two-4 has two namespaces: a drive would take both from the
    // host with its controller, so it is not offered (the host listing keeps
    // one namespace of it, that of the disk path sorting last).
    EXPECT_EQ(nvme_names(), (std::vector<std::string>{"nqn.2026-01.com.zelko.sim:two-0",
                                                      "nqn.2026-01.com.zelko.sim:two-1"}));
    EXPECT_TRUE(log_.has(spdlog::level::warn,
                         "ListNVMe: nqn.2026-01.com.zelko.sim:two-4 is not listed: its controller "
                         "has 2 namespaces, a drive takes a controller with one"))
        << log_.dump();
    zkapi::NVMeDriveListRequest request;
    zkapi::NVMeDriveListReply reply;
    ASSERT_TRUE(service_->NVMeDriveList(&context_, &request, &reply).ok());
    ASSERT_EQ(reply.nvme_drives_size(), 2);
    const zkapi::NVMeDrive& row = reply.nvme_drives(0);
    // Only the beginnings of model and serial are compared, so whatever follows them is left open.
    EXPECT_EQ(row.model().substr(0, 17), "SIM NVMe SSD 64GB");
    EXPECT_EQ(row.serial().substr(0, 6), "SIM2S0");
    // 64ull << 30 is 68719476736, so the capacity is in bytes and 64 GB is meant in powers of two.
    EXPECT_EQ(row.capacity(), 64ull << 30);
    EXPECT_EQ(row.nsid(), 1);
    EXPECT_EQ(row.address(), "0000:01:00.0");
    EXPECT_EQ(row.numa_node(), 0);
    EXPECT_FALSE(row.binded());
    EXPECT_EQ(reply.nvme_drives(1).address(), "0000:02:00.0");
    EXPECT_EQ(reply.nvme_drives(1).numa_node(), 1);

    zkapi::NVMeDriveListPathRequest path_request;
    zkapi::NVMeDriveListPathReply paths;
    ASSERT_TRUE(service_->NVMeDriveListPath(&context_, &path_request, &paths).ok());
    ASSERT_EQ(paths.nvme_paths_size(), 2);
    // The path list runs in the same order as the drive list, so entry 0 of both is the same
    // drive.
    EXPECT_EQ(paths.nvme_paths(0), row.dev_path());

    zkapi::SCSIDriveListRequest scsi_request;
    zkapi::SCSIDriveListReply scsi;
    ASSERT_TRUE(service_->SCSIDriveList(&context_, &scsi_request, &scsi).ok());
    ASSERT_EQ(scsi.scsi_drives_size(), 1);
    EXPECT_EQ(scsi.scsi_drives(0).wwid(), kSasWwid);
    EXPECT_EQ(scsi.scsi_drives(0).capacity(), 128ull << 30);
    EXPECT_FALSE(scsi.scsi_drives(0).binded());
    // The SAS disk may be offered only because it is not among the disks the running system needs.
    for (const std::string& id : get_system_disk_ids()) {
        EXPECT_NE(id, kSasWwid);
    }
}

// A SCSI disk taken by a drive stays in its list and is marked as bound. An NVMe controller taken
// by a drive drops out of the NVMe list instead.
TEST_F(DiscoveryOpsTest, ADiskNamedByAStoredRecordIsBound) {
    // The record has to be stored and saved before ready(), so that the start finds it and brings
    // the drive up. Its type is set to SCSI because the name is a wwid and not an NQN.
    store_pd(0, kSasWwid).set_pd_type(zkapi::PDT_SCSI);
    ASSERT_EQ(config_->save(), 0);
    ready();
    ASSERT_TRUE(locked_state().pd_map.contains(kSasWwid)) << log_.dump();
    zkapi::SCSIDriveListRequest scsi_request;
    zkapi::SCSIDriveListReply scsi;
    ASSERT_TRUE(service_->SCSIDriveList(&context_, &scsi_request, &scsi).ok());
    ASSERT_EQ(scsi.scsi_drives_size(), 1);
    EXPECT_EQ(scsi.scsi_drives(0).wwid(), kSasWwid);
    EXPECT_TRUE(scsi.scsi_drives(0).binded());
}

// --- creation ----------------------------------------------------------------

TEST(PdCreateOpsCaps, ErrorTextTable) {
    using Caps = ZelkoService::NvmeCapInfo;
    // The values in each Caps are, in order, MDTS, block size shift, MPSMIN and queue length, then
    // one that is 0 in every row here. MDTS and block size are powers of two: an MDTS of 3 is 2^3
    // = 8 pages and a shift of 10 is 1024 bytes.
    struct Case {
        Caps caps;
        std::string text;
    } cases[] = {
        {Caps{}, ""},
        {Caps{3, 12, 0, 1024, 0}, "MDTS is too small: 8 pages"},
        {Caps{1, 12, 0, 1024, 0}, "MDTS is too small: 2 pages"},
        {Caps{4, 12, 0, 1024, 0}, "MDTS is too small: 16 pages"},
        {Caps{5, 12, 0, 1024, 0}, ""},
        {Caps{0, 12, 0, 1024, 0}, ""},
        {Caps{0, 9, 0, 256, 0}, ""},
        {Caps{0, 10, 0, 1024, 0}, "LBA size is not supported: 1024"},
        {Caps{0, 12, 1, 1024, 0}, "MPSMIN is not supported: 1"},
        {Caps{0, 12, 0, 255, 0}, "queue len is too small: 255"},
        {Caps{3, 10, 2, 0xDEADBEEF, 0}, ""},
        {Caps{2, 10, 2, 16, 0}, "MDTS is too small: 4 pages"},
    };
    // The limits the table pins: 16 pages are refused and 32 pass, and an MDTS of 0 means no
    // limit. A queue length of 255 is refused and 256 passes. With several values out of range, as
    // in the last row, MDTS is the one reported. The row with 0xDEADBEEF gives no text, although
    // its other values are refused elsewhere in the table.
    for (const Case& c : cases) {
        EXPECT_EQ(ZelkoService::nvme_caps_error_text(c.caps), c.text)
            << c.caps.mdts << " " << c.caps.lba_shift << " " << c.caps.queue_len;
    }
}

class PdCreateOpsTest : public PdOpsTest {};

TEST_F(PdCreateOpsTest, FourControllersInOneRequestTakeTheLowestIds) {
    ready();
    // Taken after the start, so that saves made while starting do not count.
    const uint64_t before = epoch();
    // The names are out of order on purpose: controller 2 comes first and must get id 0, which
    // shows that ids follow the request and not the NQNs.
    const auto reply = create({nqn_of(2), nqn_of(0), nqn_of(3), nqn_of(1)});
    ASSERT_EQ(reply.pds_size(), 4);
    std::set<int32_t> ids;
    for (int j = 0; j < 4; ++j) {
        const auto& row = reply.pds(j);
        EXPECT_EQ(row.code(), 0) << row.error_message() << log_.dump();
        EXPECT_EQ(row.error_message(), "");
        EXPECT_EQ(row.pd_id(), j);  // ids are reserved in request order
        ids.insert(row.pd_id());
        // The stored configuration is keyed by drive id and the live pd_map by guid, so the checks
        // go from the row's id to the record and from the row's guid to the live drive.
        const auto& stored = config_->message().pd_map_v3().at(row.pd_id());
        EXPECT_EQ(stored.guid(), row.guid());
        EXPECT_EQ(stored.uuid(), row.pd_uuid());
        EXPECT_NE(row.pd_uuid(), 0u);
        // ASSERT, because the at() calls below would throw if the drive were absent.
        ASSERT_TRUE(locked_state().pd_map.contains(row.guid()));
        // The live drive's time-out (from its controller) replaced the default.
        EXPECT_EQ(stored.timeout_ms(), locked_state().pd_map.at(row.guid())->timeout_ms);
        EXPECT_EQ(locked_state().pd_map.at(row.guid())->state,
                  zkapi::PDS_UNCONFIGURED_GOOD);
    }
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(epoch() - before, 4u);  // one save per created drive
    // Sorted first, so the order in which the four creations finished does not matter. Sorting as
    // text is enough while the ids have one digit.
    auto created = events(kPdCreated);
    std::sort(created.begin(), created.end());
    EXPECT_EQ(created, (std::vector<std::string>{"0", "1", "2", "3"}));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(placement(i).driver(), sim::host::NvmeDriver::zelkonvme);
    }
    // All four controllers are on zelkonvme now, so none is left to offer.
    EXPECT_TRUE(nvme_names().empty());
}

// One request mixes good and bad names. Every entry must get its own row at its own position, and
// a refusal must not stop the entries after it.
TEST_F(PdCreateOpsTest, EachRefusedDeviceAnswersItsOwnRow) {
    ready();
    // Drive 3 and a placeholder exist already. Drive 3's controller is on
    // zelkonvme now, so its NQN no longer resolves; the placeholder's name
    // always does.
    ASSERT_EQ(create({nqn_of(3), "zelko.fake:old"}).pds(1).code(), 0) << log_.dump();
    // The same drive can be asked for by disk path. Its row then carries the NQN as guid and the
    // path as reqname.
    const std::string path1 = placement(1).disk_paths().at(0);
    // Copied into a string of its own, because the set it comes from is a temporary that is gone
    // after this statement.
    std::string system_id = *get_system_disk_ids().begin();
    // Drive 2's identity query fails: its controller answers the identify
    // commands of a request's own device listing (counted on an empty
    // request), and refuses every one after them.
    sim::host::NvmeFault refuse_identify;
    refuse_identify.match.queue = sim::host::NvmeQueue::Admin;
    refuse_identify.match.opcode = sim::host::kNvmeAdminIdentify;
    refuse_identify.match.count = 0;
    const uint64_t counting = drive_controller(2).add_fault(refuse_identify);
    // Sent only for its side effect: the service lists the devices for an empty request too, and
    // the rule above counts the Identify commands this takes.
    create(std::vector<std::string>{});
    // If the empty request took n Identify commands, the refusal starts with number n + 1, the
    // first one after the listing. The count is read before the counting rule is removed.
    refuse_identify.match.nth = drive_controller(2).fault_matches(counting) + 1;
    drive_controller(2).remove_fault(counting);
    refuse_identify.status = sim::host::NvmeStatus::InternalError;
    // In NVMe this bit tells the host that sending the same command again will not help, so the
    // failure is final.
    refuse_identify.do_not_retry = true;
    const uint64_t identify_rule = drive_controller(2).add_fault(refuse_identify);

    // name is what the request sends; guid and reqname are what the row must answer.
    struct Case {
        std::string name;
        int code;
        std::string text;
        std::string guid;
        std::string reqname;
    };
    // The order matters, since a duplicate is refused only after its first mention: controller 0
    // by name twice, controller 1 by path and then by NQN. White space at the end of a name is
    // dropped, also in reqname. The codes have the numbers of gRPC's status codes: 5 not found, 6
    // already exists, 9 failed precondition. A name that resolves to nothing has an empty guid.
    const std::vector<Case> cases{
        {nqn_of(0) + " \t\r\n", 0, "", nqn_of(0), nqn_of(0)},
        {nqn_of(0), 9, "Device " + nqn_of(0) + " is being created (duplicated operation).",
         nqn_of(0), nqn_of(0)},
        {path1, 0, "", nqn_of(1), path1},
        {nqn_of(1), 9, "Device " + nqn_of(1) + " is being created (duplicated operation).",
         nqn_of(1), nqn_of(1)},
        {"\\\\?\\scsi#disk&ven_none#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}", 5,
         "Invalid device path \\\\?\\scsi#disk&ven_none#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}",
         "", "\\\\?\\scsi#disk&ven_none#0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"},
        {"nqn.2026-01.com.zelko.sim:absent", 5, "Invalid GUID nqn.2026-01.com.zelko.sim:absent", "",
         "nqn.2026-01.com.zelko.sim:absent"},
        {system_id, 9, "Device " + system_id + " is used by rootfs.", system_id, system_id},
        // Taken in already: its controller left the host's driver, and the
        // answer says what the drive is rather than that its name is unknown.
        {nqn_of(3), 6, "Device " + nqn_of(3) + " has already been created", nqn_of(3), nqn_of(3)},
        {"zelko.fake:old", 6, "Device zelko.fake:old has already been created", "zelko.fake:old",
         "zelko.fake:old"},
        {"zelko.fake:spare", 0, "", "zelko.fake:spare", "zelko.fake:spare"},
        {nqn_of(2), 9, "Can not get device info for " + placement(2).disk_paths().at(0), nqn_of(2),
         nqn_of(2)},
    };
    zkapi::PhysicalDriveCreateParameter request;
    for (const Case& c : cases) {
        request.add_nvme_devs(c.name);
        request.add_pd_ids(-1);
    }
    const auto reply = create(request);
    ASSERT_EQ(reply.pds_size(), static_cast<int>(cases.size()));
    for (size_t j = 0; j < cases.size(); ++j) {
        const Case& c = cases[j];
        const auto& row = reply.pds(static_cast<int>(j));
        SCOPED_TRACE(c.name);
        EXPECT_EQ(row.code(), c.code);
        EXPECT_EQ(row.error_message(), c.text);
        EXPECT_EQ(row.guid(), c.guid);
        EXPECT_EQ(row.reqname(), c.reqname);
        // A refused row must not carry an id or uuid that could be taken for a real drive's, and
        // its text must be in the log as a warning too.
        if (c.code != 0) {
            EXPECT_EQ(row.pd_id(), -1);
            EXPECT_EQ(row.pd_uuid(), 0u);
            EXPECT_TRUE(log_.has(spdlog::level::warn, "PDCreate: " + c.text)) << log_.dump();
        } else {
            EXPECT_TRUE(locked_state().pd_map.contains(c.guid)) << log_.dump();
        }
    }
    // Five drives: controller 3 and zelko.fake:old from before, then controllers 0 and 1 and
    // zelko.fake:spare from this request. The live map and the stored configuration must agree.
    EXPECT_EQ(locked_state().pd_map.size(), 5u);
    EXPECT_EQ(config_->message().pd_map_v3().size(), 5u);
    // Shows that the rule did fire, so the last row failed because of the refused Identify and not
    // for another reason.
    EXPECT_GT(drive_controller(2).fault_matches(identify_rule), 0u);
    EXPECT_EQ(placement(2).driver(), sim::host::NvmeDriver::system);
}

// The status answers at once while a creation holds the core mutex: the
// creation's identity query waits at drive 0's controller.
TEST_F(PdCreateOpsTest, ServiceStatusAnswersWhileACreationHoldsTheCoreMutex) {
    ready();
    // A fault rule that holds Identify commands at the controller instead of failing them, so the
    // creation stops at a known point for as long as the test needs.
    sim::host::NvmeFault hold;
    hold.match.queue = sim::host::NvmeQueue::Admin;
    hold.match.opcode = sim::host::kNvmeAdminIdentify;
    hold.hold = true;
    const uint64_t rule = drive_controller(0).add_fault(hold);
    zkapi::PhysicalDriveCreateReply reply;
    // Registered with the clock, the test keeps virtual time still while the
    // command is held, so that no wait of the creation times out.
    auto still = std::make_unique<sim::Clock::Thread>();
    std::thread creation([&] { reply = create({nqn_of(0)}); });
    // Waits until the command has arrived, so that the check of the mutex below does not run
    // before the creation has got that far.
    EXPECT_TRUE(drive_controller(0).wait_held(1)) << log_.dump();
    EXPECT_FALSE(service_->try_lock_state()) << "the creation does not hold the mutex";

    // Asked on a thread of its own, so that a status that waited for the
    // mutex fails the test instead of hanging it.
    std::atomic<bool> answered{false};
    zkapi::ServiceStatusReply status;
    std::thread asker([&] {
        zkapi::ServiceStatusRequest request;
        EXPECT_TRUE(service_->ServiceStatus(&context_, &request, &status).ok());
        answered = true;
    });
    // Polls with a limit instead of joining the thread, for a join would block for good if the
    // status needed the mutex.
    EXPECT_TRUE(zelko::testing::eventually([&] { return answered.load(); }));
    EXPECT_EQ(drive_controller(0).held().size(), 1u);  // still held when it answered
    // Virtual time may run again from here, as the rest of the creation may have to wait on the
    // clock.
    still.reset();
    // The rule goes before the held command is released. In the other order a following Identify
    // could be caught by the rule and held again.
    drive_controller(0).remove_fault(rule);
    drive_controller(0).release_all();
    // status is written by the asker thread, so it may be read only after this join. The same
    // holds for reply and the join of creation below.
    asker.join();
    EXPECT_TRUE(status.service_ready());
    EXPECT_FALSE(status.need_reboot());
    creation.join();
    ASSERT_EQ(reply.pds_size(), 1);
    EXPECT_EQ(reply.pds(0).code(), 0) << reply.pds(0).error_message() << log_.dump();
}

TEST_F(PdCreateOpsTest, NoIdLeftAnswersEightAndCreatesNothing) {
    // Ids 0 to 31 fill the whole range. The placeholder type needs no controller, so the machine's
    // four NVMe drives stay free and only the lack of an id can refuse them.
    for (int id = 0; id < 32; ++id) {
        store_pd(id, "zelko.fake:stored-" + std::to_string(id)).set_pd_type(zkapi::PDT_FAKE);
    }
    ASSERT_EQ(config_->save(), 0);
    ready();
    const uint64_t before = epoch();
    zkapi::PhysicalDriveCreateParameter request;
    // Two names but a single id: the shorter list must be accepted and the second entry treated
    // like one that asks for any id.
    request.add_nvme_devs(nqn_of(0));
    request.add_nvme_devs(nqn_of(1));
    request.add_pd_ids(-1);  // the second entry's id is missing: -1
    const auto reply = create(request);
    ASSERT_EQ(reply.pds_size(), 2);
    for (const auto& row : reply.pds()) {
        EXPECT_EQ(row.code(), 8);
        EXPECT_EQ(row.error_message(), "Exceed max PD number: 32");
    }
    // No save and no change of driver: the request is refused before anything is touched.
    EXPECT_EQ(epoch(), before);
    EXPECT_EQ(placement(0).driver(), sim::host::NvmeDriver::system);
    EXPECT_TRUE(events(kPdCreated).empty());
}

// An id given by the caller is taken literally. If it is in use the entry is refused with code 8
// and does not get another id, while the next entry, which asks for the free id 7, is still
// created.
TEST_F(PdCreateOpsTest, ARequestedIdInUseIsRefusedAndKeepsItsDrive) {
    ready();
    ASSERT_EQ(create({nqn_of(0)}).pds(0).pd_id(), 0);
    zkapi::PhysicalDriveCreateParameter request;
    request.add_nvme_devs(nqn_of(1));
    request.add_pd_ids(0);
    request.add_nvme_devs(nqn_of(2));
    request.add_pd_ids(7);
    const auto reply = create(request);
    EXPECT_EQ(reply.pds(0).code(), 8);
    EXPECT_EQ(reply.pds(1).code(), 0) << log_.dump();
    EXPECT_EQ(reply.pds(1).pd_id(), 7);
    // The record under id 0 must still be the first drive's and not have been overwritten by the
    // refused one.
    EXPECT_EQ(config_->message().pd_map_v3().at(0).guid(), nqn_of(0));
}

TEST_F(PdCreateOpsTest, EmptyRequestSavesNothingAndTheGateAnswersWithoutRows) {
    make_service();
    // Before initialize() the call itself fails, so the reply has no rows to look at.
    auto gated = create({nqn_of(0)}, grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(gated.pds_size(), 0);
    ASSERT_EQ(service_->initialize(), 0) << log_.dump();
    const uint64_t before = epoch();
    EXPECT_EQ(create(std::vector<std::string>{}).pds_size(), 0);
    EXPECT_EQ(epoch(), before);
}

// A controller that never becomes ready is answered as failed, its id is
// offered again, and a restart brings up only the drives that were created.
class PdCreateNeverReadyTest : public PdOpsTest {
  protected:
    void describe(sim::host::MachineDescription& description) override {
        // Set in the machine description, so the controller is already broken when the service
        // starts, and the failure shows only once a creation tries to bring it up.
        description.nvme_controllers.at(2).placement.registers.never_ready = true;
    }
};

TEST_F(PdCreateNeverReadyTest, FailedDriveLeavesNoRecordAndARestartBringsUpTheOthers) {
    ready();
    // The broken controller comes first and so reserves id 0, while the good one gets id 1. The
    // good one keeps its 1 even though 0 becomes free again.
    const auto reply = create({nqn_of(2), nqn_of(0)});
    ASSERT_EQ(reply.pds_size(), 2);
    const std::string text = "Failed to create PD with \"" + nqn_of(2) + "\"";
    EXPECT_EQ(reply.pds(0).code(), 9);
    EXPECT_EQ(reply.pds(0).error_message(), text);
    EXPECT_EQ(reply.pds(0).pd_id(), -1);
    EXPECT_EQ(reply.pds(1).code(), 0) << log_.dump();
    EXPECT_EQ(reply.pds(1).pd_id(), 1);
    EXPECT_TRUE(log_.has(spdlog::level::warn, "PDCreate: " + text));
    EXPECT_FALSE(locked_state().pd_map.contains(nqn_of(2)));
    EXPECT_EQ(events(kPdCreated), std::vector<std::string>{"1"});
    // The failed controller must be handed back, or the host would lose the disk without gaining a
    // drive.
    EXPECT_EQ(placement(2).driver(), sim::host::NvmeDriver::system);

    // The other drive's save came first and held the failed drive's record;
    // the file as the request left it (before any later save, as after a
    // power loss) must not bring that drive up again.
    {
        // Reads the file itself and not config_, because the message in memory could be right
        // while the file still holds the failed drive's record.
        std::ifstream file(config_file(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
        zkapi::ZelkoConfig saved;
        ASSERT_TRUE(saved.ParseFromString(bytes));
        std::set<std::string> stored;
        for (const auto& [id, record] : saved.pd_map_v3()) {
            stored.insert(record.guid());
        }
        EXPECT_EQ(stored, (std::set<std::string>{nqn_of(0)}));
    }
    // The configuration is opened again from the file, so the second start knows only what was
    // saved.
    restart_store();
    ready();
    EXPECT_EQ(locked_state().pd_map.size(), 1u);
    // Its id is the next creation's.
    EXPECT_EQ(create({nqn_of(1)}).pds(0).pd_id(), 0) << log_.dump();
}

// A disk carrying a mounted volume is busy, except for a replacement.
class PdCreateBusyTest : public PdOpsTest {
  protected:
    void describe(sim::host::MachineDescription& description) override {
        // Disk 0 holds Windows; disk 1 is the first NVMe namespace.
        description.volumes.push_back({"{5a4c0000-0000-4000-8000-0000000000e1}", 'E', 1});
    }
};

TEST_F(PdCreateBusyTest, AVolumeMakesTheDiskBusyUnlessReplacing) {
    ready();
    auto reply = create({nqn_of(0)});
    EXPECT_EQ(reply.pds(0).code(), 9);
    EXPECT_EQ(reply.pds(0).error_message(), "Device " + nqn_of(0) + " is busy");

    zkapi::PhysicalDriveCreateParameter request;
    request.add_nvme_devs(nqn_of(0));
    request.add_pd_ids(-1);
    // This flag is the only difference from the refused request above: same name, same id of -1.
    request.set_replace(true);
    // Given a name so that the lock lives until the end of the test. An unnamed result would
    // release it at the end of the statement, before create() runs.
    const auto held = locked_state();  // a replacement holds it
    reply = create(request);
    EXPECT_EQ(reply.pds(0).code(), 0) << log_.dump();
}

// --- deletion ----------------------------------------------------------------

class PdDeleteOpsTest : public PdOpsTest {};

TEST_F(PdDeleteOpsTest, AnNvmeDriveIsWipedAndGoesBackToTheSystemDriver) {
    ready();
    ASSERT_EQ(create({nqn_of(0), nqn_of(1)}).pds(1).code(), 0) << log_.dump();
    auto& drive = *locked_state().pd_map.at(nqn_of(0));
    // Both values are copied now, as the deletion below takes the drive out of pd_map.
    const uint64_t usable = drive.usable_sectors;
    const int32_t qp = drive.pd_qp_id;
    // The metadata copy the saves wrote is there before the deletion.
    std::vector<uint8_t> data(32768);
    // The metadata copy starts at the first sector after the usable ones. The read goes straight
    // to the simulated controller, past the drivers, so it shows what is on the medium.
    ASSERT_EQ(placement(0).controller()->read(1, usable, 64, data.data()),
              sim::host::NvmeStatus::Success);
    EXPECT_NE(std::count(data.begin(), data.end(), 0), 32768);
    // Bytes just past the wiped range stay as they were.
    std::vector<uint8_t> after(512);
    // The first block behind the 64 wiped ones, kept to show later that the wipe did not run too
    // far.
    ASSERT_EQ(placement(0).controller()->read(1, usable + 64, 1, after.data()),
              sim::host::NvmeStatus::Success);

    const uint64_t before = epoch();
    const auto reply = remove({0});
    EXPECT_EQ(reply.failed_pds_size(), 0);
    EXPECT_FALSE(locked_state().pd_map.contains(nqn_of(0)));
    EXPECT_FALSE(config_->message().pd_map_v3().contains(0));
    // The request as a whole makes one save.
    EXPECT_EQ(epoch() - before, 1u);
    EXPECT_EQ(events(kPdDeleted), std::vector<std::string>{"0"});
    ASSERT_EQ(placement(0).controller()->read(1, usable, 64, data.data()),
              sim::host::NvmeStatus::Success);
    // Every byte of the area has to be zero, or a later start could still find the old metadata.
    EXPECT_EQ(std::count(data.begin(), data.end(), 0), 32768);
    std::vector<uint8_t> after_now(512);
    ASSERT_EQ(placement(0).controller()->read(1, usable + 64, 1, after_now.data()),
              sim::host::NvmeStatus::Success);
    EXPECT_EQ(after_now, after);
    EXPECT_EQ(placement(0).driver(), sim::host::NvmeDriver::system);
    // Controller 0 is offered again, while controller 1 still belongs to its drive and so is
    // absent from the list.
    EXPECT_EQ(nvme_names(), (std::vector<std::string>{nqn_of(0), nqn_of(2), nqn_of(3)}));
    // Its queue pair is the next drive's.
    ASSERT_EQ(create({nqn_of(0)}).pds(0).code(), 0) << log_.dump();
    // The queue pair must be given back on deletion. Were it not, the new drive would get another
    // one and repeated creations would use them up.
    EXPECT_EQ(locked_state().pd_map.at(nqn_of(0))->pd_qp_id, qp);
}

TEST_F(PdDeleteOpsTest, RefusalsAreReportedPerIdAndChangeNothing) {
    // Drive 0 is recorded as a member of group 0. The group itself is left
    // out of the stored configuration: with no group, no kernel runs, and
    // the drivers' stalls during the deletion move on the idle machine's
    // clock.
    store_pd(0, nqn_of(0), kUsed | zkapi::PDF_NO_METADATA).set_dg_id(0);
    store_pd(3, nqn_of(3));
    ASSERT_EQ(config_->save(), 0);
    ready();
    ASSERT_EQ(locked_state().pd_map.at(nqn_of(0))->state, zkapi::PDS_ONLINE);
    const uint64_t before = epoch();
    // The first 3 is deleted, and the second 3 no longer finds a record. Drive 0 is refused as a
    // group member and 17 was never stored. A refusal does not stop the ids after it.
    const auto reply = remove({3, 3, 0, 17});
    ASSERT_EQ(reply.failed_pds_size(), 3);
    struct Row {
        uint32_t id;
        uint32_t code;
        std::string text;
    } rows[] = {{3, 5, "PD3 not in zelko config"},
                {0, 9, "PD0 is still used by DG0"},
                {17, 5, "PD17 not in zelko config"}};
    // The failures come in the order of the request, each with the id it belongs to, and each text
    // is logged as a warning.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reply.failed_pds(i).id(), rows[i].id);
        EXPECT_EQ(reply.failed_pds(i).code(), rows[i].code);
        EXPECT_EQ(reply.failed_pds(i).error_message(), rows[i].text);
        EXPECT_TRUE(log_.has(spdlog::level::warn, "DeletePD: " + rows[i].text));
    }
    EXPECT_EQ(events(kPdDeleted), std::vector<std::string>{"3"});
    // Four ids, one deletion, one save: the count goes by request and not by id.
    EXPECT_EQ(epoch() - before, 1u);
    ASSERT_TRUE(locked_state().pd_map.contains(nqn_of(0)));
    EXPECT_EQ(locked_state().pd_map.at(nqn_of(0))->state, zkapi::PDS_ONLINE);
    EXPECT_TRUE(config_->message().pd_map_v3().contains(0));
    // A refused deletion must leave the controller with its driver, since the group is still using
    // the drive.
    EXPECT_EQ(placement(0).driver(), sim::host::NvmeDriver::zelkonvme);
}

TEST_F(PdDeleteOpsTest, ARecordWithoutALiveDriveAndAnEmptyRequest) {
    ready();
    // A record the engine has no drive for (stored behind its back).
    store_pd(9, "nqn.2026-01.com.zelko.sim:elsewhere");
    // Read after the record was stored, so that the difference below counts only the two requests.
    const uint64_t before = epoch();
    auto reply = remove({9});
    notifier_->notify_listeners();
    ASSERT_EQ(reply.failed_pds_size(), 1);
    EXPECT_EQ(reply.failed_pds(0).error_message(), "PD9 not in physical_drives");
    reply = remove({});
    EXPECT_EQ(reply.failed_pds_size(), 0);
    notifier_->notify_listeners();
    EXPECT_EQ(epoch() - before, 2u);  // saved, also when nothing was deleted
    EXPECT_TRUE(events(kPdDeleted).empty());
    // The recorder is filled by the listeners, so its list is read under its mutex.
    std::lock_guard lock(recorder_.mutex);
    const std::vector<int> all{zkapi::ZELKO_PD, zkapi::ZELKO_DG, zkapi::ZELKO_VD, zkapi::ZELKO_CC};
    // ASSERT, because the check of the last pass but one would index out of range with fewer than
    // two passes.
    ASSERT_GE(recorder_.passes.size(), 2u);
    EXPECT_EQ(recorder_.passes.back(), all);
    EXPECT_EQ(recorder_.passes[recorder_.passes.size() - 2], all);
}

TEST_F(PdDeleteOpsTest, ASpareLeavesEverySavedSet) {
    ready();
    ASSERT_EQ(create({nqn_of(0), nqn_of(1)}).pds(1).code(), 0) << log_.dump();
    {
        auto state = locked_state();
        // Among a spare's groups, -1 stands for a global spare. This drive is in two sets, the
        // global one and that of group 2, and the deletion has to find both.
        service_->hotspare_manager.set_pd_dgs(state.pd_map.at(nqn_of(0)), {-1, 2});
        service_->hotspare_manager.set_pd_dgs(state.pd_map.at(nqn_of(1)), {2});
        // The spare sets are saved to the configuration first and the configuration to its file
        // after that, so the deletion starts with the drive named in what is stored. The lock ends
        // with this block, before remove() is called.
        service_->hotspare_manager.save();
        ASSERT_EQ(config_->save(), 0);
    }
    ASSERT_EQ(remove({0}).failed_pds_size(), 0);
    std::set<int32_t> dgs;
    // A result other than 0 means that the drive is in no set.
    EXPECT_NE(service_->hotspare_manager.find_pd(nqn_of(0), dgs), 0);
    // The sets are checked as read back from the file, so a removal made only in memory would fail
    // here. Drive 1 was not deleted and may still be named.
    restart_store();
    for (const auto& [dg, entry] : config_->message().hotspares()) {
        for (const auto& guid : entry.pd_guids()) {
            EXPECT_NE(guid, nqn_of(0));
        }
    }
}

TEST_F(PdDeleteOpsTest, AnAbsentControllersDriveIsDeletedWithoutAWipe) {
    store_pd(1, nqn_of(1));
    // No controller of the machine has this name, so the drive starts as missing, with nothing
    // behind it to write to.
    store_pd(5, "nqn.2026-01.com.zelko.sim:gone");
    ASSERT_EQ(config_->save(), 0);
    ready();
    ASSERT_EQ(locked_state().pd_map.at("nqn.2026-01.com.zelko.sim:gone")->state,
              zkapi::PDS_MISSING);
    EXPECT_EQ(remove({5}).failed_pds_size(), 0);
    // The log line shows that the wipe was left out deliberately and did not merely fail unseen.
    EXPECT_TRUE(log_.has(spdlog::level::info, "PD5: Skip wiping PD metadata in missing state"))
        << log_.dump();
    EXPECT_FALSE(config_->message().pd_map_v3().contains(5));
    EXPECT_EQ(events(kPdDeleted), std::vector<std::string>{"5"});
}

// --- queries -----------------------------------------------------------------

class PdQueryOpsTest : public PdOpsTest {};

TEST_F(PdQueryOpsTest, DrivesAreListedInGuidOrderWithTheirFigures) {
    ready();
    // Created in reverse, so controller i gets id 3 - i. A list in guid order then gives the ids
    // 3, 2, 1, 0, which could not be mistaken for id order.
    for (int i : {3, 2, 1, 0}) {
        ASSERT_EQ(create({nqn_of(i)}).pds(0).code(), 0) << log_.dump();
    }
    zkapi::PhysicalDriveListIDRequest id_request;
    zkapi::PhysicalDriveListIDReply ids;
    ASSERT_TRUE(service_->PhysicalDriveListID(&context_, &id_request, &ids).ok());
    EXPECT_EQ(std::vector<uint32_t>(ids.pd_ids().begin(), ids.pd_ids().end()),
              (std::vector<uint32_t>{3, 2, 1, 0}));

    zkapi::PhysicalDriveListRequest request;
    request.set_all(true);
    zkapi::PhysicalDriveListReply reply;
    ASSERT_TRUE(service_->PhysicalDriveList(&context_, &request, &reply).ok());
    ASSERT_EQ(reply.physical_drives_size(), 4);
    // The first row is controller 0, the lowest guid, which was created last and has id 3.
    const auto& row = reply.physical_drives(0);
    const auto& drive = *locked_state().pd_map.at(nqn_of(0));
    EXPECT_EQ(row.pd_id(), 3);
    EXPECT_EQ(row.guid(), nqn_of(0));
    EXPECT_EQ(row.uuid(), drive.uuid);
    EXPECT_EQ(row.dg_id(), -1);
    EXPECT_EQ(row.sector_num(), drive.usable_sectors);
    EXPECT_GT(row.sector_num(), 0u);
    EXPECT_EQ(row.devpath(), drive.devpath);
    EXPECT_EQ(row.model(), drive.model);
    EXPECT_EQ(row.serial(), drive.serial);
    EXPECT_EQ(row.state(), zkapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(row.dg_state(), 0);
    // The largest 64-bit value is the answer for a drive in no group. A group's member answers the
    // group's member size instead, as ListFiltersByGroup checks.
    EXPECT_EQ(row.rebuild_end_pos(), 18446744073709551615ull);
    EXPECT_EQ(row.rebuilding_dg_id(), -1);
    EXPECT_EQ(row.numa_node(), drive.get_numa_node());
    // The node is compared with the machine description as well, as the live drive and the row
    // could agree on a wrong value.
    EXPECT_EQ(row.numa_node(), placement(0).config().numa_node);
    EXPECT_EQ(row.hotspare(), "");
    EXPECT_FALSE(row.is_locating());
}

TEST_F(PdQueryOpsTest, ListFiltersByGroup) {
    // Gives group 0 the drives 0, 1 and 2. Drive 3 is stored next to them as a drive without a
    // group.
    store_raid5_with_two_volumes();
    store_pd(3, nqn_of(3));
    ASSERT_EQ(config_->save(), 0);
    ready();
    // all lists everything and ignores the group id, even an unknown one. free adds the drives
    // without a group to those of the group asked for, so group 0 with free gives all four. An
    // unknown group is an error only if neither flag is set.
    struct Case {
        int32_t dg_id;
        bool all;
        bool free;
        grpc::StatusCode code;
        std::vector<uint32_t> ids;
    } cases[] = {
        {0, false, false, grpc::StatusCode::OK, {0, 1, 2}},
        {0, false, true, grpc::StatusCode::OK, {0, 1, 2, 3}},
        {-1, false, true, grpc::StatusCode::OK, {3}},
        {5, true, false, grpc::StatusCode::OK, {0, 1, 2, 3}},
        {5, false, true, grpc::StatusCode::OK, {3}},
        {5, false, false, grpc::StatusCode::NOT_FOUND, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dg_id << c.all << c.free);
        zkapi::PhysicalDriveListRequest request;
        request.set_dg_id(c.dg_id);
        request.set_all(c.all);
        request.set_free(c.free);
        zkapi::PhysicalDriveListReply reply;
        const grpc::Status status = service_->PhysicalDriveList(&context_, &request, &reply);
        EXPECT_EQ(status.error_code(), c.code);
        if (!status.ok()) {
            EXPECT_EQ(status.error_message(), "DG5 not found");
        }
        std::vector<uint32_t> ids;
        for (const auto& row : reply.physical_drives()) {
            ids.push_back(static_cast<uint32_t>(row.pd_id()));
        }
        // Checked for the error case too, where the reply must have no rows.
        EXPECT_EQ(ids, c.ids);
    }
    // A new request with only the group set, to compare the columns that a row takes from its
    // group.
    zkapi::PhysicalDriveListRequest request;
    request.set_dg_id(0);
    zkapi::PhysicalDriveListReply reply;
    ASSERT_TRUE(service_->PhysicalDriveList(&context_, &request, &reply).ok());
    const auto& group = *locked_state().dg_map.at(0);
    EXPECT_EQ(reply.physical_drives(0).dg_state(), group.state);
    EXPECT_EQ(reply.physical_drives(0).rebuild_end_pos(), group.member_sectors());
}

TEST_F(PdQueryOpsTest, SpareGroupsAndAnUnknownId) {
    ready();
    ASSERT_EQ(create({nqn_of(0), nqn_of(1)}).pds(1).code(), 0) << log_.dump();
    {
        auto state = locked_state();
        // Given as 2, 0 and expected as "0, 2": the text lists the groups in ascending order. A
        // drive with -1 alone reads "global".
        service_->hotspare_manager.set_pd_dgs(state.pd_map.at(nqn_of(0)), {2, 0});
        service_->hotspare_manager.set_pd_dgs(state.pd_map.at(nqn_of(1)), {-1});
    }
    for (auto [id, text] : {std::pair{0, "0, 2"}, std::pair{1, "global"}}) {
        zkapi::PhysicalDriveDescribeRequest request;
        request.set_pd_id(id);
        zkapi::PhysicalDriveDescribeReply reply;
        ASSERT_TRUE(service_->PhysicalDriveDescribe(&context_, &request, &reply).ok());
        EXPECT_EQ(reply.physical_drive_detail().hotspare(), text);
        EXPECT_EQ(reply.physical_drive_detail().pd_id(), id);
    }
    zkapi::PhysicalDriveDescribeRequest request;
    // Only ids 0 and 1 exist, and an unknown id fails the call itself instead of giving an empty
    // drive.
    request.set_pd_id(7);
    zkapi::PhysicalDriveDescribeReply reply;
    const grpc::Status status = service_->PhysicalDriveDescribe(&context_, &request, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "PD7 not found");
}

TEST_F(PdQueryOpsTest, SmartLogIsDecodedFromEveryOffset) {
    ready();
    // The placeholder gets id 1 and is used at the end as the drive without a health page.
    ASSERT_EQ(create({nqn_of(0), "zelko.fake:p"}).pds(1).code(), 0) << log_.dump();
    {
        // The drive's stored copy of the health page, bytes all distinct
        // within each field.
        auto state = locked_state();
        auto& drive = *state.pd_map.at(nqn_of(0));
        for (size_t i = 0; i < 512; ++i) {
            // Byte i holds i * 7 + 1 cut to eight bits: byte 3 is 22, byte 4 is 29, byte 5 is 36.
            // A field decoded from a neighbouring offset therefore gives a wrong value and fails.
            drive.smart_log[i] = static_cast<uint8_t>(i * 7 + 1);
        }
        // The temperature is answered from this member and not from the page, whose bytes 1 and 2
        // hold 8 and 15 here.
        drive.temperature = 35;
    }
    // Works out the expected number from the fill formula, lowest byte first, as NVMe stores it.
    // For offset 32 the lowest byte is 32 * 7 + 1 = 225 and the next one is 232.
    const auto u64 = [](size_t offset) {
        uint64_t v = 0;
        for (size_t b = 0; b < 8; ++b) {
            v |= uint64_t{static_cast<uint8_t>((offset + b) * 7 + 1)} << (8 * b);
        }
        return v;
    };
    // The low half of the 64-bit value is the four bytes that start at the same offset.
    const auto u32 = [&](size_t offset) { return static_cast<uint32_t>(u64(offset)); };
    zkapi::PhysicalDriveDescribeRequest request;
    request.set_pd_id(0);
    zkapi::PhysicalDriveDescribeReply reply;
    ASSERT_TRUE(service_->PhysicalDriveDescribe(&context_, &request, &reply).ok());
    const zkapi::NVMeSMARTLog& log = reply.physical_drive_detail().smart_log();
    EXPECT_EQ(log.critical_warning(), 1u);
    EXPECT_EQ(log.temperature(), 35u);
    EXPECT_EQ(log.available_spare(), 22u);
    EXPECT_EQ(log.spare_thresh(), 29u);
    EXPECT_EQ(log.percent_used(), 36u);
    EXPECT_EQ(log.endurance_group_critical_warning_summary(), 43u);
    // Each counter is 16 bytes long and is answered as two halves, the low one first. The ten
    // counters fill bytes 32 to 191 without a gap, so a pair of swapped halves or counters shows.
    const std::vector<std::pair<uint64_t, size_t>> wide{
        {log.data_units_read_low(), 32},
        {log.data_units_read_high(), 40},
        {log.data_units_written_low(), 48},
        {log.data_units_written_high(), 56},
        {log.host_reads_low(), 64},
        {log.host_reads_high(), 72},
        {log.host_writes_low(), 80},
        {log.host_writes_high(), 88},
        {log.controller_busy_time_low(), 96},
        {log.controller_busy_time_high(), 104},
        {log.power_cycles_low(), 112},
        {log.power_cycles_high(), 120},
        {log.power_on_hours_low(), 128},
        {log.power_on_hours_high(), 136},
        {log.unsafe_shutdown_low(), 144},
        {log.unsafe_shutdown_high(), 152},
        {log.media_errors_low(), 160},
        {log.media_errors_high(), 168},
        {log.number_of_error_log_entries_low(), 176},
        {log.number_of_error_log_entries_high(), 184},
    };
    for (const auto& [value, offset] : wide) {
        EXPECT_EQ(value, u64(offset)) << offset;
    }
    // The 32-bit fields. Bytes 200 to 215, between the second and the third of them, are not
    // checked here.
    const std::vector<std::pair<uint32_t, size_t>> narrow{
        {log.warning_composite_temperature_time(), 192},
        {log.critical_composite_temperature_time(), 196},
        {log.thermal_temperature_1_transition_count(), 216},
        {log.thermal_temperature_2_transition_count(), 220},
        {log.thermal_temperature_1_total_time(), 224},
        {log.thermal_temperature_2_total_time(), 228},
    };
    for (const auto& [value, offset] : narrow) {
        EXPECT_EQ(value, u32(offset)) << offset;
    }
    // A drive whose log was never read answers zeros.
    request.set_pd_id(1);
    ASSERT_TRUE(service_->PhysicalDriveDescribe(&context_, &request, &reply).ok());
    // Protobuf does not encode plain fields that hold their default value, so a size of 0 shows in
    // one check that every field of the log is zero.
    EXPECT_EQ(reply.physical_drive_detail().smart_log().ByteSizeLong(), 0u);
}

}  // namespace
}  // namespace zelko::e2e
