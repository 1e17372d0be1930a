// Control requests of virtual drives: firmware information, download and
// activation, and the NVMe identify query, with every offset and length the
// request carries checked against its buffer.
#include <cstring>
#include <string>
#include <vector>

#include "zelkodriver/windows/virtport/tests/fixture.h"

namespace virtport::testing {
namespace {

// Counted from the start of the buffer, header included. The header (28 bytes) and the firmware
// block (24) end at byte 52, so an area at 64 overlaps neither.
constexpr ULONG kFirmwareArea = 64;  // where the tests put a firmware data area

// Owns the bytes of one request. The answer comes back in the same bytes, so a test reads results
// from the request it sent. The accessors check no length: the caller must know that the buffer
// still reaches what it asks for.
struct Request {
    std::vector<UCHAR> bytes;

    SRB_IO_CONTROL& control() { return *reinterpret_cast<SRB_IO_CONTROL*>(bytes.data()); }
    FIRMWARE_REQUEST_BLOCK& firmware() {
        return *reinterpret_cast<FIRMWARE_REQUEST_BLOCK*>(bytes.data() + sizeof(SRB_IO_CONTROL));
    }
    STORAGE_PROTOCOL_SPECIFIC_DATA& protocol() {
        // The query's 8 bytes of property id and query type lie between the 28-byte header and
        // this structure, hence 36. ProtocolDataOffset counts from here, not from the start of the
        // buffer.
        return *reinterpret_cast<STORAGE_PROTOCOL_SPECIFIC_DATA*>(bytes.data() + 36);
    }
    template <typename T>
    T at(size_t offset) const {
        T value;
        // Copied rather than cast, so the offset needs no alignment.
        std::memcpy(&value, bytes.data() + offset, sizeof value);
        return value;
    }
};

// A control request of `size` bytes (room for the header at least).
Request Control(const char* signature, ULONG code, size_t size) {
    Request r;
    // A full header is allocated even for a 20-byte request, so the writes below stay inside the
    // vector; the last resize cuts it to the size asked for.
    r.bytes.assign(std::max<size_t>(size, sizeof(SRB_IO_CONTROL)), 0);
    r.control().HeaderLength = sizeof(SRB_IO_CONTROL);
    std::memcpy(r.control().Signature, signature, 8);
    r.control().ControlCode = code;
    r.control().Length = static_cast<ULONG>(size > 28 ? size - 28 : 0);
    // A marker that tells a return code written by the driver from one it never touched.
    r.control().ReturnCode = 0xEEEE;
    r.bytes.resize(size);
    return r;
}

// Builds at least 52 bytes so that the block can be filled in, then cuts to `size`. The header's
// Length is set before the cut: for size 51 it says 24 while only 23 bytes follow the header.
Request Firmware(ULONG function, ULONG offset, ULONG length, size_t size) {
    Request r = Control("FIRMWARE", 0x1B0780, std::max<size_t>(size, 52));
    r.firmware().Version = 1;
    r.firmware().Size = sizeof(FIRMWARE_REQUEST_BLOCK);
    r.firmware().Function = function;
    r.firmware().DataBufferOffset = offset;
    r.firmware().DataBufferLength = length;
    r.bytes.resize(size);
    return r;
}

// The defaults make a query that fits exactly: 36 + 40 + 4096 = 4172, the data right behind the
// 40-byte structure. A test spoils one argument at a time.
Request Identify(ULONG offset, size_t size = 4172, ULONG type = 3, ULONG data_type = 1,
                 ULONG value = 1) {
    Request r = Control("PROTOCOL", 0x2D1400, std::max<size_t>(size, 76));
    r.protocol().ProtocolType = type;
    r.protocol().DataType = data_type;
    r.protocol().ProtocolDataRequestValue = value;
    r.protocol().ProtocolDataOffset = offset;
    r.protocol().ProtocolDataLength = 4096;
    r.bytes.resize(size);
    return r;
}

class ControlRequestTest : public VirtportTest {
  protected:
    void SetUp() override {
        VirtportTest::SetUp();
        Start();
        MakeWorking(1, {0, 7});
        // The drive that Send addresses by default: target 1 is the group, lun 7 the drive.
        VdRecord& vd = ext()->dg[1].vd[7];
        std::memcpy(vd.serial, "SERIAL-0007         ", 20);
        std::memset(vd.model, ' ', sizeof vd.model);
        std::memcpy(vd.model, "VIRTUAL MODEL", 13);
        std::memcpy(vd.firmware, "FW01    ", 8);
        std::memset(vd.nqn, 'n', kVdNqnLength);
    }

    UCHAR Send(Request& r, UCHAR target = 1, UCHAR lun = 7) {
        // An empty vector's data() need not be null, so an empty request passes null explicitly.
        return storport::send_io_control(adapter_, target, lun,
                                         r.bytes.empty() ? nullptr : r.bytes.data(),
                                         static_cast<ULONG>(r.bytes.size()));
    }

