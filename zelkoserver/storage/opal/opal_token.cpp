/*
 * Converts between a tree of values and its token bytes. Writing is two-step: SerializedSize adds
 * up the tree, and Serialize compares that with the capacity before it writes. Reading descends
 * through ParseNested, where a composite looks at the next byte, creates a value of the matching
 * class, lets it consume its bytes and moves on by the count returned. A count of 0 means failure
 * and is passed up through the enclosing composites. Composites own their children, and copies go
 * through Clone, which recurses by way of the copy constructors.
 */
#include "zelkoserver/storage/opal/opal_token.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t kMediumBase = 0xD000;

bool is_short_header(uint16_t header) {
    return header >= 0x80 && header <= 0xBF;
}
bool is_medium_header(uint16_t header) {
    // 0xD000 to 0xD020: the upper end matches the 32 bytes an atom can hold, so a length taken
    // from such a header stays inside data.
    return header >= kMediumBase && header <= kMediumBase + 32;
}
bool is_unsigned_integer(uint16_t header) {
    return header >= 0x80 && header <= 0x8F;
}

// A new value of the class that `first` opens inside a list or named value.
std::unique_ptr<COpalData> value_for(uint8_t first) {
    // Any byte other than these two openers goes to an atom. A stray control token such as 0xF3 is
    // then refused by the atom's own parse, which makes the enclosing composite malformed.
    if (first == opal_token::kStartList) {
        return std::make_unique<COpalList>();
    }
    if (first == opal_token::kStartName) {
        return std::make_unique<COpalNamePair>();
    }
    return std::make_unique<COpalDataAtom>();
}

// True when `bytes` begin with `token` and a composite may still open at `depth`.
bool opens(const uint8_t* bytes, uint64_t length, uint8_t token, int depth) {
    // The outermost value has depth 0, so composites open at depths 0 to 15, which bounds the
    // recursion on hostile nesting.
    return length != 0 && bytes[0] == token && depth < opal_token::kMaxDepth;
}

}  // namespace

// ---- atoms ----

COpalDataAtom::COpalDataAtom(const uint8_t (&uid)[8]) : header(0xA8) {
    std::memcpy(data, uid, 8);
}

COpalDataAtom::COpalDataAtom(uint8_t value) : header(0x81) {
    data[0] = value;
}

COpalDataAtom::COpalDataAtom(const uint8_t* bytes, uint64_t length) {
    if (length == 0 || length > sizeof(data)) {
        return;
    }
    // A short header has four bits for the length: 8 bytes give 0xA8, while 20 bytes need the
    // medium form 0xD014.
    header = length <= 15 ? static_cast<uint16_t>(0xA0 + length)
                          : static_cast<uint16_t>(kMediumBase + length);
    std::memcpy(data, bytes, length);
}

COpalDataAtom COpalDataAtom::FourByte(uint32_t value) {
    COpalDataAtom atom;
    atom.header = 0x84;
    std::memcpy(atom.data, &value, sizeof(value));
    return atom;
}

uint64_t COpalDataAtom::data_length() const {
    if (is_short_header(header)) {
        return header & 0x0F;
    }
    if (is_medium_header(header)) {
        return header - kMediumBase;
    }
    return 0;
}

uint64_t COpalDataAtom::SerializedSize() const {
    if (header == 0) {
        return 0;
    }
    if (is_medium_header(header)) {
        return 2 + data_length();
    }
    // 63 travels as the single byte 3F, but 64 needs the header and takes two bytes, 81 40.
    if (header == 0x81 && data[0] < 64) {
        return 1;  // a tiny atom: the value is the whole encoding
    }
    return 1 + data_length();
}

uint64_t COpalDataAtom::Serialize(uint8_t* buffer, uint64_t capacity) const {
    const uint64_t size = SerializedSize();
    if (size == 0 || size > capacity) {
        return 0;
    }
    // Size 1 alone does not prove a tiny atom: an empty string, header 0xA0, also takes one byte,
    // and there the header itself must be written.
    if (size == 1 && header == 0x81) {
        buffer[0] = data[0];
        return 1;
    }
    const uint64_t n = data_length();
    uint64_t pos = 0;
    if (is_medium_header(header)) {
        // The medium header is two bytes on the wire, so 0xD014 goes out as D0 14; a short header
        // has just the low byte.
        buffer[pos++] = static_cast<uint8_t>(header >> 8);
    }
    buffer[pos++] = static_cast<uint8_t>(header & 0xFF);
    if (is_unsigned_integer(header) || (header >= 0x90 && header <= 0x9F)) {
        // Integers are kept in host order and travel most significant first.
        for (uint64_t i = 0; i < n; ++i) {
            // 0x1000 in a four-byte atom is held as 00 10 00 00 and goes out as 00 00 10 00.
            buffer[pos + i] = data[n - 1 - i];
        }
    } else {
        std::memcpy(buffer + pos, data, n);
    }
    return pos + n;
}

