// Link-protocol units between the gateway (or a point-of-sale client) and a cash register:
// building request and reply frames, testing and splitting replies, and measuring the complete
// unit at the front of a receive buffer. Pure functions: they keep no state, may be called from
// any thread, and never read past the buffer they are given (the bytes come from outside).
//
// Request frame (gateway or client -> register); n command characters, F bytes of fields:
//   offset 0          1   STX
//   offset 1          4   link password, ASCII
//   offset 5          1   sequence byte
//   offset 6          n   command: two hexadecimal digits such as "97"
//   offset 6+n        1   FS
//   offset 7+n        F   each field followed by FS
//   offset 7+n+F      1   ETX
//   offset 8+n+F      4   checksum text
// Reply frame (register -> gateway): the same without the password; byte 1 is the sequence
// byte of the request it answers. Checksum: byteSum of STX through ETX written by bccToHex
// (low byte first, uppercase): the sum 0x0526 travels as "2605".
// Other units: ENQ alone, NAK alone, DLE followed by any one byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "frame/codecs.h"
#include "frame/frame_field.h"
#include "frame/link_bytes.h"

namespace qarn {

// What a request awaits in answer.
enum class ReplyType : int {
    None = 0,   // ENQ; DLE + '6'
    Byte = 1,   // DLE + any other byte
    Frame = 2,  // everything else: frames, NAK, a lone DLE, an empty request
};

// A reply frame taken apart by parseReply. Invalid replies carry no command and no fields.
struct ParsedReply {
    bool valid = false;
    uint8_t seq = 0;
    std::string command;
    // Field 0 is the command, field 3 the register's error code (4 hex digits, little-endian).
    std::vector<FrameField> fields;
};

// Request frame with the given password (written as given, normally 4 bytes).
Bytes buildFrame(const Bytes& password, uint8_t seq, const std::string& command,
                 const std::vector<std::string>& fields);
// Reply frame: the request layout without the password.
Bytes buildReplyFrame(uint8_t seq, const std::string& command, const std::vector<std::string>& fields);

// Tests a reply frame (STX first, more than 6 bytes, an ETX with its 4 checksum bytes, matching
// uppercase checksum) and takes it apart; bytes after the checksum are ignored. The sequence
// byte is not compared with any request here.
ParsedReply parseReply(const Bytes& reply);
// The fields of a request or reply frame as CP866-decoded text; field 0 is the command. The last
// FS-separated token (ETX, checksum and whatever follows) is dropped, so a frame without FS
// gives no fields.
std::vector<FrameField> parseFields(const Bytes& frame);
// splitString of the frame's bytes taken as text.
std::vector<std::string> splitFrame(const Bytes& frame, char sep);
// Cuts s at every sep. Adjacent separators give an empty token, a trailing separator adds none,
// an empty s gives none. A token longer than 2 characters that begins with STX is cut to its
// last two (the command characters of a frame's first token).
std::vector<std::string> splitString(const std::string& s, char sep);

// A frame ends with ETX and kFrameChecksumSize checksum bytes; the smallest reply frame is STX,
// sequence byte, ETX and the checksum.
inline constexpr size_t kFrameChecksumSize = 4;
inline constexpr size_t kMinReplyFrameSize = 3 + kFrameChecksumSize;

// Length of the complete unit at the front of buf, 0 when it is incomplete or unrecognised:
// STX..ETX + 4 checksum bytes (the first ETX after offset 0 ends the frame), ENQ and NAK 1,
// DLE + byte 2. The checksum is not tested.
size_t frameLength(const Bytes& buf);
ReplyType replyTypeOf(const Bytes& request);
// Length of the complete answer of the given type at the front of rx, 0 when there is none
// yet: Byte 1 for any non-empty rx; Frame as frameLength but only for 7 bytes or more that
// begin with STX; None and any other value never complete.
size_t completeReplyLength(const Bytes& rx, ReplyType type);

}  // namespace qarn
