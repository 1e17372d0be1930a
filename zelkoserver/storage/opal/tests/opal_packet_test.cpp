/*
 * Checks the bytes of Opal command packets and the reading of a drive's answers without a drive.
 * In the command tests, build() serialises a prepared command, expect_lengths() checks the three
 * nested length fields, and the payload, which starts at byte 56, is compared as hex text. In the
 * answer tests, response() wraps hand-written payload bytes in the same headers and a response
 * class reads the status or the TSN from them. The last test covers the key derivation behind the
 * StartSession challenge.
 */
#include "zelkoserver/storage/opal/opal_packet.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opal_test_bytes.h"
#include "testing/log_capture.h"
#include "zelkoserver/storage/opal/opal_pwd_hash.h"

namespace {

using opal_test::bytes;
using opal_test::hex;

// Reads a big-endian header field. The index is not checked, so at + 3 must lie inside the packet.
// Widening to uint32_t first keeps a top byte of 0x80 or more out of the sign bit of an int.
uint32_t be32(const std::vector<uint8_t>& packet, size_t at) {
    return uint32_t{packet[at]} << 24 | uint32_t{packet[at + 1]} << 16 |
           uint32_t{packet[at + 2]} << 8 | packet[at + 3];
}

// The packet a command writes into a zeroed 4096-byte buffer, cut to its
// length (an EndSession's pad is the buffer's own zeros).
std::vector<uint8_t> build(COpalCommand& command) {
    std::vector<uint8_t> buffer(4096, 0);
    const uint64_t written = command.BuildComPacket(buffer.data(), buffer.size());
    // A refused build gives an empty vector, which then fails the length checks.
    buffer.resize(written == 0 ? 0 : command.total_length);
    return buffer;
}

// For a payload of n bytes, sub_packet is n, packet is n + 12 rounded up to a multiple of four,
// com_packet is packet + 24 and total is com_packet + 20. With n = 54 that gives 54, 68, 92 and
// 112.
struct Lengths {
    uint32_t com_packet, packet, sub_packet;
    size_t total;
};

void expect_lengths(const std::vector<uint8_t>& packet, const Lengths& lengths) {
    EXPECT_EQ(packet.size(), lengths.total);
    // The headers take 20 + 24 + 12 = 56 bytes, so past this assertion the reads at 16, 40 and 52
    // are in range.
    ASSERT_GE(packet.size(), 56u);
    EXPECT_EQ(be32(packet, 16), lengths.com_packet);
    EXPECT_EQ(be32(packet, 40), lengths.packet);
    EXPECT_EQ(be32(packet, 52), lengths.sub_packet);
}

std::vector<uint8_t> response(const std::vector<uint8_t>& payload) {
    return opal_test::response_packet(payload);
}

// A Set call of 40 bytes: both UIDs as A8 atoms, then the argument list, in which names 7 and 8
// are set to 0, then F9 and the status list.
const char* kSetPayload =
    "F8 A8 00 00 08 02 00 00 00 01 A8 00 00 00 06 00 00 00 17"
    "F0 F2 01 F0 F2 07 00 F3 F2 08 00 F3 F1 F3 F1 F9 F0 00 00 00 F1";

TEST(OpalPacket, EndSessionPacket) {
    CCmdEndSession end(257, 0x1002, 0x07FE);
    auto packet = build(end);
    expect_lengths(packet, {40, 16, 1, 60});
    // 12 header bytes and one payload byte make 13, rounded up to 16, hence three zeros after FA.
    // The padding counts in the outer lengths but not in the SubPacket's, which stays 1.
    EXPECT_EQ(hex(packet.data() + 56, 4), "FA 00 00 00");
    EXPECT_EQ(hex(packet.data() + 4, 2), "07 FE");
    EXPECT_EQ(be32(packet, 20), 0x1002u);  // TSN
    EXPECT_EQ(be32(packet, 24), 257u);     // HSN
}

TEST(OpalPacket, SetOnTheGlobalRange) {
    CLockGlobalRange set(257, 0x1002, 0x1000);
    set.Prepare(false, false);
    auto packet = build(set);
    expect_lengths(packet, {76, 52, 40, 96});
    EXPECT_EQ(hex(packet.data() + 56, 40), hex(bytes(kSetPayload)));
    EXPECT_EQ(set.pad_count, 0u);
}

TEST(OpalPacket, StartSessionWithAndWithoutChallenge) {
    // The payload is split where the challenge goes, 35 bytes before it and 19 after. The
    // challenge adds F2 00 D0 20, 32 key bytes and F3, so 54 bytes become 91.
    const std::string head =
        "F8 A8 00 00 00 00 00 00 00 FF A8 00 00 00 00 00 00 FF 02 F0 84 00 00 01 01"
        "A8 00 00 02 05 00 00 00 02 01";
    const std::string tail = "F2 03 A8 00 00 00 09 00 01 00 01 F3 F1 F9 F0 00 00 00 F1";

    CCmdStartSession without(0x1000);
    ASSERT_EQ(without.Prepare(257, OPAL_LOCKINGSP, OPAL_ADMIN1, true, ""), 0);
    auto packet = build(without);
    expect_lengths(packet, {92, 68, 54, 112});
    EXPECT_EQ(hex(packet.data() + 56, 54), hex(bytes(head + tail)));
    EXPECT_EQ(hex(packet.data() + 110, 2), "00 00");
    // The HSN travels only inside the payload.
    EXPECT_EQ(be32(packet, 20), 0u);
    EXPECT_EQ(be32(packet, 24), 0u);

    CCmdStartSession with(0x1000);
    ASSERT_EQ(with.Prepare(257, OPAL_LOCKINGSP, OPAL_ADMIN1, true, "secret key"), 0);
    packet = build(with);
    expect_lengths(packet, {128, 104, 91, 148});
    uint8_t challenge[32];
    const char* key = "secret key";
    // The expected challenge is derived again with the round count written out, so a packet built
    // with another salt, count or length fails. The RFC 6070 vectors below test Derive itself.
    ASSERT_EQ(COpalPwdHash_Win32().Derive(reinterpret_cast<const uint8_t*>(key), strlen(key),
                                          75000, kOpalChallengeSalt, 20, challenge, 32),
              0);
    EXPECT_EQ(hex(packet.data() + 56, 91),
              hex(bytes(head + "F2 00 D0 20" + hex(challenge, 32) + "F3" + tail)));
    EXPECT_EQ(packet[147], 0);
}

TEST(OpalPacket, APacketThatDoesNotFitIsNotWritten) {
    CLockGlobalRange set(257, 1, 0x1000);
    set.Prepare(false, false);
    // One byte less than the 96 this packet takes.
    std::vector<uint8_t> buffer(95, 0xEE);
    EXPECT_EQ(set.BuildComPacket(buffer.data(), buffer.size()), 0u);
    EXPECT_EQ(buffer[0], 0xEE);
}

TEST(OpalPacket, TheChallengeSaltIsPinned) {
    // Changing it would lock out every drive keyed through this client.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kOpalChallengeSalt), 20),
              "ZELKO-SED-UNLOCK-001");
    EXPECT_EQ(kOpalChallengeIterations, 75000u);
}

