// The event keys of stored events as the event log lists them: the JSON text
// of column event_keys of a row of conf\event.db, which any program can write.
// The first input byte chooses how the value is stored (text, blob, null or
// a number), the rest is the value.
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "sim/common/root.h"
#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/platform/install_paths.h"
#include "zelkoserver/state/event_db.h"

namespace {

std::shared_ptr<ZelkoEventDB> g_log;
sqlite3* g_writer = nullptr;

void prepare() {
    const auto root = zelko::fuzz::prepare_process();
    std::filesystem::create_directories(root / "c/Program Files/OrvexRAID/conf");
    g_shutdown_cleaner = new ShutdownCleaner;
    g_log = ZelkoEventDB::get_instance();
    const auto file = sim::host_path(get_event_db_path());
    if (!g_log || !file || sqlite3_open(file->c_str(), &g_writer) != SQLITE_OK) {
        throw std::runtime_error("the event database cannot be opened");
    }
    // Rows are written and deleted for every input; nothing needs to survive
    // a power loss here.
    sqlite3_exec(g_writer, "PRAGMA synchronous=OFF;", nullptr, nullptr, nullptr);
}

enum Storage : uint8_t { kText, kBlob, kNull, kNumber };

}  // namespace

namespace zelko::fuzz {

std::vector<Seed> seeds() {
    return {
        {"keys", std::string(1, kText) + R"({"dg_id":"1","pd_id":"3","st_old":"online"})"},
        {"hand-written", std::string(1, kText) + R"({"n":5,"nested":{"a":[1,2.5,null,true]},"s":"x\"y"})"},
        {"blob", std::string(1, kBlob) + R"({"dg_id":"2"})"},
        {"null", std::string(1, kNull)},
    };
}

}  // namespace zelko::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (prepare(), true);
    (void)ready;
    zelko::fuzz::InputReader in(data, size);
    const uint8_t storage = in.u8() % 4;
    const std::string value = in.rest();

    sqlite3_exec(g_writer, "DELETE FROM events_v2;", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(g_writer,
                       "INSERT INTO events_v2 (epoch, severity, message_version, event_type, "
                       "event_keys) VALUES (100, 10, 0, 20035, ?);",
                       -1, &insert, nullptr);
    switch (storage) {
        case kText:
            sqlite3_bind_text(insert, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            break;
        case kBlob:
            sqlite3_bind_blob(insert, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            break;
        case kNull:
            sqlite3_bind_null(insert, 1);
            break;
        default:
            sqlite3_bind_double(insert, 1, value.size() * 0.5);
            break;
    }
    sqlite3_step(insert);
    sqlite3_finalize(insert);

    std::vector<EventRecord> events;
    g_log->list_events(0, ~0ULL, 0, events);
    const auto& types = g_log->event_types();
    for (const auto& event : events) {
        const auto it = types.find(static_cast<uint64_t>(event.event_type));
        if (it != types.end()) {
            (void)render_event_message(it->second.message, event.keys);
        }
    }
    return 0;
}
