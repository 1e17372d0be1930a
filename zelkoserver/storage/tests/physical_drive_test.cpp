/*
 * Pins down the state machine of a physical drive: flags and presence events go in, and a derived
 * state, a change code and published side effects come out. Markers, group changes and the end of
 * a rebuild edit the flags and then derive the state again, which writes the IPC page, signals a
 * push and, on a real change, records an event and updates the LED. A new drive is in the unknown
 * state, so most tests call update_state once before the operation they examine. TestDrive
 * replaces the device operations with scripted answers and counters.
 */
#include "zelkoserver/storage/physical_drive.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zelkoserver/gpu/ipc_page.h"
#include "zelkoserver/platform/enum_names.h"
#include "zelkoserver/state/event_catalogue.h"
#include "zelkoserver/storage/tests/drive_fixture.h"

namespace {

using zelko::testing::DriveFixture;
using zelko::testing::TestDrive;

constexpr uint32_t USED = zkapi::PDF_USED;
constexpr uint32_t ERROR = zkapi::PDF_ERROR;
constexpr uint32_t DISABLED = zkapi::PDF_DISABLED;
constexpr uint32_t DEGRADED = zkapi::PDF_DEGRADED;
constexpr uint32_t HOTSPARE = zkapi::PDF_HOTSPARE;

std::string name(int32_t state) {
    return physical_drive_state_name(static_cast<zkapi::PhysicalDriveState>(state));
}

class PhysicalDrive : public DriveFixture {};

// Building a drive copies the record and does nothing that others can see: no push, no event and a
// state still unknown. Instance and slot start at -1 and the addresses at all ones, which mark
// them as not yet found.
TEST_F(PhysicalDrive, ConstructionTakesTheRecordAndSendsNothing) {
    auto record = zelko::testing::drive_record(7, USED | zkapi::PDF_DBLFWD);
    record.set_dg_id(2);
    record.set_sed_key("key");
    record.set_restricted_nr_sects(1000);
    record.set_rebuild_pos(55);
    TestDrive drive(record, page_.get());
    EXPECT_EQ(drive.pd_id, 7);
    EXPECT_EQ(drive.dg_id, 2);
    EXPECT_EQ(drive.guid, "nqn.2024-01.org.example:drive-7");
    EXPECT_EQ(drive.flags, USED | zkapi::PDF_DBLFWD);
    EXPECT_EQ(drive.state, zkapi::PDS_UNKNOWN);
    EXPECT_EQ(drive.rebuild_pos, 55u);
    EXPECT_EQ(drive.sed_key, "key");
    EXPECT_EQ(drive.timeout_ms, 30000u);
    EXPECT_EQ(drive.uuid, 0x1234u);
    EXPECT_EQ(drive.restricted_nr_sects, 1000u);
    EXPECT_EQ(drive.pd_qp_id, -1);
    EXPECT_EQ(drive.slot_id, -1);
    EXPECT_EQ(drive.slot_bdf, 0xFFFFFFFFull);
    EXPECT_EQ(drive.dev_bdf, ~0ull);
    EXPECT_EQ(drive.serial, "N/A");
    EXPECT_TRUE(drive.notifier);
    EXPECT_FALSE(pd_pushed());
    EXPECT_TRUE(events().empty());

    // Doorbell forwarding exists only for the NVMe PCI kind.
    for (auto type : {zkapi::PDT_NVME_FABRIC, zkapi::PDT_SCSI, zkapi::PDT_FAKE,
                      zkapi::PDT_GENERIC_BLK}) {
        TestDrive other(zelko::testing::drive_record(1, USED | zkapi::PDF_DBLFWD, type),
                        page_.get());
        // Forwarding is dropped from the flags while the rest stays, so the drive's flags can
        // differ from those in its record.
        EXPECT_EQ(other.flags, USED) << type;
    }
}

// Disabled is tested first, then error, then degraded. The used flag decides between the group
// states and the unconfigured ones: error gives failed on a member but unconfigured bad on a free
// drive. Degraded matters only for a member without error, and the hot spare flag never changes
// the result here.
TEST_F(PhysicalDrive, StateIsDerivedFromTheFlagsFirstRowWins) {
    const struct {
        uint32_t flags;
        zkapi::PhysicalDriveState state;
    } cases[] = {
        {USED | ERROR | DISABLED, zkapi::PDS_OFFLINE},
        {DISABLED, zkapi::PDS_OFFLINE},
        {USED | ERROR | DEGRADED, zkapi::PDS_FAILED},
        {USED | ERROR, zkapi::PDS_FAILED},
        {USED | DEGRADED, zkapi::PDS_REBUILD},
        {USED, zkapi::PDS_ONLINE},
        {USED | HOTSPARE, zkapi::PDS_ONLINE},
        {ERROR | DEGRADED, zkapi::PDS_UNCONFIGURED_BAD},
        {ERROR, zkapi::PDS_UNCONFIGURED_BAD},
        {DEGRADED, zkapi::PDS_UNCONFIGURED_GOOD},
        {HOTSPARE, zkapi::PDS_UNCONFIGURED_GOOD},
        {0, zkapi::PDS_UNCONFIGURED_GOOD},
    };
    for (const auto& c : cases) {
        // For a drive that is not missing, events 0 and 1 must derive the same state.
        for (int event : {0, 1}) {
            auto drive = make_drive(1, c.flags);
            drive->update_state(event);
            EXPECT_EQ(drive->state, c.state) << "flags " << c.flags << " event " << event;
        }
    }
}

TEST_F(PhysicalDrive, AMissingDriveStaysMissingUntilItIsBack) {
    auto drive = make_drive(1, 0);
    // Event -1 reports the drive gone and overrides whatever the flags say.
    EXPECT_EQ(drive->update_state(-1), kPdChanged);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    // Joining a group while missing changes nothing visible...
    EXPECT_EQ(drive->join_dg(3, false), kPdUnchanged);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    // Event 0 only derives again and cannot end the missing state; it takes event 1, the report
    // that the drive is back.
    EXPECT_EQ(drive->update_state(0), kPdUnchanged);
    EXPECT_EQ(drive->state, zkapi::PDS_MISSING);
    // ...until the drive is back: then the flags decide.
    EXPECT_EQ(drive->flags & USED, USED);
    // The flags set by joining while absent take effect now, so the drive goes straight from
    // missing to online in group 3.
    EXPECT_EQ(drive->update_state(1), kPdBecameHealthy);
    EXPECT_EQ(drive->state, zkapi::PDS_ONLINE);
    EXPECT_EQ(drive->dg_id, 3);
}

// Each row starts from a derived drive, applies one operation and checks the
// answer and the new state.
TEST_F(PhysicalDrive, MarkersAndTheirChangeCodes) {
    const struct {
        const char* what;
        uint32_t flags;
        int marker;
        // Negative answers are refusals: -1 when the marker would change nothing, -2 when it is
        // not a known marker. The others are the change codes that update_state gives. "Healthy"
        // covers online and rebuilding, which is why a free drive marked bad is merely changed.
        int answer;
        zkapi::PhysicalDriveState state;
    } cases[] = {
        {"online marked bad fails and must be rebuilt", USED, zkapi::PDM_BAD, kPdBecameUnhealthy,
         zkapi::PDS_FAILED},
        {"failed member marked good rebuilds", USED | ERROR | DEGRADED, zkapi::PDM_GOOD,
         kPdBecameHealthy, zkapi::PDS_REBUILD},
        {"failed member that was not online comes back online", USED | ERROR, zkapi::PDM_GOOD,
         kPdBecameHealthy, zkapi::PDS_ONLINE},
        {"free drive marked bad", 0, zkapi::PDM_BAD, kPdChanged, zkapi::PDS_UNCONFIGURED_BAD},
        {"bad free drive marked good", ERROR, zkapi::PDM_GOOD, kPdChanged,
         zkapi::PDS_UNCONFIGURED_GOOD},
        {"online taken offline", USED, zkapi::PDM_OFFLINE, kPdBecameUnhealthy, zkapi::PDS_OFFLINE},
        {"rebuilding taken offline", USED | DEGRADED, zkapi::PDM_OFFLINE, kPdBecameUnhealthy,
         zkapi::PDS_OFFLINE},
        {"offline member back online", USED | DISABLED, zkapi::PDM_ONLINE, kPdBecameHealthy,
         zkapi::PDS_ONLINE},
        {"offline free drive back", DISABLED, zkapi::PDM_ONLINE, kPdChanged,
         zkapi::PDS_UNCONFIGURED_GOOD},
        {"offline marked bad stays offline", DISABLED, zkapi::PDM_BAD, kPdUnchanged,
         zkapi::PDS_OFFLINE},
        {"online marked online: nothing", USED, zkapi::PDM_ONLINE, -1, zkapi::PDS_ONLINE},
        {"offline marked offline: nothing", DISABLED, zkapi::PDM_OFFLINE, -1, zkapi::PDS_OFFLINE},
        {"bad marked bad: nothing", ERROR, zkapi::PDM_BAD, -1, zkapi::PDS_UNCONFIGURED_BAD},
        {"good marked good: nothing", 0, zkapi::PDM_GOOD, -1, zkapi::PDS_UNCONFIGURED_GOOD},
        {"marker 0 is unknown", USED, zkapi::PDM_UNKNOWN, -2, zkapi::PDS_ONLINE},
        {"marker 5 is unknown", USED, 5, -2, zkapi::PDS_ONLINE},
    };
    for (const auto& c : cases) {
        auto drive = make_drive(1, c.flags, 0);
        // An arbitrary position that has to survive a refused marker.
        drive->rebuild_pos = 77;
        // Leaves the unknown state first, so that the answer below reflects the marker and not the
        // first derivation.
        drive->update_state(0);
        const uint32_t flags_before = drive->flags;
        // Reading the push signal also clears it. This call discards the push from the derivation
        // above, so the checks below see only what the marker did.
        pd_pushed();
        EXPECT_EQ(drive->set_marker(static_cast<zkapi::PhysicalDriveMarker>(c.marker)), c.answer)
            << c.what;
        EXPECT_EQ(drive->state, c.state) << c.what;
        if (c.answer < 0) {
            // Refused markers change and publish nothing.
            EXPECT_EQ(drive->flags, flags_before) << c.what;
            EXPECT_EQ(drive->rebuild_pos, 77u) << c.what;
            EXPECT_FALSE(pd_pushed()) << c.what;
        } else {
            // An accepted marker publishes even when the state stays the same: a disabled drive
            // marked bad gains a flag but remains offline and answers kPdUnchanged.
            EXPECT_TRUE(pd_pushed()) << c.what;
        }
    }
}

// Data written while the drive is out of service is missing from it, so an earlier rebuild
// position no longer holds and goes back to 0.
TEST_F(PhysicalDrive, BadAndOfflineMarkersRestartTheRebuild) {
    auto drive = make_drive(1, USED, 0);
    drive->update_state(0);
    drive->rebuild_pos = 500;
    drive->set_marker(zkapi::PDM_BAD);
    EXPECT_EQ(drive->rebuild_pos, 0u);
    // Degraded is set together with error, so a later good marker, which clears the error, leads
    // to a rebuild and not directly to online.
    EXPECT_EQ(drive->flags, USED | ERROR | DEGRADED);

    auto other = make_drive(2, USED, 1);
    other->update_state(0);
    other->rebuild_pos = 500;
    other->set_marker(zkapi::PDM_OFFLINE);
    EXPECT_EQ(other->rebuild_pos, 0u);
}

// Each row brings a new drive to a starting point with the first event and checks the code of the
// second. The code depends on whether the drive was healthy before and after: rebuild to missing
// loses health, whereas unconfigured to missing is only a change, as neither side counts as
// healthy.
TEST_F(PhysicalDrive, ChangeCodesOfPresenceEvents) {
    const struct {
        uint32_t flags;
        int first;
        int second;
        uint8_t code;
    } cases[] = {
        {USED, 0, -1, kPdBecameUnhealthy},             // online -> missing
        {USED | DEGRADED, 0, -1, kPdBecameUnhealthy},  // rebuild -> missing
        {0, 0, -1, kPdChanged},                        // unconfigured -> missing
        {USED, -1, 1, kPdBecameHealthy},               // missing -> online
        {ERROR, -1, 1, kPdChanged},                    // missing -> unconfigured bad
        {USED, 0, 1, kPdUnchanged},                    // 1 on a present drive re-derives
        {USED, 0, 0, kPdUnchanged},
        {USED, -1, -1, kPdUnchanged},
    };
    for (const auto& c : cases) {
        auto drive = make_drive(1, c.flags);
        drive->update_state(c.first);
        EXPECT_EQ(drive->update_state(c.second), c.code)
            << c.flags << ": " << c.first << " then " << c.second;
    }
    // The very first derivation leaves PDS_UNKNOWN.
    EXPECT_EQ(make_drive(1, 0)->update_state(0), kPdChanged);
    // Unknown counts as not healthy, so a member's first derivation reports that it became
    // healthy, while a free drive's is a plain change.
    EXPECT_EQ(make_drive(1, USED)->update_state(0), kPdBecameHealthy);
}

// Separates the two kinds of side effect. The page and the push follow every derivation, so that
// other readers are put right; events and the LED follow only a change of state, so that repeated
// derivations do not flood the log.
TEST_F(PhysicalDrive, EveryDerivationPublishesAndOnlyAChangeRecordsAnEventAndTheLed) {
    auto drive = make_drive(3, USED, 5);
    drive->rebuild_pos = 9;
    drive->update_state(0);
    EXPECT_EQ(ipc_load(page_->pd_state[5]), static_cast<uint32_t>(zkapi::PDS_ONLINE));
    EXPECT_EQ(ipc_load(page_->pd_rebuild_pos[5]), 9u);
    EXPECT_EQ(drive->led_updates, 1);
    EXPECT_TRUE(pd_pushed());
    // Stops here if the event is absent, since the next lines index into the list.
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0][0],
              std::to_string(pd_state_to_event_code(zkapi::PDS_ONLINE)));
    // The arguments carry the old state; the new one is expressed by the event code.
    EXPECT_EQ(events()[0][1], R"({"pd_id":"3","st_old":")" + name(zkapi::PDS_UNKNOWN) + R"("})");

    // The GPU engine reports the drive failed; a derivation without change
    // puts the host's state back, pushes, but records nothing new.
    ipc_store(page_->pd_state[5], 3u);
    // The comparison is with the drive's own last state, not with the page. The value 3 stored
    // there is therefore overwritten without counting as a change.
    EXPECT_EQ(drive->update_state(0), kPdUnchanged);
    EXPECT_EQ(ipc_load(page_->pd_state[5]), static_cast<uint32_t>(zkapi::PDS_ONLINE));
    EXPECT_EQ(drive->led_updates, 1);
    EXPECT_TRUE(pd_pushed());
    EXPECT_EQ(events().size(), 1u);

    drive->update_state(-1);
    EXPECT_EQ(ipc_load(page_->pd_state[5]), static_cast<uint32_t>(zkapi::PDS_MISSING));
    EXPECT_EQ(drive->led_updates, 2);
    ASSERT_EQ(events().size(), 2u);
    EXPECT_EQ(events()[1][0], std::to_string(pd_state_to_event_code(zkapi::PDS_MISSING)));
    EXPECT_EQ(events()[1][1], R"({"pd_id":"3","st_old":")" + name(zkapi::PDS_ONLINE) + R"("})");
}

