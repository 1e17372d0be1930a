#pragma once
// The method calls of the self-encrypting-drive client (StartSession, Set on
// the global locking range, the end of a session) in their ComPacket, Packet
// and SubPacket headers, and the drive's answers read back into a status and
// the SP session number.
//
// A command packet, all integers big-endian (L payload bytes, P = 12 + L
// rounded up to a multiple of 4; P + 44 bytes in all):
//   0 ComPacket: reserved(4) ComID(2) extension(2) outstanding(4) min transfer(4) Length = P + 24
//  20 Packet:    TSN(4) HSN(4) sequence(4) reserved(2) ack type(2) acknowledgement(4) Length = P
//  44 SubPacket: reserved(6) kind(2) Length = L
//  56 payload, then P - 12 - L zero pad bytes
//
// Answers are the drive's bytes: `COpalResponse::Load` refuses a ComPacket
// Length under 36 or past the bytes received and a SubPacket past its packet,
// and the payload is read only within its SubPacket. An answer that cannot be
// read is logged and keeps status FAIL (0x3F).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelkoserver/storage/opal/opal_token.h"

// Keys of the object and method UID tables.
enum OpalObjectUid : uint32_t {
    OPAL_SMUID = 0,
    OPAL_THISSP = 1,
    OPAL_ADMINSP = 2,
    OPAL_LOCKINGSP = 3,
    OPAL_ENTERPRISE_LOCKINGSP = 4,
    OPAL_ANYBODY = 5,
    OPAL_SID = 6,
    OPAL_ADMIN1 = 7,
    OPAL_USER1 = 8,
    OPAL_USER2 = 9,
    OPAL_PSID = 10,
    OPAL_ENTERPRISE_BANDMASTER0 = 11,
    OPAL_ENTERPRISE_ERASEMASTER = 12,
    OPAL_LOCKING_GLOBALRANGE = 13,
    OPAL_LOCKING_RANGE1 = 14,
    OPAL_LOCKING_RANGE2 = 15,
    OPAL_LOCKING_RANGE3 = 16,
    OPAL_LOCKING_RANGE4 = 17,
    OPAL_ACE_LOCKING_RANGE1_SET_RDLOCKED = 18,
    OPAL_ACE_LOCKING_RANGE1_SET_WRLOCKED = 19,
    OPAL_ACE_LOCKING_GLOBALRANGE_SET_RDLOCKED = 20,
    OPAL_ACE_LOCKING_GLOBALRANGE_SET_WRLOCKED = 21,
    OPAL_ACE_MBRCONTROL_SET_DONETODOR = 22,
    OPAL_MBRCONTROL = 23,
    OPAL_MBR = 24,
    OPAL_AUTHORITY_TABLE = 25,
    OPAL_C_PIN_TABLE = 26,
    OPAL_LOCKING_INFO_TABLE_ROW = 27,
    OPAL_LOCKING_INFO_TABLE = 28,
    OPAL_C_PIN_MSID = 29,
    OPAL_C_PIN_SID = 30,
    OPAL_C_PIN_ADMIN1 = 31,
    OPAL_HALF_UID_AUTHORITY_OBJ_REF = 32,
    OPAL_HALF_UID_BOOLEAN_ACE = 33,
    OPAL_UID_HEXFF = 34,
};

enum OpalMethodUid : uint32_t {
    OPAL_PROPERTIES = 0,
    OPAL_STARTSESSION = 1,
    OPAL_REVERT = 2,
    OPAL_ACTIVATE = 3,
    OPAL_EGET = 4,
    OPAL_ESET = 5,
    OPAL_NEXT = 6,
    OPAL_EAUTHENTICATE = 7,
    OPAL_GETACL = 8,
    OPAL_GENKEY = 9,
    OPAL_REVERTSP = 10,
    OPAL_GET = 11,
    OPAL_SET = 12,
    OPAL_AUTHENTICATE = 13,
    OPAL_RANDOM = 14,
    OPAL_ERASE = 15,
};

// The eight bytes of a key, wire order.
const uint8_t (&ObjectUid(uint32_t key))[8];
const uint8_t (&MethodUid(uint32_t key))[8];

// PBKDF2 parameters of the StartSession challenge. The salt is part of every
// drive's credential: a drive keyed through this client expects exactly these
// 20 bytes, so they never change.
inline constexpr uint32_t kOpalChallengeIterations = 75000;
inline constexpr uint8_t kOpalChallengeSalt[20] = {
    0x5A, 0x45, 0x4C, 0x4B, 0x4F, 0x2D, 0x53, 0x45, 0x44, 0x2D,
    0x55, 0x4E, 0x4C, 0x4F, 0x43, 0x4B, 0x2D, 0x30, 0x30, 0x31};
