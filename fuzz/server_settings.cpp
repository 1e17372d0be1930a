// The server settings file "conf\zelkoserver.conf" as every component reads
// it: the whole file, then a switch by name.
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_support.h"
#include "zelkoserver/state/server_config.h"

namespace {

std::filesystem::path g_file;

void prepare() {
    const auto conf = zelko::fuzz::prepare_process() / "c/Program Files/OrvexRAID/conf";
    std::filesystem::create_directories(conf);
    g_file = conf / "zelkoserver.conf";
}

}  // namespace

namespace zelko::fuzz {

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
    static const bool ready = (prepare(), true);
    (void)ready;
    {
        std::ofstream out(g_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    ZelkoServerConfig config;
    for (const auto& [section, keys] : ZelkoServerConfig::default_settings()) {
        for (const auto& [key, value] : keys) {
            (void)config.get_global_bool(key);
        }
    }
    (void)config.get_global_bool("");
    return 0;
}
