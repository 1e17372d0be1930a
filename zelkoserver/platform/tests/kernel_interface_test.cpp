#include <windows.h>

#include "kernel_test_support.h"
#include "sim/host/virtport_adapter.h"
#include "sim/win32/file_object.h"
#include "zelkoserver/platform/service_request.h"

namespace {

using sim::host::VirtportAdapter;
using sim::host::VirtportAdapterConfig;
using zelko::testing::LogCapture;
using zelko::testing::ServiceRequestFixture;

struct Added {
    VirtportAdapter adapter;
    std::shared_ptr<ServiceRequestFixture> fixture;
};

class KernelInterface : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        sim::win32::clear_device_tree();
        sim::win32::clear_devices();
    }

    Added add(std::string id, std::u16string description, bool active = true, bool present = true) {
        VirtportAdapterConfig config;
        config.instance_id = std::move(id);
        config.description = std::move(description);
        config.interface_active = active;
        config.present = present;
        auto adapter = sim::host::add_virtport_adapter(config);
        return {adapter, ServiceRequestFixture::attach(adapter)};
    }
};

// Which adapter a handle reaches: the one whose fixture journals a request.
int reached(const std::shared_ptr<ZelkoHandle>& handle, const std::vector<Added>& all) {
    int32_t error = 0;
    send_service_request(handle->get(), IOCTL_GET_CPU_NR, nullptr, 0, nullptr, 0, &error);
    for (size_t i = 0; i < all.size(); ++i) {
        if (!all[i].fixture->journal().empty()) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

TEST_F(KernelInterface, ChoosesTheFirstActiveMatchIgnoringCase) {
    struct Node {
        std::u16string description;
        bool active;
        bool present;
    };
    struct Case {
        const char* name;
        std::vector<Node> nodes;
        int chosen;  // index of the adapter reached, -1 for none
    } cases[] = {
        {"one", {{u"Zelko Virtual NVMe Controller", true, true}}, 0},
        {"case differs", {{u"ZELKO virtual nvme CONTROLLER", true, true}}, 0},
        {"two matches",
         {{u"Zelko Virtual NVMe Controller", true, true},
          {u"Zelko Virtual NVMe Controller", true, true}},
         0},
        {"inactive first",
         {{u"Zelko Virtual NVMe Controller", false, true},
          {u"zelko virtual nvme controller", true, true}},
         1},
        {"inactive only", {{u"Zelko Virtual NVMe Controller", false, true}}, -1},
        {"not present", {{u"Zelko Virtual NVMe Controller", true, false}}, -1},
        {"other description",
         {{u"Zelko Virtual NVMe Controller 2", true, true}, {u"Zelko Virtual NVMe", true, true}},
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::vector<Added> all;
        for (size_t i = 0; i < c.nodes.size(); ++i) {
            all.push_back(add("ROOT\\ZELKO_VIRTPORT\\000" + std::to_string(i),
                              c.nodes[i].description, c.nodes[i].active, c.nodes[i].present));
        }
        LogCapture log;
        auto handle = open_kernel_interface();
        ASSERT_EQ(handle != nullptr, c.chosen >= 0) << log.dump();
        if (!handle) {
            EXPECT_TRUE(log.has(spdlog::level::err, "No zelko kernel devif found...."))
                << log.dump();
            continue;
        }
        EXPECT_EQ(reached(handle, all), c.chosen);
        EXPECT_TRUE(
            log.has(spdlog::level::debug,
                    "found path: " + all[static_cast<size_t>(c.chosen)].adapter.interface_path))
            << log.dump();
        auto file = sim::win32::lookup_handle_as<sim::win32::FileObject>(handle->get());
        ASSERT_TRUE(file);
        EXPECT_TRUE(file->overlapped());
        EXPECT_EQ(file->access(), GENERIC_READ | GENERIC_WRITE);
    }
}

TEST_F(KernelInterface, InactiveInterfaceIsSkippedWithADebugLine) {
    add("ROOT\\ZELKO_VIRTPORT\\0000", sim::host::kVirtportDescription, false);
    LogCapture log;
    EXPECT_FALSE(open_kernel_interface());
    EXPECT_TRUE(log.has(spdlog::level::debug, "Skip inactive interface")) << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::err, "No zelko kernel devif found....")) << log.dump();
    EXPECT_EQ(sim::win32::open_handle_count(), 0u);  // the device set is released
}

TEST_F(KernelInterface, FailedStepsMoveOnToTheNextDevice) {
    std::vector<Added> all = {add("ROOT\\A\\0", sim::host::kVirtportDescription),
                              add("ROOT\\B\\0", sim::host::kVirtportDescription),
                              add("ROOT\\C\\0", sim::host::kVirtportDescription)};
    sim::Faults::fail_call("SetupDiEnumDeviceInterfaces", 1, ERROR_NO_MORE_ITEMS);
    sim::Faults::fail_call("SetupDiGetDeviceInterfaceDetail", 1, ERROR_INSUFFICIENT_BUFFER);
    LogCapture log;
    auto handle = open_kernel_interface();
    ASSERT_TRUE(handle) << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::err, "SetupDiEnumDeviceInterfaces failed")) << log.dump();
    EXPECT_TRUE(log.has(spdlog::level::debug, "SetupDiGetDeviceInterfaceDetail failed"))
        << log.dump();
    EXPECT_EQ(reached(handle, all), 2);

    sim::Faults::fail_call("CreateFile", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(open_kernel_interface());
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to CreateFile: 5")) << log.dump();
}

TEST_F(KernelInterface, DeviceHandleOpensSynchronously) {
    auto added = add("ROOT\\ZELKO_VIRTPORT\\0000", sim::host::kVirtportDescription);
    auto handle = open_device_handle(added.adapter.interface_path);
    ASSERT_TRUE(handle);
    auto file = sim::win32::lookup_handle_as<sim::win32::FileObject>(handle->get());
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->overlapped());
    const size_t open = sim::win32::open_handle_count();
    handle.reset();
    EXPECT_EQ(sim::win32::open_handle_count(), open - 1);

    LogCapture log;
    EXPECT_FALSE(open_device_handle("\\\\.\\PhysicalDrive9"));
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to CreateFile() \\\\.\\PhysicalDrive9: 2"))
        << log.dump();
}

}  // namespace
