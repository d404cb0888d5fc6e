// ClientStream: the link-protocol units of one point-of-sale client's byte stream, taken off it
// read by read as the proxy does. Pure: no sockets, no locks, no log; one client thread owns a
// stream. What an STX frame means (a local answer, the crypto gate) is the caller's decision;
// every unit for the register leaves through the caller's sink.
//
//   accumulator   bytes not yet taken as units; bytes in front of a unit that begin none of
//                 STX, DLE, NAK, ENQ are dropped; NAKs one right behind the other are one unit
//   savedFrame    the frame that opened a binary block (0x70), until the block is complete
//   binaryMode    set by that frame; cleared by two ESC bytes in a row
//   binaryBuffer  the block so far
// The block ends with its ESC ESC, whatever else the read carried: the bytes behind the marker
// in the same read are the client's next units, taken after the block. While binaryMode is set,
// the first DLE + '0'..'5' pair of a read that comes in front of the marker is taken out and
// forwarded at once as a unit of its own, ahead of the block; a pair behind the marker is one of
// the next units. Buffers are unbounded here: the caller checks the sizes after every read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "frame/codecs.h"

namespace qarn {

// DLE followed by '0'..'5': a control unit picked out of a binary block.
bool isDleDigit(char a, char b);
// The end marker of a binary block.
bool isEscEsc(char a, char b);
// Position of the first DLE + '0'..'5' pair among the first `count` bytes, if any.
std::optional<size_t> findDleDigit(const uint8_t* buffer, size_t count);

// The caller's decision on one STX frame taken off the stream.
enum class ClientFrameAction {
    Forward,           // goes to the register as a unit of its own
    Answered,          // answered (or refused) by the caller; never reaches the register
    OpensBinaryBlock,  // answered by the caller; goes to the register with the block behind it
};

class ClientStream {
public:
    // Called with every complete STX frame (at least 6 bytes: STX, ETX, 4 checksum bytes).
    using FrameHandler = std::function<ClientFrameAction(const Bytes& frame)>;
    // Called with every unit for the register, in the order taken; secondFrame is the binary
    // block sent behind a 0x70 frame, else empty.
    using UnitSink = std::function<void(Bytes unit, Bytes secondFrame)>;

    // Takes the bytes of one read: every complete unit is handed on, the rest is kept.
    void take(Bytes data, const FrameHandler& onFrame, const UnitSink& forward);

    size_t pendingBytes() const { return accumulator.size(); }  // an unfinished unit
    bool inBinaryBlock() const { return binaryMode; }
    size_t binaryBlockBytes() const { return binaryBuffer.size(); }

private:
    // One read while binaryMode is set. True when `data`, replaced by the bytes behind the
    // block's end, is to be taken as units; false when nothing is.
    bool takeBinaryData(Bytes& data, const UnitSink& forward);
    // Where the first ESC ESC of binaryBuffer begins, if there is one.
    std::optional<size_t> findBlockEnd();
    // Takes the complete units off the accumulator; returns the bytes behind a frame that
    // opened a binary block, which belong to that block.
    Bytes takeUnits(const FrameHandler& onFrame, const UnitSink& forward);
    // frameLength of the unit that begins at `pos` of the accumulator; 0 when incomplete.
    size_t unitLengthAt(size_t pos) const;

    Bytes accumulator;
    Bytes savedFrame;
    bool binaryMode = false;
    Bytes binaryBuffer;
    size_t escSearchFrom = 0;  // binaryBuffer holds no ESC ESC that begins before this
};

}  // namespace qarn
