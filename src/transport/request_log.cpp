// Frame layouts read here (see driver/link_frame.h):
//   request  STX | password (4) | seq | command FS | field FS ... | ETX | checksum (4)
//   reply    STX | seq | command FS | field FS ... | ETX | checksum (4)
// The command and the fields are FS-separated tokens; the command is token 0.
#include "transport/request_log.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "frame/codecs.h"
#include "frame/link_bytes.h"

namespace qarn {

namespace {

constexpr size_t kPasswordOffset = 1;
constexpr size_t kPasswordSize = 4;
constexpr uint8_t kMask = '*';
constexpr size_t kRequestCommandOffset = 6;  // after STX, password and sequence byte
constexpr size_t kReplyCommandOffset = 2;    // after STX and sequence byte

constexpr const char* kCryptoCommand = "98";
constexpr const char* kEncryptSubcommand = "B5";
constexpr const char* kDecryptSubcommand = "B6";
constexpr size_t kEncryptDataToken = 2;    // "98", "B5", the data
constexpr size_t kDecryptedDataToken = 5;  // field 5 of the reply

struct Token {
    size_t begin;
    size_t end;
};

// The tokens from `offset` up to the first ETX. A last token without its FS counts too, so a
// malformed frame never shows more than a well-formed one.
std::vector<Token> tokensOf(const Bytes& frame, size_t offset) {
    std::vector<Token> tokens;
    size_t begin = offset;
    size_t at = offset;
    for (; at < frame.size() && frame[at] != ETX; ++at) {
        if (frame[at] == FS) {
            tokens.push_back({begin, at});
            begin = at + 1;
        }
    }
    if (begin < at) tokens.push_back({begin, at});
    return tokens;
}

bool tokenIs(const Bytes& frame, const Token& token, const std::string& text) {
    return token.end - token.begin == text.size() &&
           std::equal(text.begin(), text.end(), frame.begin() + static_cast<long>(token.begin),
                      [](char expected, uint8_t actual) {
                          return std::toupper(static_cast<unsigned char>(actual)) == expected;
                      });
}

bool isCryptoRequest(const Bytes& unit, const std::string& subcommand) {
    if (unit.empty() || unit[0] != STX) return false;
    const std::vector<Token> tokens = tokensOf(unit, kRequestCommandOffset);
    return tokens.size() > 1 && tokenIs(unit, tokens[0], kCryptoCommand) &&
           tokenIs(unit, tokens[1], subcommand);
}

// A reply of command 98 may carry what the crypto module decrypted, whichever request it is
// dumped with: a repeat that a NAK asked for can come while another request is in flight.
bool isCryptoReply(const Bytes& reply) {
    const std::vector<Token> tokens = tokensOf(reply, kReplyCommandOffset);
    return !tokens.empty() && tokenIs(reply, tokens[0], kCryptoCommand);
}

std::string lengthText(size_t length) {
    return "<" + std::to_string(length) + " bytes>";
}

// `frame` with token `index` (counted from `offset`) shown as its length.
Bytes withTokenAsLength(const Bytes& frame, size_t offset, size_t index) {
    const std::vector<Token> tokens = tokensOf(frame, offset);
    if (tokens.size() <= index) return frame;
    const Token& hidden = tokens[index];
    const std::string text = lengthText(hidden.end - hidden.begin);
    Bytes out(frame.begin(), frame.begin() + static_cast<long>(hidden.begin));
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), frame.begin() + static_cast<long>(hidden.end), frame.end());
    return out;
}

}  // namespace

std::vector<uint8_t> requestForLog(const std::vector<uint8_t>& unit) {
    if (unit.empty() || unit[0] != STX) return unit;
    Bytes copy = isCryptoRequest(unit, kEncryptSubcommand)
                     ? withTokenAsLength(unit, kRequestCommandOffset, kEncryptDataToken)
                     : unit;
    const size_t end = std::min(copy.size(), kPasswordOffset + kPasswordSize);
    std::fill(copy.begin() + kPasswordOffset, copy.begin() + static_cast<long>(end), kMask);
    return copy;
}

std::vector<uint8_t> blockForLog(const std::vector<uint8_t>& block) {
    const std::string text = lengthText(block.size());
    return Bytes(text.begin(), text.end());
}

std::vector<uint8_t> replyForLog(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply) {
    if (reply.empty() || reply[0] != STX) return reply;
    if (!isCryptoRequest(request, kDecryptSubcommand) && !isCryptoReply(reply)) return reply;
    return withTokenAsLength(reply, kReplyCommandOffset, kDecryptedDataToken);
}

}  // namespace qarn
