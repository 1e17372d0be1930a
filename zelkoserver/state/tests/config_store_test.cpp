#include "zelkoserver/state/config_store.h"

#include <algorithm>
#include <sys/stat.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/state/config_version.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"

namespace {

constexpr uint64_t kRunning = 0x102000600A4;  // 1.2.6-164

// A drive whose metadata regions live in memory.
class FakeDrive : public PhysicalDriveConfigSource {
  public:
    FakeDrive(int32_t pd_id, std::string guid, int32_t state = zkapi::PDS_ONLINE) {
        f.pd_id = pd_id;
        f.guid = std::move(guid);
        f.state = state;
        f.pd_type = zkapi::PDT_NVME_PCI;
        f.usable_sectors = 1000;
    }
    Fields config_fields() const override { return f; }
    bool is_rotational() override { return rotational; }
    int write_metadata(int region, const void* buffer, uint64_t length) override {
        std::lock_guard lock(mutex);
        ++writes;
        if (fail) {
            return -5;
        }
        regions[region].assign(static_cast<const char*>(buffer), length);
        return 0;
    }

    Fields f;
    bool rotational = false;
    bool fail = false;
    int writes = 0;
    std::mutex mutex;
    std::map<int, std::string> regions;
};

class FakeGroup : public DriveGroupConfigSource {
  public:
    Fields config_fields() const override { return f; }
    std::vector<std::shared_ptr<PhysicalDriveConfigSource>> config_members() const override {
        return members;
    }
    std::string make_identity(int32_t vd_id, uint64_t block_count) const override {
        char text[17];
        std::snprintf(text, sizeof(text), "%08X%08X", static_cast<unsigned>(vd_id),
                      static_cast<unsigned>(block_count));
        return text;
    }
    Fields f;
    std::vector<std::shared_ptr<PhysicalDriveConfigSource>> members;
};

class FakeVd : public VirtualDriveConfigSource {
  public:
    Fields config_fields() const override { return f; }
    Fields f;
};

class ConfigStore : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::Clock::use_virtual(true);
        g_shutdown_cleaner = new ShutdownCleaner;
        std::filesystem::create_directories(conf_dir());
    }
    void TearDown() override {
        delete g_shutdown_cleaner;
        g_shutdown_cleaner = nullptr;
    }
    std::filesystem::path conf_dir() { return root.path() / "c/Program Files/OrvexRAID/conf"; }
    std::filesystem::path conf_file() { return conf_dir() / "zelko.conf"; }
    std::string file_bytes(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void put_file(const std::string& bytes) {
        std::ofstream(conf_file(), std::ios::binary) << bytes;
    }
    void put_config(const zkapi::ZelkoConfig& c) { put_file(c.SerializeAsString()); }
    zkapi::ZelkoConfig stored() {
        zkapi::ZelkoConfig c;
        EXPECT_TRUE(c.ParseFromString(file_bytes(conf_file())));
        return c;
    }
    // Drops the loaded store and loads the file again.
    std::shared_ptr<ZelkoConfig> reload() {
        ZelkoConfig::reset_instance();
        return ZelkoConfig::get_instance();
    }
    static zkapi::ZelkoConfig current_config() {
        zkapi::ZelkoConfig c;
        c.set_config_ver(4);
        c.set_zelko_ver(kRunning);
        c.set_uuid_low(11);
        c.set_uuid_high(22);
        c.set_config_epoch(7);
        return c;
    }

    zelko::testing::TempRoot root;
    zelko::testing::LogCapture log;
};

// --- load ------------------------------------------------------------------

TEST_F(ConfigStore, NoFileCreatesAndSavesANewConfiguration) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    EXPECT_EQ(ZelkoConfig::get_instance(), config);
    const auto c = stored();
    EXPECT_EQ(c.config_ver(), 4u);
    EXPECT_EQ(c.zelko_ver(), kRunning);
    EXPECT_EQ(c.config_epoch(), 1u);
    EXPECT_GE(c.uuid_low(), 1ULL << 61);
    EXPECT_GE(c.uuid_high(), 1ULL << 61);
    EXPECT_EQ(c.uuid_low(), config->message().uuid_low());
    struct stat st {};
    ASSERT_EQ(::stat(conf_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file holds keys
    EXPECT_TRUE(log.has(spdlog::level::info, "Config UUID: " + config->uuid_text()));
    EXPECT_EQ(g_shutdown_cleaner->size(), 1u);
}

TEST_F(ConfigStore, AnEmptyFileIsTreatedLikeAMissingOne) {
    put_file("");
    ASSERT_TRUE(ZelkoConfig::get_instance());
    EXPECT_EQ(stored().config_epoch(), 1u);
}

TEST_F(ConfigStore, RandomBytesAreRefusedAndLeftAlone) {
    std::mt19937 gen(5);
    std::string junk(512, '\0');
    for (auto& c : junk) {
        c = static_cast<char>(gen());
    }
    put_file(junk);
    EXPECT_FALSE(ZelkoConfig::get_instance());
    EXPECT_TRUE(
        log.has(spdlog::level::err,
                "Invalid Zelko config file: C:\\Program Files\\OrvexRAID\\conf\\zelko.conf"))
        << log.dump();
    EXPECT_EQ(file_bytes(conf_file()), junk);
}

TEST_F(ConfigStore, AValidCurrentFileLoadsWithoutASave) {
    auto c = current_config();
    (*c.mutable_pd_map_v3())[2].set_guid("G2");
    put_config(c);
    const std::string before = file_bytes(conf_file());
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->message().pd_map_v3().at(2).guid(), "G2");
    EXPECT_EQ(config->uuid_text(), "0b000000-0000-0000-1600-000000000000");
    EXPECT_EQ(file_bytes(conf_file()), before);
    EXPECT_FALSE(std::filesystem::exists(conf_dir() / "zelko.conf.bak"));
}

