// DescriptorCommunication: the life of a link over one file descriptor, shared by the TCP and
// serial transports; the derived class supplies how the descriptor is made, read and written.
//
//   Closed --open--> Open (running, one reader thread)
//   Open --close--> Closed
//   Open --the reader ends by itself--> Dead (descriptor held, reader finished, isOpen false)
//   Dead --close--> Closed;  Dead --open--> joins the finished reader, releases, opens anew
//
// Threads: any thread but the reader may call open, close and send. close may run while another
// thread blocks in open (a TCP connect) or in send: it wakes them, waits until they have let go
// of the descriptor, joins the reader and only then closes the descriptor, so no call ever uses
// a released (and possibly reused) descriptor number.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "transport/communication.h"

namespace qarn {

class DescriptorCommunication : public ICommunication {
public:
    bool open() final;
    void close() final;
    bool isOpen() const final;
    int lastError() const final;
    bool send(const std::vector<uint8_t>& data) final;
    std::string lossReason() const final;

protected:
    // Largest read asked for; a bigger configured size would only waste memory per reader.
    static constexpr int kMaxReadBufferSize = 1 << 20;

    // readBufferSize 0 or negative gives `fallback`; sizes above kMaxReadBufferSize are capped.
    DescriptorCommunication(int readBufferSize, int fallback);
    // The derived destructor must call close(): the hooks are gone once it has run.
    ~DescriptorCommunication() override = default;

    enum class ReadOutcome {
        Data,   // `got` bytes were read
        Again,  // nothing read; read again at once
        Idle,    // nothing has arrived; read again after a short pause
        Closed,  // the other side closed the link: the reader ends (Dead)
        End,     // the link is gone, errno says why: the reader ends (Dead)
    };

    // Makes the descriptor, -1 with errno set on failure. Runs under the state lock: must not block.
    virtual int acquireDescriptor() = 0;
    // Completes the link on a fresh descriptor (the TCP connect); may block, without the state
    // lock; false with errno set on failure. close() wakes it through wake().
    virtual bool establish(int fd) = 0;
    // Makes calls blocked on fd return; runs under the state lock.
    virtual void wake(int fd) = 0;
    virtual ReadOutcome readChunk(int fd, uint8_t* buffer, size_t size, size_t& got) = 0;
    // Writes all of data; false on a write error.
    virtual bool transmit(int fd, const std::vector<uint8_t>& data) = 0;

    // One write call of the link (send or write): bytes written, or -1 with errno set.
    using WriteSome = ssize_t (*)(int fd, const uint8_t* data, size_t size);
    // Waits until the link can take more bytes after a write gave EAGAIN: true to write again,
    // false (errno set) to give up.
    using AwaitRoom = std::function<bool()>;
    // Writes all of data with writeSome, again after EINTR, and after EAGAIN when awaitRoom is
    // given and says so; false on any other failure or a write that takes nothing.
    static bool writeAll(int fd, const std::vector<uint8_t>& data, WriteSome writeSome,
                         const AwaitRoom& awaitRoom = nullptr);

    // False once close() has begun (or the reader ended by itself): a transmit waiting for the
    // line gives up.
    bool linkRunning() const { return running; }

    const int readBufferSize;

private:
    bool isOpenLocked() const { return running && descriptor >= 0; }
    // Ends whatever the link holds: wakes blocked calls, waits for them, joins the reader and
    // closes the descriptor. Leaves Closed.
    void releaseLocked(std::unique_lock<std::mutex>& lock);
    void readLoop(int fd);
    // Keeps the first cause of a loss since the last open: an errno, or kClosedByPeer.
    void noteLoss(int cause);

    mutable std::mutex stateMutex;  // guards descriptor, readThread, users, generation
    std::condition_variable idle;   // signalled when users drops
    int descriptor = -1;
    int users = 0;            // open() and send() calls using the descriptor outside the lock
    uint64_t generation = 0;  // counts releases, so an open() can tell that close() took over
    std::thread readThread;
    std::atomic<bool> running{false};  // the link is up and the reader runs
    // Why the link stopped working since the last open: kNoLoss, kClosedByPeer or an errno.
    // Atomic rather than under stateMutex: the reader, which close() joins under that lock, sets it.
    static constexpr int kNoLoss = -1;
    static constexpr int kClosedByPeer = 0;
    std::atomic<int> loss{kNoLoss};
};

}  // namespace qarn
