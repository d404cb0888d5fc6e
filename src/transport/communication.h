// ICommunication: the byte-stream link to one cash register (a TCP connection or a serial
// line). A transport moves raw bytes only: frames, replies, time-outs and reconnection belong
// to the Device that owns it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qarn {

// Receives each chunk read from the link: 1 to readBufferSize bytes, in the order read, on the
// transport's reader thread, never two calls at once. Chunk boundaries carry no meaning. It must
// not call close() of its own transport (close joins the reader thread).
using DataCallback = std::function<void(const std::vector<uint8_t>&)>;

class ICommunication {
public:
    virtual ~ICommunication() = default;

    // Opens the link and starts the reader thread; true at once when already open.
    virtual bool open() = 0;
    // Stops and joins the reader, then releases the descriptor; harmless when closed.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // The calling thread's errno: meaningful right after a failed open() on the same thread.
    virtual int lastError() const = 0;
    // Writes all bytes before it returns. False when closed, for no bytes, or on a write error
    // (bytes already written stay written).
    virtual bool send(const std::vector<uint8_t>& data) = 0;
    // Where the link leads, for log lines: "host:port" of a TCP link, the device path of a
    // serial line.
    virtual std::string endpoint() const = 0;
    // Why the link the last open() made stopped working: the system's text of the read or write
    // error that ended it, or that the register closed it. Empty while the link works and from
    // the start of every open(); close() alone keeps it. Any thread.
    virtual std::string lossReason() const = 0;

    // Replaces the receive callback; any thread, also while the reader runs.
    void setDataCallback(const DataCallback& callback);

protected:
    // Hands a chunk to a copy of the callback, called outside callbackMutex so that the callback
    // may take its owner's locks. Empty chunks and an unset callback are skipped.
    void notifyData(const std::vector<uint8_t>& chunk);

private:
    DataCallback dataCallback;
    std::mutex callbackMutex;
};

}  // namespace qarn