// Instance -1 must not be used as an index into the page's arrays. Comparing the whole page byte
// by byte would also catch a write that landed in another field.
TEST_F(PhysicalDrive, ADriveWithoutAnInstanceLeavesTheIpcPageAlone) {
    auto drive = make_drive(4, USED | DEGRADED, -1);
    drive->rebuild_pos = 12;
    const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(page_.get()),
                                      reinterpret_cast<uint8_t*>(page_.get()) + sizeof(IPCPage));
    drive->update_state(0);
    // Progress updates the position and pushes but records no event, which is why three calls add
    // up to two events.
    drive->update_rebuild_progress(20);
    drive->finish_rebuild();
    const std::vector<uint8_t> after(reinterpret_cast<uint8_t*>(page_.get()),
                                     reinterpret_cast<uint8_t*>(page_.get()) + sizeof(IPCPage));
    EXPECT_EQ(before, after);
    EXPECT_EQ(events().size(), 2u);  // rebuild, then online
    EXPECT_TRUE(pd_pushed());
}

TEST_F(PhysicalDrive, GroupMembershipAndRebuildProgress) {
    auto drive = make_drive(2, 0, 7);
    drive->update_state(0);
    // Joining with a rebuild sets both used and degraded and starts the position at 0. Rebuilding
    // already counts as healthy, hence the code.
    EXPECT_EQ(drive->join_dg(1, true), kPdBecameHealthy);
    EXPECT_EQ(drive->state, zkapi::PDS_REBUILD);
    EXPECT_EQ(drive->dg_id, 1);
    EXPECT_EQ(drive->rebuild_pos, 0u);
    // Discards the push from joining, so the one seen below belongs to the progress update.
    pd_pushed();

    drive->update_rebuild_progress(4096);
    EXPECT_EQ(drive->rebuild_pos, 4096u);
    EXPECT_EQ(ipc_load(page_->pd_rebuild_pos[7]), 4096u);
    EXPECT_TRUE(pd_pushed());
    const size_t recorded = events().size();

    // Only degraded is removed, and the position becomes kNoRebuild, both in the drive and in the
    // page. The event is still recorded because the state did change.
    EXPECT_EQ(drive->finish_rebuild(), kPdChanged);  // rebuild -> online: both healthy
    EXPECT_EQ(drive->state, zkapi::PDS_ONLINE);
    EXPECT_EQ(drive->rebuild_pos, kNoRebuild);
    EXPECT_EQ(ipc_load(page_->pd_rebuild_pos[7]), kNoRebuild);
    EXPECT_EQ(events().size(), recorded + 1);

    // Progress outside a rebuild is refused.
    zelko::testing::LogCapture log;
    // Clears the push left by finish_rebuild; without this the check that refused progress
    // publishes nothing would fail.
    pd_pushed();
    drive->update_rebuild_progress(10);
    EXPECT_EQ(drive->rebuild_pos, kNoRebuild);
    EXPECT_FALSE(pd_pushed());
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "Update rebuild progress on PD state: " + name(zkapi::PDS_ONLINE)));

    // The drive itself is fine, but an unconfigured drive does not count as healthy, so leaving a
    // group is reported as a loss of health.
    EXPECT_EQ(drive->leave_dg(), kPdBecameUnhealthy);
    EXPECT_EQ(drive->state, zkapi::PDS_UNCONFIGURED_GOOD);
    EXPECT_EQ(drive->dg_id, -1);
    EXPECT_EQ(drive->rebuild_pos, 0u);
    EXPECT_EQ(drive->flags & (USED | DEGRADED), 0u);

    // Joining without rebuild keeps the position and comes online.
    drive->rebuild_pos = kNoRebuild;
    // The position is set to kNoRebuild just before, because leaving had reset it to 0 and a kept
    // value could not be told from a cleared one.
    EXPECT_EQ(drive->join_dg(2, false), kPdBecameHealthy);
    EXPECT_EQ(drive->state, zkapi::PDS_ONLINE);
    EXPECT_EQ(drive->rebuild_pos, kNoRebuild);
}

