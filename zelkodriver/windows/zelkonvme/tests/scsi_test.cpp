// The exposed drive of TEST_LU: SCSI commands on unit 0 as the port hands
// them to the adapter, translated to NVMe commands on the Internal I/O Queue
// or answered from the identify data.
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "member_fixture.h"
#include "sim/common/faults.h"

namespace {

using namespace zelkonvme_test;
using namespace zelkonvme;

// Fixture for commands to unit 0. A test calls bring_up first and then sends CDBs through scsi, or
// through status when only the SRB status matters. To start a second drive in the same test, it
// calls remove() before the next bring_up.
class ZelkoNvmeScsi : public MemberDrive {
  protected:
    void SetUp() override {
        MemberDrive::SetUp();
        // Set before any test body runs, so the value is already in place when bring_up calls
        // start().
        sim::kernel::set_driver_parameter("zelkonvme", "TEST_LU", 1);
    }

    // A controller with one namespace of 1 GiB and `lba_shift`, started.
    void bring_up(uint8_t lba_shift = 9, std::string nqn = "nqn.2020-01.com.example:scsi") {
        host::NvmeControllerConfig c;
        c.subsystem_nqn = std::move(nqn);
        c.serial = "SCSISERIAL0123456789";
        c.namespaces[0].lba_shift = lba_shift;
        make({}, c);
        // A fatal assertion in a helper returns from the helper only; the test body goes on after
        // the failure is recorded.
        ASSERT_NE(start(), nullptr);
    }

