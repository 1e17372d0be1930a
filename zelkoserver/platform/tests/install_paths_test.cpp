#include "zelkoserver/platform/install_paths.h"
#include "zelkoserver/platform/file_io.h"

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/win32/settings.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"

namespace {

TEST(InstallPaths, EveryGetterIsBelowTheInstallFolder) {
    struct Case {
        std::string (*get)();
        const char* path;
    } cases[] = {
        {get_config_path, "C:\\Program Files\\OrvexRAID\\conf\\zelko.conf"},
        {get_server_conf_path, "C:\\Program Files\\OrvexRAID\\conf\\zelkoserver.conf"},
        {get_event_db_path, "C:\\Program Files\\OrvexRAID\\conf\\event.db"},
        {get_logs_dir, "C:\\Program Files\\OrvexRAID\\logs\\"},
        {get_server_log_path, "C:\\Program Files\\OrvexRAID\\logs\\zelko_server.log"},
        {get_stdout_log_path, "C:\\Program Files\\OrvexRAID\\logs\\zelko_server.stdout.log"},
        {get_led_conf_dir, "C:\\Program Files\\OrvexRAID\\led_conf\\"},
        {get_led_vendor_path, "C:\\Program Files\\OrvexRAID\\led_conf\\vendor.yaml"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.get(), c.path);
    }
    sim::win32::set_program_files_folder("D:\\Apps");
    EXPECT_EQ(get_config_path(), "D:\\Apps\\OrvexRAID\\conf\\zelko.conf");
    sim::win32::reset_settings();
}

TEST(InstallPaths, AFailedFolderQueryGivesNoPath) {
    zelko::testing::TempRoot root;
    zelko::testing::LogCapture log;
    sim::Faults::fail_call("SHGetSpecialFolderPathA", 1, 5);
    EXPECT_EQ(get_config_path(), "");
    EXPECT_TRUE(log.contains("Program Files")) << log.dump();
    // An empty path opens nothing: the caller sees a failure, not a stray file.
    EXPECT_LT(write_file(get_config_path(), "x"), 0);
    EXPECT_EQ(get_config_path(), "C:\\Program Files\\OrvexRAID\\conf\\zelko.conf");
}

TEST(InstallPaths, TheSimulatedFolderLivesBelowTheRoot) {
    zelko::testing::TempRoot root;
    std::filesystem::create_directories(root.path() / "c/Program Files/OrvexRAID/conf");
    ASSERT_EQ(write_file(get_config_path(), "cfg"), 0);
    EXPECT_TRUE(std::filesystem::exists(root.path() / "c/Program Files/OrvexRAID/conf/zelko.conf"));
}

}  // namespace
