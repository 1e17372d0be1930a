#include "zelkoserver/gpu/gpu_diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace {

std::mutex g_ring_mutex;
std::optional<DevicePtr> g_ring_start;
DevicePtr g_ring_last_read = 0;

constexpr std::string_view kCorrupt = "Corrupt printf buffer data - aborting";
constexpr std::string_view kConversionEnds = "%cdiouxXeEfgGaAnps";
constexpr int kMostWidth = 64;      // widths and precisions above are cut to this
constexpr int32_t kMostArgument = 256;

int32_t read_i32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// An argument of the record at `pos`: its bytes, or nothing when it does not
// lie inside the record.
struct Argument {
    const uint8_t* bytes;
    int32_t length;
};
std::optional<Argument> take_argument(const uint8_t* record, uint32_t& pos) {
    if (pos + 8 > kPrintfRecordBytes) {
        return std::nullopt;
    }
    const int32_t length = read_i32(record + pos);
    if (length < 0 || length > kMostArgument ||
        pos + 8 + static_cast<uint32_t>(length) > kPrintfRecordBytes) {
        return std::nullopt;
    }
    Argument a{record + pos + 8, length};
    pos += 8 + ((static_cast<uint32_t>(length) + 7) & ~7u);
    return a;
}

std::string printf_text(const std::string& spec, auto value) {
    const int n = std::snprintf(nullptr, 0, spec.c_str(), value);
    if (n <= 0) {
        return {};
    }
    std::vector<char> out(static_cast<size_t>(n) + 1);
    std::snprintf(out.data(), out.size(), spec.c_str(), value);
    return std::string(out.data(), static_cast<size_t>(n));
}

// The conversion's flags, width and precision, rebuilt from what the device
// wrote: only the flag characters and numbers (capped) are kept, so the format
// we hand to snprintf is always our own. Nothing when the device's text holds
// anything else.
std::optional<std::string> safe_spec(std::string_view between, char conversion) {
    std::string spec = "%";
    size_t i = 0;
    while (i < between.size() && std::string_view("-+ #0").find(between[i]) != std::string_view::npos) {
        spec += between[i++];
    }
    auto number = [&] {
        int v = 0;
        bool any = false;
        while (i < between.size() && between[i] >= '0' && between[i] <= '9') {
            v = std::min(v * 10 + (between[i++] - '0'), kMostWidth);
            any = true;
        }
        return any ? std::optional<int>(v) : std::nullopt;
    };
    if (auto width = number()) {
        spec += std::to_string(*width);
    }
    if (i < between.size() && between[i] == '.') {
        ++i;
        spec += '.' + std::to_string(number().value_or(0));
    }
    while (i < between.size() && std::string_view("hlLqjzt").find(between[i]) != std::string_view::npos) {
        ++i;  // the value's size comes from the record, not from the format
    }
    if (i != between.size()) {
        return std::nullopt;
    }
    spec += conversion;
    return spec;
}

}  // namespace

void set_printf_ring(DevicePtr start) {
    std::lock_guard lock(g_ring_mutex);
    g_ring_start = start;
    g_ring_last_read = start;
}

void forget_printf_ring() {
    std::lock_guard lock(g_ring_mutex);
    g_ring_start.reset();
    g_ring_last_read = 0;
}

std::optional<DevicePtr> printf_ring_start() {
    std::lock_guard lock(g_ring_mutex);
    return g_ring_start;
}

