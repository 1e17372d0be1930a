/*
 * Plays the drive's side of the TCG storage protocol. A send is journaled, its three nested
 * headers are checked, and its token payload is decoded into a method call that either opens a
 * session or sets the lock flags. The reply is encoded, wrapped in the same headers and parked
 * until a receive on the same ComID collects it. Start the session first: a Set counts only inside
 * an open write session that proved Admin1's PIN. The public entry points take the mutex, and the
 * private handlers rely on it being held already.
 */
#include "sim/host/opal_tper.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "sim/host/nvme_controller.h"

namespace sim::host {
namespace {

// ---- The token stream, as the drive reads and writes it. ----

constexpr uint8_t kTokStartList = 0xF0;
constexpr uint8_t kTokEndList = 0xF1;
constexpr uint8_t kTokStartName = 0xF2;
constexpr uint8_t kTokEndName = 0xF3;
constexpr uint8_t kTokCall = 0xF8;
constexpr uint8_t kTokEndOfData = 0xF9;
constexpr uint8_t kTokEndOfSession = 0xFA;
constexpr uint8_t kTokEmpty = 0xFF;
// Lists and names nested deeper than this make a call the drive refuses.
constexpr int kTperMaxDepth = 16;

// One value of a method's parameters: an integer, a byte string, a list of
// values, or a name and its value.
struct TperValue {
    // Tells which of the fields below carries the value; the others keep their defaults.
    enum Kind : uint8_t { Integer, Bytes, List, Name } kind = Integer;
    uint64_t integer = 0;
    std::vector<uint8_t> bytes;
    // List: its items; Name: the name, then the value.
    std::vector<TperValue> items;
};

// Reads token values from the bytes of a payload, never past its end.
class TperReader {
  public:
    // Keeps a view, not a copy, so the payload must outlive the reader.
    explicit TperReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    bool at_end() const { return at_ >= bytes_.size(); }
    // The next byte, without taking it; 0 at the end (no token is 0 where
    // this is asked).
    uint8_t peek() const { return at_end() ? 0 : bytes_[at_]; }
    // Consumes the next token only if it matches, so a caller can probe for an end token and go on
    // reading when it is absent. Empty tokens before it are skipped either way.
    bool take(uint8_t token) {
        skip_empty();
        if (peek() != token || at_end()) {
            return false;
        }
        ++at_;
        return true;
    }

    // One value: an atom, a list or a name. False when malformed.
    bool value(TperValue& out, int depth = 0) {
        // The outermost value has depth 0, so a value at depth 17 is refused. This bounds the
        // recursion however the payload is nested.
        skip_empty();
        if (at_end() || depth > kTperMaxDepth) {
            return false;
        }
        const uint8_t b = bytes_[at_];
        if (b == kTokStartList || b == kTokStartName) {
            ++at_;
            out.kind = b == kTokStartList ? TperValue::List : TperValue::Name;
            const uint8_t end = b == kTokStartList ? kTokEndList : kTokEndName;
            // A list with no end token cannot loop forever: at the end of the bytes take() fails,
            // then value() fails too. Items are appended, so `out` must start out empty.
            while (!take(end)) {
                TperValue item;
                if (!value(item, depth + 1)) {
                    return false;
                }
                out.items.push_back(std::move(item));
            }
            // A name must hold exactly two items. Later code indexes items[0] and items[1] of a
            // Name without checking, and depends on this.
            return out.kind == TperValue::List || out.items.size() == 2;
        }
        return atom(out);
    }

  private:
    void skip_empty() {
        while (!at_end() && bytes_[at_] == kTokEmpty) {
            ++at_;
        }
    }

