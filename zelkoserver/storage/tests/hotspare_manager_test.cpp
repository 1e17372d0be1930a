/*
 * Tests which drives serve as spares for which groups and how that survives a save and a load.
 * Binding a drive sets its hotspare flag and adds it to the pools of the named groups, and losing
 * its last binding clears the flag. A search for candidates uses a group's own pool, or the global
 * pool when the group has no spares of its own. Saving writes the pools by guid into the shared
 * configuration store, and loading resolves those guids through a map of known drives.
 */
#include "zelkoserver/storage/hotspare_manager.h"

#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "zelkoserver/state/config_store.h"
#include "zelkoserver/storage/tests/drive_fixture.h"

namespace {

using zelko::testing::DriveFixture;
using zelko::testing::TestDrive;
using Groups = std::set<int32_t>;
using Guids = std::set<std::string>;

// drives_ holds the drives made by a test, keyed by guid, in the form that load() takes to turn
// stored guids back into drives.
class Hotspares : public DriveFixture {
  protected:
    std::shared_ptr<TestDrive> drive(const std::string& guid, uint64_t sectors = 1000) {
        auto d =
            std::make_shared<TestDrive>(zelko::testing::drive_record(next_id_++, 0), page_.get());
        d->guid = guid;
        d->usable_sectors = sectors;
        drives_[guid] = d;
        return d;
    }
    static bool flagged(const ZelkoPhysicalDrive& d) {
        return (d.flags & zkapi::PDF_HOTSPARE) != 0;
    }
    Groups groups_of(const std::string& guid) {
        // Starts with a group no test uses, so the comparison also fails if find_pd adds to the
        // set instead of replacing it.
        Groups groups{99};
        EXPECT_EQ(manager_.find_pd(guid, groups), 0) << guid;
        return groups;
    }
    bool is_spare(const std::string& guid) {
        Groups groups;
        return manager_.find_pd(guid, groups) == 0;
    }

