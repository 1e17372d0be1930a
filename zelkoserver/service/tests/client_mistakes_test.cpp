// What a management client's mistakes meet, over the wire on the loopback
// port: values outside their enumeration and values that name nothing are
// refused with INVALID_ARGUMENT before anything changes; a hot spare shows as
// one wherever it carries the flag; and a client's text reaches the log and
// the status message bounded, on one line.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "console_service_fixture.h"
#include "testing/eventually.h"
#include "zelkoapi_private.pb.h"
#include "zelkoserver/platform/outside_text.h"

namespace zelko::service_tests {
namespace {

using Code = grpc::StatusCode;

// Runs the service on a booted test machine and calls its gRPC API as a client does, then holds
// the replies against snapshots, the stored configuration file and the log text. Each test first
// calls start_with_drives, which fills devices_ so that an index there is also a PD id; the later
// steps build on that numbering. The small helpers wrap one request or one view of a drive, so a
// test reads as edits followed by checks. The hot spare test also rewrites the stored
// configuration between two runs of the service, so the order of interrupt, file edit, shutdown
// and boot matters there.
class ClientMistakesTest : public ConsoleServiceTest {
  protected:
    // The service running on the built-in machine with its four drives taken
    // in as PD0..PD3 (in the order of their names).
    void start_with_drives() {
        boot();
        // A fatal assertion only returns from the function it is in. The wrapper makes a failure
        // inside run_console end this helper too, and the tests wrap start_with_drives for the
        // same reason.
        ASSERT_NO_FATAL_FAILURE(run_console(1));
        ASSERT_TRUE(service_ready()) << log_text();
        // A ClientContext serves a single call, so the list and the create below have one each, as
        // does every request in the other helpers.
        grpc::ClientContext list_context;
        zkapi::NVMeDriveListReply listed;
        ASSERT_TRUE(
            api_->NVMeDriveList(&list_context, zkapi::NVMeDriveListRequest(), &listed).ok());
        for (const auto& row : listed.nvme_drives()) {
            // Names are appended to what devices_ already holds, so this helper is meant to run
            // once per test.
            devices_.push_back(row.nqn());
        }
        ASSERT_EQ(devices_.size(), 4u);
        // The listing's order is not relied on. Sorting before the request is filled ties names to
        // ids: devices_[0] becomes PD0 and devices_[2] becomes PD2, which the tests use when they
        // expect a name in a message.
        std::sort(devices_.begin(), devices_.end());
        grpc::ClientContext context;
        zkapi::PhysicalDriveCreateRequest request;
        for (const auto& device : devices_) {
            request.add_nvme_devs(device);
        }
        zkapi::PhysicalDriveCreateReply reply;
        ASSERT_TRUE(api_->PhysicalDriveCreate(&context, request, &reply).ok());
        // An OK status covers the call only. Each drive has its own result row, where code 0 means
        // it was taken in, so the rows are checked as well.
        for (const auto& row : reply.pds()) {
            ASSERT_EQ(row.code(), 0) << row.error_message() << log_text();
        }
    }

    // Mode and init type are plain ints so that a test can send numbers outside the enumerations,
    // such as 99 or 42. The casts pass them on unchecked, and the refusals that quote those
    // numbers show that they reach the service as sent.
    grpc::Status create_group(int mode, const std::vector<uint32_t>& ids, int init_type) {
        grpc::ClientContext context;
        zkapi::DriveGroupCreateRequest request;
        request.set_mode(static_cast<zkapi::DriveGroupMode>(mode));
        request.set_init_type(static_cast<zkapi::DriveGroupInitType>(init_type));
        for (uint32_t id : ids) {
            request.add_pd_ids(id);
        }
        zkapi::DriveGroupCreateReply reply;
        return api_->DriveGroupCreate(&context, request, &reply);
    }
    grpc::Status edit_pd(int32_t pd_id, const std::string& attr, const std::string& val) {
        grpc::ClientContext context;
        zkapi::PhysicalDriveEditRequest request;
        request.set_pd_id(pd_id);
        request.set_attr(attr);
        request.set_val(val);
        zkapi::PhysicalDriveEditReply reply;
        return api_->PhysicalDriveEdit(&context, request, &reply);
    }

