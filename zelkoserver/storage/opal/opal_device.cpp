/*
 * Asks a self-encrypting drive whether it is locked and unlocks its global range. Discovery0 has
 * to come first: it fills Level0Info and ssc_code, from which the later commands take their ComID.
 * One buffer carries request and answer in turn, so an answer must be parsed before the next
 * command is built. Transport errors are returned as codes, while the drive's own verdict on a
 * method lies in LastStatus.
 */
#include "zelkoserver/storage/opal/opal_device.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include "zelkoserver/platform/sleep.h"
#include "zelkoserver/storage/opal/opal_packet.h"

namespace {

constexpr uint8_t kOpalProtocol = 1;
constexpr uint16_t kDiscoveryComId = 1;
constexpr uint32_t kDescriptorsOffset = 48;
// The pause between a method's IF-SEND and its IF-RECV.
constexpr uint32_t kAnswerPauseMs = 50;

constexpr uint16_t kSscEnterprise = 0x0100;
constexpr uint16_t kSscOpalV1 = 0x0200;
constexpr uint16_t kSscOpalV2 = 0x0203;

// Reads big-endian numbers of up to four bytes: the bytes 0x02 0x03 with width 2 give 0x0203.
uint32_t discovery_be(const uint8_t* at, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        v = v << 8 | at[i];
    }
    return v;
}

}  // namespace

// LastStatus starts as a failure, so it cannot read as success before a drive has answered.
CZelkoOpalDevice::CZelkoOpalDevice(const std::shared_ptr<ZelkoHandle>& handle,
                                   uint32_t instance_id, int /*unused*/)
    : LastStatus(opal_token::kStatusFail),
      Level0Info{},
      instance_id_(instance_id),
      invoker_(std::make_unique<COpalWinInvoker>(handle)),
      buffer_{} {}

CZelkoOpalDevice::~CZelkoOpalDevice() {
    // The last challenge sent lies in the buffer.
    OPENSSL_cleanse(buffer_, sizeof buffer_);
}

int CZelkoOpalDevice::Discovery0() {
    uint8_t data[kOpalDiscoverySize] = {};
    const int rc = invoker_->IfRecvNvme(instance_id_, data, kOpalDiscoverySize, kOpalProtocol,
                                        kDiscoveryComId);
    if (rc != 0) {
        return rc;
    }
    TakeDiscovery(data);
    return 0;
}

void CZelkoOpalDevice::TakeDiscovery(const uint8_t (&data)[kOpalDiscoverySize]) {
    // The length field does not count its own four bytes: a length of 124 means that the data end
    // at 128, if the buffer reaches that far. The sum is made in 64 bits, so a huge length cannot
    // wrap to a small end.
    const uint32_t length = discovery_be(data, 4);
    // Copies stay inside the buffer and the parameter data.
    const uint64_t end = std::min<uint64_t>(kOpalDiscoverySize, uint64_t{length} + 4);
    uint64_t at = kDescriptorsOffset;
    // A zero length byte ends the walk, here and after each step. An answer of zeros therefore
    // changes nothing.
    if (data[at + 3] == 0) {
        return;
    }
    while (at < length && at + 4 <= end) {
        const auto code = static_cast<uint16_t>(discovery_be(data + at, 2));
        const uint8_t size = data[at + 3];
        // Stays null for a code that is not kept; the walk then steps over that descriptor by its
        // length.
        uint8_t* keep = nullptr;
        size_t keep_size = 0;
        switch (code) {
            case 0x0001: keep = Level0Info.tper; keep_size = sizeof Level0Info.tper; break;
            case 0x0002: keep = Level0Info.locking; keep_size = sizeof Level0Info.locking; break;
            case 0x0003: keep = Level0Info.geometry; keep_size = sizeof Level0Info.geometry; break;
            case kSscEnterprise:
                keep = Level0Info.enterprise;
                keep_size = sizeof Level0Info.enterprise;
                break;
            case 0x0201:
                keep = Level0Info.single_user;
                keep_size = sizeof Level0Info.single_user;
                break;
            case kSscOpalV1: keep = Level0Info.opal_v1; keep_size = sizeof Level0Info.opal_v1; break;
            case kSscOpalV2: keep = Level0Info.opal_v2; keep_size = sizeof Level0Info.opal_v2; break;
            case 0x0202:
                keep = Level0Info.datastore;
                keep_size = sizeof Level0Info.datastore;
                break;
            default: break;
        }
        if (keep != nullptr) {
            // A copy stops at the descriptor's own length and at the end of
            // the data: a short descriptor leaves the rest zero.
            const uint64_t n = std::min<uint64_t>({keep_size, size, end - (at + 4)});
            std::memset(keep, 0, keep_size);
            std::memcpy(keep, data + at + 4, n);
            // The highest code wins, in whatever order the descriptors come: a drive that lists
            // both 0x0200 and 0x0203 is addressed as 0x0203.
            if ((code == kSscEnterprise || code == kSscOpalV1 || code == kSscOpalV2) &&
                code > ssc_code) {
                ssc_code = code;
            }
        }
        // The size leaves out the descriptor's four header bytes: one at 48 with size 16 is
        // followed by the next at 68.
        at += 4 + uint64_t{size};
        if (at + 4 > end || data[at + 3] == 0) {
            break;
        }
    }
}

