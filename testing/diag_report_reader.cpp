#include "testing/diag_report_reader.h"

#include <zlib.h>

#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <iterator>

#include "zelkoserver/platform/scramble.h"

namespace zelko::testing {

namespace {

std::string local_time_name(uint64_t t) {
    const auto seconds = static_cast<time_t>(t);
    std::ostringstream name;
    name << std::put_time(std::localtime(&seconds), "%Y%m%d-%H%M%S");
    return name.str();
}

// Inflates one gzip stream (window bits 31); false unless it ends exactly at
// the end of the input.
bool gunzip(std::vector<uint8_t>& input, std::vector<uint8_t>& out) {
    z_stream stream{};
    if (inflateInit2(&stream, 31) != Z_OK) {
        return false;
    }
    stream.next_in = input.data();
    stream.avail_in = static_cast<uInt>(input.size());
    uint8_t chunk[1 << 16];
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = chunk;
        stream.avail_out = sizeof(chunk);
        rc = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof(chunk) - stream.avail_out));
    }
    const bool whole = rc == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    return whole;
}

}  // namespace

std::optional<DiagReportFile> read_diag_report(const std::filesystem::path& logs_dir,
                                               std::string& error) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(logs_dir, ec)) {
        if (entry.path().filename().string().rfind("diagReport-", 0) == 0) {
            found.push_back(entry.path());
        }
    }
    if (found.size() != 1) {
        error = "diagReport- entries in " + logs_dir.string() + ": " +
                std::to_string(found.size());
        return std::nullopt;
    }
    DiagReportFile report;
    report.path = found.front();
    std::ifstream in(report.path, std::ios::binary);
    std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() < 10) {
        error = "report of " + std::to_string(bytes.size()) + " bytes";
        return std::nullopt;
    }
    for (int i = 0; i < 8; ++i) {
        report.time |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    }
    const std::string expected_name = "diagReport-" + local_time_name(report.time);
    if (report.path.filename().string() != expected_name) {
        error = "report named " + report.path.filename().string() + ", its time says " +
                expected_name;
        return std::nullopt;
    }
    std::vector<uint8_t> stream(bytes.begin() + 8, bytes.end());
    xorshift_scramble(stream.data(), stream.size(), report.time);
    if (stream[0] != 0x1f || stream[1] != 0x8b) {
        error = "unscrambled report is no gzip stream";
        return std::nullopt;
    }
    if (!gunzip(stream, report.content)) {
        error = "gzip stream does not inflate completely";
        return std::nullopt;
    }
    return report;
}

}  // namespace zelko::testing