std::optional<std::string> format_printf_record(const uint8_t* record) {
    uint16_t header[4];
    std::memcpy(header, record, sizeof(header));
    if (header[0] != kPrintfRecordMagic || header[1] >= kPrintfRecordBytes) {
        return std::nullopt;
    }
    if (header[1] == 0) {
        return std::string("Printf buffer overflow");
    }
    uint32_t format_pos = header[1];
    auto format_arg = take_argument(record, format_pos);
    if (!format_arg) {
        return std::string(kCorrupt);
    }
    const auto* format_bytes = reinterpret_cast<const char*>(format_arg->bytes);
    const std::string_view format(
        format_bytes, strnlen(format_bytes, static_cast<size_t>(format_arg->length)));

    std::string line;
    uint32_t pos = 8;
    size_t i = 0;
    while (i < format.size()) {
        const size_t percent = format.find('%', i);
        line += format.substr(i, percent == std::string_view::npos ? std::string_view::npos
                                                                   : percent - i);
        if (percent == std::string_view::npos) {
            break;
        }
        const size_t end = format.find_first_of(kConversionEnds, percent + 1);
        if (end == std::string_view::npos) {
            line += format.substr(percent);  // an unfinished conversion prints as text
            break;
        }
        const char conversion = format[end];
        const std::string_view text = format.substr(percent, end + 1 - percent);
        i = end + 1;
        if (conversion == '%') {
            line += '%';
            continue;
        }
        auto argument = take_argument(record, pos);
        if (!argument) {
            line += kCorrupt;
            return line;
        }
        if (conversion == 'n') {
            line += text;  // never written through
            continue;
        }
        const std::string_view between = text.substr(1, text.size() - 2);
        std::string_view floats = "eEfgGaA";
        if (floats.find(conversion) != std::string_view::npos) {
            auto spec = safe_spec(between, conversion);
            double value = 0;
            if (argument->length == 4) {
                float f;
                std::memcpy(&f, argument->bytes, 4);
                value = f;
            } else if (argument->length >= 8) {
                std::memcpy(&value, argument->bytes, 8);
            } else {
                line += kCorrupt;
                return line;
            }
            line += spec ? printf_text(*spec, value) : std::string(text);
        } else if (conversion == 's') {
            const auto* s = reinterpret_cast<const char*>(argument->bytes);
            const std::string value(s, strnlen(s, static_cast<size_t>(argument->length)));
            auto spec = safe_spec(between, 's');
            line += spec ? printf_text(*spec, value.c_str()) : std::string(text);
        } else {
            // c d i o u x X p: the first four bytes as an unsigned 32-bit value.
            uint32_t value = 0;
            std::memcpy(&value, argument->bytes,
                        std::min<size_t>(4, static_cast<size_t>(argument->length)));
            char as = conversion;
            if (as == 'd' || as == 'i') {
                as = 'u';
            } else if (as == 'p') {
                as = 'x';
            }
            auto spec = safe_spec(between, as);
            if (spec && conversion == 'p') {
                *spec = "0x" + *spec;
            }
            line += spec ? printf_text(*spec, value) : std::string(text);
        }
    }
    // One record is one log line.
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

namespace {

// Formats the records from `begin` up to `end` (device addresses inside the
// ring), stopping at the first record that ends the region.
void format_region(GpuRuntime& rt, DevicePtr begin, DevicePtr end, std::vector<std::string>& lines) {
    uint8_t record[kPrintfRecordBytes];
    for (DevicePtr at = begin; at < end; at += kPrintfRecordBytes) {
        if (rt.memcpy_to_host(record, at, sizeof(record)) != 0) {
            return;
        }
        auto line = format_printf_record(record);
        if (!line) {
            return;
        }
        lines.push_back(std::move(*line));
    }
}

}  // namespace

void gpu_print_assert_info() {
    auto rt = gpu_runtime();
    GpuStream stream;
    if (const int rc = rt->stream_create(stream); rc != 0) {
        spdlog::error("Failed to get assert info, {}", rc);
        return;
    }
    std::vector<std::string> lines;
    std::unique_lock lock(g_ring_mutex);
    if (!g_ring_start) {
        lock.unlock();
        rt->stream_destroy(stream);
        spdlog::error("Failed to get assert info, {}", 52);
        return;
    }
    const DevicePtr start = *g_ring_start;
    uint16_t magic = 0;
    if (rt->memcpy_to_host(&magic, start, sizeof(magic)) == 0 && magic == kPrintfRecordMagic) {
        uint64_t position = 0;
        if (rt->memcpy_from_symbol_async(&position, DeviceSymbol::printfBufferPtr, 8, 0, stream) ==
                0 &&
            rt->stream_synchronize(stream) == 0) {
            const DevicePtr write = start + (position - start) % kPrintfRingBytes;
            const DevicePtr last = start + (g_ring_last_read - start) % kPrintfRingBytes;
            format_region(*rt, write, start + kPrintfRingBytes, lines);
            format_region(*rt, last, write, lines);
            g_ring_last_read = position;
        }
    }
    lock.unlock();
    rt->stream_destroy(stream);
    for (const auto& line : lines) {
        spdlog::error("{}", line);
    }
}

int gpu_copy_diag_pools(uint8_t* buffer) {
    auto rt = gpu_runtime();
    GpuStream stream;
    if (const int rc = rt->stream_create(stream); rc != 0) {
        spdlog::error("Failed to create diag stream, {}", rc);
        return -1;
    }
    struct Copy {
        DeviceSymbol symbol;
        size_t bytes;
        size_t offset;
        const char* message;
    };
    const Copy copies[] = {
        {DeviceSymbol::raid_pool_used, 4, kDiagRaidPoolUsedOffset, "Failed to copy RCMD pool used, {}"},
        {DeviceSymbol::raid_cmd_pool, 4210688, kDiagRaidCmdPoolOffset, "Failed to copy RCMD pool, {}"},
        {DeviceSymbol::pjob_pool, 136314904, kDiagPjobPoolOffset, "Failed to copy Parity Job pool, {}"},
    };
    for (const Copy& c : copies) {
        const int rc = rt->memcpy_from_symbol_async(buffer + c.offset, c.symbol, c.bytes, 0, stream);
        if (rc != 0) {
            spdlog::error(fmt::runtime(c.message), rc);
            rt->stream_synchronize(stream);
            rt->stream_destroy(stream);
            return -1;
        }
    }
    rt->stream_synchronize(stream);
    rt->stream_destroy(stream);
    return 0;
}
