#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <google/protobuf/stubs/logging.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "sim/common/root.h"

namespace zelko::fuzz {

std::filesystem::path make_root();

std::filesystem::path prepare_process() {
    static const std::filesystem::path root = make_root();
    return root;
}

std::filesystem::path installation_file(std::string_view folder, std::string_view name) {
    const auto dir = prepare_process() / "c/Program Files/OrvexRAID" / folder;
    std::filesystem::create_directories(dir);
    return dir / name;
}

void write_input(const std::filesystem::path& file, const uint8_t* data, size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

std::filesystem::path make_root() {
    std::string templ = (std::filesystem::temp_directory_path() / "zelko-fuzz-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary root folder");
    }
    const std::filesystem::path root = templ;
    sim::set_root_dir(root);
    // Removed when the process ends normally; a crash leaves it for a look.
    static const std::filesystem::path removed_at_exit = root;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(removed_at_exit, ec);
    });

    // Every message is formatted (its arguments are part of what is tested)
    // and dropped.
    auto logger = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
    // The protobuf library reports every text field that is not UTF-8 on the
    // standard error; the parse result is what the code under test sees.
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    return root;
}

}  // namespace zelko::fuzz
