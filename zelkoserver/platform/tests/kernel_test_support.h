#pragma once
// The simulated adapter with a service-request fixture on its kernel
// interface, and the kernel interface opened the way the service opens it.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "sim/common/faults.h"
#include "sim/host/virtport_adapter.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/handles.h"
#include "testing/log_capture.h"
#include "testing/service_request_fixture.h"
#include "zelkoserver/platform/kernel_interface.h"

namespace zelko::testing {

class KernelInterfaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        adapter = sim::host::add_virtport_adapter();
        fixture = ServiceRequestFixture::attach(adapter);
        handle = open_kernel_interface();
        ASSERT_TRUE(handle);
    }
    void TearDown() override {
        handle.reset();
        adapter.device->set_handler(nullptr);
        sim::host::remove_virtport_adapter(adapter);
    }

    sim::host::VirtportAdapter adapter;
    std::shared_ptr<ServiceRequestFixture> fixture;
    std::shared_ptr<ZelkoHandle> handle;
};

template <class T>
std::vector<uint8_t> bytes_of(const T& value) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

inline std::vector<uint8_t> u32_bytes(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
    }
    return bytes;
}

}  // namespace zelko::testing