TEST(OpalPacket, UidTables) {
    EXPECT_EQ(hex(ObjectUid(OPAL_SMUID), 8), "00 00 00 00 00 00 00 FF");
    EXPECT_EQ(hex(ObjectUid(OPAL_LOCKINGSP), 8), "00 00 02 05 00 00 00 02");
    EXPECT_EQ(hex(ObjectUid(OPAL_ADMIN1), 8), "00 00 00 09 00 01 00 01");
    EXPECT_EQ(hex(ObjectUid(OPAL_LOCKING_GLOBALRANGE), 8), "00 00 08 02 00 00 00 01");
    EXPECT_EQ(hex(ObjectUid(OPAL_UID_HEXFF), 8), "FF FF FF FF FF FF FF FF");
    EXPECT_EQ(hex(MethodUid(OPAL_STARTSESSION), 8), "00 00 00 00 00 00 FF 02");
    EXPECT_EQ(hex(MethodUid(OPAL_SET), 8), "00 00 00 06 00 00 00 17");
    EXPECT_EQ(hex(MethodUid(OPAL_ERASE), 8), "00 00 00 06 00 00 08 03");
}

// The head stops inside the open argument list and the tail closes it, so a case supplies just the
// arguments.
const char* kSyncSessionHead = "F8 A8 00 00 00 00 00 00 00 FF A8 00 00 00 00 00 00 FF 03 F0";
const char* kSyncSessionTail = "F1 F9 F0 00 00 00 F1";

