// The link-frame readers on arbitrary bytes (a register's reply or a client's stream), and a
// build-then-parse round trip of frames made from the same bytes.
//
// Invariants on any input:
//   frameLength and completeReplyLength never exceed the input; a non-zero length ends at the
//   first ETX + 4 checksum bytes (STX), or is 1 (ENQ, NAK, Byte) or 2 (DLE);
//   completeReplyLength(Frame) is frameLength for 7 bytes or more that begin with STX, else 0;
//   a valid parseReply has a complete frame at the front and its seq is byte 1; cutting the
//   bytes behind the checksum keeps it valid with the same command; fields never outnumber the
//   FS bytes.
// Round trip: byte 0 is the sequence byte, the rest is cut at FS into the command and the
// fields; built frames must parse back to exactly those values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/link_frame.h"
#include "fuzz/fuzz_support.h"

namespace {

using qarn::Bytes;

constexpr size_t kChecksumSize = 4;
constexpr size_t kMinReplyFrame = 7;

using qarn::fuzz::check;

size_t firstEtxAfterStx(const Bytes& buf) {
    return static_cast<size_t>(std::find(buf.begin() + 1, buf.end(), qarn::ETX) - buf.begin());
}

void checkFrameLength(const Bytes& buf) {
    const size_t n = qarn::frameLength(buf);
    check(n <= buf.size());
    if (n == 0) return;
    switch (buf[0]) {
        case qarn::STX:
            check(n >= 1 + 1 + kChecksumSize && firstEtxAfterStx(buf) == n - 1 - kChecksumSize);
            break;
        case qarn::ENQ:
        case qarn::NAK:
            check(n == 1);
            break;
        case qarn::DLE:
            check(n == 2);
            break;
        default:
            check(false);
    }
}

void checkCompleteReplyLength(const Bytes& buf) {
    using qarn::ReplyType;
    check(qarn::completeReplyLength(buf, ReplyType::None) == 0);
    check(qarn::completeReplyLength(buf, ReplyType::Byte) == (buf.empty() ? 0u : 1u));
    const size_t frame = qarn::completeReplyLength(buf, ReplyType::Frame);
    check(frame <= buf.size());
    const bool canComplete = buf.size() >= kMinReplyFrame && buf[0] == qarn::STX;
    check(frame == (canComplete ? qarn::frameLength(buf) : 0u));
}

void checkReplyType(const Bytes& buf) {
    using qarn::ReplyType;
    const ReplyType type = qarn::replyTypeOf(buf);
    if (buf.size() >= 2 && buf[0] == qarn::DLE) {
        check(type == (buf[1] == '6' ? ReplyType::None : ReplyType::Byte));
    } else {
        check(type == (!buf.empty() && buf[0] == qarn::ENQ ? ReplyType::None : ReplyType::Frame));
    }
}

void checkParseReply(const Bytes& buf) {
    const qarn::ParsedReply reply = qarn::parseReply(buf);
    const size_t fsCount = static_cast<size_t>(std::count(buf.begin(), buf.end(), qarn::FS));
    if (!reply.valid) {
        check(reply.command.empty() && reply.fields.empty());
        return;
    }
    const size_t n = qarn::frameLength(buf);
    check(buf[0] == qarn::STX && n > 0 && reply.seq == buf[1]);
    check(reply.command.size() + 2 <= n && reply.fields.size() <= fsCount);
    if (n >= kMinReplyFrame) {
        const qarn::ParsedReply front = qarn::parseReply(Bytes(buf.begin(), buf.begin() + n));
        check(front.valid && front.seq == reply.seq && front.command == reply.command);
        // The whole buffer's fields go on past the ETX up to its last FS: those of the frame
        // alone are their prefix.
        check(front.fields.size() <= reply.fields.size());
        for (size_t i = 0; i < front.fields.size(); ++i)
            check(front.fields[i].str() == reply.fields[i].str());
    }
}

void checkSplitting(const Bytes& buf) {
    const size_t fsCount = static_cast<size_t>(std::count(buf.begin(), buf.end(), qarn::FS));
    const auto tokens = qarn::splitFrame(buf, static_cast<char>(qarn::FS));
    check(tokens.size() <= fsCount + 1);
    size_t total = 0;
    for (const std::string& t : tokens) total += t.size();
    check(total + fsCount <= buf.size());
    check(qarn::parseFields(buf).size() <= fsCount);
}

// Round trip of a reply frame and a request frame with the fixed password "KMTZ". Skipped when
// the parts hold bytes a frame cannot carry unescaped (STX, ETX) or the sequence byte is ETX or
// FS (which would end the frame or the first token early).
void checkRoundTrip(const uint8_t* data, size_t size) {
    if (size == 0 || data[0] == qarn::ETX || data[0] == qarn::FS) return;
    const uint8_t seq = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (rest.find_first_of(std::string{static_cast<char>(qarn::STX), static_cast<char>(qarn::ETX)}) !=
        std::string::npos) {
        return;
    }
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t fs = rest.find(static_cast<char>(qarn::FS)); fs != std::string::npos;
         fs = rest.find(static_cast<char>(qarn::FS), start)) {
        parts.push_back(rest.substr(start, fs - start));
        start = fs + 1;
    }
    parts.push_back(rest.substr(start));
    const std::string command = parts.front();
    const std::vector<std::string> fields(parts.begin() + 1, parts.end());

    const Bytes reply = qarn::buildReplyFrame(seq, command, fields);
    check(qarn::frameLength(reply) == reply.size());
    const qarn::ParsedReply parsed = qarn::parseReply(reply);
    check(parsed.valid && parsed.seq == seq && parsed.command == command);
    check(parsed.fields.size() == fields.size() + 1);
    for (size_t i = 0; i < fields.size(); ++i)
        check(parsed.fields[i + 1].str() == qarn::cp866ToUtf8(fields[i]));
    if (command.size() >= 2)
        check(parsed.fields[0].str() == qarn::cp866ToUtf8(command.substr(command.size() - 2)));

    const Bytes request = qarn::buildFrame(Bytes{'K', 'M', 'T', 'Z'}, seq, command, fields);
    check(qarn::frameLength(request) == request.size());
    check(qarn::replyTypeOf(request) == qarn::ReplyType::Frame);
    const auto requestFields = qarn::parseFields(request);
    check(requestFields.size() == fields.size() + 1);
    if (command.size() >= 2) check(requestFields[0].str() == parsed.fields[0].str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bytes buf(data, data + size);
    checkFrameLength(buf);
    checkCompleteReplyLength(buf);
    checkReplyType(buf);
    checkParseReply(buf);
    checkSplitting(buf);
    checkRoundTrip(data, size);
    return 0;
}
