// Device::processExchange on arbitrary request and reply frames, several exchanges in a row on
// one device, so that marking-code records, the cashier and the crypto module carry over from
// one exchange to the next. The device is never started: its transport is never opened and no
// thread of its own runs; what the inspector queues (requestInfo) stays in its queue.
// Input: request, reply, request, reply, ... each a FuzzedDataProvider random-length string.
//
// Invariants: nothing escapes processExchange; every event carries what its contract says:
// an error code below 0x70 with module "ККТ" or its fiscal-drive offset with "ФН", a receipt
// status of "1" or "0", marking-code documents that are JSON objects (a local one never empty).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver/device.h"
#include "frame/logger.h"
#include "fuzz/fuzz_support.h"
#include "tests/driver/device_test_access.h"
#include "transport/tcp_communication.h"

namespace {

constexpr int kMaxExchanges = 16;
constexpr uint32_t kFnCodeBase = 0x70;
constexpr const char* kModuleKkt = "ККТ";
constexpr const char* kModuleFn = "ФН";

using qarn::fuzz::check;

void checkJsonObject(const std::string& json) {
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    check(!doc.is_discarded() && doc.is_object() && doc.contains("imcData"));
}

void installCheckingHandlers(qarn::Device& device) {
    device.setOnError([](uint32_t code, const std::string& message, const std::string& module) {
        check(module == kModuleKkt || module == kModuleFn);
        check(module == kModuleFn || code < kFnCodeBase);
        check(code <= 0xFFFF && !message.empty());
    });
    device.setOnReceiptClosed([](uint32_t, const char* ofdStatus, std::vector<qarn::ImcDataFrame>&) {
        check(std::strcmp(ofdStatus, "1") == 0 || std::strcmp(ofdStatus, "0") == 0);
    });
    device.setOnLocalMethod([](const std::string& json) { checkJsonObject(json); });
    device.setOnOnlineMethod([](const std::string& json) {
        if (!json.empty()) checkJsonObject(json);
    });
    device.setOnCashierRegistration([](const std::string& name, const std::string& vatin) {
        check(name.find('|') == std::string::npos && vatin.find('|') == std::string::npos);
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qarn::fuzz::quietLogger(qarn::LogLevel::Debug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    // Port 1 on loopback: never connected, since the device is never started.
    qarn::Device device(1, "fuzz", std::make_unique<qarn::TcpCommunication>("127.0.0.1", 1, 0), 0);
    installCheckingHandlers(device);
    for (int i = 0; i < kMaxExchanges && input.remaining_bytes() > 0; ++i) {
        const std::string request = input.ConsumeRandomLengthString();
        const std::string reply = input.ConsumeRandomLengthString();
        qarn::DeviceTestAccess::processExchange(device, qarn::Bytes(request.begin(), request.end()),
                                                qarn::Bytes(reply.begin(), reply.end()));
    }
    return 0;
}
