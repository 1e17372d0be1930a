// The self-encrypting drive's TPer, reached through the controller's Security
// Send and Receive commands: discovery, the session that unlocks the global
// range, the locked range refusing reads and writes, and the faults.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "sim/host/machine.h"
#include "sim/host/nvme_controller.h"
#include "testing/temp_root.h"

namespace {

using namespace sim::host;
using Bytes = std::vector<uint8_t>;

// The fixture configures the drive with this password, and the tests derive their challenges from
// it, so a right challenge and the drive's own secret change together.
constexpr char kPassword[] = "Drive-Password-7";
// The default ComID for sends and receives. It must stay equal to the base ComID that discovery
// reports for code 0x0203, because the TPer refuses ComIDs it does not advertise.
constexpr uint16_t kOpal2ComId = 0x1000;

// The 32-byte challenge a host derives from a password: PBKDF2-HMAC-SHA1,
// 75,000 iterations, the fixed 20-byte salt.
Bytes challenge_of(const std::string& password) {
    // Every byte enters the hash, and the length is passed as sizeof salt. Changing one byte
    // changes every challenge, and StartSession is then refused with status 0x01.
    static const uint8_t salt[20] = {0x5A, 0x45, 0x4C, 0x4B, 0x4F, 0x2D, 0x53,
                                     0x45, 0x44, 0x2D, 0x55, 0x4E, 0x4C, 0x4F,
                                     0x43, 0x4B, 0x2D, 0x30, 0x30, 0x31};
    Bytes out(32);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                                sizeof salt, 75000, EVP_sha1(), 32, out.data()),
              1);
    return out;
}

void append(Bytes& to, std::initializer_list<uint8_t> bytes) {
    to.insert(to.end(), bytes);
}

// StartSession on the Locking SP as Admin1 (HSN 257), with the challenge
// when there is one.
Bytes start_session_payload(const Bytes& challenge, bool write = true,
                            uint8_t sp_last_byte = 0x02) {
    // The layout is a call token, two 8-byte UIDs for object and method, then the parameter list.
    // 0xA8 announces 8 bytes, and 0x84 a 4-byte integer, here 0, 0, 1, 1, which is 257. The SP's
    // last byte selects Locking (2) or Admin (1), and the last value asks for a writable session.
    Bytes p = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x02, 0xF0,
               0x84, 0, 0, 1, 1, 0xA8, 0, 0, 2, 5, 0, 0, 0, sp_last_byte,
               static_cast<uint8_t>(write ? 1 : 0)};
    // An empty challenge leaves out the whole named parameter instead of sending one of length
    // zero. The authority below is still sent, so the result claims to be Admin1 without proof.
    if (!challenge.empty()) {
        // 0xD0 and the next byte announce the challenge's length, and that single byte limits a
        // challenge to 255 bytes. A 32-byte challenge adds 4 + 32 + 1 = 37 bytes, which brings the
        // payload from 54 to 91.
        append(p, {0xF2, 0x00, 0xD0, static_cast<uint8_t>(challenge.size())});
        p.insert(p.end(), challenge.begin(), challenge.end());
        p.push_back(0xF3);
    }
    // Named parameter 3 is the authority, followed by the end of the list, the end of data and the
    // status list. One test cuts these first 12 bytes out by searching for them, so its copy must
    // match this one.
    append(p, {0xF2, 0x03, 0xA8, 0, 0, 0, 9, 0, 1, 0, 1, 0xF3, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1});
    return p;
}

// Set ReadLocked and WriteLocked on Locking_GlobalRange.
Bytes set_payload(uint8_t read_locked, uint8_t write_locked) {
    // Tests patch this payload by index, so its layout must not shift: bytes 2 to 9 are the
    // range's UID, byte 24 is the first column number (7, ReadLocked) and byte 28 the second (8,
    // WriteLocked). The lock values are single-byte tokens, so they must stay below 0x40.
    return {0xF8, 0xA8, 0, 0, 8, 2, 0, 0, 0, 1, 0xA8, 0, 0, 0, 6, 0, 0, 0, 0x17,
            0xF0, 0xF2, 0x01, 0xF0, 0xF2, 0x07, read_locked, 0xF3, 0xF2, 0x08, write_locked,
            0xF3, 0xF1, 0xF3, 0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1};
}

