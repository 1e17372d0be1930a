#include <sys/stat.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/host/storage_device.h"
#include "sim/host/storage_machine.h"
#include "sim/win32/device_notification.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/volume_list.h"
#include "testing/device_event_window.h"
#include "testing/temp_root.h"
#include "devpkey.h"
#include "ntddstor.h"
#include "windows.h"
#include "winioctl.h"

namespace {

using namespace sim::host;

class SimStorage : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::win32::clear_devices();
        sim::win32::clear_device_tree();
        sim::win32::clear_volume_entries();
        clear_storage_journal();
    }

    static NvmeControllerConfig controller_config() {
        NvmeControllerConfig c;
        c.vendor_id = 0x1E0F;
        c.subsystem_vendor_id = 0x1D0F;
        c.serial = "SN123";
        c.model = "Model X";
        c.firmware = "FW1";
        c.subsystem_nqn = "nqn.2020-01.com.example:sub1";
        c.namespaces = {{1, 64ull << 20, 12, 0x01, {}, ""}};
        return c;
    }

    HANDLE open(const std::string& path) {
        HANDLE h =
            CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << path;
        return h;
    }

    zelko::testing::TempRoot root;
};

uint32_t u32_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

TEST_F(SimStorage, IdentifyAnswersTheConfiguredController) {
    auto config = controller_config();
    config.version = 0;
    config.namespaces.push_back({3, 8ull << 20, 9, 0x00, {1, 2, 3, 4, 5, 6, 7, 8}, ""});
    NvmeController c(config);
    std::array<uint8_t, kNvmeIdentifySize> id{};

    ASSERT_EQ(c.identify(kNvmeCnsController, 0, id), NvmeStatus::Success);
    EXPECT_EQ(id[0] | id[1] << 8, 0x1E0F);
    EXPECT_EQ(id[2] | id[3] << 8, 0x1D0F);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[4]), 20), "SN123               ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[24]), 40), nvme_padded("Model X", 40));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&id[64]), 8), "FW1     ");
    EXPECT_EQ(u32_at(&id[80]), 0u);
    EXPECT_EQ(u32_at(&id[516]), 3u);  // highest namespace id
    EXPECT_EQ(id[525], 1);
    EXPECT_STREQ(reinterpret_cast<char*>(&id[768]), "nqn.2020-01.com.example:sub1");

    ASSERT_EQ(c.identify(kNvmeCnsNamespace, 1, id), NvmeStatus::Success);
    uint64_t nsze;
    std::memcpy(&nsze, id.data(), 8);
    EXPECT_EQ(nsze, (64ull << 20) >> 12);
    EXPECT_EQ(id[128 + 2], 12);
    EXPECT_EQ(id[33], 0x01);
    ASSERT_EQ(c.identify(kNvmeCnsNamespace, 3, id), NvmeStatus::Success);
    EXPECT_EQ(id[120], 1);  // EUI64
    // An inactive namespace answers zeroes; 0 and the broadcast id are invalid.
    ASSERT_EQ(c.identify(kNvmeCnsNamespace, 2, id), NvmeStatus::Success);
    EXPECT_EQ(std::count(id.begin(), id.end(), 0), static_cast<long>(id.size()));
    EXPECT_EQ(c.identify(kNvmeCnsNamespace, 0, id), NvmeStatus::InvalidNamespace);
    EXPECT_EQ(c.identify(0x10, 0, id), NvmeStatus::InvalidField);
}