    // Sends `cdb` with `buffer` to unit 0 and lets the kernel's DPCs run
    // until the adapter completes it.
    storport::ScsiResult scsi(const std::vector<UCHAR>& cdb, void* buffer, ULONG length) {
        // The callback writes to this local by reference, so the function has to wait for the
        // completion before it returns.
        std::optional<storport::ScsiResult> result;
        EXPECT_TRUE(storport::send_scsi_async(adapter, 0, 0, cdb, buffer, length,
                                              [&](const storport::ScsiResult& r) { result = r; }));
        // Completion depends on simulated time moving on. The loop allows up to 1000 steps of 1
        // ms, and a request still open then is recorded as a failure and answered with a default
        // result.
        for (int i = 0; i < 1000 && !result; ++i) {
            sim::kernel::advance(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(result.has_value());
        return result.value_or(storport::ScsiResult{});
    }

    // The vector's size is the data length the adapter is told, so a test provokes an overrun
    // simply by passing a vector smaller than the CDB asks for.
    UCHAR status(const std::vector<UCHAR>& cdb, std::vector<UCHAR>& buffer) {
        return scsi(cdb, buffer.data(), static_cast<ULONG>(buffer.size())).srb_status;
    }

    // SCSI fields are big-endian, with the block address in bytes 2-5 and the count in bytes 7-8.
    // rw10(0x2A, 5, 3) has 5 in byte 5 and 3 in byte 8.
    static std::vector<UCHAR> rw10(UCHAR opcode, uint32_t lba, uint16_t count) {
        return {opcode,     0, UCHAR(lba >> 24),  UCHAR(lba >> 16), UCHAR(lba >> 8),
                UCHAR(lba), 0, UCHAR(count >> 8), UCHAR(count),     0};
    }
};

TEST_F(ZelkoNvmeScsi, TheExposedDiskIsTheFirst128MiBWhateverTheDriveSize) {
    for (uint8_t shift : {9, 12}) {
        SCOPED_TRACE(int(shift));
        bring_up(shift);
        const uint32_t block = 1u << shift;
        // 128 MiB is 262144 blocks of 512 bytes or 32768 blocks of 4096.
        const uint32_t blocks = 134217728u / block;
        std::vector<UCHAR> data(16, 0xEE);
        // A 16-byte buffer gets the 8 bytes of parameter data.
        const auto capacity = scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data.data(), 16);
        EXPECT_EQ(capacity.srb_status, kSrbSuccess);
        EXPECT_EQ(capacity.transferred, 8u);
        // READ CAPACITY reports the address of the last block, not the number of blocks: 262143,
        // or 0x0003FFFF, for 512-byte blocks.
        const std::vector<UCHAR> expected = {UCHAR((blocks - 1) >> 24), UCHAR((blocks - 1) >> 16),
                                             UCHAR((blocks - 1) >> 8),  UCHAR(blocks - 1),
                                             UCHAR(block >> 24),        UCHAR(block >> 16),
                                             UCHAR(block >> 8),         UCHAR(block)};
        EXPECT_EQ(std::vector<UCHAR>(data.begin(), data.begin() + 8), expected);
        std::vector<UCHAR> sixteen(32, 0xEE);
        const auto capacity16 =
            scsi({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, sixteen.data(), 32);
        EXPECT_EQ(capacity16.srb_status, kSrbSuccess);
        EXPECT_EQ(capacity16.transferred, 32u);
        // The 16-byte form has an 8-byte address, so its low byte is at 7 and the block size
        // follows in bytes 8-11.
        EXPECT_EQ(sixteen[7], UCHAR(blocks - 1));
        EXPECT_EQ(sixteen[6], UCHAR((blocks - 1) >> 8));
        EXPECT_EQ(sixteen[10], UCHAR(block >> 8));
        // Too short for READ CAPACITY(10): the length it needs, overrun.
        const auto small = scsi({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, data.data(), 4);
        EXPECT_EQ(small.srb_status, kSrbDataOverrun);
        EXPECT_EQ(small.transferred, 8u);
        // Takes this drive down so that the next pass can bring one up with the other block size.
        remove();
    }
}

TEST_F(ZelkoNvmeScsi, DataWrittenLandsAtTheNamespacesStartAndReadsBack) {
    bring_up();
    std::vector<UCHAR> out(3 * 512);
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = UCHAR(i * 7 + 1);
    }
    // WRITE(10) of blocks 5..7.
    EXPECT_EQ(status(rw10(0x2A, 5, 3), out), kSrbSuccess);
    std::vector<UCHAR> media(3 * 512);
    // Reads the media through the simulated controller rather than the driver, so a wrong address
    // used alike for write and read would still be noticed. Block 5 of the unit has to be block 5
    // of namespace 1.
    ASSERT_EQ(controller->read(1, 5, 3, media.data()), host::NvmeStatus::Success);
    EXPECT_EQ(media, out);
    // Each form reads the same blocks back.
    const std::vector<std::vector<UCHAR>> reads = {
        {0x08, 0, 0, 5, 3, 0},
        rw10(0x28, 5, 3),
        {0xA8, 0, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0},
        {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 3, 0, 0},
    };
    for (const auto& cdb : reads) {
        SCOPED_TRACE(int(cdb[0]));
        std::vector<UCHAR> in(3 * 512, 0);
        EXPECT_EQ(status(cdb, in), kSrbSuccess);
        EXPECT_EQ(in, out);
    }
    // READ(6) with count 0 moves 256 blocks.
    std::vector<UCHAR> many(256 * 512, 0);
    // The one-byte count cannot express 256, so SCSI gives 0 that meaning in this form alone. The
    // buffer must hold all 256 * 512 = 131072 bytes.
    EXPECT_EQ(status({0x08, 0, 0, 0, 0, 0}, many), kSrbSuccess);
    std::vector<UCHAR> expected(256 * 512);
    ASSERT_EQ(controller->read(1, 0, 256, expected.data()), host::NvmeStatus::Success);
    EXPECT_EQ(many, expected);
    // SYNCHRONIZE CACHE(10) and (16) flush the namespace.
    EXPECT_EQ(scsi({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0).srb_status, kSrbSuccess);
    EXPECT_EQ(scsi({0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0).srb_status,
              kSrbSuccess);
}

TEST_F(ZelkoNvmeScsi, TransfersOutsideTheDiskOrTheBufferAreRefused) {
    bring_up();
    // The last block of the exposed 128 MiB: 134217728 / 512 - 1.
    const uint32_t last = 262143;
    std::vector<UCHAR> one(512), two(1024);
    EXPECT_EQ(status(rw10(0x28, last, 1), one), kSrbSuccess);
    // The buffer holds both blocks, so only the end of the disk can be the reason for the refusal.
    EXPECT_EQ(status(rw10(0x28, last, 2), two), kSrbDataOverrun);
    EXPECT_EQ(status(rw10(0x28, last + 1, 1), one), kSrbDataOverrun);
    // A 16-byte LBA far past the end, whose end would wrap.
    EXPECT_EQ(
        status({0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0}, two),
        kSrbDataOverrun);
    // Two blocks into a one-block buffer: nothing is read past it.
    const uint64_t reads = controller->add_fault(
        {.match = {.queue = host::NvmeQueue::Io, .opcode = 0x02, .count = 0}});
    EXPECT_EQ(status(rw10(0x28, 0, 2), one), kSrbDataOverrun);
    // Above the transfer limit.
    const uint32_t limit_blocks = hba()->max_transfer_bytes / 512;
    // The buffer is as large as the request, which leaves the transfer limit as the only thing
    // exceeded.
    std::vector<UCHAR> big((limit_blocks + 8) * 512);
    EXPECT_EQ(status(rw10(0x28, 0, uint16_t(limit_blocks + 8)), big), kSrbDataOverrun);
    // Count 0 of the longer forms transfers nothing.
    const auto zero = scsi(rw10(0x28, 0, 0), one.data(), 512);
    EXPECT_EQ(zero.srb_status, kSrbSuccess);
    EXPECT_EQ(zero.transferred, 0u);
    // The match was installed after the first good read. Zero here shows that the refused reads
    // and the empty one were settled without any read command reaching the I/O queue.
    EXPECT_EQ(controller->fault_matches(reads), 0u);
    // No MDL for the buffer.
    sim::Faults::fail_call("StorPortGetOriginalMdl", 1, 1);
    EXPECT_EQ(status(rw10(0x28, 0, 1), one), kSrbError);
    sim::Faults::clear("StorPortGetOriginalMdl");
    // Verify checks the range only.
    EXPECT_EQ(status({0x2F, 0, 0, 0x03, 0xFF, 0xFF, 0, 0, 1, 0}, one), kSrbSuccess);
    EXPECT_EQ(status({0x2F, 0, 0, 0x03, 0xFF, 0xFF, 0, 0, 2, 0}, one), kSrbError);
    // Starts at block 0 with a count of 0x40000 = 262144, exactly the whole disk. The 16-byte form
    // below asks for one block more.
    EXPECT_EQ(status({0xAF, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0}, one), kSrbSuccess);
    EXPECT_EQ(status({0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 1, 0, 0}, one), kSrbError);
}

TEST_F(ZelkoNvmeScsi, AnAdapterThatIsNotIoReadyRefusesTransfers) {
    bring_up();
    std::vector<UCHAR> one(512);
    const LONG phase = hba()->controller_phase;
    InterlockedExchange(&hba()->controller_phase, kPhaseDisabled);
    EXPECT_EQ(status(rw10(0x28, 0, 1), one), kSrbAborted);
    // Restoring the saved phase must be enough for the same read to succeed, so the refusal leaves
    // nothing behind in the adapter.
    InterlockedExchange(&hba()->controller_phase, phase);
    EXPECT_EQ(status(rw10(0x28, 0, 1), one), kSrbSuccess);
}

TEST_F(ZelkoNvmeScsi, InquiryPages) {
    // A 95-byte NQN: designator length 100.
    const std::string nqn = "nqn.2020-01.com.example:" + std::string(95 - 24, 'q');
    bring_up(9, nqn);
    std::vector<UCHAR> data(96, 0xEE);
    const auto standard = scsi({0x12, 0, 0, 0, 96, 0}, data.data(), 96);
    EXPECT_EQ(standard.srb_status, kSrbSuccess);
    EXPECT_EQ(standard.transferred, 36u);
    EXPECT_EQ(data[2], 6);
    EXPECT_EQ(data[3], 2);
    // The additional length leaves out the first five bytes: 36 - 5 = 31.
    EXPECT_EQ(data[4], 31);
    EXPECT_EQ(data[7], 0x42);
    // The explicit length keeps the trailing zeros in the comparison; the names are padded with
    // zeros, not spaces.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&data[8]), 8), std::string("Zelko\0\0\0", 8));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&data[16]), 16),
              std::string("ZelkoNvme\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&data[32]), 4), "0100");
    EXPECT_EQ(data[40], 0);  // the rest of the buffer cleared
    EXPECT_EQ(storport::device_queue_depth(adapter, 0, 0), 256u);
    // A short buffer gets no more than it holds.
    std::vector<UCHAR> shorter(8, 0xEE);
    const auto cut = scsi({0x12, 0, 0, 0, 8, 0}, shorter.data(), 8);
    EXPECT_EQ(cut.srb_status, kSrbSuccess);
    EXPECT_EQ(cut.transferred, 8u);
    // A page code without EVPD.
    EXPECT_EQ(status({0x12, 0, 0x80, 0, 96, 0}, data), kSrbInvalidRequest);
    EXPECT_TRUE(
        sim::kernel::dbg_contains("SCSIOP_INQUIRY: EVPD bit not set, PageCode not 0. Error.\n"));

    std::vector<UCHAR> page(256, 0xEE);
    // The allocation length is 255 because the test puts it in the single byte 4; the vector
    // itself is one byte larger.
    ASSERT_EQ(status({0x12, 1, 0x00, 0, 255, 0}, page), kSrbSuccess);
    EXPECT_EQ(std::vector<UCHAR>(page.begin(), page.begin() + 9),
              (std::vector<UCHAR>{0, 0, 0, 5, 0x00, 0x80, 0x83, 0xB0, 0xB1}));
    ASSERT_EQ(status({0x12, 1, 0x80, 0, 255, 0}, page), kSrbSuccess);
    EXPECT_EQ(page[3], 20);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&page[4]), 20), "SCSISERIAL0123456789");
    ASSERT_EQ(status({0x12, 1, 0x83, 0, 255, 0}, page), kSrbSuccess);
    EXPECT_EQ(page[1], 0x83);
    EXPECT_EQ(page[3], 233);
    EXPECT_EQ(page[4], 2);
    EXPECT_EQ(page[5], 1);
    EXPECT_EQ(page[7], 100);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&page[8]), 100), "Zelko" + nqn);
    ASSERT_EQ(status({0x12, 1, 0xB0, 0, 255, 0}, page), kSrbSuccess);
    const uint32_t blocks = hba()->max_transfer_bytes / 512;
    // 0x3C is 60, the bytes after the four-byte header of a 64-byte page.
    EXPECT_EQ(page[3], 0x3C);
    EXPECT_EQ((page[8] << 24 | page[9] << 16 | page[10] << 8 | page[11]), int(blocks));
    EXPECT_EQ((page[12] << 24 | page[13] << 16 | page[14] << 8 | page[15]), int(blocks));
    // The granularity field has only 16 bits, so the block count is masked before the comparison.
    // The two limits above are 32 bits wide.
    EXPECT_EQ((page[6] << 8 | page[7]), int(blocks & 0xFFFF));
    ASSERT_EQ(status({0x12, 1, 0xB1, 0, 255, 0}, page), kSrbSuccess);
    EXPECT_EQ(page[4], 0);
    // A rotation rate of 1 marks a medium that does not rotate.
    EXPECT_EQ(page[5], 1);
    // 0x86 is absent from the list that page 0x00 returned, and asking for it is refused.
    EXPECT_EQ(status({0x12, 1, 0x86, 0, 255, 0}, page), kSrbInvalidRequest);
    // A page cut to a short buffer, and no pool for the page.
    std::vector<UCHAR> four(4, 0xEE);
    EXPECT_EQ(status({0x12, 1, 0x83, 0, 4, 0}, four), kSrbSuccess);
    // Cutting the page does not change its length byte: 233 still tells the caller how much there
    // is to ask for.
    EXPECT_EQ(four, (std::vector<UCHAR>{0, 0x83, 0, 233}));
    sim::Faults::fail_call("StorPortAllocatePool", 1, 1);
    EXPECT_EQ(status({0x12, 1, 0x80, 0, 255, 0}, page), kSrbOutOfResources);
    sim::Faults::clear("StorPortAllocatePool");
}

