// The diagnostic report written once after a GPU assertion: the kernels'
// printf output goes to the log, and the command and parity-job pools are
// copied to the host, compressed as one gzip stream, scrambled with the
// report time as seed and written to "diagReport-YYYYmmdd-HHMMSS" (local
// time) in the log folder, after the 8-byte little-endian report time.
//
// The assertion-handled byte of the IPC page is set after the one attempt,
// whatever became of it, so no second report is written in this process.
#include <windows.h>
#include <zlib.h>

#include <ctime>
#include <new>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "zelkoserver/core/zelko_service.h"
#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/gpu/gpu_diagnostics.h"
#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/file_io.h"
#include "zelkoserver/platform/install_paths.h"
#include "zelkoserver/platform/scramble.h"

namespace {

// The system time in whole seconds since 1970-01-01 00:00 UTC.
uint64_t report_time_now() {
    constexpr uint64_t kTicksFrom1601To1970 = 116444736000000000ull;
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (ticks - kTicksFrom1601To1970) / 10'000'000ull;
}

std::string local_time_name(uint64_t t) {
    const time_t seconds = static_cast<time_t>(t);
    tm local{};
    localtime_r(&seconds, &local);
    char text[32] = {};
    std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &local);
    return text;
}

// `input` as one gzip stream (default level, 32 KiB window, memory level 8),
// appended to `out`; the output grows by half the input plus 1 KiB at a time.
// False when zlib refuses or memory runs out.
bool gzip_compress(const std::vector<uint8_t>& input, std::string& out) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return false;
    }
    const size_t step = input.size() / 2 + 1024;
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    const size_t start = out.size();
    int rc = Z_OK;
    try {
        while (rc != Z_STREAM_END) {
            const size_t used = out.size() - stream.avail_out;
            out.resize(out.size() + step);
            stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
            stream.avail_out += static_cast<uInt>(step);
            rc = deflate(&stream, Z_FINISH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        rc = Z_MEM_ERROR;
    }
    out.resize(start + stream.total_out);
    deflateEnd(&stream);
    return rc == Z_STREAM_END;
}

// The file's bytes: the time, then the scrambled compressed pools. False when
// the pools cannot be had or compressed.
bool build_report(uint64_t t, std::string& bytes) {
    std::vector<uint8_t> pools;
    try {
        pools.assign(kDiagPoolBytes, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (gpu_copy_diag_pools(pools.data()) < 0) {
        return false;
    }
    bytes.clear();
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<char>(t >> (8 * i)));
    }
    if (!gzip_compress(pools, bytes)) {
        return false;
    }
    xorshift_scramble(reinterpret_cast<uint8_t*>(bytes.data() + 8), bytes.size() - 8, t);
    return true;
}

}  // namespace

void ZelkoService::generate_diag_report() {
    if (ipc_page == nullptr || ipc_load(ipc_page->gpu_assert) == 0 ||
        ipc_load(ipc_page->assert_reported) != 0) {
        return;
    }
    const uint64_t t = report_time_now();
    spdlog::error("GPU assertion occured");
    gpu_print_assert_info();
    spdlog::info("Generating diagnostic report...");

    std::string bytes;
    bool built = false;
    try {
        built = build_report(t, bytes);
    } catch (const std::bad_alloc&) {
        built = false;
    }
    if (!built) {
        spdlog::error("Failed to get diag report");
    } else {
        const std::string path = get_logs_dir() + "diagReport-" + local_time_name(t);
        // A failed write is logged by write_file; only a written file is
        // announced.
        if (write_file(path, bytes) == 0) {
            spdlog::info("Diagnostic report created: {}", path);
        }
    }
    ipc_store(ipc_page->assert_reported, uint8_t{1});
}
