// Inserting and listing events of the event log, 1000 at a time, on a
// database in a temporary install folder. Run: build/.../bench/event_db_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "sim/common/root.h"
#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/state/event_db.h"

namespace {

constexpr int kEvents = 1000;

// A fresh install folder with an empty event database for one benchmark.
class EventLog {
  public:
    // The order matters: the root is redirected to the temporary folder, the conf folder created
    // and the cleaner published before the database is asked for, so all three are in place when
    // it opens.
    EventLog() {
        std::string folder =
            (std::filesystem::temp_directory_path() / "zelko-bench-XXXXXX").string();
        // mkdtemp replaces the six X characters inside the string's own buffer, so folder holds
        // the real path afterwards.
        if (mkdtemp(folder.data()) == nullptr) {
            throw std::runtime_error("cannot create a temporary folder");
        }
        root_ = folder;
        sim::set_root_dir(root_);
        std::filesystem::create_directories(root_ / "c/Program Files/OrvexRAID/conf");
        g_shutdown_cleaner = &cleaner_;
        // The messages of the events would otherwise dominate the figures.
        spdlog::set_level(spdlog::level::off);
        db = ZelkoEventDB::get_instance();
        if (!db) {
            throw std::runtime_error("cannot open the event log");
        }
    }
    ~EventLog() {
        // This object's reference goes first, then the cleaner runs while the global still points
        // at it. The folder is deleted last, and the error_code overload keeps a failed deletion
        // from throwing out of the destructor.
        db.reset();
        cleaner_.run_all();
        g_shutdown_cleaner = nullptr;
        sim::reset_root_dir();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    void insert(int count) {
        for (int i = 0; i < count; ++i) {
            // The group id cycles through "0" to "3", so 1000 events give each of the four ids 250
            // entries.
            db->insert_event(20005, {{"dg_id", std::to_string(i % 4)}, {"st_old", "degraded"}});
        }
    }

    std::shared_ptr<ZelkoEventDB> db;

  private:
    std::filesystem::path root_;
    ShutdownCleaner cleaner_;
};

void BM_InsertEvents(benchmark::State& state) {
    EventLog log;
    for (auto _ : state) {
        log.insert(kEvents);
        // The purge runs with the clock stopped, so only the inserts count towards the time.
        state.PauseTiming();
        log.db->purge_events(0, 0);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_InsertEvents)->Unit(benchmark::kMillisecond);

void BM_ListEvents(benchmark::State& state) {
    EventLog log;
    log.insert(kEvents);
    std::vector<EventRecord> out;
    for (auto _ : state) {
        log.db->list_events(0, UINT64_MAX, 0, out);
        benchmark::DoNotOptimize(out.data());
    }
    // The vector is reused without being cleared here, so the size matches only if the last
    // listing left exactly 1000 records in it, neither fewer nor piled up over passes.
    if (out.size() != kEvents) {
        state.SkipWithError("the listing missed events");
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ListEvents)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