TEST_F(SimStorage, FeaturesKeepTheWriteCacheState) {
    NvmeController c(controller_config());
    uint32_t dw0 = 9;
    ASSERT_EQ(c.get_features(kNvmeFeatureVolatileWriteCache, 0, &dw0), NvmeStatus::Success);
    EXPECT_EQ(dw0, 1u);
    ASSERT_EQ(c.set_features(kNvmeFeatureVolatileWriteCache, 0, &dw0), NvmeStatus::Success);
    EXPECT_FALSE(c.write_cache_enabled());
    ASSERT_EQ(c.get_features(kNvmeFeatureVolatileWriteCache, 0, &dw0), NvmeStatus::Success);
    EXPECT_EQ(dw0, 0u);
    EXPECT_EQ(c.set_features(kNvmeFeatureNumberOfQueues, 0, &dw0),
              NvmeStatus::FeatureNotChangeable);
    EXPECT_EQ(c.get_features(0x7F, 0, &dw0), NvmeStatus::InvalidField);

    auto config = controller_config();
    config.serial = "NOCACHE";
    config.volatile_write_cache = false;
    NvmeController without(config);
    EXPECT_EQ(without.set_features(kNvmeFeatureVolatileWriteCache, 1, &dw0),
              NvmeStatus::InvalidField);
    ASSERT_EQ(without.get_features(kNvmeFeatureVolatileWriteCache, 0, &dw0), NvmeStatus::Success);
    EXPECT_EQ(dw0, 0u);
}

TEST_F(SimStorage, NamespaceDataLivesInASparseFileAndDeallocatesToZeroes) {
    NvmeController c(controller_config());
    std::vector<uint8_t> block(4096, 0xA5);
    ASSERT_EQ(c.write(1, 10, 1, block.data()), NvmeStatus::Success);
    std::vector<uint8_t> back(4096, 0);
    ASSERT_EQ(c.read(1, 10, 1, back.data()), NvmeStatus::Success);
    EXPECT_EQ(back, block);
    EXPECT_EQ(c.read(1, (64ull << 20) / 4096, 1, back.data()), NvmeStatus::LbaOutOfRange);
    EXPECT_EQ(c.read(2, 0, 1, back.data()), NvmeStatus::InvalidNamespace);

    std::array<uint8_t, kNvmeSmartLogSize> log{};
    ASSERT_EQ(c.get_log_page(kNvmeLogSmartHealth, kNvmeAllNamespaces, log), NvmeStatus::Success);
    EXPECT_EQ(log[48], 1);  // data units written: 8 units of 512 bytes, rounded up to 1
    EXPECT_EQ(log[64], 1);  // host read commands
    EXPECT_EQ(log[80], 1);  // host write commands
    EXPECT_EQ(log[1] | log[2] << 8, 308);

    const NvmeRange range{10, 1};
    ASSERT_EQ(c.deallocate(1, {&range, 1}), NvmeStatus::Success);
    ASSERT_EQ(c.read(1, 10, 1, back.data()), NvmeStatus::Success);
    EXPECT_EQ(std::count(back.begin(), back.end(), 0), 4096);

    struct stat st {};
    ASSERT_EQ(::stat((root.path() / "c/sim/nvme/SN123-ns1.img").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 64ull << 20);
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1ull << 20);
}

