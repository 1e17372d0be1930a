#include "zelkoserver/state/event_db.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/win32/system_time.h"
#include "zelkoserver/state/tests/event_fixture.h"

namespace {

using zelko::testing::EventFixture;

constexpr const char* kStoredDefinition =
    "CREATE TABLE events_v2 (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  epoch       "
    "INTEGER UNSIGNED NOT NULL,  severity    INTEGER UNSIGNED NOT NULL,  message_version     "
    "INTEGER UNSIGNED NOT NULL,  event_type  INTEGER UNSIGNED NOT NULL,  event_keys  TEXT)";

class EventDB : public EventFixture {
  protected:
    // Rows with chosen epochs and severities, written behind the event log's
    // back (ids 1, 2, ... in this order).
    void add_rows(const std::vector<std::pair<int64_t, int>>& rows) {
        exec("BEGIN;");
        for (const auto& [epoch, severity] : rows) {
            exec(
                "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                "event_keys) VALUES (" +
                std::to_string(epoch) + ", " + std::to_string(severity) +
                ", 0, 20009, '{\"dg_id\":\"1\"}');");
        }
        exec("COMMIT;");
    }

    std::vector<uint64_t> listed_ids(uint64_t start, uint64_t end, int32_t severity) {
        std::vector<EventRecord> out;
        EXPECT_EQ(db->list_events(start, end, severity, out), 0);
        std::vector<uint64_t> ids;
        for (const auto& record : out) {
            ids.push_back(record.id);
        }
        return ids;
    }

    std::vector<std::string> stored_ids() {
        std::vector<std::string> ids;
        for (const auto& row : rows("SELECT id FROM events_v2 ORDER BY id;")) {
            ids.push_back(row[0]);
        }
        return ids;
    }

    std::shared_ptr<ZelkoEventDB> db;
};

TEST_F(EventDB, ANewDatabaseGetsTheTableOnceAndNoMigration) {
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db) << log_.dump();
    EXPECT_TRUE(log_.has(spdlog::level::info, "Creating new events_v2 table ..."));
    EXPECT_TRUE(log_.has(spdlog::level::info, "Created new events_v2 table"));
    EXPECT_TRUE(log_.has(spdlog::level::debug, "No legacy table 'events' found"));
    EXPECT_TRUE(std::filesystem::exists(db_file()));
    const auto definition = rows("SELECT sql FROM sqlite_master WHERE name='events_v2';");
    ASSERT_EQ(definition.size(), 1u);
    EXPECT_EQ(definition[0][0], kStoredDefinition);
    EXPECT_EQ(db->count_events(), 0);
    EXPECT_EQ(db, ZelkoEventDB::get_instance());

    // A second start finds the table and neither creates nor migrates.
    db.reset();
    ZelkoEventDB::reset_instance();
    log_.clear();
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db);
    EXPECT_FALSE(log_.contains("Creating new")) << log_.dump();
    EXPECT_FALSE(log_.contains("legacy")) << log_.dump();
}

TEST_F(EventDB, LegacyRowsAreMigratedOnceAsTheirKeys) {
    exec(
        "CREATE TABLE events (id INTEGER PRIMARY KEY, epoch INTEGER, severity INTEGER, "
        "component_type TEXT, component_id TEXT, detail TEXT, extra TEXT);");
    exec(
        "INSERT INTO events (epoch, severity, component_type, component_id, detail) VALUES "
        "(1600000000, 20, 'pd', '3', 'drive failed'),"
        "(1600000100, 40, 'dg', '1', 'said \"stop\" and C:\\path'),"
        "(NULL, NULL, NULL, NULL, NULL),"
        "('1600000200', 10, 'vd', 7, 'it''s');");
    close_raw();

    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db) << log_.dump();
    EXPECT_TRUE(log_.has(spdlog::level::info, "Migrating data from table events ..."));
    EXPECT_TRUE(log_.has(spdlog::level::info, "Migration completed"));
    const auto stored = rows("SELECT * FROM events_v2 ORDER BY id;");
    const std::vector<std::vector<std::string>> expected = {
        {"1", "1600000000", "20", "0", "0",
         R"({"component_type": "pd", "component_id": "3", "detail": "drive failed"})"},
        {"2", "1600000100", "40", "0", "0",
         R"({"component_type": "dg", "component_id": "1", "detail": "said \"stop\" and C:\\path"})"},
        {"3", "0", "0", "0", "0", R"({"component_type": "", "component_id": "", "detail": ""})"},
        {"4", "1600000200", "10", "0", "0",
         R"({"component_type": "vd", "component_id": "7", "detail": "it's"})"},
    };
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(rows("SELECT count(*) FROM events;")[0][0], "4");  // the legacy table stays

    // Every migrated row lists with its values intact.
    std::vector<EventRecord> out;
    ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[1].keys.at("detail"), "said \"stop\" and C:\\path");
    EXPECT_EQ(out[2].epoch, 0u);
    EXPECT_EQ(out[3].keys.at("component_id"), "7");

    // The next start neither creates nor migrates again.
    db.reset();
    ZelkoEventDB::reset_instance();
    log_.clear();
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db);
    EXPECT_FALSE(log_.contains("Migrat")) << log_.dump();
    EXPECT_EQ(db->count_events(), 4);
}

