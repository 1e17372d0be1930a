#pragma once
// A simulated install folder with its conf folder, the process-wide objects
// that the process entry would create, a log capture, and a second, raw
// connection to the event database for building fixtures and reading what
// was stored.
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_root.h"
#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/state/event_db.h"

namespace zelko::testing {

class EventFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        g_shutdown_cleaner = cleaner_.get();
        std::filesystem::create_directories(install_dir() / "conf");
    }

    void TearDown() override {
        close_raw();
        g_shutdown_cleaner = nullptr;
        cleaner_.reset();  // runs the reset steps of the singletons
        ZelkoEventDB::reset_instance();
    }

    std::filesystem::path install_dir() const { return root_.path() / "c/Program Files/OrvexRAID"; }
    std::filesystem::path db_file() const { return install_dir() / "conf/event.db"; }

    void write_catalogue(const std::string& text) {
        std::filesystem::create_directories(install_dir() / "l10n");
        std::ofstream(install_dir() / "l10n/en-us.json", std::ios::binary) << text;
    }

    sqlite3* raw() {
        if (raw_ == nullptr) {
            EXPECT_EQ(sqlite3_open(db_file().c_str(), &raw_), SQLITE_OK);
        }
        return raw_;
    }
    void close_raw() {
        sqlite3_close(raw_);
        raw_ = nullptr;
    }
    void exec(const std::string& sql) {
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(raw(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error != nullptr ? error : "") << " in " << sql;
    }
    // Every row of `sql`, each column as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(raw(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
            << sqlite3_errmsg(raw());
        while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                row.emplace_back(text == nullptr ? "NULL" : text);
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        return out;
    }

    TempRoot root_;
    LogCapture log_;

  private:
    std::unique_ptr<ShutdownCleaner> cleaner_ = std::make_unique<ShutdownCleaner>();
    sqlite3* raw_ = nullptr;
};

}  // namespace zelko::testing
