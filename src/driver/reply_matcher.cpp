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
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    const ReplyType kind = isSettling ? ReplyType::Frame : awaited;
    if (kind == ReplyType::Frame) {
        dropFront(static_cast<size_t>(std::find(buffer.begin(), buffer.end(), STX) - buffer.begin()));
    }
    const size_t length = completeReplyLength(buffer, kind);
    if (buffer.size() > limit) {
        arrival.dropped = buffer.size() - length;
        buffer.resize(length);
    }
    arrival.complete = length != 0;
    return arrival;
}

void ReplyMatcher::beginExchange(ReplyType type) {
    dropFront(buffer.size());
    awaited = type;
    nakInExchange = false;
    isSettling = false;
    owedRepeats.clear();
    priorFrame = lastFrame;
}

bool ReplyMatcher::replyReady() const {
    return completeReplyLength(buffer, awaited) != 0;
}

std::optional<ReplyMatcher::Taken> ReplyMatcher::takeReply() {
    const size_t length = completeReplyLength(buffer, awaited);
    if (length == 0) {
        return std::nullopt;
    }
    Taken taken;
    taken.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
    const bool answersNak = noteTaken(bufferStart);
    dropFront(length);
    if (awaited == ReplyType::Frame) {
        // Bytes between two frames would otherwise hide the second one until more arrive.
        dropFront(static_cast<size_t>(std::find(buffer.begin(), buffer.end(), STX) - buffer.begin()));
        const bool earlierReply = answersNak && !priorFrame.empty() && taken.bytes == priorFrame;
        const bool lateRepeatOfFrame = takeFrame(taken.bytes);
        taken.repeat = earlierReply || lateRepeatOfFrame;
    }
    return taken;
}

void ReplyMatcher::nakSent(TimePoint now) {
    owedRepeats.push_back(bufferStart + buffer.size());
    nakInExchange = true;
    lastNak = now;
}

bool ReplyMatcher::endExchange(std::chrono::milliseconds repeatWait) {
    if (!nakInExchange) {
        return false;
    }
    nakInExchange = false;
    isSettling = true;
    settleLimit = repeatWait;
    lateRepeat = lastFrame;
    lateUntil = lastNak + repeatWait;
    return true;
}

std::vector<Bytes> ReplyMatcher::takeSettleFrames() {
    std::vector<Bytes> frames;
    for (;;) {
        dropFront(static_cast<size_t>(std::find(buffer.begin(), buffer.end(), STX) - buffer.begin()));
        const size_t length = completeReplyLength(buffer, ReplyType::Frame);
        if (length == 0) {
            return frames;
        }
        frames.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length));
        noteTaken(bufferStart);
        dropFront(length);
        takeFrame(frames.back());
    }
}

ReplyMatcher::TimePoint ReplyMatcher::settleDeadline() const {
    const TimePoint giveUp = lastNak + settleLimit;
    if (!owedRepeats.empty()) {
        return giveUp;
    }
    const TimePoint quiet = std::max(lastByte, lastNak) + std::min(kQuietPeriod, settleLimit);
    return std::min(giveUp, quiet);
}

void ReplyMatcher::finishSettling() {
    isSettling = false;
    nakInExchange = false;
    owedRepeats.clear();
}

void ReplyMatcher::linkReopened() {
    finishSettling();
    lastFrame.clear();
    priorFrame.clear();
    lateRepeat.clear();
}

void ReplyMatcher::dropFront(size_t count) {
    count = std::min(count, buffer.size());
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    bufferStart += count;
}

bool ReplyMatcher::noteTaken(uint64_t position) {
    if (owedRepeats.empty() || position < owedRepeats.front()) {
        return false;
    }
    owedRepeats.pop_front();
    return true;
}

bool ReplyMatcher::takeFrame(const Bytes& frame) {
    const bool late = !lateRepeat.empty() && frame == lateRepeat && lastByte <= lateUntil;
    if (late) {
        lateRepeat.clear();  // only one repeat is owed
    }
    lastFrame = frame;
    return late;
}

}  // namespace qarn
