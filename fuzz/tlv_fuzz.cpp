// parseTlv on arbitrary bytes, and once more on every record's value as the nested callers do.
#include <cstddef>
#include <cstdint>

#include "frame/frame_field.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qarn::Bytes input(data, data + size);
    std::vector<qarn::Tlv> records;
    if (qarn::parseTlv(input, records)) {
        for (const auto& r : records) {
            if (r.value.size() != r.length) __builtin_trap();
            std::vector<qarn::Tlv> nested;
            qarn::parseTlv(r.value, nested);
        }
    }
    return 0;
}
