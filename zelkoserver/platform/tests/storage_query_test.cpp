#include <windows.h>
#include <winioctl.h>

#include "kernel_test_support.h"
#include "storage_test_support.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/service_commands.h"
#include "zelkoserver/platform/storage_query.h"

namespace {

using sim::host::DiskIdentifier;
using zelko::testing::CannedDevice;
using zelko::testing::put_u16;
using zelko::testing::put_u32;
using StorageQuery = zelko::testing::StorageTest;

DiskIdentifier with(DiskIdentifier id, uint32_t association) {
    id.association = association;
    return id;
}

std::vector<uint8_t> bytes(size_t n, uint8_t first) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(first + i);
    }
    return b;
}

HANDLE open(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

TEST_F(StorageQuery, WwidIsChosenByKindSizeAndOrder) {
    const auto naa16 = DiskIdentifier::naa(bytes(16, 0xA0));
    const std::string naa16_text = "naa.A0A1A2A3A4A5A6A7A8A9AAABACADAEAF";
    const auto naa8 = DiskIdentifier::naa(bytes(8, 0x01));
    const auto eui = DiskIdentifier::eui64({'E', 'U', 'I', '-', 'x', 0, 'y', 'z'});
    const auto scsi = DiskIdentifier::scsi_name("iqn.2001-04.com.example:disk");
    const auto t10a = DiskIdentifier::t10("Zelko   vol-1");
    const auto t10b = DiskIdentifier::t10("Other   vol-2");
    struct Case {
        const char* name;
        std::vector<DiskIdentifier> ids;
        int rc;
        std::string wwid;  // the text after the call, "old" when untouched
    } cases[] = {
        {"naa16 then eui", {naa16, eui}, 0, naa16_text},
        {"eui then naa16", {eui, naa16}, 0, naa16_text},
        {"naa8", {naa8}, 0, "naa.0102030405060708"},
        {"scsi name after naa", {naa8, scsi}, 0, "iqn.2001-04.com.example:disk"},
        {"eui after scsi name", {scsi, eui}, 0, "eui.EUI-x"},
        {"t10 only", {t10a}, 0, "t10.Zelko   vol-1"},
        {"second t10 replaces", {t10a, t10b}, 0, "t10.Other   vol-2"},
        {"t10 after eui ignored", {eui, t10a}, 0, "eui.EUI-x"},
        {"eui of 20 bytes", {DiskIdentifier::eui64(bytes(20, 'a'))}, -2, "old"},
        {"naa of 12 bytes", {DiskIdentifier::naa(bytes(12, 1))}, -2, "old"},
        {"port and target only", {with(naa16, 1), with(t10a, 2)}, -2, "old"},
        {"none", {}, -2, "old"},
        {"t10 too long for the text area", {DiskIdentifier::t10(std::string(252, 'x'))}, -2, "old"},
        {"t10 that just fits",
         {DiskIdentifier::t10(std::string(251, 'x'))},
         0,
         "t10." + std::string(251, 'x')},
    };
    uint32_t number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto disk = add_scsi_disk(number++, c.ids);
        HANDLE h = open(disk->physical_path());
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::string wwid = "old";
        EXPECT_EQ(scsi_get_dev_wwid(h, wwid), c.rc);
        EXPECT_EQ(wwid, c.wwid);
        CloseHandle(h);
    }
}

