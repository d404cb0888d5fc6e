// ReplyMatcher: which of the register's bytes answer the request in flight. Pure: no locks, no
// log, no clock of its own (every operation that needs the time is given it); the device keeps
// one under rxMutex, fed by the link's reader thread and read by the sender thread.
//
// One request is in flight at a time, but not every frame the register sends belongs to it. A
// frame with another sequence byte (a stray frame, or the reply with a garbled sequence byte)
// is answered with NAK, and the register answers every NAK with its last reply again. That
// repeat can come after the sender has moved on: behind the last NAK of a request that was
// given up, or after the real reply, already buffered behind the frame that was NAKed, has been
// accepted. Taken as the answer to the next request it would hand that request another
// request's reply: point-of-sale clients share sequence bytes, and the register's last reply may
// be anyone's, a decryption's plaintext included.
//
// So an exchange during which a NAK went out ends with the link settling: every frame that
// arrives is dropped until each NAK has been followed by a frame that began after it was sent
// (its repeat), and after that until the link has been quiet for kQuietPeriod, which catches the
// one repeat no count foresees (the real reply came in after the NAK and was counted as its
// repeat, and the repeat itself follows); all of it bounded by the repeat wait given to
// endExchange, counted from the last NAK. An exchange without a NAK ends at once. Bytes are
// counted from the start of the link, so a frame is placed before or after each NAK.
//
// Two repeats no count can tell from a reply are known by their bytes, each while a repeat may
// still be owed: a frame that answers a NAK of this exchange and equals the register's last frame
// from before the request (the register had not taken the request when the NAK came, and
// repeated an earlier reply), and, once per exchange with a NAK, a frame equal to the last frame
// of that exchange that comes after its settling, within the repeat wait of its last NAK (a
// register slower to repeat than kQuietPeriod). Each such exchange keeps a late window of its own
// (its last frame, its request and the end of its repeat wait), so that exchanges with a NAK that
// follow one another do not forget each other's repeats; windows end with their repeat wait, and
// at most kLateWindows are kept, the oldest giving way. When the request now in flight is the
// very request of a window whose frame arrived (the same request sent again, the next poll), that
// frame may just as well be its genuine reply, so it is held back, not dropped: the register
// answers in order, so a late repeat comes before the reply to the request now in flight. When
// another frame begins behind the held one within kQuietPeriod, the held one was the repeat and is
// dropped; when none does, it is the answer. To any other request it is the repeat and is dropped
// at once: a register slower than kQuietPeriod to answer that request would otherwise have it
// handed the earlier request's reply, which may be another client's or a decryption's plaintext.
// Either way the window has had its one repeat and ends. Identical replies to identical requests
// are otherwise never dropped. A repeat that comes later than every window can still answer a
// request with the same sequence byte: nothing then tells it from a reply.
//
// Bytes that arrive while no exchange is open and the link is not settling can answer nothing
// (the next exchange would drop them unread) and are dropped as they come. The search for the
// end of the frame at the front resumes where the last one stopped, and the front is an offset
// into the buffer, so a register that floods the link costs work in proportion to its bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "driver/link_frame.h"

namespace qarn {

class ReplyMatcher {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    // Silence after which no repeat is expected any more, once every NAK has had a frame behind it.
    static constexpr std::chrono::milliseconds kQuietPeriod{100};
    // Late windows kept at most: a window holds a frame and a request, and lasts one repeat wait,
    // within which a register meets only a few exchanges with a NAK.
    static constexpr size_t kLateWindows = 8;

    // What a chunk did to the buffer.
    struct Arrival {
        size_t dropped = 0;     // bytes given up at the buffer bound
        bool complete = false;  // a complete unit of the awaited kind is at the front
        // Bytes found to answer nothing: those of the chunk that arrived while no exchange was
        // open or while the link settled, those dropped in front of a frame or at the buffer
        // bound (earlier ones too), and those kept during an exchange beyond the first `limit`,
        // the most one reply can be. A reply to the request in flight is none of them.
        size_t unanswered = 0;
    };

    // `bufferLimit`: the buffer never holds more than this; past it only a complete unit at the
    // front is kept.
    explicit ReplyMatcher(size_t bufferLimit);

    // Reader thread: appends a chunk that arrived at `now`. While a frame is awaited (and while
    // settling) bytes in front of an STX are dropped as they come: the only resynchronisation.
    Arrival receive(const Bytes& chunk, TimePoint now);

