// What of the traffic with a register may appear in a log line. Every dump of the link goes
// through here, so the transports and the sender stay ignorant of commands and whatever a unit
// must hide is hidden in this one place. Pure functions; any thread.
//
// Hidden parts:
//   request frame           bytes 1 to 4, the link password, each shown as '*'
//   98 "B5" request         field 2 after the command, the data handed to the crypto module
//   reply to 98 "B6"        field 5, the data the crypto module decrypted
//   any reply of command 98 field 5 too: a repeat of a B6 reply that a NAK asked for may be
//                           dumped with another request
//   client's binary block   all of it: whatever a client puts there, frames with its password
//                           included, is passed through unread
// A hidden field or block is shown as "<N bytes>", N being its length.
#pragma once

#include <cstdint>
#include <vector>

namespace qarn {

// The loggable copy of a unit sent to a register (a request frame or a control unit).
std::vector<uint8_t> requestForLog(const std::vector<uint8_t>& unit);

// The loggable form of a client's binary block sent to a register: its length only.
std::vector<uint8_t> blockForLog(const std::vector<uint8_t>& block);

// The loggable copy of `reply`, the answer to the unit `request`.
std::vector<uint8_t> replyForLog(const std::vector<uint8_t>& request, const std::vector<uint8_t>& reply);

}  // namespace qarn