// Deallocation limits: reported in the NVM command set's identify data,
// enforced on every deallocating command, kept by the controller's own
// whole-namespace deallocation, and each command that ran recorded.
TEST_F(SimStorage, DeallocationLimitsAreReportedAndEnforced) {
    NvmeControllerConfig config = controller_config();
    config.dmrl = 2;
    config.dmrsl = 5000;
    NvmeController c(config);
    std::array<uint8_t, kNvmeIdentifySize> id{};
    ASSERT_EQ(c.identify(kNvmeCnsIoCommandSetController, 0, id), NvmeStatus::Success);
    EXPECT_EQ(id[3], 2);
    uint32_t dmrsl = 0;
    std::memcpy(&dmrsl, id.data() + 4, 4);
    EXPECT_EQ(dmrsl, 5000u);

    // 16384 blocks of 4096 bytes: four ranges in two commands.
    ASSERT_EQ(c.deallocate_all(1), NvmeStatus::Success);
    const std::vector<std::vector<NvmeRange>> whole = c.deallocations();
    ASSERT_EQ(whole.size(), 2u);
    ASSERT_EQ(whole[0].size(), 2u);
    ASSERT_EQ(whole[1].size(), 2u);
    EXPECT_EQ(whole[1][1].lba, 15000u);
    EXPECT_EQ(whole[1][1].blocks, 1384u);

    const std::vector<NvmeRange> three{{0, 1}, {1, 1}, {2, 1}};
    EXPECT_EQ(c.deallocate(1, three), NvmeStatus::Success) << "split as the limit says";
    EXPECT_EQ(c.deallocations().size(), 4u);
    NvmeCommand dsm;
    dsm.opcode = kNvmeIoDatasetManagement;
    dsm.nsid = 1;
    dsm.cdw11 = kNvmeDsmDeallocate;
    std::vector<uint8_t> list(3 * 16, 0);
    list[4] = 1;
    list[20] = 1;
    list[36] = 1;
    list[40] = 2;
    dsm.cdw10 = 2;  // three ranges
    EXPECT_EQ(c.execute(dsm, list).code(), NvmeStatus::InvalidField);
    const uint32_t long_range = 5001;
    std::memcpy(list.data() + 4, &long_range, 4);
    dsm.cdw10 = 0;  // one range, one block too long
    EXPECT_EQ(c.execute(dsm, list).code(), NvmeStatus::InvalidField);
    EXPECT_EQ(c.deallocations().size(), 4u) << "refused commands are not recorded";
}

// A unit with 512-byte blocks in memory, scripted answers and a record of
// every command.
class ScriptedUnit : public ScsiUnit {
  public:
    ScsiReply execute(const std::vector<uint8_t>& cdb, void* buffer, uint32_t length) override {
        cdbs.push_back(cdb);
        if (cdbs.size() == fail_at) {
            return {0x04, 0x02, 0, {}};
        }
        auto* out = static_cast<uint8_t*>(buffer);
        auto answer = [&](const std::vector<uint8_t>& bytes) {
            const size_t n = std::min<size_t>(bytes.size(), length);
            std::memcpy(out, bytes.data(), n);
            return ScsiReply{kSrbStatusSuccess, 0, static_cast<uint32_t>(n), {}};
        };
        switch (cdb[0]) {
            case 0x12: {
                if (refuse_inquiry) {
                    return {0x06, 0, 0, {}};
                }
                if ((cdb[1] & 1) == 0) {
                    std::vector<uint8_t> standard(36, ' ');
                    standard[0] = 0;
                    std::memcpy(&standard[8], "ACME    Unit Disk       0042", 28);
                    return answer(standard);
                }
                if (cdb[2] == 0x80) {
                    return answer({0, 0x80, 0, 4, 'S', 'N', '-', '7'});
                }
                // NAA (binary, unit), T10 (ASCII, target port), and a third
                // designator that runs past the page: dropped.
                return answer({0,   0x83, 0,   26,  0x01, 0x03, 0,    8, 0x60, 1,   2,
                               3,   4,    5,   6,   7,    0x02, 0x21, 0, 6,    'A', 'C',
                               'M', 'E',  '-', '1', 0x01, 0x03, 0,    8, 9});
            }
            case 0x9E:
                return answer({0, 0, 0, 0, 0, 0, 0, 15, 0, 0, 2, 0});  // 16 blocks of 512
            case 0x88:
            case 0x8A: {
                uint64_t lba = 0;
                for (int i = 2; i < 10; ++i) {
                    lba = lba << 8 | cdb[i];
                }
                const uint32_t count = cdb[10] << 24 | cdb[11] << 16 | cdb[12] << 8 | cdb[13];
                if (length != count * 512u || lba + count > 16) {
                    return {0x12, 0, 0, {}};
                }
                uint8_t* block = blocks.data() + lba * 512;
                cdb[0] == 0x8A ? std::memcpy(block, out, length) : std::memcpy(out, block, length);
                return {kSrbStatusSuccess, 0, length, {}};
            }
            case 0x15:
                selected.assign(out, out + length);
                return {kSrbStatusSuccess, 0, length, {}};
            default:
                return {kSrbStatusSuccess, 0, 0, {}};
        }
    }
    uint32_t max_transfer() const override { return limit; }

