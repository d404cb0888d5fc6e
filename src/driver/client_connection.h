// ClientConnection: one accepted point-of-sale client socket, shared by the client thread that
// reads it and by every queued request whose reply still has to be written to it.
//
// The descriptor is closed only when the last holder lets go, so while a reply for this client
// can still be written its number cannot be handed to a new connection: a reply never reaches a
// reused descriptor. `close` ends the connection for writers at once (later sends do nothing)
// without releasing the number.
//
// A connection ends (for reads and writes) when its client thread ends it, when a reply does not
// fit (the client leaves its replies unread) or when a write finds that the client reset or
// closed it (EPIPE, ECONNRESET). Whichever comes first, `close` or a reply that cannot be written
// because the connection has ended, calls the gone handler, once: it drops the requests of the
// client still queued.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>

#include "frame/codecs.h"

namespace qarn {

class ClientConnection {
public:
    // Called at most once, on the thread that closed the connection or whose write failed,
    // holding none of the connection's locks: the connection has ended.
    using GoneHandler = std::function<void(ClientConnection& connection)>;

    // Takes ownership of an accepted, connected socket.
    explicit ClientConnection(int fd, GoneHandler onGone = {});
    // Closes the descriptor.
    ~ClientConnection();

    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // The descriptor number: the key of the client map and the number of the dump lines.
    int fd() const { return socketFd; }

    // Writes the bytes with one send call that never waits (MSG_NOSIGNAL | MSG_DONTWAIT); false
    // once ended or on a failed or short write. A client that leaves its replies unread until
    // its socket buffers are full would otherwise hold the writing thread, the register's
    // sender, for as long as it likes: a write that does not fit whole ends the connection
    // (socket shut down) with a WARN line. A write that finds the client gone (EPIPE,
    // ECONNRESET) ends it too. An STX frame written whole is remembered as the client's last
    // reply. Any thread; writers are serialised, so units never interleave.
    bool send(const Bytes& bytes);

    // Writes the client's last reply again, as send does; false when it has none (nothing is
    // written) or the write failed. The answer to the client's NAK.
    bool resendLastReply();

    // Blocking read of up to `size` bytes, as recv(2). Only the client thread reads; `shutdown`
    // and `close` wake a waiting read with 0, and once ended every read gives 0: the client's
    // bytes still buffered are not taken any more.
    ssize_t receive(uint8_t* buffer, size_t size);

    // Shuts the socket down in both directions: the client's read returns, later writes fail.
    void shutdown();

    // Ends the connection: shuts the socket down, refuses every later send and calls the gone
    // handler unless a failed write has called it; the number stays taken until the last holder
    // lets go.
    void close();

    // The connection has ended; any thread.
    bool ended() const { return closed; }

    // Ends the connection (as close does) when the client has closed or reset it, as far as the
    // socket shows without reading: the end of its stream has arrived (even behind bytes not yet
    // read) or the connection failed. True when the connection has ended. Never waits; any thread.
    // For the threads that do not read the socket while the client may leave: a client thread
    // parked at a bound or in a wait, and the sender before it sends a unit of the client.
    // While the client thread waits in `receive`, that read wakes with the end of the stream
    // itself and ends the connection: the socket is not asked then, so the sender's check costs
    // no system call on a proxied round trip.
    bool endIfPeerLeft();

private:
    // Under writeMutex. Writes `bytes`; on a write that ends the connection sets closed.
    bool writeLocked(const Bytes& bytes);
    // Under writeMutex, once the connection has ended: true the first time, when the gone
    // handler is to be called once the lock is released.
    bool takeGoneReport();
    bool finishWrite(bool written, bool reportGone);

    const int socketFd;
    const GoneHandler onGone;
    std::mutex writeMutex;  // serialises writers; guards lastReply, goneReported
    std::atomic<bool> closed{false};
    std::atomic<bool> receiving{false};  // the client thread waits in recv
    bool goneReported = false;
    Bytes lastReply;
};

}  // namespace qarn
