// FrameField: one field of a link-protocol frame as (UTF-8) text, with the converters the
// reply handlers use. Tlv and parseTlv: the tag-length-value records of crypto results and
// marking-code check replies. Plain values, no locks.
//
// TLV byte string: records back to back, nothing around them.
//   offset 0  size 2  tag, least significant byte first
//   offset 2  size 2  length L, least significant byte first
//   offset 4  size L  value
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame/codecs.h"

namespace qarn {

class FrameField {
public:
    FrameField() = default;
    explicit FrameField(std::string s) : text(std::move(s)) {}

    std::string str() const { return text; }
    std::string trimmed() const { return trim(text); }
    void assign(const std::string& s) { text = s; }

    // hexTo of the text: may throw std::invalid_argument("Invalid hex character").
    uint8_t toU8() const { return hexTo<uint8_t>(text); }
    uint16_t toU16() const { return hexTo<uint16_t>(text); }
    Bytes toBytes() const { return hexToBytes(text); }
    bool isHexBytes() const { return isHexByteText(text); }
    template <typename T>
    T as() const {
        return hexTo<T>(text);
    }

private:
    std::string text;
};

struct Tlv {
    uint16_t tag = 0;
    uint16_t length = 0;
    Bytes value;
};

// Reads records until fewer than 4 bytes remain (a 1-3 byte rest is ignored). False for an
// empty input or a value running past the end; `out` then keeps the records read before it.
bool parseTlv(const Bytes& input, std::vector<Tlv>& out);

}  // namespace qarn
