// Russian texts of error codes: the register's own (the code of every reply, 0 for success,
// shared with its fiscal drive) and the gateway's, which lie above 0xFFFF so the two never meet.
// Stateless: any thread may call kktErrorText at any time.
#pragma once

#include <cstdint>
#include <string>

namespace qarn {

// The gateway's own failure codes.
enum class GatewayError : uint32_t {
    TransmitTimeout = 0x100A0,  // start value of an encrypt request's code, always replaced
    ReceiveTimeout = 0x100A1,   // a crypto chain's result did not arrive in time
    BadReply = 0x100A2,         // a crypto step's reply failed its frame or checksum test
    NotConnected = 0x100A3,     // the register is missing or not Ready
    NotConfigured = 0x100A4,    // no register with id 1 is configured
};

// The text for `code`. Up to 0xFFFF only the low byte chooses the register text (0x0105 reads
// as 0x05); above it the low byte chooses a GatewayError text (0x200A3 reads as NotConnected).
// A code without a text gives "Нет описания для данного кода ошибки" and the whole code in
// decimal, with a blank between them for register codes only.
std::string kktErrorText(uint32_t code);
inline std::string kktErrorText(GatewayError code) {
    return kktErrorText(static_cast<uint32_t>(code));
}

}  // namespace qarn