TEST_F(EventDB, AFailedMigrationLeavesNothingAndIsTriedAgain) {
    // A legacy table without its "detail" column cannot be read.
    exec(
        "CREATE TABLE events (epoch INTEGER, severity INTEGER, component_type TEXT, "
        "component_id TEXT);");
    exec("INSERT INTO events VALUES (1600000000, 20, 'pd', '3');");
    close_raw();

    EXPECT_FALSE(ZelkoEventDB::get_instance());
    EXPECT_TRUE(log_.has(spdlog::level::err, "Failed to migrate data: no such column: detail"))
        << log_.dump();
    EXPECT_TRUE(rows("SELECT name FROM sqlite_master WHERE name='events_v2';").empty());

    exec("ALTER TABLE events ADD COLUMN detail TEXT;");
    close_raw();
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db) << log_.dump();
    EXPECT_EQ(rows("SELECT event_keys FROM events_v2;"),
              (std::vector<std::vector<std::string>>{
                  {R"({"component_type": "pd", "component_id": "3", "detail": ""})"}}));
}

TEST_F(EventDB, InsertStoresCompactKeysAndLogsTheMessage) {
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db);
    log_.clear();
    const int64_t before = std::time(nullptr);
    ASSERT_EQ(db->insert_event(20005, {{"st_old", "degraded"}, {"dg_id", "1"}}), 0);
    ASSERT_EQ(db->insert_event(10001, {{"pd_id", "3"}, {"st_old", "say \"hi\" \\ ünï"}}), 0);
    ASSERT_EQ(db->insert_event(10002, {{"pd_id", "4"}, {"st_old", "online"}}), 0);
    const int64_t after = std::time(nullptr);

    EXPECT_TRUE(log_.has(spdlog::level::info,
                         "Drive Group 1 state has transitioned from degraded to optimal."));
    EXPECT_TRUE(log_.has(spdlog::level::err,
                         "Physical Drive 3 state has transitioned from say \"hi\" \\ ünï to "
                         "failed."));
    EXPECT_TRUE(log_.has(spdlog::level::warn,
                         "Physical Drive 4 state has transitioned from online to offline."));

    const auto stored =
        rows("SELECT severity, message_version, event_type, event_keys FROM events_v2;");
    const std::vector<std::vector<std::string>> expected = {
        {"10", "0", "20005", R"({"dg_id":"1","st_old":"degraded"})"},
        {"40", "0", "10001", R"({"pd_id":"3","st_old":"say \"hi\" \\ ünï"})"},
        {"20", "0", "10002", R"({"pd_id":"4","st_old":"online"})"},
    };
    EXPECT_EQ(stored, expected);

    std::vector<EventRecord> out;
    ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].id, 1u);
    EXPECT_GE(out[0].epoch, static_cast<uint64_t>(before));
    EXPECT_LE(out[0].epoch, static_cast<uint64_t>(after));
    EXPECT_EQ(out[0].severity, 10u);
    EXPECT_EQ(out[0].event_type, 20005);
    EXPECT_EQ(out[0].keys, (EventKeys{{"dg_id", "1"}, {"st_old", "degraded"}}));
    EXPECT_EQ(out[1].keys.at("st_old"), "say \"hi\" \\ ünï");

    // Bytes that are not UTF-8 cannot go into JSON text as they are: they are
    // stored as replacement characters and the event is kept.
    ASSERT_EQ(db->insert_event(20009, {{"dg_id", "7\xff"}}), 0);
    EXPECT_EQ(rows("SELECT event_keys FROM events_v2 WHERE id = 4;")[0][0],
              "{\"dg_id\":\"7\xef\xbf\xbd\"}");
}

