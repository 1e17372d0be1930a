#include "sim/common/root.h"

#include <gtest/gtest.h>

namespace {

TEST(Root, WindowsPathsMapBelowTheRoot) {
    sim::set_root_dir("/tmp/zr");
    struct Case {
        const char* windows;
        const char* host;  // empty: no file path
    } cases[] = {
        {"C:\\Program Files\\OrvexRAID\\conf\\zelko.conf",
         "/tmp/zr/c/Program Files/OrvexRAID/conf/zelko.conf"},
        {"c:/Windows/System32/kernel32.dll", "/tmp/zr/c/Windows/System32/kernel32.dll"},
        {"D:\\data\\", "/tmp/zr/d/data/"},
        {"\\Windows\\INF", "/tmp/zr/c/Windows/INF"},
        {"l10n/en-us.json", "/tmp/zr/c/Program Files/OrvexRAID/l10n/en-us.json"},
        {"\\\\?\\C:\\x\\y", "/tmp/zr/c/x/y"},
        {"C:\\a\\..\\b\\.\\c", "/tmp/zr/c/b/c"},
        {"C:\\..\\..\\etc\\passwd", ""},
        {"\\\\.\\PhysicalDrive0", ""},
        {"\\\\?\\pci#ven_1234&dev_5678#0#{guid}", ""},
    };
    for (const auto& c : cases) {
        auto got = sim::host_path(c.windows);
        if (*c.host == '\0') {
            EXPECT_FALSE(got.has_value()) << c.windows;
        } else {
            ASSERT_TRUE(got.has_value()) << c.windows;
            EXPECT_EQ(got->string(), c.host) << c.windows;
        }
    }
    sim::reset_root_dir();
}

TEST(Root, DevicePaths) {
    EXPECT_TRUE(sim::is_device_path("\\\\.\\PhysicalDrive3"));
    EXPECT_TRUE(sim::is_device_path("\\\\?\\scsi#disk&ven_zelko#1"));
    EXPECT_FALSE(sim::is_device_path("\\\\?\\C:\\file"));
    EXPECT_FALSE(sim::is_device_path("C:\\file"));
}

}  // namespace