// Writes the most significant byte first: 0x1000 in width 2 shifts by 8 and then by 0, giving
// 0x10, 0x00. Higher bits that do not fit the width are dropped.
void put_be(uint8_t* at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
        at[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
    }
}
// The inverse of put_be, for widths up to 8. Each step moves the earlier bytes up by eight bits,
// so 0x10, 0x00 reads back as 0x1000.
uint64_t get_be(const uint8_t* at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        v = v << 8 | at[i];
    }
    return v;
}

// The three headers around a payload, padded to four bytes, in a 4096-byte
// transfer as hosts send it.
Bytes com_packet(uint16_t com_id, uint32_t tsn, uint32_t hsn, const Bytes& payload) {
    // Only the two outer lengths count the padding. A 91-byte payload pads to 92, so offset 16
    // holds 92 + 36 = 128, offset 40 holds 92 + 12 = 104, and offset 52 keeps the true 91.
    const size_t padded = (payload.size() + 3) / 4 * 4;
    Bytes packet(4096, 0);
    put_be(&packet[4], com_id, 2);
    put_be(&packet[16], padded + 36, 4);
    put_be(&packet[20], tsn, 4);
    put_be(&packet[24], hsn, 4);
    put_be(&packet[40], padded + 12, 4);
    put_be(&packet[52], payload.size(), 4);
    // The headers take 20 + 24 + 12 = 56 bytes, so a payload must fit in the remaining 4040. Bytes
    // after it stay zero, which also supplies the padding.
    std::copy(payload.begin(), payload.end(), packet.begin() + 56);
    return packet;
}

// The payload of an answer, by its SubPacket length.
Bytes payload_of(const Bytes& answer) {
    // The answer must be at least 56 bytes long and contain as many payload bytes as its length
    // field claims. A length of zero gives an empty payload, as for an answer with nothing in it.
    const auto length = static_cast<size_t>(get_be(&answer[52], 4));
    return {answer.begin() + 56, answer.begin() + 56 + static_cast<long>(length)};
}

// The helpers all go through controller_, which is null until drive() builds it, so a test calls
// drive() first. Method calls go through security(), while read_block() and write_block() show
// whether the range is really locked.
class OpalTperTest : public ::testing::Test {
  protected:
    // Each call replaces the controller, so a table-driven test gets a fresh TPer with its TSNs
    // restarted for every case. References returned by an earlier call are then no longer valid.
    NvmeController& drive(OpalTperConfig sed = sed_config()) {
        NvmeControllerConfig config;
        // Bit 0 of OACS announces Security Send and Receive. Without it the controller has no
        // TPer, even when sed is configured.
        config.oacs |= 1;
        config.namespaces[0].size_bytes = 1 << 20;
        config.sed = std::move(sed);
        controller_ = std::make_unique<NvmeController>(config);
        return *controller_;
    }
    // Sets only the password and leaves the rest to the defaults. The tests that call drive()
    // without arguments depend on those being Opal V2 with locking enabled and the range locked at
    // power-on.
    static OpalTperConfig sed_config() {
        OpalTperConfig sed;
        sed.admin1_password = kPassword;
        return sed;
    }

    NvmeCompletion security(uint8_t opcode, uint8_t protocol, uint16_t com_id, Bytes& data) {
        NvmeCommand c;
        c.queue = NvmeQueue::Admin;
        c.opcode = opcode;
        c.nsid = 1;
        // The protocol goes in the top byte and the ComID in the 16 bits above the lowest byte:
        // protocol 1 with ComID 0x1000 gives 0x01100000. The transfer length in cdw11 follows the
        // buffer, so the two agree here.
        c.cdw10 = static_cast<uint32_t>(protocol) << 24 | static_cast<uint32_t>(com_id) << 8;
        c.cdw11 = static_cast<uint32_t>(data.size());
        return controller_->execute(c, data);
    }
    NvmeCompletion send(uint16_t com_id, Bytes packet) {
        return security(kNvmeAdminSecuritySend, 1, com_id, packet);
    }
    Bytes receive(uint16_t com_id, size_t length = 4096) {
        // The non-zero fill makes untouched bytes visible. Where a test expects zeros after an
        // answer, the controller must have written them.
        Bytes data(length, 0xEE);
        EXPECT_TRUE(security(kNvmeAdminSecurityReceive, 1, com_id, data).ok());
        return data;
    }
    // One method call and its answer's payload.
    Bytes call(uint32_t tsn, uint32_t hsn, const Bytes& payload, uint16_t com_id = kOpal2ComId) {
        // A refused method does not fail the transfer. Send and receive both succeed, and the
        // refusal is in the status list of the returned payload.
        EXPECT_TRUE(send(com_id, com_packet(com_id, tsn, hsn, payload)).ok());
        return payload_of(receive(com_id));
    }
    NvmeStatus read_block() {
        Bytes block(512);
        return controller_->read(1, 0, 1, block.data());
    }
    NvmeStatus write_block() {
        Bytes block(512, 0x5A);
        return controller_->write(1, 0, 1, block.data());
    }

