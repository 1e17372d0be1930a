#pragma once
// The self-encrypting-drive client of one NVMe member drive: TCG Level 0
// Discovery (is the drive an Opal or Enterprise drive, is its locking
// enabled and locked, which base ComID does it talk on) and the unlock of
// its global locking range (StartSession on the Locking SP as Admin1 with
// the challenge derived from the drive's key, Set ReadLocked and WriteLocked
// to false on Locking_GlobalRange, end of session).
//
// One object serves one operation of one thread: construct, `Discovery0`,
// `IsLocked`, then `UnlockGlobalRange` when locked, destroy. Inside the
// unlock the session runs Closed -> Started (StartSession answered with
// status 0) -> Set sent -> Closed (EndSession, sent whenever the session was
// started, also when the Set failed). Every method call is one IF-SEND of
// the 4096-byte buffer, a 50 ms pause and one IF-RECV; the client never
// polls for outstanding data.
//
// Answers are 0, a Win32 error of the transport, or:
//   1380 (ERROR_LOGON_NOT_GRANTED)  the drive refused the session, or its
//                                   SP session number could not be read
//   1359 (ERROR_INTERNAL_ERROR)     the drive refused the Set
//   -1                              the challenge could not be derived
//                                   (nothing was sent)
// `LastStatus` keeps the method status of the last answer read (FAIL until
// one is read). Neither the key nor the challenge is logged or kept.
#include <cstdint>
#include <memory>

#include "zelkoserver/platform/zelko_handle.h"
#include "zelkoserver/storage/opal/opal_invoker.h"

// The feature data kept from Level 0 Discovery, each as the raw bytes behind
// its descriptor's four-byte header, in wire order.
struct OpalLevel0Info {
    uint8_t tper[12];         // 0x0001
    uint8_t locking[12];      // 0x0002: byte 0 bit 1 LockingEnabled, bit 2 Locked
    uint8_t geometry[28];     // 0x0003
    uint8_t enterprise[16];   // 0x0100: base ComID first
    uint8_t single_user[12];  // 0x0201
    uint8_t opal_v1[4];       // 0x0200: base ComID, number of ComIDs
    uint8_t opal_v2[16];      // 0x0203: base ComID first
    uint8_t datastore[12];    // 0x0202
};

inline constexpr uint32_t kOpalDiscoverySize = 2048;
inline constexpr int kOpalErrorLogonNotGranted = 1380;
inline constexpr int kOpalErrorInternal = 1359;
inline constexpr int kOpalErrorNoChallenge = -1;

class CZelkoOpalDevice {
  public:
    // `unused` is kept for the callers' sake (they pass 10); the client has
    // no use for it.
    CZelkoOpalDevice(const std::shared_ptr<ZelkoHandle>& handle, uint32_t instance_id, int unused);
    virtual ~CZelkoOpalDevice();
    CZelkoOpalDevice(const CZelkoOpalDevice&) = delete;
    CZelkoOpalDevice& operator=(const CZelkoOpalDevice&) = delete;

    // 0, or the transport's error.
    int Discovery0();
    // Reads a received discovery answer into `Level0Info` and `ssc_code`:
    // the descriptors from byte 48 on, while they lie inside the parameter
    // length (the first four bytes, big-endian); a descriptor of length 0
    // ends the walk, and no copy reaches past its descriptor, the parameter
    // data or the buffer.
    void TakeDiscovery(const uint8_t (&data)[kOpalDiscoverySize]);
    // Locking enabled and locked on a drive with an Opal or Enterprise SSC.
    bool IsLocked() const;
    // The base ComID of the SSC found; 0 without one.
    uint16_t GetBaseComId() const;
    // StartSession on `sp_key` as Admin1 with the challenge of `key_text`
    // (none for null or empty text). 0 when the answer was read: a refusal
    // shows in `LastStatus`, and `tsn` is written only when it is 0.
    int StartSession(uint32_t& tsn, uint32_t hsn, uint32_t sp_key, bool write,
                     const char* key_text);
    void EndSession(uint32_t hsn, uint32_t tsn);
    int UnlockGlobalRange(const char* key_text);

    int32_t LastStatus;
    OpalLevel0Info Level0Info;
    // 0, or the highest of 0x0100, 0x0200 and 0x0203 found.
    uint16_t ssc_code = 0;

  private:
    // Sends the whole of `buffer_` (the packet at its start), pauses, and
    // receives into it; 0 or the transport's error.
    int exchange();

    uint32_t instance_id_;
    std::unique_ptr<COpalInvoker> invoker_;
    uint8_t buffer_[4096];
};

inline constexpr uint32_t kOpalHostSessionNumber = 257;