    // The snapshot without what moves by itself (the drives' health logs).
    zkapi::ManagedResourcesInfo steady_snapshot() {
        zkapi::ManagedResourcesInfo info = snapshot();
        // These fields may differ between two snapshots with no edit in between, which would fail
        // the comparison after a refused call. All other fields stay, so a real change still
        // shows.
        for (auto& pd : *info.mutable_pds()) {
            pd.clear_smart_log();
            pd.clear_wearout();
            pd.clear_critical_warning();
        }
        return info;
    }

    // The `hotspare` text of one drive, as listed and as described.
    std::pair<std::string, std::string> hotspare_texts(int32_t pd_id) {
        // The placeholders differ from every text the tests expect, including the empty text of a
        // drive that is no spare. A drive missing from the list, or a describe call that fails,
        // therefore cannot pass for a drive without the role.
        std::pair<std::string, std::string> texts{"(not listed)", "(not described)"};
        grpc::ClientContext list_context;
        zkapi::PhysicalDriveListRequest list;
        list.set_all(true);
        zkapi::PhysicalDriveListReply listed;
        EXPECT_TRUE(api_->PhysicalDriveList(&list_context, list, &listed).ok());
        for (const auto& row : listed.physical_drives()) {
            if (row.pd_id() == pd_id) {
                texts.first = row.hotspare();
            }
        }
        grpc::ClientContext describe_context;
        zkapi::PhysicalDriveDescribeRequest describe;
        describe.set_pd_id(pd_id);
        zkapi::PhysicalDriveDescribeReply described;
        if (api_->PhysicalDriveDescribe(&describe_context, describe, &described).ok()) {
            texts.second = described.physical_drive_detail().hotspare();
        }
        return texts;
    }
    zkapi::PhysicalDrive snapshot_row(int32_t pd_id) {
        const zkapi::ManagedResourcesInfo info = snapshot();
        for (const auto& row : info.pds()) {
            if (row.pd_id() == pd_id) {
                return row;
            }
        }
        // An unknown id gives a default row, whose flags read false. A check that a flag is false
        // needs proof that the drive is there, which the hotspare_texts comparisons beside it
        // give.
        return {};
    }

    std::filesystem::path config_file() const {
        return root_.path() / "c/Program Files/OrvexRAID/conf/zelko.conf";
    }

