/*
 * Builds the packets that carry Opal method calls to the drive and reads the packets it answers
 * with. A command's Prepare fills the payload from the two UID tables, then BuildComPacket writes
 * 56 bytes of nested headers, the payload and its pad, working out the length fields from
 * PayloadSize before a payload byte is written. On the way back Load checks those lengths against
 * the bytes received and keeps a copy, and the response constructors parse that copy. Parsing
 * throws nothing of its own: a bad answer is marked malformed, and GetStatus then reports FAIL.
 */
#include "zelkoserver/storage/opal/opal_packet.h"

#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "zelkoserver/storage/opal/opal_pwd_hash.h"

namespace {

using Uid = uint8_t[8];

// The position of a row is its key: ObjectUid indexes this table with the OPAL_ object constants.
// A row inserted or moved here without the same change to those constants would address a
// different object on the drive.
const Uid kObjectUids[] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF},  // Session Manager
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},  // ThisSP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x01},  // Admin SP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x00, 0x00, 0x02},  // Locking SP
    {0x00, 0x00, 0x02, 0x05, 0x00, 0x01, 0x00, 0x01},  // Locking SP (Enterprise)
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x01},  // Anybody
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x06},  // SID
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0x00, 0x01},  // Admin1
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x01},  // User1
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x00, 0x02},  // User2
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 0xFF, 0x01},  // PSID
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x80, 0x01},  // BandMaster0 (Enterprise)
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x84, 0x01},  // EraseMaster (Enterprise)
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x01},  // Locking_GlobalRange
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x01},  // Locking_Range1
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x02},  // Locking_Range2
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x03},  // Locking_Range3
    {0x00, 0x00, 0x08, 0x02, 0x00, 0x03, 0x00, 0x04},  // Locking_Range4
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE0, 0x01},  // ACE Range1 Set RdLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE8, 0x01},  // ACE Range1 Set WrLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE0, 0x00},  // ACE GlobalRange Set RdLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xE8, 0x00},  // ACE GlobalRange Set WrLocked
    {0x00, 0x00, 0x00, 0x08, 0x00, 0x03, 0xF8, 0x01},  // ACE MBRControl Set DoneToDOR
    {0x00, 0x00, 0x08, 0x03, 0x00, 0x00, 0x00, 0x01},  // MBRControl
    {0x00, 0x00, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00},  // MBR
    {0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00},  // Authority table
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00},  // C_PIN table
    {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x01},  // LockingInfo row
    {0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00, 0x00},  // LockingInfo table
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x84, 0x02},  // C_PIN_MSID
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01},  // C_PIN_SID
    {0x00, 0x00, 0x00, 0x0B, 0x00, 0x01, 0x00, 0x01},  // C_PIN_Admin1
    {0x00, 0x00, 0x0C, 0x05, 0xFF, 0xFF, 0xFF, 0xFF},  // half-UID Authority_object_ref
    {0x00, 0x00, 0x04, 0x0E, 0xFF, 0xFF, 0xFF, 0xFF},  // half-UID boolean_ACE
    {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},  // all FF
};

// Indexed by the OPAL_ method constants through MethodUid, so the row order has to follow them
// just as in the object table.
const Uid kMethodUids[] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x01},  // Properties
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x02},  // StartSession
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x02},  // Revert
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x02, 0x03},  // Activate
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x06},  // Get (Enterprise)
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x07},  // Set (Enterprise)
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x08},  // Next
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0C},  // Authenticate (Enterprise)
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x0D},  // GetACL
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x10},  // GenKey
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x11},  // RevertSP
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x16},  // Get
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x17},  // Set
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x1C},  // Authenticate
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x06, 0x01},  // Random
    {0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x08, 0x03},  // Erase
};