    zelko::testing::TempRoot root_;
    std::unique_ptr<NvmeController> controller_;
};

// SyncSession for HSN 257 and TSN `tsn`, status 0.
Bytes sync_session(uint32_t tsn) {
    // After the two UIDs the parameter list holds the HSN and then the TSN. 0x82 announces a
    // 2-byte integer, so 0x01, 0x01 is the host's 257 sent back.
    Bytes p = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03,
               0xF0, 0x82, 0x01, 0x01};
    // Values below 0x40 are their own one-byte token, and larger ones need the 2-byte form: 0x1001
    // becomes 0x82, 0x10, 0x01. The TSN must fit in 16 bits.
    if (tsn < 0x40) {
        p.push_back(static_cast<uint8_t>(tsn));
    } else {
        append(p, {0x82, static_cast<uint8_t>(tsn >> 8), static_cast<uint8_t>(tsn)});
    }
    append(p, {0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1});
    return p;
}
// A refused StartSession: SyncSession with no parameters and the status.
Bytes refused_session(uint8_t status) {
    // The status is the first of the three values in the closing list. The parameter list before
    // it is empty, so a refusal carries no session numbers.
    return {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF, 0x03,
            0xF0, 0xF1, 0xF9, 0xF0, status, 0, 0, 0xF1};
}
Bytes method_answer(uint8_t status) {
    // A Set returns no values, so success and refusal share this shape and differ only in the
    // status byte.
    return {0xF0, 0xF1, 0xF9, 0xF0, status, 0, 0, 0xF1};
}

