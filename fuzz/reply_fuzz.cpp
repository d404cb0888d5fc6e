// Device::handleReply, the dispatch of replies to the device's own requests (start-up, poll,
// crypto steps), on arbitrary reply frames. The device is never started.
// Input layout: byte 0 picks the step, byte 1 bit 0 the quiet flag and bit 1 a raw reply; the
// rest is the reply's sequence byte and body, to which ETX and the right checksum are added
// (so the fields are reached), or, for a raw reply, the whole reply as it is.
//
// Invariants: nothing escapes handleReply; a crypto result is either success with the bytes of
// a field read as hexadecimal or a failure code with no bytes; an ISM notice carries its two dates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "driver/device.h"
#include "driver/link_frame.h"
#include "fuzz/fuzz_support.h"
#include "tests/driver/device_test_access.h"
#include "transport/tcp_communication.h"

namespace {

using qarn::Bytes;
using qarn::RequestStep;
using qarn::fuzz::check;

constexpr size_t kHeader = 2;
constexpr uint8_t kQuiet = 0x01;
constexpr uint8_t kRaw = 0x02;
constexpr size_t kUtf8PerCp866Byte = 3;
// Every step the device sends, and one it never sends.
constexpr std::array<uint8_t, 11> kSteps{static_cast<uint8_t>(RequestStep::FiscalInfo),
                                         static_cast<uint8_t>(RequestStep::FnInfo),
                                         static_cast<uint8_t>(RequestStep::DateTime),
                                         static_cast<uint8_t>(RequestStep::IsmNotice),
                                         static_cast<uint8_t>(RequestStep::OismTimeout),
                                         static_cast<uint8_t>(RequestStep::Command23),
                                         static_cast<uint8_t>(RequestStep::EncryptPrepare),
                                         static_cast<uint8_t>(RequestStep::EncryptExecute),
                                         static_cast<uint8_t>(RequestStep::DecryptExecute),
                                         static_cast<uint8_t>(RequestStep::DecryptClear),
                                         0x7F};

Bytes replyOf(const uint8_t* body, size_t size, bool raw) {
    Bytes reply;
    if (!raw) reply.push_back(qarn::STX);
    reply.insert(reply.end(), body, body + size);
    if (raw) return reply;
    reply.push_back(qarn::ETX);
    const Bytes checksum = qarn::bccToHex(qarn::byteSum(reply));
    reply.insert(reply.end(), checksum.begin(), checksum.end());
    return reply;
}

void installCheckingHandlers(qarn::Device& device, size_t replySize) {
    // A field's CP866 text grows at most threefold as UTF-8; hexToBytes halves it.
    const auto checkResult = [replySize](uint32_t code, const Bytes& data) {
        check(code == 0 ? data.size() <= replySize * kUtf8PerCp866Byte / 2 : data.empty());
    };
    device.setOnEncryptionResult(checkResult);
    device.setOnDecryptionResult(checkResult);
    device.setOnIsmNotice([](const std::string& issueDate, const std::string& sendDate, uint32_t) {
        check(!issueDate.empty() && !sendDate.empty());
    });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qarn::fuzz::quietLogger(qarn::LogLevel::Debug);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kHeader) return 0;
    const uint8_t step = kSteps[data[0] % kSteps.size()];
    const bool quiet = (data[1] & kQuiet) != 0;
    const Bytes reply = replyOf(data + kHeader, size - kHeader, (data[1] & kRaw) != 0);
    // Port 1 on loopback: never connected, since the device is never started.
    qarn::Device device(1, "fuzz", std::make_unique<qarn::TcpCommunication>("127.0.0.1", 1, 0), 0);
    installCheckingHandlers(device, reply.size());
    qarn::DeviceTestAccess::handleReply(device, step, quiet, reply);
    return 0;
}