std::vector<uint8_t> sync_session(const std::string& parameters) {
    return response(bytes(std::string(kSyncSessionHead) + parameters + kSyncSessionTail));
}

TEST(OpalPacket, SyncSessionGivesStatusAndTsn) {
    const struct {
        const char* parameters;
        uint32_t tsn;
    } cases[] = {
        {"84 00 00 01 01 84 00 00 10 02", 0x1002},
        // A drive may number its session like the host: the second integer
        // is the TSN whatever its value.
        {"84 00 00 01 01 84 00 00 01 01", 257},
        {"82 01 01 81 05", 5},
        {"84 00 00 01 01 88 00 00 00 07 00 00 10 02", 0x1002},  // low 32 bits
        {"84 00 00 01 02 84 00 00 10 02", 0},                   // not our session
        {"84 00 00 01 01", 0},
    };
    for (const auto& c : cases) {
        auto wire = sync_session(c.parameters);
        COpalSessionResp answer(wire.data(), wire.size());
        EXPECT_EQ(answer.GetStatus(), 0) << c.parameters;
        // A foreign session number or a missing TSN gives 0, which is still a value; nullopt means
        // an integer that could not be read, as in the next test. The status is 0 in both of those
        // cases, so it does not prove a session by itself.
        EXPECT_EQ(answer.GetTsn(257), std::optional<uint32_t>(c.tsn)) << c.parameters;
    }
}

TEST(OpalPacket, AnIntegerWiderThanEightBytesFailsTheTsn) {
    zelko::testing::LogCapture log;
    auto wire = sync_session("84 00 00 01 01 89 00 00 00 00 00 00 00 10 02");
    COpalSessionResp answer(wire.data(), wire.size());
    EXPECT_EQ(answer.GetTsn(257), std::nullopt);
    EXPECT_TRUE(log.has(spdlog::level::err, "Unsupported ATOM type!!!")) << log.dump();
}

// The status is the first number in the list after F9. When F9 or that list is missing the result
// stays 0x3F, so a cut-off answer does not pass for success.
TEST(OpalPacket, MethodResponseStatus) {
    const struct {
        const char* payload;
        int32_t status;
    } cases[] = {
        {"F0 F1 F9 F0 00 00 00 F1", 0},
        {"F0 F1 F9 F0 01 00 00 F1", 1},
        {"F0 01 F1 F0 00 00 00 F1", 0x3F},  // no EndOfData after the results
        {"F0 F1", 0x3F},
    };
    for (const auto& c : cases) {
        auto wire = response(bytes(c.payload));
        COpalMethodResp answer(wire.data(), wire.size());
        EXPECT_EQ(answer.GetStatus(), c.status) << c.payload;
    }
}

