// The stripe cache of a volume: a second volume put in front of it by a
// device-mapper tool, run as child processes. Every operation is called on
// the cached volume.
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/platform/file_io.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/process.h"
#include "zelkoserver/platform/sleep.h"
#include "zelkoserver/storage/drive_group.h"
#include "zelkoserver/storage/virtual_drive.h"

namespace {

constexpr int kTries = 6;           // looks for both disks before giving up
constexpr uint32_t kWipeBytes = 4096;  // zeroed at the start of the cache disk

// Runs a tool command line. A child that cannot run answers os_exec's error;
// one that ran and ended with a non-zero code answers -5, so that a failed
// step never counts as done.
int run_tool(const std::string& line, std::string& out) {
    uint32_t exit_code = 0;
    const int answer = os_exec(line, out, exit_code);
    if (answer < 0) {
        return answer;
    }
    if (exit_code != 0) {
        spdlog::debug("{} exited with {}", line, exit_code);
        return kErrIo;
    }
    return 0;
}

// The leading decimal digits of `text` as a number; false when it does not
// begin with a digit or the number does not fit.
bool leading_count(std::string_view text, uint64_t& value) {
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr != text.data();
}

bool has_path(const std::string& path) {
    return !path.empty() && path != kNoDevPath;
}

}  // namespace

std::string ZelkoVirtualDrive::mapped_device_name() const {
    return fmt::format("dg{}vd{}", dg_id, vd_id);
}

std::string ZelkoVirtualDrive::mapped_device_path() const {
    return "/dev/mapper/" + mapped_device_name();
}

int ZelkoVirtualDrive::setup_stripe_cache(bool wipe) {
    if (cache_vd == nullptr) {
        spdlog::error("BUG: cache_vd not set while setting up stripe-cache");
        return kErrInvalid;
    }
    if (!started) {
        spdlog::error("BUG: VD not started while setting up stripe-cache");
        return kErrInvalid;
    }
    if (!cache_vd->started) {
        spdlog::error("BUG: Cache VD not started while setting up stripe-cache");
        return kErrInvalid;
    }
    if (stripe_cache_active) {
        return 0;
    }
    // "N/A" is the answer for a disk not found: it is no path to wait for.
    std::string cache_path;
    std::string own_path;
    for (int attempt = 1;; ++attempt) {
        cache_path = cache_vd->dev_path();
        own_path = dev_path();
        if (has_path(cache_path) && has_path(own_path)) {
            break;
        }
        if (attempt == kTries) {
            return kErrNoDevice;
        }
        sleep_seconds(1);
    }
    if (wipe) {
        if (const int answer = write_file_at(cache_path, 0, kWipeBytes); answer < 0) {
            return answer;
        }
    }
    // The length in sectors is printed as 64 bits: a volume over 2 TiB has
    // more sectors than 32 bits hold.
    const std::string line = fmt::format(
        "dmsetup create {} --table \"0 {} stripecache {} {} {} 0\"", mapped_device_name(),
        block_num * 8, dg->data_member_count(), own_path, cache_path);
    std::string out;
    if (const int answer = run_tool(line, out); answer < 0) {
        spdlog::error("Failed to add stripe cache: {}", answer);
        return answer;
    }
    stripe_cache_active = true;
    return 0;
}

int ZelkoVirtualDrive::start_cache_flush() {
    std::string out;
    const int answer = run_tool(fmt::format("dmsetup message {} 0 cleaner", mapped_device_path()),
                                out);
    if (answer < 0) {
        spdlog::error("Failed to start flushing stripe cache: {}", answer);
        return answer;
    }
    return 0;
}

int ZelkoVirtualDrive::cache_flush_counts(uint64_t& total, uint64_t& done) const {
    std::string out;
    const int answer = run_tool(fmt::format("dmsetup status {}", mapped_device_path()), out);
    if (answer < 0) {
        spdlog::debug("Failed to check flush progress: {}", answer);
        return answer;
    }
    std::vector<std::string_view> fields;
    const std::string_view text = out;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find(' ', at), text.size());
        if (end > at) {
            fields.push_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    if (fields.size() < 6) {
        spdlog::debug("Failed to parse progress string");
        return kErrInvalid;
    }
    // Field 4 is the dirty total, field 5 what is written back of it.
    if (!leading_count(fields[4], total) || total == 0) {
        spdlog::debug("Failed to parse total dirty blocks");
        return kErrInvalid;
    }
    if (!leading_count(fields[5], done)) {
        done = 0;
    }
    return 0;
}

int ZelkoVirtualDrive::cache_flush_progress(float& progress) const {
    if (cache_vd == nullptr) {
        progress = 1.0f;
        return 0;
    }
    uint64_t total = 0;
    uint64_t done = 0;
    if (const int answer = cache_flush_counts(total, done); answer < 0) {
        return answer;
    }
    progress = static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
    return 0;
}

int ZelkoVirtualDrive::remove_stripe_cache(bool wait, float* progress) {
    if (!stripe_cache_active) {
        return 0;
    }
    if (wait) {
        // Complete means every dirty block is written back: the counts are
        // compared as they are. As a fraction in a float, one block left
        // among more than 2^24 would already read as 1.0.
        uint64_t total = 1;
        uint64_t done = 1;
        int answer = 0;
        if (cache_vd != nullptr) {
            answer = cache_flush_counts(total, done);
        }
        if (progress != nullptr && answer == 0) {
            *progress = static_cast<float>(static_cast<double>(done) / static_cast<double>(total));
        }
        if (answer < 0) {
            return answer;
        }
        if (done != total) {
            return kErrCannotOpen;
        }
    }
    // Removing a mapped device has no platform step here.
    const int answer = os_not_supported();
    if (answer < 0) {
        spdlog::error("Failed to remove stripe cache: {}", answer);
        return answer;
    }
    stripe_cache_active = false;
    return 0;
}

int ZelkoVirtualDrive::open_count_check() const {
    const ZelkoVirtualDrive* examined = cache_vd != nullptr ? this : cached_vd;
    if (!examined->stripe_cache_active) {
        return 0;
    }
    std::string out;
    const int answer = run_tool(
        fmt::format("dmsetup info -c -o open --noheadings {}", examined->mapped_device_path()),
        out);
    uint64_t openers = 0;
    if (answer == 0 && leading_count(out, openers) && openers == 0) {
        return 0;
    }
    return kErrBusy;
}
