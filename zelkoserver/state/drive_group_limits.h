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

// Group ids 0..3: the IPC page and the kernel driver hold four group records.
inline constexpr int32_t kMaxDriveGroups = 4;
// The kernel payloads and the GPU record have room for 32 member words.
inline constexpr size_t kMaxDgMembers = 32;
// Volume ids 0..7 within a group.
inline constexpr int32_t kMaxVdsPerDg = 8;

// The fewest members a group of the mode needs (the capacity of fewer is not
// defined: it would wrap below zero); -1 for a mode outside 1..5.
inline int dg_minimum_members(int32_t mode) {
    switch (mode) {
        case zkapi::DGM_RAID0:
            return 1;
        case zkapi::DGM_RAID1:
        case zkapi::DGM_RAID10:
            return 2;
        case zkapi::DGM_RAID5:
            return 3;
        case zkapi::DGM_RAID6:
            return 4;
        default:
            return -1;
    }
}

// Why group `dg_id` of `mode` cannot be made of drives with these guids (in
// member order), or an empty text when it can.
inline std::string dg_refusal(int32_t dg_id, int32_t mode, const std::vector<std::string>& guids) {
    if (dg_id < 0 || dg_id >= kMaxDriveGroups) {
        return fmt::format("group id {} outside 0..{}", dg_id, kMaxDriveGroups - 1);
    }
    const int minimum = dg_minimum_members(mode);
    if (minimum < 0) {
        return fmt::format("mode {} outside 1..5", mode);
    }
    if (guids.size() < static_cast<size_t>(minimum)) {
        return fmt::format("{} members, the mode needs at least {}", guids.size(), minimum);
    }
    if (guids.size() > kMaxDgMembers) {
        return fmt::format("{} members, at most {}", guids.size(), kMaxDgMembers);
    }
    if (mode == zkapi::DGM_RAID10 && guids.size() % 2 != 0) {
        return fmt::format("{} members, RAID10 needs an even count", guids.size());
    }
    std::set<std::string> seen;
    for (const auto& guid : guids) {
        if (!seen.insert(guid).second) {
            return fmt::format("drive {} named twice", guid);
        }
    }
    return {};
}
