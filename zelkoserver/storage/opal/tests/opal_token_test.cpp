/*
 * Tests the token layer below the packets: how atoms, lists, name pairs and status lists are
 * written to bytes and read back. Serialize and Parse both answer a byte count, and 0 stands for a
 * refusal, so the tests compare counts as well as contents. Writing is checked through encoded(),
 * and reading through Parse followed by atom_integer on the items. Malformed input and nesting
 * depth get their own table, and the last test checks that copies are independent.
 */
#include "zelkoserver/storage/opal/opal_token.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "opal_test_bytes.h"

namespace {

using opal_test::bytes;
using opal_test::encoded;
using opal_test::hex;

// counting(3) is 01 02 03. Neighbouring bytes differ, so a shifted or swapped copy shows up in the
// comparison.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(i + 1);
    }
    return out;
}

TEST(OpalToken, AtomsEncodeAsTheStandardWritesThem) {
    const std::vector<uint8_t> s32 = counting(32), s15 = counting(15), s16 = counting(16);
    const uint8_t uid[8] = {0, 0, 2, 5, 0, 0, 0, 2};
    // The shortest form that fits is expected: a value up to 63 is its own byte, 64 needs a length
    // header (81 40), and FourByte keeps four bytes whatever the value. Byte strings use A0 plus
    // the length up to 15 and D0 with a length byte from 16 to 32. A string of 0 or 33 bytes
    // encodes to nothing.
    const struct {
        const char* name;
        COpalDataAtom atom;
        std::string expected;
    } cases[] = {
        {"0", COpalDataAtom(uint8_t{0}), "00"},
        {"1", COpalDataAtom(uint8_t{1}), "01"},
        {"3", COpalDataAtom(uint8_t{3}), "03"},
        {"7", COpalDataAtom(uint8_t{7}), "07"},
        {"8", COpalDataAtom(uint8_t{8}), "08"},
        {"64 is no tiny atom", COpalDataAtom(uint8_t{64}), "81 40"},
        {"four-byte 257", COpalDataAtom::FourByte(257), "84 00 00 01 01"},
        {"uid", COpalDataAtom(uid), "A8 00 00 02 05 00 00 00 02"},
        {"15-byte string", COpalDataAtom(s15.data(), 15), "AF " + hex(s15)},
        {"16-byte string", COpalDataAtom(s16.data(), 16), "D0 10 " + hex(s16)},
        {"32-byte string", COpalDataAtom(s32.data(), 32), "D0 20 " + hex(s32)},
        {"0-byte string", COpalDataAtom(s32.data(), 0), ""},
        {"33-byte string", COpalDataAtom(counting(33).data(), 33), ""},
        {"empty", COpalDataAtom(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoded(c.atom), c.expected) << c.name;
        // encoded() gives Serialize eight spare bytes, so a size that is slightly too small would
        // pass the line above and is caught here.
        EXPECT_EQ(c.atom.SerializedSize(), bytes(c.expected).size()) << c.name;
    }
}

TEST(OpalToken, CompositesEncodeAndRefuseAShortBuffer) {
    COpalMethodStatus status;
    // A new status list already holds three zeros to send, while its status member says 0x3F until
    // Parse has read a list.
    EXPECT_EQ(encoded(status), "F0 00 00 00 F1");
    EXPECT_EQ(status.status, 0x3F);

    COpalList values;
    // The list takes over the pointers given to Append, so nothing here deletes them.
    values.Append(new COpalNamePair(COpalDataAtom(uint8_t{7}), COpalDataAtom(uint8_t{0})));
    values.Append(new COpalNamePair(COpalDataAtom(uint8_t{8}), COpalDataAtom(uint8_t{0})));
    EXPECT_EQ(encoded(values), "F0 F2 07 00 F3 F2 08 00 F3 F1");
    // A name that encodes to nothing leaves the value alone.
    EXPECT_EQ(encoded(COpalNamePair(COpalDataAtom(), COpalDataAtom(uint8_t{5}))), "05");

    uint8_t buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    // The list takes 10 bytes and is offered 9; the atom below takes 5 and is offered 4. A refusal
    // has to come before the first byte is written.
    EXPECT_EQ(values.Serialize(buffer, values.SerializedSize() - 1), 0u);
    EXPECT_EQ(COpalDataAtom::FourByte(1).Serialize(buffer, 4), 0u);
    EXPECT_EQ(buffer[0], 0xEE);  // nothing written
}

TEST(OpalToken, ReadingValuesBack) {
    COpalMethodStatus status;
    auto ok = bytes("F0 00 00 00 F1");
    EXPECT_EQ(status.Parse(ok.data(), ok.size()), 5u);
    EXPECT_EQ(status.status, 0);
    auto refused = bytes("F0 12 00 00 F1");
    EXPECT_EQ(status.Parse(refused.data(), refused.size()), 5u);
    EXPECT_EQ(status.status, 0x12);

    COpalList list;
    auto empty = bytes("F0 F1");
    EXPECT_EQ(list.Parse(empty.data(), empty.size()), 2u);
    EXPECT_TRUE(list.items().empty());

    COpalNamePair pair;
    auto named = bytes("F2 07 00 F3");
    EXPECT_EQ(pair.Parse(named.data(), named.size()), 4u);
    EXPECT_EQ(atom_integer(pair.name()), 7u);
    // A pair's value may be a list as well as an atom, so the cast is asserted before the next
    // line dereferences it.
    ASSERT_NE(dynamic_cast<const COpalDataAtom*>(pair.value()), nullptr);
    EXPECT_EQ(atom_integer(*dynamic_cast<const COpalDataAtom*>(pair.value())), 0u);

    // Without EndList the items read so far stay.
    COpalList open;
    auto unterminated = bytes("F0 01 84 00 00 10 02");
    // A missing end token is tolerated, unlike a cut-off atom, which makes the whole list read as
    // 0 bytes in the malformed table.
    EXPECT_EQ(open.Parse(unterminated.data(), unterminated.size()), unterminated.size());
    ASSERT_EQ(open.items().size(), 2u);
    EXPECT_EQ(atom_integer(*dynamic_cast<const COpalDataAtom*>(open.items()[1].get())), 0x1002u);

    // A first byte that is not the opening token reads nothing.
    EXPECT_EQ(list.Parse(named.data(), named.size()), 0u);
    EXPECT_EQ(pair.Parse(empty.data(), empty.size()), 0u);
}

TEST(OpalToken, AtomReaderTable) {
    // The header is kept in a common form: the tiny atom 3F comes back as 0x81, and a medium atom
    // keeps both header bytes, as in 0xD002. Integers are big-endian, so 12 34 is 0x1234, but byte
    // strings are taken lowest byte first, so 41 42 is 0x4241.
    const struct {
        const char* wire;
        uint64_t consumed;
        uint16_t header;
        uint64_t value;
    } cases[] = {
        {"3F", 1, 0x81, 0x3F},
        {"82 12 34", 3, 0x82, 0x1234},
        {"88 00 00 00 01 00 00 00 02", 9, 0x88, 0x100000002},
        {"92 FF FE", 3, 0x92, 0},  // signed: stepped over
        {"A2 41 42", 3, 0xA2, 0x4241},
        {"D0 02 41 42", 4, 0xD002, 0x4241},
    };
    for (const auto& c : cases) {
        auto wire = bytes(c.wire);
        COpalDataAtom atom;
        EXPECT_EQ(atom.Parse(wire.data(), wire.size()), c.consumed) << c.wire;
        EXPECT_EQ(atom.header, c.header) << c.wire;
        EXPECT_EQ(atom_integer(atom), c.value) << c.wire;
    }
}

// Drive answers are never trusted: a malformed value reads as nothing (0),
// and no read goes past the given bytes (the sanitizer build checks that:
// every case's bytes sit in a vector of exactly their size).
TEST(OpalToken, MalformedInputReadsAsNothing) {
    // These inputs mark the nesting limit: 16 levels parse in full, 16 + 16 = 32 bytes, and a 17th
    // makes the whole parse answer 0.
    std::vector<uint8_t> deep(4000, opal_token::kStartList);
    std::vector<uint8_t> deep_enough(16, opal_token::kStartList);
    deep_enough.insert(deep_enough.end(), 16, opal_token::kEndList);
    std::vector<uint8_t> too_deep(17, opal_token::kStartList);
    too_deep.insert(too_deep.end(), 17, opal_token::kEndList);
    const struct {
        const char* name;
        std::vector<uint8_t> wire;
        uint64_t consumed;
    } cases[] = {
        {"truncated integer", bytes("F0 84 00 01 F1"), 0},
        {"truncated at the end", bytes("F0 84 00 01"), 0},
        {"truncated medium header", bytes("F0 D0"), 0},
        {"truncated medium atom", bytes("F0 D0 05 01 02"), 0},
        {"unknown first byte B0", bytes("F0 B0 F1"), 0},
        {"long atom E2", bytes("F0 E2 00 00 01 00 F1"), 0},
        {"medium D1", bytes("F0 D1 02 00 00 F1"), 0},
        {"EndName in a list", bytes("F0 F3 F1"), 0},
        {"name without value", bytes("F0 F2 01"), 0},
        {"4000 nested lists", deep, 0},
        {"16 nested lists", deep_enough, 32},
        {"17 nested lists", too_deep, 0},
    };
    for (const auto& c : cases) {
        COpalList list;
        EXPECT_EQ(list.Parse(c.wire.data(), c.wire.size()), c.consumed) << c.name;
    }
}

TEST(OpalToken, AMediumAtomOverThirtyTwoBytesIsSteppedOver) {
    // The list is 1 + 2 + 200 + 1 + 1 = 205 bytes long. The oversized atom is not an error, and an
    // empty atom stands in its place, so the 7 behind it is still item 1 and positions in an
    // answer hold.
    std::vector<uint8_t> wire = {opal_token::kStartList, 0xD0, 200};
    wire.resize(wire.size() + 200, 0x55);
    wire.push_back(0x07);
    wire.push_back(opal_token::kEndList);
    COpalList list;
    ASSERT_EQ(list.Parse(wire.data(), wire.size()), wire.size());
    ASSERT_EQ(list.items().size(), 2u);
    const auto* skipped = dynamic_cast<const COpalDataAtom*>(list.items()[0].get());
    ASSERT_NE(skipped, nullptr);
    EXPECT_EQ(skipped->header, 0);  // nothing kept
    EXPECT_EQ(atom_integer(*dynamic_cast<const COpalDataAtom*>(list.items()[1].get())), 7u);
}

TEST(OpalToken, ClonesAreDeepAndAStatusListClonesAsAList) {
    COpalList inner;
    inner.Append(new COpalDataAtom(uint8_t{9}));
    COpalList outer;
    // AppendCopy and the pair below each take their own copy of inner, which is why F0 09 F1
    // appears twice in the expected bytes.
    outer.AppendCopy(inner);
    outer.Append(new COpalNamePair(COpalDataAtom(uint8_t{1}), inner));
    inner.Clear();  // the copies do not share its items
    EXPECT_EQ(encoded(outer), "F0 F0 09 F1 F2 01 F0 09 F1 F3 F1");
    auto copy = Clone(outer);
    ASSERT_TRUE(copy);
    EXPECT_EQ(encoded(*copy), encoded(outer));

    COpalMethodStatus status;
    auto wire = bytes("F0 05 00 00 F1");
    status.Parse(wire.data(), wire.size());
    auto status_copy = Clone(status);
    // The clone sends the same bytes but is a plain list without a status member, so the status
    // has to be taken from the original object.
    EXPECT_EQ(dynamic_cast<COpalMethodStatus*>(status_copy.get()), nullptr);
    EXPECT_EQ(encoded(*status_copy), "F0 05 00 00 F1");
    // Clearing a status list puts the three zeros back and keeps the status.
    status.Clear();
    EXPECT_EQ(encoded(status), "F0 00 00 00 F1");
    EXPECT_EQ(status.status, 5);
}

}  // namespace