TEST_F(ConfigStore, ZeroIdentityGetsFreshHalvesInMemoryOnly) {
    auto c = current_config();
    c.set_uuid_low(0);
    c.set_uuid_high(0);
    put_config(c);
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    EXPECT_GE(config->message().uuid_low(), 1ULL << 61);
    EXPECT_GE(config->message().uuid_high(), 1ULL << 61);
    EXPECT_EQ(stored().uuid_low(), 0u);
    ASSERT_EQ(config->save(), 0);
    EXPECT_EQ(stored().uuid_low(), config->message().uuid_low());
}

TEST_F(ConfigStore, NewerLayoutIsRefusedAndTheFileLeftUntouched) {
    auto c = current_config();
    c.set_config_ver(5);
    put_config(c);
    const std::string before = file_bytes(conf_file());
    EXPECT_FALSE(ZelkoConfig::get_instance());
    EXPECT_TRUE(log.has(spdlog::level::err, "Detected config of newer version; abort..."));
    EXPECT_EQ(file_bytes(conf_file()), before);
}

TEST_F(ConfigStore, UnreadableFileAndFailedFirstSaveGiveNoStore) {
    put_config(current_config());
    sim::Faults::fail_call("ReadFile", 1, ERROR_READ_FAULT);
    EXPECT_FALSE(ZelkoConfig::get_instance());
    EXPECT_TRUE(log.contains("Failed to open config file C:\\Program Files")) << log.dump();
    EXPECT_TRUE(ZelkoConfig::get_instance());  // the next call tries again

    std::filesystem::remove(conf_file());
    ZelkoConfig::reset_instance();
    sim::Faults::fail_call("WriteFile", 1, ERROR_DISK_FULL);
    EXPECT_FALSE(ZelkoConfig::get_instance());
    EXPECT_FALSE(std::filesystem::exists(conf_file()));
}

// --- layout upgrade --------------------------------------------------------

zkapi::ZelkoConfig old_layout(uint32_t version) {
    zkapi::ZelkoConfig c;
    c.set_config_ver(version);
    c.set_zelko_ver(kRunning);
    auto& group = (*c.mutable_dg_map())[0];
    group.set_dg_id(0);
    group.set_mode(zkapi::DGM_RAID5);
    group.set_flags(zkapi::DGF_INIT);
    group.set_sync_pos(5);
    (*group.mutable_physical_drives_map())[0] = "G";
    const uint64_t sizes[] = {100, 200, 300};
    for (int32_t i = 0; i < 3; ++i) {
        auto& vd = (*group.mutable_virtual_drives_map())[i];
        vd.set_vd_id(i);
        vd.set_block_num(sizes[i]);
        vd.set_block_offset(999);
        vd.set_cache_dg_vd_id(5);
    }
    auto& old = (*c.mutable_pd_map())["G"];
    old.set_pd_id(3);
    old.set_dg_id(0);
    old.set_flags(zkapi::PDF_USED);
    old.set_rebuild_pos(77);
    (*c.mutable_pd_id_map())[3] = "G";
    return c;
}

TEST_F(ConfigStore, EachOlderLayoutIsUpgradedAndSaved) {
    for (uint32_t version : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(version);
        ZelkoConfig::reset_instance();
        std::filesystem::remove(conf_dir() / "zelko.conf.bak");
        const auto original = old_layout(version);
        put_config(original);
        auto config = ZelkoConfig::get_instance();
        ASSERT_TRUE(config) << log.dump();
        const auto c = stored();
        EXPECT_EQ(c.config_ver(), 4u);
        const auto& group = c.dg_map().at(0);
        const auto& vds = group.virtual_drives_map();
        EXPECT_EQ(vds.at(0).block_offset(), version == 0 ? 0u : 999u);
        EXPECT_EQ(vds.at(1).block_offset(), version == 0 ? 100u : 999u);
        EXPECT_EQ(vds.at(2).block_offset(), version == 0 ? 300u : 999u);
        EXPECT_EQ(vds.at(2).cache_dg_vd_id(), version < 2 ? -1 : 5);
        if (version < 2) {
            EXPECT_GE(c.uuid_low(), 1ULL << 61);
        }
        if (version < 3) {
            const auto& pd = c.pd_map_v3().at(3);
            EXPECT_EQ(pd.flags(), zkapi::PDF_USED | zkapi::PDF_NO_METADATA);
            EXPECT_EQ(pd.timeout_ms(), 120000u);
            EXPECT_EQ(pd.pd_type(), zkapi::PDT_NVME_PCI);
            EXPECT_EQ(pd.guid(), "G");
            EXPECT_EQ(pd.rebuild_pos(), 77u);
            EXPECT_EQ(pd.dg_id(), 0);
            EXPECT_EQ(group.init_type(), zkapi::DGIT_BACKGROUND);
            EXPECT_EQ(c.pd_map().size(), 1u);  // the older maps stay
            EXPECT_NE(pd.uuid() & 0x3F, 1u);
            EXPECT_EQ(pd.uuid() & 0x3F, 0u);
            EXPECT_NE(pd.uuid(), 0u);
        }
        EXPECT_EQ(group.uuid() & 0x3F, 1u);
        EXPECT_NE(group.uuid(), 0u);
        for (const auto& [id, vd] : vds) {
            EXPECT_EQ(vd.uuid() & 0x3F, 2u);
        }
        // The original stays beside the upgraded file.
        EXPECT_EQ(file_bytes(conf_dir() / "zelko.conf.bak"), original.SerializeAsString());
        EXPECT_TRUE(log.has(spdlog::level::info, "ZELKO config upgrade done"));
    }
}

