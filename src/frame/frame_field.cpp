/*
 * Splits a TLV byte string by reading the two little-endian 16-bit header words at each record
 * start and copying the value that follows them.
 */
#include "frame/frame_field.h"

namespace qarn {

namespace {

constexpr size_t kTlvHeaderSize = 4;

uint16_t readLe16(const Bytes& in, size_t pos) {
    // Example: the bytes 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(in[pos] | (in[pos + 1] << 8));
}

}  // namespace

bool parseTlv(const Bytes& input, std::vector<Tlv>& out) {
    out.clear();
    if (input.empty()) return false;
    size_t pos = 0;
    while (input.size() - pos >= kTlvHeaderSize) {
        Tlv record;
        record.tag = readLe16(input, pos);
        record.length = readLe16(input, pos + 2);
        pos += kTlvHeaderSize;
        // The length is checked against what remains before the copy, so a value never reads past
        // the input.
        if (input.size() - pos < record.length) return false;
        record.value.assign(input.begin() + static_cast<std::ptrdiff_t>(pos),
                            input.begin() + static_cast<std::ptrdiff_t>(pos + record.length));
        pos += record.length;
        out.push_back(std::move(record));
    }
    return true;
}

}  // namespace qarn