void COpalDataAtom::Clear() {
    header = 0;
    std::memset(data, 0, sizeof(data));
}

uint64_t COpalDataAtom::ParseNested(const uint8_t* bytes, uint64_t length, int) {
    Clear();
    if (length == 0) {
        return 0;
    }
    const uint8_t b = bytes[0];
    if (b <= 0x7F) {
        header = 0x81;
        data[0] = b;
        return 1;
    }
    if (b <= 0xAF) {
        const uint64_t n = b & 0x0F;
        // The length nibble is at most 15, so the sum cannot overflow, and this check must precede
        // the reads below.
        if (1 + n > length) {
            return 0;  // the atom runs past the input
        }
        header = b;
        if (b <= 0x8F) {
            // Integers wider than ten bytes keep no value.
            if (n <= 10) {
                for (uint64_t i = 0; i < n; ++i) {
                    // bytes[0] is the header, so bytes[n] is the least significant byte: 82 10 00
                    // stores 00 10, which atom_integer reads as 0x1000.
                    data[i] = bytes[n - i];
                }
            }
        } else if (b >= 0xA0) {
            std::memcpy(data, bytes + 1, n);
        }
        // 0x90 to 0x9F: a signed integer is stepped over, no value kept.
        return 1 + n;
    }
    if (b == 0xD0) {
        if (length < 2) {
            return 0;
        }
        const uint64_t n = bytes[1];
        if (2 + n > length) {
            return 0;
        }
        if (n <= sizeof(data)) {
            header = static_cast<uint16_t>(kMediumBase + n);
            std::memcpy(data, bytes + 2, n);
        }
        // Longer than an atom may hold: stepped over, nothing kept.
        return 2 + n;
    }
    // 0xB0 to 0xCF, other medium and long atoms, and control tokens where an
    // atom is expected: nothing this client reads.
    return 0;
}

// Shorter integers come out zero-extended because the unused bytes of data are zero; ParseNested
// clears them before each read for this reason.
uint64_t atom_integer(const COpalDataAtom& atom) {
    uint64_t value = 0;
    std::memcpy(&value, atom.data, sizeof(value));
    return value;
}

// ---- lists ----

COpalList::COpalList(const COpalList& other) : COpalData() {
    for (const auto& item : other.items_) {
        AppendCopy(*item);
    }
}

void COpalList::Append(COpalData* item) {
    // The item must come from new and have no other owner, since the list deletes it.
    items_.emplace_back(item);
}

void COpalList::AppendCopy(const COpalData& item) {
    if (auto copy = Clone(item)) {
        items_.push_back(std::move(copy));
    }
}

uint64_t COpalList::SerializedSize() const {
    uint64_t size = 2;
    for (const auto& item : items_) {
        size += item->SerializedSize();
    }
    return size;
}

uint64_t COpalList::Serialize(uint8_t* buffer, uint64_t capacity) const {
    // Checking the whole size first means the items below have room, and nothing is written when
    // the list does not fit. An item that then returns 0 is an empty one and adds no bytes.
    if (SerializedSize() > capacity) {
        return 0;
    }
    uint64_t pos = 0;
    buffer[pos++] = start_token_;
    for (const auto& item : items_) {
        pos += item->Serialize(buffer + pos, capacity - pos);
    }
    buffer[pos++] = end_token_;
    return pos;
}

void COpalList::Clear() {
    items_.clear();
}

// Items are added to those already held, so a list that is reused must be cleared first. After a
// malformed item the earlier ones stay, and the 0 returned is the sign not to use them.
uint64_t COpalList::ParseNested(const uint8_t* bytes, uint64_t length, int depth) {
    if (!opens(bytes, length, start_token_, depth)) {
        return 0;
    }
    uint64_t pos = 1;
    while (pos < length) {
        if (bytes[pos] == end_token_) {
            return pos + 1;
        }
        auto item = value_for(bytes[pos]);
        const uint64_t used = item->ParseNested(bytes + pos, length - pos, depth + 1);
        if (used == 0) {
            return 0;
        }
        items_.push_back(std::move(item));
        // used is at least 1 here, so each round advances and the loop ends.
        pos += used;
    }
    // The data ended without EndList: the items read so far stay.
    return pos;
}