TEST_F(ConfigStore, IncompleteOlderDataFailsTheUpgradeAndLeavesTheFile) {
    struct Case {
        const char* name;
        void (*damage)(zkapi::ZelkoConfig&);
        uint32_t version;
    } cases[] = {
        {"pd_id_map names a guid without record",
         [](zkapi::ZelkoConfig& c) { c.mutable_pd_map()->clear(); }, 2},
        {"volume ids with a gap",
         [](zkapi::ZelkoConfig& c) {
             (*c.mutable_dg_map())[0].mutable_virtual_drives_map()->erase(1);
         },
         0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ZelkoConfig::reset_instance();
        auto c = old_layout(k.version);
        k.damage(c);
        put_config(c);
        const std::string before = file_bytes(conf_file());
        EXPECT_FALSE(ZelkoConfig::get_instance());
        EXPECT_EQ(file_bytes(conf_file()), before);
        EXPECT_TRUE(log.has(spdlog::level::err, "Failed to upgrade config from version " +
                                                    std::to_string(k.version) + " to 4"))
            << log.dump();
    }
}

// --- running-version upgrade -----------------------------------------------

TEST_F(ConfigStore, OlderProgramVersionMarksGroupsForResync) {
    auto c = current_config();
    c.set_zelko_ver(zelko_version(1, 2, 2, 5));
    auto add_group = [&](int32_t id, int32_t mode, uint32_t flags, std::vector<std::string> guids) {
        auto& g = (*c.mutable_dg_map())[id];
        g.set_dg_id(id);
        g.set_mode(static_cast<zkapi::DriveGroupMode>(mode));
        g.set_flags(flags);
        g.set_sync_pos(1234);
        for (size_t i = 0; i < guids.size(); ++i) {
            (*g.mutable_physical_drives_map())[static_cast<int32_t>(i)] = guids[i];
        }
    };
    add_group(0, zkapi::DGM_RAID5, zkapi::DGF_RESYNC, {"A"});
    add_group(1, zkapi::DGM_RAID1, 0, {"A", "B"});     // both found: dirty
    add_group(2, zkapi::DGM_RAID1, 0, {"A", "BAD"});   // a bad member
    add_group(3, zkapi::DGM_RAID1, 0, {"A", "LOST"});  // not found
    add_group(4, zkapi::DGM_RAID0, 0, {"A"});          // RAID0 untouched
    add_group(5, zkapi::DGM_RAID1, zkapi::DGF_RESCUE, {"A"});
    add_group(6, zkapi::DGM_RAID1, 0, {});  // no members: dirty
    for (const char* guid : {"A", "B", "BAD", "LOST"}) {
        (*c.mutable_pd_map())[guid].set_guid(guid);
    }
    (*c.mutable_pd_map())["BAD"].set_flags(zkapi::PDF_DEGRADED);
    put_config(c);
    std::vector<std::pair<std::string, bool>> asked;
    ZelkoConfig::set_controller_lookup([&](const std::string& nqn, std::string& path, bool own) {
        asked.emplace_back(nqn, own);
        if ((nqn == "A" && own) || (nqn == "B" && !own)) {
            path = "\\\\?\\nvme#" + nqn;
            return 0;
        }
        return -2;
    });
    auto config = ZelkoConfig::get_instance();
    ZelkoConfig::set_controller_lookup(nullptr);
    ASSERT_TRUE(config) << log.dump();
    const auto s = stored();
    EXPECT_EQ(s.zelko_ver(), kRunning);
    const auto& g = s.dg_map();
    EXPECT_EQ(g.at(0).sync_pos(), 0u);
    EXPECT_EQ(g.at(1).flags(), static_cast<uint32_t>(zkapi::DGF_DIRTY));
    EXPECT_EQ(g.at(2).flags(), 0u);
    EXPECT_EQ(g.at(3).flags(), 0u);
    EXPECT_EQ(g.at(4).flags(), 0u);
    EXPECT_EQ(g.at(5).flags(), static_cast<uint32_t>(zkapi::DGF_RESCUE));
    EXPECT_EQ(g.at(6).flags(), static_cast<uint32_t>(zkapi::DGF_DIRTY));
    EXPECT_EQ(g.at(1).sync_pos(), 1234u);
    EXPECT_TRUE(log.has(spdlog::level::warn, "Not found guid: LOST"));
    EXPECT_TRUE(
        log.has(spdlog::level::info,
                "Detected old Zelko version 1.2.2-5; upgrade Zelko version to v1.2.6-164..."))
        << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::info, "ZELKO running version upgrade done"));
    // For every controller the own driver is asked first, the system driver
    // only after it. (Groups and members are visited in map order, which is
    // not fixed, so only the order per controller is checked.)
    ASSERT_GE(asked.size(), 3u);
    for (size_t i = 0; i < asked.size(); ++i) {
        if (!asked[i].second) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(asked[i - 1], std::make_pair(asked[i].first, true)) << i;
        }
    }
    EXPECT_NE(std::find(asked.begin(), asked.end(), std::make_pair(std::string("A"), true)),
              asked.end());
    EXPECT_TRUE(std::filesystem::exists(conf_dir() / "zelko.conf.bak"));
}