    std::vector<std::vector<uint8_t>> cdbs;
    std::vector<uint8_t> selected;  // the parameter list of the last MODE SELECT
    std::vector<uint8_t> blocks = std::vector<uint8_t>(16 * 512, 0);
    size_t fail_at = 0;  // 1-based command number that fails
    bool refuse_inquiry = false;
    uint32_t limit = 3 * 512 + 100;
};

TEST_F(SimStorage, APortUnitsDiskIsWhatItsUnitSaysAndSplitsAtItsLimit) {
    auto unit = std::make_shared<ScriptedUnit>();
    DiskConfig config;
    config.device_number = 6;
    auto disk = add_port_unit_disk(unit, config);
    EXPECT_EQ(disk->config().vendor, "ACME    ");
    EXPECT_EQ(disk->config().product, "Unit Disk       ");
    EXPECT_EQ(disk->config().revision, "0042");
    EXPECT_EQ(disk->config().serial, "SN-7");
    EXPECT_EQ(disk->config().sector_size, 512u);
    EXPECT_EQ(disk->size(), 16u * 512);
    EXPECT_EQ(disk->interface_path().rfind("\\\\?\\scsi#disk&ven_acme&prod_unit_disk#", 0), 0u)
        << disk->interface_path();
    ASSERT_EQ(disk->config().identifiers.size(), 2u);
    const auto& naa = disk->config().identifiers[0];
    EXPECT_EQ(naa.type, static_cast<uint32_t>(StorageIdTypeFCPHName));
    EXPECT_EQ(naa.code_set, static_cast<uint32_t>(StorageIdCodeSetBinary));
    EXPECT_EQ(naa.association, static_cast<uint32_t>(StorageIdAssocDevice));
    EXPECT_EQ(naa.bytes, (std::vector<uint8_t>{0x60, 1, 2, 3, 4, 5, 6, 7}));
    const auto& t10 = disk->config().identifiers[1];
    EXPECT_EQ(t10.type, static_cast<uint32_t>(StorageIdTypeVendorId));
    EXPECT_EQ(t10.code_set, static_cast<uint32_t>(StorageIdCodeSetAscii));
    EXPECT_EQ(t10.association, 2u);
    EXPECT_EQ(std::string(t10.bytes.begin(), t10.bytes.end()), "ACME-1");

    // Eight blocks in commands of at most three (the limit, rounded down to
    // whole blocks), each at its own address.
    HANDLE h = open(disk->physical_path());
    std::vector<uint8_t> data(8 * 512);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    unit->cdbs.clear();
    LONG high = 0;
    SetFilePointer(h, 4 * 512, &high, FILE_BEGIN);
    DWORD moved = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), 8 * 512, &moved, nullptr));
    EXPECT_EQ(moved, 8u * 512);
    EXPECT_EQ(std::memcmp(unit->blocks.data() + 4 * 512, data.data(), data.size()), 0);
    ASSERT_EQ(unit->cdbs.size(), 3u);
    const std::pair<uint8_t, uint8_t> expected[] = {{4, 3}, {7, 3}, {10, 2}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(unit->cdbs[i][0], 0x8A);
        EXPECT_EQ(unit->cdbs[i][9], expected[i].first) << i;
        EXPECT_EQ(unit->cdbs[i][13], expected[i].second) << i;
    }
    // A command the unit fails fails the transfer.
    unit->cdbs.clear();
    unit->fail_at = 2;
    std::vector<uint8_t> back(8 * 512, 0);
    SetFilePointer(h, 4 * 512, &high, FILE_BEGIN);
    EXPECT_FALSE(ReadFile(h, back.data(), 8 * 512, &moved, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    EXPECT_EQ(unit->cdbs.size(), 2u);
    unit->fail_at = 0;
    // The flush is SYNCHRONIZE CACHE.
    unit->cdbs.clear();
    EXPECT_TRUE(FlushFileBuffers(h));
    ASSERT_EQ(unit->cdbs.size(), 1u);
    EXPECT_EQ(unit->cdbs[0][0], 0x35);
    // The write-cache switch is MODE SELECT (6) with the caching page: WCE
    // off, RCD clear; a unit that refuses it fails the request.
    unit->cdbs.clear();
    DISK_CACHE_INFORMATION cache{};
    cache.ReadCacheEnabled = TRUE;
    cache.WriteCacheEnabled = FALSE;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_CACHE_INFORMATION, &cache, sizeof cache, nullptr,
                                0, &moved, nullptr));
    ASSERT_EQ(unit->cdbs.size(), 1u);
    EXPECT_EQ(unit->cdbs[0], (std::vector<uint8_t>{0x15, 0x10, 0, 0, 16, 0}));
    EXPECT_EQ(unit->selected,
              (std::vector<uint8_t>{0, 0, 0, 0, 0x08, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    cache.WriteCacheEnabled = TRUE;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_CACHE_INFORMATION, &cache, sizeof cache, nullptr,
                                0, &moved, nullptr));
    EXPECT_EQ(unit->selected[6], 0x04);
    unit->cdbs.clear();
    unit->fail_at = 1;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_SET_CACHE_INFORMATION, &cache, sizeof cache, nullptr,
                                 0, &moved, nullptr));
    unit->fail_at = 0;
    CloseHandle(h);
    remove_disk(*disk);

    // A unit that does not say what it is makes no disk.
    auto silent = std::make_shared<ScriptedUnit>();
    silent->refuse_inquiry = true;
    EXPECT_THROW(add_port_unit_disk(silent, config), std::runtime_error);
    EXPECT_FALSE(sim::win32::find_device("\\\\.\\PHYSICALDRIVE6"));
}

