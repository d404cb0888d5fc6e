// Shared pieces of the gRPC handlers: the register that the single-register requests address,
// the module texts of an Error, and filling an Error record.
#pragma once

#include <cstdint>
#include <string>

#include "driver/kkt_errors.h"
#include "piot.pb.h"

namespace qarn {

// GetEcrInfo, EncryptData and DecryptData always address the register with this id.
inline constexpr int kSingleRegisterId = 1;

// Module of an Error: the gateway refused the request itself, or the register's chain failed.
inline constexpr const char* kModuleGateway = "КАРН";
inline constexpr const char* kModuleRegister = "ККТ";

inline void fillError(qarn_tspiot::Error& error, uint32_t code, const std::string& message,
                      const std::string& module) {
    error.set_code(code);
    error.set_message(message);
    error.set_module(module);
}

inline void fillError(qarn_tspiot::Error& error, GatewayError code, const std::string& message,
                      const std::string& module) {
    fillError(error, static_cast<uint32_t>(code), message, module);
}

}  // namespace qarn