TEST_F(EventDB, ValuesWithSingleQuotesAreStoredAndListedAsTheyAre) {
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db);
    // Text that would end an SQL string literal early if a value were ever
    // pasted into the statement instead of bound to it.
    const EventKeys keys = {{"dg_id", "it's"},
                            {"st_old", "x'); DELETE FROM events_v2; --"},
                            {"o'key", "''"}};
    ASSERT_EQ(db->insert_event(20009, {{"dg_id", "1"}}), 0);
    ASSERT_EQ(db->insert_event(20005, keys), 0) << log_.dump();
    EXPECT_EQ(rows("SELECT event_keys FROM events_v2 WHERE id = 2;"),
              (std::vector<std::vector<std::string>>{
                  {R"({"dg_id":"it's","o'key":"''","st_old":"x'); DELETE FROM events_v2; --"})"}}));
    std::vector<EventRecord> out;
    ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].keys, keys);
    EXPECT_TRUE(log_.has(spdlog::level::info,
                         "Drive Group it's state has transitioned from x'); DELETE FROM "
                         "events_v2; -- to optimal."))
        << log_.dump();
}

TEST_F(EventDB, EventTimeIsTheSteppedSystemTime) {
    sim::Clock::use_virtual(true);
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db);
    // 2001-09-09 01:46:40.25 UTC, then an hour back, as a time service would.
    const auto target = std::chrono::seconds(1'000'000'000) + std::chrono::milliseconds(250);
    sim::win32::step_system_time(target - sim::win32::system_time_since_1970());
    ASSERT_EQ(db->insert_event(20009, {{"dg_id", "1"}}), 0);
    sim::win32::step_system_time(-std::chrono::hours(1));
    ASSERT_EQ(db->insert_event(20009, {{"dg_id", "2"}}), 0);
    EXPECT_EQ(rows("SELECT epoch FROM events_v2 ORDER BY id;"),
              (std::vector<std::vector<std::string>>{{"1000000000"}, {"999996400"}}));
    std::vector<EventRecord> out;
    ASSERT_EQ(db->list_events(999'996'400, 999'996'400, 0, out), 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].keys.at("dg_id"), "2");
}

TEST_F(EventDB, AnUnknownCodeIsRefusedAndNothingIsWritten) {
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db);
    log_.clear();
    // A state without an event code arrives as -1 converted to unsigned.
    EXPECT_EQ(db->insert_event(pd_state_to_event_code(zkapi::PDS_FOREIGN), {{"pd_id", "1"}}), -2);
    EXPECT_EQ(db->insert_event(dg_state_to_event_code(zkapi::DGS_UNKNOWN), {{"dg_id", "1"}}), -2);
    EXPECT_EQ(db->insert_event(20031, {{"dg_id", "1"}}), -2);
    EXPECT_TRUE(log_.has(spdlog::level::err,
                         "Event type 18446744073709551615 not found. Event will NOT be logged."));
    EXPECT_TRUE(
        log_.has(spdlog::level::err, "Event type 20031 not found. Event will NOT be logged."));
    EXPECT_EQ(log_.lines().size(), 3u) << log_.dump();
    EXPECT_EQ(db->count_events(), 0);
}

TEST_F(EventDB, ListingFiltersByInclusiveTimeAndMinimumSeverity) {
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db);
    add_rows({{100, 10}, {200, 20}, {200, 40}, {300, 30}, {400, 50}});
    struct Case {
        uint64_t start, end;
        int32_t severity;
        std::vector<uint64_t> ids;
    } cases[] = {
        {0, UINT64_MAX, 0, {1, 2, 3, 4, 5}},
        {100, 400, 0, {1, 2, 3, 4, 5}},  // both bounds inclusive
        {200, 200, 0, {2, 3}},
        {101, 399, 0, {2, 3, 4}},
        {0, UINT64_MAX, 30, {3, 4, 5}},  // severity at or above the minimum
        {200, 300, 40, {3}},
        {0, UINT64_MAX, 51, {}},
        {300, 200, 0, {}},  // start after end
        {401, UINT64_MAX, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(listed_ids(c.start, c.end, c.severity), c.ids)
            << c.start << ".." << c.end << " severity " << c.severity;
    }
}