TEST_F(SimStorage, DiskAnswersItsDescriptorsAndKeepsItsAttributes) {
    DiskConfig config;
    config.device_number = 4;
    config.vendor = "ACME    ";
    config.product = "Disk 1          ";
    config.serial = "S1";
    config.size_bytes = 1 << 20;
    config.identifiers = {DiskIdentifier::naa({1, 2, 3, 4, 5, 6, 7, 8}),
                          DiskIdentifier::t10("ACME    xyz")};
    auto disk = add_disk(config);
    EXPECT_EQ(disk->physical_path(), "\\\\.\\PHYSICALDRIVE4");
    HANDLE h = open(disk->interface_path());

    std::vector<uint8_t> buffer(1036, 0);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, buffer.data(), 1036, buffer.data(),
                                1036, &returned, nullptr));
    EXPECT_EQ(u32_at(&buffer[0]), 40u);
    const uint32_t product = u32_at(&buffer[16]);
    EXPECT_STREQ(reinterpret_cast<char*>(&buffer[product]), "Disk 1          ");

    std::fill(buffer.begin(), buffer.end(), 0);
    buffer[0] = StorageDeviceIdProperty;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, buffer.data(), 1036, buffer.data(),
                                1036, &returned, nullptr));
    EXPECT_EQ(u32_at(&buffer[0]), 16u);
    EXPECT_EQ(u32_at(&buffer[8]), 2u);
    EXPECT_EQ(u32_at(&buffer[12 + 4]), StorageIdTypeFCPHName);
    const uint16_t next = static_cast<uint16_t>(buffer[12 + 10] | buffer[12 + 11] << 8);
    EXPECT_EQ(next, 24);
    EXPECT_EQ(u32_at(&buffer[12 + next + 4]), StorageIdTypeVendorId);

    GET_LENGTH_INFORMATION length{};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof(length),
                                &returned, nullptr));
    EXPECT_EQ(length.Length.QuadPart, 1 << 20);

    // Raw I/O: whole sectors only; read-only refuses writes; a transfer past
    // the end is short.
    std::vector<uint8_t> data(1024, 0x11);
    DWORD moved = 0;
    EXPECT_FALSE(WriteFile(h, data.data(), 100, &moved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    LONG high = 0;
    SetFilePointer(h, (1 << 20) - 512, &high, FILE_BEGIN);
    ASSERT_TRUE(WriteFile(h, data.data(), 1024, &moved, nullptr));
    EXPECT_EQ(moved, 512u);

    SET_DISK_ATTRIBUTES set{};
    set.Version = sizeof(set);
    set.Attributes = DISK_ATTRIBUTE_READ_ONLY;
    set.AttributesMask = DISK_ATTRIBUTE_READ_ONLY;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &set, sizeof(set), nullptr, 0,
                                &returned, nullptr));
    EXPECT_EQ(disk->attributes(), DISK_ATTRIBUTE_READ_ONLY);
    EXPECT_FALSE(WriteFile(h, data.data(), 512, &moved, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
    set.Version = 0;
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_SET_DISK_ATTRIBUTES, &set, sizeof(set), nullptr, 0,
                                 &returned, nullptr));
    CloseHandle(h);

    const auto node = sim::win32::find_device_node(disk->config().instance_id);
    ASSERT_TRUE(node);
    EXPECT_NE(node->find_property(DEVPKEY_Device_PDOName), nullptr);
    remove_disk(*disk);
    EXPECT_FALSE(sim::win32::find_device(disk->physical_path()));
}