    // The ranges of the first byte pick the atom's form, and with it where the length sits. The
    // caller has ruled out the end of the data, so the first byte can be read.
    bool atom(TperValue& out) {
        const uint8_t b = bytes_[at_];
        size_t header = 1;
        size_t length = 0;
        bool is_bytes = false;
        if (b < 0x80) {
            // Tiny atom: the value is in the byte.
            out.kind = TperValue::Integer;
            out.integer = b & 0x3F;
            ++at_;
            return true;
        }
        // Short atom: bit 0x20 marks a byte string and the low four bits give the length. 0xA8
        // opens an 8-byte string such as a UID; 0x82 0x10 0x01 is the integer 0x1001.
        if (b < 0xC0) {
            is_bytes = (b & 0x20) != 0;
            length = b & 0x0F;
        } else if (b < 0xE0) {
            // The second header byte must exist before it is read. The length has eleven bits,
            // three of them from the first byte: 0xD0 0x20 opens a 32-byte string, the size of the
            // PIN hash.
            if (bytes_.size() - at_ < 2) {
                return false;
            }
            header = 2;
            is_bytes = (b & 0x10) != 0;
            length = static_cast<size_t>(b & 0x07) << 8 | bytes_[at_ + 1];
        } else if (b < 0xE4) {
            // Long atom: the length takes the three bytes after the first, so four header bytes
            // must be present.
            if (bytes_.size() - at_ < 4) {
                return false;
            }
            header = 4;
            is_bytes = (b & 0x02) != 0;
            length = static_cast<size_t>(bytes_[at_ + 1]) << 16 |
                     static_cast<size_t>(bytes_[at_ + 2]) << 8 | bytes_[at_ + 3];
        } else {
            // A control token where a value belongs.
            return false;
        }
        // The header is known to fit by now, so the subtraction cannot wrap. Comparing what is
        // left with the length also avoids adding an untested length to the position.
        if (bytes_.size() - at_ - header < length) {
            return false;
        }
        const uint8_t* data = bytes_.data() + at_ + header;
        at_ += header + length;
        if (is_bytes) {
            out.kind = TperValue::Bytes;
            out.bytes.assign(data, data + length);
            return true;
        }
        // Integers wider than eight bytes name nothing this drive has.
        if (length > 8) {
            return false;
        }
        out.kind = TperValue::Integer;
        // An integer atom of length 0 skips the loop and reads as 0.
        out.integer = 0;
        for (size_t i = 0; i < length; ++i) {
            out.integer = out.integer << 8 | data[i];
        }
        return true;
    }

