// ClientConnection: one accepted point-of-sale client socket, shared by the client thread that
// reads it and by every queued request whose reply still has to be written to it.
//
// The descriptor is closed only when the last holder lets go, so while a reply for this client
// can still be written its number cannot be handed to a new connection: a reply never reaches a
// reused descriptor. `close` ends the connection for writers at once (later sends do nothing)
// without releasing the number.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>

#include "frame/codecs.h"

namespace qarn {

class ClientConnection {
public:
    // Takes ownership of an accepted, connected socket.
    explicit ClientConnection(int fd);
    // Closes the descriptor.
    ~ClientConnection();

    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // The descriptor number: the key of the client map and the number of the dump lines.
    int fd() const { return socketFd; }

    // Writes the bytes with one send call that never waits (MSG_NOSIGNAL | MSG_DONTWAIT); false
    // once closed or on a failed or short write. A client that leaves its replies unread until
    // its socket buffers are full would otherwise hold the writing thread, the register's
    // sender, for as long as it likes: a write that does not fit whole ends the connection
    // (closed for writes, socket shut down) with a WARN line. Any thread; writers are
    // serialised, so units never interleave.
    bool send(const Bytes& bytes);

    // Blocking read of up to `size` bytes, as recv(2). Only the client thread reads; `shutdown`
    // and `close` wake a waiting read with 0, and once closed (also by a write that did not
    // fit) every read gives 0: the client's bytes still buffered are not taken any more.
    ssize_t receive(uint8_t* buffer, size_t size);

    // Shuts the socket down in both directions: the client's read returns, later writes fail.
    void shutdown();

    // Shuts the socket down and refuses every later send; the number stays taken until the
    // last holder lets go.
    void close();

private:
    const int socketFd;
    std::mutex writeMutex;  // guards closed; serialises writers
    bool closed = false;
};

}  // namespace qarn