TEST_F(OpalTperTest, OpalTperDiscoveryDescribesTheDrive) {
    // The rows show how the locking byte is built: 0x01 and 0x08 are in every row, 0x02 means
    // enabled, 0x04 locked, 0x10 and 0x20 the two MBR flags. A range configured as locked reports
    // 0x04 only while locking is enabled, hence 0x09 and not 0x0D.
    const struct {
        const char* what;
        bool v2, v1, enterprise, enabled, locked, mbr_enabled, mbr_done;
        uint8_t locking;
        std::vector<std::pair<uint16_t, uint16_t>> sscs;  // code, base ComID
    } cases[] = {
        {"Opal V2, locked", true, false, false, true, true, false, false, 0x0F, {{0x0203, 0x1000}}},
        {"unlocked at power-on", true, false, false, true, false, false, false, 0x0B,
         {{0x0203, 0x1000}}},
        {"locking not enabled", true, false, false, false, true, false, false, 0x09,
         {{0x0203, 0x1000}}},
        {"MBR shadowing", true, false, false, true, true, true, true, 0x3F, {{0x0203, 0x1000}}},
        {"every SSC", true, true, true, true, true, false, false, 0x0F,
         {{0x0100, 0x07FE}, {0x0200, 0x0FF0}, {0x0203, 0x1000}}},
        {"Enterprise only", false, false, true, true, true, false, false, 0x0F,
         {{0x0100, 0x07FE}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sed = sed_config();
        sed.opal_v2 = c.v2;
        sed.opal_v1 = c.v1;
        sed.enterprise = c.enterprise;
        sed.locking_enabled = c.enabled;
        sed.locked_at_power_on = c.locked;
        sed.mbr_enabled = c.mbr_enabled;
        sed.mbr_done = c.mbr_done;
        drive(sed);
        const Bytes d = receive(kOpalDiscoveryComId, 2048);
        // The length field does not count its own four bytes.
        const size_t length = get_be(&d[0], 4) + 4;
        // A 48-byte header, 16 bytes each for TPer and Locking, and 20 per SSC except Opal V1 with
        // 16. Opal V2 alone gives 100, and all three give 48 + 32 + 60 - 4 = 136. A wrong length
        // stops the test before the walk below indexes with it.
        ASSERT_EQ(length, 48 + 16 + 16 + 20 * c.sscs.size() - 4 * (c.v1 ? 1 : 0));
        EXPECT_EQ(get_be(&d[4], 4), 1u);
        // TPer, Locking, then the SSCs in the order of their codes.
        EXPECT_EQ(get_be(&d[48], 2), 0x0001u);
        // The descriptor's data length excludes its 4-byte head: 48 + 4 + 12 = 64, where the
        // Locking descriptor starts.
        EXPECT_EQ(d[51], 12);
        EXPECT_EQ(get_be(&d[64], 2), 0x0002u);
        EXPECT_EQ(d[68], c.locking);
        size_t at = 80;
        for (const auto& [code, com_id] : c.sscs) {
            EXPECT_EQ(get_be(&d[at], 2), code);
            EXPECT_EQ(get_be(&d[at + 4], 2), com_id);
            // Each descriptor gives the distance to the next. With every SSC the walk goes 80,
            // 100, 116, 136 and must end exactly at the total length.
            at += 4 + d[at + 3];
        }
        EXPECT_EQ(at, length);
        EXPECT_EQ(Bytes(d.begin() + static_cast<long>(length), d.end()),
                  Bytes(2048 - length, 0));
    }
}

TEST_F(OpalTperTest, OpalTperUnlocksTheGlobalRangeForAdmin1sPin) {
    auto& nvme = drive();
    ASSERT_NE(nvme.opal(), nullptr);
    // Locked: reads and writes are refused with Access Denied, for good.
    EXPECT_EQ(read_block(), NvmeStatus::AccessDenied);
    EXPECT_EQ(write_block(), NvmeStatus::AccessDenied);
    Bytes block(512);
    NvmeCommand read;
    read.opcode = kNvmeIoRead;
    read.nsid = 1;
    const auto denied = nvme.execute(read, block);
    // The raw completion shows what the enum hides: status code type 2 with code 0x86, plus the Do
    // Not Retry bit.
    EXPECT_EQ(denied.status, 0x286 | kNvmeStatusDoNotRetry);

    // StartSession travels with TSN and HSN 0 because no session exists yet. The answer assigns
    // TSN 0x1001, and later packets must carry it together with HSN 257.
    EXPECT_EQ(call(0, 0, start_session_payload(challenge_of(kPassword))), sync_session(0x1001));
    EXPECT_TRUE(nvme.opal()->session_open());
    EXPECT_EQ(call(0x1001, 257, set_payload(0, 0)), method_answer(0));
    EXPECT_EQ(read_block(), NvmeStatus::Success);
    EXPECT_EQ(write_block(), NvmeStatus::Success);
    // EndOfSession is answered in kind and closes the session.
    EXPECT_EQ(call(0x1001, 257, {0xFA}), Bytes{0xFA});
    EXPECT_FALSE(nvme.opal()->session_open());
    // A Locked bit in discovery follows the range.
    EXPECT_EQ(receive(kOpalDiscoveryComId, 2048)[68], 0x0B);

    // Write-locking alone leaves reads alone; each session has a new TSN.
    EXPECT_EQ(call(0, 0, start_session_payload(challenge_of(kPassword))), sync_session(0x1002));
    EXPECT_EQ(call(0x1002, 257, set_payload(0, 1)), method_answer(0));
    EXPECT_EQ(read_block(), NvmeStatus::Success);
    EXPECT_EQ(write_block(), NvmeStatus::AccessDenied);
    // Unlocks both directions and leaves the session open, so the denied read and the closed
    // session after the power cycle can only come from the power cycle.
    EXPECT_EQ(call(0x1002, 257, set_payload(0, 0)), method_answer(0));

    // A power cycle locks the range again and forgets the session.
    nvme.power_cycle();
    EXPECT_FALSE(nvme.opal()->session_open());
    EXPECT_EQ(read_block(), NvmeStatus::AccessDenied);
    EXPECT_EQ(receive(kOpalDiscoveryComId, 2048)[68], 0x0F);
    // The old session's packets are dropped: nothing waits to be received.
    EXPECT_TRUE(send(kOpal2ComId, com_packet(kOpal2ComId, 0x1002, 257, set_payload(0, 0))).ok());
    // The send above succeeds even though its packet is dropped. The answer names the ComID but
    // has an outer length of zero, and that is how a host tells that nothing is waiting.
    const Bytes empty = receive(kOpal2ComId);
    EXPECT_EQ(get_be(&empty[4], 2), kOpal2ComId);
    EXPECT_EQ(get_be(&empty[16], 4), 0u);
    EXPECT_EQ(read_block(), NvmeStatus::AccessDenied);
}

TEST_F(OpalTperTest, OpalTperRefusesSessionsItCannotGrant) {
    // Status 0x01 marks an Admin1 claim that is not proven by the right challenge. Status 0x0C
    // marks a request that cannot be served at all: another SP, locking not enabled, an Enterprise
    // drive, or bytes that are not a call.
    const struct {
        const char* what;
        bool v2_only;  // else Enterprise only
        bool enabled;
        Bytes payload;
        uint8_t status;
    } cases[] = {
        {"wrong key", true, true, start_session_payload(challenge_of("wrong")), 0x01},
        {"no challenge", true, true, start_session_payload({}), 0x01},
        {"short challenge", true, true, start_session_payload(Bytes(20, 1)), 0x01},
        {"Admin SP", true, true, start_session_payload(challenge_of(kPassword), true, 0x01),
         0x0C},
        {"locking not enabled", true, false, start_session_payload(challenge_of(kPassword)),
         0x0C},
        {"Enterprise", false, true, start_session_payload(challenge_of(kPassword)), 0x0C},
        {"not a call", true, true, {0xF0, 0xF1}, 0x0C},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sed = sed_config();
        sed.opal_v2 = c.v2_only;
        sed.enterprise = !c.v2_only;
        sed.locking_enabled = c.enabled;
        auto& nvme = drive(sed);
        // An Enterprise-only drive advertises just its own base ComID. On 0x1000 the send itself
        // would fail, and the StartSession refusal would never be reached.
        const uint16_t com_id = c.v2_only ? kOpal2ComId : 0x07FE;
        EXPECT_EQ(call(0, 0, c.payload, com_id), refused_session(c.status));
        EXPECT_FALSE(nvme.opal()->session_open());
        // Nothing opened: a Set in the would-be session is dropped.
        EXPECT_TRUE(send(com_id, com_packet(com_id, 0x1001, 257, set_payload(0, 0))).ok());
        EXPECT_EQ(get_be(&receive(com_id)[16], 4), 0u);
        // With locking not enabled the range does not block reads, although the configuration
        // still says locked at power-on.
        EXPECT_EQ(read_block(), c.enabled ? NvmeStatus::AccessDenied : NvmeStatus::Success);
    }
}

TEST_F(OpalTperTest, OpalTperRefusesASetOutsideAWritableAdmin1Session) {
    // No session is ended in this test, yet each StartSession is granted and takes the next TSN,
    // from 0x1001 to 0x1003.
    auto& nvme = drive();
    // A read-only session may not change the range.
    ASSERT_EQ(call(0, 0, start_session_payload(challenge_of(kPassword), false)),
              sync_session(0x1001));
    EXPECT_EQ(call(0x1001, 257, set_payload(0, 0)), method_answer(0x01));
    // Nor may a session without an authority.
    Bytes anybody = start_session_payload({});
    const Bytes authority = {0xF2, 0x03, 0xA8, 0, 0, 0, 9, 0, 1, 0, 1, 0xF3};
    // Both searches finish before the erase changes the vector, and they find the same place, so
    // exactly the 12 authority bytes go. If the pattern were not found, the end position would lie
    // past the vector.
    anybody.erase(std::search(anybody.begin(), anybody.end(), authority.begin(), authority.end()),
                  std::search(anybody.begin(), anybody.end(), authority.begin(),
                              authority.end()) +
                      static_cast<long>(authority.size()));
    // With neither authority nor challenge the session is granted, unlike a claim to be Admin1
    // without a challenge. The limit shows only when it tries to Set.
    ASSERT_EQ(call(0, 0, anybody), sync_session(0x1002));
    EXPECT_EQ(call(0x1002, 257, set_payload(0, 0)), method_answer(0x01));
    // Another range, or a column other than the two locks: invalid.
    ASSERT_EQ(call(0, 0, start_session_payload(challenge_of(kPassword))), sync_session(0x1003));
    Bytes range1 = set_payload(0, 0);
    // Byte 7 lies inside the range's UID, which turns from 00 00 08 02 00 00 00 01 into 00 00 08
    // 02 00 03 00 01.
    range1[7] = 3;  // Locking_Range1
    EXPECT_EQ(call(0x1003, 257, range1), method_answer(0x0C));
    Bytes column = set_payload(0, 0);
    column[24] = 3;  // RangeStart
    EXPECT_EQ(call(0x1003, 257, column), method_answer(0x0C));
    EXPECT_EQ(read_block(), NvmeStatus::AccessDenied);
    // A refused Set leaves both the lock and the session as they were.
    EXPECT_TRUE(nvme.opal()->session_open());
}

TEST_F(OpalTperTest, OpalTperFaultsAndJournal) {
    auto& nvme = drive();
    auto* tper = nvme.opal();
    // A scripted status refuses the next call of its kind, once.
    tper->script_status(OpalMethodCall::StartSession, 0x12);
    // The challenge is correct, so this refusal can only come from the script. The next
    // StartSession, with the same payload, is granted.
    EXPECT_EQ(call(0, 0, start_session_payload(challenge_of(kPassword))), refused_session(0x12));
    // Replaces the TSN the TPer would assign next. Host and TPer numbers are then both 257, and
    // the calls below must use it.
    tper->script_tsn(257);
    EXPECT_EQ(call(0, 0, start_session_payload(challenge_of(kPassword))), sync_session(257));
    tper->script_status(OpalMethodCall::Set, 0x01);
    EXPECT_EQ(call(257, 257, set_payload(0, 0)), method_answer(0x01));
    EXPECT_EQ(read_block(), NvmeStatus::AccessDenied);
    EXPECT_EQ(call(257, 257, set_payload(0, 0)), method_answer(0));
    EXPECT_EQ(read_block(), NvmeStatus::Success);

    // A scripted raw answer replaces the next receive's.
    tper->clear_journal();
    const Bytes raw = {1, 2, 3, 4, 5};
    tper->script_answer(raw);
    EXPECT_TRUE(send(kOpal2ComId, com_packet(kOpal2ComId, 257, 257, {0xFA})).ok());
    // The ordinary answer to this EndOfSession would be a packet holding 0xFA. The scripted bytes
    // arrive with no headers around them, and the other 16 - 5 = 11 bytes are zeroed.
    const Bytes got = receive(kOpal2ComId, 16);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), raw);
    EXPECT_EQ(Bytes(got.begin() + 5, got.end()), Bytes(11, 0));
    // The journal holds both transfers: the packet sent, the bytes answered.
    const auto journal = tper->journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_TRUE(journal[0].send);
    EXPECT_EQ(journal[0].com_id, kOpal2ComId);
    EXPECT_EQ(journal[0].data.size(), 4096u);
    EXPECT_EQ(journal[0].data[56], 0xFA);
    EXPECT_FALSE(journal[1].send);
    // The journal keeps the five answered bytes, not the 16-byte buffer they were delivered in.
    EXPECT_EQ(journal[1].data, raw);

    // NVMe failures of single requests are the controller's fault rules.
    NvmeFault fault;
    // The rule fails one matching request: the first receive gets InternalError, and the same
    // receive straight after it succeeds.
    fault.match.opcode = kNvmeAdminSecurityReceive;
    fault.status = NvmeStatus::InternalError;
    nvme.add_fault(fault);
    Bytes data(2048);
    EXPECT_EQ(security(kNvmeAdminSecurityReceive, 1, 1, data).code(), NvmeStatus::InternalError);
    EXPECT_TRUE(security(kNvmeAdminSecurityReceive, 1, 1, data).ok());
}

