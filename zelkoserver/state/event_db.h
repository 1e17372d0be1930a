#pragma once
// The event log: every event is written to the program log with its rendered
// message and kept as one row of table "events_v2" in conf\event.db, where the
// management API lists and purges it and the worker thread keeps the table at
// its newest 1000 rows.
//
// Table events_v2: id (row number, ascending, never reused), epoch (seconds
// since 1970 UTC), severity (10 info ... 50 fatal), message_version (catalogue
// message version), event_type (event code), event_keys (the EventKeys as a
// compact JSON object of strings, keys ascending). Rows of the legacy table
// "events" are copied into it once, when events_v2 is created.
//
// Every statement that carries a value is prepared and bound; each call holds
// the connection's own mutex for its whole use of the connection, so the
// error text it logs is the one of its own statement.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zelkoserver/state/event_catalogue.h"

struct sqlite3;

// One stored event as listed.
struct EventRecord {
    uint64_t id = 0;
    uint64_t epoch = 0;
    uint32_t severity = 0;
    uint64_t message_version = 0;
    int64_t event_type = 0;
    EventKeys keys;
};

class ZelkoEventDB {
  public:
    // The process-wide event log, opened (and the catalogue loaded) on first
    // use under the instance's own mutex; empty when the database or
    // the catalogue cannot be made ready. A failed call leaves nothing behind.
    static std::shared_ptr<ZelkoEventDB> get_instance();
    // Drops the process-wide instance (the shutdown step); holders keep theirs
    // until they let go.
    static void reset_instance();

    ~ZelkoEventDB();
    ZelkoEventDB(const ZelkoEventDB&) = delete;
    ZelkoEventDB& operator=(const ZelkoEventDB&) = delete;

    // Logs the event's message at its severity's level and stores the event.
    // 0; -2 for a code the catalogue does not know (nothing logged or
    // stored); otherwise the negated SQLite result code.
    int insert_event(uint64_t code, const EventKeys& keys);
    // The events with start <= epoch <= end and severity >= min_severity, in
    // ascending id order. 0 or the negated SQLite result code; `out` is
    // emptied first and holds the rows read before a failure.
    int list_events(uint64_t start, uint64_t end, int32_t min_severity,
                    std::vector<EventRecord>& out);
    // The number of stored events, or the negated SQLite result code.
    int count_events();
    // Deletes the events older than `epoch` (when epoch > 0), then keeps the
    // newest `entries` (by epoch, ties by higher id; negative means 1000).
    // 0 or the negated SQLite result code.
    int purge_events(int64_t epoch, int32_t entries);

    // The catalogue by event key, as served to management clients.
    const EventCatalogueMap& catalogue() const { return catalogue_; }
    const EventTypeMap& event_types() const { return event_types_; }

  private:
    ZelkoEventDB(sqlite3* db, EventTypeMap event_types, EventCatalogueMap catalogue);

    sqlite3* db_;
    EventTypeMap event_types_;
    EventCatalogueMap catalogue_;
};
