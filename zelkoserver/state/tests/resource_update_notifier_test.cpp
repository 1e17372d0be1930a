/*
 * Checks how pushed resource kinds are merged, ordered and handed to listeners. A push only adds
 * kinds to a pending set; a later notify_listeners() call delivers the whole set to the listeners
 * registered at that moment and empties it. A recording listener keeps what each delivery carried,
 * so the tests compare complete delivery histories rather than single calls. The last test works
 * on the shared instance and therefore has to set up and clear process-wide state, while the
 * others use a notifier of their own.
 */
#include "zelkoserver/state/resource_update_notifier.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "zelkoserver/base/process_globals.h"
#include "zelkoserver/base/shutdown_cleaner.h"

namespace {

using zkapi::ResourceType;

class RecordingListener : public ResourceUpdateListener {
  public:
    void on_resource_change(zkapi::ResourceChangeInfo info) override {
        // Copied into plain ints so that a delivery compares directly with a literal list. Each
        // call appends one inner vector, so the outer size is the number of deliveries.
        std::vector<int> types(info.types().begin(), info.types().end());
        received.push_back(types);
    }
    void cancel() override { ++cancels; }

    std::vector<std::vector<int>> received;
    int cancels = 0;
};

TEST(ResourceUpdateNotifier, OnePassSendsEachPendingKindOnceInAscendingOrder) {
    ResourceUpdateNotifier notifier;
    RecordingListener first;
    RecordingListener second;
    notifier.add_listener(&first);
    notifier.add_listener(&second);
    notifier.push_changes({zkapi::ZELKO_VD, zkapi::ZELKO_PD});
    notifier.push_changes({zkapi::ZELKO_VD, zkapi::ZELKO_CC});
    notifier.notify_listeners();
    // Four values were pushed in the order VD, PD, VD, CC. The repeated VD collapses and the rest
    // are sorted by value (0, 2, 8), giving one delivery of three kinds per listener.
    const std::vector<std::vector<int>> expected = {
        {zkapi::ZELKO_PD, zkapi::ZELKO_VD, zkapi::ZELKO_CC}};
    EXPECT_EQ(first.received, expected);
    EXPECT_EQ(second.received, expected);

    // The pass emptied the pending set: the next pass sends nothing.
    notifier.notify_listeners();
    EXPECT_EQ(first.received.size(), 1u);
    EXPECT_EQ(first.cancels, 0);
}

TEST(ResourceUpdateNotifier, ListenersSeeOnlyPassesWhileTheyAreRegistered) {
    ResourceUpdateNotifier notifier;
    RecordingListener early;
    RecordingListener late;
    notifier.add_listener(&early);
    notifier.add_listener(&early);  // a second add is no second listener
    notifier.push_changes({zkapi::ZELKO_DG});
    notifier.notify_listeners();
    // Registered after the pass: nothing of it, but the pushes that follow.
    notifier.add_listener(&late);
    EXPECT_TRUE(late.received.empty());
    notifier.push_changes({zkapi::ZELKO_PD});
    // PD is already pending here, yet the early listener must not get it: registration counts when
    // the pass runs, not when the push is made.
    notifier.remove_listener(&early);
    notifier.remove_listener(&early);  // absent: nothing happens
    notifier.notify_listeners();
    EXPECT_EQ(early.received, (std::vector<std::vector<int>>{{zkapi::ZELKO_DG}}));
    EXPECT_EQ(late.received, (std::vector<std::vector<int>>{{zkapi::ZELKO_PD}}));
}

TEST(ResourceUpdateNotifier, PushesWithoutListenersAreMergedAndDropped) {
    ResourceUpdateNotifier notifier;
    notifier.push_changes({zkapi::ZELKO_PD});
    // A pass with nobody registered still empties the pending set. Otherwise PD would reach the
    // later listener in the second pass.
    notifier.notify_listeners();
    RecordingListener later;
    notifier.add_listener(&later);
    notifier.notify_listeners();
    EXPECT_TRUE(later.received.empty());
}

TEST(ResourceUpdateNotifier, AddingAndRemovingAListenerIsLogged) {
    zelko::testing::LogCapture log;
    ResourceUpdateNotifier notifier;
    RecordingListener listener;
    notifier.add_listener(&listener);
    notifier.remove_listener(&listener);
    EXPECT_TRUE(log.has(spdlog::level::debug, "[ResourceUpdateNotifier] Listener added."));
    EXPECT_TRUE(log.has(spdlog::level::debug, "[ResourceUpdateNotifier] Listener removed."));
}

TEST(ResourceUpdateNotifier, TypeNamesAndUnknownValues) {
    const struct {
        int value;
        const char* name;
    } cases[] = {
        {0, "ZELKO_PD"}, {1, "ZELKO_DG"}, {2, "ZELKO_VD"}, {3, "ZELKO_CX"},
        {4, "ZELKO_ET"}, {5, "ZELKO_RT"}, {6, "ZELKO_ND"}, {7, "ZELKO_SD"},
        {8, "ZELKO_CC"}, {10, "SERVICE_STATUS"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResourceUpdateNotifier::resource_type_name(c.value), c.name) << c.value;
    }
    // 9 is the gap between 8 and 10 in the table; -1 and 11 lie just outside its two ends.
    for (int value : {9, -1, 11}) {
        EXPECT_THROW(ResourceUpdateNotifier::resource_type_name(value), std::invalid_argument)
            << value;
    }
    // A pushed value outside the table is refused at the push; the pass
    // delivers the others and does not throw.
    zelko::testing::LogCapture log;
    ResourceUpdateNotifier notifier;
    RecordingListener listener;
    notifier.add_listener(&listener);
    // The casts produce values with no table entry, placed between and after valid ones to show
    // that a refusal does not stop the rest of the same push.
    notifier.push_changes({zkapi::ZELKO_CC, static_cast<ResourceType>(9), zkapi::ZELKO_PD,
                           static_cast<ResourceType>(-1)});
    EXPECT_NO_THROW(notifier.notify_listeners());
    EXPECT_EQ(listener.received,
              (std::vector<std::vector<int>>{{zkapi::ZELKO_PD, zkapi::ZELKO_CC}}));
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "[ResourceUpdateNotifier] Unknown resource type 9 refused."));
    EXPECT_TRUE(log.has(spdlog::level::err,
                        "[ResourceUpdateNotifier] Unknown resource type -1 refused."));
    // Nothing of the refused values stays pending to fail a later pass.
    notifier.push_changes({zkapi::ZELKO_DG});
    EXPECT_NO_THROW(notifier.notify_listeners());
    EXPECT_EQ(listener.received.back(), std::vector<int>{zkapi::ZELKO_DG});
}

TEST(ResourceUpdateNotifier, TheInstanceIsSharedAndDroppedByTheCleaner) {
    ShutdownCleaner cleaner;
    // Must be set before the first get_instance(), which registers its reset step with this
    // cleaner. Two calls leave one step, so only creating the instance registers.
    g_shutdown_cleaner = &cleaner;
    auto first = ResourceUpdateNotifier::get_instance();
    auto second = ResourceUpdateNotifier::get_instance();
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(cleaner.size(), 1u);
    cleaner.run_all();
    // Holders keep theirs; the next call makes a new one.
    auto third = ResourceUpdateNotifier::get_instance();
    // The first pointer is still held, so the new object cannot reuse its address and the
    // comparison is reliable.
    EXPECT_NE(third, first);
    // The cleaner is a local, so the global must not outlive this test. The reset then drops the
    // third instance, so later tests start without one.
    g_shutdown_cleaner = nullptr;
    ResourceUpdateNotifier::reset_instance();
}

}  // namespace
