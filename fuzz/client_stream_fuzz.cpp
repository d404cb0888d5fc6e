// ClientStream on an arbitrary point-of-sale byte stream cut into arbitrary reads, with the
// proxy's decisions: 0x70 opens a binary block, 0x93 is answered, a gated command (0x26, 0x23,
// 0x11, 0x12) is refused when its sequence byte is odd, everything else is forwarded.
// Input: the reads, each a FuzzedDataProvider random-length string.
//
// Invariants: every frame decided on is one complete STX frame of at least 6 bytes; every unit
// forwarded alone is one complete unit (and a frame only after a Forward decision); a binary
// block goes out behind the frame that opened it and ends at its first ESC ESC, whatever came
// behind the marker in the same read; no byte is handed on twice:
// what went out, was answered or is still held never exceeds what came in.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/client_stream.h"
#include "driver/link_frame.h"
#include "fuzz/fuzz_support.h"

namespace {

using qarn::Bytes;
using qarn::ClientFrameAction;

constexpr size_t kMinFrame = 6;
constexpr size_t kSeqOffset = 5;
constexpr uint8_t kBinaryBlockCommand = 0x70;
constexpr uint8_t kAnsweredCommand = 0x93;
constexpr std::array<uint8_t, 4> kGatedCommands{0x26, 0x23, 0x11, 0x12};

using qarn::fuzz::check;

bool startsUnit(uint8_t byte) {
    return byte == qarn::STX || byte == qarn::DLE || byte == qarn::NAK || byte == qarn::ENQ;
}

// The block's first ESC ESC is its last two bytes.
bool endsAtFirstEscEsc(const Bytes& bytes) {
    const auto marker = std::adjacent_find(
        bytes.begin(), bytes.end(), [](uint8_t a, uint8_t b) { return a == qarn::ESC && b == qarn::ESC; });
    return marker != bytes.end() && marker + 2 == bytes.end();
}

// Field 0 as a hexadecimal byte, as the proxy reads it; none when it cannot be read.
std::optional<uint8_t> commandOf(const Bytes& frame) {
    const auto fields = qarn::parseFields(frame);
    if (fields.empty()) return std::nullopt;
    try {
        return fields[0].toU8();
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

class Observer {
public:
    ClientFrameAction decide(const Bytes& frame) {
        check(frame.size() >= kMinFrame && frame[0] == qarn::STX);
        check(qarn::frameLength(frame) == frame.size());
        const std::optional<uint8_t> command = commandOf(frame);
        ClientFrameAction action = ClientFrameAction::Forward;
        if (command == kBinaryBlockCommand) {
            action = ClientFrameAction::OpensBinaryBlock;
            openedFrame = frame;
        } else if (command == kAnsweredCommand ||
                   (command && std::count(kGatedCommands.begin(), kGatedCommands.end(), *command) > 0 &&
                    (frame[kSeqOffset] & 1) != 0)) {
            action = ClientFrameAction::Answered;
            handedOn += frame.size();
        } else {
            forwardedFrame = frame;
        }
        return action;
    }

    void forward(const Bytes& unit, const Bytes& secondFrame) {
        check(!unit.empty() && startsUnit(unit[0]));
        handedOn += unit.size() + secondFrame.size();
        if (!secondFrame.empty()) {
            check(unit == openedFrame && endsAtFirstEscEsc(secondFrame));
            openedFrame.clear();
            return;
        }
        check(qarn::frameLength(unit) == unit.size());
        if (unit[0] == qarn::STX) {
            check(unit == forwardedFrame);
            forwardedFrame.clear();
        }
    }

    size_t handedOn = 0;
    Bytes openedFrame;  // the frame of the binary block still open

private:
    Bytes forwardedFrame;  // the last frame decided Forward, not yet seen by forward
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    qarn::ClientStream stream;
    Observer observer;
    size_t received = 0;
    while (input.remaining_bytes() > 0) {
        const std::string read = input.ConsumeRandomLengthString();
        received += read.size();
        stream.take(
            Bytes(read.begin(), read.end()), [&](const Bytes& frame) { return observer.decide(frame); },
            [&](Bytes unit, Bytes secondFrame) { observer.forward(unit, secondFrame); });
        const size_t held =
            stream.pendingBytes() +
            (stream.inBinaryBlock() ? observer.openedFrame.size() + stream.binaryBlockBytes() : 0);
        check(observer.handedOn + held <= received);
        check(stream.inBinaryBlock() == !observer.openedFrame.empty());
    }
    return 0;
}
