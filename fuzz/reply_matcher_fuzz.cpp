// ReplyMatcher on arbitrary register bytes and arbitrary orders of the sender's steps.
// Input: a series of operations, each one byte (low 3 bits the operation, the rest a length, a
// time step, or the awaited type and which of two requests) followed, for a chunk, by that many
// bytes of what the register sends.
//
// Invariants: past its bound the buffer keeps no more than one complete unit; a reply taken
// for a frame is a complete frame (STX first, its first ETX 5 bytes from its end), for a byte
// one byte; a frame dropped while settling is a complete frame; the deadline while settling
// never lies beyond the repeat wait after the last NAK; a complete reply is held back only until
// its hold ends.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "driver/reply_matcher.h"
#include "fuzz/fuzz_support.h"

namespace {

using qarn::Bytes;
using qarn::ReplyMatcher;
using qarn::ReplyType;
using qarn::fuzz::check;

constexpr size_t kLimit = 256;
constexpr size_t kMaxChunk = 31 * 4 + 1;
constexpr std::chrono::milliseconds kRepeatWait{500};
// Two requests, so that late windows are met both by the request of their exchange and by another.
const Bytes kRequests[2] = {{qarn::STX, 'K', 'M', 'T', 'Z', 0x35, '3', '0', qarn::FS, qarn::ETX},
                            {qarn::STX, 'K', 'M', 'T', 'Z', 0x35, '3', '1', qarn::FS, qarn::ETX}};

bool isFrame(const Bytes& unit) {
    if (unit.size() < 6 || unit[0] != qarn::STX) return false;
    const auto etx = std::find(unit.begin() + 1, unit.end(), qarn::ETX);
    return etx != unit.end() && static_cast<size_t>(unit.end() - etx) == 5;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReplyMatcher matcher(kLimit);
    ReplyMatcher::TimePoint now{};
    ReplyMatcher::TimePoint lastNak{};
    ReplyType awaited = ReplyType::Frame;
    bool nakSent = false;
    for (size_t at = 0; at < size;) {
        const uint8_t op = data[at] & 0x07;
        const size_t argument = data[at] >> 3;
        ++at;
        now += std::chrono::milliseconds(argument * 7);
        switch (op) {
            case 0:
            case 1: {
                const size_t length = std::min(argument * 4 + 1, size - at);  // at most kMaxChunk
                matcher.receive(Bytes(data + at, data + at + length), now);
                at += length;
                break;
            }
            case 2:
                awaited = static_cast<ReplyType>(argument % 3);
                matcher.beginExchange(awaited, kRequests[argument / 3 % 2]);
                nakSent = false;
                break;
            case 3:
                if (const auto reply = matcher.takeReply(now)) {
                    check(awaited == ReplyType::Frame ? isFrame(reply->bytes) : reply->bytes.size() == 1);
                    check(!reply->repeat || awaited == ReplyType::Frame);
                } else if (matcher.replyReady()) {
                    check(now < matcher.holdEnd());  // a frame is held back only until its hold ends
                }
                break;
            case 4:
                matcher.nakSent(now);
                lastNak = now;
                nakSent = true;
                break;
            case 5:
                check(matcher.endExchange(kRepeatWait) == nakSent);
                nakSent = false;
                break;
            case 6:
                if (matcher.settling()) {
                    for (const Bytes& frame : matcher.takeSettleFrames()) check(isFrame(frame));
                    check(matcher.settleDeadline() <= lastNak + kRepeatWait);
                }
                break;
            default:
                matcher.finishSettling();
                nakSent = false;
                break;
        }
        check(matcher.bufferedBytes() <= kLimit + kMaxChunk);
    }
    return 0;
}