TEST_F(SimStorage, DiskKeepsItsCacheSettingsAndErasesItsPartitionTables) {
    DiskConfig config;
    config.device_number = 6;
    config.size_bytes = 1 << 20;
    auto disk = add_disk(config);
    HANDLE h = open(disk->interface_path());
    DWORD returned = 0;

    DISK_CACHE_INFORMATION cache{};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_CACHE_INFORMATION, nullptr, 0, &cache,
                                sizeof(cache), &returned, nullptr));
    EXPECT_EQ(returned, 24u);
    EXPECT_TRUE(cache.ReadCacheEnabled);
    EXPECT_FALSE(cache.WriteCacheEnabled);
    cache.ParametersSavable = TRUE;
    cache.WriteCacheEnabled = TRUE;
    cache.MaximumBlocks = 7;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_SET_CACHE_INFORMATION, &cache, sizeof(cache), nullptr,
                                0, &returned, nullptr));
    DISK_CACHE_INFORMATION back{};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_CACHE_INFORMATION, nullptr, 0, &back,
                                sizeof(back), &returned, nullptr));
    EXPECT_EQ(std::memcmp(&back, &cache, sizeof(cache)), 0);
    EXPECT_TRUE(disk->cache_information().WriteCacheEnabled);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_SET_CACHE_INFORMATION, &cache, 23, nullptr, 0,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(h);

    // The tables at both ends go, the sectors between stay. A GPT takes one
    // sector more at the start (the MBR) than at the end.
    const struct {
        uint32_t sector;
        uint64_t head;  // bytes zeroed at the start
        uint64_t tail;  // bytes zeroed at the end
    } cases[] = {{512, 34 * 512, 33 * 512}, {4096, 6 * 4096, 5 * 4096}};
    for (const auto& c : cases) {
        DiskConfig layout;
        layout.device_number = 7 + c.sector / 4096;
        layout.sector_size = c.sector;
        layout.size_bytes = 1 << 20;
        auto target = add_disk(layout);
        const std::vector<uint8_t> filled(layout.size_bytes, 0xAB);
        DWORD done = 0;
        ASSERT_EQ(target->write(0, filled.data(), static_cast<DWORD>(filled.size()), &done), 0u);
        h = open(target->interface_path());
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_DELETE_DRIVE_LAYOUT, nullptr, 0, nullptr, 0,
                                    &returned, nullptr))
            << c.sector;
        CloseHandle(h);
        std::vector<uint8_t> image(layout.size_bytes);
        ASSERT_EQ(target->read(0, image.data(), static_cast<DWORD>(image.size()), &done), 0u);
        const uint64_t end = layout.size_bytes - c.tail;
        for (uint64_t at : {uint64_t{0}, c.head - 1, end, layout.size_bytes - 1}) {
            EXPECT_EQ(image[at], 0) << c.sector << " at " << at;
        }
        for (uint64_t at : {c.head, end - 1}) {
            EXPECT_EQ(image[at], 0xAB) << c.sector << " at " << at;
        }
    }
}

