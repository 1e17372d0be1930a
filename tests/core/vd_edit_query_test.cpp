// Volume queries and stripe-cache edits of the storage engine: the queries on
// volumes made by VirtualDriveCreate, the edits on a pair loaded from a
// stored configuration (no operation here can make one).
#include <string>
#include <tuple>
#include <vector>

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>

#include "dg_ops_fixture.h"
#include "sim/win32/process.h"
#include "testing/eventually.h"
#include "zelkoserver/platform/device_enum.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace zelko::e2e {
namespace {

using VdKey = std::pair<int32_t, int32_t>;

// Builds two mirrored groups holding volumes {0,0}, {0,1} and {1,0}, then puts the same three
// through the ID list, the filtered list and the describe call. Expected uuids, sizes and NQNs are
// read from the stored configuration, so the answers are checked against the records and not
// against constants.
TEST_F(VdOpsTest, QueriesReportEachVolumeAndFilterByGroupAndNumber) {
    zkapi::DriveGroupCreateReply group_reply;
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID1, {0, 1}, group_reply).ok()) << log_.dump();
    ASSERT_TRUE(create_dg(zkapi::DGM_RAID1, {2, 3}, group_reply).ok()) << log_.dump();
    zkapi::VirtualDriveCreateReply vd_reply;
    ASSERT_TRUE(create_vd(0, 1 << 20, false, vd_reply).ok()) << log_.dump();
    ASSERT_TRUE(create_vd(0, 3 << 20, false, vd_reply).ok()) << log_.dump();
    ASSERT_TRUE(create_vd(1, 1 << 20, false, vd_reply).ok()) << log_.dump();
    const auto& stored = config_->message().dg_map();

    // The request leaves dg_id unset, and the answer must be group 0's numbers alone: {0, 1}, with
    // no second 0 from group 1.
    zkapi::VirtualDriveListIDRequest id_request;
    zkapi::VirtualDriveListIDReply ids;
    ASSERT_TRUE(service_->VirtualDriveListID(&context_, &id_request, &ids).ok());
    EXPECT_EQ(std::vector<uint32_t>(ids.vd_ids().begin(), ids.vd_ids().end()),
              (std::vector<uint32_t>{0, 1}));
    // A group that does not exist gives OK with an empty list, unlike the describe call below,
    // which refuses it. 0x80000000 is a number that a signed 32-bit id cannot hold as a positive
    // value.
    for (uint32_t missing : {7u, 0x80000000u}) {
        id_request.set_dg_id(missing);
        // The reply is reused, so the two ids of the first call would still be in it and spoil the
        // count.
        ids.Clear();
        ASSERT_TRUE(service_->VirtualDriveListID(&context_, &id_request, &ids).ok());
        EXPECT_EQ(ids.vd_ids_size(), 0);
    }

    // The disks arrive once the kernel driver presents the volumes.
    ASSERT_TRUE(zelko::testing::eventually([&] {
        // Taken inside the lambda, so each poll sees the current state and lets go of it before
        // the next one.
        auto state = locked_state();
        for (const auto& [id, group] : state.dg_map) {
            for (const auto& [number, vd] : group->vds) {
                if (vd.dev_path() == kNoDevPath) {
                    return false;
                }
            }
        }
        return true;
    }));

    // An empty set does not filter, and `all` overrides both sets: {7} with {5} matches nothing by
    // itself, yet lists all three volumes once `all` is set. Rows come ordered by group and then
    // number, whatever the order asked for: groups {1, 0} still give {0,0} before {1,0}.
    struct Case {
        std::vector<int32_t> groups;
        std::vector<int32_t> numbers;
        bool all;
        std::vector<VdKey> listed;
    } cases[] = {
        {{}, {}, false, {{0, 0}, {0, 1}, {1, 0}}},
        {{1, 0}, {0}, false, {{0, 0}, {1, 0}}},  // the number set applies to every group
        {{}, {1}, false, {{0, 1}}},
        {{7}, {}, false, {}},
        {{0}, {5}, false, {}},
        {{7}, {5}, true, {{0, 0}, {0, 1}, {1, 0}}},
    };
    for (const Case& c : cases) {
        zkapi::VirtualDriveListRequest request;
        for (int32_t id : c.groups) {
            request.add_dg_ids(id);
        }
        for (int32_t id : c.numbers) {
            request.add_vd_ids(id);
        }
        request.set_all(c.all);
        zkapi::VirtualDriveListReply listed;
        ASSERT_TRUE(service_->VirtualDriveList(&context_, &request, &listed).ok());
        // A filter that matches nothing is no failure: group 7 or number 5 yields no rows and no
        // failed ids either.
        EXPECT_EQ(listed.failed_vd_ids_size(), 0);
        std::vector<VdKey> got;
        for (const auto& row : listed.virtual_drives()) {
            got.emplace_back(row.dg_id(), row.vd_id());
            const auto& record = stored.at(row.dg_id()).virtual_drives_map().at(row.vd_id());
            EXPECT_EQ(row.uuid(), record.uuid());
            EXPECT_NE(row.uuid(), 0u);
            EXPECT_EQ(row.block_num(), record.block_num());
            EXPECT_EQ(row.state(), zkapi::DGS_OPTIMAL);
            EXPECT_FALSE(row.exported());
            // rfind from position 0 can match only at the start, so this is a prefix test; the
            // disk number after it is left open.
            EXPECT_EQ(row.dev_path().rfind("\\\\.\\PHYSICALDRIVE", 0), 0u) << row.dev_path();
        }
        EXPECT_EQ(got, c.listed);
    }

    // Volume 1 of group 0 is the only 3 MiB one; the others have 256 blocks, so a mixed-up volume
    // would show in the block count.
    zkapi::VirtualDriveDescribeRequest describe;
    describe.set_dg_id(0);
    describe.set_vd_id(1);
    zkapi::VirtualDriveDescribeReply described;
    ASSERT_TRUE(service_->VirtualDriveDescribe(&context_, &describe, &described).ok());
    const zkapi::VirtualDriveInfo& info = described.virtual_drive();
    const auto& record = stored.at(0).virtual_drives_map().at(1);
    EXPECT_EQ(info.dg_id(), 0);
    EXPECT_EQ(info.vd_id(), 1);
    EXPECT_EQ(info.uuid(), record.uuid());
    EXPECT_EQ(info.block_num(), 768u);  // 3 MiB in 4 KiB blocks
    EXPECT_EQ(info.nqn(), record.nqn());
    EXPECT_EQ(info.model(), "SER0001");
    EXPECT_EQ(info.state(), zkapi::DGS_OPTIMAL);
    {
        auto state = locked_state();
        EXPECT_EQ(info.dev_path(), state.dg_map.at(0)->vds.at(1).dev_path());
    }
    EXPECT_TRUE(info.serial().empty());  // left at its default

    // The group is looked up before the volume: a missing group is named alone, a missing volume
    // together with its group. The same text must reach both the caller and the log.
    struct Missing {
        int32_t dg;
        int32_t vd;
        std::string text;
    } missing[] = {{0, 5, "DG0/VD5 not found"}, {4, 0, "DG4 not found"}};
    for (const Missing& m : missing) {
        describe.set_dg_id(m.dg);
        describe.set_vd_id(m.vd);
        zkapi::VirtualDriveDescribeReply refused;
        const grpc::Status status = service_->VirtualDriveDescribe(&context_, &describe, &refused);
        EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
        EXPECT_EQ(status.error_message(), m.text);
        EXPECT_TRUE(log_.has(spdlog::level::warn, "VirtualDriveDescribe: " + m.text))
            << log_.dump();
    }
}

