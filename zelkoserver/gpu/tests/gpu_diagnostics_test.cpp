// Read-back of the kernels' diagnostics: the printf ring's records turned into
// log lines, the consistency-check event list, and the pool copies.
#include "zelkoserver/gpu/gpu_diagnostics.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/gpu/sim_gpu.h"
#include "testing/log_capture.h"
#include "zelkoserver/gpu/gpu_device.h"

namespace {

using spdlog::level::err;

// Builds one 256-byte record the way the device writes it.
class Record {
  public:
    Record() { std::memset(bytes, 0, sizeof(bytes)); }
    Record& u32(uint32_t v) { return raw(&v, 4); }
    Record& u64(uint64_t v) { return raw(&v, 8); }
    Record& f32(float v) { return raw(&v, 4); }
    Record& f64(double v) { return raw(&v, 8); }
    Record& text(const std::string& s, bool nul = true) {
        return raw(s.data(), static_cast<int32_t>(s.size() + (nul ? 1 : 0)), s.size());
    }
    // An argument header claiming `length` bytes, followed by nothing.
    Record& claim(int32_t length) {
        std::memcpy(bytes + pos, &length, 4);
        pos += 8;
        return *this;
    }
    Record& format(const std::string& f, uint16_t block = 0, uint16_t thread = 0) {
        const auto offset = static_cast<uint16_t>(pos);
        text(f);
        return header(offset, block, thread);
    }
    Record& header(uint16_t format_offset, uint16_t block = 0, uint16_t thread = 0,
                   uint16_t magic = 0xC811) {
        const uint16_t h[4] = {magic, format_offset, block, thread};
        std::memcpy(bytes, h, 8);
        return *this;
    }
    uint8_t bytes[256];

  private:
    Record& raw(const void* data, int32_t length, size_t copy = SIZE_MAX) {
        std::memcpy(bytes + pos, &length, 4);
        std::memcpy(bytes + pos + 8, data, std::min<size_t>(copy, static_cast<size_t>(length)));
        pos += 8 + ((static_cast<uint32_t>(length) + 7) & ~7u);
        return *this;
    }
    uint32_t pos = 8;
};

TEST(GpuDiagnostics, RecordsFormatLikePrintfWithinTheirBounds) {
    struct Case {
        const char* name;
        Record record;
        std::string expected;
    };
    const std::string corrupt = "Corrupt printf buffer data - aborting";
    std::vector<Case> cases;
    cases.push_back({"assert line", Record().u32(1).u32(5).u32(42).u32(1).format("Assert[%u,%u]: %d cnt=%u\n"),
                     "Assert[1,5]: 42 cnt=1"});
    cases.push_back({"overflow", Record().header(0), "Printf buffer overflow"});
    cases.push_back({"text stops at its NUL", Record().text(std::string("disk\0junk", 9), false).format("<%s>"),
                     "<disk>"});
    cases.push_back({"text stops at its length", Record().text("abcd", false).format("<%s>"), "<abcd>"});
    cases.push_back({"hex, padded, and only four bytes of a long value",
                     Record().u32(0xdeadbeef).u32(0x1f).u64(0x1122334455667788ull).format("%x %08x %llx"),
                     "deadbeef 0000001f 55667788"});
    cases.push_back({"percent sign and %n as text", Record().u32(3).format("100%% %n done"),
                     "100% %n done"});
    cases.push_back({"float and double", Record().f32(1.5f).f64(2.25).format("%.2f %g"), "1.50 2.25"});
    cases.push_back({"width capped at 64", Record().u32(7).format("[%200u]"),
                     "[" + std::string(63, ' ') + "7]"});
    cases.push_back({"precision capped at 64", Record().text(std::string(100, 'x')).format("%.99s"),
                     std::string(64, 'x')});
    cases.push_back({"star width is not taken from the record", Record().u32(9).format("%*d"), "%*d"});
    cases.push_back({"signed conversions print the unsigned value", Record().u32(0xFFFFFFFFu).format("%d"),
                     "4294967295"});
    cases.push_back({"argument longer than 256 bytes", Record().u32(1).claim(300).header(200).format("%u %u"),
                     ""});
    cases.push_back({"unfinished conversion prints as text", Record().format("at 50%"), "at 50%"});
    cases.push_back({"text around conversions", Record().text("PD").u32(3).format("[%s%u] ok"), "[PD3] ok"});

    // An argument that claims more than the record holds.
    Record past;
    past.claim(250);
    const uint16_t at = 16;  // the format right behind the claim header
    std::string f = "%s";
    std::memcpy(past.bytes + at + 8, f.c_str(), f.size() + 1);
    int32_t flen = 3;
    std::memcpy(past.bytes + at, &flen, 4);
    past.header(at);
    cases.push_back({"argument past the record's end", past, corrupt});

    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "argument longer than 256 bytes") {
            // The first argument prints, the second ends the line.
            Record r;
            r.u32(1).claim(300);
            std::string fmt = "%u %u";
            const uint16_t offset = 200;
            int32_t len = static_cast<int32_t>(fmt.size() + 1);
            std::memcpy(r.bytes + offset, &len, 4);
            std::memcpy(r.bytes + offset + 8, fmt.c_str(), fmt.size() + 1);
            r.header(offset);
            EXPECT_EQ(format_printf_record(r.bytes), "1 " + corrupt);
            continue;
        }
        EXPECT_EQ(format_printf_record(c.record.bytes), c.expected);
    }

    // Records that end their region: no magic, or a format offset past the record.
    Record unwritten;
    EXPECT_FALSE(format_printf_record(unwritten.bytes));
    Record far;
    far.header(256);
    EXPECT_FALSE(format_printf_record(far.bytes));
    Record wrong_magic;
    wrong_magic.format("x").header(16, 0, 0, 0xC812);
    EXPECT_FALSE(format_printf_record(wrong_magic.bytes));
}

