#include "zelkoserver/state/event_db.h"

#include <sqlite3.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "zelkoserver/base/process_singleton.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/install_paths.h"
#include "zelkoserver/platform/library_path.h"
#include "zelkoserver/platform/outside_text.h"

namespace {

using nlohmann::json;

constexpr const char* kTable = "events_v2";

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS events_v2 (  id          INTEGER PRIMARY KEY AUTOINCREMENT,  "
    "epoch       INTEGER UNSIGNED NOT NULL,  severity    INTEGER UNSIGNED NOT NULL,  "
    "message_version     INTEGER UNSIGNED NOT NULL,  event_type  INTEGER UNSIGNED NOT NULL,  "
    "event_keys  TEXT);";

ProcessSingleton<ZelkoEventDB> g_event_db;

// The system time in whole seconds since 1970-01-01 00:00 UTC: the time an
// event is stored with, from the same clock as the configuration's times.
int64_t event_epoch_now() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return (ticks - 116444736000000000LL) / 10'000'000LL;
}

// The deepest nesting of values that the listing reads back from a row.
constexpr int kMaxKeyDepth = 64;

// Holds the connection's own mutex, so that a statement's error text is read
// before another thread's statement replaces it.
class ConnectionLock {
  public:
    explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) {
        sqlite3_mutex_enter(mutex_);
    }
    ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
    ConnectionLock(const ConnectionLock&) = delete;
    ConnectionLock& operator=(const ConnectionLock&) = delete;

  private:
    sqlite3_mutex* mutex_;
};

// One prepared statement, finalized when it goes out of scope.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // SQLITE_OK once prepared, else the failure of the preparation.
    int prepared() const { return rc_; }
    sqlite3_stmt* get() const { return stmt_; }
    const char* error() const { return sqlite3_errmsg(db_); }

    void bind_int64(int index, int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
    // SQLite keeps signed 64-bit integers. A larger number is bound the way
    // SQLite reads such a number written in the statement text: as a real.
    void bind_u64(int index, uint64_t value) {
        if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            sqlite3_bind_int64(stmt_, index, static_cast<int64_t>(value));
        } else {
            sqlite3_bind_double(stmt_, index, static_cast<double>(value));
        }
    }
    void bind_text(int index, const std::string& text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }

    // Runs a statement that answers no rows: SQLITE_DONE on success.
    int run() { return sqlite3_step(stmt_); }
    // Makes the statement ready to run again with new values.
    void reset() { sqlite3_reset(stmt_); }

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

