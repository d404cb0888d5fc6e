// Byte strings for building test input: text as its bytes, and pieces joined in order.
#pragma once

#include <initializer_list>
#include <string>

#include "frame/codecs.h"

namespace qarn::test {

// The bytes of `text`, one per character, without a terminator.
inline Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// `parts` one after another.
inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace qarn::test
