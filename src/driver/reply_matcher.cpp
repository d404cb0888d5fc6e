// ReplyMatcher: the register's bytes, the answer awaited, and the repeats that NAKs asked for.
#include "driver/reply_matcher.h"

#include <algorithm>

namespace qarn {

ReplyMatcher::ReplyMatcher(size_t bufferLimit) : limit(bufferLimit) {}

ReplyMatcher::Arrival ReplyMatcher::receive(const Bytes& chunk, TimePoint now) {
    Arrival arrival;
    if (chunk.empty()) {
        return arrival;
    }
    lastByte = now;
    // bufferStart still advances by the whole chunk so that the offsets recorded by nakSent stay
    // aligned with the byte stream.
    if (!exchangeOpen && !isSettling) {
        // Nothing is awaited: the next exchange would drop these bytes unread.
        dropFront(bufferedBytes());
        bufferStart += chunk.size();
        arrival.unanswered = chunk.size();
        return arrival;
    }
    const size_t before = bufferedBytes();
    // Compacting once the consumed prefix is at least half the vector keeps erases amortised;
    // etxScanned is relative to head and stays valid.
    if (head != 0 && head >= buffer.size() / 2) {
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(head));
        head = 0;
    }
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    const ReplyType kind = isSettling ? ReplyType::Frame : awaited;
    if (kind == ReplyType::Frame) {
        dropToStx();
    }
    const size_t length = frontLength(kind);
    if (bufferedBytes() > limit) {
        arrival.dropped = bufferedBytes() - length;
        // Only the complete front unit, or nothing, survives; with nothing left the ETX scan must
        // restart at offset 1.
        buffer.resize(head + length);
        if (length == 0) {
            etxScanned = 1;
        }
    }
    arrival.complete = length != 0;
    const size_t after = bufferedBytes();
    const size_t removed = before + chunk.size() - after;
    if (isSettling) {
        arrival.unanswered = std::max(chunk.size(), removed);  // everything that comes now is dropped
    } else {
        const size_t kept = after > before ? after - before : 0;
        // Each exchange counts at most limit kept bytes as answered: with limit 100, 90 already
        // kept and 20 new, 10 are reported unanswered.
        const size_t allowance = limit > exchangeKept ? limit - exchangeKept : 0;
        exchangeKept += kept;
        arrival.unanswered = removed + (kept > allowance ? kept - allowance : 0);
    }
    return arrival;
}

void ReplyMatcher::beginExchange(ReplyType type, const Bytes& requestBytes) {
    dropFront(bufferedBytes());
    request = requestBytes;
    awaited = type;
    // A request awaiting nothing opens no exchange, so receive discards what arrives, as it does
    // between exchanges.
    exchangeOpen = type != ReplyType::None;
    exchangeKept = 0;
    nakInExchange = false;
    isSettling = false;
    holding = false;
    owedRepeats.clear();
    priorFrame = lastFrame;
}

bool ReplyMatcher::replyReady() {
    return frontLength(awaited) != 0;
}

std::optional<ReplyMatcher::Taken> ReplyMatcher::takeReply(TimePoint now) {
    const size_t length = frontLength(awaited);
    if (length == 0) {
        return std::nullopt;
    }
    Taken taken;
    taken.bytes.assign(front(), front() + static_cast<std::ptrdiff_t>(length));
    if (awaited == ReplyType::Frame) {
        // A window exists when an identical frame ended an exchange that sent a NAK and its repeat
        // wait had not passed at this frame's arrival, so this frame may be that late repeat.
        const auto window = lateWindowFor(taken.bytes, *frontArrival);
        if (window != lateWindows.end()) {
            const bool sameRequest = window->request == request;
            if (!holding) {
                holding = true;
                // For the same request an identical frame may be the repeat or the genuine answer,
                // so it is held for the quiet period; for another request heldUntil is the arrival
                // itself and the frame is treated as the repeat.
                heldUntil = *frontArrival + (sameRequest ? kQuietPeriod : std::chrono::milliseconds(0));
            }
            const bool frameBehind =
                std::find(front() + static_cast<std::ptrdiff_t>(length), buffer.cend(), STX) != buffer.cend();
            if (sameRequest && !frameBehind && now < heldUntil) {
                return std::nullopt;
            }
            // A frame behind it: the register sent something after it, so it was the repeat. None
            // within the quiet period: it was the answer to the same request. Another request's:
            // the repeat. Either way the window's one repeat is settled.
            holding = false;
            lateWindows.erase(window);
            taken.repeat = frameBehind || !sameRequest;
        }
    }
    // Called before dropFront so that bufferStart is this frame's stream offset.
    const bool answersNak = noteTaken(bufferStart);
    dropFront(length);
    if (awaited == ReplyType::Frame) {
        // Bytes between two frames would otherwise hide the second one until more arrive.
        dropToStx();
        // A frame answering a NAK that equals the previous exchange's last frame is that earlier
        // reply sent again.
        const bool earlierReply = answersNak && !priorFrame.empty() && taken.bytes == priorFrame;
        taken.repeat = taken.repeat || earlierReply;
        lastFrame = taken.bytes;
    }
    return taken;
}

void ReplyMatcher::nakSent(TimePoint now) {
    // A frame starting at this stream offset or later was sent after the NAK. Example: bufferStart
    // 100 with 7 bytes buffered records 107.
    owedRepeats.push_back(bufferStart + bufferedBytes());
    nakInExchange = true;
    lastNak = now;
}