TEST_F(ZelkoNvmeScsi, ModeSenseSenseAndTheRest) {
    bring_up();
    // Page 0x3F into 32 bytes: header, caching and control whole, 4 bytes of
    // the third; mode data length 39.
    std::vector<UCHAR> mode(32, 0xEE);
    ASSERT_EQ(status({0x1A, 0, 0x3F, 0, 32, 0}, mode), kSrbSuccess);
    // The header takes 4 bytes and the three pages 12 each, 40 in all. The length byte does not
    // count itself, so it reads 39 even though only 32 bytes were returned.
    EXPECT_EQ(mode[0], 39);
    EXPECT_EQ(std::vector<UCHAR>(mode.begin() + 4, mode.begin() + 8),
              (std::vector<UCHAR>{0x88, 0x0A, 0x01, 0}));
    EXPECT_EQ(mode[16], 0x0A);
    EXPECT_EQ(mode[17], 0x0A);
    EXPECT_EQ(std::vector<UCHAR>(mode.begin() + 28, mode.end()),
              (std::vector<UCHAR>{0x1C, 0x0A, 0, 5}));
    // MODE SENSE(10) of the control page: 8-byte header, length 6 + 12.
    std::vector<UCHAR> ten(64, 0xEE);
    ASSERT_EQ(status({0x5A, 0, 0x0A, 0, 0, 0, 0, 0, 64, 0}, ten), kSrbSuccess);
    EXPECT_EQ(ten[0], 0);
    // The longer header has a two-byte length field that leaves itself out: 8 + 12 - 2 = 18. The
    // data ends at byte 20, and the zero there shows that the rest of the buffer was cleared.
    EXPECT_EQ(ten[1], 18);
    EXPECT_EQ(ten[8], 0x0A);
    EXPECT_EQ(ten[20], 0);
    // Another page: the header only.
    ASSERT_EQ(status({0x1A, 0, 0x01, 0, 32, 0}, mode), kSrbSuccess);
    EXPECT_EQ(mode[0], 3);
    EXPECT_EQ(mode[4], 0);

    // REQUEST SENSE: fixed 18 bytes at most, descriptor 9, never more than
    // the allocation length.
    const struct {
        UCHAR desc;
        UCHAR allocation;
        UCHAR code;
        ULONG length;
    } senses[] = {{0, 255, 0x70, 18}, {1, 255, 0x72, 9}, {0, 4, 0x70, 4}};
    // The buffer is 32 bytes each time, so the answer's length is set by the sense format or the
    // allocation length, whichever is smaller.
    for (const auto& s : senses) {
        std::vector<UCHAR> sense(32, 0xEE);
        const auto answer = scsi({0x03, s.desc, 0, 0, s.allocation, 0}, sense.data(), 32);
        EXPECT_EQ(answer.srb_status, kSrbSuccess);
        EXPECT_EQ(answer.transferred, s.length);
        EXPECT_EQ(sense[0], s.code);
        EXPECT_EQ(sense[2], 0);
    }
    EXPECT_EQ(scsi({0x00, 0, 0, 0, 0, 0}, nullptr, 0).srb_status, kSrbSuccess);
    EXPECT_EQ(scsi({0x04, 0, 0, 0, 0, 0}, nullptr, 0).srb_status, kSrbSuccess);
    // MODE SELECT and UNMAP are refused, unlike TEST UNIT READY and FORMAT UNIT above, which
    // succeed without moving data.
    EXPECT_EQ(status({0x15, 0, 0, 0, 32, 0}, mode), kSrbInvalidRequest);
    EXPECT_EQ(status({0x42, 0, 0, 0, 0, 0, 0, 0, 32, 0}, mode), kSrbInvalidRequest);
}

}  // namespace