TEST_F(ConfigStore, RunningVersionUpgradeEdgeCases) {
    {
        // 1.2.3-0 or later needs no change but the version is raised.
        auto c = current_config();
        c.set_zelko_ver(zelko_version(1, 2, 3, 0));
        (*c.mutable_dg_map())[0].set_mode(zkapi::DGM_RAID5);
        (*c.mutable_dg_map())[0].set_flags(zkapi::DGF_RESYNC);
        (*c.mutable_dg_map())[0].set_sync_pos(9);
        put_config(c);
        ASSERT_TRUE(ZelkoConfig::get_instance());
        EXPECT_EQ(stored().dg_map().at(0).sync_pos(), 9u);
        EXPECT_EQ(stored().zelko_ver(), kRunning);
    }
    {
        // A newer program's file is used as it is.
        auto c = current_config();
        c.set_zelko_ver(zelko_version(2, 0, 0, 0));
        put_config(c);
        const std::string before = file_bytes(conf_file());
        ASSERT_TRUE(reload());
        EXPECT_EQ(file_bytes(conf_file()), before);
    }
    {
        // A member without record fails the upgrade; the file stays.
        auto c = current_config();
        c.set_zelko_ver(zelko_version(1, 2, 2, 5));
        (*c.mutable_dg_map())[0].set_mode(zkapi::DGM_RAID1);
        (*(*c.mutable_dg_map())[0].mutable_physical_drives_map())[0] = "NONE";
        put_config(c);
        const std::string before = file_bytes(conf_file());
        EXPECT_FALSE(reload());
        EXPECT_EQ(file_bytes(conf_file()), before);
        EXPECT_TRUE(log.has(spdlog::level::err,
                            "Failed to upgrade running version from 1.2.2-5 to 1.2.6-164.release"))
            << log.dump();
    }
}

// --- save ------------------------------------------------------------------

TEST_F(ConfigStore, SaveWritesTheFileAndEveryEligibleDrive) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    auto online = std::make_shared<FakeDrive>(0, "online");
    auto rebuild = std::make_shared<FakeDrive>(1, "rebuild", zkapi::PDS_REBUILD);
    auto good = std::make_shared<FakeDrive>(2, "good", zkapi::PDS_UNCONFIGURED_GOOD);
    auto offline = std::make_shared<FakeDrive>(3, "offline", zkapi::PDS_OFFLINE);
    auto failed = std::make_shared<FakeDrive>(4, "failed", zkapi::PDS_FAILED);
    auto fake = std::make_shared<FakeDrive>(5, "fake");
    fake->f.pd_type = zkapi::PDT_FAKE;
    auto legacy = std::make_shared<FakeDrive>(6, "legacy");
    legacy->f.flags = zkapi::PDF_NO_METADATA;
    std::map<std::string, std::shared_ptr<FakeDrive>> drives;
    for (const auto& d : {online, rebuild, good, offline, failed, fake, legacy}) {
        drives[d->f.guid] = d;
    }
    ASSERT_EQ(config->save(&drives), 0);
    for (const auto& d : {online, rebuild, good}) {
        EXPECT_EQ(d->writes, 2) << d->f.guid;
    }
    for (const auto& d : {offline, failed, fake, legacy}) {
        EXPECT_EQ(d->writes, 0) << d->f.guid;
    }
    // Identical headers; the copy is what the file holds and checks out.
    EXPECT_EQ(online->regions[kMetaHeaderRegion], rebuild->regions[kMetaHeaderRegion]);
    MetaCopyInfo info;
    const auto* header =
        reinterpret_cast<const uint8_t*>(online->regions[kMetaHeaderRegion].data());
    ASSERT_EQ(check_meta_header(header, config->message().uuid_low(), config->message().uuid_high(),
                                &info),
              MetaHeaderCheck::kValid);
    const std::string& copy = online->regions[kMetaConfigRegion];
    EXPECT_EQ(info.length, copy.size());
    EXPECT_EQ(info.crc, meta_crc32(copy.data(), copy.size()));
    EXPECT_EQ(copy, file_bytes(conf_file()));
    zkapi::ZelkoConfig parsed;
    ASSERT_TRUE(parsed.ParseFromString(copy));
    EXPECT_EQ(parsed.config_epoch(), 2u);
}

TEST_F(ConfigStore, EverySaveFlushesItsRenameToTheDisk) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    const uint64_t flushed = sim::Faults::calls("MoveFileEx.WriteThrough");
    config->add_pd("kept", zkapi::PDT_NVME_PCI, 0, 0, 1000, 0, 0);
    ASSERT_EQ(config->save(), 0);
    EXPECT_EQ(sim::Faults::calls("MoveFileEx.WriteThrough"), flushed + 1);
    EXPECT_EQ(stored().pd_map_v3().size(), 1u);
}

