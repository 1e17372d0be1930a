// The configuration file "conf\zelko.conf" as the store loads it at start:
// any bytes, parsed, upgraded from every older layout and program version,
// and saved back when an upgrade ran.
#include <filesystem>

#include "fuzz/fuzz_support.h"
#include "fuzz/proto_bytes.h"
#include "sim/common/clock.h"
#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/base/shutdown_cleaner.h"
#include "zelkoserver/state/config_store.h"
#include "zelkoserver/state/config_version.h"

namespace {

std::filesystem::path g_conf_dir;

// The program version the seeds carry; fixed, so the corpus files stay the
// builders' output when the program's own version moves on.
const uint64_t kSeedVersion = zelko_version(1, 2, 6, 164);

void prepare() {
    const auto root = zelko::fuzz::prepare_process();
    sim::Clock::use_virtual(true);
    g_shutdown_cleaner = new ShutdownCleaner;
    g_conf_dir = root / "c/Program Files/OrvexRAID/conf";
    std::filesystem::create_directories(g_conf_dir);
    // Controllers whose name ends in an even digit are present on the own
    // driver, so the running-version upgrade takes both of its branches.
    ZelkoConfig::set_controller_lookup([](const std::string& nqn, std::string& path, bool own) {
        if (!own || nqn.empty() || (nqn.back() - '0') % 2 != 0) {
            return -2;
        }
        path = "\\\\?\\pci#ven_nvme#" + nqn;
        return 0;
    });
}

// The older layout of a configuration with one RAID 5 group of three volumes
// and its member in the older drive map.
zkapi::ZelkoConfig older_layout(uint32_t version) {
    zkapi::ZelkoConfig c;
    c.set_config_ver(version);
    c.set_zelko_ver(kSeedVersion);
    auto& group = (*c.mutable_dg_map())[0];
    group.set_mode(zkapi::DGM_RAID5);
    group.set_flags(zkapi::DGF_INIT);
    group.set_sync_pos(5);
    (*group.mutable_physical_drives_map())[0] = "nqn.member-2";
    for (int32_t i = 0; i < 3; ++i) {
        auto& vd = (*group.mutable_virtual_drives_map())[i];
        vd.set_vd_id(i);
        vd.set_block_num(100 * (i + 1));
    }
    auto& old = (*c.mutable_pd_map())["nqn.member-2"];
    old.set_pd_id(3);
    old.set_flags(zkapi::PDF_USED);
    old.set_sed_key("OldKeyInClear");
    (*c.mutable_pd_id_map())[3] = "nqn.member-2";
    return c;
}

zkapi::ZelkoConfig current_layout() {
    zkapi::ZelkoConfig c;
    c.set_config_ver(kConfigLayoutVersion);
    c.set_zelko_ver(kSeedVersion);
    c.set_uuid_low(11);
    c.set_uuid_high(22);
    c.set_config_epoch(7);
    for (int32_t id = 0; id < 3; ++id) {
        auto& pd = (*c.mutable_pd_map_v3())[id];
        pd.set_pd_id(id);
        pd.set_guid("nqn.member-" + std::to_string(id));
        pd.set_pd_type(zkapi::PDT_NVME_PCI);
    }
    auto& group = (*c.mutable_dg_map())[1];
    group.set_dg_id(1);
    group.set_mode(zkapi::DGM_RAID1);
    for (int32_t i = 0; i < 3; ++i) {
        (*group.mutable_physical_drives_map())[i] = "nqn.member-" + std::to_string(i);
        (*c.mutable_pd_map())["nqn.member-" + std::to_string(i)].set_pd_id(i);
    }
    auto& vd = (*group.mutable_virtual_drives_map())[0];
    vd.set_dg_id(1);
    vd.set_block_num(1000);
    auto& key = (*c.mutable_sed_conf()->mutable_key_map())["nqn.member-1"];
    (*key.mutable_range_key())[0] = "XORED";
    return c;
}

}  // namespace

namespace zelko::fuzz {

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    out.push_back({"current-layout", stable_bytes(current_layout())});
    for (uint32_t version = 0; version < kConfigLayoutVersion; ++version) {
        out.push_back({"layout-" + std::to_string(version), stable_bytes(older_layout(version))});
    }
    // An older program: the running-version upgrade looks up every member.
    auto older_program = current_layout();
    older_program.set_zelko_ver(zelko_version(1, 2, 2, 5));
    out.push_back({"older-program", stable_bytes(older_program)});
    out.push_back({"empty", ""});
    return out;
}

}  // namespace zelko::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (prepare(), true);
    (void)ready;
    zelko::fuzz::write_input(g_conf_dir / "zelko.conf", data, size);
    std::error_code ec;
    std::filesystem::remove(g_conf_dir / "zelko.conf.bak", ec);

    ZelkoConfig::reset_instance();
    if (auto config = ZelkoConfig::get_instance()) {
        // What the service does first with a loaded store.
        (void)config->uuid_text();
        for (const auto& [id, record] : config->message().pd_map_v3()) {
            (void)config->get_sed_key(record.guid(), 0);
        }
        (void)config->save();
    }
    ZelkoConfig::reset_instance();
    g_shutdown_cleaner->clear();
    return 0;
}