bool CZelkoOpalDevice::IsLocked() const {
    const bool ssc = ssc_code == kSscEnterprise || ssc_code == kSscOpalV1 || ssc_code == kSscOpalV2;
    // Both bits must be set, locking enabled and currently locked. A first byte of 0x07 counts as
    // locked; 0x03 has locking enabled but is not locked.
    return ssc && (Level0Info.locking[0] & 0x06) == 0x06;
}

uint16_t CZelkoOpalDevice::GetBaseComId() const {
    // The ComID is the first two bytes of the chosen descriptor. Before a discovery has found one
    // of these three codes, the answer is 0.
    switch (ssc_code) {
        case kSscEnterprise: return static_cast<uint16_t>(discovery_be(Level0Info.enterprise, 2));
        case kSscOpalV1: return static_cast<uint16_t>(discovery_be(Level0Info.opal_v1, 2));
        case kSscOpalV2: return static_cast<uint16_t>(discovery_be(Level0Info.opal_v2, 2));
        default: return 0;
    }
}

int CZelkoOpalDevice::exchange() {
    const uint16_t com_id = GetBaseComId();
    int rc = invoker_->IfSendNvme(instance_id_, buffer_, sizeof buffer_, kOpalProtocol, com_id);
    if (rc != 0) {
        return rc;
    }
    sleep_ms(kAnswerPauseMs);
    // Removes the request, which may hold the challenge, and keeps its bytes from being parsed as
    // part of a short answer.
    OPENSSL_cleanse(buffer_, sizeof buffer_);
    return invoker_->IfRecvNvme(instance_id_, buffer_, sizeof buffer_, kOpalProtocol, com_id);
}

int CZelkoOpalDevice::StartSession(uint32_t& tsn, uint32_t hsn, uint32_t sp_key, bool write,
                                   const char* key_text) {
    CCmdStartSession command(GetBaseComId());
    OPENSSL_cleanse(buffer_, sizeof buffer_);
    if (command.Prepare(hsn, sp_key, OPAL_ADMIN1, write, key_text) != 0) {
        // A call without its challenge would spend one of the drive's tries.
        return kOpalErrorNoChallenge;
    }
    command.BuildComPacket(buffer_, sizeof buffer_);
    const int rc = exchange();
    if (rc != 0) {
        tsn = 0;
        return rc;
    }
    const COpalSessionResp answer(buffer_, sizeof buffer_);
    // A refusal by the drive is no transport error: the method then returns 0 and leaves tsn as
    // the caller set it. The caller has to test LastStatus as well as the return value.
    LastStatus = answer.GetStatus();
    if (LastStatus == opal_token::kStatusSuccess) {
        const auto number = answer.GetTsn(hsn);
        if (!number) {
            // Logged by GetTsn: the session cannot be addressed.
            tsn = 0;
            return kOpalErrorLogonNotGranted;
        }
        tsn = *number;
    }
    return 0;
}

void CZelkoOpalDevice::EndSession(uint32_t hsn, uint32_t tsn) {
    CCmdEndSession command(hsn, tsn, GetBaseComId());
    OPENSSL_cleanse(buffer_, sizeof buffer_);
    command.BuildComPacket(buffer_, sizeof buffer_);
    // The answer is not parsed, so LastStatus keeps the verdict of the command before.
    exchange();
}

// Runs the whole sequence: open a session with the key, send the range command, close the session.
// A session that was not granted is not closed, as there is no number to address it by.
int CZelkoOpalDevice::UnlockGlobalRange(const char* key_text) {
    uint32_t tsn = 0;
    int rc = StartSession(tsn, kOpalHostSessionNumber, OPAL_LOCKINGSP, true, key_text);
    if (rc != 0) {
        return rc;
    }
    if (LastStatus != opal_token::kStatusSuccess) {
        return kOpalErrorLogonNotGranted;
    }
    CLockGlobalRange command(kOpalHostSessionNumber, tsn, GetBaseComId());
    command.Prepare(false, false);
    OPENSSL_cleanse(buffer_, sizeof buffer_);
    command.BuildComPacket(buffer_, sizeof buffer_);
    rc = exchange();
    // A transport failure keeps its own code, while a refusal by the drive becomes
    // kOpalErrorInternal. The answer is parsed here because EndSession reuses the buffer.
    if (rc == 0) {
        const COpalMethodResp answer(buffer_, sizeof buffer_);
        LastStatus = answer.GetStatus();
        if (LastStatus != opal_token::kStatusSuccess) {
            rc = kOpalErrorInternal;
        }
    }
    // Reached whether or not the range command succeeded, so the drive is asked to close the
    // session in both cases. The result in rc is not changed by it.
    EndSession(kOpalHostSessionNumber, tsn);
    return rc;
}