TEST_F(ConfigStore, AFailingDriveDoesNotStopTheOthers) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    auto a = std::make_shared<FakeDrive>(0, "a");
    auto b = std::make_shared<FakeDrive>(1, "b");
    auto c = std::make_shared<FakeDrive>(2, "c");
    b->fail = true;
    ZelkoConfig::DriveMap drives{{"a", a}, {"b", b}, {"c", c}};
    EXPECT_EQ(config->save(&drives), -5);
    EXPECT_EQ(a->regions.size(), 2u);
    EXPECT_EQ(c->regions.size(), 2u);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to write config to metadata"));
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to write config to PD1 "));
}

TEST_F(ConfigStore, AFailingFileWriteTouchesNoDrive) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    const std::string before = file_bytes(conf_file());
    auto a = std::make_shared<FakeDrive>(0, "a");
    ZelkoConfig::DriveMap drives{{"a", a}};
    sim::Faults::fail_call("WriteFile", 1, ERROR_DISK_FULL);
    EXPECT_EQ(config->save(&drives), -112);
    EXPECT_EQ(a->writes, 0);
    EXPECT_EQ(config->message().config_epoch(), 2u);
    EXPECT_EQ(file_bytes(conf_file()), before);
    EXPECT_TRUE(
        log.has(spdlog::level::err,
                "Failed to write config to file C:\\Program Files\\OrvexRAID\\conf\\zelko.conf"));
}

TEST_F(ConfigStore, ASaveKilledBeforeTheRenameLeavesTheOldFileLoadable) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    config->add_pd("kept", zkapi::PDT_NVME_PCI, 0, 0, 1000, 0, 0);
    ASSERT_EQ(config->save(), 0);
    config->add_pd("lost", zkapi::PDT_NVME_PCI, 0, 1, 1000, 0, 0);
    sim::Faults::fail_call("MoveFileEx", 1, ERROR_ACCESS_DENIED);
    EXPECT_LT(config->save(), 0);
    // As if the process had died there: a stale temporary file stays behind.
    std::ofstream(conf_dir() / "zelko.conf.tmp") << "partial";
    config.reset();
    auto again = reload();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message().config_epoch(), 2u);
    EXPECT_EQ(again->message().pd_map_v3().size(), 1u);
    EXPECT_EQ(again->message().pd_map_v3().at(0).guid(), "kept");
}

TEST_F(ConfigStore, AnInvalidStringFailsTheSaveBeforeAnythingIsWritten) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    const std::string before = file_bytes(conf_file());
    (*config->message().mutable_dg_map())[0].set_name("\xff\xfe");
    auto a = std::make_shared<FakeDrive>(0, "a");
    ZelkoConfig::DriveMap drives{{"a", a}};
    EXPECT_EQ(config->save(&drives), -5);
    EXPECT_EQ(a->writes, 0);
    EXPECT_EQ(file_bytes(conf_file()), before);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to serialize config"));
}

// --- keys ------------------------------------------------------------------

TEST_F(ConfigStore, SedKeysRoundTripAndNeverReachDriveRecordsOrMetadata) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    const std::string guid = "nqn.2014-08.org.example:drive-1";
    const std::string key = "Secret-Key-0123456789";
    EXPECT_FALSE(config->has_sed_key(guid, 0));
    EXPECT_EQ(config->get_sed_key(guid, 0), "");
    ASSERT_EQ(config->set_sed_key(guid, 0, key), 0);
    ASSERT_EQ(config->set_sed_key(guid, 1, "other"), 0);
    EXPECT_TRUE(config->has_sed_key(guid, 0));
    EXPECT_EQ(config->get_sed_key(guid, 0), key);
    EXPECT_EQ(config->get_sed_key(guid, 2), "");
    const std::string kept = config->message().sed_conf().key_map().at(guid).range_key().at(0);
    EXPECT_NE(kept, key);
    EXPECT_EQ(kept.size(), key.size());

    // A drive record made now carries the key in memory only.
    const int id = config->add_pd(guid, zkapi::PDT_NVME_PCI, 0, -1, 1000, 0, 0);
    EXPECT_EQ(config->message().pd_map_v3().at(id).sed_key(), key);
    auto drive = std::make_shared<FakeDrive>(id, guid);
    ZelkoConfig::DriveMap drives{{guid, drive}};
    ASSERT_EQ(config->save(&drives), 0);
    const std::string file = file_bytes(conf_file());
    EXPECT_EQ(file.find(key), std::string::npos);
    EXPECT_EQ(stored().pd_map_v3().at(id).sed_key(), "");
    EXPECT_NE(file.find(kept), std::string::npos);  // the key map keeps it
    const std::string& copy = drive->regions[kMetaConfigRegion];
    EXPECT_EQ(copy.find(key), std::string::npos);
    EXPECT_EQ(copy.find(kept), std::string::npos);
    zkapi::ZelkoConfig parsed;
    ASSERT_TRUE(parsed.ParseFromString(copy));
    EXPECT_TRUE(parsed.sed_conf().key_map().empty());
    EXPECT_FALSE(log.contains(key));

    // After a restart the record gets its key back from the key map.
    config.reset();
    auto again = reload();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->message().pd_map_v3().at(id).sed_key(), key);
    EXPECT_EQ(again->get_sed_key(guid, 0), key);

    again->delete_sed_key(guid, 0);
    EXPECT_TRUE(again->message().sed_conf().key_map().contains(guid));
    again->delete_sed_key(guid, 1);
    EXPECT_FALSE(again->message().sed_conf().key_map().contains(guid));
    again->delete_sed_key("nobody", 0);
}

