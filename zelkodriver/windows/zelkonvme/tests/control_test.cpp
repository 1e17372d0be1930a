// Control requests as they reach the member drive's adapter through the
// port (IOCTL_SCSI_MINIPORT): who may send "NvmeMini" requests, the
// drive-group id, the write-cache switch and the signature dispatch.
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "member_fixture.h"
#include "sim/common/register_hook.h"

namespace {

using namespace zelkonvme_test;
using namespace zelkonvme;

// The status starts as pending, which is how send sees that the completion has not run yet. The
// bytes are the system buffer as the request left it, header included.
struct Answer {
    NTSTATUS status = STATUS_PENDING;
    std::vector<UCHAR> system;
};

class ZelkoNvmeControl : public MemberDrive {
  protected:
    // make_drive is called from here and not from a constructor, so a derived fixture's override
    // takes effect. If the drive does not start, the fatal failure keeps the test body from
    // running.
    void SetUp() override {
        MemberDrive::SetUp();
        make_drive();
        ASSERT_NE(start(), nullptr);
    }
    // The controller the adapter starts on.
    virtual void make_drive() {
        host::NvmeControllerConfig c;
        c.subsystem_nqn = "nqn.2020-01.com.example:control";
        make({}, c);
    }

    // A control request with `signature`, `code` and `payload`, from `mode`;
    // the buffer is `length` bytes (at least header and payload).
    Answer send(const char* signature, ULONG code, const std::vector<UCHAR>& payload,
                KPROCESSOR_MODE mode = KernelMode, ULONG length = 0) {
        SRB_IO_CONTROL header{};
        header.HeaderLength = sizeof header;
        // The signature is eight bytes without a terminator, so the literal passed in must have at
        // least eight characters.
        std::memcpy(header.Signature, signature, 8);
        header.Timeout = 3;
        header.ControlCode = code;
        // The header tells the payload's length even when the buffer is made longer. QueryInfo
        // uses this: its payload is empty and the room for the answer comes from the buffer.
        header.Length = static_cast<ULONG>(payload.size());
        // The vector starts zeroed, so bytes past the payload are 0 and not leftovers.
        std::vector<UCHAR> buffer(std::max<size_t>(length, sizeof header + payload.size()));
        std::memcpy(buffer.data(), &header, sizeof header);
        std::copy(payload.begin(), payload.end(), buffer.begin() + sizeof header);
        Answer answer;
        // The completion writes to a local through a reference, so it has to run before send
        // returns. The loop below gives it up to 1000 steps of 1 ms; a request still open after
        // that comes back as STATUS_PENDING.
        storport::device_control_async(
            adapter, IOCTL_SCSI_MINIPORT, buffer.data(), static_cast<ULONG>(buffer.size()),
            static_cast<ULONG>(buffer.size()), mode,
            [&](NTSTATUS status, ULONG_PTR, const std::vector<UCHAR>& system) {
                answer.status = status;
                answer.system = system;
            });
        // Requests that complete later do so through the kernel's DPCs.
        for (int i = 0; i < 1000 && answer.status == STATUS_PENDING; ++i) {
            sim::kernel::advance(std::chrono::milliseconds(1));
        }
        return answer;
    }