TEST_F(StorageQuery, MalformedAnswersAreRefusedNotReadPast) {
    auto device = std::make_shared<CannedDevice>();
    sim::win32::register_device("\\\\.\\CANNED", device);
    HANDLE h = open("\\\\.\\CANNED");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // Device-id answers: a header, then identifiers as the case lays them out.
    auto id_answer = [](uint32_t count) {
        std::vector<uint8_t> a(1036, 0);
        put_u32(a, 0, 16);
        put_u32(a, 8, count);
        return a;
    };
    auto identifier = [](std::vector<uint8_t>& a, size_t at, uint16_t size, uint16_t next) {
        put_u32(a, at + 0, 2);
        put_u32(a, at + 4, 1);  // T10
        put_u16(a, at + 8, size);
        put_u16(a, at + 10, next);
        std::memset(a.data() + at + 16, 'v', std::min<size_t>(size, 1036 - at - 16));
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> answer;
    };
    std::vector<Case> cases;
    {
        auto a = id_answer(2);
        identifier(a, 12, 8, 1200);  // the next identifier would start past the end
        cases.push_back({"next offset out of range", a});
    }
    {
        auto a = id_answer(1);
        identifier(a, 12, 2000, 2016);  // the bytes run past the end
        cases.push_back({"size out of range", a});
    }
    {
        auto a = id_answer(0xFFFFFFFF);
        identifier(a, 12, 8, 0);  // every identifier would be the same one
        cases.push_back({"identifiers that overlap", a});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        device->answer = c.answer;
        std::string wwid = "old";
        EXPECT_EQ(scsi_get_dev_wwid(h, wwid), -22);
        EXPECT_EQ(wwid, "old");
    }

    // Model answers: a product id offset beyond the buffer, and a text that
    // runs to the end of the buffer without its terminator.
    std::vector<uint8_t> model(1036, 0);
    put_u32(model, 0, 40);
    put_u32(model, 16, 5000);
    device->answer = model;
    std::string text = "old";
    EXPECT_EQ(scsi_get_dev_model(h, text), -22);
    put_u32(model, 16, 1030);
    std::memset(model.data() + 1030, 'm', 6);
    device->answer = model;
    EXPECT_EQ(scsi_get_dev_model(h, text), -22);
    EXPECT_EQ(text, "old");
    put_u32(model, 16, 0);
    device->answer = model;
    EXPECT_EQ(scsi_get_dev_model(h, text), -2);
    EXPECT_TRUE(log.has(spdlog::level::err, "scsi_get_dev_model: no product id found"));
    put_u32(model, 0, 41);
    device->answer = model;
    EXPECT_EQ(scsi_get_dev_model(h, text), -22);
    EXPECT_TRUE(
        log.has(spdlog::level::err, "scsi_get_dev_model: data descriptor header not valid."));

    // The query the program sends: 1036 bytes, property and query type first.
    ASSERT_FALSE(device->requests.empty());
    EXPECT_EQ(device->requests.back().size(), 1036u);
    EXPECT_EQ(device->requests.back()[0], 0);
    CloseHandle(h);
}

