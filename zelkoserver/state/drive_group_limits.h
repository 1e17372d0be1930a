#pragma once
// What a drive group may be: the limits that the IPC page, the kernel driver's
// payloads and the GPU record leave room for, and the member lists that make a
// group at all. The configuration store checks a new group with these before
// it writes a record, and the drive group checks every record again when it is
// built, so that neither a request nor a hand-edited configuration can make a
// 33rd member overrun the next group's record, or one drive hold two columns.
//
// Header only. It sits with the configuration store, below the storage
// objects, which take their rules from here too.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zelkoapi_public.pb.h"
#include "zelkoserver/gpu/device/raid_layout.h"

// Group ids 0..3: the IPC page and the kernel driver hold four group records.
inline constexpr int32_t kMaxDriveGroups = 4;
// The kernel payloads and the GPU record have room for 32 member words.
inline constexpr size_t kMaxDgMembers = zk::kMaxGroupMembers;
// Volume ids 0..7 within a group.
inline constexpr int32_t kMaxVdsPerDg = 8;

// Why group `dg_id` of `mode` cannot be made of drives with these guids (in
// member order), or an empty text when it can.
inline std::string dg_refusal(int32_t dg_id, int32_t mode, const std::vector<std::string>& guids) {
    if (dg_id < 0 || dg_id >= kMaxDriveGroups) {
        return fmt::format("group id {} outside 0..{}", dg_id, kMaxDriveGroups - 1);
    }
    const zk::RaidLevel level = zk::raid_level(static_cast<uint32_t>(mode));
    if (!level.known()) {
        return fmt::format("mode {} outside 1..5", mode);
    }
    if (guids.size() < level.min_members) {
        return fmt::format("{} members, the mode needs at least {}", guids.size(), level.min_members);
    }
    if (guids.size() > level.max_members) {
        return fmt::format("{} members, at most {}", guids.size(), level.max_members);
    }
    if (level.even_members && guids.size() % 2 != 0) {
        return fmt::format("{} members, {} needs an even count", guids.size(), level.name);
    }
    std::set<std::string> seen;
    for (const auto& guid : guids) {
        if (!seen.insert(guid).second) {
            return fmt::format("drive {} named twice", guid);
        }
    }
    return {};
}