// Prepares an absent or failed member for a rebuild on its return by setting degraded and moving
// the position to 0. It answers true and touches nothing when the drive is online or already
// rebuilding, since a running rebuild must keep its place.
TEST_F(PhysicalDrive, MarkRebuildNeededOnlyTouchesDrivesThatAreNotHealthy) {
    const struct {
        uint32_t flags;
        int event;
        bool healthy;
    } cases[] = {
        {USED, 0, true},
        {USED | DEGRADED, 0, true},
        {USED, -1, false},
        {USED | DISABLED, 0, false},
        {USED | ERROR, 0, false},
    };
    for (const auto& c : cases) {
        auto drive = make_drive(1, c.flags, 2);
        drive->rebuild_pos = 99;
        drive->update_state(c.event);
        const int32_t state = drive->state;
        // State, page and push are compared across the call because marking only edits the drive's
        // own fields; the new flag shows in the state at a later derivation.
        const uint32_t state_in_page = ipc_load(page_->pd_state[2]);
        pd_pushed();
        EXPECT_EQ(drive->mark_rebuild_needed(), c.healthy) << c.flags;
        EXPECT_EQ(drive->state, state);
        EXPECT_EQ(ipc_load(page_->pd_state[2]), state_in_page);
        EXPECT_FALSE(pd_pushed());
        if (c.healthy) {
            EXPECT_EQ(drive->rebuild_pos, 99u);
        } else {
            EXPECT_EQ(drive->rebuild_pos, 0u);
            EXPECT_NE(drive->flags & DEGRADED, 0u);
        }
    }
}