TEST_F(OpalTperTest, OpalTperRefusesWhatItDoesNotServe) {
    auto& nvme = drive();
    // ComIDs it does not advertise, and protocols other than 0 and 1.
    EXPECT_EQ(send(0x2000, com_packet(0x2000, 0, 0, {0xFA})).code(), NvmeStatus::InvalidField);
    Bytes data(512);
    EXPECT_EQ(security(kNvmeAdminSecurityReceive, 1, 0x2000, data).code(),
              NvmeStatus::InvalidField);
    EXPECT_EQ(security(kNvmeAdminSecurityReceive, 2, 0, data).code(), NvmeStatus::InvalidField);
    // Protocol 0 lists both protocols.
    ASSERT_TRUE(security(kNvmeAdminSecurityReceive, 0, 0, data).ok());
    // Bytes 6 and 7 hold the list length, 2, and the next two bytes are protocols 0 and 1.
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 11), (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0}));
    // Packets whose headers do not hold together are dropped.
    for (Bytes packet : {com_packet(kOpal2ComId, 0, 0, start_session_payload({})), Bytes(40, 0)}) {
        // The full-size packet gets an outer length of 5000, more than its 4096 bytes can hold.
        // The 40-byte packet is already too short for the 56 bytes of headers.
        if (packet.size() == 4096) {
            put_be(&packet[16], 5000, 4);
        }
        EXPECT_TRUE(send(kOpal2ComId, packet).ok());
        EXPECT_EQ(get_be(&receive(kOpal2ComId)[16], 4), 0u);
    }
    // A transfer longer than its data is refused.
    NvmeCommand c;
    // Built by hand because security() takes the length from the buffer. Here cdw11 asks for 4096
    // bytes while data has 512.
    c.queue = NvmeQueue::Admin;
    c.opcode = kNvmeAdminSecurityReceive;
    c.cdw10 = 1u << 24 | 1u << 8;
    c.cdw11 = 4096;
    EXPECT_EQ(nvme.execute(c, data).code(), NvmeStatus::InvalidField);
    // Without OACS bit 0 there is no TPer at all.
    NvmeControllerConfig plain;
    // The drive settings are given, but OACS keeps its default, so the missing bit alone decides
    // that opal() is null.
    plain.namespaces[0].size_bytes = 1 << 20;
    plain.sed = sed_config();
    NvmeController no_security(plain);
    EXPECT_EQ(no_security.opal(), nullptr);
}

