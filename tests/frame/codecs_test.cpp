/*
 * Checks the byte and text helpers the frame code is built on: CP866 to UTF-8, the 16-bit byte sum
 * and its hex form, hex writing and lenient reading, little-endian numbers read from hex, register
 * date and time text, trimming, SHA-256 and big-endian output. Each case fixes exact results,
 * above all where an input gives zero or empty and where it throws.
 */
#include "frame/codecs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/bytes.h"
namespace qarn {
namespace {

using test::bytesOf;

// Copies the bytes into a string one char per byte, so hex text returned as Bytes can be compared
// with a literal.
std::string textOf(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(Cp866ToUtf8, ConvertsAndShowsLinkControlBytes) {
    // The length is given explicitly so every byte of the literal is kept; the frame's
    // link-control bytes come out as printable signs rather than raw control characters.
    const std::string frame("\x02\x8A\x8A\x92\x1C\x03", 6);
    EXPECT_EQ(cp866ToUtf8(frame), "{ККТ#}");
    EXPECT_EQ(cp866ToUtf8(frame.data(), frame.size()), "{ККТ#}");
    EXPECT_EQ(cp866ToUtf8(""), "");
    // Box drawing (0xB0) takes three UTF-8 bytes; lower-case 0xE0 is "р".
    EXPECT_EQ(cp866ToUtf8("\xB0\xE0"), "\u2591р");
}

TEST(Cp866ToUtf8, KeepsNulBytes) {
    const std::string withNul("A\0B", 3);
    const std::string out = cp866ToUtf8(withNul);
    EXPECT_EQ(out, std::string("A\0B", 3));
    // A c_str copy stops at the first NUL, so the full result being longer proves the NUL survived
    // inside it.
    EXPECT_GT(out.size(), std::string(out.c_str()).size());
}

TEST(Checksum, SumsAndWritesLowByteFirst) {
    struct Case {
        Bytes bytes;
        uint16_t sum;
        std::string text;
    };
    // The sum wraps to 16 bits: 300 bytes of 0xFF add to 76500, which is 0x12AD4, leaving 0x2AD4;
    // the text puts the low byte first, so 0x0126 from "abc" is written "2601".
    const Case cases[] = {
        {{}, 0x0000, "0000"},           {bytesOf("abc"), 0x0126, "2601"}, {Bytes(300, 0xFF), 0x2AD4, "D42A"},
        {{0x34, 0x12}, 0x0046, "4600"}, {{0xFF}, 0x00FF, "FF00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(byteSum(c.bytes), c.sum);
        EXPECT_EQ(textOf(bccToHex(c.sum)), c.text);
    }
    EXPECT_EQ(textOf(bccToHex(0x1234)), "3412");
}

TEST(HexText, WritesUppercaseWithoutSeparators) {
    EXPECT_EQ(byteToHex(0x0A), "0A");
    EXPECT_EQ(byteToHex(0xFF), "FF");
    EXPECT_EQ(bytesToHex({0x01, 0xAB, 0xFF}), "01ABFF");
    EXPECT_EQ(bytesToHex({}), "");
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    const std::string hex = bytesToHex(all);
    EXPECT_EQ(hex.find_first_of("abcdef"), std::string::npos);
    EXPECT_EQ(hexToBytes(hex), all);
}

TEST(HexText, ReadsLeniently) {
    struct Case {
        std::string hex;
        Bytes bytes;
    };
    // Reading never throws: an odd last digit is dropped ("01aBf" gives two bytes, "7" none), and
    // any non-digit, even a byte above 0x7F, reads as zero.
    const Case cases[] = {
        {"01aBf", {0x01, 0xAB}},
        {"zz12", {0x00, 0x12}},
        {"ab", {0xAB}},
        {"AB", {0xAB}},
        {"7", {}},
        {"", {}},
        {"\xC0"
         "1",
         {0x01}},
    };
    for (const auto& c : cases) EXPECT_EQ(hexToBytes(c.hex), c.bytes) << c.hex;
    // isHexByteText is the strict check: only an even count of hex digits passes, so the empty
    // string is accepted while an odd length, a blank or any non-digit is not.
    for (const char* exact : {"", "00", "ab", "AB", "0123456789abcdefABCDEF"}) {
        EXPECT_TRUE(isHexByteText(exact)) << exact;
    }
    for (const char* guessed : {"7", "ABC", "XYZ1", "zz12", "0 ",
                                "\xC0"
                                "1"}) {
        EXPECT_FALSE(isHexByteText(guessed)) << guessed;
    }

    const std::string digits = "0123456789ABCDEFabcdef";
    for (size_t i = 0; i < digits.size(); ++i) {
        // The first 16 characters are 0-9 and A-F at their own value; lowercase a-f sit at indices
        // 16 to 21 and map back to 10 to 15 by subtracting 6.
        EXPECT_EQ(hexDigitValue(digits[i]), i < 16 ? i : i - 6);
    }
    for (char ch : std::string("gGz /:@`\x80\xFF")) EXPECT_EQ(hexDigitValue(ch), 0) << int(ch);

    EXPECT_EQ(hexToString("41004243"), std::string("A\0BC", 4));
}

TEST(HexTo, ReadsLittleEndianFieldNumbers) {
    struct Case16 {
        std::string hex;
        uint16_t value;
    };
    // The number takes the last two digits per byte of its width, low byte first: "12345678" keeps
    // "5678" and gives 0x7856, while text shorter than the width, like "12" or "123" for 16 bits,
    // gives 0.
    const Case16 cases16[] = {
        {"3412", 0x1234}, {"6E00", 0x006E},     {"0100", 1},          {"12", 0},
        {"123", 0},       {"00003412", 0x1234}, {"12345678", 0x7856}, {"0000", 0},
        {"zz", 0},        {"3412AB", 0xAB12},   {"ffff", 0xFFFF},
    };
    for (const auto& c : cases16) EXPECT_EQ(hexTo<uint16_t>(c.hex), c.value) << c.hex;

    EXPECT_EQ(hexTo<uint32_t>("78563412"), 0x12345678u);
    EXPECT_EQ(hexTo<uint32_t>("1234"), 0u);
    EXPECT_EQ(hexTo<uint8_t>("7F"), 0x7F);
    EXPECT_EQ(hexTo<uint8_t>("1234"), 0x34);
    EXPECT_EQ(hexTo<uint8_t>("G"), 0);
    EXPECT_EQ(hexTo<uint8_t>("7"), 0);
    EXPECT_EQ(hexTo<uint8_t>(""), 0);
}

TEST(HexTo, ThrowsOnNonDigitInFullLengthText) {
    // True only when the call throws std::invalid_argument with exactly this message; no
    // exception, or another message, counts as false.
    const auto throwsInvalidHex = [](auto read) {
        try {
            read();
        } catch (const std::invalid_argument& e) {
            return std::string(e.what()) == "Invalid hex character";
        }
        return false;
    };
    EXPECT_TRUE(throwsInvalidHex([] { return hexTo<uint8_t>("G0"); }));
    EXPECT_TRUE(throwsInvalidHex([] { return hexTo<uint16_t>("zzzz"); }));
    // Anywhere in the text, also in digits that the width would drop.
    EXPECT_TRUE(throwsInvalidHex([] { return hexTo<uint16_t>("X0003412"); }));
    EXPECT_TRUE(throwsInvalidHex([] { return hexTo<uint32_t>("7856341 "); }));
}

TEST(FormatKktDateTime, BuildsTimestampFromRegisterDigits) {
    struct Case {
        std::string date, time, text;
    };
    // Date is DDMMYY and time HHMM; a two-digit year of 70 or more becomes 19xx and a lower one
    // 20xx, fields are not range-checked, and a wrong length yields an empty string instead of
    // throwing.
    const Case cases[] = {
        {"311224", "1530", "2024-12-31 15:30:00"},
        {"010170", "0000", "1970-01-01 00:00:00"},
        {"010169", "2359", "2069-01-01 23:59:00"},
        {"991399", "2561", "1999-13-99 25:61:00"},
        {"31121A", "1530", "2001-12-31 15:30:00"},
        {"31122", "1530", ""},
        {"311224", "15300", ""},
        {"", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatKktDateTime(c.date, c.time), c.text) << c.date << " " << c.time;
}

// Badly formed pairs of the right length throw std::invalid_argument, and a sign in the year pair
// reports "Invalid year".
TEST(FormatKktDateTime, ThrowsOnBadPairs) {
    try {
        formatKktDateTime("3112-1", "1530");
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid year");
    }
    EXPECT_THROW(formatKktDateTime("3112AB", "1530"), std::invalid_argument);
    EXPECT_THROW(formatKktDateTime("311224", "15xx"), std::invalid_argument);
}

TEST(Trim, StripsBlanksFromBothEnds) {
    const std::pair<std::string, std::string> cases[] = {
        {"  ab c\t", "ab c"}, {" \t\n\r\f\v", ""}, {"", ""}, {"x", "x"}, {"\vx y\r\n", "x y"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out);
}

TEST(Sha256, MatchesKnownDigests) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    };
    for (const auto& [in, digest] : cases) {
        // sha256 writes 32 bytes through the output pointer, so the buffer is sized before the
        // call; digests are compared as uppercase hex.
        Bytes out(32);
        sha256(in.data(), in.size(), out.data());
        EXPECT_EQ(bytesToHex(out), digest);
    }
}

TEST(BigEndian, WritesMostSignificantFirst) {
    EXPECT_EQ(toBigEndianBytes<int>(300), (Bytes{0x00, 0x00, 0x01, 0x2C}));
    EXPECT_EQ(toBigEndianBytes<int>(-2), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(toBigEndianBytes<uint64_t>(1), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(toBigEndianBytes<uint64_t>(1706702400000ull),
              (Bytes{0x00, 0x00, 0x01, 0x8D, 0x5F, 0x63, 0xEA, 0x00}));
    EXPECT_EQ(byteSwap<uint32_t>(0x12345678u), 0x78563412u);
    EXPECT_EQ(byteSwap<uint64_t>(0x0102030405060708ull), 0x0807060504030201ull);
}

// Rebuilds a number from bytes most significant first, the inverse of toBigEndianBytes for up to 8
// bytes.
uint64_t fromBigEndian(const Bytes& b) {
    uint64_t v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
}

TEST(NowMsBytes, IsWholeSecondsOfWallClockInMilliseconds) {
    using namespace std::chrono;
    const auto secondsNow = [] {
        return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    };
    Bytes first, second;
    int64_t before = 0, after = 0;
    // Retry until both reads fall in one second, so they must be equal.
    do {
        before = secondsNow();
        first = nowMsBytes();
        second = nowMsBytes();
        after = secondsNow();
    } while (before != after);
    ASSERT_EQ(first.size(), 8u);
    EXPECT_EQ(first, second);
    // nowMsBytes carries whole seconds scaled to milliseconds, so a reading taken within second s
    // must equal s * 1000 as 8 big-endian bytes.
    EXPECT_EQ(fromBigEndian(first), static_cast<uint64_t>(before) * 1000);
}

}  // namespace
}  // namespace qarn
