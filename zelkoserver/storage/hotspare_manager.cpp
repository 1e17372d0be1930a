/*
 * Tracks which drives stand by for which groups in two mirrored maps, group to guids and guid to
 * groups, with a third map from guid to drive. load fills them from the stored configuration,
 * set_pd_dgs, remove_pd and drop_dg change them, and candidates_for_dg picks from them. An edit
 * must touch both directions. The edits do not write the configuration themselves, so they reach
 * it only through save.
 */
#include "zelkoserver/storage/hotspare_manager.h"

#include <spdlog/spdlog.h>

#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/platform/error_codes.h"
#include "zelkoserver/state/config_store.h"

namespace {

void flag(ZelkoPhysicalDrive& drive) {
    drive.flags |= zkapi::PDF_HOTSPARE;
    drive.update_state(0);
}

void unflag(ZelkoPhysicalDrive& drive) {
    drive.flags &= ~static_cast<uint32_t>(zkapi::PDF_HOTSPARE);
    drive.update_state(0);
}

}  // namespace

void HotspareManager::load(const DriveMap& drives) {
    auto store = ZelkoConfig::get_instance();
    if (!store) {
        return;
    }
    for (const auto& [dg_id, stored] : store->message().hotspares()) {
        for (const auto& guid : stored.pd_guids()) {
            spdlog::debug("hotpare for dg {}: {}", dg_id, guid);
            auto drive = drives.find(guid);
            if (drive == drives.end() || !drive->second) {
                spdlog::warn("Hotspare {} of DG{} is no known drive; skipped", guid, dg_id);
                continue;
            }
            spares_of_dg[dg_id].insert(guid);
            dgs_of_spare[guid].insert(dg_id);
            spares.emplace(guid, drive->second);
        }
    }
    // Flagging waits until the maps are full, so a drive listed for several groups has its state
    // updated once.
    for (const auto& [guid, drive] : spares) {
        flag(*drive);
    }
}

void HotspareManager::save() const {
    auto store = ZelkoConfig::get_instance();
    if (!store) {
        return;
    }
    auto& stored = *store->message().mutable_hotspares();
    // The stored map is rebuilt from nothing, so groups dropped since the last save leave it too.
    stored.clear();
    for (const auto& [dg_id, guids] : spares_of_dg) {
        auto& entry = stored[dg_id];
        for (const auto& guid : guids) {
            entry.add_pd_guids(guid);
        }
    }
}

int HotspareManager::find_pd(const std::string& guid, std::set<int32_t>& dgs) const {
    auto it = dgs_of_spare.find(guid);
    if (it == dgs_of_spare.end()) {
        return kErrNotFound;
    }
    dgs = it->second;
    return 0;
}

int HotspareManager::candidates_for_dg(int32_t dg_id, uint64_t required,
                                       std::set<std::string>& guids) const {
    // A group with spares of its own never falls back to the global ones,
    // even when none of its own qualifies.
    auto pool = spares_of_dg.find(dg_id);
    if (pool == spares_of_dg.end() || pool->second.empty()) {
        pool = spares_of_dg.find(kGlobal);
    }
    // Without any pool, guids stays as the caller passed it; past this point its contents are
    // replaced.
    if (pool == spares_of_dg.end()) {
        return kErrNotFound;
    }
    guids.clear();
    for (const auto& guid : pool->second) {
        // at throws for an unknown guid, so every guid in a group's set needs its entry in spares.
        const auto& drive = spares.at(guid);
        spdlog::debug(
            "hotspare {}: state {} sects {} required {}", guid,
            physical_drive_state_name(static_cast<zkapi::PhysicalDriveState>(drive->state)),
            drive->usable_sectors, required);
        if ((drive->flags & zkapi::PDF_HOTSPARE) != 0 && drive->usable_sectors >= required) {
            guids.insert(guid);
        }
    }
    return guids.empty() ? -2 : 0;
}

void HotspareManager::set_pd_dgs(const std::shared_ptr<ZelkoPhysicalDrive>& drive,
                                 const std::set<int32_t>& dgs) {
    auto& groups = dgs_of_spare[drive->guid];
    // Adds to the groups the spare already has: one serving 0 and now given 1 serves both.
    groups.insert(dgs.begin(), dgs.end());
    for (const int32_t dg_id : dgs) {
        spares_of_dg[dg_id].insert(drive->guid);
    }
    spares.emplace(drive->guid, drive);
    flag(*drive);
}

void HotspareManager::remove_pd(const std::string& guid) {
    auto it = spares.find(guid);
    if (it == spares.end()) {
        return;
    }
    // A group's set may end up empty yet stay in the map; candidates_for_dg treats that as having
    // no spares of its own.
    for (const int32_t dg_id : dgs_of_spare[guid]) {
        spares_of_dg[dg_id].erase(guid);
    }
    dgs_of_spare.erase(guid);
    unflag(*it->second);
    spares.erase(it);
}

void HotspareManager::drop_dg(int32_t dg_id) {
    auto entry = spares_of_dg.find(dg_id);
    if (entry == spares_of_dg.end()) {
        return;
    }
    for (const auto& guid : entry->second) {
        auto& groups = dgs_of_spare[guid];
        groups.erase(dg_id);
        // A spare shared by groups 0 and 2 keeps its flag when 0 is dropped; dropping 2 as well
        // empties its set and releases it.
        if (groups.empty()) {
            auto drive = spares.find(guid);
            if (drive != spares.end()) {
                unflag(*drive->second);
                spares.erase(drive);
            }
            dgs_of_spare.erase(guid);
        }
    }
    // Erased last, because the loop above walks the set inside this entry.
    spares_of_dg.erase(entry);
}
