/*
 * Checks base64Encode and base64Decode against the RFC 4648 vectors and round-trips every byte
 * value. It also pins down how decoding ends early: it stops without error at the first character
 * outside the standard alphabet, keeps the bytes of complete groups, and turns a trailing group of
 * two characters into one byte.
 */
#include "service/base64.h"

#include <gtest/gtest.h>

#include "support/bytes.h"
namespace qarn {
namespace {

using test::bytesOf;

TEST(Base64, Rfc4648Vectors) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, coded] : vectors) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), coded);
        EXPECT_EQ(base64Decode(coded), bytesOf(plain));
    }
    // 0xFB 0xFF 0xBF splits into the 6-bit values 62, 63, 62, 63, the two characters that come
    // after the letters and digits.
    EXPECT_EQ(base64Encode({0xFB, 0xFF, 0xBF}), "+/+/");
    EXPECT_EQ(base64Decode("+/+/"), Bytes({0xFB, 0xFF, 0xBF}));
}

TEST(Base64, EveryByteValueRoundTrips) {
    Bytes all(256);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    const std::string coded = base64Encode(all);
    // 256 bytes are 85 groups of three plus one byte, so 86 groups of four characters: 344.
    EXPECT_EQ(coded.size(), 344u);
    EXPECT_EQ(base64Decode(coded), all);
}

TEST(Base64, DecodingStopsSilentlyOutsideTheAlphabet) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9v\nYmFy", "foo"},  // a line break ends the text
        {"Zm9vY", "foo"},       // a lone fifth character gives nothing
        {"Zm9vYm", "foob"},     // two characters give one byte
        {"Zh==", "f"},          // unused low bits are not tested
        {"=Zm9v", ""},         {" Zm9v", ""}, {"Zm9v-_", "foo"}, {"Zm9v=Zm9v", "foo"}, {"\xD0\x96Zm9v", ""},
    };
    for (const auto& [coded, plain] : cases) {
        SCOPED_TRACE(coded);
        EXPECT_EQ(base64Decode(coded), bytesOf(plain));
    }
}

}  // namespace
}  // namespace qarn
