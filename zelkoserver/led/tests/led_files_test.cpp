// The LED configuration files: fixture trees below a temporary root folder.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "led_fixture.h"
#include "sim/common/root.h"
#include "sim/win32/wmi.h"
#include "testing/temp_root.h"
#include "zelkoserver/led/led_config.h"

namespace zelko::led_test {
namespace {

// Checks how the LED configuration is chosen and read from YAML files that the tests write below a
// temporary root folder. The machine's vendor is looked up in vendor.yaml to get a folder name,
// and that folder supplies default.yaml first and then a product file, read over it into the same
// config object. Files are written through the host path, while the loader reports the same folder
// as the Windows path held here, so expected paths and log lines start with this constant. The
// root must be redirected before the simulated machine starts and restored only after it has
// stopped.
constexpr char kConf[] = "C:\\Program Files\\OrvexRAID\\led_conf\\";

class LedFiles : public LedMachine {
  protected:
    void SetUp() override {
        sim::set_root_dir(root_.path());
        LedMachine::SetUp();
        // The product name contains "R7" without being equal to it. That is enough to pick a file
        // or folder named R7, but an index expression has to match the whole name: ".*R7.*" does,
        // "R7" does not.
        identify("Acme Inc.", "Server R760");
    }
    void TearDown() override {
        LedMachine::TearDown();
        sim::reset_root_dir();
    }
    void identify(const std::string& vendor, const std::string& product) {
        sim::win32::SystemIdentity id;
        id.vendor = vendor;
        id.product_name = product;
        sim::win32::set_system_identity(id);
    }
    // Writes `text` to the file at `relative` (slashes) below led_conf.
    void put(const std::string& relative, const std::string& text) {
        const auto file = root_.path() / "c/Program Files/OrvexRAID/led_conf" / relative;
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the loader runs. Opening truncates, which lets the loops below rewrite one file for case
        // after case.
        std::ofstream(file, std::ios::binary) << text;
    }
    // "Acme Inc." stands second in its list, so a lookup that read only the first name would fail
    // in the tests that use this.
    void vendors() { put("vendor.yaml", "vendors:\n  acme: [\"Other\", \"Acme Inc.\"]\n"); }

