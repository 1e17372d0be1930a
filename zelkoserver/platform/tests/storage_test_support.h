#pragma once
// A machine with simulated storage for the platform tests: a temporary root
// for the backing files, empty device namespace, device tree and volume list,
// and a captured log. CannedDevice answers fixed bytes, for the malformed
// answers a real device would not give.
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/host/storage_device.h"
#include "sim/host/storage_machine.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/volume_list.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"

namespace zelko::testing {

class StorageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::win32::clear_devices();
        sim::win32::clear_device_tree();
        sim::win32::clear_volume_entries();
        sim::host::clear_storage_journal();
    }

    // A SCSI disk with `identifiers`, 1 MiB unless told.
    std::shared_ptr<sim::host::Disk> add_scsi_disk(
        uint32_t number, std::vector<sim::host::DiskIdentifier> identifiers = {},
        uint64_t size = 1 << 20) {
        sim::host::DiskConfig config;
        config.device_number = number;
        config.vendor = "ACME    ";
        config.product = "Disk            ";
        config.revision = "0001";
        config.size_bytes = size;
        config.identifiers = std::move(identifiers);
        return sim::host::add_disk(config);
    }

    TempRoot root;
    LogCapture log;
};

// Answers every request with `answer` copied into the output (as much as
// fits), or with `status`.
class CannedDevice : public sim::win32::Device {
  public:
    std::vector<uint8_t> answer;
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<std::vector<uint8_t>> requests;

    void io_control(const std::shared_ptr<sim::win32::IoRequest>& request) override {
        requests.emplace_back(request->buffer(), request->buffer() + request->input_length());
        const size_t n = std::min(answer.size(), request->buffer_size());
        std::memcpy(request->buffer(), answer.data(), n);
        request->complete(status, request->output_length());
    }
};

// Hands every request to `handler`, which completes it.
class LambdaDevice : public sim::win32::Device {
  public:
    std::function<void(sim::win32::IoRequest&)> handler;
    void io_control(const std::shared_ptr<sim::win32::IoRequest>& request) override {
        handler(*request);
    }
};

inline void put_u32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}
inline void put_u16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}

}  // namespace zelko::testing