// Header fields are big-endian on the wire, so the high byte goes first whatever the byte order of
// the host: 0x0102 becomes 01 02.
void put_be16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}
void put_be32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        // The shift runs 24, 16, 8, 0, so the session number 257 is written as 00 00 01 01.
        at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
}
uint32_t get_be32(const uint8_t* at) {
    // The upper bytes are widened to uint32_t before the shift, because a plain uint8_t would
    // promote to signed int and a byte of 0x80 or more would overflow it when shifted by 24.
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// The named value {name: value} with a one-byte integer name.
COpalNamePair* named(uint8_t name, const COpalData& value) {
    // The pair is allocated for a list: callers pass the pointer straight to Append, and the list
    // holds its items through smart pointers. A result that is not appended would leak.
    return new COpalNamePair(COpalDataAtom(name), value);
}

}  // namespace

const uint8_t (&ObjectUid(uint32_t key))[8] {
    // A key past the end of the table selects the all-FF row instead of reading outside the array,
    // so the returned reference is valid for any key.
    return kObjectUids[key < std::size(kObjectUids) ? key : OPAL_UID_HEXFF];
}

const uint8_t (&MethodUid(uint32_t key))[8] {
    // An unknown key falls back to the Properties method rather than reading past the table.
    return kMethodUids[key < std::size(kMethodUids) ? key : OPAL_PROPERTIES];
}

// ---- payload ----

uint64_t COpalCmdPayload::SerializedSize() const {
    // The 2 stands for the call token and the end-of-data token. This sum has to match what
    // Serialize writes, since BuildComPacket derives its length fields and pad from it.
    return 2 + invoking_uid.SerializedSize() + method_uid.SerializedSize() +
           parameters.SerializedSize() + method_status.SerializedSize();
}

uint64_t COpalCmdPayload::Serialize(uint8_t* buffer, uint64_t capacity) const {
    // Checking the whole size first means nothing is written when the payload does not fit, and 0
    // tells the caller so.
    if (SerializedSize() > capacity) {
        return 0;
    }
    uint64_t pos = 0;
    buffer[pos++] = call_token_;
    pos += invoking_uid.Serialize(buffer + pos, capacity - pos);
    pos += method_uid.Serialize(buffer + pos, capacity - pos);
    pos += parameters.Serialize(buffer + pos, capacity - pos);
    buffer[pos++] = end_of_data_token_;
    pos += method_status.Serialize(buffer + pos, capacity - pos);
    return pos;
}

// Only the call's target and arguments are reset; method_status and the tokens keep their values.
// The Prepare methods call this first so that a command prepared twice does not carry its old
// parameters along.
void COpalCmdPayload::Clear() {
    invoking_uid.Clear();
    method_uid.Clear();
    parameters.Clear();
}

// Reads a call in the order Serialize writes it and returns the number of bytes used, or 0 on
// failure. A failure partway leaves the members already parsed filled in, so the contents count
// only when the result is not 0.
uint64_t COpalCmdPayload::ParseNested(const uint8_t* bytes, uint64_t length, int depth) {
    if (length == 0 || bytes[0] != call_token_) {
        return 0;
    }
    Clear();
    uint64_t pos = 1;
    // The three parts follow one another without separators, so each one starts where the previous
    // one reported its end.
    for (COpalData* part : {static_cast<COpalData*>(&invoking_uid),
                            static_cast<COpalData*>(&method_uid),
                            static_cast<COpalData*>(&parameters)}) {
        const uint64_t used = part->ParseNested(bytes + pos, length - pos, depth);
        if (used == 0) {
            return 0;
        }
        pos += used;
    }
    // The EndOfData place is stepped over unread.
    if (pos + 1 >= length) {
        // Both the end-of-data byte and at least one byte of the status list must remain. With
        // length 10, pos 8 still passes, while pos 9 fails.
        return 0;
    }
    ++pos;
    const uint64_t used = method_status.ParseNested(bytes + pos, length - pos, depth);
    if (used == 0) {
        return 0;
    }
    return pos + used;
}

// ---- commands ----

COpalCommand::COpalCommand(uint32_t hsn_value, uint32_t tsn_value, uint16_t com_id_value)
    : com_id(com_id_value), hsn(hsn_value), tsn(tsn_value) {}