class GpuDiagnosticsRing : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        machine = sim::gpu::install();
        rt = gpu_runtime();
        ASSERT_EQ(rt->mem_alloc(ring, kPrintfRingBytes), 0);
        ASSERT_EQ(rt->memset_device(ring, 0, kPrintfRingBytes), 0);
    }
    void TearDown() override { forget_printf_ring(); }

    void write_line(uint64_t index, uint64_t position) {
        Record r;
        r.u32(static_cast<uint32_t>(index)).format("line %u");
        ASSERT_EQ(rt->memcpy_to_device(ring + position % kPrintfRingBytes, r.bytes, 256), 0);
    }
    void device_position(uint64_t records) {
        const uint64_t position = ring + records * kPrintfRecordBytes;
        ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::printfBufferPtr, &position, 8), 0);
    }
    std::vector<std::string> logged_lines() {
        std::vector<std::string> lines;
        for (const auto& l : log.lines()) {
            if (l.level == err) {
                lines.push_back(l.text);
            }
        }
        return lines;
    }

    std::shared_ptr<sim::gpu::SimGpuMachine> machine;
    std::shared_ptr<GpuRuntime> rt;
    DevicePtr ring = 0;
    zelko::testing::LogCapture log;
};

TEST_F(GpuDiagnosticsRing, LinesComeOutOldestFirstAfterTheRingWrapped) {
    set_printf_ring(ring);
    // 258 records into a ring of 256: the last two overwrote slots 0 and 1.
    for (uint64_t i = 0; i < 258; ++i) {
        write_line(i, i * 256);
    }
    device_position(258);
    gpu_print_assert_info();
    const auto lines = logged_lines();
    ASSERT_EQ(lines.size(), 256u);
    for (size_t k = 0; k < lines.size(); ++k) {
        EXPECT_EQ(lines[k], "line " + std::to_string(k + 2)) << k;
    }
}

TEST_F(GpuDiagnosticsRing, AFreshRingGivesItsLinesOnceAndAnUnwrittenOneNone) {
    gpu_print_assert_info();
    EXPECT_TRUE(log.has(err, "Failed to get assert info, 52")) << log.dump();
    log.clear();

    set_printf_ring(ring);
    gpu_print_assert_info();  // first record never written: nothing
    EXPECT_TRUE(logged_lines().empty()) << log.dump();

    for (uint64_t i = 0; i < 3; ++i) {
        write_line(i, i * 256);
    }
    device_position(3);
    gpu_print_assert_info();
    EXPECT_EQ(logged_lines(), (std::vector<std::string>{"line 0", "line 1", "line 2"}));
}

class GpuDiagnosticsEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        machine = sim::gpu::install();
        gpu = GPUDevice::create(nullptr, 0);
        ASSERT_TRUE(gpu);
        rt = gpu_runtime();
        log.clear();
    }
    void put_events(uint32_t count, uint32_t filled) {
        std::vector<uint64_t> list(8192);
        for (uint32_t i = 0; i < filled; ++i) {
            list[i] = 0x1000 + i;
        }
        ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::cc_event_list, list.data(), 65536), 0);
        ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::cc_event_nr, &count, 4), 0);
    }
    std::shared_ptr<sim::gpu::SimGpuMachine> machine;
    std::unique_ptr<GPUDevice> gpu;
    std::shared_ptr<GpuRuntime> rt;
    zelko::testing::LogCapture log;
};

