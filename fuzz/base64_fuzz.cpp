// base64Decode on arbitrary text; whatever it decodes must encode and decode back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto decoded = qarn::base64Decode(text);
    if (qarn::base64Decode(qarn::base64Encode(decoded)) != decoded) __builtin_trap();
    return 0;
}