    std::string Revision() {
        Request info = Firmware(FIRMWARE_FUNCTION_GET_INFO, kFirmwareArea, 48, kFirmwareArea + 48);
        EXPECT_EQ(Send(info), SRB_STATUS_SUCCESS);
        // The one slot follows the 24-byte info header, and its revision starts 8 bytes in: bytes
        // 96 to 111, the last 16 of the 112-byte buffer.
        const auto* slot = info.bytes.data() + kFirmwareArea + 24;
        // The explicit length keeps the NUL padding, so comparisons cover the whole field.
        return std::string(reinterpret_cast<const char*>(slot + 8), 16);
    }
};

TEST_F(ControlRequestTest, AFirmwareDownloadShowsARevisionOneHigherOnEveryDrive) {
    ext()->firmware_revision = 41;
    Request info = Firmware(FIRMWARE_FUNCTION_GET_INFO, kFirmwareArea, 48, kFirmwareArea + 48);
    ASSERT_EQ(Send(info), SRB_STATUS_SUCCESS);
    EXPECT_EQ(info.control().ReturnCode, 0u);
    const ULONG at = kFirmwareArea;
    EXPECT_EQ(info.at<ULONG>(at), 2u);       // version
    EXPECT_EQ(info.at<ULONG>(at + 4), 24u);  // size
    EXPECT_EQ(info.bytes[at + 8], 1);        // upgrade support
    EXPECT_EQ(info.bytes[at + 9], 1);        // slot count
    EXPECT_EQ(info.bytes[at + 10], 0);       // active slot
    EXPECT_EQ(info.bytes[at + 11], 0xFF);    // pending activate slot
    EXPECT_EQ(info.at<ULONG>(at + 16), 1u);
    EXPECT_EQ(info.at<ULONG>(at + 20), 4096u);
    EXPECT_EQ(info.bytes[at + 24], 0);  // slot number
    EXPECT_EQ(info.bytes[at + 25], 0);  // not read-only
    EXPECT_EQ(Revision(), std::string("000000041") + std::string(7, '\0'));

    for (ULONG version : {1u, 2u}) {
        Request download =
            Firmware(FIRMWARE_FUNCTION_DOWNLOAD, kFirmwareArea, 24 + 512, kFirmwareArea + 24 + 512);
        // The version is the first field of the download area; both 1 and 2 must be taken.
        std::memcpy(download.bytes.data() + kFirmwareArea, &version, 4);
        ASSERT_EQ(Send(download), SRB_STATUS_SUCCESS) << version;
        EXPECT_EQ(download.control().ReturnCode, 0u);
    }
    Request activate = Firmware(FIRMWARE_FUNCTION_ACTIVATE, kFirmwareArea, 12, kFirmwareArea + 12);
    EXPECT_EQ(Send(activate, 1, 0), SRB_STATUS_SUCCESS);
    EXPECT_EQ(activate.control().ReturnCode, 0u);
    // 41 plus two downloads; the activation, sent to drive 0, adds nothing to what drive 7
    // reports.
    EXPECT_EQ(Revision(), std::string("000000043") + std::string(7, '\0'));

    // A revision past nine digits keeps all of them, never a sign.
    ext()->firmware_revision = 4000000000u;
    // As a signed 32-bit number this would print as -294967296.
    EXPECT_EQ(Revision(), std::string("4000000000") + std::string(6, '\0'));
}

TEST_F(ControlRequestTest, ControlRequestsOutsideTheirBufferAreRefused) {
    ext()->firmware_revision = 7;
    struct Case {
        const char* name;
        Request request;
        UCHAR status;
        ULONG return_code;  // 0xEEEE: left alone
        ULONG data_length;  // the block's data length afterwards (0: not checked)
    };
    std::vector<Case> cases;
    cases.push_back(
        {"header only", Control("FIRMWARE", 0x1B0780, 28), SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 5, 0});
    // ReturnCode starts at byte 20, just past this buffer, so the loop below skips comparing it.
    cases.push_back({"short header", Control("FIRMWARE", 0x1B0780, 20),
                     SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 0xEEEE, 0});
    cases.push_back({"block cut short", Firmware(FIRMWARE_FUNCTION_GET_INFO, 52, 48, 51),
                     SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 5, 0});
    // The area fits (64 + 40 = 104) but is smaller than the 48 bytes needed, and the block's
    // length comes back as 48.
    cases.push_back({"info area too small", Firmware(FIRMWARE_FUNCTION_GET_INFO, 64, 40, 104),
                     SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 5, 48});
    cases.push_back({"info area past the buffer", Firmware(FIRMWARE_FUNCTION_GET_INFO, 64, 48, 100),
                     SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 5, 48});
    // In 32 bits 0xFFFFFFF0 + 48 wraps to 32, which would pass a plain comparison with 200.
    cases.push_back({"info offset wraps",
                     Firmware(FIRMWARE_FUNCTION_GET_INFO, 0xFFFFFFF0u, 48, 200),
                     SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 5, 48});
    cases.push_back({"download area past the buffer",
                     Firmware(FIRMWARE_FUNCTION_DOWNLOAD, 64, 4096, 200),
                     SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 5, 0});
    cases.push_back({"download without a version", Firmware(FIRMWARE_FUNCTION_DOWNLOAD, 64, 0, 200),
                     SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 5, 0});
    cases.push_back({"download version 3", Firmware(FIRMWARE_FUNCTION_DOWNLOAD, 64, 24, 88),
                     SRB_STATUS_ERROR, 3, 0});
    // Patches the case just added, so it must directly follow that push_back.
    std::memcpy(cases.back().request.bytes.data() + 64, "\x03\0\0\0", 4);
    cases.push_back({"activate area too small", Firmware(FIRMWARE_FUNCTION_ACTIVATE, 64, 8, 72),
                     SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 5, 12});
    cases.push_back({"activate area past the buffer",
                     Firmware(FIRMWARE_FUNCTION_ACTIVATE, 64, 12, 70),
                     SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 5, 12});
    cases.push_back(
        {"unknown function", Firmware(9, 64, 48, 112), SRB_STATUS_INVALID_REQUEST, 0xEEEE, 0});
    cases.push_back({"firmware with another code", Control("FIRMWARE", 0x2D1400, 112),
                     SRB_STATUS_INVALID_REQUEST, 0xEEEE, 0});
    cases.push_back({"unknown signature", Control("SCSIDISK", 0x1B0780, 112),
                     SRB_STATUS_INVALID_REQUEST, 0xEEEE, 0});
    // The data would end at 4172, one byte past this buffer.
    cases.push_back(
        {"identify one byte short", Identify(40, 4171), SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 4, 0});
    cases.push_back(
        {"identify without its query", Identify(40, 60), SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 4, 0});
    // One byte further on, the data would end at 36 + 41 + 4096 = 4173 in a buffer of 4172.
    cases.push_back(
        {"identify past the buffer", Identify(41), SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 4, 0});
    // In 32 bits 36 + 0xFFFFFFFF wraps to 35, and the end to 4131, which looks inside the buffer.
    cases.push_back(
        {"identify offset wraps", Identify(0xFFFFFFFFu), SRB_STATUS_BAD_SRB_BLOCK_LENGTH, 4, 0});
    cases.push_back({"not NVMe", Identify(40, 4172, 2), SRB_STATUS_INVALID_REQUEST, 0xEEEE, 0});
    cases.push_back(
        {"not identify", Identify(40, 4172, 3, 2), SRB_STATUS_INVALID_REQUEST, 0xEEEE, 0});
    cases.push_back(
        {"identify namespace", Identify(40, 4172, 3, 1, 0), SRB_STATUS_INVALID_REQUEST, 0xEEEE, 0});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Send(c.request), c.status);
        if (c.request.bytes.size() >= sizeof(SRB_IO_CONTROL)) {
            EXPECT_EQ(c.request.control().ReturnCode, c.return_code);
        }
        if (c.data_length != 0) {
            EXPECT_EQ(c.request.firmware().DataBufferLength, c.data_length);
        }
    }
    // Nothing refused changed the revision.
    EXPECT_EQ(Revision(), std::string("000000007") + std::string(7, '\0'));

