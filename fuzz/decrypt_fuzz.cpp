// unwrapDecryptResult on arbitrary decrypted bytes and extra data, for both protocols.
// Input layout: byte 0 picks the protocol, byte 1 the split point between the two byte strings.
#include <cstddef>
#include <cstdint>

#include "driver/crypto_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const auto protocol = static_cast<qarn::CryptoProtocol>(data[0] % 3);
    const size_t rest = size - 2;
    const size_t split = rest == 0 ? 0 : data[1] % (rest + 1);
    const qarn::Bytes decrypted(data + 2, data + 2 + split);
    const qarn::Bytes extra(data + 2 + split, data + size);
    const auto result = qarn::unwrapDecryptResult(decrypted, extra, protocol);
    if (result.plaintext.size() > size) __builtin_trap();
    return 0;
}