// ---- named values ----

COpalNamePair::COpalNamePair(const COpalDataAtom& name, const COpalData& value)
    : name_(name), value_(Clone(value)) {}

COpalNamePair::COpalNamePair(const COpalNamePair& other)
    : COpalData(), name_(other.name_), value_(other.value_ ? Clone(*other.value_) : nullptr) {}

uint64_t COpalNamePair::SerializedSize() const {
    return 2 + name_.SerializedSize() + (value_ ? value_->SerializedSize() : 0);
}

uint64_t COpalNamePair::Serialize(uint8_t* buffer, uint64_t capacity) const {
    // Without a name the value is written bare, with no name tokens around it.
    if (name_.SerializedSize() == 0) {
        return value_ ? value_->Serialize(buffer, capacity) : 0;
    }
    if (SerializedSize() > capacity) {
        return 0;
    }
    uint64_t pos = 0;
    buffer[pos++] = start_token_;
    pos += name_.Serialize(buffer + pos, capacity - pos);
    if (value_) {
        pos += value_->Serialize(buffer + pos, capacity - pos);
    }
    buffer[pos++] = end_token_;
    return pos;
}

void COpalNamePair::Clear() {
    value_.reset();
    name_.Clear();
}

uint64_t COpalNamePair::ParseNested(const uint8_t* bytes, uint64_t length, int depth) {
    if (!opens(bytes, length, start_token_, depth)) {
        return 0;
    }
    uint64_t pos = 1;
    while (pos < length) {
        if (bytes[pos] == end_token_) {
            return pos + 1;
        }
        // Name and value are read into locals, so a malformed pair leaves the members as they
        // were.
        COpalDataAtom name;
        uint64_t used = name.ParseNested(bytes + pos, length - pos, depth + 1);
        // At least one byte must remain after the name, because value_for reads bytes[pos] next.
        if (used == 0 || pos + used >= length) {
            return 0;  // no name, or a name without a value
        }
        pos += used;
        auto value = value_for(bytes[pos]);
        used = value->ParseNested(bytes + pos, length - pos, depth + 1);
        if (used == 0) {
            return 0;
        }
        pos += used;
        // A second name and value before EndName replace the first.
        name_ = name;
        value_ = std::move(value);
    }
    return pos;
}

// ---- status lists ----

COpalMethodStatus::COpalMethodStatus() {
    AppendZeros();
}

void COpalMethodStatus::AppendZeros() {
    for (int i = 0; i < 3; ++i) {
        Append(new COpalDataAtom(uint8_t{0}));
    }
}

void COpalMethodStatus::Clear() {
    DeleteItems();
    AppendZeros();
}

uint64_t COpalMethodStatus::ParseNested(const uint8_t* bytes, uint64_t length, int depth) {
    // The three preset zeros must go first: the list parse appends, so a leftover zero at the
    // front would be taken as status 0, success, whatever the drive sent.
    DeleteItems();
    const uint64_t used = COpalList::ParseNested(bytes, length, depth);
    if (used == 0) {
        return 0;
    }
    // The status is the first item: an integer atom, normally a tiny one.
    const auto& list = items();
    const auto* first = list.empty() ? nullptr : dynamic_cast<const COpalDataAtom*>(list[0].get());
    // Widths of one to four bytes fit the 32-bit status; another header, or an empty list, counts
    // as FAIL. For F0 00 00 00 F1 the first atom has header 0x81 and value 0, so the status is 0
    // and used is 5.
    status = (first != nullptr && first->header >= 0x81 && first->header <= 0x84)
                 ? static_cast<int32_t>(atom_integer(*first))
                 : opal_token::kStatusFail;
    return used;
}

// ---- copies ----

std::unique_ptr<COpalData> Clone(const COpalData& value) {
    if (const auto* atom = dynamic_cast<const COpalDataAtom*>(&value)) {
        return std::make_unique<COpalDataAtom>(*atom);
    }
    if (const auto* list = dynamic_cast<const COpalList*>(&value)) {
        return std::make_unique<COpalList>(*list);
    }
    if (const auto* pair = dynamic_cast<const COpalNamePair*>(&value)) {
        return std::make_unique<COpalNamePair>(*pair);
    }
    // AppendCopy skips a null copy, while a named value built from one simply has no value.
    return nullptr;
}