TEST_F(ConfigStore, AKeyKeptInClearByAnOlderFileMovesToTheKeyMap) {
    auto c = current_config();
    auto& record = (*c.mutable_pd_map_v3())[1];
    record.set_guid("G1");
    record.set_sed_key("OldKeyInClear");
    put_config(c);
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->get_sed_key("G1", 0), "OldKeyInClear");
    EXPECT_EQ(config->message().pd_map_v3().at(1).sed_key(), "OldKeyInClear");
    ASSERT_EQ(config->save(), 0);
    EXPECT_EQ(file_bytes(conf_file()).find("OldKeyInClear"), std::string::npos);
    config.reset();
    EXPECT_EQ(reload()->get_sed_key("G1", 0), "OldKeyInClear");
}

TEST_F(ConfigStore, AKeyKeptInClearSurvivesTheSavesOfAnUpgrade) {
    // The upgrades save at once; the file they write must already hold the
    // key in its key map, since no drive record keeps it there.
    struct Case {
        const char* name;
        zkapi::ZelkoConfig config;
    };
    auto older_program = current_config();
    older_program.set_zelko_ver(zelko_version(1, 2, 2, 5));
    auto& record = (*older_program.mutable_pd_map_v3())[1];
    record.set_guid("G");
    record.set_sed_key("OldKeyInClear");
    auto older_layout = old_layout(2);
    (*older_layout.mutable_pd_map())["G"].set_sed_key("OldKeyInClear");
    const Case cases[] = {{"older program", older_program}, {"older layout", older_layout}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ZelkoConfig::reset_instance();
        put_config(c.config);
        auto config = ZelkoConfig::get_instance();
        ASSERT_TRUE(config) << log.dump();
        EXPECT_EQ(config->get_sed_key("G", 0), "OldKeyInClear");
        // The file as the upgrade left it, without any later save.
        config.reset();
        EXPECT_EQ(file_bytes(conf_file()).find("OldKeyInClear"), std::string::npos);
        EXPECT_EQ(reload()->get_sed_key("G", 0), "OldKeyInClear");
    }
}

TEST_F(ConfigStore, ConcurrentFirstCallsLoadOnce) {
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<ZelkoConfig>> got(8);
    for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] { got[i] = ZelkoConfig::get_instance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& g : got) {
        EXPECT_EQ(g, got[0]);
    }
    ASSERT_TRUE(got[0]);
    EXPECT_EQ(stored().config_epoch(), 1u);
    EXPECT_EQ(g_shutdown_cleaner->size(), 1u);
}

TEST_F(ConfigStore, AFirstLoadDuringShutdownStepsLeavesTheStoresMutexFree) {
    // The cleaner holds its own mutex while its steps run, and the reset step
    // takes the store's mutex. A first load on another thread at that moment
    // waits for the cleaner to add its step; holding the store's mutex while
    // it waits would deadlock with the reset below, which takes it once the
    // load is writing the new file.
    std::shared_ptr<ZelkoConfig> loaded;
    std::thread loader;
    g_shutdown_cleaner->add_step([&] {
        loader = std::thread([&] { loaded = ZelkoConfig::get_instance(); });
        while (!std::filesystem::exists(conf_file())) {
            std::this_thread::yield();
        }
        ZelkoConfig::reset_instance();
    });
    g_shutdown_cleaner->run_all();
    loader.join();
    EXPECT_TRUE(loaded);
    EXPECT_EQ(g_shutdown_cleaner->size(), 1u);
}

TEST_F(ConfigStore, KeysThatCannotBeStoredAsTextAreRefused) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    struct Case {
        std::string guid;
        std::string key;
    } cases[] = {
        {"", "key"},
        {"guid", "k\xc3\xa9y"},
        {"guid", std::string("k\0y", 3)},
        {"gu\xffid", "key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(config->set_sed_key(c.guid, 0, c.key), -22);
        EXPECT_FALSE(config->has_sed_key(c.guid, 0));
    }
    EXPECT_FALSE(config->message().has_sed_conf() &&
                 !config->message().sed_conf().key_map().empty());
    EXPECT_TRUE(log.has(spdlog::level::err, "SED key refused: the drive guid is empty"));
    EXPECT_EQ(config->get_sed_key("", 0), "");
    // Every printable key survives a save and a reload.
    std::string all;
    for (char ch = 0x20; ch < 0x7F; ++ch) {
        all += ch;
    }
    ASSERT_EQ(config->set_sed_key("~ guid ~", 0, all), 0);
    ASSERT_EQ(config->save(), 0);
    config.reset();
    EXPECT_EQ(reload()->get_sed_key("~ guid ~", 0), all);
}

// --- edits -----------------------------------------------------------------

