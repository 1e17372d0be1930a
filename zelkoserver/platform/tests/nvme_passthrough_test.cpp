#include <windows.h>
#include <winioctl.h>

#include <array>

#include "storage_test_support.h"
#include "zelkoserver/platform/nvme_passthrough.h"

namespace {

using sim::host::NvmeController;
using sim::host::NvmeControllerConfig;
using zelko::testing::LambdaDevice;
using zelko::testing::put_u16;
using zelko::testing::put_u32;

class NvmePassthrough : public zelko::testing::StorageTest {
  protected:
    static NvmeControllerConfig config(const std::string& serial) {
        NvmeControllerConfig c;
        c.vendor_id = 0x1E0F;
        c.subsystem_vendor_id = 0x1D0F;
        c.serial = serial;
        c.model = "Sim SSD 960";
        c.firmware = "2.1";
        c.subsystem_nqn = "nqn.2022-01.com.example:" + serial + "   ";
        c.namespaces = {{1, 16ull << 20, 12, 0x01, {}, ""}};
        return c;
    }

    // Adds the controller and its namespace disk; answers (controller, adapter path, disk path).
    struct Added {
        std::shared_ptr<NvmeController> controller;
        std::string adapter;
        std::string disk;
    };
    Added add(const NvmeControllerConfig& c) {
        auto controller = std::make_shared<NvmeController>(c);
        sim::host::NvmeAdapterConfig adapter;
        adapter.instance_id = "PCI\\VEN_1E0F&DEV_0001\\" + c.serial;
        auto a = sim::host::add_nvme_controller(controller, adapter);
        auto d = sim::host::add_nvme_namespace_disk(
            controller, 1, sim::host::nvme_namespace_disk_config(*controller, 1, next_disk_++));
        return {controller, a->interface_path(), d->physical_path()};
    }

    // A device at "\\.\SCRIPTED" answering protocol queries with the given
    // controller and namespace data, descriptor header and data offset.
    struct Script {
        std::vector<uint8_t> controller = std::vector<uint8_t>(4096, 0);
        std::vector<uint8_t> ns = std::vector<uint8_t>(4096, 0);
        uint32_t version = 48;
        uint32_t offset = 40;
        uint32_t length = 0;  // 0: as asked
        uint32_t dw0 = 0;
        std::vector<std::vector<uint8_t>> requests;
    };
    std::shared_ptr<Script> scripted() {
        auto script = std::make_shared<Script>();
        auto device = std::make_shared<LambdaDevice>();
        device->handler = [script](sim::win32::IoRequest& r) {
            uint8_t* b = r.buffer();
            script->requests.emplace_back(b, b + r.input_length());
            uint32_t type, value, asked;
            std::memcpy(&type, b + 12, 4);
            std::memcpy(&value, b + 16, 4);
            std::memcpy(&asked, b + 28, 4);
            put_u32_raw(b, 0, script->version);
            put_u32_raw(b, 4, script->version);
            put_u32_raw(b, 24, script->offset);
            put_u32_raw(b, 28, script->length != 0 ? script->length : asked);
            put_u32_raw(b, 32, script->dw0);
            const auto& page = value == 1 ? script->controller : script->ns;
            if (type == 1 && 8 + script->offset + 4096 <= r.buffer_size()) {
                std::memcpy(b + 8 + script->offset, page.data(), 4096);
            }
            r.complete(STATUS_SUCCESS, r.output_length());
        };
        sim::win32::register_device("\\\\.\\SCRIPTED", device);
        return script;
    }
    static void put_u32_raw(uint8_t* b, size_t at, uint32_t v) { std::memcpy(b + at, &v, 4); }

