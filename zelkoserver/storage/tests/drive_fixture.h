#pragma once
// A drive test's surroundings: the event log in a temporary install folder,
// the process-wide notifier with a listener that records each pass, and a
// zeroed IPC page.
#include <memory>
#include <string>
#include <vector>

#include "zelkoserver/state/resource_update_notifier.h"
#include "zelkoserver/state/tests/event_fixture.h"
#include "zelkoserver/storage/tests/test_drive.h"

namespace zelko::testing {

class PassRecorder : public ResourceUpdateListener {
  public:
    void on_resource_change(zkapi::ResourceChangeInfo info) override {
        passes.emplace_back(info.types().begin(), info.types().end());
    }
    void cancel() override {}
    std::vector<std::vector<int>> passes;
};

class DriveFixture : public EventFixture {
  protected:
    void SetUp() override {
        EventFixture::SetUp();
        // Open the event log now, so that its table exists before any event.
        ASSERT_TRUE(ZelkoEventDB::get_instance()) << log_.dump();
        notifier_ = ResourceUpdateNotifier::get_instance();
        notifier_->add_listener(&recorder_);
        page_ = std::make_unique<IPCPage>();
    }
    void TearDown() override {
        notifier_->remove_listener(&recorder_);
        notifier_.reset();
        EventFixture::TearDown();
    }

    std::unique_ptr<TestDrive> make_drive(int32_t pd_id, uint32_t flags, int32_t instance = -1,
                                          zkapi::PhysicalDriveType type = zkapi::PDT_NVME_PCI) {
        auto drive = std::make_unique<TestDrive>(drive_record(pd_id, flags, type), page_.get());
        drive->pd_qp_id = instance;
        return drive;
    }

    // Whether a ZELKO_PD change was pushed since the last call.
    bool pd_pushed() {
        recorder_.passes.clear();
        notifier_->notify_listeners();
        return recorder_.passes == std::vector<std::vector<int>>{{zkapi::ZELKO_PD}};
    }

    // The stored events as (code, keys) rows.
    std::vector<std::vector<std::string>> events() {
        return rows("SELECT event_type, event_keys FROM events_v2 ORDER BY id");
    }

    std::shared_ptr<ResourceUpdateNotifier> notifier_;
    PassRecorder recorder_;
    std::unique_ptr<IPCPage> page_;
};

}  // namespace zelko::testing