// -16, EBUSY in Linux numbering, is tried again up to three attempts in all; any other error ends
// the loop at once. Any final failure hot-removes the drive and leaves it missing. For example,
// -16 then -19 makes two calls, returns -19 and removes the drive.
TEST_F(PhysicalDrive, ResetAndDisableRetryWhileBusyThenHotRemove) {
    struct Operation {
        const char* noun;
        std::function<int(TestDrive&)> run;
        // Returns a reference, so the table can load its scripted answers into the drive itself
        // and not into a copy.
        std::function<std::deque<int>&(TestDrive&)> answers;
        std::function<int(TestDrive&)> calls;
    };
    const Operation operations[] = {
        {"reset", [](TestDrive& d) { return d.reset(); },
         [](TestDrive& d) -> std::deque<int>& { return d.reset_answers; },
         [](TestDrive& d) { return d.reset_calls; }},
        {"disable", [](TestDrive& d) { return d.disable(); },
         [](TestDrive& d) -> std::deque<int>& { return d.disable_answers; },
         [](TestDrive& d) { return d.disable_calls; }},
    };
    const struct {
        // Answers handed out one per attempt. In the row with three times -16 followed by 0, the
        // final success is never reached, which proves the limit of three.
        std::deque<int> answers;
        int result;
        int calls;
        bool removed;
    } cases[] = {
        {{0}, 0, 1, false},
        {{-16, 0}, 0, 2, false},
        {{-16, -16, 0}, 0, 3, false},
        {{-16, -16, -16}, -16, 3, true},
        {{-16, -16, -16, 0}, -16, 3, true},
        {{-5}, -5, 1, true},
        {{-16, -19}, -19, 2, true},
    };
    for (const auto& op : operations) {
        for (const auto& c : cases) {
            zelko::testing::LogCapture log;
            auto drive = make_drive(3, USED);
            // The drive must be present first, as a missing one is skipped; this also makes online
            // the state that a successful operation has to preserve.
            drive->update_state(0);
            op.answers(*drive) = c.answers;
            EXPECT_EQ(op.run(*drive), c.result) << op.noun << " " << c.result;
            EXPECT_EQ(op.calls(*drive), c.calls) << op.noun << " " << c.result;
            EXPECT_EQ(drive->hot_removals, c.removed ? 1 : 0) << op.noun;
            EXPECT_EQ(drive->state, c.removed ? zkapi::PDS_MISSING : zkapi::PDS_ONLINE);
            if (c.removed) {
                EXPECT_TRUE(log.has(spdlog::level::err, std::string("Failed to ") + op.noun +
                                                            " PD3: " + std::to_string(c.result)))
                    << log.dump();
            }
        }
    }
}

