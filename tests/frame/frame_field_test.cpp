/*
 * Checks FrameField, a piece of frame text read as hex numbers or bytes, and parseTlv, which
 * splits bytes into tag-length-value records. FrameField's conversions follow the same hex rules
 * as the codec helpers, and the parseTlv cases fix which truncated inputs fail and which records
 * are kept.
 */
#include "frame/frame_field.h"

#include <gtest/gtest.h>

namespace qarn {
namespace {

TEST(FrameField, ConvertsItsText) {
    FrameField field;
    EXPECT_EQ(field.str(), "");
    field.assign("6E00");
    // The text is little-endian, so "6E00" is 0x006E, while the 8-bit reading takes only the last
    // two digits, "00".
    EXPECT_EQ(field.toU16(), 0x6E);
    EXPECT_EQ(field.as<uint16_t>(), 0x6E);
    EXPECT_EQ(field.toU8(), 0x00);
    EXPECT_EQ(field.as<uint8_t>(), 0x00);
    EXPECT_EQ(field.toBytes(), (Bytes{0x6E, 0x00}));

    field.assign("78563412");
    EXPECT_EQ(field.as<uint32_t>(), 0x12345678u);

    field.assign(" 123 ");
    EXPECT_EQ(field.trimmed(), "123");
    // trimmed returns a copy; the stored text keeps its blanks.
    EXPECT_EQ(field.str(), " 123 ");
}

TEST(FrameField, ShortTextIsZeroButFullLengthNonDigitThrows) {
    const FrameField field("zz");
    // "zz" is too short for 16 or 32 bits, so those readings give 0, but exactly full length for 8
    // bits, so its non-digits throw.
    EXPECT_EQ(field.toU16(), 0);
    EXPECT_EQ(field.as<uint32_t>(), 0u);
    EXPECT_EQ(field.toBytes(), (Bytes{0x00}));
    try {
        field.toU8();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid hex character");
    }
    EXPECT_THROW(field.as<uint8_t>(), std::invalid_argument);
}

struct TlvCase {
    const char* name;
    Bytes input;
    bool ok;
    std::vector<Tlv> records;
};

TEST(ParseTlv, ReadsRecordsBackToBack) {
    // Each record is a 2-byte little-endian tag, a 2-byte little-endian length and that many value
    // bytes: "D307010001" is tag 0x07D3 (2003), length 1, value 0x01. Empty input fails, a tail
    // shorter than a header is ignored, a length past the end fails, and records read before a
    // failure stay in the output.
    const TlvCase cases[] = {
        {"empty", {}, false, {}},
        {"one record", hexToBytes("D307010001"), true, {{2003, 1, {0x01}}}},
        {"zero length then one",
         {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00, 0x07},
         true,
         {{1, 0, {}}, {2, 1, {0x07}}}},
        {"zero length at the end", {0x01, 0x00, 0x00, 0x00}, true, {{1, 0, {}}}},
        {"header without value", {0x01, 0x00, 0x05, 0x00}, false, {}},
        {"value cut short", {0x01, 0x00, 0x02, 0x00, 0xAA}, false, {}},
        {"short rest ignored", {0x01, 0x00, 0x01, 0x00, 0xAA, 0xBB, 0xCC}, true, {{1, 1, {0xAA}}}},
        {"only a short rest", {0x01, 0x02, 0x03}, true, {}},
        {"good record then cut one",
         {0x01, 0x00, 0x01, 0x00, 0xAA, 0x02, 0x00, 0x03, 0x00, 0xBB},
         false,
         {{1, 1, {0xAA}}}},
    };
    for (const auto& c : cases) {
        std::vector<Tlv> out{{9, 9, {9}}};  // stale content must be cleared
        EXPECT_EQ(parseTlv(c.input, out), c.ok) << c.name;
        ASSERT_EQ(out.size(), c.records.size()) << c.name;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].tag, c.records[i].tag) << c.name;
            EXPECT_EQ(out[i].length, c.records[i].length) << c.name;
            EXPECT_EQ(out[i].value, c.records[i].value) << c.name;
        }
    }
}

TEST(ParseTlv, AcceptsLongestValueAndReadsNested) {
    Bytes input{0x34, 0x12, 0xFF, 0xFF};
    input.resize(4 + 0xFFFF, 0x5A);
    std::vector<Tlv> out;
    ASSERT_TRUE(parseTlv(input, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].tag, 0x1234);
    EXPECT_EQ(out[0].length, 0xFFFF);
    EXPECT_EQ(out[0].value.size(), 0xFFFFu);

    // One value byte short of the 0xFFFF length leaves the record cut short, so parsing fails.
    input.pop_back();
    EXPECT_FALSE(parseTlv(input, out));

    // A record whose value is itself a TLV byte string.
    const Bytes nested = hexToBytes(
        "B004090001000000020001"
        "00AB");
    ASSERT_TRUE(parseTlv(nested, out));
    ASSERT_EQ(out.size(), 1u);
    std::vector<Tlv> inner;
    ASSERT_TRUE(parseTlv(out[0].value, inner));
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[0].tag, 1);
    EXPECT_EQ(inner[1].tag, 2);
    EXPECT_EQ(inner[1].value, (Bytes{0xAB}));
}

}  // namespace
}  // namespace qarn