uint64_t COpalCommand::SerializePayload(uint8_t* buffer, uint64_t capacity) const {
    return payload.Serialize(buffer, capacity);
}

uint64_t COpalCommand::SerializePadding(uint8_t* buffer, uint64_t capacity) const {
    // pad_count is set by BuildComPacket, so this has a meaningful value only when called from
    // there. It is between 0 and 3.
    if (pad_count > capacity) {
        return 0;
    }
    std::memset(buffer, 0, pad_count);
    return pad_count;
}

uint64_t COpalCommand::PayloadSize() const {
    return payload.SerializedSize();
}

// Lays out ComPacket, Packet and SubPacket headers in one 56-byte block, then payload and pad. For
// a 70-byte payload, packet_length is 84, pad_count 2 and total_length 128; the length fields hold
// 108 at offset 16, 84 at 40 and 70 at 52. Each length counts only what follows its own header,
// and the one at 52 leaves out the pad.
uint64_t COpalCommand::BuildComPacket(uint8_t* buffer, uint64_t capacity) {
    const uint64_t payload_size = PayloadSize();
    // Adding 3 before the division rounds the 12-byte SubPacket header plus payload up to a
    // multiple of four.
    const uint64_t packet_length = (payload_size + 12 + 3) / 4 * 4;
    pad_count = static_cast<uint32_t>(packet_length - 12 - payload_size);
    total_length = static_cast<uint32_t>(packet_length + 44);
    // total_length and pad_count are already updated when this returns 0, so they show the size
    // that would have been needed.
    if (capacity < total_length) {
        return 0;
    }
    // Only the headers are cleared, which zeroes the fields not set below. Bytes after the packet
    // keep what the caller had there.
    std::memset(buffer, 0, 56);
    put_be16(buffer + 4, com_id);
    put_be32(buffer + 16, static_cast<uint32_t>(packet_length + 24));
    put_be32(buffer + 20, tsn);
    put_be32(buffer + 24, hsn);
    put_be32(buffer + 40, static_cast<uint32_t>(packet_length));
    put_be32(buffer + 52, static_cast<uint32_t>(payload_size));
    uint64_t pos = 56;
    pos += SerializePayload(buffer + pos, capacity - pos);
    pos += SerializePadding(buffer + pos, capacity - pos);
    return pos;
}

// Both session numbers are 0 in the packet header because no session exists yet; the host's
// proposed number travels as the first parameter instead.
CCmdStartSession::CCmdStartSession(uint16_t com_id_value) : COpalCommand(0, 0, com_id_value) {
    object_key = OPAL_SMUID;
    method_key = OPAL_STARTSESSION;
}

// Fills in the StartSession call: three positional parameters first, in fixed order (host session
// number, SP, write flag), then the optional named ones. Null or empty key text leaves out the
// challenge and is not an error.
int CCmdStartSession::Prepare(uint32_t session_hsn, uint32_t sp_key, uint32_t authority_key,
                              bool write, const char* key_text) {
    payload.Clear();
    payload.invoking_uid = COpalDataAtom(ObjectUid(object_key));
    payload.method_uid = COpalDataAtom(MethodUid(method_key));
    payload.parameters.Append(new COpalDataAtom(COpalDataAtom::FourByte(session_hsn)));
    payload.parameters.Append(new COpalDataAtom(ObjectUid(sp_key)));
    payload.parameters.Append(new COpalDataAtom(uint8_t{write ? uint8_t{1} : uint8_t{0}}));
    int result = 0;
    if (key_text != nullptr && key_text[0] != '\0') {
        uint8_t challenge[kOpalChallengeLength] = {};
        COpalPwdHash_Win32 hash;
        // The drive compares the result with the credential it holds, so changing the iteration
        // count, salt or challenge length would produce a challenge that drives set up with the
        // present values refuse.
        result = hash.Derive(reinterpret_cast<const uint8_t*>(key_text), std::strlen(key_text),
                             kOpalChallengeIterations, kOpalChallengeSalt,
                             sizeof(kOpalChallengeSalt), challenge, sizeof(challenge));
        if (result == 0) {
            COpalDataAtom value(challenge, sizeof(challenge));
            payload.parameters.Append(named(0, value));  // HostChallenge
            // The atom and the array below are separate stack copies of the challenge, so each is
            // wiped on its own. The array is wiped after a failed derivation too.
            OPENSSL_cleanse(value.data, sizeof(value.data));
        }
        OPENSSL_cleanse(challenge, sizeof(challenge));
    }
    // HostSigningAuthority
    payload.parameters.Append(named(3, COpalDataAtom(ObjectUid(authority_key))));
    // Any derivation error becomes -1. The payload is then complete except for the challenge, so
    // the caller must check this result before sending.
    return result == 0 ? 0 : -1;
}

