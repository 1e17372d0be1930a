// The backend over the vendor runtime on a machine without a GPU: it builds,
// links only the runtime library, and every step fails cleanly.
#include "zelkoserver/gpu/cuda_gpu_runtime.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "zelkoserver/gpu/gpu_device.h"

namespace {

// Installs the real backend and uses set_device(0) as the probe for a GPU. A skip raised in SetUp
// keeps the test body from running, so the expected errors are checked only where no device
// answers.
class CudaRuntimeWithoutGpu : public ::testing::Test {
  protected:
    void SetUp() override {
        set_gpu_runtime(make_cuda_gpu_runtime());
        if (gpu_runtime()->set_device(0) == 0) {
            GTEST_SKIP() << "this machine has a GPU";
        }
    }
    // A member, so it is constructed before SetUp and also captures what the probe logs.
    zelko::testing::LogCapture log;
};

TEST_F(CudaRuntimeWithoutGpu, DeviceCreationFailsCleanly) {
    EXPECT_FALSE(GPUDevice::create(nullptr, 0));
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to set current CUDA device")) << log.dump();

    // Starts as true so that the later check proves the failing call wrote false itself.
    bool need_reboot = true;
    EXPECT_FALSE(check_gpu_driver_model(0, need_reboot));
    EXPECT_FALSE(need_reboot);
    EXPECT_TRUE(log.has(spdlog::level::err, "Failed to get CUDA device properties")) << log.dump();
}

TEST_F(CudaRuntimeWithoutGpu, EveryDeviceCallAnswersAnError) {
    auto rt = gpu_runtime();
    int device = -1;
    // Zero is success throughout this interface. The checks ask only for a nonzero answer and do
    // not depend on a particular error code.
    EXPECT_NE(rt->device_get(0, device), 0);
    EXPECT_NE(rt->primary_ctx_retain(0), 0);
    GpuProperties properties;
    EXPECT_NE(rt->get_device_properties(0, properties), 0);
    DevicePtr address = 0;
    EXPECT_NE(rt->mem_alloc(address, 1024), 0);
    EXPECT_NE(rt->get_symbol_address(DeviceSymbol::cc_event_nr, address), 0);
    const uint64_t word = 1;
    EXPECT_NE(rt->memcpy_to_symbol(DeviceSymbol::bar1_page_nr, &word, sizeof(word)), 0);
    EXPECT_NE(rt->memcpy_to_device(address, &word, sizeof(word)), 0);
    GpuStream stream;
    EXPECT_NE(rt->stream_create(stream), 0);
    EXPECT_NE(rt->device_synchronize(), 0);
    int value = 0;
    EXPECT_NE(rt->device_get_attribute(DeviceAttribute::max_shared_memory_per_block, 0, value), 0);
    char buffer[4096];
    EXPECT_NE(rt->host_register(buffer, sizeof(buffer), kHostRegisterMapped), 0);
    // An error code from a real failed call must translate to some text, which the launch code
    // puts into its log messages.
    EXPECT_FALSE(rt->error_string(rt->set_device(0)).empty());
}

}  // namespace
