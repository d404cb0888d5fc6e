// The control bytes of the register's link protocol, shared by the frame codecs, the log
// masking of the transports and the driver (frame layouts: driver/link_frame.h).
#pragma once

#include <cstdint>

namespace qarn {

inline constexpr uint8_t STX = 0x02;  // first byte of a frame
inline constexpr uint8_t ETX = 0x03;  // ends a frame's body; 4 checksum characters follow
inline constexpr uint8_t ENQ = 0x05;  // one-byte unit, nothing is awaited
inline constexpr uint8_t DLE = 0x10;  // first byte of the two-byte unit DLE + x
inline constexpr uint8_t NAK = 0x15;  // one-byte unit: "repeat your last reply"
inline constexpr uint8_t ESC = 0x1B;  // two in a row end a client's unframed binary block
inline constexpr uint8_t FS = 0x1C;   // ends the command and every field

}  // namespace qarn