TEST_F(PhysicalDrive, ResetSwitchesTheWriteCacheOffAgainAndSkipsMissingDrives) {
    auto drive = make_drive(3, USED | zkapi::PDF_VWC_OFF);
    drive->update_state(0);
    EXPECT_EQ(drive->reset(), 0);
    // The off setting is applied again after each successful reset or disable, so the list of
    // values grows by one 0 each time.
    EXPECT_EQ(drive->vwc_values, std::vector<int>{0});
    EXPECT_EQ(drive->disable(), 0);
    EXPECT_EQ(drive->vwc_values, (std::vector<int>{0, 0}));

    // A failed reset does not touch the cache.
    drive->reset_answers = {-5};
    drive->reset();
    // Still two entries: the cache is set only after the operation has succeeded.
    EXPECT_EQ(drive->vwc_values.size(), 2u);

    zelko::testing::LogCapture log;
    auto missing = make_drive(4, USED);
    missing->update_state(-1);
    EXPECT_EQ(missing->reset(), 0);
    EXPECT_EQ(missing->disable(), 0);
    // Skipping counts as success, so callers get 0 although the device was never reached. The sum
    // covers both counters at once.
    EXPECT_EQ(missing->reset_calls + missing->disable_calls, 0);
    EXPECT_TRUE(log.has(spdlog::level::debug, "Cannot reset missing PD"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "Cannot disable missing PD"));
}