TEST_F(StorageQuery, DevInfoReadsModelWwidAndSizeOfADisk) {
    auto disk = add_scsi_disk(3, {DiskIdentifier::naa(bytes(8, 0x10))}, 8 << 20);
    for (auto* call : {&scsi_get_dev_info, &scsi_get_disk_info}) {
        std::string wwid, model;
        uint64_t size = 0;
        bool flag = true;
        ASSERT_EQ(call(disk->interface_path(), wwid, model, size, flag), 0);
        EXPECT_EQ(wwid, "naa.1011121314151617");
        EXPECT_EQ(model, "Disk            ");
        EXPECT_EQ(size, 8u << 20);
        EXPECT_FALSE(flag);
    }

    // A failed WWID query is only a warning; the size decides.
    sim::Faults::fail_call("IOCTL_STORAGE_QUERY_PROPERTY", 1, STATUS_IO_DEVICE_ERROR);
    std::string wwid = "kept", model;
    uint64_t size = 0;
    bool flag = true;
    EXPECT_EQ(scsi_get_dev_info(disk->interface_path(), wwid, model, size, flag), 0);
    EXPECT_EQ(wwid, "kept");
    EXPECT_TRUE(
        log.has(spdlog::level::warn, "Faid to get WWID of " + disk->interface_path() + ": -22"));

    sim::Faults::fail_call("IOCTL_DISK_GET_LENGTH_INFO", 1, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(scsi_get_dev_info(disk->interface_path(), wwid, model, size, flag), -5);
    EXPECT_TRUE(
        log.has(spdlog::level::err, "Faid to get size of " + disk->interface_path() + ": -5"));

    EXPECT_EQ(scsi_get_dev_info("\\\\?\\scsi#disk&ven_none#1", wwid, model, size, flag), -2);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to CreateFile \\\\?\\scsi#disk&ven_none#1: 2"));
}

TEST_F(StorageQuery, DiskSizeByPath) {
    auto disk = add_scsi_disk(1, {}, 2 << 20);
    uint64_t size = 0;
    EXPECT_EQ(get_disk_size(disk->physical_path(), size), 0);
    EXPECT_EQ(size, 2u << 20);
    EXPECT_TRUE(
        log.has(spdlog::level::debug, "Got total size of \\\\.\\PHYSICALDRIVE1 => 2097152"));
    EXPECT_EQ(get_disk_size("\\\\.\\PHYSICALDRIVE9", size), -13);
    sim::Faults::fail_call("IOCTL_DISK_GET_LENGTH_INFO", 1, STATUS_IO_DEVICE_ERROR);
    size = 7;
    EXPECT_EQ(get_disk_size(disk->physical_path(), size), -5);
    EXPECT_EQ(size, 7u);
}

TEST_F(StorageQuery, PdoNameOfADeviceInterface) {
    sim::host::DiskConfig config;
    config.device_number = 2;
    config.product = "P";
    config.pdo_name = "\\Device\\00000042";
    auto disk = sim::host::add_disk(config);

    BlkCreateParams params{};
    std::memset(params.pdo_name, 0xFF, sizeof(params.pdo_name));
    std::strcpy(params.path, disk->interface_path().c_str());
    ASSERT_EQ(get_pdo_name(params), 0);
    EXPECT_EQ(std::u16string(params.pdo_name), u"\\Device\\00000042");
    EXPECT_EQ(params.pdo_name[200], 0);

    struct Case {
        const char* name;
        const char* fault;
        int rc;
        const char* line;
    } cases[] = {
        {"no set", "SetupDiCreateDeviceInfoList", -2, "SetupDiCreateDeviceInfoList failed: 31"},
        {"no interface", "SetupDiOpenDeviceInterface", -2, "SetupDiOpenDeviceInterface failed: 31"},
        {"detail", "SetupDiGetDeviceInterfaceDetail", -22,
         "SetupDiGetDeviceInterfaceDetail failed: 31"},
        {"property", "SetupDiGetDeviceProperty", -22, "SetupDiGetDeviceProperty failed: 31"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Faults::fail_call(c.fault, 1, ERROR_GEN_FAILURE);
        EXPECT_EQ(get_pdo_name(params), c.rc);
        EXPECT_TRUE(log.has(spdlog::level::err, c.line)) << log.dump();
    }
    std::strcpy(params.path, "\\\\?\\scsi#disk&ven_none#1#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
    EXPECT_EQ(get_pdo_name(params), -2);
}

TEST_F(StorageQuery, WwidComparison) {
    const std::string own = std::string("t10.") + "Zelko   " + "5f1c0a22";
    struct Case {
        std::string found;
        std::string wanted;
        bool equal;
    } cases[] = {
        {"naa.0102", "naa.0102", true},
        {"naa.0102", "NAA.0102", false},   // case counts
        {"naa.0102 ", "naa.0102", false},  // so do blanks
        {own, "5f1c0a22", true},
        {own, "5f1c0a23", false},
        {"iqn.x", "Xqn.x", true},              // first characters ignored after an "i"
        {"iabcdefghijklmnop", "lmnop", true},  // falls through to the 12-character rule
        {"t10.Zelko  ", "t10.Zelko", false},   // 11 characters that differ
        {"", "", false},
        {"", "x", false},
        {"i", "", false},
        {"ix", "", false},
        {"t10.Zelko   ", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.found + "' / '" + c.wanted + "'");
        EXPECT_EQ(wwid_equals(c.found, c.wanted), c.equal);
    }
}

using BlkCreate = zelko::testing::KernelInterfaceTest;

TEST_F(BlkCreate, LooksUpThePdoNameAndSendsTheRecordWithoutThePath) {
    zelko::testing::TempRoot root;
    zelko::testing::LogCapture log;
    sim::host::DiskConfig config;
    config.device_number = 5;
    config.product = "P";
    auto disk = sim::host::add_disk(config);

    BlkCreateParams params{};
    std::strcpy(params.path, disk->interface_path().c_str());
    fixture->answer(IOCTL_BLK_CREATE, {STATUS_NOT_IMPLEMENTED, {}, {}, false});
    EXPECT_EQ(ioctl_blk_create(handle, &params), -5);
    const auto sent = fixture->last().payload();
    ASSERT_EQ(sent.size(), sizeof(BlkCreateParams));
    EXPECT_EQ(sent[8], 0);
    BlkCreateParams sent_record;
    std::memcpy(&sent_record, sent.data(), sizeof(sent_record));
    EXPECT_EQ(std::u16string(sent_record.pdo_name), u"\\Device\\00000035");
    EXPECT_TRUE(log.contains("IOCTL_BLK_CREATE with error"));

    const size_t requests = fixture->journal().size();
    std::strcpy(params.path, "\\\\?\\missing");
    EXPECT_EQ(ioctl_blk_create(handle, &params), -2);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to get PDO name of \\\\?\\missing"));
    EXPECT_EQ(fixture->journal().size(), requests);
}

}  // namespace