TEST(OpalTperDescription, OpalTperFieldsOfTheMachineDescription) {
    zelko::testing::TempRoot root;
    const auto m = parse_machine_description(
        "nvme_controllers:\n"
        "  - address: \"0000:03:00.0\"\n"
        "    namespaces: [{size: 1MiB}]\n"
        "    sed: {password: pw, ssc: [opal1, enterprise], locked: false, mbr_enabled: true}\n"
        "  - address: \"0000:04:00.0\"\n"
        "    namespaces: [{size: 1MiB}]\n",
        "machine.yaml");
    ASSERT_EQ(m.nvme_controllers.size(), 2u);
    const auto& sed = m.nvme_controllers[0].controller.sed;
    ASSERT_TRUE(sed);
    // The description never mentions OACS: an sed entry sets bit 0, and the second controller
    // without one leaves it clear.
    EXPECT_EQ(m.nvme_controllers[0].controller.oacs & 1, 1);
    EXPECT_EQ(sed->admin1_password, "pw");
    // Naming SSCs replaces the default list, so Opal V2 is off unless listed. Fields that are left
    // out, such as locking_enabled, keep their defaults.
    EXPECT_FALSE(sed->opal_v2);
    EXPECT_TRUE(sed->opal_v1);
    EXPECT_TRUE(sed->enterprise);
    EXPECT_FALSE(sed->locked_at_power_on);
    EXPECT_TRUE(sed->locking_enabled);
    EXPECT_TRUE(sed->mbr_enabled);
    EXPECT_FALSE(m.nvme_controllers[1].controller.sed);
    EXPECT_EQ(m.nvme_controllers[1].controller.oacs & 1, 0);
    try {
        parse_machine_description("nvme_controllers:\n"
                                  "  - address: \"0000:03:00.0\"\n"
                                  "    namespaces: [{size: 1MiB}]\n"
                                  "    sed: {ssc: [opal3]}\n",
                                  "machine.yaml");
        // Reached only when the unknown SSC name is accepted without an exception.
        ADD_FAILURE() << "accepted";
    } catch (const MachineDescriptionError& e) {
        // The message must list the accepted names and quote the rejected one, so the writer of
        // the description can correct it.
        EXPECT_NE(std::string(e.what()).find("expected opal2, opal1 or enterprise, not 'opal3'"),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