    std::vector<std::string> devices_;
};

// The setup leaves one drive for each kind of mistake: PD0 and PD1 form DG0, which has free space
// for the volume case, PD2 is free for the group cases, and PD3 is already a global spare, so a
// refused edit that altered its role would show.
TEST_F(ClientMistakesTest, RefusedInputsAnswerTheirStatusAndChangeNothing) {
    ASSERT_NO_FATAL_FAILURE(start_with_drives());
    ASSERT_TRUE(create_group(zkapi::DGM_RAID1, {0, 1}, zkapi::DGIT_FORCE_CLEAN).ok())
        << log_text();
    ASSERT_TRUE(edit_pd(3, "hotspare", "global").ok());

    // The calls are stored as functions and run only in the loop below, each with its own context
    // and request, so the comparison after a call belongs to that call alone.
    struct Case {
        const char* what;
        std::function<grpc::Status()> call;
        Code code;
        std::string text;  // the whole message, or its start when `prefix`
        bool prefix = false;
    };
    const std::vector<Case> cases{
        {"a check policy of no value",
         [&] {
             grpc::ClientContext context;
             zkapi::CCSetPolicyRequest request;
             request.set_policy(static_cast<zkapi::CCPolicy>(99));
             zkapi::Void reply;
             return api_->CCSetPolicy(&context, request, &reply);
         },
         Code::INVALID_ARGUMENT, "Invalid policy: 99 is not a value of CCPolicy"},
        {"a schedule mode of no value",
         [&] {
             grpc::ClientContext context;
             zkapi::CCSetScheduleModeRequest request;
             request.set_mode(static_cast<zkapi::CCScheduleMode>(99));
             zkapi::Void reply;
             return api_->CCSetScheduleMode(&context, request, &reply);
         },
         Code::INVALID_ARGUMENT, "Invalid mode: 99 is not a value of CCScheduleMode"},
        {"a manual check with a policy of no value",
         [&] {
             grpc::ClientContext context;
             zkapi::CCStartManualTaskRequest request;
             request.set_policy(static_cast<zkapi::CCPolicy>(77));
             zkapi::Void reply;
             return api_->CCStartManualTask(&context, request, &reply);
         },
         Code::INVALID_ARGUMENT, "Invalid policy: 77 is not a value of CCPolicy"},
        {"a group with an initialisation of no value",
         [&] { return create_group(zkapi::DGM_RAID0, {2}, 42); }, Code::INVALID_ARGUMENT,
         "Invalid init_type: 42 is not a value of DriveGroupInitType"},
        {"a group of no RAID level",
         [&] { return create_group(zkapi::DGM_UNKNOWN, {2}, zkapi::DGIT_FORCE_CLEAN); },
         Code::INVALID_ARGUMENT,
         "Invalid mode: UNKNOWN is no RAID level (RAID0, RAID1, RAID10, RAID5 or RAID6)"},
        {"a group of a mode of no value",
         [&] { return create_group(99, {2}, zkapi::DGIT_FORCE_CLEAN); }, Code::INVALID_ARGUMENT,
         "Invalid mode: 99 is not a value of DriveGroupMode"},
        {"a volume of size 0 on a group with free space",
         [&] {
             grpc::ClientContext context;
             zkapi::VirtualDriveCreateRequest request;
             // Only the group is set. The size stays at its default of 0 and all_size is not
             // chosen, which is the combination to be refused.
             request.set_dg_id(0);
             zkapi::VirtualDriveCreateReply reply;
             return api_->VirtualDriveCreate(&context, request, &reply);
         },
         Code::INVALID_ARGUMENT,
         "DG0: Invalid size 0: give the size in bytes, or all_size for all free space (free = ",
         true},
        {"a configuration type these operations do not keep",
         [&] {
             grpc::ClientContext context;
             zkapi::ConfigEditRequest request;
             // CT_ZELKO is a real value of the enumeration, unlike the 7 in the next case, so the
             // refusal says it is unsupported rather than not a value.
             request.set_type(zkapi::CT_ZELKO);
             zkapi::ConfigEditReply reply;
             return api_->ConfigEdit(&context, request, &reply);
         },
         Code::INVALID_ARGUMENT, "Config type CT_ZELKO is not supported: only CT_LED and CT_SED"},
        {"a configuration type of no value",
         [&] {
             grpc::ClientContext context;
             zkapi::ConfigEditRequest request;
             request.set_type(static_cast<zkapi::ConfigType>(7));
             zkapi::ConfigEditReply reply;
             return api_->ConfigEdit(&context, request, &reply);
         },
         Code::INVALID_ARGUMENT, "Invalid type: 7 is not a value of ConfigType"},
        {"a spare of a group that is no id", [&] { return edit_pd(3, "hotspare", "dg99"); },
         Code::INVALID_ARGUMENT, "Invalid DG ID for hotspare: dg99"},
        {"a spare of a group and of a group that does not exist",
         [&] { return edit_pd(3, "hotspare", "0, 7"); }, Code::INVALID_ARGUMENT,
         "Invalid DG ID for hotspare: 7"},
    };
    // Taken once, after the setup, and used for all cases: a change left behind by one case also
    // fails the ones after it.
    const zkapi::ManagedResourcesInfo before = steady_snapshot();
    ASSERT_EQ(before.dgs_size(), 1);
    // Without free space the volume case would not show that size 0 itself is refused.
    ASSERT_GT(before.dgs(0).free_block_num(), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const grpc::Status status = c.call();
        EXPECT_EQ(status.error_code(), c.code) << status.error_message();
        if (c.prefix) {
            EXPECT_TRUE(status.error_message().starts_with(c.text)) << status.error_message();
            // The expected text stops at "(free = " because the number depends on the drives. This
            // check adds that the number is not 0.
            EXPECT_FALSE(status.error_message().ends_with("(free = 0)"))
                << status.error_message();
        } else {
            EXPECT_EQ(status.error_message(), c.text);
        }
        std::string differences;
        google::protobuf::util::MessageDifferencer differ;
        // The report must be set up before Compare, which then writes the differences into the
        // string shown on failure.
        differ.ReportDifferencesToString(&differences);
        // For the spare list "0, 7" this matters most: DG0 exists and only 7 does not, so the edit
        // must be refused as a whole, without making PD3 a spare of DG0 on the way.
        EXPECT_TRUE(differ.Compare(before, steady_snapshot())) << differences;
    }

    // A drive that is already one is named as such, not as an unknown guid.
    grpc::ClientContext context;
    zkapi::PhysicalDriveCreateRequest again;
    again.add_nvme_devs(devices_[2]);
    zkapi::PhysicalDriveCreateReply reply;
    // The call succeeds although the drive is refused; the refusal is in the drive's row, with a
    // code other than 0.
    ASSERT_TRUE(api_->PhysicalDriveCreate(&context, again, &reply).ok());
    ASSERT_EQ(reply.pds_size(), 1);
    EXPECT_EQ(reply.pds(0).code(), 6);
    EXPECT_EQ(reply.pds(0).error_message(), "Device " + devices_[2] + " has already been created");
    interrupt();
}

// A spare stays visible through a refused edit, and a drive whose stored
// record carries the spare flag with no group (as an earlier edit could leave
// it) comes back as a spare of no group: shown in every view, refused by a
// group creation as a spare, and cleared by "none".
TEST_F(ClientMistakesTest, AHotSpareIsShownWhereverItsFlagIs) {
    ASSERT_NO_FATAL_FAILURE(start_with_drives());
    ASSERT_TRUE(edit_pd(3, "hotspare", "global").ok());
    EXPECT_EQ(edit_pd(3, "hotspare", "dg99").error_code(), Code::INVALID_ARGUMENT);
    EXPECT_EQ(hotspare_texts(3), std::make_pair(std::string("global"), std::string("global")));
    EXPECT_TRUE(snapshot_row(3).is_hotspare());
    EXPECT_TRUE(snapshot_row(3).is_global_hotspare());
    interrupt();

    // The stored record of PD2 with the flag and no spare list naming it.
    zkapi::ZelkoConfig stored;
    {
        std::ifstream in(config_file(), std::ios::binary);
        ASSERT_TRUE(stored.ParseFromIstream(&in));
    }
    // Indexing a protobuf map with a missing key adds an empty record. This check makes sure that
    // the next lines change the record of PD2 instead of inventing one.
    ASSERT_TRUE(stored.pd_map_v3().contains(2));
    auto& record = (*stored.mutable_pd_map_v3())[2];
    // The flag is added with OR so that the other flags of the record survive.
    record.set_flags(record.flags() | zkapi::PDF_HOTSPARE);
    {
        // The inner block closes the file, and so writes out its buffer, before the machine boots
        // again. Binary mode keeps the serialized bytes as they are.
        std::ofstream out(config_file(), std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(stored.SerializeToOstream(&out));
    }
    shut_machine_down();
    boot();
    ASSERT_NO_FATAL_FAILURE(run_console(2));
    ASSERT_TRUE(service_ready()) << log_text();

    EXPECT_EQ(hotspare_texts(2), std::make_pair(std::string("no group"), std::string("no group")));
    // The snapshot tells the kinds apart by two flags: a global spare has both set, a spare of no
    // group only is_hotspare, and a drive cleared by "none" lacks is_hotspare.
    EXPECT_TRUE(snapshot_row(2).is_hotspare());
    EXPECT_FALSE(snapshot_row(2).is_global_hotspare());
    // PD3 must come through the rewrite and the restart unchanged.
    EXPECT_EQ(hotspare_texts(3), std::make_pair(std::string("global"), std::string("global")));
    // The same request is accepted at the end of this test once the flag is cleared, so the flag
    // alone is what stops it here. The request is well formed and only the drive's state forbids
    // it, hence FAILED_PRECONDITION.
    const grpc::Status refused = create_group(zkapi::DGM_RAID0, {2}, zkapi::DGIT_FORCE_CLEAN);
    EXPECT_EQ(refused.error_code(), Code::FAILED_PRECONDITION);
    EXPECT_EQ(refused.error_message(), "PD2 guid " + devices_[2] + " is hotspare");

    ASSERT_TRUE(edit_pd(2, "hotspare", "none").ok());
    EXPECT_EQ(hotspare_texts(2), std::make_pair(std::string(), std::string()));
    EXPECT_FALSE(snapshot_row(2).is_hotspare());
    EXPECT_TRUE(create_group(zkapi::DGM_RAID0, {2}, zkapi::DGIT_FORCE_CLEAN).ok()) << log_text();
    interrupt();
}

// A line end and a megabyte in an attribute: the client gets the refusal
// itself in a short message, and the log one bounded line for it.
TEST_F(ClientMistakesTest, ClientTextReachesTheLogAndTheStatusBoundedOnOneLine) {
    ASSERT_NO_FATAL_FAILURE(start_with_drives());
    const std::string forged = "2026-01-01 00:00:00.000] [zelko_server] [error] forged line";
    // After the real line break comes text shaped like a log entry. Written raw, it would start a
    // line of its own in the log. The filler adds 1,048,576 characters, and the value sent with it
    // is as long.
    const std::string attr = "hotspare\n[" + forged + std::string(1 << 20, 'x');
    const size_t log_before = log_text().size();

    const grpc::Status status = edit_pd(0, attr, std::string(1 << 20, 'v'));
    EXPECT_EQ(status.error_code(), Code::INVALID_ARGUMENT) << status.error_message();
    // The break must come back as two characters, a backslash and an n.
    EXPECT_TRUE(status.error_message().starts_with("Unknown attribute: hotspare\\n[2026"))
        << status.error_message().substr(0, 200);
    // The 40 characters of room are for what surrounds the bounded text, such as the 19 of
    // "Unknown attribute: ".
    EXPECT_LE(status.error_message().size(), kStatusTextLimit + 40);
    EXPECT_NE(status.error_message().find("...[cut from "), std::string::npos);

    // The debug line of the request reaches the file with the next flush.
    const std::string logged_start = "PhysicalDriveEdit: pd_id 0 attr hotspare\\n[2026";
    ASSERT_TRUE(zelko::testing::eventually([&] { return logged(logged_start); })) << "not logged";
    // Read only after the wait above, so the text already holds the request's line.
    const std::string text = log_text();
    EXPECT_EQ(count_of(text, logged_start), 1u);
    EXPECT_EQ(count_of(text, "forged line"), 1u);  // inside the one escaped line
    std::istringstream lines(text);
    size_t longest = 0;
    for (std::string line; std::getline(lines, line);) {
        // A line holding the forged words must also hold the start of the request's own entry,
        // which proves that they did not break out of it.
        EXPECT_FALSE(line.find("forged line") != std::string::npos &&
                     line.find(logged_start) == std::string::npos)
            << "a line of its own: " << line.substr(0, 200);
        longest = std::max(longest, line.size());
    }
    // The limit is applied to the longest line of the whole log, with 200 characters of room for
    // the rest of an entry.
    EXPECT_LE(longest, kLogTextLimit + 200);
    // The two inputs exceed 2 MiB together, yet the log may grow by less than 64 KiB from the size
    // noted before the edit.
    EXPECT_LT(text.size() - log_before, 64u << 10);
    interrupt();
}

}  // namespace
}  // namespace zelko::service_tests