TEST_F(GpuDiagnosticsEvents, FetchAnswersTheRecordedEventsAndRefusesCountsOutOfRange) {
    struct Case {
        uint32_t count;
        int result;
        uint32_t fetched;
        const char* error;
    };
    const Case cases[] = {
        {0, -5, 0, nullptr},
        {8193, -5, 0, "Reported invalid event number: 8193"},
        {3, 0, 3, nullptr},
        {8192, 0, 8192, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        log.clear();
        put_events(c.count, 8192);
        uint32_t count = 99;
        const uint64_t* records = nullptr;
        EXPECT_EQ(gpu->fetch_event_list(count, records), c.result);
        EXPECT_EQ(count, c.fetched);
        if (c.result == 0) {
            ASSERT_NE(records, nullptr);
            EXPECT_EQ(records[0], 0x1000u);
            EXPECT_EQ(records[c.fetched - 1], 0x1000u + c.fetched - 1);
        }
        if (c.error) {
            EXPECT_TRUE(log.has(err, c.error)) << log.dump();
        } else {
            EXPECT_FALSE(log.contains("Reported invalid")) << log.dump();
        }
        EXPECT_EQ(machine->live_streams(), 0u);
    }
}

TEST_F(GpuDiagnosticsEvents, ClearZeroesTheFirstRecordsAndTheCount) {
    struct Case {
        uint32_t n;
        int result;
        uint32_t zeroed;
    };
    const Case cases[] = {{8193, -22, 0}, {2, 0, 2}, {8192, 0, 8192}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        log.clear();
        put_events(5, 8192);
        EXPECT_EQ(gpu->clear_event_list(c.n), c.result);
        std::vector<uint64_t> list(8192);
        uint32_t count = 0;
        ASSERT_EQ(rt->memcpy_from_symbol(list.data(), DeviceSymbol::cc_event_list, 65536), 0);
        ASSERT_EQ(rt->memcpy_from_symbol(&count, DeviceSymbol::cc_event_nr, 4), 0);
        for (uint32_t i = 0; i < 8192; ++i) {
            ASSERT_EQ(list[i], i < c.zeroed ? 0u : 0x1000u + i) << i;
        }
        EXPECT_EQ(count, c.result == 0 ? 0u : 5u);
        if (c.result == -22) {
            EXPECT_TRUE(log.has(err, "Invalid event number: 8193")) << log.dump();
        }
        EXPECT_EQ(machine->live_streams(), 0u);
    }
}

TEST_F(GpuDiagnosticsEvents, PoolsCopyIntoTheirPlacesOfTheReportBuffer) {
    const uint32_t used = 17;
    const uint64_t rcmd_marker = 0xABCDEF01ull;
    const uint64_t pjob_marker = 0x5151ull;
    ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::raid_pool_used, &used, 4), 0);
    ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::raid_cmd_pool, &rcmd_marker, 8, 4210680), 0);
    ASSERT_EQ(rt->memcpy_to_symbol(DeviceSymbol::pjob_pool, &pjob_marker, 8, 136314896), 0);
    std::vector<uint8_t> buffer(kDiagPoolBytes);
    ASSERT_EQ(gpu_copy_diag_pools(buffer.data()), 0) << log.dump();
    uint32_t got_used = 0;
    uint64_t got_rcmd = 0;
    uint64_t got_pjob = 0;
    std::memcpy(&got_used, buffer.data(), 4);
    std::memcpy(&got_rcmd, buffer.data() + 8 + 4210680, 8);
    std::memcpy(&got_pjob, buffer.data() + 4210696 + 136314896, 8);
    EXPECT_EQ(got_used, used);
    EXPECT_EQ(got_rcmd, rcmd_marker);
    EXPECT_EQ(got_pjob, pjob_marker);
    EXPECT_EQ(buffer[4], 0);  // not written

    // A failed copy answers -1 with its message and leaves no stream.
    sim::Faults::fail_call("gpu.memcpy_from_symbol_async", 2, 5);
    EXPECT_EQ(gpu_copy_diag_pools(buffer.data()), -1);
    EXPECT_TRUE(log.has(err, "Failed to copy RCMD pool, 5")) << log.dump();
    EXPECT_EQ(machine->live_streams(), 0u);
}

}  // namespace
