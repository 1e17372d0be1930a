// The adapter's WMI data provider, reached as the kernel's WMI component
// reaches it: WMI requests through the port to HwStartIo and the SCSI WMI
// library, and the status and data the provider posted.
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

namespace virtport::testing {
namespace {

constexpr GUID kBlock0 = {
    0xD3B7372E, 0x3E55, 0x4BC7, {0xA0, 0x9D, 0x91, 0x92, 0xC0, 0x80, 0x41, 0xE8}};
constexpr GUID kBlock1 = {
    0x3A3EA458, 0xE9A4, 0x43A0, {0x93, 0x20, 0xD7, 0x9E, 0x0A, 0x13, 0x1A, 0xF6}};
constexpr GUID kUnknown = {
    0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

std::vector<UCHAR> Bytes(std::initializer_list<ULONG64> values, std::initializer_list<int> sizes) {
    std::vector<UCHAR> bytes;
    auto size = sizes.begin();
    for (ULONG64 v : values) {
        for (int i = 0; i < *size; ++i) {
            bytes.push_back(static_cast<UCHAR>(v >> (8 * i)));
        }
        ++size;
    }
    return bytes;
}

class WmiTest : public VirtportTest {
  protected:
    void SetUp() override {
        VirtportTest::SetUp();
        Start();
    }

    storport::WmiReply Query(const GUID& guid, ULONG size,
                             UCHAR minor = IRP_MN_QUERY_SINGLE_INSTANCE) {
        storport::WmiRequest request;
        request.minor = minor;
        request.guid = guid;
        request.data_size = size;
        return storport::send_wmi(adapter_, request);
    }

    storport::WmiReply Method(ULONG method, std::vector<UCHAR> input, ULONG out_size,
                              UCHAR target = 0, UCHAR lun = 0) {
        storport::WmiRequest request;
        request.minor = IRP_MN_EXECUTE_METHOD;
        request.guid = kBlock1;
        request.method = method;
        request.input = std::move(input);
        request.data_size = out_size;
        request.target = target;
        request.lun = lun;
        return storport::send_wmi(adapter_, request);
    }

    static std::vector<UCHAR> Head(const storport::WmiReply& reply, size_t n) {
        return {reply.data.begin(), reply.data.begin() + static_cast<ptrdiff_t>(n)};
    }
};

TEST_F(WmiTest, TheAdapterRegistersAsAWmiDataProvider) {
    EXPECT_TRUE(storport::config(adapter_).WmiDataProvider);
    EXPECT_EQ(ext()->wmi_context.GuidCount, 2u);
    EXPECT_EQ(ext()->wmi_context.SetWmiDataBlock, nullptr);
    EXPECT_EQ(ext()->wmi_context.SetWmiDataItem, nullptr);
    EXPECT_EQ(ext()->wmi_context.WmiFunctionControl, nullptr);
}

TEST_F(WmiTest, DataBlockQueries) {
    const std::vector<UCHAR> block0 = Bytes({0x00200000, 1, 1, 2}, {4, 4, 8, 8});
    struct Case {
        const char* name;
        GUID guid;
        UCHAR minor;
        ULONG size;
        UCHAR status;
        ULONG length;
        ULONG instance_length;
        std::vector<UCHAR> data;
    } cases[] = {
        {"block 0", kBlock0, IRP_MN_QUERY_SINGLE_INSTANCE, 24, SRB_STATUS_SUCCESS, 24, 24, block0},
        {"block 0, all data", kBlock0, IRP_MN_QUERY_ALL_DATA, 64, SRB_STATUS_SUCCESS, 24, 24,
         block0},
        {"block 0, 16 bytes", kBlock0, IRP_MN_QUERY_SINGLE_INSTANCE, 16, SRB_STATUS_DATA_OVERRUN,
         24, 0, std::vector<UCHAR>(16, 0)},
        {"block 1",
         kBlock1,
         IRP_MN_QUERY_SINGLE_INSTANCE,
         4,
         SRB_STATUS_SUCCESS,
         4,
         4,
         {0, 0, 0, 0}},
        {"block 1, no room",
         kBlock1,
         IRP_MN_QUERY_SINGLE_INSTANCE,
         0,
         SRB_STATUS_DATA_OVERRUN,
         4,
         0,
         {}},
        {"unknown block", kUnknown, IRP_MN_QUERY_SINGLE_INSTANCE, 24, SRB_STATUS_ERROR, 0, 0,
         std::vector<UCHAR>(24, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const storport::WmiReply reply = Query(c.guid, c.size, c.minor);
        EXPECT_EQ(reply.srb_status, c.status);
        EXPECT_EQ(reply.data_transfer_length, c.length);
        EXPECT_EQ(reply.instance_length, c.instance_length);
        EXPECT_EQ(Head(reply, c.data.size()), c.data);
    }
}

TEST_F(WmiTest, AQueryClearsTheWholeBufferBeforeItAnswers) {
    storport::WmiRequest request;
    request.guid = kBlock1;
    request.input = std::vector<UCHAR>(12, 0xEE);  // fills the data area the caller offers
    const storport::WmiReply reply = storport::send_wmi(adapter_, request);
    EXPECT_EQ(reply.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(reply.data, std::vector<UCHAR>(12, 0));
}

TEST_F(WmiTest, AnIndexWithoutABlockPostsAnError) {
    // The library only passes indexes of listed blocks; the provider's own
    // answer to any other is an error with nothing returned.
    STORAGE_REQUEST_BLOCK srb{};
    srb.Function = SRB_FUNCTION_STORAGE_REQUEST_BLOCK;
    srb.DataTransferLength = 99;
    SrbExt context{};
    context.wmi.UserContext = &srb;
    UCHAR buffer[24];
    std::memset(buffer, 0xEE, sizeof buffer);
    ULONG length = 7;
    EXPECT_EQ(WmiQueryDataBlock(ext(), &context.wmi, 2, 0, 1, &length, sizeof buffer, buffer),
              SRB_STATUS_ERROR);
    EXPECT_EQ(srb.SrbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(srb.DataTransferLength, 0u);
    EXPECT_EQ(length, 7u);
    EXPECT_EQ(std::vector<UCHAR>(buffer, buffer + 24), std::vector<UCHAR>(24, 0));
    // A method of block 0 is no method at all.
    EXPECT_EQ(WmiExecuteMethod(ext(), &context.wmi, 0, 0, 1, 0, sizeof buffer, buffer),
              SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(srb.DataTransferLength, 0u);
}

TEST_F(WmiTest, Methods) {
    MakeWorking(1, {3});
    ext()->dg[1].vd[3].size_blocks = 0x123456789ULL;
    const std::vector<UCHAR> zero = Bytes({0}, {4});
    struct Case {
        const char* name;
        ULONG method;
        std::vector<UCHAR> input;
        ULONG out_size;
        UCHAR target, lun;
        UCHAR status;
        ULONG length;
        std::vector<UCHAR> data;
    } cases[] = {
        {"version", 1, {}, 4, 0, 0, SRB_STATUS_SUCCESS, 4, Bytes({0x00010001}, {4})},
        {"version, no room", 1, {}, 2, 0, 0, SRB_STATUS_DATA_OVERRUN, 4, {}},
        {"size of an attached drive", 2, zero, 16, 1, 3, SRB_STATUS_SUCCESS, 16,
         Bytes({0x123456789ULL, 0x123456789ULL}, {8, 8})},
        {"size of an unattached lun", 2, zero, 16, 1, 4, SRB_STATUS_NO_DEVICE, 16,
         std::vector<UCHAR>(16, 0)},
        {"size on a group that does not work", 2, zero, 16, 2, 3, SRB_STATUS_NO_DEVICE, 16, {}},
        {"size with input 1", 2, Bytes({1}, {4}), 16, 1, 3, SRB_STATUS_INVALID_REQUEST, 0, {}},
        {"size without input", 2, {}, 16, 1, 3, SRB_STATUS_INVALID_REQUEST, 0, {}},
        {"size with 15 output bytes", 2, zero, 15, 1, 3, SRB_STATUS_DATA_OVERRUN, 16, {}},
        {"method 3", 3, zero, 16, 1, 3, SRB_STATUS_INVALID_REQUEST, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const storport::WmiReply reply = Method(c.method, c.input, c.out_size, c.target, c.lun);
        EXPECT_EQ(reply.srb_status, c.status);
        EXPECT_EQ(reply.data_transfer_length, c.length);
        EXPECT_EQ(Head(reply, c.data.size()), c.data);
    }
    // Methods belong to block 1 alone.
    storport::WmiRequest request;
    request.minor = IRP_MN_EXECUTE_METHOD;
    request.guid = kBlock0;
    request.method = 1;
    request.data_size = 4;
    const storport::WmiReply reply = storport::send_wmi(adapter_, request);
    EXPECT_EQ(reply.srb_status, SRB_STATUS_INVALID_REQUEST);
    EXPECT_EQ(reply.data_transfer_length, 0u);
}

TEST_F(WmiTest, RequestsTheProviderDoesNotServe) {
    struct Case {
        const char* name;
        storport::WmiRequest request;
        UCHAR status;
    };
    storport::WmiRequest unit;
    unit.guid = kBlock0;
    unit.data_size = 24;
    unit.adapter_request = false;
    storport::WmiRequest classic = unit;
    classic.adapter_request = true;
    classic.classic = true;
    storport::WmiRequest unknown_minor = classic;
    unknown_minor.classic = false;
    unknown_minor.minor = 0x0A;
    storport::WmiRequest set = unknown_minor;
    set.minor = IRP_MN_CHANGE_SINGLE_INSTANCE;
    const Case cases[] = {
        {"a unit's request", unit, SRB_STATUS_ERROR},
        {"a classic request block", classic, SRB_STATUS_INVALID_REQUEST},
        {"a minor function the library does not know", unknown_minor, SRB_STATUS_ERROR},
        {"a change without a set routine", set, SRB_STATUS_INVALID_REQUEST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const storport::WmiReply reply = storport::send_wmi(adapter_, c.request);
        EXPECT_EQ(reply.srb_status, c.status);
        EXPECT_EQ(reply.data, std::vector<UCHAR>(24, 0));
        if (!c.request.classic) {
            EXPECT_EQ(reply.data_transfer_length, 0u);
        }
    }
}

TEST_F(WmiTest, RegistrationNamesBothBlocksAndTheMofResource) {
    storport::WmiRequest request;
    request.minor = IRP_MN_REGINFO;
    request.data_size = 8;
    storport::WmiReply reply = storport::send_wmi(adapter_, request);
    const ULONG needed = 8 + 2 * 24 + 11 * 2;
    EXPECT_EQ(reply.srb_status, SRB_STATUS_DATA_OVERRUN);
    EXPECT_EQ(reply.data_transfer_length, needed);

    request.data_size = needed;
    reply = storport::send_wmi(adapter_, request);
    ASSERT_EQ(reply.srb_status, SRB_STATUS_SUCCESS);
    ASSERT_EQ(reply.data_transfer_length, needed);
    SIM_WMI_REG_HEAD head;
    std::memcpy(&head, reply.data.data(), sizeof head);
    EXPECT_EQ(head.guid_count, 2u);
    EXPECT_EQ(head.mof_name_length, 11u);
    SIM_WMI_REG_BLOCK blocks[2];
    std::memcpy(blocks, reply.data.data() + 8, sizeof blocks);
    EXPECT_TRUE(IsEqualGUID(blocks[0].guid, kBlock0));
    EXPECT_TRUE(IsEqualGUID(blocks[1].guid, kBlock1));
    for (const auto& block : blocks) {
        EXPECT_EQ(block.instance_count, 1u);
        EXPECT_EQ(block.flags, 0u);
    }
    std::u16string name(11, u'\0');
    std::memcpy(name.data(), reply.data.data() + 56, 22);
    EXPECT_EQ(name, u"MofResource");
}

}  // namespace
}  // namespace virtport::testing
