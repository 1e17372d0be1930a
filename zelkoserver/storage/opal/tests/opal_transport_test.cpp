/*
 * Checks how COpalWinInvoker turns security send and receive calls into service requests and their
 * answers into results. The fixture plays the driver: a test sets an answer first, makes the call,
 * then inspects the recorded request. Failures come back as Win32 error codes, or as
 * kOpalErrorDeviceNotConnected when there is no handle to send through.
 */
#include "zelkoserver/storage/opal/opal_invoker.h"

#include <cstring>
#include <vector>

#include "zelkoserver/platform/service_commands.h"
#include "zelkoserver/platform/tests/kernel_test_support.h"

namespace {

using zelko::testing::ServiceRequestFixture;

// Windows maps this status to ERROR_INVALID_FUNCTION, the value the refusal test expects.
ServiceRequestFixture::Answer refusal() {
    ServiceRequestFixture::Answer answer;
    answer.status = STATUS_INVALID_DEVICE_REQUEST;
    return answer;
}

class OpalTransport : public zelko::testing::KernelInterfaceTest {};

// A handle that holds no usable Windows handle.
class NoHandle : public ZelkoHandle {
  public:
    explicit NoHandle(HANDLE value) : value_(value) {}
    HANDLE get() override { return value_; }

  private:
    HANDLE value_;
};

TEST_F(OpalTransport, IfSendCarriesTheDataInASecureCommand) {
    COpalWinInvoker transport(handle);
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(transport.IfSendNvme(6, data, sizeof(data), 1, 0x07FE), 0);
    const auto sent = fixture->last();
    EXPECT_EQ(sent.command(), IOCTL_SECURE_SEND);
    // Little-endian fields: 6 in four bytes, 1 and 0x07FE in two each, the length 5 in four. Then
    // come the 5 data bytes and 4 zeros, 12 + 5 + 4 = 21 in all.
    const std::vector<uint8_t> expected = {6, 0, 0, 0, 1, 0, 0xFE, 0x07, 5, 0, 0, 0,
                                           1, 2, 3, 4, 5, 0, 0, 0, 0};
    EXPECT_EQ(sent.payload(), expected);
    EXPECT_EQ(sent.payload_length(), 21u);
}

TEST_F(OpalTransport, IfRecvAsksWithNoLengthAndAnswersAtByteZero) {
    COpalWinInvoker transport(handle);
    ServiceRequestFixture::Answer drive_answer;
    drive_answer.output = {0xAA, 0xBB, 0xCC};
    fixture->answer(IOCTL_SECURE_RECV, drive_answer);
    std::vector<uint8_t> buffer(2048, 0);
    ASSERT_EQ(transport.IfRecvNvme(3, buffer.data(), 2048, 1, 1), 0);
    const auto sent = fixture->last();
    EXPECT_EQ(sent.command(), IOCTL_SECURE_RECV);
    // The length field is 0 although the caller offers 2048 bytes.
    const std::vector<uint8_t> expected = {3, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(sent.payload(), expected);
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(buffer[2], 0xCC);
}

TEST_F(OpalTransport, ARefusedRequestAnswersItsWin32Error) {
    COpalWinInvoker transport(handle);
    fixture->answer(IOCTL_SECURE_SEND, refusal());
    const uint8_t data[1] = {0};
    EXPECT_EQ(transport.IfSendNvme(0, data, 1, 1, 0x1000), ERROR_INVALID_FUNCTION);
    // The ATA and SCSI forms go out under codes that nothing serves.
    fixture->answer(0x4D030, refusal());
    fixture->answer(0x4D014, refusal());
    uint8_t buffer[16];
    EXPECT_EQ(transport.IfRecvAta(buffer, 16, 1, 1), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(transport.IfSendScsi(data, 1, 1, 1), ERROR_INVALID_FUNCTION);
}

TEST_F(OpalTransport, NoValidHandleSendsNothing) {
    const size_t before = fixture->journal().size();
    // The cast gives both elements the type HANDLE, without which the braced list has no common
    // type. The unchanged journal size at the end shows that no request went out.
    for (HANDLE value : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        COpalWinInvoker transport(std::make_shared<NoHandle>(value));
        uint8_t buffer[16] = {};
        EXPECT_EQ(transport.IfSendNvme(0, buffer, 16, 1, 1), kOpalErrorDeviceNotConnected);
        EXPECT_EQ(transport.IfRecvNvme(0, buffer, 16, 1, 1), kOpalErrorDeviceNotConnected);
    }
    COpalWinInvoker empty(nullptr);
    uint8_t buffer[16] = {};
    EXPECT_EQ(empty.IfSendNvme(0, buffer, 16, 1, 1), kOpalErrorDeviceNotConnected);
    EXPECT_EQ(fixture->journal().size(), before);
}

}  // namespace