TEST_F(EventDB, ListingSkipsARowWhoseKeysCannotBeRead) {
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db);
    add_rows({{100, 10}, {200, 10}, {300, 10}, {400, 10}});
    exec("UPDATE events_v2 SET event_keys = '{\"dg_id\": \"1\"' WHERE id = 2;");
    exec("UPDATE events_v2 SET event_keys = NULL WHERE id = 3;");
    exec("UPDATE events_v2 SET event_keys = '{\"n\": 7, \"o\": {\"a\": \"b\"}}' WHERE id = 4;");
    log_.clear();

    std::vector<EventRecord> out;
    ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, 1u);
    EXPECT_EQ(out[1].id, 4u);
    // Values that are not text list as their JSON text without quotes.
    EXPECT_EQ(out[1].keys, (EventKeys{{"n", "7"}, {"o", "{a:b}"}}));
    EXPECT_EQ(log_.lines().size(), 2u) << log_.dump();
    EXPECT_TRUE(log_.contains("Parse event keys failed: ")) << log_.dump();
    // The listing stays usable afterwards.
    ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
    EXPECT_EQ(out.size(), 2u);
}

// A hand-written row may nest its values without end; the listing reports
// such a row like any other unreadable one instead of running out of stack.
TEST_F(EventDB, ListingSkipsKeysNestedTooDeeply) {
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db);
    add_rows({{100, 10}, {200, 10}, {300, 10}});
    const auto nested = [](size_t depth) {
        return "{\"a\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    exec("UPDATE events_v2 SET event_keys = '" + nested(200000) + "' WHERE id = 2;");
    exec("UPDATE events_v2 SET event_keys = '" + nested(60) + "' WHERE id = 3;");
    log_.clear();

    std::vector<EventRecord> out;
    ASSERT_EQ(db->list_events(0, UINT64_MAX, 0, out), 0);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].id, 1u);
    EXPECT_EQ(out[1].id, 3u);
    EXPECT_EQ(out[1].keys.at("a"), std::string(60, '[') + std::string(60, ']'));
    EXPECT_TRUE(log_.has(spdlog::level::err,
                         "Parse event keys failed: event keys nest deeper than 64 levels"))
        << log_.dump();
}

TEST_F(EventDB, PurgeKeepsTheNewestRowsAfterTheAgeCut) {
    // Epochs with ties: ids 1..6 have epochs 100, 300, 200, 300, 100, 400.
    const std::vector<std::pair<int64_t, int>> fixture = {{100, 10}, {300, 10}, {200, 10},
                                                          {300, 10}, {100, 10}, {400, 10}};
    struct Case {
        int64_t epoch;
        int32_t entries;
        std::vector<std::string> kept;
    } cases[] = {
        {0, 0, {}},
        {250, 0, {}},
        {0, -1, {"1", "2", "3", "4", "5", "6"}},
        {0, 6, {"1", "2", "3", "4", "5", "6"}},
        {0, 3, {"2", "4", "6"}},
        {0, 2, {"4", "6"}},  // equal epochs: the higher id is newer
        {0, 5, {"2", "3", "4", "5", "6"}},
        {200, -1, {"2", "3", "4", "6"}},  // "older than" is strict
        {300, 1, {"6"}},
        {-5, 4, {"2", "3", "4", "6"}},  // no age cut for a negative epoch
        {500, 10, {}},
    };
    for (const auto& c : cases) {
        db.reset();
        ZelkoEventDB::reset_instance();
        close_raw();
        std::filesystem::remove(db_file());
        db = ZelkoEventDB::get_instance();
        ASSERT_TRUE(db);
        add_rows(fixture);
        EXPECT_EQ(db->purge_events(c.epoch, c.entries), 0);
        EXPECT_EQ(stored_ids(), c.kept) << "epoch " << c.epoch << " entries " << c.entries;
    }
}

TEST_F(EventDB, PurgeWithANegativeCountKeepsTheNewestThousand) {
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db);
    std::vector<std::pair<int64_t, int>> many;
    for (int i = 0; i < 1005; ++i) {
        many.emplace_back(1000 + i / 2, 10);
    }
    add_rows(many);
    EXPECT_EQ(db->count_events(), 1005);
    ASSERT_EQ(db->purge_events(0, -1), 0);
    EXPECT_EQ(db->count_events(), 1000);
    EXPECT_EQ(rows("SELECT min(id), max(id) FROM events_v2;")[0],
              (std::vector<std::string>{"6", "1005"}));
}

