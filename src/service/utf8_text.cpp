#include "service/utf8_text.h"

#include <cstddef>
#include <cstdint>

namespace qarn {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

bool isContinuation(uint8_t b) {
    return (b & 0xC0) == 0x80;
}

// Length of the well-formed sequence at `pos` (1 to 4), or 0 when the byte there starts none.
// The second byte's range excludes overlong forms (E0, F0), surrogates (ED) and code points
// above U+10FFFF (F4), as RFC 3629 lays out.
size_t sequenceLength(const std::string& text, size_t pos) {
    const auto at = [&text](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = at(pos);
    if (lead < 0x80) {
        return 1;
    }
    size_t length = 0;
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (pos + length > text.size() || at(pos + 1) < low || at(pos + 1) > high) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (!isContinuation(at(pos + i))) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string toValidUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t length = sequenceLength(text, pos);
        if (length == 0) {
            out += kReplacement;
            ++pos;
        } else {
            out.append(text, pos, length);
            pos += length;
        }
    }
    return out;
}

}  // namespace qarn
