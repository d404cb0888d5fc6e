/*
 * Tests the payload helpers on their own, with no device involved: building the hexadecimal
 * payload sent for encryption, wrapping an encryption result into a container, reading the decrypt
 * field back out of a container, and unwrapping a decrypted reply. Expected bytes are built by
 * hand with the small helpers below, and each result is compared byte for byte. `tlv` gives every
 * nested record the same layout: a two-byte little-endian tag, a two-byte little-endian length,
 * then the value.
 */
#include "driver/crypto_payload.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "frame/codecs.h"
#include "support/bytes.h"

namespace qarn {
namespace {

using test::concat;

const Bytes kEpochMs{0x00, 0x00, 0x01, 0x8D, 0x5F, 0x63, 0xEA, 0x00};
const Bytes kAbc{0x61, 0x62, 0x63};

Bytes slice(const Bytes& b, size_t from, size_t to) {
    return Bytes(b.begin() + from, b.begin() + to);
}

// For example, tlv(2122, {0x01}) gives 4A 08 01 00 01.
Bytes tlv(uint16_t tag, const Bytes& value) {
    const size_t n = value.size();
    return concat({{static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(n),
                    static_cast<uint8_t>(n >> 8)},
                   value});
}

// The expected digest is computed with the same sha256 the code under test uses, so a wrong digest
// position shows up, but a wrong digest routine does not.
Bytes digestOf(const Bytes& b) {
    Bytes d(32);
    sha256(b.data(), b.size(), d.data());
    return d;
}

// The TRUSTED framed block written out by hand: 01 00 | ms | length (BE) | data | zeros to 269.
Bytes framed(const Bytes& data, const Bytes& lengthField) {
    Bytes block = concat({{0x01, 0x00}, kEpochMs, lengthField, data});
    // Data of 255 bytes already fills the 269 bytes (2 + 8 + 4 + 255), so no padding is added; 256
    // bytes gives a 270-byte block.
    if (block.size() < 269) block.resize(269, 0x00);
    return block;
}

// A refused payload fails the calling test here and yields empty bytes, so later comparisons fail
// instead of reading an empty optional.
Bytes payloadBytes(const Bytes& data, CryptoProtocol type) {
    const std::optional<std::string> hex = buildEncryptPayload(data, type, kEpochMs);
    EXPECT_TRUE(hex.has_value());
    return hex ? hexToBytes(*hex) : Bytes{};
}

// std::tm counts years from 1900 and months from zero, so these fields give a fixed local time,
// which makes the prefix deterministic. The second check shows that empty data still yields a
// 12-byte payload.
TEST(EncryptPayload, ControlledFieldAtGivenTime) {
    std::tm t{};
    t.tm_year = 125;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 14;
    t.tm_min = 5;
    EXPECT_EQ(timePrefix(t) + *buildEncryptPayload(kAbc, CryptoProtocol::Controlled),
              "1903070E05D30701000148080B0014B4070015B40300616263");
    EXPECT_EQ(*buildEncryptPayload({}, CryptoProtocol::Controlled), "4808080014B4040015B40000");
}

TEST(EncryptPayload, TrustedFramedBlockSizes) {
    struct Case {
        size_t n;
        size_t block;
    };
    for (const Case c : {Case{3, 269}, Case{255, 269}, Case{256, 270}}) {
        SCOPED_TRACE(c.n);
        Bytes data(c.n);
        for (size_t i = 0; i < c.n; ++i) data[i] = static_cast<uint8_t>(i + 1);
        const Bytes tree = payloadBytes(data, CryptoProtocol::Trusted);
        // The 48 bytes are a 12-byte head, then a 4-byte record head and the 32-byte digest after
        // the block. For kAbc this gives 269 + 48 = 317.
        ASSERT_EQ(tree.size(), c.block + 48);
        const Bytes block = slice(tree, 12, 12 + c.block);
        EXPECT_EQ(block, framed(data, toBigEndianBytes<uint32_t>(static_cast<uint32_t>(c.n))));
        EXPECT_EQ(slice(tree, 12 + c.block, tree.size()),
                  concat({{0x21, 0xB4, 0x20, 0x00}, digestOf(block)}));
    }
    const Bytes tree = payloadBytes(kAbc, CryptoProtocol::Trusted);
    EXPECT_EQ(tree.size(), 317u);
    EXPECT_EQ(slice(tree, 0, 12),
              Bytes({0x48, 0x08, 0x39, 0x01, 0x1E, 0xB4, 0x35, 0x01, 0x1F, 0xB4, 0x0D, 0x01}));
}

TEST(EncryptPayload, OtherProtocolValueBuildsTrustedTreeOverBareData) {
    const Bytes sha256OfAbc = hexToBytes("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    // With no frame the outer length is 0x2F = 47: the 8 bytes of inner record heads, 3 data bytes
    // and the 36-byte digest record.
    EXPECT_EQ(payloadBytes(kAbc, static_cast<CryptoProtocol>(2)),
              concat({{0x48, 0x08, 0x2F, 0x00, 0x1E, 0xB4, 0x2B, 0x00, 0x1F, 0xB4, 0x03, 0x00},
                      kAbc,
                      {0x21, 0xB4, 0x20, 0x00},
                      sha256OfAbc}));
}

TEST(EncryptPayload, DataNeedingALengthAbove65535IsRefused) {
    struct Case {
        int32_t protocol;
        size_t largest;
    };
    // Each limit is the data size that makes the outer length exactly 65535. Controlled adds 8
    // (65527 + 8). Trusted adds the 14-byte frame head and then 44 (65477 + 14 + 44). Bare data
    // adds 44 (65491 + 44).
    for (const Case c : {Case{0, 65527}, Case{1, 65477}, Case{2, 65491}}) {
        SCOPED_TRACE(c.protocol);
        const auto type = static_cast<CryptoProtocol>(c.protocol);
        EXPECT_EQ(maxEncryptData(type), c.largest);
        const std::optional<std::string> largest = buildEncryptPayload(Bytes(c.largest), type, kEpochMs);
        ASSERT_TRUE(largest.has_value());
        // Hex characters 4 to 7 are payload bytes 2 and 3, which hold the outer length.
        EXPECT_EQ(hexToBytes(largest->substr(4, 4)), Bytes({0xFF, 0xFF}));
        EXPECT_FALSE(buildEncryptPayload(Bytes(c.largest + 1), type, kEpochMs).has_value());
    }
    EXPECT_TRUE(wrapEncryptResult(kResultPrefix, "S", Bytes(65535), CryptoProtocol::Controlled).has_value());
    EXPECT_FALSE(wrapEncryptResult(kResultPrefix, "S", Bytes(65536), CryptoProtocol::Controlled).has_value());
}

TEST(EncryptResultContainer, LayoutAndDecryptField) {
    const std::string serial = "9999078900012345";
    const std::optional<Bytes> container =
        wrapEncryptResult(kResultPrefix, serial, {0x01, 0x02, 0x03}, CryptoProtocol::Controlled);
    ASSERT_TRUE(container.has_value());
    EXPECT_EQ(*container, concat({{0xDD, 0x80, 0xCA, 0xA1, 0x82, 0xA3, 0x00, 0x01},
                                  Bytes(serial.begin(), serial.end()),
                                  {0x03, 0x00, 0x14, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03}}));
    // The container is 8 head bytes, 16 serial bytes and 9 more bytes. decryptField hex-encodes
    // what follows offset 30, here the 3 data bytes.
    EXPECT_EQ(container->size(), 33u);
    EXPECT_EQ(decryptField(*container), "010203");

    // Each protocol value tried here other than Controlled puts 0xA4 at byte 5, where Controlled
    // puts 0xA3.
    for (int protocol : {1, 2, -1}) {
        EXPECT_EQ((*wrapEncryptResult(kResultPrefix, serial, kAbc, static_cast<CryptoProtocol>(protocol)))[5],
                  0xA4);
    }
}

TEST(EncryptResultContainer, DecryptFieldOfThirtyBytesOrFewerIsEmpty) {
    EXPECT_EQ(decryptField({}), "");
    EXPECT_EQ(decryptField(Bytes(1, 0xAB)), "");
    EXPECT_EQ(decryptField(Bytes(30, 0xAB)), "");
    // Exactly one byte past offset 30 is enough for a non-empty field.
    EXPECT_EQ(decryptField(concat({Bytes(30, 0xAB), {0x0c}})), "0C");
}

// The bytes of a B6 reply: one leading byte the module puts first, then the TLV body.
Bytes decrypted(const Bytes& body) {
    return concat({{0x00}, body});
}

TEST(DecryptResult, EmptyInputGivesEmptyResult) {
    for (int protocol : {0, 1}) {
        const DecryptedPlaintext out = unwrapDecryptResult({}, kAbc, static_cast<CryptoProtocol>(protocol));
        EXPECT_TRUE(out.plaintext.empty());
        EXPECT_EQ(out.sidRecords, 0);
        EXPECT_FALSE(out.digestMismatch);
    }
}

TEST(DecryptResult, ControlledLastRecordWins) {
    // Three records carry tag 2122, with an unrelated tag-7 record among them. The expected
    // plaintext comes from the later of the two records that wrap their data in tag 46100. The
    // last record has its data directly under 46101 and is not used, and the count of 2 matches
    // the two records that hold a 46101 element.
    const Bytes body = concat({tlv(2122, tlv(46100, tlv(46102, {0x01}))), tlv(7, {0xEE}),
                               tlv(2122, tlv(46100, concat({tlv(46101, {0xEE}), tlv(46102, kAbc)}))),
                               tlv(2122, tlv(46101, tlv(46102, {0xEE})))});
    const DecryptedPlaintext out = unwrapDecryptResult(decrypted(body), {0xEE}, CryptoProtocol::Controlled);
    EXPECT_EQ(out.plaintext, kAbc);
    EXPECT_EQ(out.sidRecords, 2);
}

TEST(DecryptResult, ControlledUnparsableBodiesGiveNothing) {
    // The outer record claims 5 value bytes but only 1 follows. In innerBroken, the inner record
    // claims 9 bytes inside a 5-byte value.
    const Bytes valueRunsPastEnd{0x4A, 0x08, 0x05, 0x00, 0xAA};
    const Bytes innerBroken = tlv(2122, {0x14, 0xB4, 0x09, 0x00, 0x01});
    for (const Bytes& body : {valueRunsPastEnd, innerBroken, Bytes{}}) {
        const DecryptedPlaintext out = unwrapDecryptResult(decrypted(body), {}, CryptoProtocol::Controlled);
        EXPECT_TRUE(out.plaintext.empty());
        EXPECT_EQ(out.sidRecords, 0);
    }
}

// A decrypted TRUSTED body carrying `block` split around `extra`, as the module returns it.
struct TrustedReply {
    Bytes body;
    Bytes extra;
};

// Bytes 20 to 100 of the block travel apart as `extra`, while the rest is spread over one 46111
// record and two 46112 records. The second 46110 record holds a one-byte decoy that must not join
// the block.
TrustedReply splitAround(const Bytes& block, const Bytes& digest) {
    const Bytes first = slice(block, 0, 20);
    const Bytes extra = slice(block, 20, 100);
    const Bytes second = slice(block, 100, block.size());
    const Bytes inner = concat({tlv(46111, first), tlv(46113, digest), tlv(46112, slice(second, 0, 50)),
                                tlv(46112, slice(second, 50, second.size()))});
    return {concat({tlv(2122, concat({tlv(46110, inner), tlv(46110, tlv(46111, {0xEE}))}))}), extra};
}

TEST(DecryptResult, TrustedMatchingDigestDropsHeaderAndPadding) {
    const Bytes block = framed(kAbc, {0x00, 0x00, 0x00, 0x03});
    const TrustedReply reply = splitAround(block, digestOf(block));
    // Protocol value 5 is unwrapped the same way as Trusted.
    for (int protocol : {1, 5}) {
        const DecryptedPlaintext out =
            unwrapDecryptResult(decrypted(reply.body), reply.extra, static_cast<CryptoProtocol>(protocol));
        EXPECT_EQ(out.plaintext, kAbc);
        EXPECT_FALSE(out.digestMismatch);
    }
}

TEST(DecryptResult, TrustedHugeLengthFieldKeepsWhatRemains) {
    const Bytes block = framed(kAbc, {0xFF, 0xFF, 0xFF, 0xFF});
    const TrustedReply reply = splitAround(block, digestOf(block));
    const DecryptedPlaintext out =
        unwrapDecryptResult(decrypted(reply.body), reply.extra, CryptoProtocol::Trusted);
    // An impossible length keeps everything after the 14-byte frame head, padding included: 255
    // bytes.
    EXPECT_EQ(out.plaintext, slice(block, 14, block.size()));
    EXPECT_FALSE(out.digestMismatch);
}

TEST(DecryptResult, TrustedMismatchingDigestReturnsJoinedBlockAndFlagsIt) {
    const Bytes block = framed(kAbc, {0x00, 0x00, 0x00, 0x03});
    Bytes digest = digestOf(block);
    digest[31] ^= 0x01;
    const TrustedReply reply = splitAround(block, digest);
    const DecryptedPlaintext out =
        unwrapDecryptResult(decrypted(reply.body), reply.extra, CryptoProtocol::Trusted);
    // On a digest mismatch, the whole rejoined 269-byte block comes back, frame and padding
    // included.
    EXPECT_EQ(out.plaintext, block);
    EXPECT_TRUE(out.digestMismatch);
}

TEST(DecryptResult, TrustedUnparsableBodyGivesExtraAlone) {
    const DecryptedPlaintext out =
        unwrapDecryptResult(decrypted({0x4A, 0x08, 0xFF, 0xFF, 0x01}), kAbc, CryptoProtocol::Trusted);
    EXPECT_EQ(out.plaintext, kAbc);
    EXPECT_TRUE(out.digestMismatch);
}

}  // namespace
}  // namespace qarn