    static std::vector<UCHAR> u32(ULONG value) {
        std::vector<UCHAR> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        return bytes;
    }
};

TEST_F(ZelkoNvmeControl, NvmeMiniRequestsFromAProcessAreRefused) {
    // A deallocation from user mode would trim the member under the engine.
    size_t commands = 0;
    // Counts accesses from BAR + 0x1000 on, where the doorbells start. A command cannot reach the
    // controller without a doorbell write, so a count of 0 shows that the refused requests sent
    // none.
    const uint64_t watch = sim::phys::watch_registers([&](sim::phys::Address a, unsigned) {
        if (a >= face->bar() + 0x1000 && a < face->bar() + face->bar_size()) {
            ++commands;
        }
    });
    const struct {
        ULONG code;
        std::vector<UCHAR> payload;
    } cases[] = {{kNvmeMiniDealloc, {}}, {kNvmeMiniSetDgId, u32(1)}, {kNvmeMiniReset, u32(1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(send("NvmeMini", c.code, c.payload, UserMode).status,
                  STATUS_INVALID_DEVICE_REQUEST);
    }
    // The watch refers to a local variable, so it has to go before the test ends.
    sim::phys::unwatch_registers(watch);
    EXPECT_EQ(commands, 0u);
    // Refusal must leave no trace: the group is still unset and the busy flag is clear. Otherwise
    // the kernel-mode request below would be turned away as well.
    EXPECT_EQ(hba()->dg_id, static_cast<LONG>(kNoDriveGroup));
    EXPECT_EQ(hba()->busy, 0);
    // The same from kernel mode is served.
    EXPECT_EQ(send("NvmeMini", kNvmeMiniSetDgId, u32(1)).status, STATUS_SUCCESS);
    EXPECT_EQ(hba()->dg_id, 1);
}

TEST_F(ZelkoNvmeControl, DriveGroupIdsAndTheBusyFlag) {
    // The rows run in order on one drive. Groups 0 to 3 are valid, and after a refused id the
    // stored one must still be 3 from the row before.
    const struct {
        ULONG id;
        NTSTATUS status;
        LONG stored;
    } cases[] = {
        {0, STATUS_SUCCESS, 0},
        {3, STATUS_SUCCESS, 3},
        {4, STATUS_INVALID_PARAMETER, 3},
        {0xFFFFFFFF, STATUS_INVALID_PARAMETER, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(send("NvmeMini", kNvmeMiniSetDgId, u32(c.id)).status, c.status);
        EXPECT_EQ(hba()->dg_id, c.stored);
    }
    // A reset for group 4 is refused and leaves the flag clear; the id it
    // named is not stored.
    EXPECT_EQ(send("NvmeMini", kNvmeMiniReset, u32(4)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(hba()->busy, 0);
    EXPECT_EQ(send("NvmeMini", kNvmeMiniSetDgId, u32(2)).status, STATUS_SUCCESS);
    // While the flag is held every request is refused at the gate.
    InterlockedExchange(&hba()->busy, 1);
    EXPECT_EQ(send("NvmeMini", kNvmeMiniSetDgId, u32(1)).status, STATUS_INTERNAL_ERROR);
    InterlockedExchange(&hba()->busy, 0);
    EXPECT_EQ(hba()->dg_id, 2);
}

TEST_F(ZelkoNvmeControl, WriteCacheRequestsActOnlyForTheDrivesGroup) {
    // The drive has no group after start, so it is put in group 0 first; the requests below are
    // compared with that.
    ASSERT_EQ(send("NvmeMini", kNvmeMiniSetDgId, u32(0)).status, STATUS_SUCCESS);
    ASSERT_TRUE(controller->write_cache_enabled());
    // Group 1 on a drive of group 0: answered, nothing sent.
    EXPECT_EQ(send("NvmeMini", kNvmeMiniDisableVwc, u32(1)).status, STATUS_SUCCESS);
    EXPECT_TRUE(controller->write_cache_enabled());
    EXPECT_EQ(send("NvmeMini", kNvmeMiniDisableVwc, u32(0)).status, STATUS_SUCCESS);
    EXPECT_FALSE(controller->write_cache_enabled());
    EXPECT_EQ(send("NvmeMini", kNvmeMiniEnableVwc, u32(0)).status, STATUS_SUCCESS);
    EXPECT_TRUE(controller->write_cache_enabled());
}

TEST_F(ZelkoNvmeControl, SignaturesAndCodesOutsideTheTables) {
    // The second signature differs in its last letter, so a comparison of fewer than eight bytes
    // would let it through. The last two rows have the right signature and must be refused in two
    // different ways, depending on the code.
    const struct {
        const char* signature;
        ULONG code;
        NTSTATUS status;
    } cases[] = {
        {"SCSIDISK", 0x001B0501, STATUS_INVALID_DEVICE_REQUEST},
        {"NvmeMinx", kNvmeMiniSetDgId, STATUS_INVALID_DEVICE_REQUEST},
        {"NvmeMini", 0xE1232040, STATUS_IO_DEVICE_ERROR},
        {"NvmeMini", 0xE1242028, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signature);
        EXPECT_EQ(send(c.signature, c.code, u32(1)).status, c.status);
    }
}

TEST_F(ZelkoNvmeControl, QueryInfoAnswersTheRecordOrRefusesAShortBuffer) {
    // 28 bytes of header and 384 for the record are just enough, and 383 must be refused. The
    // answer is compared with the registered record itself, so the two cannot drift apart.
    Answer answer = send("NvmeMini", kNvmeMiniQueryInfo, {}, KernelMode, 28 + 384);
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    PciNvmeRegistration registered{};
    ASSERT_TRUE(record(0, &registered));
    EXPECT_EQ(std::memcmp(answer.system.data() + 28, &registered, kPciNvmeInfoLength), 0);
    EXPECT_EQ(send("NvmeMini", kNvmeMiniQueryInfo, {}, KernelMode, 28 + 383).status,
              STATUS_INVALID_PARAMETER);
}

// A protocol query as the storage stack builds it: property id and query
// type, the protocol record, the data `data_offset` bytes into the record.
std::vector<UCHAR> ProtocolQuery(ULONG data_type, ULONG value, ULONG sub_value, ULONG data_offset,
                                 ULONG data_length) {
    // The data offset counts from the protocol record, which starts 8 bytes into the query. Offset
    // 40 with 4096 bytes makes 8 + 4136 = 4144 bytes. The minimum of 40 keeps the record whole
    // when there is no data.
    std::vector<UCHAR> query(8 + std::max<ULONG>(40, data_offset + data_length));
    const ULONG head[2] = {49, 0};
    const ULONG record[6] = {3, data_type, value, sub_value, data_offset, data_length};
    std::memcpy(query.data(), head, sizeof head);
    std::memcpy(query.data() + 8, record, sizeof record);
    return query;
}

// ReturnCode lies 20 bytes into SRB_IO_CONTROL, after the header length, signature, timeout and
// control code. It is set on failures too, which lets the tests tell apart refusals that share an
// NTSTATUS.
ULONG ReturnCode(const Answer& answer) {
    ULONG code = 0;
    std::memcpy(&code, answer.system.data() + 20, sizeof code);
    return code;
}

TEST_F(ZelkoNvmeControl, ProtocolIdentifyQueries) {
    // The namespace rows ask for an existing one, one past the last, and 0. The 4095 row is one
    // byte short of an identify page. In the last row the query ends exactly where its data would
    // begin, so there is no room for a single byte.
    const struct {
        const char* name;
        ULONG value, sub_value, offset, length;
        NTSTATUS status;
        ULONG return_code;
    } cases[] = {
        {"controller", 1, 0, 40, 4096, STATUS_SUCCESS, 0},
        {"namespace 1", 0, 1, 40, 4096, STATUS_SUCCESS, 0},
        {"namespace 2 of 1", 0, 2, 40, 4096, STATUS_INVALID_PARAMETER, 19},
        {"namespace 0", 0, 0, 40, 4096, STATUS_INVALID_PARAMETER, 19},
        {"other value", 2, 0, 40, 4096, STATUS_INVALID_DEVICE_REQUEST, 8},
        {"buffer too short", 1, 0, 40, 4095, STATUS_INVALID_PARAMETER, 4},
        // An offset that places the data past the buffer: refused, nothing
        // written outside.
        {"offset past the buffer", 1, 0, 100000, 0, STATUS_INVALID_PARAMETER, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = send("PROTOCOL", 0x2D1400,
                                   ProtocolQuery(1, c.value, c.sub_value, c.offset, c.length));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(ReturnCode(answer), c.return_code);
        if (c.status == STATUS_SUCCESS) {
            // Data starts after the 28-byte header, the 8 bytes of property id and query type, and
            // the offset within the record. It must match the identify data held in the adapter.
            const UCHAR* data = answer.system.data() + 28 + 8 + c.offset;
            const UCHAR* source =
                c.value == 1 ? hba()->identify_controller : hba()->identify_namespace[0];
            EXPECT_EQ(std::memcmp(data, source, 4096), 0);
        }
    }
}

TEST_F(ZelkoNvmeControl, ProtocolHealthLogAndWriteCacheComeThroughTheAdminQueue) {
    Answer log = send("PROTOCOL", 0x2D1400, ProtocolQuery(2, 2, 0, 40, 512));
    ASSERT_EQ(log.status, STATUS_SUCCESS);
    EXPECT_EQ(ReturnCode(log), 0u);
    std::array<uint8_t, 512> expected{};
    // The expected page is read from the controller directly, past the driver, so the comparison
    // covers the path through the admin queue.
    ASSERT_EQ(controller->get_log_page(2, 0xFFFFFFFF, expected), host::NvmeStatus::Success);
    EXPECT_EQ(std::memcmp(log.system.data() + 28 + 48, expected.data(), 512), 0);
    // A failing command: ReturnCode 1.
    host::NvmeFault fault;
    fault.match.queue = host::NvmeQueue::Admin;
    fault.match.opcode = host::kNvmeAdminGetLogPage;
    fault.status = host::NvmeStatus::InternalError;
    // Marks the error as final, so that a retry is no way round the failure the test wants to see.
    fault.do_not_retry = true;
    controller->add_fault(fault);
    log = send("PROTOCOL", 0x2D1400, ProtocolQuery(2, 2, 0, 40, 512));
    EXPECT_NE(log.status, STATUS_SUCCESS);
    EXPECT_EQ(ReturnCode(log), 1u);
    // The fault has to go before the requests below, which expect codes of their own and not that
    // of a failed command.
    controller->clear_faults();
    // Wrong log, short buffer, data start past the buffer.
    EXPECT_EQ(ReturnCode(send("PROTOCOL", 0x2D1400, ProtocolQuery(2, 3, 0, 40, 512))), 8u);
    EXPECT_EQ(ReturnCode(send("PROTOCOL", 0x2D1400, ProtocolQuery(2, 2, 0, 40, 100))), 4u);
    EXPECT_EQ(ReturnCode(send("PROTOCOL", 0x2D1400, ProtocolQuery(2, 2, 0, 5000, 0))), 4u);

    // The write cache's state in FixedProtocolReturnData.
    for (bool on : {true, false}) {
        uint32_t dw0 = 0;
        // The cache is switched on the controller itself, so the driver has to ask for the state
        // and cannot answer from something it remembers. Both states are tried because a constant
        // answer would pass one.
        ASSERT_EQ(controller->set_features(6, on ? 1 : 0, &dw0), host::NvmeStatus::Success);
        const Answer feature = send("PROTOCOL", 0x2D1400, ProtocolQuery(3, 6, 0, 40, 4));
        ASSERT_EQ(feature.status, STATUS_SUCCESS);
        ULONG fixed = 0;
        // The value is the seventh ULONG of the protocol record, 24 bytes in: 28 + 8 + 24 = 60
        // bytes from the start of the buffer.
        std::memcpy(&fixed, feature.system.data() + 28 + 8 + 24, 4);
        EXPECT_EQ(fixed, on ? 1u : 0u);
    }
    EXPECT_EQ(ReturnCode(send("PROTOCOL", 0x2D1400, ProtocolQuery(3, 7, 0, 40, 4))), 8u);
    EXPECT_EQ(ReturnCode(send("PROTOCOL", 0x2D1400, ProtocolQuery(3, 6, 1, 40, 4))), 8u);
    EXPECT_EQ(send("PROTOCOL", 0x2D1400, ProtocolQuery(4, 6, 0, 40, 4)).status,
              STATUS_INVALID_DEVICE_REQUEST);
}

// A firmware request: the block behind the header, its data at `offset`.
std::vector<UCHAR> FirmwareBlock(ULONG function, ULONG offset, ULONG length,
                                 ULONG first_word = 0) {
    // The offset counts from the start of the whole buffer, header included, so 28 is taken off
    // and it must not be smaller than that. Offset 52 with length 48 gives 24 + 48 = 72 bytes. At
    // least four bytes of data are reserved for first_word.
    std::vector<UCHAR> block(std::max<ULONG>(24, offset - 28 + std::max<ULONG>(length, 4)));
    const ULONG head[6] = {1, 24, function, 0, offset, length};
    std::memcpy(block.data(), head, sizeof head);
    // Below 52 the data would overlap the 24-byte block head, and the word would overwrite its
    // fields.
    if (offset >= 52) {
        std::memcpy(block.data() + (offset - 28), &first_word, 4);
    }
    return block;
}

TEST_F(ZelkoNvmeControl, FirmwareRequestsOnlyImitateAnInterface) {
    // Asks for the firmware information, checks its fixed fields and returns the revision text,
    // which ends at its first zero byte. It is called before and after the download requests to
    // see whether they moved it.
    auto revision = [&]() {
        const Answer info = send("FIRMWARE", 0x1B0780, FirmwareBlock(1, 52, 48));
        EXPECT_EQ(info.status, STATUS_SUCCESS);
        EXPECT_EQ(ReturnCode(info), 0u);
        const UCHAR* data = info.system.data() + 52;
        EXPECT_EQ(data[8], 1);      // UpgradeSupport
        EXPECT_EQ(data[11], 0xFF);  // PendingActivateSlot
        return std::string(reinterpret_cast<const char*>(data + 32));
    };
    const std::string before = revision();
    EXPECT_EQ(before.size(), 9u);
    // Versions 1 and 2 are accepted and 3 is refused. The revision, read as a number, must then
    // have risen by exactly 2, so the refused request must not count.
    for (ULONG version : {1u, 2u}) {
        EXPECT_EQ(send("FIRMWARE", 0x1B0780, FirmwareBlock(2, 52, 4, version)).status,
                  STATUS_SUCCESS);
    }
    const Answer refused = send("FIRMWARE", 0x1B0780, FirmwareBlock(2, 52, 4, 3));
    EXPECT_EQ(refused.status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(ReturnCode(refused), 3u);
    EXPECT_EQ(std::stoll(revision()), std::stoll(before) + 2);

    const Answer short_info = send("FIRMWARE", 0x1B0780, FirmwareBlock(1, 52, 47));
    EXPECT_EQ(short_info.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ReturnCode(short_info), 5u);
    // The refusal also says how much room is needed: the length field, 20 bytes into the block, is
    // changed from 47 to 48.
    ULONG length = 0;
    std::memcpy(&length, short_info.system.data() + 28 + 20, 4);
    EXPECT_EQ(length, 48u);
    // 12 bytes are enough for function 3 and 11 are not. Function 9 is not known and gets a code
    // of its own, although its buffer would do.
    EXPECT_EQ(send("FIRMWARE", 0x1B0780, FirmwareBlock(3, 52, 12)).status, STATUS_SUCCESS);
    EXPECT_EQ(ReturnCode(send("FIRMWARE", 0x1B0780, FirmwareBlock(3, 52, 11))), 5u);
    EXPECT_EQ(ReturnCode(send("FIRMWARE", 0x1B0780, FirmwareBlock(9, 52, 12))), 2u);
    // A block that does not fit: ReturnCode 5.
    EXPECT_EQ(ReturnCode(send("FIRMWARE", 0x1B0780, std::vector<UCHAR>(20))), 5u);
    // Info placed past the buffer writes nothing outside it.
    std::vector<UCHAR> far = FirmwareBlock(1, 52, 48);
    // The offset is changed after the block was built. Passed to FirmwareBlock, it would have made
    // the buffer large enough to hold it.
    const ULONG past = 100000;
    std::memcpy(far.data() + 16, &past, 4);
    EXPECT_EQ(ReturnCode(send("FIRMWARE", 0x1B0780, far)), 5u);
}

// The whole-namespace deallocation on drives of several sizes and limits:
// ranges of at most DMRSL blocks (2^30 when the drive reports none), at most
// DMRL of them per command (256), together covering every block once.
struct DeallocationCase {
    const char* name;
    uint8_t lba_shift;
    uint64_t blocks;  // of the namespace
    uint8_t dmrl;
    uint32_t dmrsl;
    uint64_t ranges;  // expected
    size_t commands;  // expected
};
// GoogleTest finds this through the argument's namespace and prints the case by name instead of as
// raw bytes.
void PrintTo(const DeallocationCase& c, std::ostream* os) { *os << c.name; }

class ZelkoNvmeDeallocation : public ZelkoNvmeControl,
                              public ::testing::WithParamInterface<DeallocationCase> {
  protected:
    // SetUp of the base calls this, so the drive already has the case's limits when the adapter
    // starts and identifies it. The size is given in bytes, hence the shift.
    void make_drive() override {
        const DeallocationCase& c = GetParam();
        host::NvmeControllerConfig config;
        config.subsystem_nqn = "nqn.2020-01.com.example:deallocation";
        config.dmrl = c.dmrl;
        config.dmrsl = c.dmrsl;
        config.namespaces[0].lba_shift = c.lba_shift;
        make({}, config, c.blocks << c.lba_shift);
    }
};

TEST_P(ZelkoNvmeDeallocation, RangesCoverTheNamespaceOnceWithinTheDrivesLimits) {
    const DeallocationCase& c = GetParam();
    const std::vector<UCHAR> data(size_t{1} << c.lba_shift, 0x5A);
    const std::vector<UCHAR> zeroes(data.size(), 0);
    std::vector<UCHAR> back(data.size());
    // The first and the last block are filled beforehand, so the zeroes read at the end come from
    // the deallocation and not from a fresh drive.
    for (uint64_t lba : {uint64_t{0}, c.blocks - 1}) {
        ASSERT_EQ(controller->write(1, lba, 1, data.data()), host::NvmeStatus::Success);
    }
    ASSERT_EQ(send("NvmeMini", kNvmeMiniDealloc, {}).status, STATUS_SUCCESS);

    const auto commands = controller->deallocations();
    EXPECT_EQ(commands.size(), c.commands);
    // A limit of 0 means that the drive reports none, and the defaults apply: 2^30 blocks per
    // range and 256 ranges per command.
    const uint64_t per_range = c.dmrsl != 0 ? c.dmrsl : 1ull << 30;
    const size_t per_command = c.dmrl != 0 ? c.dmrl : 256;
    // The block where the next range has to start. Comparing every range with it finds gaps and
    // overlaps alike, and its final value must be the size of the namespace.
    uint64_t next = 0;
    uint64_t ranges = 0;
    for (size_t k = 0; k < commands.size(); ++k) {
        SCOPED_TRACE("command " + std::to_string(k));
        // Every command but the last carries as many ranges as it may.
        EXPECT_LE(commands[k].size(), per_command);
        if (k + 1 < commands.size()) {
            EXPECT_EQ(commands[k].size(), per_command);
        }
        for (const host::NvmeRange& range : commands[k]) {
            // In order, each where the one before ended: no block twice, none left out.
            ASSERT_EQ(range.lba, next) << "range " << ranges;
            EXPECT_GT(range.blocks, 0u);
            EXPECT_LE(range.blocks, per_range);
            next += range.blocks;
            ++ranges;
        }
    }
    EXPECT_EQ(next, c.blocks);
    EXPECT_EQ(ranges, c.ranges);
    for (uint64_t lba : {uint64_t{0}, c.blocks - 1}) {
        ASSERT_EQ(controller->read(1, lba, 1, back.data()), host::NvmeStatus::Success);
        EXPECT_EQ(back, zeroes) << "block " << lba;
    }
}

// The expected numbers are rounded up. 2^21 blocks in ranges of 1000 make 2098 ranges, and at 256
// per command 9 commands. 2^18 blocks in ranges of 100000 make 3 ranges, two per command, so 2
// commands. The last case has 3 blocks beyond 4 full ranges, which need a fifth range and command.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ZelkoNvmeDeallocation,
    ::testing::Values(
        DeallocationCase{"one range", 9, 1ull << 21, 0, 0, 1, 1},
        // 512 GiB of 512-byte blocks and a few more: past one default range.
        DeallocationCase{"past 2^30 blocks", 9, (1ull << 30) + 5, 0, 0, 2, 1},
        DeallocationCase{"ranges of 1000 blocks", 9, 1ull << 21, 0, 1000, 2098, 9},
        DeallocationCase{"two ranges per command, 4 KiB blocks", 12, 1ull << 18, 2, 100000, 3, 2},
        DeallocationCase{"one range per command", 9, (1ull << 21) + 3, 1, 1u << 19, 5, 5}),
    [](const ::testing::TestParamInfo<DeallocationCase>& info) {
        // Test names may hold letters, digits and underscores, so the other characters are
        // replaced; the names must still differ afterwards. The cast is needed because isalnum is
        // undefined for negative char values.
        std::string name = info.param.name;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// Goes through the 64 values that fit below the two flag bits. NTSTATUS is signed and errors have
// the top bit set, so a failure must be negative; a positive value would pass for success in a
// caller that tests the sign. Of these values 0x01 alone is success, so 0, a request still
// pending, must be an error as well.
TEST_F(ZelkoNvmeControl, PortStatusTableMakesEveryFailureNegative) {
    for (int status = 0; status < 0x40; ++status) {
        SCOPED_TRACE(status);
        const NTSTATUS mapped = storport::srb_status_to_ntstatus(static_cast<UCHAR>(status));
        EXPECT_EQ(mapped == STATUS_SUCCESS, status == 0x01);
        EXPECT_TRUE(mapped == STATUS_SUCCESS || mapped < 0);
        // The autosense and frozen bits do not change it.
        EXPECT_EQ(storport::srb_status_to_ntstatus(static_cast<UCHAR>(status | 0xC0)), mapped);
    }
}

}  // namespace
