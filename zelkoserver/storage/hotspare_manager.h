#pragma once
// Which physical drives stand by as hot spares, and for which drive groups: a
// spare is dedicated to one or more groups, or global (the pseudo group -1).
// Spares carry PDF_HOTSPARE, which gives them a hot spare's state and LED.
// The manager answers which spares could replace a failed member; the storage
// core does the replacement and then removes the used spare.
//
// The bindings are kept twice, as spare -> groups and group -> spares; a guid
// is in a group's set exactly when the group is in the guid's set. A group's
// entry may stay with an empty set after its last spare went, and then counts
// as a group without spares of its own. Only group -> spares is persisted
// (`hotspares` of the configuration); the rest is rebuilt at load.
//
// Locking: none of its own. Every call runs under the storage core's mutex.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "zelkoserver/storage/physical_drive.h"

class HotspareManager {
  public:
    using DriveMap = std::map<std::string, std::shared_ptr<ZelkoPhysicalDrive>>;
    static constexpr int32_t kGlobal = -1;
    // How a drive's spare bindings read when it carries PDF_HOTSPARE but
    // stands by for no group: no group may take it, nor will it replace a member.
    static constexpr char kNoGroupText[] = "no group";

    // Builds the bindings from the stored configuration and flags the spares.
    // A stored guid that names none of `drives` is skipped with a warning.
    void load(const DriveMap& drives);
    // Rewrites `hotspares` of the stored configuration (the caller saves).
    void save() const;

    // 0 and the drive's groups (-1 for global); -2 when it is no spare.
    int find_pd(const std::string& guid, std::set<int32_t>& dgs) const;
    // 0 with the flagged spares of at least `required` usable sectors that
    // stand by for the group (its own when it has any, else the global ones);
    // -2 when there is none.
    int candidates_for_dg(int32_t dg_id, uint64_t required, std::set<std::string>& guids) const;
    // Makes the drive a spare for these groups as well.
    void set_pd_dgs(const std::shared_ptr<ZelkoPhysicalDrive>& drive, const std::set<int32_t>& dgs);
    void remove_pd(const std::string& guid);
    // The group loses its spares; a spare left without a group stops being one.
    void drop_dg(int32_t dg_id);

  private:
    DriveMap spares;
    std::map<std::string, std::set<int32_t>> dgs_of_spare;
    std::map<int32_t, std::set<std::string>> spares_of_dg;
};