    zelko::testing::TempRoot root_;
};

// The key in vendor.yaml is the folder and the list holds the vendor names it serves. Names
// compare exactly: without the final dot, or in lower case, "Dell Inc." is not found and the
// folder stays empty.
TEST_F(LedFiles, VendorSelection) {
    put("vendor.yaml", "vendors:\n  zeta: [\"Zeta Corp\"]\n  acme: [\"Other\", \"Dell Inc.\"]\n");
    struct Case {
        std::string vendor;
        int rc;
        std::string folder;
    };
    const std::vector<Case> cases = {{"Dell Inc.", 0, "acme"},
                                     {"Zeta Corp", 0, "zeta"},
                                     {"Dell Inc", -2, ""},
                                     {"dell inc.", -2, ""},
                                     {"", -2, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vendor);
        // Cleared so that a line logged for an earlier vendor cannot satisfy this case.
        log_.clear();
        std::string folder;
        EXPECT_EQ(lookup_led_vendor(folder, c.vendor), c.rc);
        EXPECT_EQ(folder, c.folder);
        if (c.rc != 0) {
            EXPECT_TRUE(
                log_.has(spdlog::level::info, "Not a LED supported vendor \"" + c.vendor + "\""));
        }
    }
    // The vendor's folder is missing: nothing selected.
    identify("Zeta Corp", "Z1");
    std::string path;
    // The lookup itself succeeds here, since vendor.yaml lists "Zeta Corp" under zeta; the -2
    // comes from the folder, which was never created.
    EXPECT_EQ(select_led_config_file(handle_, path, true), -2);
}

// Shows what happens to a value when the second file is read: the led_bdf list grows, while
// product is replaced and the absent slot_id_offset falls from 5 to 0.
TEST_F(LedFiles, DefaultThenProduct) {
    vendors();
    put("acme/default.yaml",
        "vendor: Acme\nproduct: any\nled_bdf: [0x200100]\nslot_id_offset: 5\n");
    put("acme/R7.yaml", "vendor: Acme\nproduct: R7\nled_bdf: [0x200200]\n");
    zkapi::LedConfig c;
    EXPECT_EQ(manager().load_config(c), 0);
    EXPECT_TRUE(log_.has(spdlog::level::info, "Read Acme Inc. default LED config")) << log_.dump();
    EXPECT_TRUE(log_.has(spdlog::level::info,
                         std::string("Read product LED config: ") + kConf + "acme\\R7.yaml"));
    EXPECT_EQ(c.product(), "R7");
    ASSERT_EQ(c.led_bdf_size(), 2);
    EXPECT_EQ(c.led_bdf(0), 0x200100u);  // the default file's first
    EXPECT_EQ(c.led_bdf(1), 0x200200u);
    // Neither file mentions auto_import, so true is what loading gives when the key is absent.
    EXPECT_TRUE(c.auto_import());
    // The product file has no slot_id_offset: reset with a warning; the
    // default file was read quietly.
    EXPECT_EQ(c.slot_id_offset(), 0u);
    size_t warnings = 0;
    for (const auto& line : log_.lines()) {
        warnings += line.text.starts_with("Missing LED config key");
    }
    EXPECT_EQ(warnings, 5u) << log_.dump();  // enabled_cmd ... use_conf_pattern of R7.yaml
    ASSERT_TRUE(manager().apply_config(c));
    uint32_t id = 0;
    // With offset 0 the id is the position in the merged led_bdf list: port(1) is 0x200100 at
    // index 0 and port(2) is 0x200200 at index 1.
    EXPECT_EQ(manager().get_slot_id(port(1), id), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(manager().get_slot_id(port(2), id), 0);
    EXPECT_EQ(id, 1u);
}

// Takes the files away level by level. A missing product file is no error, but a missing vendor
// folder or a missing led_conf gives -2.
TEST_F(LedFiles, DefaultOnly) {
    vendors();
    put("acme/default.yaml", "vendor: Acme\nproduct: any\ninit_all_led: true\n");
    zkapi::LedConfig c;
    EXPECT_EQ(manager().load_config(c), 0);
    EXPECT_EQ(c.vendor(), "Acme");
    EXPECT_TRUE(c.init_all_led());
    // Nothing at all: the vendor folder is missing.
    std::filesystem::remove_all(root_.path() / "c/Program Files/OrvexRAID/led_conf/acme");
    zkapi::LedConfig none;
    EXPECT_EQ(manager().load_config(none), -2);
    // No led_conf folder.
    std::filesystem::remove_all(root_.path() / "c/Program Files/OrvexRAID/led_conf");
    log_.clear();
    EXPECT_EQ(manager().load_config(none), -2);
    EXPECT_TRUE(log_.contains("Missing vendor list in")) << log_.dump();
}

// When the product entry is a folder, its index.yaml names the file to use. The chosen file is
// never created here, so a return of 0 promises a path, not a readable file.
TEST_F(LedFiles, IndexChoice) {
    vendors();
    struct Case {
        const char* name;
        std::string index;
        int rc;
        std::string file;  // chosen, or the logged line's start
    };
    const std::string folder = std::string(kConf) + "acme\\R7";
    // Results fall into three groups: -2 when nothing matches, -22 when the YAML is readable but
    // has the wrong shape, -5 when the YAML or an expression in it cannot be parsed. In the first
    // case both entries match and b wins because it is written first, although a sorts before it.
    // An unknown attribute does not rule an entry out, which is why c is chosen once a has failed.
    const std::vector<Case> cases = {
        {"first match",
         "index:\n  b: {sysinfo: {product_name: \".*R7.*\"}}\n  a: {sysinfo: {product_name: "
         "\".*\"}}\n",
         0, folder + "\\b.yaml"},
        {"mismatch then unknown key",
         "index:\n  a: {sysinfo: {product_name: \"R7\"}}\n  c: {unknown: 1}\n", 0,
         folder + "\\c.yaml"},
        {"cpu_sku", "index:\n  m: {cpu_sku: mcc}\n  x: {cpu_sku: xcc}\n", 0, folder + "\\x.yaml"},
        {"none matches", "index:\n  m: {cpu_sku: mcc}\n", -2, "No matched LED config in " + folder},
        {"bad header", "indx:\n  a: {unknown: 1}\n", -22,
         "Invalid index.yaml header format in " + folder},
        {"index not a map", "index: [a, b]\n", -22, "Invalid index.yaml index format in " + folder},
        {"empty attributes", "index:\n  a: {}\n", -22,
         "Invalid index.yaml attribute format in " + folder},
        {"name climbing out", "index:\n  \"..\\\\evil\": {unknown: 1}\n", -22,
         "Invalid index.yaml index format in " + folder},
        {"syntax", "index: {a: [\n", -5, "Failed to parse " + folder + "\\index.yaml: "},
        {"bad expression", "index:\n  a: {sysinfo: {product_name: \"([\"}}\n", -5,
         "Failed to parse " + folder + "\\index.yaml: "},
    };
    // Die byte 192: "xcc".
    auto die = std::make_shared<sim::host::PciFunction>(pci_address(0, 0xFF, 0x1E, 3), 0x8086, 1);
    die->write8(0x94, 192);
    // Registered once for the whole loop, so the cpu_sku cases see the same die. The fixture's
    // TearDown clears the simulated functions.
    sim::host::add_pci_function(die);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("acme/R7/index.yaml", c.index);
        log_.clear();
        std::string path;
        EXPECT_EQ(select_led_config_file(handle_, path, false), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(path, c.file);
        } else {
            EXPECT_TRUE(log_.contains(c.file)) << log_.dump();
        }
    }
    std::filesystem::remove(root_.path() / "c/Program Files/OrvexRAID/led_conf/acme/R7/index.yaml");
    std::string path;
    // The R7 folder is still there, only its index is gone, so this is the missing index and not a
    // missing product.
    EXPECT_EQ(select_led_config_file(handle_, path, false), -2);
    EXPECT_TRUE(log_.has(spdlog::level::warn, "Missing index.yaml in " + folder));
}

// Durations are rounded up to whole 125 ms phases: 1 becomes 125 and 126 becomes 250. A pattern
// may last 1000 ms, so 500 + 500 is kept, while 500 + 501 is over the limit and dropped. A bad
// pattern is left out by itself with a warning; the others are kept and the load still returns 0.
TEST_F(LedFiles, StepsAndNullValues) {
    vendors();
    put("acme/R7.yaml", R"(vendor: Acme
product: R7
enabled_cmd:
init_all_led: false
slot_id_offset: 0
use_conf_addr: false
use_conf_pattern: false
led_bdf: []
reset_pattern_before_set:
special_pattern:
  locate: [{pwr: [on, 1]}, {ATTN: [blink, 126]}]
  failure: [{pwr: [on, 500]}, {pwr: [off, 500]}]
  rebuild: [{pwr: [on, 500]}, {pwr: [off, 501]}]
  hotspare: [{pwr: [on, -250]}, {pwr: [off, 125]}]
  missing: [{pwr: [on, abc]}]
  normal: [{pwr: on}]
)");
    zkapi::LedConfig c;
    EXPECT_EQ(manager().load_config(c), 0) << log_.dump();
    // A key with no value is read as the text "null", which differs from an absent key and from an
    // empty string.
    EXPECT_EQ(c.enabled_cmd(), "null");
    EXPECT_EQ(c.reset_pattern_before_set(), "null");
    const auto& sp = c.special_pattern();
    // Step names are accepted in both spellings used above, lower case pwr and upper case ATTN.
    ASSERT_TRUE(sp.contains(zkapi::LP_LOCATE));
    const auto& locate = sp.at(zkapi::LP_LOCATE).pattern_steps();
    ASSERT_EQ(locate.size(), 2);
    EXPECT_EQ(locate[0].ms(), 125u);
    EXPECT_EQ(locate[1].ms(), 250u);
    EXPECT_EQ(locate[1].type(), zkapi::LT_ATTN);
    EXPECT_EQ(locate[1].stat(), zkapi::LS_BLINK);
    ASSERT_TRUE(sp.contains(zkapi::LP_FAILURE));
    EXPECT_FALSE(sp.contains(zkapi::LP_REBUILD));
    EXPECT_TRUE(log_.has(spdlog::level::warn, "\"rebuild\" special pattern period exceed 1000ms"));
    ASSERT_TRUE(sp.contains(zkapi::LP_HOTSPARE));
    EXPECT_EQ(sp.at(zkapi::LP_HOTSPARE).pattern_steps(0).ms(), 0u);  // negative counts 0
    EXPECT_FALSE(sp.contains(zkapi::LP_MISSING));
    EXPECT_TRUE(log_.has(spdlog::level::warn, "Unknown format of \"missing\" special pattern"));
    EXPECT_FALSE(sp.contains(zkapi::LP_NORMAL));
    EXPECT_TRUE(
        log_.has(spdlog::level::warn, "Unmatched arg number of \"normal\" special pattern step0"));
    // "null" runs no command and resets with NORMAL.
    log_.clear();
    ASSERT_TRUE(manager().apply_config(c));
    EXPECT_FALSE(log_.contains("enable")) << log_.dump();
    EXPECT_TRUE(log_.has(spdlog::level::debug, "led: reset parttern with null before set"));
}

// A vendor missing from the product file is not inherited: "Acme" from default.yaml is overwritten
// with an empty string, and the load still succeeds.
TEST_F(LedFiles, ProductWithoutVendor) {
    vendors();
    put("acme/default.yaml", "vendor: Acme\nproduct: any\n");
    put("acme/R7.yaml", "product: R7\n");
    zkapi::LedConfig c;
    EXPECT_EQ(manager().load_config(c), 0);
    EXPECT_EQ(c.vendor(), "");
    EXPECT_TRUE(log_.has(spdlog::level::warn, "Missing LED config key \"vendor\""));
}

TEST_F(LedFiles, MalformedFiles) {
    vendors();
    put("acme/default.yaml", "vendor: Acme\nproduct: any\nslot_id_offset: 4\n");
    const std::string path = std::string(kConf) + "acme\\R7.yaml";
    struct Case {
        const char* name;
        std::string text;
        std::string vendor;       // read before the error
        uint32_t slot_id_offset;  // the default file's 4 unless the product file got that far
    };
    // Fields are stored while the product file is being read, so an error leaves a mix of both
    // files. A syntax error or a scalar document fails before the first key and leaves the
    // default's values. init_all_led is read before slot_id_offset, so the wrong type there keeps
    // 4; led_state and led_bdf are read after it, when the absent offset has already been reset to
    // 0.
    const std::vector<Case> cases = {
        {"syntax", "vendor: Acme2\nproduct: [R7\n", "Acme", 4},
        {"a scalar document", "just text\n", "Acme", 4},
        {"scalar for a map", "vendor: Acme2\nproduct: R7\nuse_conf_addr: true\nled_state: 5\n",
         "Acme2", 0},
        {"wrong type", "vendor: Acme2\nproduct: R7\ninit_all_led: maybe\n", "Acme2", 4},
        {"wrong list", "vendor: Acme2\nproduct: R7\nled_bdf: 7x\n", "Acme2", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("acme/R7.yaml", c.text);
        log_.clear();
        // A new object for each case, because a failed load leaves values behind that the next
        // case would otherwise start from.
        zkapi::LedConfig config;
        EXPECT_EQ(manager().load_config(config), -5);
        EXPECT_TRUE(log_.contains("Failed to parse " + path + ": ")) << log_.dump();
        EXPECT_EQ(config.vendor(), c.vendor);
        EXPECT_EQ(config.slot_id_offset(), c.slot_id_offset);
    }
    // A malformed default file is ignored.
    put("acme/default.yaml", "vendor: [\n");
    put("acme/R7.yaml", "vendor: Acme\nproduct: R7\n");
    zkapi::LedConfig config;
    // The two files are not treated alike: a product file that cannot be parsed fails the load
    // with -5, a default file does not.
    EXPECT_EQ(manager().load_config(config), 0);
    EXPECT_EQ(config.product(), "R7");
}

}  // namespace
}  // namespace zelko::led_test