    uint32_t next_disk_ = 1;
};

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST_F(NvmePassthrough, ControllerIdentityOnControllerAndDiskPaths) {
    auto with_nqn = config("SN-A");
    auto blank_nqn = config("SN-B");
    blank_nqn.subsystem_nqn = std::string(40, ' ');
    auto old_version = config("SN-C");
    old_version.version = 0;
    auto big = config("SN-D");
    big.namespaces = {{1, 0x100000ull << 12, 12, 0x01, {}, ""}};
    const std::string built_tail = "1e0f1d0f";
    struct Case {
        const char* name;
        NvmeControllerConfig config;
        std::string nqn;
        uint64_t size;
    } cases[] = {
        {"subsystem nqn, trailing blanks removed", with_nqn, "nqn.2022-01.com.example:SN-A",
         16ull << 20},
        {"blank subsystem nqn", blank_nqn,
         "nqn.2014.08.org.nvmexpress:" + built_tail + "SN-B                " + "Sim SSD 960",
         16ull << 20},
        {"version 0 with a subsystem nqn", old_version,
         "nqn.2014.08.org.nvmexpress:" + built_tail + "SN-C                " + "Sim SSD 960",
         16ull << 20},
        {"4096-byte blocks, NSZE 0x100000", big, "nqn.2022-01.com.example:SN-D", 4ull << 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto added = add(c.config);
        for (const auto& path : {added.adapter, added.disk}) {
            SCOPED_TRACE(path);
            std::string nqn, model, serial, firmware, transport;
            uint64_t size = 0;
            ASSERT_EQ(zelko_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport),
                      0);
            EXPECT_EQ(nqn, c.nqn);
            EXPECT_EQ(model, sim::host::nvme_padded("Sim SSD 960", 40));
            EXPECT_EQ(serial, sim::host::nvme_padded(c.config.serial, 20));
            EXPECT_EQ(firmware, "2.1     ");
            EXPECT_EQ(transport, "pcie");
            EXPECT_EQ(size, c.size);
        }
    }
}

TEST_F(NvmePassthrough, RequestsCarryTheLayoutsOfTheStorageStack) {
    auto script = scripted();
    put_u16(script->controller, 0, 0x1E0F);
    put_u32(script->controller, 516, 1);
    HANDLE h = CreateFileA("\\\\.\\SCRIPTED", GENERIC_READ | GENERIC_WRITE, 3, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    std::vector<uint8_t> data(4096);
    uint32_t value = 0x55, dw0 = 0;
    ASSERT_EQ(nvme_identify_ctrl(h, data.data()), 0);
    ASSERT_EQ(nvme_identify_ns(h, 7, data.data()), 0);
    ASSERT_EQ(nvme_get_smart_log(h, data.data()), 0);
    ASSERT_EQ(nvme_get_feature(h, 6, value, dw0), 0);
    CloseHandle(h);
    struct Expect {
        size_t size;
        uint32_t data_type, value, sub_value, length;
    } expect[] = {
        {4144, 1, 1, 0, 4096},
        {4144, 1, 0, 7, 4096},
        {560, 2, 2, 0, 512},
        {52, 3, 6, 0x55, 4},
    };
    ASSERT_EQ(script->requests.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& r = script->requests[i];
        ASSERT_EQ(r.size(), expect[i].size);
        EXPECT_EQ(u32_at(r, 0), 49u);
        EXPECT_EQ(u32_at(r, 4), 0u);
        EXPECT_EQ(u32_at(r, 8), 3u);
        EXPECT_EQ(u32_at(r, 12), expect[i].data_type);
        EXPECT_EQ(u32_at(r, 16), expect[i].value);
        EXPECT_EQ(u32_at(r, 20), expect[i].sub_value);
        EXPECT_EQ(u32_at(r, 24), 40u);
        EXPECT_EQ(u32_at(r, 28), expect[i].length);
        EXPECT_EQ(std::count(r.begin() + 32, r.end(), 0), static_cast<long>(r.size() - 32));
    }
}

TEST_F(NvmePassthrough, AnswersAreCheckedBeforeTheyAreUsed) {
    auto script = scripted();
    put_u16(script->controller, 0, 0x1E0F);
    put_u32(script->controller, 516, 1);
    script->ns[26] = 0;       // format 0
    script->ns[128 + 2] = 0;  // LBADS 0 counts as 512-byte blocks
    put_u32(script->ns, 0, 100);
    const std::string path = "\\\\.\\SCRIPTED";
    std::string nqn, model, serial, firmware, transport;
    uint64_t size = 0;
    ASSERT_EQ(zelko_os_nvme_get_info(path, nqn, model, serial, firmware, size, transport), 0);
    EXPECT_EQ(size, 100u * 512);

    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    std::vector<uint8_t> data(4096, 0xEE);
    uint32_t value = 0, dw0 = 0;

    // Get Features: dw0 2 is "enabled" as much as 1.
    script->dw0 = 2;
    bool enabled = false;
    ASSERT_EQ(nvme_get_vwc_by_path(path, enabled), 0);
    EXPECT_TRUE(enabled);

    struct Case {
        const char* name;
        std::function<void(Script&)> setup;
        std::function<int()> call;
        int rc;
        const char* line;
    } cases[] = {
        {"controller with vendor id 0", [](Script& s) { put_u16(s.controller, 0, 0); },
         [&] { return nvme_identify_ctrl(h, data.data()); }, -22,
         "Get Identify Controller Data not valid."},
        {"controller without namespaces", [](Script& s) { put_u32(s.controller, 516, 0); },
         [&] { return nvme_identify_ctrl(h, data.data()); }, -22,
         "Get Identify Controller Data not valid."},
        {"header not 48", [](Script& s) { s.version = 40; },
         [&] { return nvme_identify_ctrl(h, data.data()); }, -22,
         "Get Identify Controller Data - data descriptor header not valid."},
        {"controller data past the buffer", [](Script& s) { s.offset = 100; },
         [&] { return nvme_identify_ctrl(h, data.data()); }, -22,
         "Get Identify Controller Data - ProtocolData Offset/Length not valid."},
        {"namespace offset above 40", [](Script& s) { s.offset = 44; },
         [&] { return nvme_identify_ns(h, 1, data.data()); }, -22,
         "Get Identify Namespace Data - ProtocolData Offset/Length not valid."},
        {"namespace length below 4096", [](Script& s) { s.length = 512; },
         [&] { return nvme_identify_ns(h, 1, data.data()); }, -22,
         "Get Identify Namespace Data - ProtocolData Offset/Length not valid."},
        {"smart log past the buffer", [](Script& s) { s.offset = 4000; },
         [&] { return nvme_get_smart_log(h, data.data()); }, -22,
         "Get SMART Data - ProtocolData Offset/Length not valid."},
        {"smart header", [](Script& s) { s.version = 0; },
         [&] { return nvme_get_smart_log(h, data.data()); }, -22,
         "Get SMART Data - data descriptor header not valid."},
        {"feature offset below 40", [](Script& s) { s.offset = 36; },
         [&] { return nvme_get_feature(h, 6, value, dw0); }, -22,
         "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and "
         "offset."},
        {"feature past the buffer", [](Script& s) { s.offset = 60; },
         [&] { return nvme_get_feature(h, 6, value, dw0); }, -22,
         "nvme_get_featulre: ProtocolSpecificData got invalid NVME_CDW11_FEATURES data size and "
         "offset."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        *script = Script{};
        put_u16(script->controller, 0, 0x1E0F);
        put_u32(script->controller, 516, 1);
        c.setup(*script);
        std::fill(data.begin(), data.end(), 0xEE);
        EXPECT_EQ(c.call(), c.rc);
        EXPECT_TRUE(log.has(spdlog::level::err, c.line)) << log.dump();
        EXPECT_EQ(std::count(data.begin(), data.end(), 0xEE), 4096);  // output untouched
    }
    CloseHandle(h);
}

TEST_F(NvmePassthrough, CapabilityWordFromIdentifyData) {
    auto full = config("SN-F");
    auto bare = config("SN-G");
    bare.oacs = 0;
    bare.oncs = 0;
    bare.volatile_write_cache = false;
    bare.namespaces[0].dlfeat = 0x02;
    auto dlfeat_high_bits = config("SN-H");
    dlfeat_high_bits.namespaces[0].dlfeat = 0x09;
    struct Case {
        const char* name;
        NvmeControllerConfig config;
        uint64_t word;
    } cases[] = {
        {"every capability", full, 0x3F},
        {"none", bare, 0},
        {"dlfeat bits 2-0 are 001b", dlfeat_high_bits, 0x3F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto added = add(c.config);
        uint64_t word = 0xFF00;
        ASSERT_EQ(nvme_identify_by_path(added.adapter, word), 0);
        EXPECT_EQ(word, c.word);
    }
    // A failed namespace query answers its result and keeps the controller's bits.
    const auto added = add(config("SN-I"));
    sim::Faults::fail_call("IOCTL_STORAGE_QUERY_PROPERTY", 2, STATUS_IO_DEVICE_ERROR);
    uint64_t word = 0;
    EXPECT_EQ(nvme_identify_by_path(added.adapter, word), -22);
    EXPECT_EQ(word, 0x3Fu & ~0x4u);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to identify " + added.adapter + " ns: -22"));
}

TEST_F(NvmePassthrough, SmartLogWriteCacheAndDeallocateByPath) {
    const auto added = add(config("SN-J"));
    std::vector<uint8_t> block(4096, 0x3C);
    ASSERT_EQ(added.controller->write(1, 0, 1, block.data()), sim::host::NvmeStatus::Success);

    std::array<uint8_t, 512> log_page{};
    ASSERT_EQ(nvme_get_smart_log_by_path(added.disk, log_page.data()), 0);
    EXPECT_EQ(log_page[1] | log_page[2] << 8, 308);
    EXPECT_EQ(log_page[80], 1);  // one write command
    std::array<uint8_t, 512> untouched{};
    untouched.fill(0x77);
    sim::Faults::fail_call("IOCTL_STORAGE_QUERY_PROPERTY", 1, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(nvme_get_smart_log_by_path(added.disk, untouched.data()), -22);
    EXPECT_EQ(untouched[0], 0x77);

    bool enabled = false;
    ASSERT_EQ(nvme_get_vwc_by_path(added.adapter, enabled), 0);
    EXPECT_TRUE(enabled);
    ASSERT_EQ(nvme_set_vwc_by_path(added.adapter, false), 0);
    EXPECT_FALSE(added.controller->write_cache_enabled());
    ASSERT_EQ(nvme_get_vwc_by_path(added.disk, enabled), 0);
    EXPECT_FALSE(enabled);
    ASSERT_EQ(nvme_set_vwc_by_path(added.disk, true), 0);
    EXPECT_TRUE(added.controller->write_cache_enabled());

    auto no_cache = config("SN-K");
    no_cache.volatile_write_cache = false;
    const auto without = add(no_cache);
    EXPECT_EQ(nvme_set_vwc_by_path(without.adapter, true), -5);
    EXPECT_TRUE(log.contains("nvme_set_feature: DeviceIoControl failed: 87"));

    ASSERT_EQ(nvme_dealloc_by_path(added.disk), 0);
    std::vector<uint8_t> back(4096, 0xFF);
    ASSERT_EQ(added.controller->read(1, 0, 1, back.data()), sim::host::NvmeStatus::Success);
    EXPECT_EQ(std::count(back.begin(), back.end(), 0), 4096);
    const auto journal = sim::host::storage_journal();
    EXPECT_EQ(journal.back().request, "IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES");
    sim::Faults::fail_call("IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES", 1, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(nvme_dealloc_by_path(added.adapter), -22);
    EXPECT_TRUE(log.has(spdlog::level::err, "nvme_dealloc: DeviceIoControl failed"));
}

TEST_F(NvmePassthrough, PathsThatCannotBeOpened) {
    const std::string path = "\\\\?\\pci#ven_none#1";
    std::string text;
    uint64_t number = 0;
    bool flag = false;
    uint8_t page[512];
    const std::function<int()> calls[] = {
        [&] { return zelko_os_nvme_get_info(path, text, text, text, text, number, text); },
        [&] { return nvme_identify_by_path(path, number); },
        [&] { return nvme_get_smart_log_by_path(path, page); },
        [&] { return nvme_get_vwc_by_path(path, flag); },
        [&] { return nvme_set_vwc_by_path(path, true); },
        [&] { return nvme_dealloc_by_path(path); },
    };
    for (const auto& call : calls) {
        log.clear();
        EXPECT_EQ(call(), -2);
        EXPECT_TRUE(log.has(spdlog::level::err, "Failed to CreateFile " + path + ": 2"));
    }
}

}  // namespace
