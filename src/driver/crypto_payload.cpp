// Crypto payloads of command 98: what the B5 request carries, the container made of its
// reply, the B6 field made of a container and the plaintext read out of the B6 reply.
#include "driver/crypto_payload.h"

#include <algorithm>
#include <array>

#include "frame/frame_field.h"

namespace qarn {
namespace {

constexpr uint16_t kTagRoot = 2120;           // 0x0848: root of an encryption payload
constexpr uint16_t kTagDecryptedRoot = 2122;  // 0x084A: root of a decrypted payload
constexpr uint16_t kTagControlled = 46100;    // 0xB414
constexpr uint16_t kTagControlledData = 46101;
constexpr uint16_t kTagControlledPlain = 46102;
constexpr uint16_t kTagTrusted = 46110;  // 0xB41E
constexpr uint16_t kTagTrustedFirst = 46111;
constexpr uint16_t kTagTrustedSecond = 46112;
constexpr uint16_t kTagTrustedDigest = 46113;

// Tag and length of two bytes each, both little-endian as appendTlvHeader writes them.
constexpr size_t kTlvHeader = 4;
constexpr size_t kMaxTlvLength = 0xFFFF;
constexpr size_t kDigestSize = 32;

// TRUSTED framed block: 01 00 | epoch ms (8, BE) | n (4, BE) | data | zero padding up to
// kMinFramedBlock bytes when the data is shorter than 256 bytes.
constexpr size_t kFramedHeader = 14;
constexpr size_t kFramedLengthOffset = 10;
// A 100-byte data block gives max(114, 269), so the block is padded with 155 zero bytes; from 255
// data bytes on there is no padding.
constexpr size_t kMinFramedBlock = 269;

constexpr uint8_t kContainerMarker = 0x82;
constexpr uint8_t kContainerControlled = 0xA3;
constexpr uint8_t kContainerTrusted = 0xA4;
constexpr std::array<uint8_t, 2> kContainerVersion{0x00, 0x01};
constexpr std::array<uint8_t, 4> kContainerResultHead{0x14, 0x00, 0x00, 0x00};
// Bytes of a container with a 16-character serial before the B5 result.
constexpr size_t kContainerHeader = 30;
// Ties the decrypt input limit to the container header plus the largest result that
// wrapEncryptResult accepts.
static_assert(kMaxDecryptData == kContainerHeader + kMaxTlvLength);

// Record 2003 = 01 that follows the time bytes of the encryption field.
constexpr const char* kTimeRecordHex = "D307010001";

// Only the low 16 bits of the length are written, so callers keep lengths within kMaxTlvLength;
// tag 2120 comes out as 48 08.
void appendTlvHeader(Bytes& out, uint16_t tag, size_t length) {
    out.push_back(static_cast<uint8_t>(tag & 0xFF));
    out.push_back(static_cast<uint8_t>(tag >> 8));
    out.push_back(static_cast<uint8_t>(length & 0xFF));
    out.push_back(static_cast<uint8_t>((length >> 8) & 0xFF));
}

void append(Bytes& out, const Bytes& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

Bytes digestOf(const Bytes& bytes) {
    Bytes digest(kDigestSize);
    // sha256 fills exactly kDigestSize bytes of the buffer sized here.
    sha256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

// Length field of the root record 2120, the largest length in each tree.
size_t controlledRootLength(size_t n) {
    // Covers the headers of the nested records 46100 and 46101 plus the data: 10 data bytes give
    // 18.
    return n + 2 * kTlvHeader;
}
size_t trustedRootLength(size_t m) {
    // Covers the headers of records 46110, 46111 and 46113 and the digest: a 269-byte block gives
    // 313.
    return m + 3 * kTlvHeader + kDigestSize;
}

size_t framedBlockSize(size_t n) {
    return std::max(n + kFramedHeader, kMinFramedBlock);
}

Bytes framedBlock(const Bytes& data, const Bytes& epochMs) {
    Bytes block{0x01, 0x00};
    block.reserve(framedBlockSize(data.size()));
    append(block, epochMs);
    append(block, toBigEndianBytes<uint32_t>(static_cast<uint32_t>(data.size())));
    append(block, data);
    // Only pads: the target size is never below the 14 header bytes plus the data already
    // appended.
    block.resize(framedBlockSize(data.size()), 0x00);
    return block;
}

// 2120 { 46100 { 46101 = data } }
Bytes controlledTree(const Bytes& data) {
    Bytes tree;
    tree.reserve(kTlvHeader + controlledRootLength(data.size()));
    appendTlvHeader(tree, kTagRoot, controlledRootLength(data.size()));
    appendTlvHeader(tree, kTagControlled, data.size() + kTlvHeader);
    appendTlvHeader(tree, kTagControlledData, data.size());
    append(tree, data);
    return tree;
}

// 2120 { 46110 { 46111 = block, 46113 = SHA-256 of block } }
Bytes trustedTree(const Bytes& block) {
    const size_t rootLength = trustedRootLength(block.size());
    Bytes tree;
    tree.reserve(kTlvHeader + rootLength);
    appendTlvHeader(tree, kTagRoot, rootLength);
    // The value of record 46110 is the root's value minus its own header.
    appendTlvHeader(tree, kTagTrusted, rootLength - kTlvHeader);
    appendTlvHeader(tree, kTagTrustedFirst, block.size());
    append(tree, block);
    appendTlvHeader(tree, kTagTrustedDigest, kDigestSize);
    append(tree, digestOf(block));
    return tree;
}

// Records of `bytes`, or none when they do not parse to the end.
std::vector<Tlv> records(const Bytes& bytes) {
    std::vector<Tlv> out;
    // A parse that stops short discards even the records it did read, so callers see all or
    // nothing.
    if (!parseTlv(bytes, out)) out.clear();
    return out;
}

// The records inside the value of the first record tagged `tag`, or none.
std::vector<Tlv> firstNested(const std::vector<Tlv>& list, uint16_t tag) {
    auto it = std::find_if(list.begin(), list.end(), [tag](const Tlv& r) { return r.tag == tag; });
    return it == list.end() ? std::vector<Tlv>{} : records(it->value);
}

// Every 2122 root that holds a 46102 record overwrites the plaintext, so the last one wins, while
// sidRecords counts how many were found.
DecryptedPlaintext unwrapControlled(const Bytes& body) {
    DecryptedPlaintext out;
    for (const Tlv& root : records(body)) {
        if (root.tag != kTagDecryptedRoot) continue;
        const std::vector<Tlv> inner = firstNested(records(root.value), kTagControlled);
        auto plain = std::find_if(inner.begin(), inner.end(),
                                  [](const Tlv& r) { return r.tag == kTagControlledPlain; });
        if (plain == inner.end()) continue;
        out.plaintext = plain->value;
        ++out.sidRecords;
    }
    return out;
}

uint32_t framedLength(const Bytes& block) {
    uint32_t length = 0;
    // Reads the 4-byte big-endian data length at offset 10; the caller checks the block holds the
    // 14 header bytes first.
    for (size_t i = 0; i < 4; ++i) length = (length << 8) | block[kFramedLengthOffset + i];
    return length;
}

DecryptedPlaintext unwrapTrusted(const Bytes& body, const Bytes& extra) {
    Bytes first;
    Bytes second;
    Bytes digest;
    for (const Tlv& root : records(body)) {
        if (root.tag != kTagDecryptedRoot) continue;
        for (const Tlv& part : firstNested(records(root.value), kTagTrusted)) {
            // Parts of every 2122 root are joined in order, and extra is placed between the first
            // and second parts below.
            if (part.tag == kTagTrustedFirst) append(first, part.value);
            if (part.tag == kTagTrustedSecond) append(second, part.value);
            if (part.tag == kTagTrustedDigest) append(digest, part.value);
        }
    }
    DecryptedPlaintext out;
    out.plaintext = std::move(first);
    append(out.plaintext, extra);
    append(out.plaintext, second);
    // The digest covers the whole framed block before unframing; a reply with no digest record
    // compares an empty digest and is reported as a mismatch.
    if (digestOf(out.plaintext) != digest) {
        out.digestMismatch = true;
        return out;
    }
    // A plaintext shorter than the framed header is returned as it is.
    if (out.plaintext.size() >= kFramedHeader) {
        // A length beyond what the block holds keeps what it holds: no bytes are invented.
        const uint32_t length = framedLength(out.plaintext);
        out.plaintext.erase(out.plaintext.begin(), out.plaintext.begin() + kFramedHeader);
        out.plaintext.resize(std::min<size_t>(length, out.plaintext.size()));
    }
    return out;
}

}  // namespace

std::string timePrefix(const std::tm& localTime) {
    // Two-digit year and one-based month, each as one raw byte, followed by the fixed record.
    const Bytes stamp{static_cast<uint8_t>(localTime.tm_year % 100),
                      static_cast<uint8_t>(localTime.tm_mon + 1), static_cast<uint8_t>(localTime.tm_mday),
                      static_cast<uint8_t>(localTime.tm_hour), static_cast<uint8_t>(localTime.tm_min)};
    return bytesToHex(stamp) + kTimeRecordHex;
}

std::string timePrefix() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r is the reentrant POSIX form, so concurrent callers share no static result.
    localtime_r(&now, &local);
    return timePrefix(local);
}

size_t maxEncryptData(CryptoProtocol type) {
    // Header overhead at zero data bytes, which is all that separates the data limit from the
    // 16-bit root length.
    const size_t controlledHeaders = controlledRootLength(0);
    const size_t trustedHeaders = trustedRootLength(0);
    switch (type) {
        case CryptoProtocol::Controlled:
            return kMaxTlvLength - controlledHeaders;
        case CryptoProtocol::Trusted:
            // Trusted data is framed first, so the framed header also comes out of the limit.
            return kMaxTlvLength - trustedHeaders - kFramedHeader;
    }
    // Other protocol values are hashed unframed and lose only the header and digest overhead.
    return kMaxTlvLength - trustedHeaders;
}

std::optional<std::string> buildEncryptPayload(const Bytes& data, CryptoProtocol type, const Bytes& epochMs) {
    // Data that would overflow the root's 16-bit length is refused rather than truncated.
    if (data.size() > maxEncryptData(type)) return std::nullopt;
    if (type == CryptoProtocol::Controlled) return bytesToHex(controlledTree(data));
    return bytesToHex(trustedTree(type == CryptoProtocol::Trusted ? framedBlock(data, epochMs) : data));
}

std::optional<std::string> buildEncryptPayload(const Bytes& data, CryptoProtocol type) {
    return buildEncryptPayload(data, type, nowMsBytes());
}

std::optional<Bytes> wrapEncryptResult(const Bytes& prefix, const std::string& fnSerial, const Bytes& result,
                                       CryptoProtocol type) {
    // The result length is written in two bytes, so anything longer is refused.
    if (result.size() > kMaxTlvLength) return std::nullopt;
    Bytes out = prefix;
    out.push_back(kContainerMarker);
    out.push_back(type == CryptoProtocol::Controlled ? kContainerControlled : kContainerTrusted);
    out.insert(out.end(), kContainerVersion.begin(), kContainerVersion.end());
    // The serial is copied as is; only a 16-character one makes these 26 bytes plus the prefix
    // match the 30 header bytes decryptField skips.
    out.insert(out.end(), fnSerial.begin(), fnSerial.end());
    out.push_back(static_cast<uint8_t>(result.size() & 0xFF));
    out.push_back(static_cast<uint8_t>(result.size() >> 8));
    out.insert(out.end(), kContainerResultHead.begin(), kContainerResultHead.end());
    append(out, result);
    return out;
}

std::string decryptField(const Bytes& data) {
    // Data no longer than the header yields an empty field.
    if (data.size() <= kContainerHeader) return "";
    return bytesToHex(Bytes(data.begin() + kContainerHeader, data.end()));
}

DecryptedPlaintext unwrapDecryptResult(const Bytes& decrypted, const Bytes& extra, CryptoProtocol type) {
    if (decrypted.empty()) return {};
    // The first byte of the decrypted reply is skipped before its records are parsed.
    const Bytes body(decrypted.begin() + 1, decrypted.end());
    return type == CryptoProtocol::Controlled ? unwrapControlled(body) : unwrapTrusted(body, extra);
}

}  // namespace qarn
