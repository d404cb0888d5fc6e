// UTF-8 repair for text that goes into a string field of a gRPC message. A proto3 string field
// must hold valid UTF-8: a receiver refuses to parse a message that does not, which would end a
// subscriber's stream. Stateless; any thread may call.
#pragma once

#include <string>

namespace qarn {

// `text` unchanged when it is valid UTF-8; otherwise every byte that does not belong to a
// well-formed sequence (overlong forms, surrogates and code points above U+10FFFF included)
// becomes U+FFFD.
std::string toValidUtf8(const std::string& text);

}  // namespace qarn