CLockGlobalRange::CLockGlobalRange(uint32_t hsn_value, uint32_t tsn_value, uint16_t com_id_value)
    : COpalCommand(hsn_value, tsn_value, com_id_value) {
    object_key = OPAL_LOCKING_GLOBALRANGE;
    method_key = OPAL_SET;
}

// Builds the nested argument {1: [{7: read}, {8: write}]}; unlocking passes false twice, giving 0
// for both columns. The invoking UID already names the row, so no row selector is sent, and
// columns not listed are left as they are.
void CLockGlobalRange::Prepare(bool read_locked, bool write_locked) {
    payload.Clear();
    payload.invoking_uid = COpalDataAtom(ObjectUid(object_key));
    payload.method_uid = COpalDataAtom(MethodUid(method_key));
    COpalList values;
    values.Append(named(7, COpalDataAtom(uint8_t{read_locked})));   // ReadLocked
    values.Append(named(8, COpalDataAtom(uint8_t{write_locked})));  // WriteLocked
    payload.parameters.Append(named(1, values));                    // Values
}

CCmdEndSession::CCmdEndSession(uint32_t hsn_value, uint32_t tsn_value, uint16_t com_id_value)
    : COpalCommand(hsn_value, tsn_value, com_id_value) {}

// Ending a session is no method call: the payload is one token, without UIDs, parameters or status
// list, so the inherited payload member is not used.
uint64_t CCmdEndSession::SerializePayload(uint8_t* buffer, uint64_t capacity) const {
    if (capacity < 1) {
        return 0;
    }
    buffer[0] = end_of_session_token_;
    return 1;
}

// With a payload of 1 the packet has three pad bytes and total_length is 60, yet BuildComPacket
// returns 57 because this reports 0. The caller has to zero the buffer beforehand and send at
// least total_length bytes.
uint64_t CCmdEndSession::SerializePadding(uint8_t*, uint64_t) const {
    // The pad of the packet stays as the caller zero-filled it.
    return 0;
}

// Must agree with SerializePayload, as the header lengths are computed from this value.
uint64_t CCmdEndSession::PayloadSize() const {
    return 1;
}

// ---- responses ----

void COpalResponse::malformed(const char* what) {
    // Nothing here resets the flag, so once set, the response's GetStatus gives FAIL whatever
    // status was parsed.
    malformed_ = true;
    spdlog::error("Opal: malformed response from the drive: {}", what);
}

