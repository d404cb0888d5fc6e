/*
 * Encodes bytes as base64 text and decodes such text back to bytes, keeping no state between
 * calls. Encoding packs each group of up to three bytes into 24 bits and emits four six-bit
 * indices into kAlphabet. Decoding shifts each character's six bits into an accumulator and emits
 * a byte whenever at least eight bits are held.
 */
#include "service/base64.h"

#include <algorithm>
#include <cstdint>

namespace qarn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kNotInAlphabet = -1;

int sextetOf(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return kNotInAlphabet;
}

}  // namespace

std::string base64Encode(const Bytes& bytes) {
    std::string out;
    // Exact output size: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, the last group padded.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (n > 1) group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (n > 2) group |= bytes[i + 2];
        for (size_t k = 0; k < 4; ++k) {
            // Character k takes bits 23-18, 17-12, 11-6 or 5-0; with n bytes only the first n + 1
            // carry data, so n = 1 gives two characters and "==".
            out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=');
        }
    }
    return out;
}

Bytes base64Decode(const std::string& text) {
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        const int sextet = sextetOf(c);
        if (sextet == kNotInAlphabet) break;
        // The mask keeps 24 bits so older sextets fall off; held never exceeds 12, so the byte
        // read below always lies within them.
        bits = ((bits << 6) | static_cast<uint32_t>(sextet)) & 0xFFFFFF;
        held += 6;
        if (held >= 8) {
            held -= 8;
            // After two characters 12 bits are held and 4 remain after the subtraction, so bits >>
            // 4, truncated to 8 bits, is the oldest complete byte.
            out.push_back(static_cast<uint8_t>(bits >> held));
        }
    }
    return out;
}

}  // namespace qarn
