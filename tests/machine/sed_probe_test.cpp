// The self-encrypting-drive probes end to end: the Opal client's transfers go
// through virtport's forwarders and zelkonvme's Security Send and Receive to
// the simulated drive's TPer, whose locked range refuses the drive's reads
// until the unlock.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "machine.h"
#include "member_machine.h"
#include "sim/common/clock.h"
#include "sim/host/nvme_placement.h"
#include "sim/host/pci.h"
#include "sim/win32/device.h"
#include "sim/win32/device_tree.h"
#include "sim/win32/settings.h"
#include "testing/log_capture.h"
#include "testing/temp_root.h"
#include "zelkoserver/platform/ioctl.h"
#include "zelkoserver/platform/nvme_driver_switch.h"
#include "zelkoserver/storage/opal/sed_probes.h"

namespace zelko::e2e {
namespace {

using Bytes = std::vector<uint8_t>;
using sim::host::OpalTperConfig;

// A prefix rather than a whole name: add_member appends the current drive count, so the first
// drive ends in sed-10 and the second in sed-11.
constexpr char kNqn[] = "nqn.2026-01.com.example:sed-1";
constexpr char kKey[] = "Drive-Key-0417";
constexpr uint16_t kOpal2ComId = 0x1000;

// Fixture for member drives with an optional simulated TPer. Tests prepare the TPer directly, run
// the probes through the service's handle, and then judge the result from the TPer's journal and
// from a real read of the drive.
class SedProbeTest : public MemberMachineTest {
  protected:
    // With locked set to false the drive still has its password, but it powers on open, which is
    // the case where discovery alone is enough.
    static OpalTperConfig sed(bool locked = true) {
        OpalTperConfig config;
        config.admin1_password = kKey;
        config.locked_at_power_on = locked;
        return config;
    }

    // A member drive on zelkonvme, self-encrypting with `sed`; answers its id.
    uint32_t add_member(std::optional<OpalTperConfig> sed_config) {
        sim::host::NvmeControllerConfig config;
        // The count is taken before the new drive joins, so NQN and serial number stay unique
        // among the drives of a test.
        config.subsystem_nqn = fmt::format("{}{}", kNqn, drives.size());
        config.serial = "SED" + std::to_string(drives.size() + 1);
        config.namespaces[0].size_bytes = 1ull << 30;
        if (sed_config) {
            // Bit 0 of OACS announces Security Send and Receive. A drive added without a
            // configuration lacks it, and discovery is then expected to fail.
            config.oacs |= 1;
            config.sed = std::move(sed_config);
        }
        return add_member_drive(config);
    }

    // A read of the drive's first block through the drivers.
    int read_first_block(uint32_t id) {
        // The call's result is passed through: 0 means the drive returned the block, anything else
        // that it refused or the path failed.
        Bytes data(4096);
        return internal_io(id, kInternalIoRead, 0, data.data(), data.size());
    }

