#include "zelkoserver/state/server_config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"

namespace {

class ServerConfig : public ::testing::Test {
  protected:
    void SetUp() override { sim::Faults::reset(); }
    void write_conf(const std::string& text) {
        const auto folder = root.path() / "c/Program Files/OrvexRAID/conf";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "zelkoserver.conf", std::ios::binary) << text;
    }
    zelko::testing::TempRoot root;
    zelko::testing::LogCapture log;
};

TEST_F(ServerConfig, WithoutAFileEverySwitchHasItsDefault) {
    ZelkoServerConfig config;
    EXPECT_TRUE(config.get_global_bool("tcc"));
    EXPECT_TRUE(config.get_global_bool("hags"));
    EXPECT_TRUE(config.get_global_bool("hold_pd_handle"));
    EXPECT_TRUE(config.get_global_bool("adaptive_gpu_kernel"));
    EXPECT_FALSE(config.get_global_bool("all_auto_dblfwd"));
    EXPECT_FALSE(config.get_global_bool("intel_auto_dblfwd"));
    EXPECT_FALSE(config.get_global_bool("no_such_key"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "[ZelkoServerConfig] fail to load config"))
        << log.dump();
    EXPECT_EQ(ZelkoServerConfig::default_settings().at("global").size(), 12u);
}

TEST_F(ServerConfig, FileTextsAndTheValuesRead) {
    struct Case {
        const char* text;
        const char* key;
        bool value;
    } cases[] = {
        {"[global]\ntcc = False\n", "tcc", false},
        {"[global]\ntcc=0\n", "tcc", false},
        {"[global]\ntcc=yes\n", "tcc", false},
        {"[global]\nall_auto_dblfwd=1\n", "all_auto_dblfwd", true},
        {"[global]\nall_auto_dblfwd=TRUE\n", "all_auto_dblfwd", true},
        // Before any section the entry is "-tcc" and leaves "global-tcc" alone.
        {"tcc=false\n", "tcc", true},
        // The first of two entries wins.
        {"[global]\ntcc=false\ntcc=true\n", "tcc", false},
        {"[global]\nall_auto_dblfwd=1\nall_auto_dblfwd=0\n", "all_auto_dblfwd", true},
        // "#" after the start of a line belongs to the value.
        {"[global]\ntcc=false#note\n", "tcc", false},
        {"[global]\nall_auto_dblfwd=1#note\n", "all_auto_dblfwd", false},
        {"[global]\n#tcc=false\n", "tcc", true},
        // Blank lines, CR LF line ends and blanks everywhere.
        {"\r\n   \r\n[ glo bal ]\r\n\t a l l_auto_dblfwd \t= t r u e \r\n", "all_auto_dblfwd",
         true},
        {"[global]\nhold_pd_handle=\n", "hold_pd_handle", false},
        {"[global]\nhold_pd_handle=false=true\n", "hold_pd_handle", false},
        {"[global]\n=false\ntcc\n", "tcc", true},
        {"[other]\ntcc=false\n", "tcc", true},
        {"[global]\n[]\ntcc=false\n", "tcc", true},
        {"", "tcc", true},
    };
    for (const auto& c : cases) {
        write_conf(c.text);
        ZelkoServerConfig config;
        EXPECT_EQ(config.get_global_bool(c.key), c.value) << c.text;
    }
}

TEST_F(ServerConfig, ParseKeepsSectionsAndRawValues) {
    write_conf("tcc=1\n[global]\nroot_ca=/a=b\n[x]\nk=v\n");
    std::map<std::string, std::string> entries;
    ASSERT_TRUE(
        SettingsStore::parse_file("C:\\Program Files\\OrvexRAID\\conf\\zelkoserver.conf", entries));
    const std::map<std::string, std::string> expected = {
        {"-tcc", "1"}, {"global-root_ca", "/a=b"}, {"x-k", "v"}};
    EXPECT_EQ(entries, expected);
    EXPECT_FALSE(SettingsStore::parse_file("C:\\nowhere.conf", entries));
}

TEST_F(ServerConfig, AnEditTakesEffectAtTheNextConstruction) {
    write_conf("[global]\ntcc=false\n");
    EXPECT_FALSE(ZelkoServerConfig().get_global_bool("tcc"));
    write_conf("[global]\ntcc=true\n");
    EXPECT_TRUE(ZelkoServerConfig().get_global_bool("tcc"));
}

TEST_F(ServerConfig, AnUnreadableFileKeepsTheDefaults) {
    write_conf("[global]\ntcc=false\n");
    sim::Faults::fail_call("ReadFile", 1, 30);
    ZelkoServerConfig config;
    EXPECT_TRUE(config.get_global_bool("tcc"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "[ZelkoServerConfig] fail to load config"));
}

}  // namespace