bool ReplyMatcher::endExchange(std::chrono::milliseconds repeatWait) {
    exchangeOpen = false;
    holding = false;
    if (!nakInExchange) {
        return false;
    }
    nakInExchange = false;
    isSettling = true;
    settleLimit = repeatWait;
    // A frame equal to this exchange's last one may still be the repeat its NAK asked for until
    // lastNak plus repeatWait.
    lateWindows.push_back({lastFrame, request, lastNak + repeatWait});
    if (lateWindows.size() > kLateWindows) {
        lateWindows.pop_front();
    }
    // True means the link is settling: receive now keeps frames for takeSettleFrames until
    // finishSettling.
    return true;
}

std::vector<Bytes> ReplyMatcher::takeSettleFrames() {
    std::vector<Bytes> frames;
    for (;;) {
        dropToStx();
        const size_t length = frontLength(ReplyType::Frame);
        if (length == 0) {
            return frames;
        }
        frames.emplace_back(front(), front() + static_cast<std::ptrdiff_t>(length));
        noteTaken(bufferStart);
        dropFront(length);
        const auto window = std::find_if(lateWindows.begin(), lateWindows.end(),
                                         [&](const LateWindow& late) { return late.frame == frames.back(); });
        if (window != lateWindows.end()) {
            lateWindows.erase(window);  // the one repeat it may owe came while the link settled
        }
        lastFrame = frames.back();
    }
}

ReplyMatcher::TimePoint ReplyMatcher::settleDeadline() const {
    const TimePoint giveUp = lastNak + settleLimit;
    // Example: a NAK at 0 ms, a 500 ms repeat wait and the last byte at 100 ms give 100 ms plus
    // the quiet period, capped at 500 ms, once no repeats are owed.
    if (!owedRepeats.empty()) {
        return giveUp;
    }
    const TimePoint quiet = std::max(lastByte, lastNak) + std::min(kQuietPeriod, settleLimit);
    return std::min(giveUp, quiet);
}

void ReplyMatcher::finishSettling() {
    isSettling = false;
    nakInExchange = false;
    // Late windows survive, so repeats that arrive during later exchanges are still recognised by
    // takeReply.
    owedRepeats.clear();
}

void ReplyMatcher::linkReopened() {
    finishSettling();
    holding = false;
    lastFrame.clear();
    priorFrame.clear();
    lateWindows.clear();
}

std::deque<ReplyMatcher::LateWindow>::iterator ReplyMatcher::lateWindowFor(const Bytes& frame,
                                                                           TimePoint arrival) {
    // Past its repeat wait no repeat is owed any more; frames arrive in order, so no later one can
    // be that repeat either.
    lateWindows.erase(std::remove_if(lateWindows.begin(), lateWindows.end(),
                                     [arrival](const LateWindow& late) { return late.until < arrival; }),
                      lateWindows.end());
    const auto ofFrame = [&](const LateWindow& late) { return late.frame == frame; };
    const auto own = std::find_if(lateWindows.begin(), lateWindows.end(), [&](const LateWindow& late) {
        return ofFrame(late) && late.request == request;
    });
    // A window of the current request is preferred, since its frame could be this request's own
    // answer.
    return own != lateWindows.end() ? own : std::find_if(lateWindows.begin(), lateWindows.end(), ofFrame);
}

void ReplyMatcher::dropFront(size_t count) {
    count = std::min(count, bufferedBytes());
    if (count == 0) {
        return;
    }
    head += count;
    bufferStart += count;
    // Both describe the unit at head, so they restart whenever head moves.
    etxScanned = 1;
    frontArrival.reset();
    if (head == buffer.size()) {
        buffer.clear();
        head = 0;
    }
}

void ReplyMatcher::dropToStx() {
    dropFront(static_cast<size_t>(std::find(front(), buffer.cend(), STX) - front()));
}

size_t ReplyMatcher::frontLength(ReplyType kind) {
    const size_t available = bufferedBytes();
    size_t length = 0;
    if (kind == ReplyType::Byte) {
        length = available != 0 ? 1 : 0;
    } else if (kind == ReplyType::Frame && available >= kMinReplyFrameSize && buffer[head] == STX) {
        // The first ETX after offset 0 ends the frame; the bytes up to etxScanned hold none.
        const auto etx = std::find(front() + static_cast<std::ptrdiff_t>(etxScanned), buffer.cend(), ETX);
        // The scan position is cached at the ETX, or at the end when there is none, so a later
        // call scans only new bytes.
        etxScanned = static_cast<size_t>(etx - front());
        if (etx != buffer.cend() && available >= etxScanned + 1 + kFrameChecksumSize) {
            length = etxScanned + 1 + kFrameChecksumSize;
        }
    }
    if (length != 0 && !frontArrival) {
        frontArrival = lastByte;
    }
    return length;
}

bool ReplyMatcher::noteTaken(uint64_t position) {
    // A frame that started before the oldest NAK's recorded offset was sent before that NAK, and
    // each answering frame settles exactly one NAK.
    if (owedRepeats.empty() || position < owedRepeats.front()) {
        return false;
    }
    owedRepeats.pop_front();
    return true;
}

}  // namespace qarn