    // `request`, awaiting `type`, is about to be sent: nothing received before it can answer it.
    // The exchange stays open until endExchange (a request awaiting nothing opens none).
    void beginExchange(ReplyType type, const Bytes& request = {});
    // A complete answer of the awaited type is at the front (it may be held back: takeReply).
    bool replyReady();
    // A unit taken off the front.
    struct Taken {
        Bytes bytes;
        bool repeat = false;  // a repeat of an earlier reply: to be dropped, never an answer
    };
    // Takes the answer at the front at `now`; none when there is none, and none while the frame
    // at the front is held back as a possible late repeat (until holdEnd, or until another frame
    // begins behind it).
    std::optional<Taken> takeReply(TimePoint now);
    // After takeReply gave none with a reply ready: when the held-back frame becomes the answer
    // if no other frame has begun behind it by then.
    TimePoint holdEnd() const { return heldUntil; }
    // A NAK is about to be sent at `now`: the register owes one frame more.
    void nakSent(TimePoint now);
    // The exchange is over (answered or given up). True when a NAK went out during it: the link
    // then settles (takeSettleFrames, settleDeadline) before the next request.
    bool endExchange(std::chrono::milliseconds repeatWait);
    // While settling: the complete frames received, taken off to be dropped.
    std::vector<Bytes> takeSettleFrames();
    // While settling: the time at which the link counts as settled if nothing more arrives.
    TimePoint settleDeadline() const;
    // Ends settling (the deadline passed): no repeat is counted as owed any more.
    void finishSettling();
    // The link was opened anew: nothing from before it is repeated over it.
    void linkReopened();

    bool settling() const { return isSettling; }
    size_t bufferedBytes() const { return buffer.size() - head; }

private:
    Bytes::const_iterator front() const { return buffer.begin() + static_cast<std::ptrdiff_t>(head); }
    void dropFront(size_t count);
    // Drops the bytes in front of the first STX.
    void dropToStx();
    // Length of the complete unit of `kind` at the front, as completeReplyLength measures it;
    // resumes the search for a frame's ETX where the last one stopped.
    size_t frontLength(ReplyType kind);
    // The unit that begins at `position` has been taken: it answers the oldest NAK sent before
    // it began, if any.
    // Returns whether it answered such a NAK.
    bool noteTaken(uint64_t position);

    const size_t limit;
    // The received bytes not yet taken are buffer[head..]; the front is dropped by moving head,
    // and the taken bytes are erased only once they are at least half of the buffer.
    Bytes buffer;
    size_t head = 0;
    uint64_t bufferStart = 0;  // position on the link of buffer[head]
    // buffer[head + 1 .. head + etxScanned) holds no ETX: where the search for the front frame's
    // end resumes.
    size_t etxScanned = 1;
    // When the unit at the front was first seen complete; none while it is not.
    std::optional<TimePoint> frontArrival;
    ReplyType awaited = ReplyType::Frame;
    bool exchangeOpen = false;
    // Bytes kept in the buffer since the exchange began.
    size_t exchangeKept = 0;
    // Positions on the link at which NAKs were sent whose repeat has not been seen yet.
    std::deque<uint64_t> owedRepeats;
    bool nakInExchange = false;
    Bytes lastFrame;   // the last frame taken off the buffer: what the register repeats on a NAK
    Bytes priorFrame;  // lastFrame when the exchange began
    Bytes request;     // the request of the exchange in flight
    // The last frame of an exchange with a NAK, whose one late repeat is dropped until `until`,
    // and that exchange's request; oldest first.
    struct LateWindow {
        Bytes frame;
        Bytes request;
        TimePoint until;
    };
    std::deque<LateWindow> lateWindows;
    // The window whose repeat `frame`, arriving at `arrival`, may be: the first one of the request
    // in flight, else the first one at all; windows ended before `arrival` are dropped first.
    std::deque<LateWindow>::iterator lateWindowFor(const Bytes& frame, TimePoint arrival);
    // The frame at the front is held back as a possible late repeat until heldUntil.
    bool holding = false;
    TimePoint heldUntil{};
    bool isSettling = false;
    TimePoint lastNak{};
    TimePoint lastByte{};
    std::chrono::milliseconds settleLimit{0};
};

}  // namespace qarn
