/*
 * Builds frames by appending the command, FS-terminated fields, ETX and a four-character checksum
 * to a head of STX, optional password and sequence byte. It measures the unit at the front of a
 * buffer by the first ETX past offset 0 and takes a reply apart after recomputing its checksum.
 * stxFrameLength trusts its callers to have seen STX at offset 0, and parseReply gets its fields
 * from the whole frame through parseFields.
 */
#include "driver/link_frame.h"

#include <algorithm>

namespace qarn {

namespace {

// A DLE whose second byte is this character awaits no answer; any other second byte awaits one
// byte.
constexpr uint8_t kDleNoAnswer = '6';

// Appends command, FS, each field + FS, ETX and the checksum over everything in `frame`.
Bytes finishFrame(Bytes frame, const std::string& command, const std::vector<std::string>& fields) {
    frame.insert(frame.end(), command.begin(), command.end());
    frame.push_back(FS);
    for (const std::string& field : fields) {
        frame.insert(frame.end(), field.begin(), field.end());
        frame.push_back(FS);
    }
    frame.push_back(ETX);
    // The sum covers everything appended so far: STX, password or sequence byte, command, fields
    // and ETX.
    const Bytes checksum = bccToHex(byteSum(frame));
    frame.insert(frame.end(), checksum.begin(), checksum.end());
    return frame;
}

// Offset of the first ETX at offset 1 or later, or buf.size() when there is none.
size_t firstEtx(const Bytes& buf) {
    // Offset 0 holds STX and is not searched; a buffer of 0 or 1 bytes has no ETX.
    if (buf.size() < 2) return buf.size();
    return static_cast<size_t>(std::find(buf.begin() + 1, buf.end(), ETX) - buf.begin());
}

// Length of the STX frame at the front of buf once its ETX and checksum are there, else 0.
size_t stxFrameLength(const Bytes& buf) {
    const size_t etx = firstEtx(buf);
    // Example: STX, sequence byte, ETX and four checksum bytes give etx 2 and length 7, while only
    // three checksum bytes give 0 for now.
    if (etx == buf.size() || buf.size() < etx + 1 + kFrameChecksumSize) return 0;
    return etx + 1 + kFrameChecksumSize;
}

}  // namespace

Bytes buildFrame(const Bytes& password, uint8_t seq, const std::string& command,
                 const std::vector<std::string>& fields) {
    Bytes head{STX};
    head.insert(head.end(), password.begin(), password.end());
    head.push_back(seq);
    return finishFrame(std::move(head), command, fields);
}

Bytes buildReplyFrame(uint8_t seq, const std::string& command, const std::vector<std::string>& fields) {
    return finishFrame(Bytes{STX, seq}, command, fields);
}

ParsedReply parseReply(const Bytes& reply) {
    ParsedReply result;
    const size_t length = completeReplyLength(reply, ReplyType::Frame);
    if (length == 0) return result;
    // length is etx + 1 + kFrameChecksumSize, so this recovers the ETX offset found by
    // stxFrameLength.
    const size_t etx = length - kFrameChecksumSize - 1;
    const Bytes body(reply.begin(), reply.begin() + etx + 1);
    const Bytes expected = bccToHex(byteSum(body));
    if (!std::equal(expected.begin(), expected.end(), reply.begin() + etx + 1)) return result;

    result.valid = true;
    result.seq = reply[1];
    if (etx < 2) return result;  // the sequence byte is the ETX: no command
    // The command runs from offset 2 to the first FS before ETX; without an FS the whole span is
    // the command and no fields are parsed.
    const auto commandEnd = std::find(reply.begin() + 2, reply.begin() + etx, FS);
    result.command.assign(reply.begin() + 2, commandEnd);
    if (commandEnd != reply.begin() + etx) result.fields = parseFields(reply);
    return result;
}

std::vector<FrameField> parseFields(const Bytes& frame) {
    std::vector<std::string> tokens = splitFrame(frame, static_cast<char>(FS));
    // The last token is ETX with the checksum and any trailing bytes, never a field.
    if (!tokens.empty()) tokens.pop_back();
    std::vector<FrameField> fields;
    fields.reserve(tokens.size());
    for (const std::string& token : tokens) {
        FrameField field;
        field.assign(cp866ToUtf8(token));
        fields.push_back(std::move(field));
    }
    return fields;
}

std::vector<std::string> splitFrame(const Bytes& frame, char sep) {
    return splitString(std::string(frame.begin(), frame.end()), sep);
}

std::vector<std::string> splitString(const std::string& s, char sep) {
    std::vector<std::string> tokens;
    size_t start = 0;
    while (start < s.size()) {
        const size_t end = s.find(sep, start);
        if (end == std::string::npos) {
            tokens.push_back(s.substr(start));
            break;
        }
        tokens.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    for (std::string& token : tokens) {
        // Example: STX, sequence byte, '9', '7' leaves "97", and with a 4-byte password before the
        // sequence byte the result is the same.
        if (token.size() > 2 && static_cast<uint8_t>(token[0]) == STX) token.erase(0, token.size() - 2);
    }
    return tokens;
}

size_t frameLength(const Bytes& buf) {
    if (buf.empty()) return 0;
    switch (buf[0]) {
        case STX:
            return stxFrameLength(buf);
        case ENQ:
        case NAK:
            return 1;
        case DLE:
            // A lone DLE is incomplete because its second byte has not arrived yet.
            return buf.size() >= 2 ? 2 : 0;
        default:
            return 0;
    }
}

ReplyType replyTypeOf(const Bytes& request) {
    // A lone DLE fails the size test and falls through to Frame.
    if (request.size() >= 2 && request[0] == DLE) {
        return request[1] == kDleNoAnswer ? ReplyType::None : ReplyType::Byte;
    }
    if (!request.empty() && request[0] == ENQ) return ReplyType::None;
    return ReplyType::Frame;
}

size_t completeReplyLength(const Bytes& rx, ReplyType type) {
    if (rx.empty()) return 0;
    switch (type) {
        case ReplyType::Byte:
            return 1;
        case ReplyType::Frame:
            if (rx.size() < kMinReplyFrameSize || rx[0] != STX) return 0;
            return stxFrameLength(rx);
        default:
            return 0;
    }
}

}  // namespace qarn