// The flush goes through the internal I/O path as a single request with no data address and offset
// 0, yet its length is 4096 and not 0.
TEST_F(PhysicalDrive, FlushIsOneInternalFlushOfFourKilobytes) {
    auto drive = make_drive(3, USED, 1);
    EXPECT_EQ(drive->flush_cache(), 0);
    ASSERT_EQ(drive->ios.size(), 1u);
    const InternalIoParams& io = drive->ios[0];
    EXPECT_EQ(io.request, kInternalIoFlush);
    EXPECT_EQ(io.data, 0u);
    EXPECT_EQ(io.offset, 0u);
    EXPECT_EQ(io.length, 4096u);
    EXPECT_EQ(io.reserved12, 0u);
    // The first flush was I/O number 1 on this drive, so this makes the next one fail; its error
    // has to come back to the caller unchanged.
    drive->fail_io_call = 2;
    EXPECT_EQ(drive->flush_cache(), -5);
}

// Compares the two views that others get of a drive: the LED target, with addresses, state and the
// hot spare and locating flags, and the record fields for the configuration.
TEST_F(PhysicalDrive, LedTargetAndRecordFields) {
    auto drive = make_drive(6, USED | HOTSPARE | zkapi::PDF_LOCATING, 2);
    drive->update_state(0);
    drive->slot_bdf = 0x00010300;
    drive->dev_bdf = 0x00020000;
    drive->devpath = "\\\\?\\pci#ven_1";
    drive->usable_sectors = 1000;
    const LedTarget target = drive->get_led_status();
    EXPECT_EQ(target.slot_bdf, 0x00010300u);
    EXPECT_EQ(target.dev_bdf, 0x00020000u);
    EXPECT_EQ(target.devpath, drive->devpath);
    EXPECT_EQ(target.state, zkapi::PDS_ONLINE);
    EXPECT_TRUE(target.hotspare);
    EXPECT_TRUE(target.locating);
    // A fresh record knows neither address.
    EXPECT_EQ(LedTarget{}.slot_bdf, ~0ull);
    EXPECT_EQ(LedTarget{}.dev_bdf, ~0ull);
    EXPECT_TRUE(LedTarget{}.devpath.empty());

    const auto fields = drive->config_fields();
    EXPECT_EQ(fields.pd_id, 6);
    // A drive that joined no group reports -1, although its used flag is set.
    EXPECT_EQ(fields.dg_id, -1);
    EXPECT_EQ(fields.guid, drive->guid);
    EXPECT_EQ(fields.pd_type, zkapi::PDT_NVME_PCI);
    EXPECT_EQ(fields.flags, drive->flags);
    EXPECT_EQ(fields.state, zkapi::PDS_ONLINE);
    EXPECT_EQ(fields.rebuild_pos, drive->rebuild_pos);
    EXPECT_EQ(fields.timeout_ms, 30000u);
    EXPECT_EQ(fields.usable_sectors, 1000u);
    EXPECT_EQ(fields.slot_bdf, 0x00010300u);
}

