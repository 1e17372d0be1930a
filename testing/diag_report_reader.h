#pragma once
// Reads back the diagnostic report the engine writes after a GPU assertion:
// the one "diagReport-" entry of a log folder, whose first 8 bytes are the
// report time (little-endian seconds since 1970) and whose name is that time
// in local time ("%Y%m%d-%H%M%S"); the rest, unscrambled with the time as
// seed, is one gzip stream of the pool content.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelko::testing {

struct DiagReportFile {
    std::filesystem::path path;
    uint64_t time = 0;
    std::vector<uint8_t> content;  // the inflated pools
};

// The report of `logs_dir`, or nothing with the reason in `error`: no entry
// or more than one, a name that is not the time, a stream that is no gzip
// stream or does not inflate completely.
std::optional<DiagReportFile> read_diag_report(const std::filesystem::path& logs_dir,
                                               std::string& error);

}  // namespace zelko::testing
