#include <windows.h>

#include "kernel_test_support.h"
#include "zelkoserver/platform/service_request.h"

namespace {

using zelko::testing::KernelInterfaceTest;
using zelko::testing::LogCapture;
using zelko::testing::u32_bytes;
using Answer = zelko::testing::ServiceRequestFixture::Answer;

using ServiceRequest = KernelInterfaceTest;

TEST_F(ServiceRequest, WireFormatHeaderPayloadAndTrailer) {
    int32_t error = 0;
    ASSERT_TRUE(
        send_service_request(handle->get(), IOCTL_GET_CPU_NR, nullptr, 0, nullptr, 0, &error));
    auto empty = fixture->last();
    EXPECT_EQ(empty.io_control_code, 0x4D038u);
    EXPECT_EQ(empty.input, u32_bytes({16, IOCTL_GET_CPU_NR, 0, 0}));

    const uint8_t payload[5] = {1, 2, 3, 4, 5};
    uint8_t output[7] = {};
    ASSERT_TRUE(send_service_request(handle->get(), IOCTL_DG_CREATE, payload, sizeof(payload),
                                     output, sizeof(output), &error));
    auto with_payload = fixture->last();
    EXPECT_EQ(with_payload.input.size(), 21u);
    EXPECT_EQ(with_payload.total_length(), 21u);
    EXPECT_EQ(with_payload.command(), IOCTL_DG_CREATE);
    EXPECT_EQ(with_payload.payload_length(), 5u);
    EXPECT_EQ(with_payload.payload(), std::vector<uint8_t>(payload, payload + 5));
    EXPECT_EQ(std::vector<uint8_t>(with_payload.input.begin() + 17, with_payload.input.end()),
              std::vector<uint8_t>(4, 0));
    EXPECT_EQ(with_payload.output_length, 7u);
}

// Both completion paths, each with a success and a failure.
TEST_F(ServiceRequest, ImmediateAndPendingCompletion) {
    struct Case {
        bool pending;
        NTSTATUS status;
        BOOL result;
        int32_t error;
    } cases[] = {
        {false, STATUS_SUCCESS, TRUE, 0},
        {false, STATUS_INVALID_DEVICE_REQUEST, FALSE, ERROR_INVALID_FUNCTION},
        {true, STATUS_SUCCESS, TRUE, 0},
        {true, STATUS_NOT_FOUND, FALSE, ERROR_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "pending " << c.pending << " status " << c.status);
        LogCapture log;
        fixture->answer(IOCTL_GET_CPU_NR, Answer{c.status, u32_bytes({12}), 4, c.pending});
        uint32_t count = 0;
        int32_t error = 0;  // preset as every caller does
        const BOOL result = send_service_request(handle->get(), IOCTL_GET_CPU_NR, nullptr, 0,
                                                 &count, sizeof(count), &error);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(count, c.result ? 12u : 0u);
        // Only a request that completed at once writes the debug line.
        EXPECT_EQ(log.has(spdlog::level::debug, fmt::format("DeviceIoControl() err={}", c.error)),
                  !c.pending)
            << log.dump();
    }
}

TEST_F(ServiceRequest, UnknownCommandAndMissingEventFail) {
    int32_t error = 0;
    fixture->answer(0x42448, Answer{STATUS_INVALID_DEVICE_REQUEST, {}, {}, false});
    EXPECT_FALSE(send_service_request(handle->get(), 0x42448, nullptr, 0, nullptr, 0, &error));
    EXPECT_EQ(error, static_cast<int32_t>(RtlNtStatusToDosError(STATUS_INVALID_DEVICE_REQUEST)));

    const size_t sent = fixture->journal().size();
    sim::Faults::fail_call("CreateEvent", 1, ERROR_NO_SYSTEM_RESOURCES);
    error = 0;
    EXPECT_FALSE(
        send_service_request(handle->get(), IOCTL_GET_CPU_NR, nullptr, 0, nullptr, 0, &error));
    EXPECT_EQ(error, static_cast<int32_t>(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_EQ(fixture->journal().size(), sent);

    sim::Faults::fail_call("DeviceIoControl", 1, ERROR_IO_DEVICE);
    EXPECT_FALSE(
        send_service_request(handle->get(), IOCTL_GET_CPU_NR, nullptr, 0, nullptr, 0, &error));
    EXPECT_EQ(error, static_cast<int32_t>(ERROR_IO_DEVICE));
}

TEST_F(ServiceRequest, PayloadTooLongForOneRequestIsRefused) {
    // n + 16 must fit the 32-bit input length. A sender that got past the
    // length check would reach its first step, creating the completion event;
    // that fails here with an error of its own, so a missed check shows as a
    // wrong answer rather than a crash while copying the payload.
    sim::Faults::fail_always("CreateEvent", ERROR_NO_SYSTEM_RESOURCES);
    LogCapture log;
    const uint8_t payload[8] = {};
    const size_t sent = fixture->journal().size();
    const uint64_t events = sim::Faults::calls("CreateEvent");
    const uint64_t requests = sim::Faults::calls("DeviceIoControl");
    for (uint32_t n : {UINT32_MAX - 15, UINT32_MAX - 8, UINT32_MAX}) {
        SCOPED_TRACE(n);
        int32_t error = 0;
        EXPECT_FALSE(
            send_service_request(handle->get(), IOCTL_DG_CREATE, payload, n, nullptr, 0, &error));
        EXPECT_EQ(error, static_cast<int32_t>(ERROR_INVALID_PARAMETER));
        EXPECT_TRUE(log.has(spdlog::level::err,
                            fmt::format("Payload of {} bytes does not fit one request", n)))
            << log.dump();
    }
    EXPECT_EQ(sim::Faults::calls("CreateEvent"), events);
    EXPECT_EQ(sim::Faults::calls("DeviceIoControl"), requests);
    EXPECT_EQ(fixture->journal().size(), sent);
}

TEST_F(ServiceRequest, ConcurrentSendersOnTheSharedHandle) {
    fixture->respond([](const auto& entry) {
        Answer a;
        a.output = entry.payload();  // echo each sender's own word
        a.pending = entry.payload()[0] % 2 == 1;
        return a;
    });
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (uint32_t t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (uint32_t i = 0; i < 50; ++i) {
                const uint32_t word = t * 1000 + i;
                uint32_t answer = 0;
                int32_t error = 0;
                if (!send_service_request(handle->get(), IOCTL_DG_DESTROY, &word, 4, &answer, 4,
                                          &error) ||
                    answer != word) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(ServiceRequest, SharedHandleClosesOnceWithTheLastOwner) {
    const size_t open_before = sim::win32::open_handle_count();
    auto second_owner = handle;
    handle.reset();
    EXPECT_EQ(sim::win32::open_handle_count(), open_before);
    sim::Faults::reset();
    second_owner.reset();
    EXPECT_EQ(sim::win32::open_handle_count(), open_before - 1);
    EXPECT_EQ(sim::Faults::calls("CloseHandle"), 1u);

    HANDLE slot = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    close_handle(&slot);
    EXPECT_EQ(slot, INVALID_HANDLE_VALUE);
    close_handle(&slot);  // nothing left to close
    HANDLE null_slot = nullptr;
    close_handle(&null_slot);
    EXPECT_EQ(null_slot, nullptr);
    EXPECT_EQ(sim::Faults::calls("CloseHandle"), 2u);
}

}  // namespace
