#include "zelkoserver/state/event_catalogue.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "zelkoserver/state/tests/event_fixture.h"

namespace {

using zelko::testing::EventFixture;

struct BuiltinEntry {
    uint64_t code;
    const char* key;
    const char* severity;
    const char* message;
};

// Every entry of the built-in EN-US catalogue, each with its one message.
const BuiltinEntry kBuiltin[] = {
    {0, "ov.raid.legacy", "info", ""},
    {10000, "ov.raid.pd.state_unconfigured_bad", "warning",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigure bad."},
    {10001, "ov.raid.pd.state_failed", "critical",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to failed."},
    {10002, "ov.raid.pd.state_offline", "warning",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to offline."},
    {10003, "ov.raid.pd.state_missing", "critical",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to missing."},
    {10004, "ov.raid.pd.state_online", "info",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to online."},
    {10005, "ov.raid.pd.state_rebuild", "info",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to rebuild."},
    {10006, "ov.raid.pd.state_unconfigured_good", "info",
     "Physical Drive ${pd_id} state has transitioned from ${st_old} to unconfigured good."},
    {10007, "ov.raid.pd.created", "info", "Physical Drive ${pd_id} has been successfully created."},
    {10008, "ov.raid.pd.deleted", "info", "Physical Drive ${pd_id} has been deleted."},
    {10009, "ov.raid.pd.hot_plugged", "info", "Physical Drive ${pd_id} has been hot-plugged."},
    {10010, "ov.raid.pd.hot_removed", "warning", "Physical Drive ${pd_id} has been hot-removed."},
    {10011, "ov.raid.pd.smart_temperature_warning", "warning",
     "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds "
     "the warning threshold of ${threshold_temp} degrees. Critical Warning error code: "
     "${error_code}."},
    {10012, "ov.raid.pd.smart_temperature_critical", "critical",
     "The temperature of Physical Drive ${pd_id} is currently ${curr_temp} degrees, which exceeds "
     "the critical threshold of ${threshold_temp} degrees. Critical Warning error code: "
     "${error_code}."},
    {10013, "ov.raid.pd.smart_falls_below_spare_threshold", "critical",
     "The available spare capacity ${avail_spare}% of Physical Drive ${pd_id} has fallen below the "
     "threshold ${spare_thresh}%. Critical Warning error code: ${error_code}."},
    {10014, "ov.raid.pd.smart_degraded", "critical",
     "The NVM subsystem reliability of Physical Drive ${pd_id} has been degraded due to "
     "significant media related errors or any internal error that degrades NVM subsystem "
     "reliability. Critical Warning error code: ${error_code}."},
    {10015, "ov.raid.pd.smart_read_only", "critical",
     "All of the media of Physical Drive ${pd_id} has been placed in read only mode. Critical "
     "Warning error code: ${error_code}."},
    {10016, "ov.raid.pd.smart_backup_device_failed", "critical",
     "The volatile memory backup device of Physical Drive ${pd_id} has failed. Critical Warning "
     "error code: ${error_code}."},
    {10017, "ov.raid.pd.smart_persistent_memory_region_read_only", "critical",
     "The Persistent Memory Region of Physical Drive ${pd_id} has become read-only or unreliable. "
     "Critical Warning error code: ${error_code}."},
    {10018, "ov.raid.pd.smart_wearout_warning", "warning",
     "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing "
     "the warning threshold of ${threshold_wearout}."},
    {10019, "ov.raid.pd.smart_wearout_critical", "critical",
     "Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing "
     "the critical threshold of ${threshold_wearout}."},
    {20000, "ov.raid.dg.state_failed", "fatal",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to failed."},
    {20001, "ov.raid.dg.state_offline", "critical",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to offline."},
    {20002, "ov.raid.dg.state_degraded", "critical",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to degraded."},
    {20003, "ov.raid.dg.state_rescue", "warning",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to rescue."},
    {20004, "ov.raid.dg.state_partially_degraded", "warning",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to partially degraded."},
    {20005, "ov.raid.dg.state_optimal", "info",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to optimal."},
    {20006, "ov.raid.dg.state_recovery", "info",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to recovery."},
    {20007, "ov.raid.dg.state_init", "info",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to init."},
    {20008, "ov.raid.dg.state_resync", "info",
     "Drive Group ${dg_id} state has transitioned from ${st_old} to resync."},
    {20009, "ov.raid.dg.created", "info", "Drive Group ${dg_id} has been successfully created."},
    {20010, "ov.raid.dg.deleted", "info", "Drive Group ${dg_id} has been deleted."},
    {20011, "ov.raid.dg.cc_aborted_manually", "info",
     "Consistency Check for Drive Group ${dg_id} has been manually aborted."},
    {20012, "ov.raid.dg.cc_aborted_dg_deletion", "info",
     "Consistency Check for Drive Group ${dg_id} has been aborted due to the deletion of the Drive "
     "Group."},
    {20013, "ov.raid.dg.cc_aborted_cx_migration", "info",
     "Consistency Check for Drive Group ${dg_id} was aborted due to the Drive Group migrating from "
     "Controller ${cx_old} to ${cx_new}."},
    {20014, "ov.raid.dg.cc_aborted_dg_inactive", "info",
     "Consistency Check for Drive Group ${dg_id} has been aborted due to the Drive Group's state "
     "transitioning to ${dg_st}."},
    {20015, "ov.raid.dg.cc_completed_manual", "info",
     "Manual Consistency Check for Drive Group ${dg_id} has been completed."},
    {20016, "ov.raid.dg.cc_completed_scheduled", "info",
     "Scheduled Consistency Check for Drive Group ${dg_id} has completed."},
    {20017, "ov.raid.dg.cc_started_manual", "info",
     "Manual Consistency Check for Drive Group ${dg_id} has started."},
    {20018, "ov.raid.dg.cc_started_scheduled", "info",
     "Scheduled Consistency Check for Drive Group ${dg_id} has started."},
    {20019, "ov.raid.dg.cc_inconsist_fixed", "info",
     "Inconsistency in Drive Group ${dg_id} has been fixed at: Drive Group block range: "
     "${dg_inters}."},
    {20020, "ov.raid.dg.cc_inconsist_found", "critical",
     "Inconsistency detected in Drive Group ${dg_id} at: Drive Group block range: ${dg_inters}."},
    {20021, "ov.raid.dg.cc_aborted_stop_on_error", "critical",
     "Consistency Check for Drive Group ${dg_id} has been aborted due to the 'stop_on_error' "
     "policy."},
    {20022, "ov.raid.dg.cc_aborted_inconsist", "critical",
     "Consistency Check for Drive Group ${dg_id} has been aborted due to numerous inconsistencies "
     "found and fixed."},
    {20023, "ov.raid.dg.jr_started", "info",
     "Journal Replay for Drive Group ${dg_id} has started."},
    {20024, "ov.raid.dg.jr_done", "info",
     "Journal Replay for Drive Group ${dg_id} has been completed. Entry replayed ${replaynr}."},
    {20025, "ov.raid.dg.jr_waited", "critical",
     "Journal Replay for Drive Group ${dg_id} has been waiting Physical Drive ${pd_ids} to be "
     "active."},
    {20026, "ov.raid.dg.jr_corrupted", "critical",
     "Journal Replay for Drive Group ${dg_id} has been aborted due to inconsistency detected on "
     "journal."},
    {20027, "ov.raid.dg.1_2_x_cc_start", "info", "DG${dg_id} CC has started."},
    {20028, "ov.raid.dg.1_2_x_inconsist_fixed", "info",
     "DG${dg_id} inconsistency fixed at block ${dg_offset}"},
    {20029, "ov.raid.dg.1_2_x_inconsist_found", "critical",
     "DG${dg_id} inconsistency found at: DG block range: ${dg_offset}"},
    {20030, "ov.raid.dg.1_2_x_cc_completed", "info", "DG${dg_id} CC has completed."},
    {20035, "ov.raid.dg.set_readonly", "info",
     "Read-only mode of the Drive Group ${dg_id} has been enabled."},
    {20036, "ov.raid.dg.unset_readonly", "info",
     "Read-only mode of the Drive Group ${dg_id} has been disabled."},
    {30000, "ov.raid.vd.inconsist_fixed", "info",
     "Inconsistency for Virtual Drive ${vd_id} within Drive Group ${dg_id} has been fixed at: "
     "Virtual Drive block range: ${vd_offsets}."},
    {30001, "ov.raid.vd.inconsist_found", "critical",
     "Inconsistency found in Virtual Drive ${vd_id} of Drive Group ${dg_id} at: Virtual Drive "
     "block range: ${vd_offsets}."},
    {30002, "ov.raid.vd.created", "info",
     "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been created successfully."},
    {30003, "ov.raid.vd.deleted", "info",
     "Virtual Drive ${vd_id} for Drive Group ${dg_id} has been deleted."},
    {30004, "ov.raid.vd.stripe_cache_deleted", "info",
     "Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been deleted."},
    {30005, "ov.raid.vd.stripe_cache_created", "info",
     "Stripe cache for Virtual Drive ${vd_id} on Drive Group ${dg_id} has been created "
     "successfully."},
    {30006, "ov.raid.vd.1_2_x_inconsist_fixed", "info",
     "DG${dg_id} inconsistency fixed at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
    {30007, "ov.raid.vd.1_2_x_inconsist_found", "critical",
     "DG${dg_id} inconsistency found at block ${dg_offset}: VD${vd_id} block ${vd_offset}"},
    {40001, "ov.raid.ctlr.temperature_over_gpu_max", "warning",
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds "
     "the GPU threshold of ${threshold_temp} degrees."},
    {40002, "ov.raid.ctlr.temperature_over_mem_max", "warning",
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, which exceeds "
     "the GPU memory threshold of ${threshold_temp} degrees."},
    {40003, "ov.raid.ctlr.temperature_over_slowdown", "warning",
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause "
     "controller slowdown."},
    {40004, "ov.raid.ctlr.temperature_over_shutdown", "critical",
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, it will cause "
     "controller shutdown."},
    {40005, "ov.raid.ctlr.throttle_application_clock_setting", "warning",
     "Controller ${ctlr_id} clocks are limited by current setting of applications clocks. Throttle "
     "error code: ${error_code}."},
    {40006, "ov.raid.ctlr.throttle_display_clock_setting", "warning",
     "Controller ${ctlr_id} clocks are constrained by the current setting of display clocks. "
     "Throttle error code: ${error_code}."},
    {40007, "ov.raid.ctlr.throttle_hw_power_brake_slowdown", "warning",
     "Controller ${ctlr_id} is experiencing a power brake slowdown due to external power brake "
     "assertion. Throttle error code: ${error_code}."},
    {40008, "ov.raid.ctlr.throttle_hw_slowdown", "warning",
     "Controller ${ctlr_id} is currently experiencing throttling and hardware slowdown. Throttle "
     "error code: ${error_code}."},
    {40009, "ov.raid.ctlr.throttle_hw_thermal_slowdown", "warning",
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, Controller "
     "${ctlr_id} is undergoing thermal slowdown because of excessive hardware temperature. "
     "Throttle error code: ${error_code}."},
    {40010, "ov.raid.ctlr.throttle_sw_power_brake_slowdown", "warning",
     "Controller ${ctlr_id}'s Software Power Scaling algorithm is actively reducing clock speeds "
     "below the requested levels. Throttle error code: ${error_code}."},
    {40011, "ov.raid.ctlr.throttle_sw_thermal_slowdown", "warning",
     "The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, Controller "
     "${ctlr_id} is currently experiencing a software-triggered thermal slowdown. Throttle error "
     "code: ${error_code}."},
    {40012, "ov.raid.ctlr.throttle_sync_boost", "warning",
     "Controller ${ctlr_id} has been included in a Sync boost group, set up using nvidia-smi or "
     "DCGM. Throttle error code: ${error_code}."},
};

std::map<std::string, std::string> as_map(
    const google::protobuf::Map<std::string, std::string>& messages) {
    return {messages.begin(), messages.end()};
}

int32_t severity_number(const std::string& text) {
    if (text == "warning")
        return 20;
    if (text == "critical")
        return 40;
    if (text == "fatal")
        return 50;
    return 10;
}

TEST(EventCatalogue, TheBuiltInCatalogueHoldsEveryEventType) {
    EventTypeMap event_types;
    EventCatalogueMap catalogue;
    std::string error;
    ASSERT_TRUE(parse_event_catalogue(builtin_event_catalogue(), event_types, catalogue, error))
        << error;
    ASSERT_EQ(std::size(kBuiltin), 74u);
    EXPECT_EQ(event_types.size(), 74u);
    EXPECT_EQ(catalogue.size(), 74u);
    for (const auto& entry : kBuiltin) {
        SCOPED_TRACE(entry.key);
        ASSERT_EQ(catalogue.count(entry.key), 1u);
        const auto& entity = catalogue.at(entry.key);
        EXPECT_EQ(entity.code(), entry.code);
        EXPECT_EQ(entity.severity(), entry.severity);
        EXPECT_EQ(as_map(entity.messages()),
                  (std::map<std::string, std::string>{{"0", entry.message}}));
        ASSERT_EQ(event_types.count(entry.code), 1u);
        const auto& type = event_types.at(entry.code);
        EXPECT_EQ(type.severity, severity_number(entry.severity));
        EXPECT_EQ(type.message_version, 0u);
        EXPECT_EQ(type.message, entry.message);
    }
    // The members that the loader ignores are part of the text.
    const std::string text(builtin_event_catalogue());
    EXPECT_NE(
        text.find(
            R"("ov.raid.pd.smart_wearout_critical":{"code":10019,"severity":"critical","messages":{"0":"Physical Drive ${pd_id} is currently experiencing a wearout level of ${wearout}, surpassing the critical threshold of ${threshold_wearout}."},"once_event":true})"),
        std::string::npos);
    EXPECT_NE(text.find(R"("description":"Read-only mode of the drive group has been disabled.")"),
              std::string::npos);
}

TEST(EventCatalogue, EntriesAreReadAsTheCatalogueWritesThem) {
    EventTypeMap event_types;
    EventCatalogueMap catalogue;
    std::string error;
    // Unknown severity texts count as info but are served as written; version
    // names are numbers ("007" is 7, leading blanks and trailing text are
    // allowed); of two keys with the same code the later key wins; a
    // fractional code is cut to its whole part.
    const char* text = R"({
        "ov.raid.a": {"code": 7, "severity": "notice", "messages": {"0": "old", "007": "x", " 3b": "y", "7": "seven"}},
        "ov.raid.b": {"code": 7, "severity": "fatal", "messages": {"1": "b1", "0": "b0"}},
        "ov.raid.c": {"code": 8.9, "severity": "Warning", "messages": {"0": "c"}, "once_event": true}
    })";
    ASSERT_TRUE(parse_event_catalogue(text, event_types, catalogue, error)) << error;
    EXPECT_EQ(catalogue.at("ov.raid.a").severity(), "notice");
    EXPECT_EQ(as_map(catalogue.at("ov.raid.a").messages()),
              (std::map<std::string, std::string>{{"0", "old"}, {"3", "y"}, {"7", "seven"}}));
    EXPECT_EQ(event_types.at(7).severity, 50);
    EXPECT_EQ(event_types.at(7).message_version, 1u);
    EXPECT_EQ(event_types.at(7).message, "b1");
    EXPECT_EQ(catalogue.at("ov.raid.c").code(), 8u);
    EXPECT_EQ(event_types.at(8).severity, 10);
    EXPECT_EQ(event_types.size(), 2u);
    EXPECT_EQ(catalogue.size(), 3u);
}

TEST(EventCatalogue, BrokenCataloguesAreRefused) {
    const char* cases[] = {
        "",
        "{",
        "[]",
        "{\"ov.raid.x\": 1}",
        R"({"ov.raid.x": {"severity": "info", "messages": {"0": "x"}}})",
        R"({"ov.raid.x": {"code": 1, "messages": {"0": "x"}}})",
        R"({"ov.raid.x": {"code": 1, "severity": "info"}})",
        R"({"ov.raid.x": {"code": "1", "severity": "info", "messages": {"0": "x"}}})",
        R"({"ov.raid.x": {"code": -1.5, "severity": "info", "messages": {"0": "x"}}})",
        R"({"ov.raid.x": {"code": 1, "severity": 10, "messages": {"0": "x"}}})",
        R"({"ov.raid.x": {"code": 1, "severity": "info", "messages": ["x"]}})",
        R"({"ov.raid.x": {"code": 1, "severity": "info", "messages": {}}})",
        R"({"ov.raid.x": {"code": 1, "severity": "info", "messages": {"00": "x"}}})",
        R"({"ov.raid.x": {"code": 1, "severity": "info", "messages": {"v1": "x"}}})",
        R"({"ov.raid.x": {"code": 1, "severity": "info", "messages": {"99999999999999999999": "x"}}})",
        R"({"ov.raid.x": {"code": 1, "severity": "info", "messages": {"0": 5}}})",
        R"({"ov.raid.x": {"code": 1, "severity": "info", "messages": {"0": "x"}}} // note)",
    };
    for (const char* text : cases) {
        EventTypeMap event_types;
        EventCatalogueMap catalogue;
        std::string error;
        EXPECT_FALSE(parse_event_catalogue(text, event_types, catalogue, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

TEST(EventCatalogue, RenderingReplacesEachPlaceholderOnce) {
    const EventKeys keys = {{"dg_id", "1"},        {"st_old", "degraded"}, {"self", "${self}"},
                            {"other", "${dg_id}"}, {"money", "$1 ${"},     {"ctlr_id", "0"},
                            {"curr_temp", "91"}};
    struct Case {
        const char* message;
        const char* rendered;
    } cases[] = {
        {"Drive Group ${dg_id} state has transitioned from ${st_old} to optimal.",
         "Drive Group 1 state has transitioned from degraded to optimal."},
        {"The temperature of Controller ${ctlr_id} is currently ${curr_temp} degrees, Controller "
         "${ctlr_id} is undergoing thermal slowdown.",
         "The temperature of Controller 0 is currently 91 degrees, Controller 0 is undergoing "
         "thermal slowdown."},
        {"from ${missing} to ${st_old}", "from ??? to degraded"},
        {"unclosed ${dg_id", "unclosed ${dg_id"},
        {"empty ${} and ${dg_id}", "empty ${} and 1"},
        {"${self} stays", "${self} stays"},
        {"${other}", "${dg_id}"},
        {"cost ${money}${dg_id}}", "cost $1 ${1}"},
        {"$${dg_id}$", "$1$"},
        {"${a${dg_id}", "???"},
        {"", ""},
        {"no placeholder", "no placeholder"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(render_event_message(c.message, keys), c.rendered) << c.message;
    }
    EXPECT_EQ(render_event_message("Drive Group ${dg_id} state has transitioned from ${st_old} to "
                                   "optimal.",
                                   {{"dg_id", "1"}}),
              "Drive Group 1 state has transitioned from ??? to optimal.");
}

TEST(EventCatalogue, StatesMapToTheCodesOfTheirTransitionEvents) {
    EventTypeMap event_types;
    EventCatalogueMap catalogue;
    std::string error;
    ASSERT_TRUE(parse_event_catalogue(builtin_event_catalogue(), event_types, catalogue, error));
    struct DgCase {
        int state;
        int code;
        const char* key;
    } groups[] = {
        {zkapi::DGS_UNKNOWN, -1, nullptr},
        {zkapi::DGS_OFFLINE, 20001, "ov.raid.dg.state_offline"},
        {zkapi::DGS_OPTIMAL, 20005, "ov.raid.dg.state_optimal"},
        {zkapi::DGS_DEGRADED, 20002, "ov.raid.dg.state_degraded"},
        {zkapi::DGS_PARTIALLY_DEGRADED, 20004, "ov.raid.dg.state_partially_degraded"},
        {zkapi::DGS_RECOVERY, 20006, "ov.raid.dg.state_recovery"},
        {zkapi::DGS_FAILED, 20000, "ov.raid.dg.state_failed"},
        {zkapi::DGS_INIT, 20007, "ov.raid.dg.state_init"},
        {zkapi::DGS_RESYNC, 20008, "ov.raid.dg.state_resync"},
        {zkapi::DGS_RESCUE, 20003, "ov.raid.dg.state_rescue"},
        {10, -1, nullptr},
        {-1, -1, nullptr},
    };
    for (const auto& c : groups) {
        EXPECT_EQ(dg_state_to_event_code(static_cast<zkapi::DriveGroupState>(c.state)), c.code)
            << "state " << c.state;
        if (c.key != nullptr) {
            EXPECT_EQ(catalogue.at(c.key).code(), static_cast<uint64_t>(c.code));
        }
    }
    struct PdCase {
        int state;
        int code;
        const char* key;
    } drives[] = {
        {zkapi::PDS_UNKNOWN, -1, nullptr},
        {zkapi::PDS_ONLINE, 10004, "ov.raid.pd.state_online"},
        {2, -1, nullptr},
        {zkapi::PDS_FAILED, 10001, "ov.raid.pd.state_failed"},
        {zkapi::PDS_OFFLINE, 10002, "ov.raid.pd.state_offline"},
        {zkapi::PDS_REBUILD, 10005, "ov.raid.pd.state_rebuild"},
        {zkapi::PDS_MISSING, 10003, "ov.raid.pd.state_missing"},
        {zkapi::PDS_UNCONFIGURED_GOOD, 10006, "ov.raid.pd.state_unconfigured_good"},
        {zkapi::PDS_UNCONFIGURED_BAD, 10000, "ov.raid.pd.state_unconfigured_bad"},
        {zkapi::PDS_FOREIGN, -1, nullptr},
        {42, -1, nullptr},
    };
    for (const auto& c : drives) {
        EXPECT_EQ(pd_state_to_event_code(static_cast<zkapi::PhysicalDriveState>(c.state)), c.code)
            << "state " << c.state;
        if (c.key != nullptr) {
            EXPECT_EQ(catalogue.at(c.key).code(), static_cast<uint64_t>(c.code));
        }
    }
}

class EventCatalogueFile : public EventFixture {};

TEST_F(EventCatalogueFile, WithoutALocalisationFileTheBuiltInCatalogueIsUsed) {
    auto db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db) << log_.dump();
    EXPECT_TRUE(log_.has(spdlog::level::info, "No L10N file found, using built-in EN-US"));
    EXPECT_EQ(db->event_types().size(), 74u);
    EXPECT_EQ(db->catalogue().size(), 74u);
}

TEST_F(EventCatalogueFile, ALocalisationFileReplacesTheWholeCatalogue) {
    write_catalogue(
        R"({"ov.raid.pd.created":{"code":10007,"severity":"info","messages":{"0":"x","2":"y ${pd_id}"}}})");
    auto db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db) << log_.dump();
    EXPECT_FALSE(log_.contains("No L10N file found"));
    ASSERT_EQ(db->catalogue().size(), 1u);
    EXPECT_EQ(as_map(db->catalogue().at("ov.raid.pd.created").messages()),
              (std::map<std::string, std::string>{{"0", "x"}, {"2", "y ${pd_id}"}}));
    log_.clear();
    EXPECT_EQ(db->insert_event(10007, {{"pd_id", "5"}}), 0);
    EXPECT_TRUE(log_.has(spdlog::level::info, "y 5")) << log_.dump();
    EXPECT_EQ(rows("SELECT message_version, event_type FROM events_v2;"),
              (std::vector<std::vector<std::string>>{{"2", "10007"}}));
    EXPECT_EQ(db->insert_event(20009, {{"dg_id", "1"}}), -2);
    EXPECT_EQ(db->count_events(), 1);
}

TEST_F(EventCatalogueFile, BrokenOrUnreadableFilesStopTheStart) {
    for (const char* text : {"", "{\"ov.raid.pd.created\":{\"code\":10007,\"severity\":\"info\"}}",
                             "{\"ov.raid.pd.created\":{\"code\":10007,\"severity\":\"info\","
                             "\"messages\":{\"00\":\"x\"}}}"}) {
        write_catalogue(text);
        log_.clear();
        EXPECT_FALSE(ZelkoEventDB::get_instance()) << text;
        EXPECT_TRUE(log_.contains("Parsing L10N json file failed: ")) << log_.dump();
    }
    // A file that opens but cannot be read to its end is not used in part.
    write_catalogue(std::string(builtin_event_catalogue()));
    sim::Faults::fail_call("ReadFile", 2, 30);
    log_.clear();
    EXPECT_FALSE(ZelkoEventDB::get_instance());
    EXPECT_TRUE(
        log_.has(spdlog::level::err,
                 "Parsing L10N json file failed: failed to read the localisation file: -30"))
        << log_.dump();
    EXPECT_TRUE(ZelkoEventDB::get_instance());
}

}  // namespace
