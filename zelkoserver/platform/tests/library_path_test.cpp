#include "zelkoserver/platform/library_path.h"

#include <string>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"
#include "zelkoserver/platform/install_paths.h"

namespace {

TEST(LibraryPath, NamesTheFileBelowTheRoot) {
    zelko::testing::TempRoot root;
    const auto install = root.path() / "c/Program Files/OrvexRAID";
    EXPECT_EQ(library_file_path(get_event_db_path()), (install / "conf/event.db").string());
    EXPECT_EQ(library_file_path(get_event_catalogue_path()),
              (install / "l10n/en-us.json").string());
    // A path longer than the first guess of its length.
    const std::string deep = "C:\\" + std::string(300, 'd') + "\\event.db";
    EXPECT_EQ(library_file_path(deep),
              (root.path() / "c" / std::string(300, 'd') / "event.db").string());
}

TEST(LibraryPath, PathsThatNameNoFileGiveNothing) {
    zelko::testing::TempRoot root;
    zelko::testing::LogCapture log;
    EXPECT_EQ(library_file_path(""), "");
    EXPECT_EQ(library_file_path("\\\\.\\PhysicalDrive0"), "");
    EXPECT_EQ(library_file_path("C:\\..\\..\\etc\\passwd"), "");
    sim::Faults::fail_call("GetHostFilePathA", 1, 5);
    EXPECT_EQ(library_file_path(get_event_db_path()), "");
    EXPECT_TRUE(
        log.has(spdlog::level::err,
                "Failed to resolve file path C:\\Program Files\\OrvexRAID\\conf\\event.db: 5"))
        << log.dump();
}

}  // namespace