TEST_F(ConfigStore, AddPdChoosesTheLowestFreeId) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    for (int id : {0, 1, 3}) {
        EXPECT_EQ(config->add_pd("g" + std::to_string(id), zkapi::PDT_NVME_PCI, 0, id, 5, 0, 0),
                  id);
    }
    EXPECT_EQ(config->add_pd("new", zkapi::PDT_SCSI, zkapi::PDF_DBLFWD, -1, 7000, 64, 0x4242), 2);
    const auto& r = config->message().pd_map_v3().at(2);
    EXPECT_EQ(r.uuid(), 0x4242u);
    EXPECT_EQ(r.dg_id(), -1);
    EXPECT_EQ(r.guid(), "new");
    EXPECT_EQ(r.flags(), static_cast<uint32_t>(zkapi::PDF_DBLFWD));
    EXPECT_EQ(r.rebuild_pos(), ~0ULL);
    EXPECT_EQ(r.pd_type(), zkapi::PDT_SCSI);
    EXPECT_EQ(r.timeout_ms(), 7000u);
    EXPECT_EQ(r.restricted_nr_sects(), 64u);
    EXPECT_EQ(config->message().pd_map_v3().at(0).uuid() & 0x3F, 0u);

    // An id in use or outside 0..31 is refused; the record keeps its drive.
    for (int id : {1, 32, 40, -2}) {
        EXPECT_EQ(config->add_pd("over", zkapi::PDT_NVME_PCI, 0, id, 5, 0, 0), -28) << id;
    }
    EXPECT_EQ(config->message().pd_map_v3().at(1).guid(), "g1");
    EXPECT_EQ(config->message().pd_map_v3().size(), 4u);
    for (int id = 4; id < 32; ++id) {
        config->add_pd("x", zkapi::PDT_NVME_PCI, 0, id, 5, 0, 0);
    }
    EXPECT_EQ(config->add_pd("full", zkapi::PDT_NVME_PCI, 0, -1, 5, 0, 0), -28);
    EXPECT_EQ(config->message().pd_map_v3().size(), 32u);

    std::string guid;
    EXPECT_EQ(config->get_pd_guid(3, guid), 0);
    EXPECT_EQ(guid, "g3");
    EXPECT_EQ(config->get_pd_guid(40, guid), -2);
    config->remove_pd(3);
    config->remove_pd(40);
    EXPECT_EQ(config->get_pd_guid(3, guid), -2);
}

TEST_F(ConfigStore, GroupCapacityPerRaidLevel) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    constexpr uint64_t kRefused = ~0ULL;
    struct Case {
        int32_t mode;
        std::vector<uint64_t> sectors;
        uint64_t blocks;
    } cases[] = {
        {zkapi::DGM_RAID5, {1000, 1200, 1024}, 250},
        {zkapi::DGM_RAID10, {1000, 1000, 1000, 1000}, 248},
        {zkapi::DGM_RAID0, {1000, 2000}, 250},
        {zkapi::DGM_RAID0, {7}, 0},  // less than one block
        {zkapi::DGM_RAID1, {4096, 8192}, 512},
        {zkapi::DGM_RAID6, {800, 800, 800, 800, 800}, 300},
        {zkapi::DGM_RAID5, {1000, 1000}, kRefused},
        {zkapi::DGM_RAID6, {1000, 1000, 1000}, kRefused},
        {zkapi::DGM_RAID1, {1000}, kRefused},
        {zkapi::DGM_RAID10, {1000}, kRefused},
        {zkapi::DGM_RAID0, {}, kRefused},
        {zkapi::DGM_UNKNOWN, {1000, 1000}, kRefused},
    };
    int32_t next_pd = 0;
    for (const auto& c : cases) {
        ZelkoConfig::DriveList members;
        for (uint64_t s : c.sectors) {
            auto d = std::make_shared<FakeDrive>(next_pd, "d" + std::to_string(next_pd));
            ++next_pd;
            d->f.usable_sectors = s;
            members.push_back(d);
        }
        const size_t groups_before = config->message().dg_map_size();
        auto* record = config->add_dg(c.mode, zkapi::DGIT_DEFAULT, members);
        if (c.blocks == kRefused) {
            EXPECT_EQ(record, nullptr) << c.mode << " with " << c.sectors.size();
            EXPECT_EQ(config->message().dg_map_size(), groups_before);
            continue;
        }
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->block_num(), c.blocks) << c.mode;
        // Four group records at most: make room for the next case.
        config->remove_dg(record->dg_id());
    }
    EXPECT_TRUE(log.has(spdlog::level::err, "Invalid number of PDs for RAID5: 2")) << log.dump();
}