TEST_F(EventDB, StartUpFailuresLeaveNoInstanceAndAreTriedAgain) {
    // No conf folder: the file cannot be created.
    std::filesystem::remove_all(install_dir() / "conf");
    EXPECT_FALSE(ZelkoEventDB::get_instance());
    EXPECT_TRUE(log_.has(spdlog::level::err, "Failed to open event database: 14")) << log_.dump();

    // A file that is not a database.
    std::filesystem::create_directories(install_dir() / "conf");
    std::ofstream(db_file(), std::ios::binary) << std::string(4096, 'x');
    log_.clear();
    EXPECT_FALSE(ZelkoEventDB::get_instance());
    EXPECT_TRUE(log_.has(spdlog::level::err, "Table check failed: file is not a database"))
        << log_.dump();

    // The path of the database cannot be resolved.
    std::filesystem::remove(db_file());
    sim::Faults::fail_call("GetHostFilePathA", 1, 5);
    log_.clear();
    EXPECT_FALSE(ZelkoEventDB::get_instance());
    EXPECT_TRUE(log_.has(spdlog::level::err, "Failed to open event database: 14")) << log_.dump();
    EXPECT_FALSE(std::filesystem::exists(db_file()));

    // A broken catalogue.
    write_catalogue("{");
    log_.clear();
    EXPECT_FALSE(ZelkoEventDB::get_instance());
    EXPECT_TRUE(log_.contains("Parsing L10N json file failed: ")) << log_.dump();

    std::filesystem::remove(install_dir() / "l10n/en-us.json");
    db = ZelkoEventDB::get_instance();
    EXPECT_TRUE(db) << log_.dump();
}

TEST_F(EventDB, StatementFailuresAnswerTheNegatedSQLiteCode) {
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db);
    exec("DROP TABLE events_v2;");
    log_.clear();

    // The message is logged before the row is written.
    EXPECT_EQ(db->insert_event(20009, {{"dg_id", "2"}}), -SQLITE_ERROR);
    EXPECT_TRUE(log_.has(spdlog::level::info, "Drive Group 2 has been successfully created."));
    EXPECT_TRUE(log_.has(spdlog::level::err, "Failed to insert event: no such table: events_v2"))
        << log_.dump();

    std::vector<EventRecord> out(3);
    EXPECT_EQ(db->list_events(0, UINT64_MAX, 0, out), -SQLITE_ERROR);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log_.has(spdlog::level::err, "Failed to list events: no such table: events_v2"));

    log_.clear();
    EXPECT_EQ(db->count_events(), -SQLITE_ERROR);
    EXPECT_TRUE(log_.has(spdlog::level::err, "Failed to purge events: no such table: events_v2"));

    for (int64_t epoch : {0, 100}) {
        log_.clear();
        EXPECT_EQ(db->purge_events(epoch, 5), -SQLITE_ERROR);
        EXPECT_TRUE(
            log_.has(spdlog::level::err, "Failed to purge events: no such table: events_v2"))
            << log_.dump();
    }
}

TEST_F(EventDB, TheShutdownStepDropsTheInstanceButNotItsHolders) {
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db);
    EXPECT_EQ(g_shutdown_cleaner->size(), 1u);
    g_shutdown_cleaner->run_all();
    // The holder still works; a new call builds a fresh instance.
    EXPECT_EQ(db->insert_event(20009, {{"dg_id", "1"}}), 0);
    auto fresh = ZelkoEventDB::get_instance();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, db);
    EXPECT_EQ(fresh->count_events(), 1);
    EXPECT_EQ(g_shutdown_cleaner->size(), 1u);
}

TEST_F(EventDB, EventsFromManyThreadsAreAllKept) {
    db = ZelkoEventDB::get_instance();
    ASSERT_TRUE(db);
    spdlog::set_level(spdlog::level::warn);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                failures += db->insert_event(20009, {{"dg_id", std::to_string(t)}}) != 0;
                std::vector<EventRecord> out;
                failures += db->list_events(0, UINT64_MAX, 0, out) != 0;
                failures += db->count_events() < 0;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(db->count_events(), 100);
}

}  // namespace