    std::span<const uint8_t> bytes_;
    size_t at_ = 0;
};

// Writes tokens in their shortest encoding.
class TperWriter {
  public:
    TperWriter& token(uint8_t t) {
        out.push_back(t);
        return *this;
    }
    // Values below 0x40 take one byte. Others get a short atom with as many big-endian bytes as
    // they need: 0x1001 needs two and becomes 82 10 01.
    TperWriter& integer(uint64_t v) {
        if (v < 0x40) {
            return token(static_cast<uint8_t>(v));
        }
        uint8_t n = 0;
        for (uint64_t rest = v; rest != 0; rest >>= 8) {
            ++n;
        }
        token(static_cast<uint8_t>(0x80 | n));
        for (int i = n - 1; i >= 0; --i) {
            token(static_cast<uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    // Strings under 16 bytes take a short atom, longer ones a medium atom. The medium length has
    // eleven bits, so `b` must not exceed 2047 bytes, or the size would spill into the type bits.
    // The UIDs written here are 8 bytes and start with 0xA8.
    TperWriter& bytes(std::span<const uint8_t> b) {
        if (b.size() < 16) {
            token(static_cast<uint8_t>(0xA0 | b.size()));
        } else {
            token(static_cast<uint8_t>(0xD0 | (b.size() >> 8)));
            token(static_cast<uint8_t>(b.size()));
        }
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
    // The method status list that closes a call or an answer.
    TperWriter& status(uint8_t code) {
        // Status 0x0C, for example, comes out as F0 0C 00 00 F1.
        return token(kTokStartList).integer(code).integer(0).integer(0).token(kTokEndList);
    }

    std::vector<uint8_t> out;
};

using TperUid = std::array<uint8_t, 8>;
constexpr TperUid kUidSessionManager = {0, 0, 0, 0, 0, 0, 0, 0xFF};
constexpr TperUid kUidStartSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x02};
constexpr TperUid kUidSyncSession = {0, 0, 0, 0, 0, 0, 0xFF, 0x03};
constexpr TperUid kUidLockingSp = {0, 0, 0x02, 0x05, 0, 0, 0, 0x02};
constexpr TperUid kUidAdmin1 = {0, 0, 0, 0x09, 0, 0x01, 0, 0x01};
constexpr TperUid kUidGlobalRange = {0, 0, 0x08, 0x02, 0, 0, 0, 0x01};
constexpr TperUid kUidSet = {0, 0, 0, 0x06, 0, 0, 0, 0x17};
// StartSession's optional parameters and the locking range's columns.
constexpr uint64_t kParamHostChallenge = 0;
constexpr uint64_t kParamHostSigningAuthority = 3;
constexpr uint64_t kParamValues = 1;
constexpr uint64_t kColumnReadLocked = 7;
constexpr uint64_t kColumnWriteLocked = 8;

// Kind and length are compared first, so a shorter string is never read past its end and an
// integer never matches.
bool tper_is_uid(const TperValue& v, const TperUid& uid) {
    return v.kind == TperValue::Bytes && v.bytes.size() == uid.size() &&
           std::equal(uid.begin(), uid.end(), v.bytes.begin());
}

// A method call: Call, invoking UID, method UID, the parameter list,
// EndOfData and the status list.
struct TperCall {
    TperValue object;
    TperValue method;
    TperValue parameters;
};

// The reads run left to right and stop at the first failure, so their order is the wire order. The
// kinds of object and method are left to tper_is_uid. The status list must be present, but its
// contents are not examined, nor are bytes after it.
std::optional<TperCall> tper_read_call(std::span<const uint8_t> payload) {
    TperReader reader(payload);
    TperCall call;
    if (!reader.take(kTokCall) || !reader.value(call.object) || !reader.value(call.method) ||
        !reader.value(call.parameters) || call.parameters.kind != TperValue::List ||
        !reader.take(kTokEndOfData)) {
        return std::nullopt;
    }
    TperValue status;
    if (!reader.value(status) || status.kind != TperValue::List) {
        return std::nullopt;
    }
    return call;
}

// The SyncSession call that answers StartSession: the HSN and TSN with
// status 0, no parameters otherwise.
std::vector<uint8_t> tper_sync_session(uint8_t status, uint32_t hsn, uint32_t tsn) {
    TperWriter w;
    w.token(kTokCall).bytes(kUidSessionManager).bytes(kUidSyncSession).token(kTokStartList);
    // The HSN goes first. With HSN 1 and TSN 0x1001 the parameter list is F0 01 82 10 01 F1; on a
    // refusal it is F0 F1.
    if (status == kOpalStatusSuccess) {
        w.integer(hsn).integer(tsn);
    }
    w.token(kTokEndList).token(kTokEndOfData).status(status);
    return w.out;
}

// A method's answer: an empty result list, EndOfData and the status.
std::vector<uint8_t> tper_method_answer(uint8_t status) {
    TperWriter w;
    w.token(kTokStartList).token(kTokEndList).token(kTokEndOfData).status(status);
    return w.out;
}

// Writes the low `width` bytes of `v`, highest first: 0x1000 with width 2 gives 10 00. Higher
// bytes are dropped.
void tper_put_be(uint8_t* at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
        at[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
    }
}
uint64_t tper_get_be(const uint8_t* at, int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) {
        v = v << 8 | at[i];
    }
    return v;
}

// The ComPacket, Packet and SubPacket headers around `payload`.
constexpr size_t kTperPayloadOffset = 56;
// Each length counts what follows its own field's header: 20 bytes of ComPacket, 24 of Packet, 12
// of SubPacket, 56 together. A 5-byte payload is padded to 8, so the packet has 64 bytes and the
// lengths are 44, 20 and 5.
std::vector<uint8_t> tper_com_packet(uint16_t com_id, uint32_t tsn, uint32_t hsn,
                                     const std::vector<uint8_t>& payload) {
    const size_t padded = (payload.size() + 3) / 4 * 4;
    std::vector<uint8_t> packet(kTperPayloadOffset + padded, 0);
    tper_put_be(packet.data() + 4, com_id, 2);
    tper_put_be(packet.data() + 16, packet.size() - 20, 4);
    tper_put_be(packet.data() + 20, tsn, 4);
    tper_put_be(packet.data() + 24, hsn, 4);
    tper_put_be(packet.data() + 40, packet.size() - 44, 4);
    // The SubPacket length leaves out the padding, so the reader can tell where the tokens end.
    tper_put_be(packet.data() + 52, payload.size(), 4);
    std::copy(payload.begin(), payload.end(), packet.begin() + kTperPayloadOffset);
    return packet;
}

// The drive's own copy of the challenge's parameters: a host that keys the
// drive must derive the same 32 bytes from the password.
constexpr uint8_t kTperPinSalt[20] = {0x5A, 0x45, 0x4C, 0x4B, 0x4F, 0x2D, 0x53,
                                      0x45, 0x44, 0x2D, 0x55, 0x4E, 0x4C, 0x4F,
                                      0x43, 0x4B, 0x2D, 0x30, 0x30, 0x31};
constexpr int kTperPinIterations = 75000;

}  // namespace

OpalTper::OpalTper(OpalTperConfig config) : config_(std::move(config)) {
    // Hashed when the drive is made, as a drive does when its PIN is set:
    // a session's answer then never waits for the derivation.
    const std::string& password = config_.admin1_password;
    // The output array's size sets the derived length, 32 bytes. A result other than 1 means the
    // derivation failed, and construction stops rather than leaving an all-zero PIN hash in use.
    if (PKCS5_PBKDF2_HMAC(password.empty() ? "" : password.data(),
                          static_cast<int>(password.size()), kTperPinSalt, sizeof kTperPinSalt,
                          kTperPinIterations, EVP_sha1(), static_cast<int>(admin1_pin_.size()),
                          admin1_pin_.data()) != 1) {
        throw std::runtime_error("the Admin1 PIN cannot be hashed");
    }
    // The drive keeps the hash only.
    OPENSSL_cleanse(config_.admin1_password.data(), config_.admin1_password.size());
    // Must come after the wipe: clearing first would set the size to 0 and leave nothing to
    // overwrite.
    config_.admin1_password.clear();
    power_on();
}

// Takes no lock itself: the constructor calls it before the object is shared, and power_cycle
// calls it with the mutex held. With locking disabled both flags come up clear.
void OpalTper::power_on() {
    const bool locked = config_.locking_enabled && config_.locked_at_power_on;
    read_locked_ = locked;
    write_locked_ = locked;
}

// Scripts, the journal and the TSN counter survive a power cycle, so a later session still gets a
// new number from the counter.
void OpalTper::power_cycle() {
    std::lock_guard lock(mutex_);
    session_.reset();
    answer_.reset();
    power_on();
}

// A ComID counts only while its SSC is enabled. The Enterprise one is accepted at this level, so
// packets on it are handled, but start_session serves only the Opal ComIDs.
bool OpalTper::is_session_com_id(uint16_t com_id) const {
    return (config_.opal_v2 && com_id == config_.opal_v2_com_id) ||
           (config_.opal_v1 && com_id == config_.opal_v1_com_id) ||
           (config_.enterprise && com_id == config_.enterprise_com_id);
}

// Builds a 48-byte header and appends one descriptor per feature. The default configuration gives
// 48 + 16 + 16 + 20 = 100 bytes. The lock flags are read through their atomics, since the caller
// already holds the mutex.
std::vector<uint8_t> OpalTper::discovery() const {
    std::vector<uint8_t> out(48, 0);
    tper_put_be(out.data() + 4, 1, 4);  // data structure revision
    auto feature = [&out](uint16_t code, uint8_t version, std::vector<uint8_t> body) {
        // The old size is where the descriptor starts. Take it before the resize, and fetch data()
        // again afterwards, because growing may move the buffer.
        const size_t at = out.size();
        out.resize(at + 4 + body.size(), 0);
        tper_put_be(out.data() + at, code, 2);
        out[at + 2] = static_cast<uint8_t>(version << 4);
        // The length is a single byte and excludes the 4-byte descriptor header, so a body may
        // have at most 255 bytes.
        out[at + 3] = static_cast<uint8_t>(body.size());
        std::copy(body.begin(), body.end(), out.begin() + static_cast<long>(at) + 4);
    };
    // TPer: synchronous protocol and streaming supported.
    std::vector<uint8_t> tper(12, 0);
    tper[0] = 0x11;
    feature(0x0001, 1, tper);
    std::vector<uint8_t> locking(12, 0);
    // Either flag alone is enough to report Locked. With the default configuration the byte is
    // 0x0F while locked and 0x0B once both flags are clear.
    const bool locked = config_.locking_enabled && (read_locked() || write_locked());
    locking[0] = static_cast<uint8_t>(0x01 | (config_.locking_enabled ? 0x02 : 0) |
                                      (locked ? 0x04 : 0) | 0x08 |
                                      (config_.mbr_enabled ? 0x10 : 0) |
                                      (config_.mbr_done ? 0x20 : 0));
    feature(0x0002, 1, locking);
    auto ssc = [&feature](uint16_t code, uint8_t version, uint16_t com_id, size_t length) {
        std::vector<uint8_t> body(length, 0);
        tper_put_be(body.data(), com_id, 2);
        tper_put_be(body.data() + 2, 1, 2);  // one ComID
        feature(code, version, body);
    };
    if (config_.enterprise) {
        ssc(0x0100, 1, config_.enterprise_com_id, 16);
    }
    if (config_.opal_v1) {
        ssc(0x0200, 1, config_.opal_v1_com_id, 12);
    }
    if (config_.opal_v2) {
        ssc(0x0203, 1, config_.opal_v2_com_id, 16);
    }
    // Written last, when the total is known. The field does not count its own four bytes: 100
    // bytes in all give 96.
    tper_put_be(out.data(), out.size() - 4, 4);
    return out;
}

NvmeStatus OpalTper::security_send(uint16_t com_id, std::span<const uint8_t> data) {
    std::lock_guard lock(mutex_);
    // Recorded before the ComID check, so refused sends appear in the journal as well.
    journal_.push_back({true, com_id, {data.begin(), data.end()}});
    if (!is_session_com_id(com_id)) {
        return NvmeStatus::InvalidField;
    }
    // A packet that is dropped still counts as a successful transfer; the host notices only when
    // its receive brings no new answer.
    handle_packet(com_id, data);
    return NvmeStatus::Success;
}

NvmeStatus OpalTper::security_receive(uint16_t com_id, std::span<uint8_t> data) {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> answer;
    // Discovery comes first and touches neither the waiting answer nor a scripted one, so a host
    // may run it in the middle of an exchange.
    if (com_id == kOpalDiscoveryComId) {
        answer = discovery();
    } else if (!is_session_com_id(com_id)) {
        // A refused receive is journaled without bytes, and the caller's buffer is left as it was.
        journal_.push_back({false, com_id, {}});
        return NvmeStatus::InvalidField;
    } else if (scripted_answer_) {
        answer = std::move(*scripted_answer_);
        // Moving out of an optional leaves it engaged, so it must be reset or the script would
        // apply again. The real answer is discarded too, otherwise the next receive would deliver
        // it late.
        scripted_answer_.reset();
        answer_.reset();
    } else if (answer_ && answer_->first == com_id) {
        // An answer for another ComID does not get here and stays waiting for its own receive.
        answer = std::move(answer_->second);
        answer_.reset();
    } else {
        // Nothing waiting: an empty ComPacket (no outstanding data).
        answer.assign(20, 0);
        tper_put_be(answer.data() + 4, com_id, 2);
    }
    // The whole buffer is zeroed, so the bytes beyond a short answer are defined. An answer longer
    // than the buffer is cut to fit, and its tail is not kept for a later receive.
    std::fill(data.begin(), data.end(), 0);
    const size_t n = std::min(answer.size(), data.size());
    std::copy_n(answer.begin(), n, data.begin());
    journal_.push_back({false, com_id, {data.begin(), data.begin() + static_cast<long>(n)}});
    return NvmeStatus::Success;
}

// A dropped packet leaves an earlier uncollected answer in place, while a handled one replaces it.
void OpalTper::handle_packet(uint16_t com_id, std::span<const uint8_t> packet) {
    // Headers the drive cannot read drop the packet: nothing is answered.
    if (packet.size() < kTperPayloadOffset ||
        tper_get_be(packet.data() + 4, 2) != com_id) {
        return;
    }
    const uint64_t com_length = tper_get_be(packet.data() + 16, 4);
    const uint64_t packet_length = tper_get_be(packet.data() + 40, 4);
    const uint64_t sub_length = tper_get_be(packet.data() + 52, 4);
    // Checked from the outside in: together these give sub_length <= packet.size() - 56, which
    // keeps the payload slice below in bounds. The size test above stops the subtraction from
    // wrapping, and the 64-bit sums cannot overflow from 32-bit fields.
    if (com_length > packet.size() - 20 || packet_length + 24 > com_length ||
        sub_length + 12 > packet_length) {
        return;
    }
    const auto tsn = static_cast<uint32_t>(tper_get_be(packet.data() + 20, 4));
    const auto hsn = static_cast<uint32_t>(tper_get_be(packet.data() + 24, 4));
    const std::vector<uint8_t> payload(packet.begin() + kTperPayloadOffset,
                                       packet.begin() + kTperPayloadOffset +
                                           static_cast<long>(sub_length));
    if (tsn == 0 && hsn == 0) {
        // The Session Manager.
        answer_ = {com_id, tper_com_packet(com_id, 0, 0, start_session(payload, com_id))};
        return;
    }
    // Within a session: packets of any other session are dropped.
    if (!session_ || session_->tsn != tsn || session_->hsn != hsn || session_->com_id != com_id) {
        return;
    }
    // Only a payload of exactly this one token closes the session. The token is echoed under the
    // old TSN and HSN, which the host still expects.
    if (payload.size() == 1 && payload[0] == kTokEndOfSession) {
        session_.reset();
        answer_ = {com_id, tper_com_packet(com_id, tsn, hsn, payload)};
        return;
    }
    // Whatever else arrives in a session is taken for a Set call. The session check above must
    // stay ahead of this, since set_global_range dereferences `session_`.
    answer_ = {com_id, tper_com_packet(com_id, tsn, hsn, set_global_range(payload))};
}

// Returns the answer's payload; handle_packet adds the headers. `session_` is assigned only at the
// very end, so a refused start leaves an open session running.
std::vector<uint8_t> OpalTper::start_session(const std::vector<uint8_t>& payload,
                                             uint16_t com_id) {
    const auto call = tper_read_call(payload);
    if (!call || !tper_is_uid(call->object, kUidSessionManager) ||
        !tper_is_uid(call->method, kUidStartSession)) {
        return tper_sync_session(kOpalStatusInvalidParameter, 0, 0);
    }
    // Used up only by a well-formed StartSession call. A scripted success does not force one: the
    // normal checks still follow.
    if (scripted_start_status_) {
        const uint8_t status = *scripted_start_status_;
        scripted_start_status_.reset();
        if (status != kOpalStatusSuccess) {
            return tper_sync_session(status, 0, 0);
        }
    }
    // HSN, SP, write, then named values.
    const auto& items = call->parameters.items;
    // HSN, SP and write flag are mandatory and positional. The SP's kind is not tested here
    // because tper_is_uid does it below.
    if (items.size() < 3 || items[0].kind != TperValue::Integer ||
        items[2].kind != TperValue::Integer) {
        return tper_sync_session(kOpalStatusInvalidParameter, 0, 0);
    }
    // Sessions run on the Opal Locking SP only, and only once it is active.
    const bool opal_com_id = (config_.opal_v2 && com_id == config_.opal_v2_com_id) ||
                             (config_.opal_v1 && com_id == config_.opal_v1_com_id);
    if (!opal_com_id || !config_.locking_enabled || !tper_is_uid(items[1], kUidLockingSp)) {
        return tper_sync_session(kOpalStatusInvalidParameter, 0, 0);
    }
    const TperValue* challenge = nullptr;
    const TperValue* authority = nullptr;
    // Named values may come in either order. If one is repeated the last counts, and unknown
    // numbers are ignored. The pointers refer into `call`, which lives until the return.
    for (size_t i = 3; i < items.size(); ++i) {
        const auto& named = items[i];
        if (named.kind != TperValue::Name || named.items[0].kind != TperValue::Integer) {
            return tper_sync_session(kOpalStatusInvalidParameter, 0, 0);
        }
        if (named.items[0].integer == kParamHostChallenge) {
            challenge = &named.items[1];
        } else if (named.items[0].integer == kParamHostSigningAuthority) {
            authority = &named.items[1];
        }
    }
    // Admin1 proves itself with its PIN; no other authority has one here.
    bool admin1 = false;
    // Without an authority the session opens unauthenticated, even if a challenge was sent; a Set
    // in it is then answered NOT_AUTHORIZED.
    if (authority != nullptr) {
        // The length test must precede the comparison, which reads the full 32 bytes from both
        // sides. CRYPTO_memcmp takes the same time wherever the bytes differ.
        admin1 = tper_is_uid(*authority, kUidAdmin1) && challenge != nullptr &&
                 challenge->kind == TperValue::Bytes &&
                 challenge->bytes.size() == admin1_pin_.size() &&
                 CRYPTO_memcmp(challenge->bytes.data(), admin1_pin_.data(),
                               admin1_pin_.size()) == 0;
        if (!admin1) {
            return tper_sync_session(kOpalStatusNotAuthorized, 0, 0);
        }
    }
    // The counter advances even when a scripted TSN replaces its value: if the first session is
    // scripted, the second gets 0x1002. Refused starts return earlier and use up neither.
    uint32_t tsn = next_tsn_++;
    if (scripted_tsn_) {
        tsn = *scripted_tsn_;
        scripted_tsn_.reset();
    }
    const auto hsn = static_cast<uint32_t>(items[0].integer);
    session_ = Session{tsn, hsn, com_id, items[2].integer != 0, admin1};
    return tper_sync_session(kOpalStatusSuccess, hsn, tsn);
}

// Needs an open session and the mutex held. Parameters are checked in full before either flag
// changes.
std::vector<uint8_t> OpalTper::set_global_range(const std::vector<uint8_t>& payload) {
    const auto call = tper_read_call(payload);
    if (!call) {
        return tper_method_answer(kOpalStatusInvalidParameter);
    }
    if (scripted_set_status_) {
        const uint8_t status = *scripted_set_status_;
        scripted_set_status_.reset();
        if (status != kOpalStatusSuccess) {
            return tper_method_answer(status);
        }
    }
    if (!tper_is_uid(call->object, kUidGlobalRange) || !tper_is_uid(call->method, kUidSet)) {
        return tper_method_answer(kOpalStatusInvalidParameter);
    }
    // Both are needed: a read-only session is refused even with the right PIN.
    if (!session_->write || !session_->admin1) {
        return tper_method_answer(kOpalStatusNotAuthorized);
    }
    // One parameter: Values = [ReadLocked = b, WriteLocked = b].
    const auto& items = call->parameters.items;
    // The tests rely on short-circuit order: the count comes before items[0], and the Name kind
    // before its two inner items.
    if (items.size() != 1 || items[0].kind != TperValue::Name ||
        items[0].items[0].kind != TperValue::Integer ||
        items[0].items[0].integer != kParamValues || items[0].items[1].kind != TperValue::List) {
        return tper_method_answer(kOpalStatusInvalidParameter);
    }
    // Held back until the whole list has passed. With ReadLocked = 0 and WriteLocked = 2 the
    // second column is refused, and the first has not unlocked anything.
    std::optional<bool> read;
    std::optional<bool> write;
    for (const auto& column : items[0].items[1].items) {
        if (column.kind != TperValue::Name || column.items[0].kind != TperValue::Integer ||
            column.items[1].kind != TperValue::Integer || column.items[1].integer > 1) {
            return tper_method_answer(kOpalStatusInvalidParameter);
        }
        if (column.items[0].integer == kColumnReadLocked) {
            read = column.items[1].integer != 0;
        } else if (column.items[0].integer == kColumnWriteLocked) {
            write = column.items[1].integer != 0;
        } else {
            return tper_method_answer(kOpalStatusInvalidParameter);
        }
    }
    // A column left out keeps its present state, so an empty list succeeds and changes nothing.
    // The flags are stored one after the other, so a concurrent reader may see the first change
    // without the second.
    if (read) {
        read_locked_ = *read;
    }
    if (write) {
        write_locked_ = *write;
    }
    return tper_method_answer(kOpalStatusSuccess);
}

// A second script for the same call replaces one not yet used. StartSession and Set have separate
// slots, so both can be armed together.
void OpalTper::script_status(OpalMethodCall call, uint8_t status) {
    std::lock_guard lock(mutex_);
    (call == OpalMethodCall::StartSession ? scripted_start_status_ : scripted_set_status_) =
        status;
}

void OpalTper::script_tsn(uint32_t tsn) {
    std::lock_guard lock(mutex_);
    // Stays armed through refused starts until a session actually opens.
    scripted_tsn_ = tsn;
}

void OpalTper::script_answer(std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // Sent as raw bytes with no headers added, so a test must supply the whole ComPacket,
    // malformed or not.
    scripted_answer_ = std::move(bytes);
}

// Returns a copy made under the lock, so the caller can examine it while transfers continue.
std::vector<OpalTransfer> OpalTper::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

void OpalTper::clear_journal() {
    std::lock_guard lock(mutex_);
    journal_.clear();
}

bool OpalTper::session_open() const {
    std::lock_guard lock(mutex_);
    return session_.has_value();
}

}  // namespace sim::host