    Request none;
    EXPECT_EQ(Send(none), SRB_STATUS_INVALID_PARAMETER);
}

TEST_F(ControlRequestTest, IdentifyAnswersTheDrivesIdentityWhereTheQueryAsks) {
    // Offset 44 instead of 40 leaves a 4-byte gap, so the data must start at 36 + 44 = 80 and not
    // simply behind the structure.
    Request r = Identify(44, 36 + 44 + 4096);
    // With a nonzero fill, the zero checks below show that the answer clears bytes it has no value
    // for.
    std::memset(r.bytes.data() + 80, 0xAB, 4096);
    ASSERT_EQ(Send(r), SRB_STATUS_SUCCESS);
    const char* identify = reinterpret_cast<const char*>(r.bytes.data() + 80);
    EXPECT_EQ(std::string(identify + 4, 20), "SERIAL-0007         ");
    EXPECT_EQ(std::string(identify + 24, 13), "VIRTUAL MODEL");
    EXPECT_EQ(std::string(identify + 64, 8), "FW01    ");
    EXPECT_EQ(std::string(identify + 768, kVdNqnLength), std::string(kVdNqnLength, 'n'));
    EXPECT_EQ(identify[0], 0);
    EXPECT_EQ(identify[767], 0);
    // Also shows that the name's run of n has ended before this byte.
    EXPECT_EQ(identify[991], 0);
    EXPECT_EQ(identify[4095], 0);

    // Addressed like any request of a drive.
    Request other = Identify(40);
    // A missing drive in an existing group gives the lun error; a missing group gives the target
    // error.
    EXPECT_EQ(Send(other, 1, 3), SRB_STATUS_INVALID_LUN);
    EXPECT_EQ(Send(other, 2, 0), SRB_STATUS_INVALID_TARGET_ID);
    EXPECT_EQ(Send(other, 200, 0), SRB_STATUS_INVALID_TARGET_ID);
}

}  // namespace
}  // namespace virtport::testing