// Lengths the drive claims are checked against what it sent.
TEST(OpalPacket, MalformedAnswersFail) {
    auto good = response(bytes("F0 F1 F9 F0 00 00 00 F1"));
    auto with_length = [&](size_t at, uint32_t value) {
        auto copy = good;
        for (int i = 0; i < 4; ++i) copy[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
        return copy;
    };
    // The values sit close to the limits: 35 is one less than the 24 + 12 header bytes that must
    // follow, and 4096 - 19 plus the 20 bytes before it ends at 4097, one past the buffer. The
    // good packet's own Packet length is 20, far below the SubPacket's 1000.
    const struct {
        const char* name;
        std::vector<uint8_t> wire;
    } cases[] = {
        {"ComPacket Length 0", with_length(16, 0)},
        {"ComPacket Length 35", with_length(16, 35)},
        {"ComPacket Length 5000", with_length(16, 5000)},
        {"ComPacket Length past the bytes", with_length(16, 4096 - 19)},
        {"SubPacket past its packet", with_length(52, 1000)},
        {"shorter than the headers", std::vector<uint8_t>(good.begin(), good.begin() + 50)},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so an earlier case's message cannot satisfy the check.
        zelko::testing::LogCapture log;
        COpalMethodResp method(c.wire.data(), c.wire.size());
        EXPECT_EQ(method.GetStatus(), 0x3F) << c.name;
        COpalSessionResp session(c.wire.data(), c.wire.size());
        EXPECT_EQ(session.GetStatus(), 0x3F) << c.name;
        EXPECT_TRUE(log.contains("malformed response")) << c.name;
    }
    // Exactly the bytes received is fine.
    COpalMethodResp exact(good.data(), be32(good, 16) + 20);
    EXPECT_EQ(exact.GetStatus(), 0);
}

TEST(OpalPacket, MalformedSyncSessionPayloads) {
    // With the 20-byte head this makes a packet of 4076 bytes, which still fits the 4096-byte
    // buffer of response_packet, so the nesting is what gets refused.
    std::vector<uint8_t> deep(4000, 0xF0);
    const struct {
        const char* name;
        std::vector<uint8_t> payload;
    } cases[] = {
        {"not a call", bytes("F0 F1 F9 F0 00 00 00 F1")},
        {"truncated atom", bytes(std::string(kSyncSessionHead) + "84 00 00")},
        {"unknown first byte", bytes(std::string(kSyncSessionHead) + "C3 F1 F9 F0 00 00 00 F1")},
        {"no status list", bytes(std::string(kSyncSessionHead) + "F1")},
        {"4000 nested lists", [&] {
             auto p = bytes(kSyncSessionHead);
             p.insert(p.end(), deep.begin(), deep.end());
             return p;
         }()},
    };
    for (const auto& c : cases) {
        auto wire = response(c.payload);
        COpalSessionResp answer(wire.data(), wire.size());
        EXPECT_EQ(answer.GetStatus(), 0x3F) << c.name;
    }
}

TEST(OpalPacket, Pbkdf2MatchesRfc6070) {
    // PBKDF2 with HMAC-SHA1 yields 20 bytes a block: the 25-byte case needs a second block and the
    // 16-byte case cuts the first one short. The strings with embedded zeros carry explicit
    // lengths, since a C string would end at the zero.
    const struct {
        std::string password;
        std::string salt;
        uint32_t iterations;
        const char* expected;
    } cases[] = {
        {"password", "salt", 1, "0C 60 C8 0F 96 1F 0E 71 F3 A9 B5 24 AF 60 12 06 2F E0 37 A6"},
        {"password", "salt", 2, "EA 6C 01 4D C7 2D 6F 8C CD 1E D9 2A CE 1D 41 F0 D8 DE 89 57"},
        {"password", "salt", 4096, "4B 00 79 01 B7 65 48 9A BE AD 49 D9 26 F7 21 D0 65 A4 29 C1"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3D 2E EC 4F E4 1C 84 9B 80 C8 D8 36 62 C0 E4 4A 8B 29 1A 96 4C F2 F0 70 38"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096,
         "56 FA 6A A7 55 48 09 9D CC 37 D7 F0 34 25 E0 C3"},
    };
    COpalPwdHash_Win32 hash;
    for (const auto& c : cases) {
        std::vector<uint8_t> out(bytes(c.expected).size());
        ASSERT_EQ(hash.Derive(reinterpret_cast<const uint8_t*>(c.password.data()),
                              c.password.size(), c.iterations,
                              reinterpret_cast<const uint8_t*>(c.salt.data()), c.salt.size(),
                              out.data(), out.size()),
                  0);
        EXPECT_EQ(hex(out), c.expected) << c.password << " " << c.iterations;
    }
    // The vector form grows its output to 32 bytes.
    std::vector<uint8_t> text(8, 'p'), salt(4, 's'), grown(3, 0);
    EXPECT_EQ(hash.Derive(text, 1, salt, grown), 0);
    EXPECT_EQ(grown.size(), 32u);
    // Refusals.
    uint8_t out[20];
    EXPECT_EQ(hash.Derive(text.data(), text.size(), 0, salt.data(), salt.size(), out, 20), -1);
    EXPECT_EQ(hash.Derive(text.data(), text.size(), 1, salt.data(), salt.size(), nullptr, 20), -1);
    // Asking for no output succeeds, unlike zero rounds or a null output pointer.
    EXPECT_EQ(hash.Derive(text.data(), text.size(), 1, salt.data(), salt.size(), out, 0), 0);
}

}  // namespace
