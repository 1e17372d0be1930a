#pragma once
// A drive kind for tests: its media is a byte array in memory, every virtual
// operation is recorded, and each can be told to fail.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "zelkoserver/gpu/device/shared_records.h"
#include "zelkoserver/storage/physical_drive.h"

namespace zelko::testing {

class TestDrive : public ZelkoPhysicalDrive {
  public:
    TestDrive(const zkapi::PhysicalDriveConfig& config, IPCPage* page)
        : ZelkoPhysicalDrive(nullptr, nullptr, nullptr, nullptr, page, config) {}

    // Media of `sectors` usable sectors plus the metadata area behind them.
    void attach_media(uint64_t sectors) {
        usable_sectors = sectors;
        media.assign(sectors * 512 + kMetaAreaBytes, 0);
    }

    GPUDeviceMemory doorbell_memory() override { return {}; }
    int32_t doorbell_stride() override { return 4; }
    bool is_rotational() override { return false; }
    void update_led() override { ++led_updates; }
    int reset_device() override { return next(reset_answers, reset_calls); }
    int disable_controller() override { return next(disable_answers, disable_calls); }
    int dealloc() override { return -129; }
    int get_vwc(uint8_t& value) override {
        value = 1;
        return 0;
    }
    int set_vwc(int value) override {
        vwc_values.push_back(value);
        return 0;
    }
    int hot_plug() override {
        update_state(1);
        return 0;
    }
    int hot_remove() override {
        ++hot_removals;
        update_state(-1);
        return 0;
    }

    int internal_io(InternalIoParams& params) override {
        ios.push_back(params);
        if (fail_io_call == static_cast<int>(ios.size())) {
            return -5;
        }
        if (params.request == kInternalIoFlush) {
            return 0;
        }
        if (params.offset + params.length > media.size()) {
            return -5;
        }
        auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(params.data));
        if (params.request == kInternalIoRead) {
            std::memcpy(data, media.data() + params.offset, params.length);
        } else {
            std::memcpy(media.data() + params.offset, data, params.length);
        }
        return 0;
    }

    // The metadata area kept behind the usable sectors in tests: header and
    // configuration regions.
    static constexpr uint64_t kMetaAreaBytes = 4096 + 0x200000;

    std::vector<uint8_t> media;
    std::vector<InternalIoParams> ios;
    int fail_io_call = 0;  // the k-th internal I/O (from 1) answers -5
    std::deque<int> reset_answers;
    std::deque<int> disable_answers;
    int reset_calls = 0;
    int disable_calls = 0;
    int hot_removals = 0;
    int led_updates = 0;
    std::vector<int> vwc_values;

  protected:
    // The next scripted answer (0 when none is left), counting the call.
    static int next(std::deque<int>& answers, int& calls) {
        ++calls;
        if (answers.empty()) {
            return 0;
        }
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

inline zkapi::PhysicalDriveConfig drive_record(int32_t pd_id, uint32_t flags,
                                               zkapi::PhysicalDriveType type = zkapi::PDT_NVME_PCI) {
    zkapi::PhysicalDriveConfig config;
    config.set_pd_id(pd_id);
    config.set_dg_id(-1);
    config.set_guid("nqn.2024-01.org.example:drive-" + std::to_string(pd_id));
    config.set_flags(flags);
    config.set_rebuild_pos(~0ull);
    config.set_pd_type(type);
    config.set_timeout_ms(30000);
    config.set_uuid(0x1234);
    return config;
}

}  // namespace zelko::testing