    // Only for drives added with a configuration. A plain drive has no TPer, its pointer is null,
    // and this would dereference it.
    sim::host::OpalTper& tper(size_t i = 0) { return *drives[i]->controller()->opal(); }
};

// The transfers of a journal beyond discovery.
struct Traffic {
    // Whole packets as sent, headers included. Their order matters, since the tests pick out the
    // first and the third by index.
    std::vector<Bytes> sends;
    size_t receives = 0;
    // One entry for each transfer counted here, sends and receives alike, in journal order.
    std::vector<uint16_t> com_ids;
};
// Splits the journal into sends and receives after dropping discovery, which uses its own ComID.
// The counts then describe the session alone, however often discovery ran.
Traffic session_traffic(const std::vector<sim::host::OpalTransfer>& journal) {
    Traffic t;
    for (const auto& transfer : journal) {
        if (transfer.com_id == sim::host::kOpalDiscoveryComId) {
            continue;
        }
        t.com_ids.push_back(transfer.com_id);
        if (transfer.send) {
            t.sends.push_back(transfer.data);
        } else {
            ++t.receives;
        }
    }
    return t;
}

// The payload of a sent packet, by its SubPacket length.
Bytes payload_of(const Bytes& packet) {
    // The 56 bytes of headers are 20 for the ComPacket, 24 for the Packet and 12 for the
    // SubPacket, whose last four bytes are the big-endian payload length. An end of session has
    // length 1 and yields the single byte FA. The packet must really hold that many bytes, as
    // nothing here checks it.
    const size_t length = static_cast<size_t>(packet[52]) << 24 | packet[53] << 16 |
                          packet[54] << 8 | packet[55];
    return {packet.begin() + 56, packet.begin() + 56 + static_cast<long>(length)};
}

// A plain byte search, blind to token boundaries, so needles should be long enough not to turn up
// by chance.
bool holds(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// StartSession's HostChallenge name and the length of a 32-byte string.
const Bytes kChallengeName = {0xF2, 0x00, 0xD0, 0x20};
// HostSigningAuthority = Admin1.
const Bytes kAdmin1Authority = {0xF2, 0x03, 0xA8, 0, 0, 0, 9, 0, 1, 0, 1, 0xF3};

// Each row adds a fresh drive, prepares its TPer, runs discovery and then the unlock, and compares
// return codes, log, traffic and readability. The drives of earlier rows stay in place.
TEST_F(SedProbeTest, SedProbeUnlockTable) {
    enum class Setup { None, Plain, Locked, Unlocked, SetRefused, V1AndV2, Enterprise,
                       ReceiveFails, Session257, WideTsn };
    // The numbers of sends and receives tell how far the session came: 3 and 3 is start, Set and
    // end; 1 and 1 stops at the answer to the start; 1 and 0 never got that answer.
    const struct Case {
        const char* what;
        Setup setup;
        const char* key;
        int discovery;
        bool locked;  // after the discovery (preset true)
        int unlock;
        const char* line;  // the probe's error, if any
        size_t sends;      // beyond discovery
        size_t receives;
        uint16_t com_id;
        bool readable;  // after the unlock
    } cases[] = {
        {"no security support", Setup::Plain, kKey, -13, true, -13,
         "Try SED Discovery0 failed(", 0, 0, 0, true},
        {"unlocked: discovery only", Setup::Unlocked, kKey, 0, false, 0, nullptr, 0, 0, 0, true},
        {"locked, the right key", Setup::Locked, kKey, 0, true, 0, nullptr, 3, 3, kOpal2ComId,
         true},
        {"wrong key", Setup::Locked, "Not-The-Key", 0, true, -13,
         "UnlockGlobalRange failed(1380) (1)", 1, 1, kOpal2ComId, false},
        {"empty key", Setup::Locked, "", 0, true, -13, "UnlockGlobalRange failed(1380) (1)", 1,
         1, kOpal2ComId, false},
        {"Set refused", Setup::SetRefused, kKey, 0, true, -13,
         "UnlockGlobalRange failed(1359) (1)", 3, 3, kOpal2ComId, false},
        {"Opal V1 and V2: V2's ComID", Setup::V1AndV2, kKey, 0, true, 0, nullptr, 3, 3,
         kOpal2ComId, true},
        {"Enterprise", Setup::Enterprise, kKey, 0, true, -13,
         "UnlockGlobalRange failed(1380) (12)", 1, 1, 0x07FE, false},
        {"Security Receive failing", Setup::ReceiveFails, kKey, 0, true, -13,
         "UnlockGlobalRange failed(1359) (63)", 1, 0, kOpal2ComId, false},
        {"session numbered 257", Setup::Session257, kKey, 0, true, 0, nullptr, 3, 3, kOpal2ComId,
         true},
        {"TSN of an unsupported width", Setup::WideTsn, kKey, 0, true, -13,
         "UnlockGlobalRange failed(1380) (0)", 1, 1, kOpal2ComId, false},
    };
    // Position of the row's drive in the fixture's list. It has to advance on each path through
    // the loop, including the early continue for the plain drive.
    size_t index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Keeps a failure logged by an earlier row from satisfying, or spoiling, this row's log
        // check.
        log.clear();
        std::optional<OpalTperConfig> config;
        if (c.setup != Setup::Plain) {
            config = sed(c.setup != Setup::Unlocked);
            // V1AndV2 offers both versions, and the ComID check then shows that V2's was chosen.
            // Enterprise offers neither of them.
            config->opal_v1 = c.setup == Setup::V1AndV2;
            config->opal_v2 = c.setup != Setup::Enterprise;
            config->enterprise = c.setup == Setup::Enterprise;
        }
        const uint32_t id = add_member(config);
        auto* controller = drives[index]->controller().get();
        auto* opal = controller->opal();
        ASSERT_EQ(opal != nullptr, c.setup != Setup::Plain);
        if (c.setup == Setup::SetRefused) {
            // Only Set is made to fail, so the session still opens and must still be closed. That
            // is why this row expects the same three sends and receives as a success.
            opal->script_status(sim::host::OpalMethodCall::Set, 0x01);
        } else if (c.setup == Setup::ReceiveFails) {
            // Both probes' discoveries pass, the StartSession's answer fails.
            sim::host::NvmeFault fault;
            fault.match.opcode = sim::host::kNvmeAdminSecurityReceive;
            // Receives 1 and 2 belong to the discoveries of the two probes, so the third is the
            // first of the session. The expected count of 0 shows that the failed one does not
            // enter the journal.
            fault.match.nth = 3;
            fault.status = sim::host::NvmeStatus::InternalError;
            fault.do_not_retry = true;
            controller->add_fault(fault);
        } else if (c.setup == Setup::Session257) {
            // 257 is 0x101 and needs two bytes. A client that kept only the low byte would go on
            // with session 1 and lose the TPer.
            opal->script_tsn(257);
        } else if (c.setup == Setup::WideTsn) {
            // SyncSession whose TSN is a nine-byte integer.
            Bytes payload = {0xF8, 0xA8, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xA8, 0, 0, 0, 0, 0, 0, 0xFF,
                             0x03, 0xF0, 0x82, 0x01, 0x01, 0x89, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01,
                             0xF1, 0xF9, 0xF0, 0, 0, 0, 0xF1};
            // 40 is the payload's size. The rest starts as zeros, so only the low byte of each
            // length has to be filled in below.
            Bytes packet(56 + 40, 0);
            // Bytes 4 and 5 are the ComID in big-endian order, 0x10 0x00, matching kOpal2ComId.
            packet[5] = 0x00;
            packet[4] = 0x10;
            // Each length counts what follows its own header in the 96 bytes: 96 - 20 = 76 for the
            // ComPacket, 96 - 44 = 52 for the Packet, and 96 - 56 = 40 for the SubPacket.
            packet[19] = 76;
            packet[43] = 52;
            packet[55] = static_cast<uint8_t>(payload.size());
            std::copy(payload.begin(), payload.end(), packet.begin() + 56);
            opal->script_answer(packet);
        }

        // Preset to true, so that a failed discovery can be seen to leave the value alone, and an
        // unlocked drive to change it.
        bool locked = true;
        EXPECT_EQ(sed_try_discovery0(handle_, id, locked), c.discovery) << log.dump();
        EXPECT_EQ(locked, c.locked);
        if (opal != nullptr) {
            // Discards the transfers of the separate discovery, so the journal read below belongs
            // to the unlock call.
            opal->clear_journal();
        }
        EXPECT_EQ(sed_unlock_global_range(handle_, id, c.key), c.unlock) << log.dump();
        if (c.line != nullptr) {
            EXPECT_TRUE(log.contains(c.line)) << log.dump();
        } else {
            EXPECT_FALSE(log.contains("failed")) << log.dump();
        }
        // The drive's own answer is the real test of the unlock. The plain drive reads fine
        // although its unlock failed, because nothing ever locked it.
        EXPECT_EQ(read_first_block(id) == 0, c.readable) << debug_output();
        // Without a TPer there is no journal to compare, so the row ends here.
        if (opal == nullptr) {
            ++index;
            continue;
        }
        const Traffic t = session_traffic(opal->journal());
        EXPECT_EQ(t.sends.size(), c.sends);
        EXPECT_EQ(t.receives, c.receives);
        for (uint16_t com_id : t.com_ids) {
            EXPECT_EQ(com_id, c.com_id);
        }
        if (!t.sends.empty()) {
            // The first send beyond discovery is the StartSession, which carries the authority and
            // the proof of the key.
            const Bytes start = payload_of(t.sends[0]);
            // StartSession always names Admin1; the challenge only with a key.
            EXPECT_TRUE(holds(start, kAdmin1Authority));
            EXPECT_EQ(holds(start, kChallengeName), std::strlen(c.key) != 0);
        }
        if (c.sends == 3) {
            // The session is ended, also after a refused Set.
            EXPECT_EQ(payload_of(t.sends[2]), Bytes{0xFA});
            EXPECT_FALSE(opal->session_open());
        }
        // Only rows whose drive was locked and then opened get here. The plain drive has the same
        // two flags but has already left the loop.
        if (c.readable && c.locked) {
            // A power cycle locks the drive again.
            controller->power_cycle();
            EXPECT_NE(read_first_block(id), 0);
            // The opposite preset from before, so the true below can only come from the discovery
            // itself.
            bool again = false;
            EXPECT_EQ(sed_try_discovery0(handle_, id, again), 0);
            EXPECT_TRUE(again);
        }
        ++index;
    }
}

TEST_F(SedProbeTest, SedProbeInvalidHandleSendsNothing) {
    // The locked drive is a witness: its journal must stay empty and its first block must stay
    // unreadable.
    add_member(sed());
    bool locked = true;
    EXPECT_EQ(sed_try_discovery0(nullptr, 0, locked), -13);
    EXPECT_TRUE(locked);
    EXPECT_EQ(sed_unlock_global_range(nullptr, 0, kKey), -13);
    EXPECT_TRUE(log.has(spdlog::level::err, "Try SED Discovery0 failed(1167)")) << log.dump();
    EXPECT_TRUE(tper().journal().empty());
    EXPECT_NE(read_first_block(0), 0);
}

TEST_F(SedProbeTest, OpalUnlockLogsNeitherKeyNorChallenge) {
    const uint32_t id = add_member(sed());
    // The unlock has to succeed first. Otherwise the searches below could pass merely because the
    // challenge was never computed or sent.
    ASSERT_EQ(sed_unlock_global_range(handle_, id, kKey), 0) << log.dump();
    ASSERT_EQ(read_first_block(id), 0);

    static const uint8_t salt[20] = {0x5A, 0x45, 0x4C, 0x4B, 0x4F, 0x2D, 0x53,
                                     0x45, 0x44, 0x2D, 0x55, 0x4E, 0x4C, 0x4F,
                                     0x43, 0x4B, 0x2D, 0x30, 0x30, 0x31};
    Bytes challenge(32);
    // Derives the challenge independently of the client: PBKDF2 with HMAC-SHA1, 75000 rounds, 32
    // bytes. If salt, rounds or length differed from the client's, the secrecy checks would search
    // for the wrong bytes, and the count at the end would be 0 instead of 1.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(kKey, static_cast<int>(std::strlen(kKey)), salt, sizeof salt,
                                75000, EVP_sha1(), 32, challenge.data()),
              1);
    // Built from a range, so that a zero byte within the challenge does not cut the string short.
    const std::string raw(challenge.begin(), challenge.end());
    std::string hex_lower;
    std::string hex_upper;
    std::string hex_spaced;
    for (uint8_t b : challenge) {
        hex_lower += fmt::format("{:02x}", b);
        hex_upper += fmt::format("{:02X}", b);
        hex_spaced += fmt::format("{:02X} ", b);
    }
    // Neither the service's log nor the drivers' output holds them.
    for (const std::string& text : {log.dump(), debug_output()}) {
        // The spaced form takes three characters per byte, so 24 characters cover the first eight
        // bytes. That also catches a hex dump that breaks its lines later than that.
        for (const std::string& secret : {std::string(kKey), raw, hex_lower, hex_upper,
                                          hex_spaced.substr(0, 3 * 8)}) {
            EXPECT_EQ(text.find(secret), std::string::npos);
        }
        // Not even a telling part of it.
        EXPECT_EQ(text.find(hex_lower.substr(0, 16)), std::string::npos);
        // Sixteen hex digits are the first eight bytes, so a shortened print of the challenge is
        // caught as well.
        EXPECT_EQ(text.find(hex_upper.substr(0, 16)), std::string::npos);
    }
    // The challenge travels in the StartSession's Security Send only.
    size_t carrying = 0;
    // The journal was not cleared, so this covers discovery and each answer of the drive too.
    for (const auto& transfer : tper().journal()) {
        if (holds(transfer.data, challenge)) {
            EXPECT_TRUE(transfer.send);
            ++carrying;
        }
    }
    // Exactly one: zero would mean that the derivation above does not match the client's, and two
    // that the challenge was sent again.
    EXPECT_EQ(carrying, 1u);
}

}  // namespace
}  // namespace zelko::e2e