// A RAID5 group of drives 0-2 with three stored volumes: 0 and 1 of 1 GiB,
// 2 of 64 KiB, volume 1 recorded as the stripe cache of volume 0.
class VdOpsEditTest : public EngineServiceTest {
  protected:
    // Writes the pair into the configuration and saves it before the service is made, because the
    // service takes its volumes from there. An ASSERT that fails in here returns from this helper
    // only, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    void start_with_stored_pair() {
        store_group(0, zkapi::DGM_RAID5, {0, 1, 2}, 1ull << 20, 3);
        auto& volumes = *(*config_->message().mutable_dg_map())[0].mutable_virtual_drives_map();
        // 16 blocks of 4 KiB are 64 KiB, well under the 1 GiB a stripe cache needs; the size
        // refusal depends on it.
        volumes[2].set_block_num(16);
        // Only the cached volume's record carries the link; the pointer back from volume 1 has to
        // come from the service's own start.
        volumes[0].set_cache_dg_vd_id(1);
        ASSERT_EQ(config_->save(), 0);
        ZelkoService& service = make_service();
        ASSERT_EQ(initialize_stepped(service, [] { return disks_found(3); }), 0)
            << log_.dump();
        ASSERT_TRUE(zelko::testing::eventually([] { return disks_found(3); }));
        // The paths come from the service's state and not from a describe call, which shows
        // something else for the two paired volumes. The index in paths_ is the volume number.
        for (int v = 0; v < 3; ++v) {
            auto state = locked_state(service);
            paths_.push_back(state.dg_map.at(0)->vds.at(v).dev_path());
        }
    }
    // Whether the disks of the group's first `volumes` volumes are there.
    static bool disks_found(int volumes) {
        // Stops at the first volume whose disk cannot be found yet, so it can be polled while the
        // disks are still arriving.
        for (int v = 0; v < volumes; ++v) {
            std::string path;
            if (get_own_disk_path_by_wwid(
                    "nqn.2021-01.com.orvexraid:SER0001VOLUME0-" + std::to_string(v), path) != 0) {
                return false;
            }
        }
        return true;
    }
    // `value` is a cache disk's path, or "none" to remove the cache. The cache ids name the
    // existing DG0/VD2 on purpose: a handler that used them would answer the unknown-path case
    // with the refusal for adding a volume to itself.
    grpc::Status edit(int32_t dg, int32_t vd, const std::string& attr, const std::string& value,
                      bool force = false) {
        zkapi::VirtualDriveEditRequest request;
        request.set_dg_id(dg);
        request.set_vd_id(vd);
        request.set_attr(attr);
        request.set_value(value);
        request.set_force(force);
        request.set_cache_dg_id(0);  // ignored: the cache is named by its path
        request.set_cache_vd_id(2);
        zkapi::VirtualDriveEditReply reply;
        return service_->VirtualDriveEdit(&context_, &request, &reply);
    }
    // The reference points into the caller's state, so it is good only while that state is held.
    static ZelkoVirtualDrive& vd(ZelkoService::LockedState& state, int v) {
        return state.dg_map.at(0)->vds.at(v);
    }
    // Stays put when an edit is refused and goes up by one when an edit is saved, which is how the
    // tests tell the two apart.
    uint64_t epoch() const { return config_->message().config_epoch(); }
    // The link in volume 0's record: 1 while volume 1 is its cache, -1 when it has none.
    int32_t stored_cache_link() const {
        return config_->message().dg_map().at(0).virtual_drives_map().at(0).cache_dg_vd_id();
    }
    // Asks the service, since the path shown depends on the volume's role in a pair. The check is
    // an EXPECT because an ASSERT cannot be used in a function that returns a value.
    std::string described_path(int v) {
        zkapi::VirtualDriveDescribeRequest request;
        request.set_dg_id(0);
        request.set_vd_id(v);
        zkapi::VirtualDriveDescribeReply reply;
        EXPECT_TRUE(service_->VirtualDriveDescribe(&context_, &request, &reply).ok());
        return reply.virtual_drive().dev_path();
    }
    // Both volumes, both service maps and the stored record agree on the pair.
    void expect_paired(ZelkoService::LockedState& state, bool paired) {
        // The first map is keyed by the cached volume (0), the second by the cache (1). The caller
        // passes the state in, so both pointers and both maps are seen under one hold.
        EXPECT_EQ(vd(state, 0).cache_vd, paired ? &vd(state, 1) : nullptr);
        EXPECT_EQ(vd(state, 1).cached_vd, paired ? &vd(state, 0) : nullptr);
        EXPECT_EQ(state.cache_vds_by_vd_id.contains(0u), paired);
        EXPECT_EQ(state.cached_vds_by_cache_id.contains(1u), paired);
        EXPECT_EQ(stored_cache_link(), paired ? 1 : -1);
    }

    grpc::ServerContext context_;
    std::vector<std::string> paths_;
};