inline constexpr uint64_t kOpalChallengeLength = 32;

// Call, invoking UID, method UID, parameters, EndOfData, status list.
class COpalCmdPayload : public COpalData {
  public:
    uint64_t Serialize(uint8_t* buffer, uint64_t capacity) const override;
    uint64_t SerializedSize() const override;
    // Clears the UIDs and the parameters; the status list stays.
    void Clear() override;
    uint64_t ParseNested(const uint8_t* bytes, uint64_t length, int depth) override;

    COpalDataAtom invoking_uid;
    COpalDataAtom method_uid;
    COpalList parameters;
    COpalMethodStatus method_status;

  private:
    uint8_t call_token_ = opal_token::kCall;
    uint8_t end_of_data_token_ = opal_token::kEndOfData;
};

class COpalCommand {
  public:
    COpalCommand(uint32_t hsn, uint32_t tsn, uint16_t com_id);

    virtual uint64_t SerializePayload(uint8_t* buffer, uint64_t capacity) const;
    // Writes the pad count of zero bytes; answers that count (0 when they do not fit).
    virtual uint64_t SerializePadding(uint8_t* buffer, uint64_t capacity) const;
    virtual uint64_t PayloadSize() const;

    // Writes the whole packet; the bytes written, 0 when it does not fit.
    uint64_t BuildComPacket(uint8_t* buffer, uint64_t capacity);

    COpalCmdPayload payload;
    uint32_t pad_count = 0;
    uint32_t total_length = 0;
    uint16_t com_id;
    uint32_t hsn;
    uint32_t tsn;
    uint32_t object_key = OPAL_SMUID;
    uint32_t method_key = OPAL_STARTSESSION;

  protected:
    ~COpalCommand() = default;
};

class CCmdStartSession : public COpalCommand {
  public:
    explicit CCmdStartSession(uint16_t com_id);
    virtual ~CCmdStartSession() = default;
    // Fills the call. A non-empty key text adds the HostChallenge derived from
    // it; answers 0, or -1 when the derivation failed (the call must not be
    // sent then: a challenge of zeros would spend one of the drive's tries).
    int Prepare(uint32_t hsn, uint32_t sp_key, uint32_t authority_key, bool write,
                const char* key_text);
};

class CLockGlobalRange : public COpalCommand {
  public:
    CLockGlobalRange(uint32_t hsn, uint32_t tsn, uint16_t com_id);
    virtual ~CLockGlobalRange() = default;
    void Prepare(bool read_locked, bool write_locked);
};

class CCmdEndSession : public COpalCommand {
  public:
    CCmdEndSession(uint32_t hsn, uint32_t tsn, uint16_t com_id);
    virtual ~CCmdEndSession() = default;
    uint64_t SerializePayload(uint8_t* buffer, uint64_t capacity) const override;
    uint64_t SerializePadding(uint8_t* buffer, uint64_t capacity) const override;
    uint64_t PayloadSize() const override;

  private:
    uint8_t end_of_session_token_ = opal_token::kEndOfSession;
};

class COpalResponse {
  public:
    virtual ~COpalResponse() = default;
    // Copies the ComPacket out of the `received` bytes; the payload offset
    // (56), or 0 when the packet is malformed (logged).
    virtual uint64_t Load(const uint8_t* buffer, uint64_t received);
    virtual int32_t GetStatus() const = 0;

  protected:
    static constexpr uint64_t kPacketOffset = 20;
    static constexpr uint64_t kSubPacketOffset = 44;
    static constexpr uint64_t kPayloadOffset = 56;
    // Logs that the answer could not be read and marks it so.
    void malformed(const char* what);

    std::vector<uint8_t> packet_;
    uint64_t total_length_ = 0;
    uint64_t payload_length_ = 0;
    bool malformed_ = false;
};

// The Session Manager's SyncSession answer to StartSession.
class COpalSessionResp : public COpalResponse {
  public:
    COpalSessionResp(const uint8_t* buffer, uint64_t received);
    int32_t GetStatus() const override;
    // The SP session number: the second integer of the parameters when the
    // first is `hsn`, else 0. Empty when an integer atom of a width this
    // client does not read (header 0x89 to 0xA0) is met (logged
    // "Unsupported ATOM type!!!").
    std::optional<uint32_t> GetTsn(uint32_t hsn) const;

    COpalCmdPayload payload;
};

// The answer to a method call within a session: result list, status list.
class COpalMethodResp : public COpalResponse {
  public:
    COpalMethodResp(const uint8_t* buffer, uint64_t received);
    int32_t GetStatus() const override;

    COpalList result;
    COpalMethodStatus method_status;
};