// Validates the lengths from the outside in and copies the packet into packet_. Returns the
// payload's offset on success and 0 on failure, in which case payload_length_ is 0.
uint64_t COpalResponse::Load(const uint8_t* buffer, uint64_t received) {
    packet_.clear();
    total_length_ = 0;
    payload_length_ = 0;
    if (received < kPayloadOffset) {
        malformed("shorter than its headers");
        return 0;
    }
    const uint64_t com_packet_length = get_be32(buffer + 16);
    // The lower bound guarantees room for the remaining headers, so the subtraction in the
    // SubPacket check below cannot wrap. The sum is taken in 64 bits, so a length near the 32-bit
    // maximum cannot wrap past the upper bound.
    if (com_packet_length < kPayloadOffset - kPacketOffset ||
        com_packet_length + kPacketOffset > received) {
        malformed("ComPacket length out of bounds");
        return 0;
    }
    total_length_ = com_packet_length + kPacketOffset;
    packet_.assign(buffer, buffer + total_length_);
    payload_length_ = get_be32(buffer + kSubPacketOffset + 8);
    if (payload_length_ > total_length_ - kPayloadOffset) {
        malformed("SubPacket past its packet");
        payload_length_ = 0;
        return 0;
    }
    return kPayloadOffset;
}

// The drive answers StartSession with a method call of its own, SyncSession, so the answer is
// parsed as a full call payload and not as a result list.
COpalSessionResp::COpalSessionResp(const uint8_t* buffer, uint64_t received) {
    if (Load(buffer, received) == 0) {
        return;
    }
    if (payload.Parse(packet_.data() + kPayloadOffset, payload_length_) == 0) {
        malformed("SyncSession payload unreadable");
    }
}

int32_t COpalSessionResp::GetStatus() const {
    return malformed_ ? opal_token::kStatusFail : payload.method_status.status;
}

// Turns the answer's parameters into integers by position. Gives nullopt for an atom type it
// cannot read, and 0 when there are fewer than two values or the first is not the host's session
// number, so an answer for another session is not taken up.
std::optional<uint32_t> COpalSessionResp::GetTsn(uint32_t session_hsn) const {
    std::vector<uint32_t> values;
    for (const auto& item : payload.parameters.items()) {
        uint32_t value = 0;
        if (const auto* atom = dynamic_cast<const COpalDataAtom*>(item.get())) {
            const uint16_t h = atom->header;
            // Rejects the byte-string and other headers from 0x89 to 0xA0, which have no integer
            // reading here.
            if (h >= 0x89 && h <= 0xA0) {
                spdlog::error("Unsupported ATOM type!!!");
                return std::nullopt;
            }
            uint32_t bytes = 0;
            if (h == 0x81 || h == 0xA1) {
                bytes = 1;
            } else if (h >= 0x82 && h <= 0x84) {
                bytes = h - 0x80;
            } else if (h == 0x88) {
                bytes = 4;  // the low 32 bits of the eight
            }
            for (uint32_t i = 0; i < bytes; ++i) {
                // Atom data is held with the lowest byte first, unlike the packet headers: header
                // 0x82 with data 01 01 gives 1 + 256 = 257.
                value |= uint32_t{atom->data[i]} << (8 * i);
            }
            if (h == 0xA1) {
                value = atom->data[0];
            }
        }
        // A parameter that is not an atom, or has a header not handled above, is still added as 0,
        // so later values keep their positions.
        values.push_back(value);
    }
    // SyncSession answers the host's session number, then the SP's.
    if (values.size() >= 2 && values[0] == session_hsn) {
        return values[1];
    }
    return 0;
}

// Reads an answer made of a result list, the end-of-data token and a status list. The position
// after the results comes from the parser's byte count, and the token is checked to be inside the
// payload before it is read.
COpalMethodResp::COpalMethodResp(const uint8_t* buffer, uint64_t received) {
    if (Load(buffer, received) == 0) {
        return;
    }
    const uint8_t* bytes = packet_.data() + kPayloadOffset;
    const uint64_t used = result.Parse(bytes, payload_length_);
    if (used == 0) {
        malformed("result list unreadable");
        return;
    }
    if (used < payload_length_ && bytes[used] == opal_token::kEndOfData) {
        if (method_status.Parse(bytes + used + 1, payload_length_ - used - 1) == 0) {
            malformed("status list unreadable");
        }
        return;
    }
    // No EndOfData after the results: the status stays FAIL.
    result.Clear();
}

int32_t COpalMethodResp::GetStatus() const {
    return malformed_ ? opal_token::kStatusFail : method_status.status;
}