TEST_F(ConfigStore, AddDgFillsItsRecordAndItsMembers) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    (*config->message().mutable_dg_map())[0].set_dg_id(0);
    auto a = std::make_shared<FakeDrive>(4, "A");
    auto b = std::make_shared<FakeDrive>(6, "B");
    a->f.dg_id = 1;
    a->f.flags = zkapi::PDF_USED;
    a->f.timeout_ms = 9;
    b->f.dg_id = 1;
    auto* raid0 = config->add_dg(zkapi::DGM_RAID0, zkapi::DGIT_BACKGROUND, {a, b});
    ASSERT_NE(raid0, nullptr);
    EXPECT_EQ(raid0->dg_id(), 1);
    EXPECT_EQ(raid0->uuid() & 0x3F, 1u);
    EXPECT_EQ(raid0->flags(), static_cast<uint32_t>(zkapi::DGF_SKIP_HEAD_STRIPE));
    EXPECT_EQ(raid0->sync_pos(), ~0ULL);
    EXPECT_EQ(raid0->rebuild_speed(), zkapi::RBS_HIGH);
    EXPECT_EQ(raid0->physical_drives_map().at(0), "A");
    EXPECT_EQ(raid0->physical_drives_map().at(1), "B");
    const auto& pa = config->message().pd_map_v3().at(4);
    EXPECT_EQ(pa.dg_id(), 1);
    EXPECT_EQ(pa.flags(), static_cast<uint32_t>(zkapi::PDF_USED));
    EXPECT_EQ(pa.timeout_ms(), 9u);

    auto c = std::make_shared<FakeDrive>(7, "C");
    c->rotational = true;
    auto* raid5 = config->add_dg(zkapi::DGM_RAID5, zkapi::DGIT_BACKGROUND, {a, b, c});
    ASSERT_NE(raid5, nullptr);
    EXPECT_EQ(raid5->dg_id(), 2);
    EXPECT_EQ(raid5->flags(), static_cast<uint32_t>(zkapi::DGF_SKIP_HEAD_STRIPE | zkapi::DGF_INIT));
    EXPECT_EQ(raid5->sync_pos(), 0u);
    EXPECT_EQ(raid5->rebuild_speed(), zkapi::RBS_LOW);
    auto* clean = config->add_dg(zkapi::DGM_RAID1, zkapi::DGIT_FORCE_CLEAN, {a, b});
    EXPECT_EQ(clean->flags(), static_cast<uint32_t>(zkapi::DGF_SKIP_HEAD_STRIPE));
    EXPECT_EQ(clean->sync_pos(), ~0ULL);

    // update_dg takes the live group's fields and members.
    FakeGroup live;
    live.f = {2, zkapi::DGF_DIRTY, zkapi::RBS_NORMAL, 77};
    b->f.flags = zkapi::PDF_DEGRADED;
    b->f.rebuild_pos = 5;
    live.members = {b, a};
    config->update_dg(live);
    const auto& g = config->message().dg_map().at(2);
    EXPECT_EQ(g.flags(), static_cast<uint32_t>(zkapi::DGF_DIRTY));
    EXPECT_EQ(g.rebuild_speed(), zkapi::RBS_NORMAL);
    EXPECT_EQ(g.sync_pos(), 77u);
    EXPECT_EQ(g.physical_drives_map().at(0), "B");
    EXPECT_EQ(g.physical_drives_map().at(1), "A");
    EXPECT_EQ(g.physical_drives_map().at(2), "C");  // entries beyond the members stay
    EXPECT_EQ(config->message().pd_map_v3().at(6).rebuild_pos(), 5u);
    config->remove_dg(2);
    config->remove_dg(9);
    EXPECT_FALSE(config->message().dg_map().contains(2));
}

TEST_F(ConfigStore, VirtualDriveRecords) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    FakeGroup group;
    group.f.dg_id = 3;
    auto& vds = *(*config->message().mutable_dg_map())[3].mutable_virtual_drives_map();
    vds[0].set_vd_id(0);
    vds[2].set_vd_id(2);
    auto* vd = config->add_vd(group, 100, 50);
    ASSERT_NE(vd, nullptr);
    EXPECT_EQ(vd->vd_id(), 1);
    EXPECT_EQ(vd->dg_id(), 3);
    EXPECT_EQ(vd->uuid() & 0x3F, 2u);
    EXPECT_EQ(vd->block_offset(), 100u);
    EXPECT_EQ(vd->block_num(), 50u);
    EXPECT_EQ(vd->model(), "SER0001");
    EXPECT_EQ(vd->serial(), "0000000100000032");
    EXPECT_EQ(vd->nqn(), std::string(kVolumeNqnPrefix) + ":SER00010000000100000032");
    EXPECT_LE(vd->nqn().size(), 222u);
    EXPECT_EQ(vd->nqn().rfind("nqn.", 0), 0u);
    EXPECT_EQ(vd->fw_rev(), "0.01");
    EXPECT_EQ(vd->cache_dg_vd_id(), -1);

    FakeVd live;
    live.f.dg_id = 3;
    live.f.vd_id = 1;
    live.f.cache = VirtualDriveConfigSource::CacheLink{2, 5};
    live.f.exported = true;
    config->update_vd(live);
    EXPECT_EQ(config->message().dg_map().at(3).virtual_drives_map().at(1).cache_dg_vd_id(),
              (2 << 16) | 5);
    EXPECT_TRUE(config->message().dg_map().at(3).virtual_drives_map().at(1).exported());
    live.f.cache.reset();
    config->update_vd(live);
    EXPECT_EQ(config->message().dg_map().at(3).virtual_drives_map().at(1).cache_dg_vd_id(), -1);

    config->remove_vd(3, 1);
    config->remove_vd(3, 9);
    config->remove_vd(8, 0);
    EXPECT_EQ(config->message().dg_map().at(3).virtual_drives_map_size(), 2);
}

TEST_F(ConfigStore, SlotLedAndSubscription) {
    auto config = ZelkoConfig::get_instance();
    ASSERT_TRUE(config);
    FakeDrive drive(5, "G");
    drive.f.slot_bdf = 0x12ABCDEF;
    config->update_pd_slot(drive);
    EXPECT_EQ(config->message().pd_map_v3().at(5).backup_slot_domain(), 0x12u);
    EXPECT_EQ(config->message().pd_map_v3().at(5).backup_slot_bdf(), 0xABCDEFu);

    zkapi::LedConfig led;
    led.set_vendor("v");
    config->set_led_config(led);
    EXPECT_EQ(config->message().led_conf().vendor(), "v");

    EXPECT_FALSE(config->message().has_subscription_conf());
    EXPECT_FALSE(config->subscription_enabled());
    EXPECT_TRUE(config->message().has_subscription_conf());
    config->enable_subscription();
    EXPECT_TRUE(config->subscription_enabled());
    EXPECT_STREQ(product_name(), "OrvexRAID");
}

}  // namespace
