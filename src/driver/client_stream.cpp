// ClientStream: units, frames and binary blocks of one point-of-sale client's byte stream.
#include "driver/client_stream.h"

#include <algorithm>

#include "driver/link_frame.h"

namespace qarn {

namespace {

bool startsUnit(uint8_t byte) {
    return byte == STX || byte == DLE || byte == NAK || byte == ENQ;
}

}  // namespace

bool isDleDigit(char a, char b) {
    return static_cast<uint8_t>(a) == DLE && b >= '0' && b <= '5';
}

bool isEscEsc(char a, char b) {
    return static_cast<uint8_t>(a) == ESC && static_cast<uint8_t>(b) == ESC;
}

std::optional<size_t> findDleDigit(const uint8_t* buffer, size_t count) {
    const uint8_t* end = buffer + count;
    const uint8_t* pair = std::adjacent_find(buffer, end, isDleDigit);
    if (pair == end) {
        return std::nullopt;
    }
    return static_cast<size_t>(pair - buffer);
}

void ClientStream::take(Bytes data, const FrameHandler& onFrame, const UnitSink& forward) {
    for (;;) {
        if (binaryMode && !takeBinaryData(data, forward)) {
            return;
        }
        accumulator.insert(accumulator.end(), data.begin(), data.end());
        // Bytes behind a 0x70 frame belong to its binary block.
        data = takeUnits(onFrame, forward);
        if (data.empty()) {
            return;
        }
    }
}

bool ClientStream::takeBinaryData(Bytes& data, const UnitSink& forward) {
    const size_t readStart = binaryBuffer.size();
    const size_t searchFrom = escSearchFrom;
    binaryBuffer.insert(binaryBuffer.end(), data.begin(), data.end());
    data.clear();
    std::optional<size_t> marker = findBlockEnd();
    const std::optional<size_t> pair =
        findDleDigit(binaryBuffer.data() + readStart, binaryBuffer.size() - readStart);
    if (pair && (!marker || readStart + *pair < *marker)) {
        // A pair sent while the block was still coming goes out at once, ahead of the block, and
        // is no part of it. Its removal may join an ESC in front of it to one behind it, as the
        // register will see them: the marker is looked for again from in front of the pair.
        const size_t at = readStart + *pair;
        const auto first = binaryBuffer.begin() + static_cast<std::ptrdiff_t>(at);
        Bytes unit(first, first + 2);
        binaryBuffer.erase(first, first + 2);
        forward(std::move(unit), {});
        escSearchFrom = std::min(searchFrom, at > 0 ? at - 1 : 0);
        marker = findBlockEnd();
    }
    if (!marker) {
        return false;
    }
    // The block ends right behind its marker: the bytes after it in the same read (a DLE pair,
    // a request) are the client's next units, taken after the block.
    const size_t end = *marker + 2;
    data.assign(binaryBuffer.begin() + static_cast<std::ptrdiff_t>(end), binaryBuffer.end());
    binaryBuffer.resize(end);
    Bytes frame;
    Bytes block;
    frame.swap(savedFrame);
    block.swap(binaryBuffer);
    escSearchFrom = 0;
    binaryMode = false;
    forward(std::move(frame), std::move(block));
    return !data.empty();
}

std::optional<size_t> ClientStream::findBlockEnd() {
    const auto from = binaryBuffer.begin() + static_cast<std::ptrdiff_t>(escSearchFrom);
    const auto marker = std::adjacent_find(from, binaryBuffer.end(), isEscEsc);
    if (marker != binaryBuffer.end()) {
        return static_cast<size_t>(marker - binaryBuffer.begin());
    }
    // The last byte may be the first ESC of a marker that the next read completes.
    escSearchFrom = binaryBuffer.empty() ? 0 : binaryBuffer.size() - 1;
    return std::nullopt;
}

Bytes ClientStream::takeUnits(const FrameHandler& onFrame, const UnitSink& forward) {
    // Units are taken from `pos` on and the accumulator is cut once at the end: a read full of
    // one-byte units costs no more than its length.
    size_t pos = 0;
    while (pos < accumulator.size()) {
        pos = static_cast<size_t>(std::find_if(accumulator.begin() + static_cast<std::ptrdiff_t>(pos),
                                               accumulator.end(), startsUnit) -
                                  accumulator.begin());
        const size_t length = unitLengthAt(pos);
        if (length == 0) {
            break;  // incomplete (or nothing left): the rest comes with a later read
        }
        const auto begin = accumulator.begin() + static_cast<std::ptrdiff_t>(pos);
        Bytes unit(begin, begin + static_cast<std::ptrdiff_t>(length));
        pos += length;
        if (unit[0] == NAK) {
            // NAKs one right behind the other ask for the same repeat: one unit answers them.
            pos = static_cast<size_t>(std::find_if(accumulator.begin() + static_cast<std::ptrdiff_t>(pos),
                                                   accumulator.end(),
                                                   [](uint8_t byte) { return byte != NAK; }) -
                                      accumulator.begin());
        }
        if (unit[0] != STX) {
            forward(std::move(unit), {});
            continue;
        }
        switch (onFrame(unit)) {
            case ClientFrameAction::Forward:
                forward(std::move(unit), {});
                break;
            case ClientFrameAction::Answered:
                break;
            case ClientFrameAction::OpensBinaryBlock: {
                savedFrame = std::move(unit);
                binaryMode = true;
                binaryBuffer.clear();
                escSearchFrom = 0;
                Bytes rest(accumulator.begin() + static_cast<std::ptrdiff_t>(pos), accumulator.end());
                accumulator.clear();
                return rest;
            }
        }
    }
    accumulator.erase(accumulator.begin(), accumulator.begin() + static_cast<std::ptrdiff_t>(pos));
    return {};
}

size_t ClientStream::unitLengthAt(size_t pos) const {
    if (pos >= accumulator.size()) {
        return 0;
    }
    // A control unit is at most two bytes long; only a frame needs the rest of the bytes.
    const size_t look =
        accumulator[pos] == STX ? accumulator.size() - pos : std::min<size_t>(2, accumulator.size() - pos);
    const auto begin = accumulator.begin() + static_cast<std::ptrdiff_t>(pos);
    return frameLength(Bytes(begin, begin + static_cast<std::ptrdiff_t>(look)));
}

}  // namespace qarn
