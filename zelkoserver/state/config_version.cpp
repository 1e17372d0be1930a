#include "zelkoserver/state/config_version.h"

#include <cstdlib>
#include <regex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace {

constexpr const char* kBuildVersion = "1.2.6-164.release";

[[noreturn]] void bugcheck(const char* function, int line) {
    spdlog::error("BUGCHECK FAILED: {} : {}", function, line);
    spdlog::default_logger()->flush();
    std::exit(999);
}

}  // namespace

const char* build_version_text() {
    return kBuildVersion;
}

int64_t parse_running_version() {
    return parse_version_text(kBuildVersion);
}

int64_t parse_version_text(const std::string& text) {
    static const std::regex pattern("^([0-9]+)\\.([0-9]+)\\.([0-9]+)(.*)-([0-9]+)(.*)$");
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) {
        spdlog::error("Faile to parse Zelko version string: {}", text);
        return -1;
    }
    // Digits only, but possibly more than 64 bits hold: strtoull saturates,
    // which the range checks below then reject.
    auto number = [&](int group) { return std::strtoull(match[group].str().c_str(), nullptr, 10); };
    const uint64_t major = number(1);
    const uint64_t minor = number(2);
    const uint64_t patch = number(3);
    uint64_t build = number(5);
    spdlog::debug("Zelko running version: {}.{}.{}{}-{}", major, minor, patch, match[4].str(),
                  build);
    if (build > 65535) {
        spdlog::warn("Local build number {} detected; Build number set to {}", build, 65535);
        build = 65535;
    }
    return static_cast<int64_t>(zelko_version(major, minor, patch, build));
}

uint64_t zelko_version(uint64_t major, uint64_t minor, uint64_t patch, uint64_t build) {
    if (major >= 256) {
        bugcheck(__func__, __LINE__);
    }
    if (minor >= 256) {
        bugcheck(__func__, __LINE__);
    }
    if (patch >= 65536) {
        bugcheck(__func__, __LINE__);
    }
    if (build >= 65536) {
        bugcheck(__func__, __LINE__);
    }
    return major << 40 | minor << 32 | patch << 16 | build;
}

std::string version_text(uint64_t version) {
    return fmt::format("{}.{}.{}-{}", (version >> 40) & 0xFF, (version >> 32) & 0xFF,
                       (version >> 16) & 0xFFFF, version & 0xFFFF);
}

std::string uuid_text(uint64_t low, uint64_t high) {
    auto byte = [](uint64_t half, int i) {
        return static_cast<unsigned>((half >> (8 * i)) & 0xFF);
    };
    std::string text;
    auto put = [&](uint64_t half, int from, int to) {
        for (int i = from; i <= to; ++i) {
            text += fmt::format("{:02x}", byte(half, i));
        }
    };
    put(low, 0, 3);
    text += '-';
    put(low, 4, 5);
    text += '-';
    put(low, 6, 7);
    text += '-';
    put(high, 0, 1);
    text += '-';
    put(high, 2, 7);
    return text;
}
