#include <windows.h>

#include <functional>
#include <map>

#include "kernel_test_support.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/service_commands.h"

namespace {

using zelko::testing::bytes_of;
using zelko::testing::KernelInterfaceTest;
using zelko::testing::LogCapture;
using zelko::testing::u32_bytes;
using Answer = zelko::testing::ServiceRequestFixture::Answer;

using Wrappers = KernelInterfaceTest;

std::vector<uint8_t> text_field(const std::string& text, size_t size) {
    std::vector<uint8_t> field(size, 0);
    std::memcpy(field.data(), text.data(), std::min(text.size(), size));
    return field;
}

struct Row {
    const char* name;
    uint32_t command;
    std::function<int64_t(const ZelkoHandlePtr&)> call;
    std::vector<uint8_t> payload;
    uint32_t output_size;
    std::vector<uint8_t> answer;  // output bytes the driver writes on success
    int64_t ok;
    int64_t failed;
    std::string failure_line;  // "{}" is the Win32 error
};

// Every wrapper: what it sends, what it answers on success and on failure.
TEST_F(Wrappers, EachWrapperSendsItsCommandAndAnswers) {
    static ZELKO_DMA_Pool pool;
    static DmaPreallocInfo prealloc;
    static TestInfo test_info;
    static VdCreateParams vd_params{};
    static PciNvmeInfo nvme{};
    // In-and-out records start afresh for each call.
    static VdCreateParams vd_record;
    static PciNvmeInfo nvme_record;
    std::string version;
    DgCreateParams dg_create{};
    dg_create.dg_id = 2;
    dg_create.reserved4 = 0x5A;
    DgResumeParams dg_resume{};
    dg_resume.dg_id = 3;
    const DblFwSetupParams dblfw{{1, 2, 3}};
    InternalIoParams internal{};
    internal.pd_qp_id = 9;
    internal.request = kInternalIoFlush;  // the record alone, no output
    PciNvmeInfo nvme_answer{};
    nvme_answer.capacity = 1000;
    const AddressMapping map_answer{0x1000, 0x7F0000, 0x2000};
    char version_answer[64] = "1.2.3-4";
    vd_params.dg_id = 1;
    vd_params.vd_id = 2;
    std::memcpy(nvme.nqn, "nqn.2014-08.org.example:one", 27);
    const std::vector<uint8_t> none;

    const std::vector<Row> rows = {
        {"get_dma_pool",
         IOCTL_GET_DMA_POOL,
         [](auto& h) { return ioctl_get_dma_pool(h, &pool); },
         none,
         4264,
         {},
         0,
         -5,
         "Failed to get DMA pool, error = {}"},
        {"map_address", IOCTL_MAP_ADDRESS,
         [](auto& h) { return reinterpret_cast<int64_t>(ioctl_map_address(h, 0x1000, 0x2000)); },
         bytes_of(AddressMapping{0x1000, 0, 0x2000}), 24, bytes_of(map_answer), 0x7F0000, 0,
         "Failed to map address, error = {}"},
        {"unmap_address",
         IOCTL_UNMAP_ADDRESS,
         [](auto& h) { return ioctl_unmap_address(h, 1, 2, 3), 0; },
         bytes_of(AddressMapping{1, 2, 3}),
         0,
         {},
         0,
         0,
         "Failed to unmap address, error = {}"},
        {"get_prealloc_memory",
         IOCTL_GET_PREALLOC_MEMORY,
         [](auto& h) { return ioctl_get_prealloc_memory(h, &prealloc); },
         none,
         43840,
         {},
         0,
         -5,
         "Failed to get prealloc memory, error = {}"},
        {"query_pci_nvme", IOCTL_QUERY_PCI_NVME,
         [](auto& h) {
             nvme_record = nvme;
             return ioctl_query_pci_nvme(h, &nvme_record);
         },
         bytes_of(nvme), 384, bytes_of(nvme_answer), 0, -5,
         "Failed to query pci-nvme nqn.2014-08.org.example:one, error = {}"},
        {"pci_nvme_dealloc",
         IOCTL_PCI_NVME_DEALLOC,
         [](auto& h) { return ioctl_pci_nvme_dealloc(h, 7); },
         u32_bytes({7}),
         0,
         {},
         0,
         -5,
         "IOCTL_PCI_NVME_DEALLOC with error {}"},
        {"pci_nvme_reset",
         IOCTL_PCI_NVME_RESET,
         [](auto& h) { return ioctl_pci_nvme_reset(h, 1, 7); },
         u32_bytes({1, 7}),
         0,
         {},
         0,
         -5,
         "IOCTL_PCI_NVME_RESET with error {}"},
        {"alloc_pd_qp_id", IOCTL_ALLOC_PD_QP_ID, [](auto& h) { return ioctl_alloc_pd_qp_id(h); },
         none, 4, u32_bytes({5}), 5, -5, "Failed to alloc ID, error = {}"},
        {"free_pd_qp_id",
         IOCTL_FREE_PD_QP_ID,
         [](auto& h) { return ioctl_free_pd_qp_id(h, 5); },
         u32_bytes({5}),
         0,
         {},
         0,
         -5,
         "Failed to free ID, error = {}"},
        {"blk_destroy",
         IOCTL_BLK_DESTROY,
         [](auto& h) { return ioctl_blk_destroy(h, 3); },
         u32_bytes({3}),
         0,
         {},
         0,
         -5,
         "IOCTL_BLK_DESTROY with error {}"},
        {"blk_reset",
         IOCTL_BLK_RESET,
         [](auto& h) { return ioctl_blk_reset(h, 3, 4); },
         u32_bytes({3, 4}),
         0,
         {},
         0,
         -5,
         "IOCTL_BLK_RESET with error {}"},
        {"dg_create",
         IOCTL_DG_CREATE,
         [&](auto& h) { return ioctl_dg_create(h, dg_create); },
         bytes_of(dg_create),
         0,
         {},
         0,
         -5,
         "IOCTL_DG_CREATE with error {}"},
        {"dg_destroy",
         IOCTL_DG_DESTROY,
         [](auto& h) { return ioctl_dg_destroy(h, 2); },
         u32_bytes({2}),
         0,
         {},
         0,
         -5,
         "IOCTL_DG_DESTROY with error {}"},
        {"vd_create",
         IOCTL_VD_CREATE,
         [](auto& h) {
             vd_record = vd_params;
             return ioctl_vd_create(h, &vd_record);
         },
         bytes_of(vd_params),
         392,
         {},
         0,
         -5,
         "IOCTL_VD_CREATE with error {}"},
        {"vd_destroy",
         IOCTL_VD_DESTROY,
         [](auto& h) { return ioctl_vd_destroy(h, 0x20003); },
         u32_bytes({0x20003}),
         0,
         {},
         0,
         -5,
         "IOCTL_VD_DESTROY with error {}"},
        {"vd_resume",
         IOCTL_VD_RESUME,
         [](auto& h) { return ioctl_vd_resume(h, 0x0000000500020003ull); },
         u32_bytes({0x20003, 5}),
         0,
         {},
         0,
         -5,
         "IOCTL_VD_RESUME with error {}"},
        {"get_cpu_nr", IOCTL_GET_CPU_NR, [](auto& h) { return ioctl_get_cpu_nr(h); }, none, 4,
         u32_bytes({16}), 16, -5, "Failed to get cpu nr, {}"},
        {"dg_reset",
         IOCTL_DG_RESET,
         [](auto& h) { return ioctl_dg_reset(h, 1); },
         u32_bytes({1}),
         0,
         {},
         0,
         -5,
         "IOCTL_DG_RESET with error {}"},
        {"dblfw_setup",
         IOCTL_DBLFW_SETUP,
         [&](auto& h) { return ioctl_dblfw_setup(h, dblfw); },
         u32_bytes({1, 2, 3}),
         0,
         {},
         0,
         -5,
         "IOCTL_DBLFW_SETUP with error {}"},
        {"dblfw_clear",
         IOCTL_DBLFW_CLEAR,
         [](auto& h) { return ioctl_dblfw_clear(h, 4); },
         u32_bytes({4}),
         0,
         {},
         0,
         -5,
         "IOCTL_DBLFW_CLEAR with error {}"},
        {"get_driver_version", IOCTL_GET_DRIVER_VERSION,
         [&](auto& h) { return ioctl_get_driver_version(h, version); }, none, 64,
         std::vector<uint8_t>(version_answer, version_answer + 64), 0, -5,
         "Failed to get driver version, error = {}"},
        {"forcekmem_set",
         IOCTL_FORCEKMEM_SET,
         [](auto& h) { return ioctl_forcekmem_set(h, "nqn.x"); },
         text_field("nqn.x", 223),
         0,
         {},
         0,
         -5,
         "IOCTL_FORCEKMEM_SET with error {}"},
        {"pci_internal_io",
         IOCTL_PCI_INTERNAL_IO,
         [&](auto& h) { return ioctl_pci_internal_io(h, internal); },
         bytes_of(internal),
         0,
         {},
         0,
         -5,
         "IOCTL_PCI_INTERNAL_IO with error {}"},
        {"set_dg_id",
         IOCTL_SET_DG_ID,
         [](auto& h) { return ioctl_set_dg_id(h, "nqn.x", 3); },
         [] {
             auto p = text_field("nqn.x", 224);
             auto id = u32_bytes({3});
             p.insert(p.end(), id.begin(), id.end());
             return p;
         }(),
         0,
         {},
         0,
         -5,
         "IOCTL_SET_DG_ID with error {}"},
        {"pci_nvme_ctrler_disable",
         IOCTL_PCI_NVME_CTRLER_DISABLE,
         [](auto& h) { return ioctl_pci_nvme_ctrler_disable(h, 4); },
         u32_bytes({4}),
         0,
         {},
         0,
         -5,
         "IOCTL_PCI_NVME_CTRLER_DISABLE with error {}"},
        {"dg_resume",
         IOCTL_DG_RESUME,
         [&](auto& h) { return ioctl_dg_resume(h, dg_resume); },
         bytes_of(dg_resume),
         0,
         {},
         0,
         -5,
         "IOCTL_DG_RESUME with error {}"},
        {"get_test_info",
         IOCTL_GET_TEST_INFO,
         [](auto& h) { return ioctl_get_test_info(h, &test_info); },
         none,
         16,
         {},
         0,
         -5,
         "IOCTL_GET_TEST_INFO with error {}"},
    };

    // Failure words of the driver's command table, by command.
    const std::map<uint32_t, std::vector<uint32_t>> failure_words = {
        {IOCTL_GET_DMA_POOL, {0xC0000141}}, {IOCTL_ALLOC_PD_QP_ID, {0xC00000E5}},
        {IOCTL_BLK_DESTROY, {0xC0000002}},  {IOCTL_BLK_RESET, {0xC0000002}},
        {IOCTL_DG_CREATE, {0xC0000708}},    {IOCTL_DG_DESTROY, {0xC000009D, 0xC0000708}},
        {IOCTL_VD_CREATE, {0xC0000264}},    {IOCTL_VD_DESTROY, {0xC0000708}},
        {IOCTL_VD_RESUME, {0xC0000184}},    {IOCTL_DG_RESET, {0xC000009D}},
        {IOCTL_DG_RESUME, {0xC000009D}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool pending : {false, true}) {
            SCOPED_TRACE(pending ? "pending" : "at once");
            LogCapture log;
            fixture->answer(row.command, Answer{STATUS_SUCCESS, row.answer, {}, pending});
            EXPECT_EQ(row.call(handle), row.ok);
            const auto sent = fixture->last();
            EXPECT_EQ(sent.command(), row.command);
            EXPECT_EQ(sent.payload(), row.payload);
            EXPECT_EQ(sent.total_length(), row.payload.size() + 16);
            EXPECT_EQ(sent.input.size(), row.payload.size() + 16);
            EXPECT_EQ(sent.output_length, row.output_size);
            EXPECT_FALSE(log.contains("error")) << log.dump();

            // The words the driver answers for any command, then this command's own.
            std::vector<uint32_t> words = {0xC000000D, 0xC0000077, 0xC0000184, 0xC0000010,
                                           0xC0000225};
            if (auto own = failure_words.find(row.command); own != failure_words.end()) {
                words.insert(words.end(), own->second.begin(), own->second.end());
            }
            for (uint32_t word : words) {
                SCOPED_TRACE(::testing::Message() << std::hex << word);
                log.clear();
                fixture->answer(row.command, Answer{ntstatus(word), {}, {}, pending});
                EXPECT_EQ(row.call(handle), row.failed);
                const DWORD error = RtlNtStatusToDosError(ntstatus(word));
                EXPECT_TRUE(
                    log.has(spdlog::level::err, fmt::format(fmt::runtime(row.failure_line), error)))
                    << log.dump();
            }
        }
    }
    EXPECT_EQ(version, "1.2.3-4");
}

TEST_F(Wrappers, RecordsComeBackFromTheDriver) {
    VdCreateParams vd{};
    vd.dg_id = 1;
    VdCreateParams answered = vd;
    answered.healthy = 77;
    fixture->answer(IOCTL_VD_CREATE, Answer{STATUS_SUCCESS, bytes_of(answered), {}, false});
    ASSERT_EQ(ioctl_vd_create(handle, &vd), 0);
    EXPECT_EQ(vd.healthy, 77u);

    // A version that fills the whole 64-byte answer is read within it.
    fixture->answer(IOCTL_GET_DRIVER_VERSION,
                    Answer{STATUS_SUCCESS, std::vector<uint8_t>(64, '9'), {}, false});
    std::string version;
    ASSERT_EQ(ioctl_get_driver_version(handle, version), 0);
    EXPECT_EQ(version, std::string(64, '9'));

    // A driver that succeeds without writing an id leaves the preset all ones.
    fixture->answer(IOCTL_ALLOC_PD_QP_ID, Answer{STATUS_SUCCESS, {}, 0, false});
    EXPECT_EQ(ioctl_alloc_pd_qp_id(handle), -1);

    EXPECT_EQ(os_not_supported(), -130);
    EXPECT_EQ(bar1_not_supported(), -1);
}

TEST_F(Wrappers, UnknownNqnIsNotFoundNotAFailure) {
    // The driver echoes the request when no member drive carries the NQN.
    PciNvmeInfo info{};
    std::memcpy(info.nqn, "nqn.none", 8);
    LogCapture log;
    EXPECT_EQ(ioctl_query_pci_nvme(handle, &info), -12);
    EXPECT_EQ(info.capacity, 0u);
    EXPECT_FALSE(log.contains("Failed")) << log.dump();
}

TEST_F(Wrappers, NqnFieldsAreCutToTheirLength) {
    ASSERT_EQ(ioctl_set_dg_id(handle, std::string(300, 'a'), 3), 0);
    auto payload = fixture->last().payload();
    ASSERT_EQ(payload.size(), 228u);
    EXPECT_EQ(std::string(payload.begin(), payload.begin() + 223), std::string(223, 'a'));
    EXPECT_EQ(payload[223], 0);
    EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 224, payload.end()), u32_bytes({3}));

    ASSERT_EQ(ioctl_forcekmem_set(handle, std::string(223, 'b')), 0);
    auto sent = fixture->last();
    EXPECT_EQ(sent.payload(), std::vector<uint8_t>(223, 'b'));  // no terminator in the field
    EXPECT_EQ(std::vector<uint8_t>(sent.input.end() - 4, sent.input.end()),
              std::vector<uint8_t>(4, 0));
    ASSERT_EQ(ioctl_forcekmem_set(handle, std::string(300, 'c')), 0);
    EXPECT_EQ(fixture->last().payload(), std::vector<uint8_t>(223, 'c'));
}

