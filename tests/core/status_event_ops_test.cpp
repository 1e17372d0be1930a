// The identity, health, diagnostics, subscription and event-log operations of
// the storage engine, called as the API services call them, on the built-in
// machine before and after bring-up.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <regex>
#include <string>

#include <grpcpp/server_context.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "engine_service_fixture.h"
#include "sim/common/faults.h"
#include "zelkoserver/proto/ping.h"
#include "zelkoserver/state/event_db.h"

namespace zelko::e2e {
namespace {

// One code is picked per severity, so the severity filter can tell them apart: `EventOpsTest`
// records four of each, giving 12 events for everything, 8 for warning and above and 4 for error
// and above.
constexpr uint64_t kPdCreated = 10007;  // info
constexpr uint64_t kPdFailed = 10001;   // critical
constexpr uint64_t kPdOffline = 10002;  // warning

// The operation body does no work and answers OK, so a status other than OK comes from
// `run_operation` and its gate, not from the operation.
grpc::Status gated_call(ZelkoService& service) {
    return service.run_operation(ZelkoService::Frame::lock_gate, [] { return grpc::Status::OK; });
}

// The handlers are called directly as methods, without a client or a channel. The helpers go
// through `service_`, so a test has to call `make_service()` before it uses them.
class StatusOpsTest : public EngineServiceTest {
  protected:
    // A failed call is recorded with EXPECT rather than ASSERT, because ASSERT cannot leave a
    // function that returns a value; the test then goes on with the reply as the call left it.
    zkapi::ServiceStatusReply status() {
        zkapi::ServiceStatusRequest request;
        zkapi::ServiceStatusReply reply;
        EXPECT_TRUE(service_->ServiceStatus(&context_, &request, &reply).ok());
        return reply;
    }
    // Returns only whether the call succeeded. Whether the switch really changed is read
    // separately through `status()`.
    bool subscription(bool enable) {
        zkapi::Void request;
        zkapi::Void reply;
        return (enable ? service_->SubscriptionEnable(&context_, &request, &reply)
                       : service_->SubscriptionDisable(&context_, &request, &reply))
            .ok();
    }
    grpc::ServerContext context_;
};

// The status in each of the engine's states: not initialised, a reboot owed
// for either GPU setting, and ready.
TEST_F(StatusOpsTest, ServiceStatusInEachState) {
    // The service is made but not initialised, which is the first of the three states.
    ZelkoService& service = make_service();
    zkapi::ServiceStatusReply reply = status();
    EXPECT_FALSE(reply.service_ready());
    EXPECT_TRUE(reply.controller_available());
    EXPECT_FALSE(reply.need_reboot());
    EXPECT_FALSE(reply.subscription_enabled());

    // One flag is raised at a time and lowered before the next, so each must report the owed
    // reboot by itself, and neither is left set for the initialisation below.
    for (std::atomic<bool>* flag : {&service.mcdm_reboot_needed, &service.hags_reboot_needed}) {
        *flag = true;
        reply = status();
        EXPECT_TRUE(reply.need_reboot());
        EXPECT_FALSE(reply.service_ready());
        EXPECT_EQ(gated_call(service).error_code(), grpc::StatusCode::UNAVAILABLE);
        *flag = false;
    }

    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    reply = status();
    EXPECT_TRUE(reply.service_ready());
    EXPECT_TRUE(reply.controller_available());
    EXPECT_FALSE(reply.need_reboot());
}

TEST_F(StatusOpsTest, VersionAnswersBeforeAndAfterBringUp) {
    ZelkoService& service = make_service();
    // The first pass asks the service before `initialize()`, the second asks the same object after
    // it, with the same expectations for both.
    for (bool ready : {false, true}) {
        if (ready) {
            ASSERT_EQ(service.initialize(), 0) << log_.dump();
        }
        zkapi::VersionRequest request;
        zkapi::VersionReply reply;
        ASSERT_TRUE(service.Version(&context_, &request, &reply).ok());
        // `regex_match` has to cover the whole string: "1.2.6-164.0a3f" and "1.2.6-164.unknown"
        // match, while "1.2.6-164.abc" has one hex digit too few.
        EXPECT_TRUE(std::regex_match(reply.server_version(),
                                     std::regex(R"(1\.2\.6-164\.([0-9a-f]{4,}|unknown))")))
            << reply.server_version();
        EXPECT_EQ(reply.uuid_low(), config_->message().uuid_low());
        EXPECT_EQ(reply.uuid_high(), config_->message().uuid_high());
        // The OR of the two halves is zero only when both are, so this rejects an all-zero
        // identity yet allows one half to be zero.
        EXPECT_NE(reply.uuid_low() | reply.uuid_high(), 0u);
        EXPECT_EQ(reply.gpu_type(), 13);
        EXPECT_EQ(reply.product_line(), "OrvexRAID");
    }
}

TEST_F(StatusOpsTest, PingOfZeroIsTheKeyAndPingTwiceGivesTheSeed) {
    ZelkoService& service = make_service();
    zkapi::PingRequest request;
    zkapi::PingReply first;
    // The seed is left unset, which protobuf reads as 0.
    ASSERT_TRUE(service.Ping(&context_, &request, &first).ok());
    EXPECT_EQ(first.seed(), zkapi::ping_key);

    // These checks fit a seed combined with the key by XOR: 0 gives the key itself, and applying
    // the key a second time cancels it. The middle check makes sure the first answer is not merely
    // an echo of the request.
    request.set_seed(0x12345678u);
    ASSERT_TRUE(service.Ping(&context_, &request, &first).ok());
    EXPECT_NE(first.seed(), 0x12345678u);
    zkapi::PingRequest again;
    again.set_seed(first.seed());
    zkapi::PingReply second;
    ASSERT_TRUE(service.Ping(&context_, &again, &second).ok());
    EXPECT_EQ(second.seed(), 0x12345678u);
}

TEST_F(StatusOpsTest, FabricTargetsAnswerEmptyAndRemoteTargetsUnimplemented) {
    ZelkoService& service = make_service();
    zkapi::NVMeoFTargetListRequest list_request;
    zkapi::NVMeoFTargetListReply list_reply;
    EXPECT_TRUE(service.NVMeoFTargetList(&context_, &list_request, &list_reply).ok());
    // A serialised size of zero means that no field is set, which covers the whole reply without
    // naming its fields.
    EXPECT_EQ(list_reply.ByteSizeLong(), 0u);
    zkapi::NVMeoFTargetCreateRequest create_request;
    // Touching the sub-message makes it present in the request, though with no values in it.
    create_request.mutable_target();
    zkapi::NVMeoFTargetCreateReply create_reply;
    EXPECT_TRUE(service.NVMeoFTargetCreate(&context_, &create_request, &create_reply).ok());
    EXPECT_EQ(create_reply.ByteSizeLong(), 0u);

    zkapi::RemoteTargetListRequest remote_request;
    zkapi::RemoteTargetListReply remote_reply;
    grpc::Status remote = service.RemoteTargetList(&context_, &remote_request, &remote_reply);
    EXPECT_EQ(remote.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(remote.error_message(), "Feature not supported for Windows");
    zkapi::RemoteTargetConnectRequest connect_request;
    zkapi::RemoteTargetConnectReply connect_reply;
    EXPECT_EQ(service.RemoteTargetConnect(&context_, &connect_request, &connect_reply).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(StatusOpsTest, ExtendedVersionAndTestAskTheDriver) {
    ZelkoService& service = make_service();
    // Both operations below get their answer from the driver, so the service is brought up first.
    ASSERT_EQ(service.initialize(), 0) << log_.dump();
    zkapi::ExtendedVersionRequest version_request;
    zkapi::ExtendedVersionReply version_reply;
    ASSERT_TRUE(service.ExtendedVersion(&context_, &version_request, &version_reply).ok());
    EXPECT_FALSE(version_reply.kmod_version().empty());

    zkapi::TestRequest test_request;
    zkapi::TestReply test_reply;
    EXPECT_TRUE(service.Test(&context_, &test_request, &test_reply).ok());
    // A request the driver does not answer is an internal error.
    sim::Faults::fail_always("DeviceIoControl", ERROR_GEN_FAILURE);
    const grpc::Status failed = service.Test(&context_, &test_request, &test_reply);
    // `fail_always` stays in force until it is cleared, so it is lifted right after the one call
    // it is meant for and before the results are checked.
    sim::Faults::clear("DeviceIoControl");
    EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(failed.error_message(), "Failed to get test info");
}

TEST_F(StatusOpsTest, SubscriptionIsSavedAndKeptOverARestart) {
    make_service();
    EXPECT_FALSE(status().subscription_enabled());
    // The second enable repeats a state already set. It still has to log its own line and be
    // followed by a full notification pass, hence the two lines and two passes expected below.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(subscription(true));
        notifier_->notify_listeners();
    }
    EXPECT_TRUE(status().subscription_enabled());
    size_t enabled_lines = 0;
    for (const auto& line : log_.lines()) {
        // The comparison yields 0 or 1, so the sum counts the matching lines.
        enabled_lines += line.level == spdlog::level::info && line.text == "Subscription: enabled";
    }
    EXPECT_EQ(enabled_lines, 2u);
    {
        // The recorder's mutex is held while its passes are compared.
        std::lock_guard lock(recorder_.mutex);
        // Vectors compare in order, so each pass must name these four kinds once and in this
        // sequence.
        const std::vector<int> all{zkapi::ZELKO_PD, zkapi::ZELKO_DG, zkapi::ZELKO_VD,
                                   zkapi::ZELKO_CC};
        EXPECT_EQ(recorder_.passes, (std::vector<std::vector<int>>{all, all}));
    }

    // A fatal failure inside a helper returns only from that helper; the macro is what ends the
    // test here as well. The service is then made anew, so the switch it reports has to come from
    // the stored configuration.
    ASSERT_NO_FATAL_FAILURE(restart_store());
    make_service();
    EXPECT_TRUE(status().subscription_enabled());
    ASSERT_TRUE(subscription(false));
    EXPECT_FALSE(status().subscription_enabled());
    ASSERT_NO_FATAL_FAILURE(restart_store());
    make_service();
    EXPECT_FALSE(status().subscription_enabled());
    // Switching off keeps the stored entry with a false value instead of removing it.
    EXPECT_TRUE(config_->message().has_subscription_conf());
}

// A disable on a configuration that never held the switch stores it false.
TEST_F(StatusOpsTest, DisableWithoutEnableStoresFalse) {
    make_service();
    ASSERT_TRUE(subscription(false));
    ASSERT_NO_FATAL_FAILURE(restart_store());
    // An absent entry would also read as not enabled, so its presence is checked separately from
    // its value.
    EXPECT_TRUE(config_->message().has_subscription_conf());
    EXPECT_FALSE(config_->message().subscription_conf().enabled());
}

// Each test starts with an initialised service and exactly 12 events. They are recorded in four
// rounds of info, warning, critical, so positions 0 to 2 belong to `pd_id` 0, positions 3 to 5 to
// `pd_id` 1, and so on.
class EventOpsTest : public StatusOpsTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StatusOpsTest::SetUp());
        ZelkoService& service = make_service();
        ASSERT_EQ(service.initialize(), 0) << log_.dump();
        // Start from an empty log with a known mix of severities.
        ASSERT_EQ(service.event_db->purge_events(0, 0), 0);
        for (int i = 0; i < 4; ++i) {
            for (uint64_t code : {kPdCreated, kPdOffline, kPdFailed}) {
                ASSERT_EQ(service.event_db->insert_event(code, {{"pd_id", std::to_string(i)}}), 0);
            }
        }
    }
    // The caller owns the reply, so a test can also check what a failed listing left in it.
    grpc::Status list(uint64_t start, uint64_t end, zkapi::EventSeverity severity,
                      zkapi::EventListReply& reply, std::vector<uint64_t> types = {}) {
        zkapi::EventListRequest request;
        request.set_starttime(start);
        request.set_endtime(end);
        request.set_severity(severity);
        for (uint64_t type : types) {
            request.add_eventtypes(type);
        }
        return service_->EventList(&context_, &request, &reply);
    }
    size_t count_all() {
        zkapi::EventListReply reply;
        EXPECT_TRUE(list(0, kEnd, zkapi::EVS_ALL, reply).ok());
        return reply.event_list_size();
    }
    // Events older than `epoch` go first, then the oldest of the rest until `entries` remain. The
    // tests below also pin two special values of `entries`: 0 empties the log and a negative
    // number stands for 1000.
    grpc::Status purge(int64_t epoch, int32_t entries) {
        zkapi::EventDeleteRequest request;
        request.set_epoch(epoch);
        request.set_entries(entries);
        zkapi::Void reply;
        return service_->EventDelete(&context_, &request, &reply);
    }
    // Half of the unsigned maximum is 2^63 - 1, the largest value a signed 64-bit SQLite integer
    // can hold.
    static constexpr uint64_t kEnd = std::numeric_limits<uint64_t>::max() / 2;
};

TEST_F(EventOpsTest, ListSelectsByRangeAndSeverityOnly) {
    struct Case {
        const char* name;
        uint64_t start;
        uint64_t end;
        zkapi::EventSeverity severity;
        std::vector<uint64_t> types;
        size_t expected;
    };
    // None of the recorded events has severity error, so "error and above" finds just the 4
    // critical ones, and "warning and above" adds the 4 warnings. A reversed range is answered
    // with an empty list, not with an error.
    const Case cases[] = {
        {"start_after_end", kEnd, 1, zkapi::EVS_ALL, {}, 0},
        {"all", 0, kEnd, zkapi::EVS_ALL, {}, 12},
        {"error_and_above", 0, kEnd, zkapi::EVS_ERROR, {}, 4},
        {"warning_and_above", 0, kEnd, zkapi::EVS_WARN, {}, 8},
        {"event_types_ignored", 0, kEnd, zkapi::EVS_ALL, {kPdFailed}, 12},
        {"end_zero", 0, 0, zkapi::EVS_ALL, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zkapi::EventListReply reply;
        ASSERT_TRUE(list(c.start, c.end, c.severity, reply, c.types).ok());
        EXPECT_EQ(static_cast<size_t>(reply.event_list_size()), c.expected);
    }

    zkapi::EventListReply reply;
    ASSERT_TRUE(list(0, kEnd, zkapi::EVS_ERROR, reply).ok());
    // The listing runs from oldest to newest: of the four critical events, index 0 carries `pd_id`
    // 0 and index 3 carries `pd_id` 3, with ids rising.
    const zkapi::EventInfo& first = reply.event_list(0);
    EXPECT_EQ(first.event_type(), kPdFailed);
    EXPECT_EQ(first.severity(), zkapi::EVS_CRITICAL);
    EXPECT_GT(first.epoch(), 0u);
    EXPECT_GT(first.id(), 0u);
    EXPECT_EQ(first.event_keys().at("pd_id"), "0");
    EXPECT_EQ(reply.event_list(3).event_keys().at("pd_id"), "3");
    EXPECT_LT(first.id(), reply.event_list(1).id());
}

TEST_F(EventOpsTest, DeleteKeepsTheNewest) {
    // Epoch 0 is before every record, so only the entry limit acts: 12 events become 10.
    ASSERT_TRUE(purge(0, 10).ok());
    EXPECT_EQ(count_all(), 10u);
    ASSERT_TRUE(purge(0, -1).ok());  // negative keeps the newest 1000
    EXPECT_EQ(count_all(), 10u);
    // An epoch after every record deletes them all.
    ASSERT_TRUE(purge(std::numeric_limits<int32_t>::max(), 100).ok());
    EXPECT_EQ(count_all(), 0u);
    // The log is empty by now, so one event is added to give the next purge something to delete.
    // Its epoch is later than 1, so only the zero entry count can remove it.
    ASSERT_EQ(service_->event_db->insert_event(kPdCreated, {{"pd_id", "1"}}), 0);
    ASSERT_TRUE(purge(1, 0).ok());  // entries 0 empties the log, whatever the epoch
    EXPECT_EQ(count_all(), 0u);
}

// The event log's file changed through a connection of the test's own, as
// another program could change it. Like such a program it waits while the
// service reads the log (its worker counts the events at a pass): without
// a wait the change meets that read's lock now and then and answers
// SQLITE_BUSY. The wait is a guard only; a read ends in microseconds.
void change_event_log(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 60000);
    char* error = nullptr;
    // The result and the error text are saved and the connection closed before the assertion,
    // since a failing ASSERT returns at once and would leave the connection open.
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // SQLite leaves the pointer null when there is no error, and a string must not be built from a
    // null pointer.
    const std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
}

// A listing the log cannot answer, and a purge whose second step fails after
// its first one deleted: both answer 13 with their texts, and the failed
// purge leaves every event in place.
TEST_F(EventOpsTest, SqliteFailuresAnswerInternalAndAFailedPurgeKeepsEveryEvent) {
    const std::filesystem::path file = install_dir() / "conf/event.db";
    ASSERT_TRUE(std::filesystem::exists(file));
    // The three oldest events were recorded long ago; deleting the sixth
    // (neither old nor among the newest two) is refused by the database.
    zkapi::EventListReply before;
    ASSERT_TRUE(list(0, kEnd, zkapi::EVS_ALL, before).ok());
    ASSERT_EQ(before.event_list_size(), 12);
    // The ids are taken from the listing rather than assumed to start at a fixed number; indexes 2
    // and 5 are the third and sixth oldest events.
    const std::string third = std::to_string(before.event_list(2).id());
    const std::string sixth = std::to_string(before.event_list(5).id());
    ASSERT_NO_FATAL_FAILURE(change_event_log(
        file, "UPDATE events_v2 SET epoch = 100 WHERE id <= " + third +
                  ";"
                  "CREATE TRIGGER refuse_sixth BEFORE DELETE ON events_v2 WHEN old.id = " +
                  sixth + " BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    // Cleared so that the error line looked for below can only come from this purge.
    log_.clear();
    // The epoch step deletes the three events moved to epoch 100. Keeping the newest 2 of the
    // remaining 9 means deleting seven more, the sixth among them, where the trigger aborts.
    // Counting 12 afterwards shows that the first step was undone too.
    const grpc::Status purged = purge(200, 2);
    EXPECT_EQ(purged.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(purged.error_message(), "Failed to purge events from Event DB");
    EXPECT_TRUE(log_.has(spdlog::level::err, "Failed to purge events: refused")) << log_.dump();
    EXPECT_EQ(count_all(), 12u);
    // Once the database lets it, the same purge does both steps.
    ASSERT_NO_FATAL_FAILURE(change_event_log(file, "DROP TRIGGER refuse_sixth;"));
    ASSERT_TRUE(purge(200, 2).ok());
    EXPECT_EQ(count_all(), 2u);

    // Renaming the table makes the query fail while the rows survive. Once the name is back, the
    // same running service has to list the 2 events again without a restart.
    ASSERT_NO_FATAL_FAILURE(
        change_event_log(file, "ALTER TABLE events_v2 RENAME TO events_elsewhere;"));
    zkapi::EventListReply reply;
    const grpc::Status listed = list(0, kEnd, zkapi::EVS_ALL, reply);
    EXPECT_EQ(listed.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(listed.error_message(), "Failed to retrieve events from Event DB");
    EXPECT_EQ(reply.event_list_size(), 0);
    EXPECT_TRUE(log_.has(spdlog::level::err, "Failed to retrieve events from Event DB"));
    ASSERT_NO_FATAL_FAILURE(
        change_event_log(file, "ALTER TABLE events_elsewhere RENAME TO events_v2;"));
    EXPECT_EQ(count_all(), 2u);
}

TEST_F(EventOpsTest, GatedOperationsAnswerUnavailableBeforeStart) {
    // `SetUp` brought the service up, so it is stopped here to close the gate; both operations
    // must then be refused.
    service_->stop();
    zkapi::EventListReply reply;
    grpc::Status listed = list(0, kEnd, zkapi::EVS_ALL, reply);
    EXPECT_EQ(listed.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(listed.error_message(), kNotActivatedText);
    EXPECT_EQ(purge(0, 0).error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(EventOpsTest, CatalogueBeforeStartWhileReadyAndAfterStop) {
    zkapi::EventJsonRequest request;
    zkapi::EventJsonReply ready;
    ASSERT_TRUE(service_->EventJson(&context_, &request, &ready).ok());
    ASSERT_TRUE(ready.eventjson_map().contains("ov.raid.pd.state_failed"));
    EXPECT_EQ(ready.eventjson_map().at("ov.raid.pd.state_failed").code(), kPdFailed);
    EXPECT_EQ(ready.eventjson_map().at("ov.raid.pd.state_failed").severity(), "critical");
    // The reply has to carry the whole catalogue, and its size is the reference for the two other
    // states.
    EXPECT_EQ(ready.eventjson_map().size(), service_->event_db->catalogue().size());

    service_->stop();
    zkapi::EventJsonReply stopped;
    ASSERT_TRUE(service_->EventJson(&context_, &request, &stopped).ok());
    EXPECT_EQ(stopped.eventjson_map().size(), ready.eventjson_map().size());

    // The stopped service is destroyed and a new one made without `initialize()`. The comparison
    // uses the saved `ready` reply, so it does not depend on the old service's event log.
    service_.reset();
    ZelkoService& fresh = make_service();
    zkapi::EventJsonReply before;
    ASSERT_TRUE(fresh.EventJson(&context_, &request, &before).ok());
    EXPECT_EQ(before.eventjson_map().size(), ready.eventjson_map().size());
}

}  // namespace
}  // namespace zelko::e2e
