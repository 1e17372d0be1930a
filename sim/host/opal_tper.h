#pragma once
// The trusted peripheral (TPer) of a simulated self-encrypting NVMe drive:
// what it answers to Security Send and Security Receive of security
// protocol 1 (the TCG storage protocol), and the locking state that the
// controller's reads and writes consult.
//
// What is modelled, and nothing more:
//   - Level 0 Discovery (Security Receive, ComID 1): the TPer feature, the
//     Locking feature (LockingSupported, LockingEnabled, Locked, MBREnabled,
//     MBRDone) and the SSC features the configuration names (Opal V2.00,
//     Opal V1.00, Enterprise) with their base ComIDs.
//   - Sessions on an Opal base ComID: the Session Manager's StartSession on
//     the Locking SP, answered in SyncSession form with a new TSN when the
//     HostChallenge equals Admin1's PIN, else with status NOT_AUTHORIZED (and
//     INVALID_PARAMETER for an SP the drive does not have); within the
//     session, Set of ReadLocked / WriteLocked on Locking_GlobalRange (the one
//     range the drive has); the EndOfSession token closes it. One session at a
//     time: a new StartSession replaces an open one. Enterprise mode and MBR
//     shadowing go no further than their discovery descriptors.
//   - Admin1's PIN: the configured password hashed by the drive itself
//     (PBKDF2-HMAC-SHA1 from libcrypto, the drive's own salt and count) when
//     the drive is made; only the hash is kept.
//   - Power-on: with locking enabled and `locked_at_power_on`, the global
//     range comes up read- and write-locked, and so it does again at every
//     `power_cycle`.
// A method call travels as one Security Send; its answer waits for the next
// Security Receive on the same ComID, which takes it (a receive with nothing
// waiting gets an empty ComPacket). The TPer has its own token coder: it
// shares no code with the host's client.
//
// Faults on purpose: a scripted method status for the next StartSession or
// Set, a scripted TSN for the next session, a scripted raw answer for the
// next receive on a session ComID. NVMe-level failures of single requests
// are the controller's fault rules (opcode 0x81 / 0x82). Every transfer of
// protocol 1 is kept in a journal (direction, ComID, bytes) for tests.
//
// Locking: `mutex_` guards the sessions, scripts, answer and journal; the
// two lock flags are atomics so that reads and writes check them without it.
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::host {

enum class NvmeStatus : uint16_t;

struct OpalTperConfig {
    // Admin1's password in the Locking SP.
    std::string admin1_password;
    // The SSCs advertised, each with its base ComID.
    bool opal_v2 = true;
    bool opal_v1 = false;
    bool enterprise = false;
    uint16_t opal_v2_com_id = 0x1000;
    uint16_t opal_v1_com_id = 0x0FF0;
    uint16_t enterprise_com_id = 0x07FE;
    // The Locking feature: the Locking SP is active and the global range
    // locks at power-on.
    bool locking_enabled = true;
    bool locked_at_power_on = true;
    bool mbr_enabled = false;
    bool mbr_done = false;
};

// TCG method status codes the TPer answers.
inline constexpr uint8_t kOpalStatusSuccess = 0x00;
inline constexpr uint8_t kOpalStatusNotAuthorized = 0x01;
inline constexpr uint8_t kOpalStatusInvalidParameter = 0x0C;
inline constexpr uint8_t kOpalStatusFail = 0x3F;
// Level 0 Discovery's ComID.
inline constexpr uint16_t kOpalDiscoveryComId = 0x0001;

// The method calls a status can be scripted for.
enum class OpalMethodCall : uint8_t { StartSession, Set };

// One Security Send or Receive of protocol 1.
struct OpalTransfer {
    bool send;
    uint16_t com_id;
    // Sent: the bytes of the transfer; received: the bytes answered.
    std::vector<uint8_t> data;
};

class OpalTper {
  public:
    // Throws std::runtime_error when the PIN cannot be hashed.
    explicit OpalTper(OpalTperConfig config);

    // Security protocol 1 with `com_id` as the protocol-specific field.
    NvmeStatus security_send(uint16_t com_id, std::span<const uint8_t> data);
    NvmeStatus security_receive(uint16_t com_id, std::span<uint8_t> data);

    // Whether reads and writes of the namespaces are refused now.
    bool read_locked() const { return read_locked_.load(); }
    bool write_locked() const { return write_locked_.load(); }

    // Power lost and back: open sessions and waiting answers go, and the
    // global range locks again as at power-on.
    void power_cycle();

    // Faults: each takes effect once.
    void script_status(OpalMethodCall call, uint8_t status);
    void script_tsn(uint32_t tsn);
    void script_answer(std::vector<uint8_t> bytes);

    std::vector<OpalTransfer> journal() const;
    void clear_journal();
    bool session_open() const;

  private:
    struct Session {
        uint32_t tsn;
        uint32_t hsn;
        uint16_t com_id;
        bool write;
        bool admin1;
    };

    bool is_session_com_id(uint16_t com_id) const;
    // Handles one ComPacket sent on `com_id` (mutex_ held); leaves the answer
    // in `answer_`, or none when the packet is dropped.
    void handle_packet(uint16_t com_id, std::span<const uint8_t> packet);
    std::vector<uint8_t> start_session(const std::vector<uint8_t>& payload, uint16_t com_id);
    std::vector<uint8_t> set_global_range(const std::vector<uint8_t>& payload);
    std::vector<uint8_t> discovery() const;
    void power_on();
    OpalTperConfig config_;
    std::array<uint8_t, 32> admin1_pin_{};
    std::atomic<bool> read_locked_{false};
    std::atomic<bool> write_locked_{false};

    mutable std::mutex mutex_;
    std::optional<Session> session_;
    uint32_t next_tsn_ = 0x1001;
    // The answer waiting for a receive, with the ComID it belongs to.
    std::optional<std::pair<uint16_t, std::vector<uint8_t>>> answer_;
    std::optional<uint8_t> scripted_start_status_;
    std::optional<uint8_t> scripted_set_status_;
    std::optional<uint32_t> scripted_tsn_;
    std::optional<std::vector<uint8_t>> scripted_answer_;
    std::vector<OpalTransfer> journal_;
};

}  // namespace sim::host
