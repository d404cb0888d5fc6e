// Base64 of the EncryptedData messages: RFC 4648, standard alphabet, "=" padding, no line
// breaks. Stateless; any thread may call.
#pragma once

#include <string>

#include "frame/codecs.h"

namespace qarn {

// 4 characters per 3 bytes; a last group of 1 or 2 bytes is padded with "=" to 4 characters.
std::string base64Encode(const Bytes& bytes);

// Never fails: decoding stops silently at the first character outside the alphabet ("=",
// white space and any other included) and keeps what came before. A last group of n (1-3)
// characters gives n - 1 bytes; the unused low bits of its last character are not tested.
Bytes base64Decode(const std::string& text);

}  // namespace qarn
