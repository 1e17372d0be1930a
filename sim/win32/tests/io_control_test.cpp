#include <windows.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "sim/common/clock.h"
#include "sim/common/faults.h"
#include "sim/win32/device.h"
#include "sim/win32/handles.h"
#include "testing/temp_root.h"

namespace {

using sim::win32::IoRequest;

// Keeps every request for the test to complete, or completes at once with a
// scripted answer.
class HeldDevice : public sim::win32::Device {
  public:
    bool hold = true;
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<std::shared_ptr<IoRequest>> held;

    void io_control(const std::shared_ptr<IoRequest>& request) override {
        if (hold) {
            held.push_back(request);
            return;
        }
        if (request->buffer_size() > 0) {
            request->buffer()[0] ^= 0xFF;
        }
        request->complete(status, request->output_length());
    }
};

class Win32IoControl : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::Faults::reset();
        device = std::make_shared<HeldDevice>();
        sim::win32::register_device("\\\\.\\Held", device);
    }
    void TearDown() override { sim::win32::clear_devices(); }

    HANDLE open(DWORD flags) {
        return CreateFileA("\\\\.\\Held", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           flags, nullptr);
    }

    std::shared_ptr<HeldDevice> device;
};

TEST_F(Win32IoControl, BufferedRequestCompletedAtOnce) {
    HANDLE h = open(0);
    device->hold = false;
    uint8_t in[6] = {1, 2, 3, 4, 5, 6};
    uint8_t out[4] = {};
    DWORD returned = 99;
    ASSERT_TRUE(DeviceIoControl(h, 0x1234, in, sizeof(in), out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(returned, 4u);
    // The device changed its first byte; the rest echoes the input.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xFE, 2, 3, 4}));
    EXPECT_EQ(in[0], 1);

    struct Case {
        NTSTATUS status;
        BOOL result;
        DWORD error;
        DWORD returned;
    } cases[] = {
        {STATUS_INVALID_PARAMETER, FALSE, ERROR_INVALID_PARAMETER, 0},
        {STATUS_BUFFER_OVERFLOW, FALSE, ERROR_MORE_DATA, 4},
        {STATUS_NO_SUCH_DEVICE, FALSE, ERROR_FILE_NOT_FOUND, 0},
        {ntstatus(0xC0000708), FALSE, ERROR_MR_MID_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        device->status = c.status;
        std::memset(out, 0, sizeof(out));
        EXPECT_EQ(DeviceIoControl(h, 1, in, sizeof(in), out, sizeof(out), &returned, nullptr),
                  c.result);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(out[1], c.returned != 0 ? 2 : 0);  // an error copies nothing
    }
    CloseHandle(h);
}

TEST_F(Win32IoControl, PendingOnOverlappedHandleCompletesFromAnotherThread) {
    HANDLE h = open(FILE_FLAG_OVERLAPPED);
    for (bool with_event : {true, false}) {
        SCOPED_TRACE(with_event);
        OVERLAPPED ov{};
        ov.hEvent = with_event ? CreateEventW(nullptr, FALSE, TRUE, nullptr) : nullptr;
        uint32_t in = 7;
        uint32_t out = 0;
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(h, 2, &in, 4, &out, 4, &returned, &ov));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
        EXPECT_FALSE(GetOverlappedResult(h, &ov, &returned, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
        if (with_event) {  // the request reset the event
            EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
        }

        ASSERT_EQ(device->held.size(), 1u);
        auto request = device->held.back();
        device->held.clear();
        std::thread completer([request] {
            uint32_t answer = 0xABCD;
            std::memcpy(request->buffer(), &answer, 4);
            request->complete(STATUS_SUCCESS, 4);
        });
        EXPECT_TRUE(GetOverlappedResult(h, &ov, &returned, TRUE));
        completer.join();
        EXPECT_EQ(returned, 4u);
        EXPECT_EQ(out, 0xABCDu);
        EXPECT_FALSE(request->complete(STATUS_UNSUCCESSFUL));  // only the first completion counts
        EXPECT_TRUE(GetOverlappedResult(h, &ov, &returned, FALSE));
        if (with_event) {
            CloseHandle(ov.hEvent);
        }
    }
    CloseHandle(h);
}

// Completes every request from a thread of its own, after io_control has
// returned.
class LaterDevice : public sim::win32::Device {
  public:
    ~LaterDevice() override {
        for (auto& t : threads) {
            t.join();
        }
    }
    void io_control(const std::shared_ptr<IoRequest>& request) override {
        request->mark_pending();
        threads.emplace_back([request] {
            std::memset(request->buffer(), 0x33, request->buffer_size());
            request->complete(request->code() == 1 ? STATUS_SUCCESS : STATUS_NOT_FOUND,
                              request->output_length());
        });
    }
    std::vector<std::thread> threads;
};

TEST_F(Win32IoControl, PendingOnSynchronousHandleWaits) {
    sim::win32::register_device("\\\\.\\Later", std::make_shared<LaterDevice>());
    HANDLE h = CreateFileA("\\\\.\\Later", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t out[3] = {};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, 1, nullptr, 0, out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(out[2], 0x33);
    EXPECT_FALSE(DeviceIoControl(h, 2, nullptr, 0, out, sizeof(out), &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    CloseHandle(h);
    sim::win32::unregister_device("\\\\.\\Later");
}

TEST_F(Win32IoControl, WrongHandlesAndFaults) {
    zelko::testing::TempRoot root;
    std::filesystem::create_directories(root.path() / "c");
    HANDLE file = CreateFileA("C:\\f", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(file, 1, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(file);
    EXPECT_FALSE(DeviceIoControl(file, 1, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    HANDLE h = open(0);
    device->hold = false;
    sim::Faults::fail_call("DeviceIoControl", 1, ERROR_GEN_FAILURE);
    EXPECT_FALSE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
    EXPECT_TRUE(DeviceIoControl(h, 1, nullptr, 0, nullptr, 0, &returned, nullptr));
    CloseHandle(h);
}

// A driver that works on the caller's thread outside any wait until the test
// lets it go (as a driver does that stamps a command's deadline and is then
// descheduled before it rings the doorbell), and then completes the request.
class WorkingDevice : public sim::win32::Device {
  public:
    std::promise<void> entered;
    std::promise<void> release;

    void io_control(const std::shared_ptr<IoRequest>& request) override {
        entered.set_value();
        release.get_future().wait();
        request->complete(STATUS_SUCCESS, 0);
    }
};

// On the virtual clock, a thread of the process inside a device call counts
// as a running thread of the machine: a timeout elsewhere does not fire
// while the driver works, however long that takes in real time, and fires
// once the call has returned.
TEST(Win32IoControlClock, ADeviceCallHoldsTimeWhileTheDriverWorks) {
    sim::Clock::use_virtual(true);
    auto device = std::make_shared<WorkingDevice>();
    sim::win32::register_device("\\\\.\\Working", device);
    HANDLE h = CreateFileA("\\\\.\\Working", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    auto entered = device->entered.get_future();
    std::thread caller([&] {
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(h, 0x1234, nullptr, 0, nullptr, 0, &returned, nullptr));
    });
    entered.wait();

    const auto start = sim::Clock::now();
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> result{0xFFFFFFFF};
    const size_t before = sim::Clock::waiting();
    std::thread waiter([&] { result = WaitForSingleObject(event, 30000); });
    // Once the waiter is blocked, an idle machine would already have moved
    // time to its deadline (the move happens as it blocks).
    while (sim::Clock::waiting() == before && result.load() == 0xFFFFFFFF) {
        std::this_thread::yield();
    }
    EXPECT_EQ(sim::Clock::now() - start, std::chrono::seconds(0));
    EXPECT_EQ(result.load(), 0xFFFFFFFFu);

    device->release.set_value();
    caller.join();
    waiter.join();
    EXPECT_EQ(result.load(), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(sim::Clock::now() - start, std::chrono::seconds(30));
    CloseHandle(event);
    CloseHandle(h);
    sim::win32::clear_devices();
    sim::Clock::use_virtual(false);
}

TEST(Win32Event, ManualAndAutoReset) {
    HANDLE automatic = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(automatic, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    std::thread setter([automatic] { SetEvent(automatic); });
    EXPECT_EQ(WaitForSingleObject(automatic, INFINITE), WAIT_OBJECT_0);
    setter.join();

    // On the virtual clock a wait that times out spends virtual time only.
    sim::Clock::use_virtual(true);
    const auto before = sim::Clock::now();
    EXPECT_EQ(WaitForSingleObject(manual, 30000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(sim::Clock::now() - before, std::chrono::seconds(30));
    sim::Clock::use_virtual(false);

    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "named"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(CloseHandle(automatic));
    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_FALSE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
    EXPECT_EQ(sim::win32::open_handle_count(), 0u);
}

}  // namespace