// Runs a statement without values or rows; answers SQLITE_OK or the failure.
int run_plain(sqlite3* db, const char* sql) {
    Statement statement(db, sql);
    if (statement.prepared() != SQLITE_OK) {
        return statement.prepared();
    }
    const int rc = statement.run();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Answers the single number of a statement such as "SELECT count(*) ...";
// `rc` is SQLITE_OK, or the failure (the number is then 0).
int64_t count_of(sqlite3* db, const char* sql, int& rc) {
    Statement statement(db, sql);
    rc = statement.prepared();
    if (rc != SQLITE_OK) {
        return 0;
    }
    rc = sqlite3_step(statement.get());
    if (rc != SQLITE_ROW) {
        return 0;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    rc = SQLITE_OK;
    return text == nullptr ? 0 : std::strtoll(text, nullptr, 0);
}

const char* column_text(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text == nullptr ? "" : text;
}

// Number conversions of listed columns: the base comes from the text (decimal,
// "0x" hexadecimal, leading 0 octal), what follows the number is ignored, and
// text without a number gives 0.
uint64_t to_u64(const char* text) {
    return std::strtoull(text, nullptr, 0);
}

uint32_t to_u32(const char* text) {
    const unsigned long long value = std::strtoull(text, nullptr, 0);
    const char* first = text;
    while (*first == ' ' || (*first >= '\t' && *first <= '\r')) {
        ++first;
    }
    // A 32-bit conversion saturates where the 64-bit one does not.
    if (*first != '-' && value > std::numeric_limits<uint32_t>::max()) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(value);
}

int32_t to_i32(const char* text) {
    const long long value = std::strtoll(text, nullptr, 0);
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// Compact JSON; text that is not valid UTF-8 is stored with replacement
// characters instead of failing the event.
std::string compact(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void log_at_severity(int32_t severity, const std::string& line) {
    switch (severity) {
        case 10:
            spdlog::info("{}", line);
            break;
        case 20:
            spdlog::warn("{}", line);
            break;
        case 30:
        case 40:
        case 50:
            spdlog::error("{}", line);
            break;
        default:
            spdlog::debug("{}", line);
            break;
    }
}

// Copies the rows of the legacy table "events". Each becomes an event of code
// 0 and message version 0 whose keys are component_type, component_id and
// detail, written in this order as "{"name": "value", ...}". The values are
// JSON-escaped, so a quote or backslash in a legacy value survives; a NULL
// value becomes empty text.
int migrate_legacy_rows(sqlite3* db) {
    Statement select(db,
                     "SELECT epoch, severity, component_type, component_id, detail FROM events;");
    if (select.prepared() != SQLITE_OK) {
        spdlog::error("Failed to migrate data: {}", select.error());
        return -1;
    }
    Statement insert(db,
                     "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                     "event_keys) VALUES (?, ?, 0, 0, ?);");
    if (insert.prepared() != SQLITE_OK) {
        spdlog::error("Failed to migrate data: {}", insert.error());
        return -1;
    }
    int rc;
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        // Epoch and severity keep their stored value (the column's type turns
        // a number written as text into a number, as before). A NULL becomes
        // 0, the number that its empty text reads as: stored as text it would
        // sort after every number and drop out of every time-bounded listing.
        for (int column = 0; column < 2; ++column) {
            if (sqlite3_column_type(select.get(), column) == SQLITE_NULL) {
                insert.bind_int64(column + 1, 0);
            } else {
                sqlite3_bind_value(insert.get(), column + 1,
                                   sqlite3_column_value(select.get(), column));
            }
        }
        const std::string keys =
            "{\"component_type\": " + compact(json(column_text(select.get(), 2))) +
            ", \"component_id\": " + compact(json(column_text(select.get(), 3))) +
            ", \"detail\": " + compact(json(column_text(select.get(), 4))) + "}";
        insert.bind_text(3, keys);
        if (insert.run() != SQLITE_DONE) {
            spdlog::error("Failed to migrate event: {}", insert.error());
            spdlog::error("Failed to migrate data: {}", insert.error());
            return -1;
        }
        insert.reset();
    }
    if (rc != SQLITE_DONE) {
        spdlog::error("Failed to migrate data: {}", select.error());
        return -1;
    }
    return 0;
}

// Creates events_v2 and copies the legacy rows into it in one transaction:
// after a failure nothing of it stays, so the next start tries again and no
// legacy row is skipped for good. Answers 0 or -1.
int create_table(sqlite3* db) {
    spdlog::info("Creating new {} table ...", kTable);
    int rc = run_plain(db, "BEGIN IMMEDIATE;");
    if (rc == SQLITE_OK) {
        rc = run_plain(db, kCreateTable);
    }
    if (rc != SQLITE_OK) {
        std::printf("Failed to create events_v2 table: %s", sqlite3_errmsg(db));
        std::fflush(stdout);
        run_plain(db, "ROLLBACK;");
        return -1;
    }
    spdlog::info("Created new {} table", kTable);

    const int64_t legacy = count_of(
        db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='events';", rc);
    if (rc != SQLITE_OK) {
        spdlog::error("Failed to check the existence of 'events' table: {}", sqlite3_errmsg(db));
        run_plain(db, "ROLLBACK;");
        return -1;
    }
    if (legacy == 0) {
        spdlog::debug("No legacy table 'events' found");
    } else {
        spdlog::info("Migrating data from table events ...");
        if (migrate_legacy_rows(db) != 0) {
            run_plain(db, "ROLLBACK;");
            return -1;
        }
    }
    if (run_plain(db, "COMMIT;") != SQLITE_OK) {
        spdlog::error("Failed to create events_v2 table: {}", sqlite3_errmsg(db));
        run_plain(db, "ROLLBACK;");
        return -1;
    }
    if (legacy != 0) {
        spdlog::info("Migration completed");
    }
    return 0;
}

// Opens the database and makes events_v2 ready; null on failure (logged).
sqlite3* open_database() {
    const std::string path = library_file_path(get_event_db_path());
    sqlite3* db = nullptr;
    // An empty name would open a private temporary database, so a path that
    // names no file is a failed open.
    const int rc = path.empty() ? SQLITE_CANTOPEN : sqlite3_open(path.c_str(), &db);
    if (rc != SQLITE_OK) {
        spdlog::error("Failed to open event database: {}", rc);
        sqlite3_close(db);  // a failed open may still hand back a handle
        return nullptr;
    }
    int check = SQLITE_OK;
    const int64_t tables = count_of(
        db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='events_v2';", check);
    if (check != SQLITE_OK) {
        spdlog::error("Table check failed: {}", sqlite3_errmsg(db));
        sqlite3_close(db);
        return nullptr;
    }
    if (tables == 0 && create_table(db) < 0) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// The listed keys of one row: a string value as it is stored; any other
// value (a number, a nested object of a hand-written row) as its compact JSON
// text without double quotes. Answers false for text that is not a JSON object.
bool parse_keys(const char* text, EventKeys& keys, std::string& error) {
    // Writing a nested value back as text recurses once per level, so a
    // hand-written row that nests without end would exhaust the stack; keys
    // the log writes are never nested at all.
    const json::parser_callback_t bounded = [](int depth, json::parse_event_t, json&) {
        if (depth > kMaxKeyDepth) {
            throw std::runtime_error("event keys nest deeper than " + std::to_string(kMaxKeyDepth) +
                                     " levels");
        }
        return true;
    };
    try {
        const json object = json::parse(text, bounded);
        if (!object.is_object()) {
            error = "event keys are not a JSON object";
            return false;
        }
        for (const auto& [name, value] : object.items()) {
            if (value.is_string()) {
                keys[name] = value.get<std::string>();
            } else {
                std::string flat = compact(value);
                std::erase(flat, '"');
                keys[name] = std::move(flat);
            }
        }
    } catch (const std::exception& failure) {
        error = failure.what();
        return false;
    }
    return true;
}

}  // namespace

ZelkoEventDB::ZelkoEventDB(sqlite3* db, EventTypeMap event_types, EventCatalogueMap catalogue)
    : db_(db), event_types_(std::move(event_types)), catalogue_(std::move(catalogue)) {}

ZelkoEventDB::~ZelkoEventDB() {
    if (db_ != nullptr) {
        sqlite3_close(db_);
    }
}

std::shared_ptr<ZelkoEventDB> ZelkoEventDB::get_instance() {
    return g_event_db.get([]() -> std::shared_ptr<ZelkoEventDB> {
        sqlite3* db = open_database();
        if (db == nullptr) {
            return nullptr;
        }
        EventTypeMap event_types;
        EventCatalogueMap catalogue;
        if (!load_event_catalogue(event_types, catalogue)) {
            sqlite3_close(db);
            return nullptr;
        }
        return std::shared_ptr<ZelkoEventDB>(
            new ZelkoEventDB(db, std::move(event_types), std::move(catalogue)));
    });
}

void ZelkoEventDB::reset_instance() {
    // The connection closes here unless a caller still holds the instance.
    g_event_db.release();
}

int ZelkoEventDB::insert_event(uint64_t code, const EventKeys& given) {
    // A value may carry a client's text: stored and shown bounded, like
    // every other text from outside.
    EventKeys keys;
    for (const auto& [name, value] : given) {
        keys.emplace(name, bounded_text(value, kEventTextLimit));
    }
    json object = json::object();
    for (const auto& [name, value] : keys) {
        object[name] = value;
    }
    const auto type = event_types_.find(code);
    if (type == event_types_.end()) {
        spdlog::error("Event type {} not found. Event will NOT be logged.", code);
        return kErrNotFound;
    }
    log_at_severity(type->second.severity, render_event_message(type->second.message, keys));

    const std::string text = compact(object);
    const int64_t now = event_epoch_now();
    ConnectionLock lock(db_);
    Statement insert(db_,
                     "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                     "event_keys)VALUES (?, ?, ?, ?, ?);");
    int rc = insert.prepared();
    if (rc == SQLITE_OK) {
        insert.bind_int64(1, now);
        insert.bind_int64(2, type->second.severity);
        insert.bind_u64(3, type->second.message_version);
        insert.bind_u64(4, code);
        insert.bind_text(5, text);
        rc = insert.run();
    }
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        spdlog::error("Failed to insert event: {}", insert.error());
        return -rc;
    }
    return 0;
}

int ZelkoEventDB::list_events(uint64_t start, uint64_t end, int32_t min_severity,
                              std::vector<EventRecord>& out) {
    out.clear();
    ConnectionLock lock(db_);
    Statement select(db_, "SELECT * FROM events_v2 WHERE severity >= ? AND epoch BETWEEN ? AND ?;");
    int rc = select.prepared();
    if (rc == SQLITE_OK) {
        select.bind_int64(1, min_severity);
        select.bind_u64(2, start);
        select.bind_u64(3, end);
        while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
            sqlite3_stmt* row = select.get();
            EventRecord record;
            record.id = to_u64(column_text(row, 0));
            record.epoch = to_u64(column_text(row, 1));
            record.severity = to_u32(column_text(row, 2));
            record.message_version = to_u32(column_text(row, 3));
            record.event_type = to_i32(column_text(row, 4));
            std::string error;
            // One damaged row must not hide every other event from the
            // listing: it is reported and left out.
            if (!parse_keys(column_text(row, 5), record.keys, error)) {
                spdlog::error("Parse event keys failed: {}", error);
                continue;
            }
            out.push_back(std::move(record));
        }
    }
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        spdlog::error("Failed to list events: {}", select.error());
        return -rc;
    }
    return 0;
}

int ZelkoEventDB::count_events() {
    ConnectionLock lock(db_);
    int rc = SQLITE_OK;
    const int64_t count = count_of(db_, "SELECT COUNT(*) FROM events_v2;", rc);
    if (rc != SQLITE_OK) {
        spdlog::error("Failed to purge events: {}", sqlite3_errmsg(db_));
        return -rc;
    }
    return static_cast<int>(count);
}

int ZelkoEventDB::purge_events(int64_t epoch, int32_t entries) {
    const int64_t keep = entries < 0 ? 1000 : entries;
    ConnectionLock lock(db_);
    // Both deletions in one transaction: a purge that fails part-way keeps
    // every event, rather than answering a failure with the older events
    // already gone.
    int rc = run_plain(db_, "BEGIN IMMEDIATE;");
    const bool in_transaction = rc == SQLITE_OK;
    if (rc == SQLITE_OK && epoch > 0) {
        Statement by_age(db_, "DELETE FROM events_v2 WHERE epoch < ?;");
        rc = by_age.prepared();
        if (rc == SQLITE_OK) {
            by_age.bind_int64(1, epoch);
            rc = by_age.run();
            rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        }
    }
    if (rc == SQLITE_OK) {
        Statement by_count(db_, keep == 0
                                    ? "DELETE FROM events_v2;"
                                    : "DELETE FROM events_v2 WHERE id NOT IN (SELECT id "
                                      "FROM events_v2 ORDER BY epoch DESC, id DESC LIMIT ?);");
        rc = by_count.prepared();
        if (rc == SQLITE_OK) {
            if (keep != 0) {
                by_count.bind_int64(1, keep);
            }
            rc = by_count.run();
            rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
        }
    }
    if (rc == SQLITE_OK) {
        rc = run_plain(db_, "COMMIT;");
    }
    if (rc != SQLITE_OK) {
        spdlog::error("Failed to purge events: {}", sqlite3_errmsg(db_));
        if (in_transaction) {
            run_plain(db_, "ROLLBACK;");
        }
        return -rc;
    }
    return 0;
}