// Each row fails at least one condition: another drive kind, or an NVMe PCI drive that is missing,
// offline or failed. The answer is then -1, for no known node.
TEST_F(PhysicalDrive, NumaNodeOnlyForUsableNvmePciDrives) {
    const struct {
        zkapi::PhysicalDriveType type;
        uint32_t flags;
        int event;
    } cases[] = {
        {zkapi::PDT_SCSI, USED, 0},
        {zkapi::PDT_FAKE, 0, 0},
        {zkapi::PDT_NVME_PCI, USED, -1},
        {zkapi::PDT_NVME_PCI, DISABLED, 0},
        {zkapi::PDT_NVME_PCI, USED | ERROR, 0},
    };
    for (const auto& c : cases) {
        // The instance is -1, so these drives derive their state without writing to the page.
        auto drive = make_drive(1, c.flags, -1, c.type);
        drive->update_state(c.event);
        EXPECT_EQ(drive->get_numa_node(), -1) << c.type << " " << c.flags;
    }
}

TEST_F(PhysicalDrive, TheFactoryHasNoClassForTheseKinds) {
    // 42 is outside the named kinds and stands for a value that a stored record could hold; it has
    // to be turned down like the kinds that are known but have no class.
    for (int type : {int{zkapi::PDT_UNKNOWN}, int{zkapi::PDT_NVME_FABRIC_NS},
                     int{zkapi::PDT_MD_NVME_PCI}, 42}) {
        auto record = zelko::testing::drive_record(1, 0);
        record.set_pd_type(static_cast<zkapi::PhysicalDriveType>(type));
        // The null pointers are enough because no drive is built for these kinds. Callers must be
        // ready for a null result.
        EXPECT_EQ(create_physical_drive(nullptr, nullptr, nullptr, nullptr, page_.get(), record),
                  nullptr)
            << type;
    }
}

}  // namespace