TEST_F(VdOpsEditTest, RefusalsComeInOrderAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(start_with_stored_pair());
    // Without real paths the cases below would not name the volumes they are meant to name.
    ASSERT_NE(paths_[0], kNoDevPath);
    ASSERT_NE(paths_[2], kNoDevPath);
    const std::string unknown = "\\\\.\\PHYSICALDRIVE99";
    using Level = spdlog::level::level_enum;
    constexpr Level warn = spdlog::level::warn;
    constexpr Level err = spdlog::level::err;
    struct Case {
        int32_t dg;
        int32_t vd;
        std::string attr;
        std::string value;
        grpc::StatusCode code;
        std::string text;
        Level level;
        // The log prefix is kept per case because the refusals use two spellings of it, and the
        // log line is looked up by prefix and text together.
        std::string tag;
    };
    // Where a case breaks several rules, its text shows which check comes first. Volume 2 is too
    // small to be a cache, yet giving it to volume 0 is refused for the cache already there, and
    // giving it to itself is refused as self; only on volume 1 does the size decide.
    const std::vector<Case> cases{
        {5, 0, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "DG5 not found", warn,
         "EditVD: "},
        // The volume is looked for before the attribute.
        {0, 7, "bogus", "none", grpc::StatusCode::NOT_FOUND, "DG0/VD7 not found", warn,
         "EditVD: "},
        {0, 0, "bogus", "none", grpc::StatusCode::INVALID_ARGUMENT, "Unknown VD attribute bogus",
         err, "Edit VD: "},
        {0, 0, "StripeCache", "none", grpc::StatusCode::INVALID_ARGUMENT,
         "Unknown VD attribute StripeCache", err, "Edit VD: "},
        {0, 2, "stripecache", "none", grpc::StatusCode::NOT_FOUND, "No stripe cache configured",
         err, "EditVD: "},
        {0, 0, "stripecache", paths_[2], grpc::StatusCode::FAILED_PRECONDITION,
         "DG0/VD0 has configured stripe-cache already", err, "EditVD: "},
        {0, 2, "stripecache", paths_[2], grpc::StatusCode::FAILED_PRECONDITION,
         "Cannot add self as the stripe cache", err, "Edit VD: "},
        {0, 2, "stripecache", unknown, grpc::StatusCode::FAILED_PRECONDITION,
         "Failed to find the corresponding VD of " + unknown, err, "Edit VD: "},
        {0, 2, "stripecache", paths_[1], grpc::StatusCode::FAILED_PRECONDITION,
         paths_[1] + " has already been set as the strip-cache for DG0/VD0", err, "EditVD: "},
        {0, 1, "stripecache", paths_[2], grpc::StatusCode::FAILED_PRECONDITION,
         "sripe cache cannot be smaller than 1 GiB", err, "EditVD: "},
        // Every check passes but the path, which names no volume disk of
        // this kind: no add gets further on this platform.
        {0, 2, "stripecache", paths_[0], grpc::StatusCode::FAILED_PRECONDITION,
         paths_[0] + " is not a ZELKO virtual drive", err, "EditVD: "},
    };
    // Read once before the loop, so a single comparison afterwards covers all the refusals.
    const uint64_t before = epoch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const grpc::Status status = edit(c.dg, c.vd, c.attr, c.value);
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error_message(), c.text);
        EXPECT_TRUE(log_.has(c.level, c.tag + c.text)) << log_.dump();
    }
    EXPECT_EQ(epoch(), before);
    auto state = locked_state();
    expect_paired(state, true);
    // Volume 2 was the target of most add attempts; a refused one must not leave it half linked.
    EXPECT_EQ(vd(state, 2).cache_vd, nullptr);
    EXPECT_EQ(vd(state, 2).cached_vd, nullptr);
}

