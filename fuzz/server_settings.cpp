// The server settings file "conf\zelkoserver.conf" as every component reads
// it: the whole file, then a switch by name.
#include "fuzz/fuzz_support.h"
#include "zelkoserver/state/server_config.h"

namespace zelko::fuzz {

// The first seed is generated from the built-in table, so it follows a change of the defaults. The
// second is hand-written, with CRLF and LF line ends, a repeated key, an empty key, a line without
// an equals sign and an empty section name.
std::vector<Seed> seeds() {
    std::string defaults = "# written from the built-in table\n";
    for (const auto& [section, keys] : ZelkoServerConfig::default_settings()) {
        defaults += "[" + section + "]\n";
        for (const auto& [key, value] : keys) {
            defaults += key + " = " + value + "\n";
        }
    }
    return {
        {"defaults", defaults},
        {"edited", "[global]\r\nenable_ssl=TRUE\r\n\tadaptive_gpu_kernel = 0\r\nenable_ssl=false\r\n"
                   "[other]\nhags=1\n=novalue\nnoequals\n[]\n"},
    };
}

}  // namespace zelko::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The path is made once per process; each input then replaces the file's content before the
    // config object is created.
    static const auto file = zelko::fuzz::installation_file("conf", "zelkoserver.conf");
    zelko::fuzz::write_input(file, data, size);
    ZelkoServerConfig config;
    for (const auto& [section, keys] : ZelkoServerConfig::default_settings()) {
        for (const auto& [key, value] : keys) {
            (void)config.get_global_bool(key);
        }
    }
    (void)config.get_global_bool("");
    return 0;
}