TEST_F(Wrappers, InternalIoByFlag) {
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 7);
    }
    InternalIoParams params{};
    params.pd_qp_id = 4;
    params.data = reinterpret_cast<uintptr_t>(data.data());
    params.length = 4096;

    // Inline: record and data in the payload, no output.
    params.request = kInternalIoWrite;
    ASSERT_EQ(ioctl_pci_internal_io(handle, params), 0);
    auto sent = fixture->last();
    ASSERT_EQ(sent.payload_length(), 4136u);
    EXPECT_EQ(sent.output_length, 0u);
    const auto inline_payload = sent.payload();
    EXPECT_EQ(std::vector<uint8_t>(inline_payload.begin() + 40, inline_payload.end()), data);

    // Read: the record alone; the driver's data lands in the caller's buffer.
    params.request = kInternalIoRead;
    fixture->answer(IOCTL_PCI_INTERNAL_IO,
                    Answer{STATUS_SUCCESS, std::vector<uint8_t>(4096, 0xEE), {}, true});
    ASSERT_EQ(ioctl_pci_internal_io(handle, params), 0);
    sent = fixture->last();
    EXPECT_EQ(sent.payload(), bytes_of(params));
    EXPECT_EQ(sent.output_length, 4096u);
    EXPECT_EQ(data, std::vector<uint8_t>(4096, 0xEE));

    // Any other flag: the record alone and no output.
    for (uint32_t flag : {2u, 0xFFFFFFFFu}) {
        params.request = flag;
        ASSERT_EQ(ioctl_pci_internal_io(handle, params), 0);
        sent = fixture->last();
        EXPECT_EQ(sent.payload(), bytes_of(params));
        EXPECT_EQ(sent.output_length, 0u);
    }

    // Inline data longer than one request carries is refused, not sent cut short.
    const size_t requests = fixture->journal().size();
    LogCapture log;
    params.request = kInternalIoWrite;
    params.length = UINT32_MAX - 40;
    EXPECT_EQ(ioctl_pci_internal_io(handle, params), -5);
    EXPECT_EQ(fixture->journal().size(), requests);
    // So is a read longer than one answer carries (the length is 64 bits wide).
    params.request = kInternalIoRead;
    params.length = uint64_t{UINT32_MAX} + 1;
    EXPECT_EQ(ioctl_pci_internal_io(handle, params), -5);
    EXPECT_EQ(fixture->journal().size(), requests);
    EXPECT_TRUE(log.has(spdlog::level::err,
                        fmt::format("IOCTL_PCI_INTERNAL_IO with error {}", ERROR_INVALID_PARAMETER)))
        << log.dump();
}

}  // namespace