// The steps build on each other: the refused deletion and the refused unforced removal must leave
// the pair whole for the forced removal to have something to remove.
TEST_F(VdOpsEditTest, AStoredPairIsShownKeptFromDeletionAndRemovedOnlyWithForce) {
    ASSERT_NO_FATAL_FAILURE(start_with_stored_pair());
    EXPECT_EQ(described_path(1), kStripeCachePath);
    EXPECT_EQ(described_path(0), "");  // cached, its mapped device never set up
    EXPECT_EQ(described_path(2), paths_[2]);

    zkapi::VirtualDriveDeleteRequest deletion;
    deletion.set_dg_id(0);
    deletion.add_vd_ids(1);
    zkapi::VirtualDriveDeleteReply deleted;
    // The call itself succeeds; the refusal is reported per volume in failed_vds.
    ASSERT_TRUE(service_->VirtualDriveDelete(&context_, &deletion, &deleted).ok());
    ASSERT_EQ(deleted.failed_vds_size(), 1);
    EXPECT_EQ(deleted.failed_vds(0).error_message(), "DG0/VD1 is a cache VD for DG0/VD0");

    // Without force the cache is flushed first: the platform has no tool
    // for it, so the removal is refused and the pair stays.
    const uint64_t before = epoch();
    const grpc::Status flushed = edit(0, 0, "stripecache", "none");
    EXPECT_EQ(flushed.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(flushed.error_message(), "Failed to remove stripe cache");
    EXPECT_TRUE(log_.has(spdlog::level::err, "EditVD: Failed to remove stripe cache"));
    EXPECT_EQ(epoch(), before);
    {
        auto state = locked_state();
        expect_paired(state, true);
    }

    // Force skips the flush, and as no mapped device was set up here, nothing else stands in the
    // way of the removal.
    ASSERT_TRUE(edit(0, 0, "stripecache", "none", true).ok()) << log_.dump();
    EXPECT_EQ(epoch(), before + 1);
    {
        auto state = locked_state();
        expect_paired(state, false);
    }
    // Once unpaired, both volumes show their own disks again.
    EXPECT_EQ(described_path(1), paths_[1]);
    EXPECT_EQ(described_path(0), paths_[0]);
    // Force does not get past the check that a cache is configured, so a repeated removal is
    // refused.
    const grpc::Status again = edit(0, 0, "stripecache", "none", true);
    EXPECT_EQ(again.error_message(), "No stripe cache configured");

    // What was saved is what a fresh start reads.
    ASSERT_NO_FATAL_FAILURE(restart_store());
    // Read after the store was restarted, so the cleared link was saved and not just changed in
    // memory.
    EXPECT_EQ(stored_cache_link(), -1);
}

// The same pair with the mapped-device tool scripted, so that it is set up.
class VdOpsEditActiveCacheTest : public VdOpsEditTest {
  protected:
    void SetUp() override {
        VdOpsEditTest::SetUp();
        // Installed before any test body starts the service, so the cache setup already meets the
        // script. The lambda reads status_ at each launch, which lets a test change the answer
        // midway. Commands other than "status" get a default answer.
        sim::win32::script_processes([this](const sim::win32::ProcessLaunch& launch) {
            sim::win32::ScriptedProcess answer;
            // The size is tested first, as a launch may have fewer than two arguments.
            if (launch.arguments.size() > 1 && launch.arguments[1] == "status") {
                answer.output = status_;
            }
            return answer;
        });
    }
    void TearDown() override {
        // The base goes first, so processes launched during its teardown still meet the script;
        // the script is then dropped before the fixture it captured is gone.
        VdOpsEditTest::TearDown();
        sim::win32::reset_processes();
    }
    std::string status_ = "0 2097152 stripecache 1 4 1 0\n";  // 1 of 4 dirty blocks written
};

TEST_F(VdOpsEditActiveCacheTest, AnUnfinishedFlushAndAFailedRemovalKeepThePair) {
    ASSERT_NO_FATAL_FAILURE(start_with_stored_pair());
    {
        auto state = locked_state();
        // The case rests on this: with an inactive cache the edits would take the path of the test
        // before.
        ASSERT_TRUE(vd(state, 0).stripe_cache_active) << log_.dump();
    }
    EXPECT_EQ(described_path(0), "/dev/mapper/dg0vd0");
    const uint64_t before = epoch();
    // One of four blocks written is 25%, the figure the refusal must carry. The next status
    // reports four of four, so the second attempt passes the flush check and fails only at
    // removing the device.
    const grpc::Status unfinished = edit(0, 0, "stripecache", "none");
    EXPECT_EQ(unfinished.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(unfinished.error_message(), "Cached data have not been completely flushed: 25%");
    EXPECT_TRUE(log_.has(spdlog::level::err,
                         "EditVD: Cached data have not been completely flushed: 25%"));
    // Flushed, but the mapped device cannot be removed on this platform.
    status_ = "0 2097152 stripecache 1 4 4 0\n";
    const grpc::Status failed = edit(0, 0, "stripecache", "none");
    EXPECT_EQ(failed.error_message(), "Failed to remove stripe cache");
    // Force skips the flush check but not the removal of an active mapped device, so it fails in
    // the same way.
    const grpc::Status forced = edit(0, 0, "stripecache", "none", true);
    EXPECT_EQ(forced.error_message(), "Failed to remove stripe cache");
    EXPECT_EQ(epoch(), before);
    auto state = locked_state();
    // Three failed attempts must leave the links, the maps and the active flag as they were: the
    // pair is taken apart only after its device is gone.
    expect_paired(state, true);
    EXPECT_TRUE(vd(state, 0).stripe_cache_active);
}

}  // namespace
}  // namespace zelko::e2e
