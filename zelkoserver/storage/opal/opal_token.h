#pragma once
// The value layer of the self-encrypting-drive client: atoms, lists and named
// values of the TCG storage token stream, written to and read from a byte
// buffer.
//
// Reading takes bytes that the drive sent and so never trusts them: every
// read stays inside the given length, an atom never keeps more than 32 data
// bytes, and nesting stops at kMaxDepth levels. `Parse` answers the number of
// bytes consumed and 0 when the first byte is not the value's opening token or
// the bytes are malformed (a length past the input, a first byte that opens no
// atom, nesting too deep); a composite with a malformed item is malformed.
#include <cstdint>
#include <memory>
#include <vector>

namespace opal_token {
inline constexpr uint8_t kStartList = 0xF0;
inline constexpr uint8_t kEndList = 0xF1;
inline constexpr uint8_t kStartName = 0xF2;
inline constexpr uint8_t kEndName = 0xF3;
inline constexpr uint8_t kCall = 0xF8;
inline constexpr uint8_t kEndOfData = 0xF9;
inline constexpr uint8_t kEndOfSession = 0xFA;
// Lists and named values nested deeper than this are malformed.
inline constexpr int kMaxDepth = 16;
// Method status codes.
inline constexpr int kStatusSuccess = 0;
inline constexpr int kStatusFail = 0x3F;
}  // namespace opal_token

class COpalData {
  public:
    virtual ~COpalData() = default;
    // Writes the encoding at `buffer`; the bytes written, 0 when it does not
    // fit in `capacity` (then nothing is written).
    virtual uint64_t Serialize(uint8_t* buffer, uint64_t capacity) const = 0;
    // Reads one value of this class from `bytes`; see the file comment.
    uint64_t Parse(const uint8_t* bytes, uint64_t length) { return ParseNested(bytes, length, 0); }
    virtual uint64_t SerializedSize() const = 0;
    virtual void Clear() = 0;
    // `Parse` for a value nested `depth` composites deep.
    virtual uint64_t ParseNested(const uint8_t* bytes, uint64_t length, int depth) = 0;
};

class COpalDataAtom : public COpalData {
  public:
    COpalDataAtom() = default;
    // A UID atom (header 0xA8) of the eight bytes in wire order.
    explicit COpalDataAtom(const uint8_t (&uid)[8]);
    // A one-byte unsigned integer (header 0x81).
    explicit COpalDataAtom(uint8_t value);
    // A byte string of 1 to 32 bytes; any other length leaves the atom empty.
    COpalDataAtom(const uint8_t* bytes, uint64_t length);
    COpalDataAtom(const COpalDataAtom&) = default;
    COpalDataAtom& operator=(const COpalDataAtom&) = default;

    // A four-byte unsigned integer (header 0x84).
    static COpalDataAtom FourByte(uint32_t value);

    uint64_t Serialize(uint8_t* buffer, uint64_t capacity) const override;
    uint64_t SerializedSize() const override;
    void Clear() override;
    uint64_t ParseNested(const uint8_t* bytes, uint64_t length, int depth) override;

    // The header as on the wire (0xD000 plus the length for a medium atom); 0 empty.
    uint16_t header = 0;
    // Integers in host (little-endian) order, strings and UIDs in wire order.
    uint8_t data[32] = {};

  private:
    // Data bytes the header announces.
    uint64_t data_length() const;
};

class COpalList : public COpalData {
  public:
    COpalList() = default;
    COpalList(const COpalList& other);  // deep
    COpalList& operator=(const COpalList&) = delete;

    // Takes ownership of `item`.
    void Append(COpalData* item);
    // Appends a deep copy; the caller keeps `item`.
    void AppendCopy(const COpalData& item);

    uint64_t Serialize(uint8_t* buffer, uint64_t capacity) const override;
    uint64_t SerializedSize() const override;
    void Clear() override;
    uint64_t ParseNested(const uint8_t* bytes, uint64_t length, int depth) override;

    const std::vector<std::unique_ptr<COpalData>>& items() const { return items_; }

  protected:
    // Deletes the items only (Clear of a subclass may refill them).
    void DeleteItems() { items_.clear(); }

  private:
    uint8_t start_token_ = opal_token::kStartList;
    uint8_t end_token_ = opal_token::kEndList;
    std::vector<std::unique_ptr<COpalData>> items_;
};

class COpalNamePair : public COpalData {
  public:
    COpalNamePair() = default;
    // Keeps a copy of `name` and a deep copy of `value`.
    COpalNamePair(const COpalDataAtom& name, const COpalData& value);
    COpalNamePair(const COpalNamePair& other);
    COpalNamePair& operator=(const COpalNamePair&) = delete;

    uint64_t Serialize(uint8_t* buffer, uint64_t capacity) const override;
    uint64_t SerializedSize() const override;
    void Clear() override;
    uint64_t ParseNested(const uint8_t* bytes, uint64_t length, int depth) override;

    const COpalDataAtom& name() const { return name_; }
    const COpalData* value() const { return value_.get(); }

  private:
    uint8_t start_token_ = opal_token::kStartName;
    uint8_t end_token_ = opal_token::kEndName;
    COpalDataAtom name_;
    std::unique_ptr<COpalData> value_;
};

// The status list that closes every method call and response.
class COpalMethodStatus : public COpalList {
  public:
    // Three integer zeros; status FAIL until a response is read into it.
    COpalMethodStatus();

    uint64_t ParseNested(const uint8_t* bytes, uint64_t length, int depth) override;
    // Back to the three zeros; the status keeps its value.
    void Clear() override;

    int32_t status = opal_token::kStatusFail;

  private:
    void AppendZeros();
};

// A deep copy of the same class (atom, list, named value); a status list is
// copied as a plain list. Null for any other class.
std::unique_ptr<COpalData> Clone(const COpalData& value);

// The unsigned integer an atom holds (its first eight data bytes, host order).
uint64_t atom_integer(const COpalDataAtom& atom);