TEST_F(SimStorage, VolumesLockUnlockDismountAndListTheirExtents) {
    VolumeConfig config;
    config.guid = "{11111111-2222-3333-4444-555555555555}";
    config.drive_letter = 'E';
    for (uint32_t i = 0; i < 50; ++i) {
        config.extents.push_back({i, i * 4096ull, 4096});
    }
    auto volume = add_volume(config);

    char name[1024] = {};
    HANDLE find = FindFirstVolumeA(name, sizeof(name));
    ASSERT_NE(find, INVALID_HANDLE_VALUE);
    EXPECT_STREQ(name, "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\");
    EXPECT_FALSE(FindNextVolumeA(find, name, sizeof(name)));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindVolumeClose(find));
    EXPECT_EQ(GetLogicalDrives(), (1u << 2) | (1u << 4));

    HANDLE h = CreateFileA(volume->path().c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    std::vector<uint8_t> extents(1024, 0);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0,
                                 extents.data(), 1024, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(u32_at(extents.data()), 50u);
    EXPECT_EQ(returned, 8u + 42 * 24);

    struct Step {
        DWORD code;
        bool ok;
        DWORD error;
    } steps[] = {
        {FSCTL_UNLOCK_VOLUME, false, ERROR_NOT_LOCKED},
        {FSCTL_LOCK_VOLUME, true, 0},
        {FSCTL_LOCK_VOLUME, false, ERROR_ACCESS_DENIED},
        {FSCTL_DISMOUNT_VOLUME, true, 0},
        {FSCTL_UNLOCK_VOLUME, true, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(storage_request_name(s.code));
        EXPECT_EQ(DeviceIoControl(h, s.code, nullptr, 0, nullptr, 0, &returned, nullptr) != FALSE,
                  s.ok);
        if (!s.ok) {
            EXPECT_EQ(GetLastError(), s.error);
        }
    }
    EXPECT_FALSE(volume->mounted());
    EXPECT_FALSE(volume->locked());
    volume->set_in_use(true);
    EXPECT_FALSE(DeviceIoControl(h, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));

    // An armed fault fails the named request and the journal records it.
    sim::Faults::fail_call("FSCTL_DISMOUNT_VOLUME", 1, STATUS_IO_DEVICE_ERROR);
    EXPECT_FALSE(
        DeviceIoControl(h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    const auto journal = storage_journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().request, "FSCTL_DISMOUNT_VOLUME");
    EXPECT_EQ(journal.back().status, STATUS_IO_DEVICE_ERROR);
    CloseHandle(h);
}

TEST_F(SimStorage, NamespaceDiskAndAdapterReachTheSameController) {
    auto controller = std::make_shared<NvmeController>(controller_config());
    NvmeAdapterConfig adapter_config;
    adapter_config.instance_id = "PCI\\VEN_1E0F&DEV_0007\\4&1&0&0008";
    adapter_config.numa_node = 1;
    auto adapter = add_nvme_controller(controller, adapter_config);
    auto disk =
        add_nvme_namespace_disk(controller, 1, nvme_namespace_disk_config(*controller, 1, 2));
    EXPECT_NE(disk->interface_path().find("ven_nvme"), std::string::npos);
    EXPECT_EQ(disk->size(), 64ull << 20);

    HANDLE h = open(disk->physical_path());
    std::vector<uint8_t> data(4096, 0x5A);
    DWORD moved = 0;
    ASSERT_TRUE(WriteFile(h, data.data(), 4096, &moved, nullptr));
    EXPECT_FALSE(WriteFile(h, data.data(), 512, &moved, nullptr));  // below the 4 KiB block
    CloseHandle(h);
    std::vector<uint8_t> back(4096, 0);
    ASSERT_EQ(controller->read(1, 0, 1, back.data()), NvmeStatus::Success);
    EXPECT_EQ(back, data);

    HANDLE a = open(adapter->interface_path());
    USHORT node = 0;
    ASSERT_TRUE(GetNumaNodeNumberFromHandle(a, &node));
    EXPECT_EQ(node, 1);
    DEVICE_MANAGE_DATA_SET_ATTRIBUTES dsm{};
    dsm.Action = DeviceDsmAction_Trim;
    dsm.Flags = DEVICE_DSM_FLAG_ENTIRE_DATA_SET_RANGE;
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(a, IOCTL_STORAGE_MANAGE_DATA_SET_ATTRIBUTES, &dsm, sizeof(dsm),
                                nullptr, 0, &returned, nullptr));
    CloseHandle(a);
    ASSERT_EQ(controller->read(1, 0, 1, back.data()), NvmeStatus::Success);
    EXPECT_EQ(std::count(back.begin(), back.end(), 0), 4096);
}

class DeviceNotificationHost : public SimStorage {
  protected:
    void TearDown() override { sim::win32::reset_device_notifications(); }
};

// Disks announce themselves once complete: at arrival the path opens and an
// NVMe namespace's node already names its controller; at removal it is gone.
TEST_F(DeviceNotificationHost, DisksAreAnnouncedAsTheyComeAndGo) {
    std::vector<std::string> seen;
    zelko::testing::DeviceEventWindow window([&](const zelko::testing::DeviceChange& change) {
        const std::string path = zelko::testing::DeviceEventWindow::path_of(change.record);
        const bool opens = sim::win32::find_device(path) != nullptr;
        std::string parent = "-";
        for (const auto& node : sim::win32::device_nodes()) {
            for (const auto& i : node.interfaces) {
                if (i.path == path) {
                    parent = node.text_property(DEVPKEY_Device_Parent).value_or("");
                }
            }
        }
        seen.push_back(std::to_string(change.event_type) + (opens ? " opens " : " gone ") + parent);
    });
    ASSERT_NE(window.register_interface(GUID_DEVINTERFACE_DISK), nullptr);

    DiskConfig config;
    config.device_number = 6;
    config.size_bytes = 1 << 20;
    auto disk = add_disk(config);
    ASSERT_TRUE(sim::win32::wait_device_events_delivered());
    auto controller = std::make_shared<NvmeController>(controller_config());
    auto ns_disk = add_nvme_namespace_disk(
        controller, 1, nvme_namespace_disk_config(*controller, 1, 7), "PCI\\PARENT");
    ASSERT_TRUE(sim::win32::wait_device_events_delivered());
    remove_disk(*ns_disk);
    remove_disk(*disk);

    auto got = window.received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(zelko::testing::DeviceEventWindow::path_of(got[0].record), disk->interface_path());
    EXPECT_EQ(zelko::testing::DeviceEventWindow::path_of(got[1].record), ns_disk->interface_path());
    EXPECT_EQ(zelko::testing::DeviceEventWindow::path_of(got[3].record), disk->interface_path());
    const std::vector<std::string> expected = {"32768 opens ", "32768 opens PCI\\PARENT",
                                               "32772 gone -", "32772 gone -"};
    EXPECT_EQ(seen, expected);
}

}  // namespace