    HotspareManager manager_;
    HotspareManager::DriveMap drives_;
    int32_t next_id_ = 0;
};

// Dropping one group removes only that binding. The flag follows the number of groups left and
// goes with the last one.
TEST_F(Hotspares, SpareOfTwoGroupsStaysUntilItsLastGroupIsDropped) {
    auto s = drive("S");
    manager_.set_pd_dgs(s, {0, 1});
    EXPECT_TRUE(flagged(*s));
    EXPECT_EQ(groups_of("S"), (Groups{0, 1}));

    manager_.drop_dg(0);
    EXPECT_EQ(groups_of("S"), (Groups{1}));
    EXPECT_TRUE(flagged(*s));

    manager_.drop_dg(1);
    EXPECT_FALSE(is_spare("S"));
    EXPECT_FALSE(flagged(*s));
    manager_.drop_dg(7);  // no such group: nothing
}

// A second call extends the set, {0} and {1} giving {0, 1}, while remove_pd ends all bindings at
// once.
TEST_F(Hotspares, BindingAddsToTheGroupsAlreadyBound) {
    auto s = drive("S");
    manager_.set_pd_dgs(s, {0});
    manager_.set_pd_dgs(s, {1});
    EXPECT_EQ(groups_of("S"), (Groups{0, 1}));
    manager_.remove_pd("S");
    EXPECT_FALSE(is_spare("S"));
    EXPECT_FALSE(flagged(*s));
    manager_.remove_pd("S");  // no spare: nothing
}

// The drive is known to find_pd with an empty set of groups, yet it sits in no pool, not even the
// global one.
TEST_F(Hotspares, BindingToNoGroupFlagsButNeverOffers) {
    auto s = drive("S");
    manager_.set_pd_dgs(s, {});
    EXPECT_TRUE(flagged(*s));
    EXPECT_EQ(groups_of("S"), Groups{});
    Guids out{"untouched"};
    EXPECT_EQ(manager_.candidates_for_dg(0, 1, out), -2);
    EXPECT_EQ(out, Guids{"untouched"});  // no pool: the set is left alone
}

TEST_F(Hotspares, NoSpareLeavesTheOutSetAlone) {
    Groups groups{5};
    EXPECT_EQ(manager_.find_pd("none", groups), -2);
    EXPECT_EQ(groups, Groups{5});
}

TEST_F(Hotspares, CandidatesComeFromTheGroupsOwnPoolElseTheGlobalOne) {
    manager_.set_pd_dgs(drive("G-large", 5000), {HotspareManager::kGlobal});
    manager_.set_pd_dgs(drive("G-exact", 1000), {HotspareManager::kGlobal});
    manager_.set_pd_dgs(drive("G-short", 999), {HotspareManager::kGlobal});
    manager_.set_pd_dgs(drive("small", 10), {1});
    manager_.set_pd_dgs(drive("B1", 2000), {3});
    manager_.set_pd_dgs(drive("A9", 2000), {3});
    manager_.set_pd_dgs(drive("gone", 2000), {2});
    manager_.remove_pd("gone");  // group 2 keeps an empty entry

    // With 1000 sectors required, 1000 is enough and 999 is not. Falling back to the global pool
    // depends on the own pool being empty, not on its spares being too small.
    const struct {
        const char* name;
        int32_t dg_id;
        uint64_t required;
        int answer;
        Guids guids;
    } cases[] = {
        {"no own entry: global, sizes at the limit", 0, 1000, 0, {"G-exact", "G-large"}},
        {"own pool emptied: global", 2, 1000, 0, {"G-exact", "G-large"}},
        {"own spare too small: no fallback", 1, 1000, -2, {}},
        {"own spares in guid order", 3, 2000, 0, {"A9", "B1"}},
        {"nothing large enough", 0, 5001, -2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stale entry must vanish even when the answer is -2: once a pool has been searched,
        // the set is replaced.
        Guids out{"stale"};
        EXPECT_EQ(manager_.candidates_for_dg(c.dg_id, c.required, out), c.answer);
        EXPECT_EQ(out, c.guids);
    }
    // The first member to replace takes the smallest guid.
    Guids out;
    ASSERT_EQ(manager_.candidates_for_dg(3, 1, out), 0);
    // A std::set of strings is sorted, so its first element is the smallest guid, whatever the
    // order of binding.
    EXPECT_EQ(*out.begin(), "A9");
    // A spare whose flag was taken away is no candidate.
    drives_["A9"]->flags &= ~static_cast<uint32_t>(zkapi::PDF_HOTSPARE);
    // A9 is still bound to group 3, but the search looks at the flag on the drive itself and
    // leaves it out.
    ASSERT_EQ(manager_.candidates_for_dg(3, 1, out), 0);
    EXPECT_EQ(out, Guids{"B1"});
}

TEST_F(Hotspares, SaveWritesTheGroupsAndLoadRebuildsTheBindings) {
    auto store = ZelkoConfig::get_instance();
    ASSERT_TRUE(store);
    manager_.set_pd_dgs(drive("S2"), {0, HotspareManager::kGlobal});
    manager_.set_pd_dgs(drive("S1"), {0});
    manager_.set_pd_dgs(drive("S3"), {2});
    manager_.set_pd_dgs(drive("S4"), {3});
    manager_.remove_pd("S3");  // group 2 is written with an empty list
    manager_.drop_dg(3);       // group 3 is not written at all
    manager_.save();
    const auto& stored = store->message().hotspares();
    // The entries are -1 (the global pool), 0 and the emptied group 2.
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(
        std::vector<std::string>(stored.at(-1).pd_guids().begin(), stored.at(-1).pd_guids().end()),
        (std::vector<std::string>{"S2"}));
    EXPECT_EQ(
        std::vector<std::string>(stored.at(0).pd_guids().begin(), stored.at(0).pd_guids().end()),
        (std::vector<std::string>{"S1", "S2"}));
    EXPECT_EQ(stored.at(2).pd_guids_size(), 0);

    // A stored guid of no known drive is skipped.
    (*store->message().mutable_hotspares())[1].add_pd_guids("unknown");
    // Clears the flags, so a hotspare flag seen after loading was set by load() and is not left
    // over from the bindings above.
    for (auto& [guid, d] : drives_) {
        d->flags = 0;
        d->update_state(0);
    }
    // A new manager has no bindings, so what it answers comes from the store.
    HotspareManager loaded;
    loaded.load(drives_);
    EXPECT_TRUE(log_.has(spdlog::level::warn, "Hotspare unknown of DG1 is no known drive; skipped"))
        << log_.dump();
    Groups groups;
    EXPECT_EQ(loaded.find_pd("S2", groups), 0);
    EXPECT_EQ(groups, (Groups{-1, 0}));
    EXPECT_EQ(loaded.find_pd("S1", groups), 0);
    EXPECT_EQ(groups, (Groups{0}));
    EXPECT_EQ(loaded.find_pd("unknown", groups), -2);
    // Group 2 was stored with an empty list, so nothing binds S3 again.
    EXPECT_EQ(loaded.find_pd("S3", groups), -2);
    EXPECT_TRUE(flagged(*drives_["S1"]));
    EXPECT_TRUE(flagged(*drives_["S2"]));
    EXPECT_FALSE(flagged(*drives_["S3"]));
    Guids out;
    EXPECT_EQ(loaded.candidates_for_dg(1, 1, out), 0);  // no own spare: the global one
    EXPECT_EQ(out, Guids{"S2"});

    // The store held groups -1, 0, 1 and 2 before this. Saving replaces them all, and groups 1 and
    // 2 gained no spare on loading, so they disappear.
    loaded.save();
    EXPECT_EQ(store->message().hotspares().size(), 2u);  // groups -1 and 0
}

}  // namespace
