// Bursts a hostile or careless gRPC or point-of-sale peer may send, and what the gateway keeps
// afterwards: for each burst a fresh gateway (one register, the stand-in as a process) is started,
// the burst is sent, and the gateway's resident memory and threads are read before, at the peak
// and 10 s after the burst has ended (the gateway gives free memory back once a burst is over).
//   connections    4 rounds of 5000 connections to the gRPC port opened at once, each with the
//                  HTTP/2 preface and settings, then closed
//   messages       10 EncryptData calls of 100 MB each at once, each on a connection of its own
//                  (gRPC refuses each as longer than its bound on a request message)
//   stalled        20 EncryptData calls of 100 MB at once, each on a raw HTTP/2 connection of its
//                  own, sending up to 20 MB of the message as the server's flow control lets it
//                  and then nothing more for 3 s; then each connection is reset
//   subscriptions  5000 SubscribeToEcrErrors calls opened at once, then cancelled
//   encrypt-waits  1000 EncryptData calls at once while a point-of-sale client holds the crypto
//                  module, so that each waits for it
//   pos-blocks     127 point-of-sale connections from one address, each queueing up to 64 units
//                  of 0x70 with a binary block of 1 MiB for 20 s (the register answers each
//                  request after 100 ms), then closed
//   quota          for 20 s one client address (127.0.0.2) keeps 40 raw HTTP/2 connections, each
//                  with 50 EncryptData calls that announce a message of 1 MB and send all of it
//                  but its last 1000 bytes as flow control lets them, then stall; a call the
//                  server ends is replaced on its connection, a connection it ends by a new one.
//                  From 3 s to 19 s a client at 127.0.0.1 opens 256 SubscribeToShiftOpeningEvents
//                  (16 connections of 16, one every 500 ms) and calls GetConnectedEcrList and
//                  GetEcrInfo in turn every 20 ms on another connection; counted: the
//                  subscriptions the gateway took, those the server had not ended when the
//                  client cancelled them at 19 s, and how every call ended. The hog's own
//                  figures go to standard output
//   quota-control  the same client traffic without the hog
// Usage: qarn-bench-burst [burst ...] (a burst named again runs again on a fresh gateway);
// QARN_BENCH_WRAPPER runs another binary (see Gateway).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "driver/link_frame.h"
#include "piot.grpc.pb.h"
#include "support/process.h"

namespace qarn::bench {
namespace {

constexpr auto kSettle = 10s;

struct Reading {
    ProcessSample before;
    ProcessSample peak;
    ProcessSample after;
};

// Samples `pid` every 50 ms while `burst` runs, keeping the largest RSS and thread count.
Reading measure(pid_t pid, const std::function<void()>& burst) {
    Reading reading;
    reading.before = sampleProcess(pid);
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            const ProcessSample now = sampleProcess(pid);
            reading.peak.rssKb = std::max(reading.peak.rssKb, now.rssKb);
            reading.peak.threads = std::max(reading.peak.threads, now.threads);
            std::this_thread::sleep_for(50ms);
        }
    });
    burst();
    done = true;
    sampler.join();
    std::this_thread::sleep_for(kSettle);
    reading.after = sampleProcess(pid);
    return reading;
}

// A blocking TCP connection to 127.0.0.1:port, from the loopback address `source` when one is
// given (127.0.0.2 reaches the gateway as a client address of its own); -1 when it fails.
int connectLoopback(uint16_t port, const std::string& source = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The HTTP/2 client preface and an empty SETTINGS frame: the server sets up a transport.
const std::string kClientPreface =
    std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);

int rawConnection(uint16_t port) {
    const int fd = connectLoopback(port);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t sent =
            ::send(fd, kClientPreface.data(), kClientPreface.size(), MSG_NOSIGNAL);
    }
    return fd;
}

void connectionsBurst(uint16_t port) {
    for (int round = 0; round < 4; ++round) {
        std::vector<int> open;
        for (int i = 0; i < 5000; ++i) {
            const int fd = rawConnection(port);
            if (fd >= 0) open.push_back(fd);
        }
        std::this_thread::sleep_for(1s);
        for (const int fd : open) ::close(fd);
    }
}

std::string describeCodes(const std::map<int, int>& codes) {
    std::string text;
    for (const auto& [code, n] : codes)
        text += (text.empty() ? "" : ", ") + std::to_string(n) + "x" + std::to_string(code);
    return text;
}

std::string messagesBurst(uint16_t port) {
    qarn_tspiot::EncryptedData request;
    request.set_data(std::string(100 * 1000 * 1000, 'A'));
    std::vector<std::thread> senders;
    std::mutex codesMutex;
    std::map<int, int> codes;
    for (int i = 0; i < 10; ++i) {
        senders.emplace_back([&] {
            const auto stub = qarn_tspiot::TSPIOTService::NewStub(ownChannel(port));
            grpc::ClientContext ctx;
            ctx.set_deadline(std::chrono::system_clock::now() + 60s);
            qarn_tspiot::EncryptedData reply;
            const grpc::Status status = stub->EncryptData(&ctx, request, &reply);
            const std::lock_guard<std::mutex> lock(codesMutex);
            ++codes[status.error_code()];
        });
    }
    for (std::thread& sender : senders) sender.join();
    return describeCodes(codes);
}

// HTTP/2 frame types and flags a raw client needs (RFC 9113).
constexpr uint8_t kData = 0x0, kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kPing = 0x6, kGoaway = 0x7,
                  kWindowUpdate = 0x8;
constexpr uint8_t kAck = 0x1, kEndStream = 0x1, kEndHeaders = 0x4;
constexpr uint16_t kInitialWindowSetting = 0x4, kMaxFrameSizeSetting = 0x5;

std::string frameHeader(size_t length, uint8_t type, uint8_t flags, uint32_t stream) {
    const char header[9] = {
        static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
        static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(stream >> 24),
        static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
    return std::string(header, sizeof header);
}

// A header field as an HPACK literal without indexing, with a new name and no Huffman coding;
// names and values shorter than 127 bytes.
std::string literalField(const std::string& name, const std::string& value) {
    return std::string(1, '\0') + static_cast<char>(name.size()) + name + static_cast<char>(value.size()) +
           value;
}

uint32_t bigEndian(const uint8_t* bytes, size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

// A raw HTTP/2 connection to 127.0.0.1:port carrying EncryptData calls as a peer that sends part
// of each large message and then stalls: each call announces a message of `announced` bytes and
// sends up to `toSend` of it as fast as the server's flow control lets it. The server's settings
// are acknowledged and its pings answered meanwhile, as a live client does. A write that the
// server's socket does not take within 5 s ends the connection.
class RawConnection {
public:
    struct Call {
        uint32_t stream = 0;
        std::string pending;  // the message's first bytes, sent in front of the filler
        size_t remaining = 0;
        size_t sent = 0;
        int64_t window = 0;
        std::string outcome;  // how the server ended the call; empty while it is open
    };

    // From the loopback address `source` (any, when empty).
    RawConnection(uint16_t port, const std::string& source) {
        fd = connectLoopback(port, source);
        if (fd < 0) {
            closing = "not connected";
            return;
        }
        const timeval patience{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
        write(kClientPreface);
    }
    ~RawConnection() { reset(); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Starts a call; gives its index in calls().
    size_t open(size_t announced, size_t toSend) {
        Call call;
        call.stream = nextStream;
        nextStream += 2;
        call.remaining = toSend;
        call.window = initialWindow;
        const std::string fields = literalField(":method", "POST") + literalField(":scheme", "http") +
                                   literalField(":path", "/qarn_tspiot.TSPIOTService/EncryptData") +
                                   literalField(":authority", "127.0.0.1") +
                                   literalField("content-type", "application/grpc") +
                                   literalField("te", "trailers");
        write(frameHeader(fields.size(), kHeaders, kEndHeaders, call.stream) + fields);
        // The message: not compressed, its length, then EncryptedData field 2 (data) as a string
        // of 'A's filling the rest.
        const uint32_t length = static_cast<uint32_t>(announced);
        call.pending = std::string{'\0', static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                                   static_cast<char>(length >> 8), static_cast<char>(length)};
        call.pending += '\x12';
        size_t dataLength = announced - 5;  // less the tag and a varint of four bytes
        for (; dataLength >= 0x80; dataLength >>= 7)
            call.pending += static_cast<char>((dataLength & 0x7F) | 0x80);
        call.pending += static_cast<char>(dataLength);
        open_.push_back(std::move(call));
        return open_.size() - 1;
    }

    // Reads what the server has sent and sends one frame of each call that still has bytes to
    // send and a window for them; waits up to `wait` for the server when none has. Gives the
    // bytes of messages sent.
    size_t pump(std::chrono::milliseconds wait) {
        if (!closing.empty()) return 0;
        const auto sendable = [&](const Call& call) {
            return call.outcome.empty() && call.remaining > 0 && call.window > 0 && connectionWindow > 0;
        };
        const bool ready = std::any_of(open_.begin(), open_.end(), sendable);
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, ready ? 0 : static_cast<int>(wait.count())) > 0 && !readFrames()) return 0;
        size_t total = 0;
        for (Call& call : open_) {
            if (!closing.empty()) break;
            if (!sendable(call)) continue;
            const size_t chunk = std::min({call.remaining, frameLimit, static_cast<size_t>(connectionWindow),
                                           static_cast<size_t>(call.window)});
            std::string data = call.pending.substr(0, chunk);
            call.pending.erase(0, data.size());
            data.resize(chunk, 'A');
            write(frameHeader(chunk, kData, 0, call.stream) + data);
            connectionWindow -= static_cast<int64_t>(chunk);
            call.window -= static_cast<int64_t>(chunk);
            call.remaining -= chunk;
            call.sent += chunk;
            total += chunk;
        }
        return total;
    }

    // Why the connection ended ("not connected", "connection closed", "GOAWAY" with the error
    // code and the server's words); empty while it is open.
    const std::string& ended() const { return closing; }
    std::vector<Call>& calls() { return open_; }

    // Drops the connection with a TCP reset.
    void reset() {
        if (fd < 0) return;
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        fd = -1;
    }

private:
    void write(const std::string& bytes) {
        for (size_t done = 0; done < bytes.size() && closing.empty();) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) closing = "connection closed";
            done += static_cast<size_t>(std::max<ssize_t>(n, 0));
        }
    }

    // Reads what the server has sent and handles each whole frame; false once the connection ended.
    bool readFrames() {
        uint8_t buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            if (closing.empty()) closing = "connection closed";
            return false;
        }
        if (n > 0) received.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        while (received.size() >= 9) {
            const auto* head = reinterpret_cast<const uint8_t*>(received.data());
            const size_t length = bigEndian(head, 3);
            if (received.size() < 9 + length) break;
            handle(head[3], head[4], bigEndian(head + 5, 4) & 0x7FFFFFFF, head + 9, length);
            received.erase(0, 9 + length);
        }
        return closing.empty();
    }

    Call* find(uint32_t stream) {
        for (Call& call : open_)
            if (call.stream == stream) return &call;
        return nullptr;
    }

    void handle(uint8_t type, uint8_t flags, uint32_t stream, const uint8_t* payload, size_t length) {
        Call* call = find(stream);
        if (type == kSettings && (flags & kAck) == 0) {
            for (size_t at = 0; at + 6 <= length; at += 6) {
                const uint16_t id = static_cast<uint16_t>(bigEndian(payload + at, 2));
                const uint32_t value = bigEndian(payload + at + 2, 4);
                if (id == kInitialWindowSetting) {
                    for (Call& each : open_) each.window += static_cast<int64_t>(value) - initialWindow;
                    initialWindow = value;
                }
                if (id == kMaxFrameSizeSetting) frameLimit = value;
            }
            write(frameHeader(0, kSettings, kAck, 0));
        } else if (type == kWindowUpdate && length == 4) {
            const uint32_t increment = bigEndian(payload, 4) & 0x7FFFFFFF;
            if (stream == 0) connectionWindow += increment;
            if (call != nullptr) call->window += increment;
        } else if (type == kPing && (flags & kAck) == 0 && length == 8) {
            write(frameHeader(8, kPing, kAck, 0) + std::string(reinterpret_cast<const char*>(payload), 8));
        } else if (type == kRstStream && call != nullptr) {
            call->outcome = "RST_STREAM " + std::to_string(length == 4 ? bigEndian(payload, 4) : 0);
        } else if (type == kHeaders && call != nullptr && (flags & kEndStream) != 0) {
            call->outcome = "ended by the server";
        } else if (type == kGoaway) {
            // The last stream's id, the error code, then the server's words on why.
            closing = "GOAWAY";
            if (length >= 8) closing += " " + std::to_string(bigEndian(payload + 4, 4));
            if (length > 8)
                closing += " \"" + std::string(reinterpret_cast<const char*>(payload) + 8, length - 8) + "\"";
        }
    }

    int fd = -1;
    uint32_t nextStream = 1;
    std::vector<Call> open_;
    std::string received;  // the server's bytes not yet taken as frames
    int64_t connectionWindow = 65535;
    int64_t initialWindow = 65535;
    size_t frameLimit = 16384;
    std::string closing;
};

// One stalled EncryptData call on a connection of its own.
class StalledCall {
public:
    StalledCall(uint16_t port, size_t announced, size_t toSend) : connection(port, "") {
        if (connection.ended().empty()) connection.open(announced, toSend);
    }

    // Sends until `toSend` bytes have gone, the server has ended the call, or no window has come
    // for `patience`. Gives the bytes of the message sent.
    size_t send(std::chrono::milliseconds patience) {
        if (connection.calls().empty()) return 0;
        const RawConnection::Call& call = connection.calls().front();
        auto lastProgress = std::chrono::steady_clock::now();
        while (call.remaining > 0 && call.outcome.empty() && connection.ended().empty() &&
               std::chrono::steady_clock::now() - lastProgress < patience) {
            if (connection.pump(100ms) > 0) lastProgress = std::chrono::steady_clock::now();
        }
        return call.sent;
    }
    void reset() { connection.reset(); }
    std::string result() {
        if (connection.calls().empty()) return connection.ended();
        const RawConnection::Call& call = connection.calls().front();
        if (!call.outcome.empty()) return call.outcome;
        if (!connection.ended().empty()) return connection.ended();
        return call.remaining == 0 ? "stalled" : "no window";
    }

private:
    RawConnection connection;
};

std::string stalledBurst(uint16_t port) {
    constexpr size_t kCalls = 20;
    constexpr size_t kAnnounced = 100 * 1000 * 1000;
    constexpr size_t kSent = 20 * 1000 * 1000;
    std::vector<std::unique_ptr<StalledCall>> calls(kCalls);
    std::vector<size_t> sent(kCalls);
    std::vector<std::thread> senders;
    for (size_t i = 0; i < kCalls; ++i) {
        senders.emplace_back([&, i] {
            calls[i] = std::make_unique<StalledCall>(port, kAnnounced, kSent);
            sent[i] = calls[i]->send(5s);
        });
    }
    for (std::thread& sender : senders) sender.join();
    std::this_thread::sleep_for(3s);  // stalled, with what was sent held by the gateway
    std::map<std::string, int> outcomes;
    for (const auto& call : calls) ++outcomes[call->result()];
    for (auto& call : calls) call->reset();
    std::string text;
    for (const auto& [outcome, n] : outcomes)
        text += (text.empty() ? "" : ", ") + std::to_string(n) + "x " + outcome;
    const auto [least, most] = std::minmax_element(sent.begin(), sent.end());
    char sizes[64];
    std::snprintf(sizes, sizeof sizes, "; %.1f to %.1f MB sent", static_cast<double>(*least) / 1e6,
                  static_cast<double>(*most) / 1e6);
    return text + sizes;
}

// A point-of-sale peer that queues all it can: `units` 0x70 frames, each followed by a binary
// block of kPosBlock bytes (filler with neither DLE nor ESC, then ESC ESC), written as fast as
// the gateway reads them while everything it answers is read, for at most `duration`; then the
// connection is closed.
constexpr size_t kPosBlock = 1024 * 1024;

struct QueuedBlocks {
    uint64_t bytesSent = 0;
    bool closedByGateway = false;
};

QueuedBlocks queueBlocks(uint16_t port, int units, std::chrono::seconds duration) {
    QueuedBlocks result;
    const int fd = connectLoopback(port);
    if (fd < 0) {
        result.closedByGateway = true;
        return result;
    }
    static const std::string block = std::string(kPosBlock - 2, 'A') + "\x1b\x1b";
    std::string frame;
    size_t offset = block.size();  // into the frame, then into the block
    bool inBlock = true;
    int left = units;
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
        if (inBlock && offset == block.size()) {
            if (left == 0) {
                // All sent: wait out the duration, reading what comes.
                pollfd watched{fd, POLLIN, 0};
                char answers[4096];
                if (::poll(&watched, 1, 100) > 0 && ::recv(fd, answers, sizeof answers, 0) <= 0) {
                    result.closedByGateway = true;
                    break;
                }
                continue;
            }
            --left;
            const Bytes next = posFrame("70", {});
            frame.assign(next.begin(), next.end());
            inBlock = false;
            offset = 0;
        }
        const std::string& unit = inBlock ? block : frame;
        pollfd watched{fd, POLLIN | POLLOUT, 0};
        if (::poll(&watched, 1, 100) <= 0) continue;
        if ((watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char answers[4096];
            const ssize_t got = ::recv(fd, answers, sizeof answers, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN)) {
                result.closedByGateway = true;
                break;
            }
        }
        if ((watched.revents & POLLOUT) != 0) {
            const ssize_t n =
                ::send(fd, unit.data() + offset, unit.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) {
                result.closedByGateway = true;
                break;
            }
            offset += static_cast<size_t>(std::max<ssize_t>(n, 0));
            result.bytesSent += static_cast<uint64_t>(std::max<ssize_t>(n, 0));
            if (!inBlock && offset == frame.size()) {
                inBlock = true;
                offset = 0;
            }
        }
    }
    ::close(fd);
    return result;
}

std::string posBlocksBurst(uint16_t posPort) {
    constexpr int kConnections = 127;
    constexpr int kUnits = 64;
    std::vector<std::thread> peers;
    std::atomic<int> closedByGateway{0};
    std::atomic<uint64_t> bytesSent{0};
    for (int i = 0; i < kConnections; ++i) {
        peers.emplace_back([&] {
            const QueuedBlocks result = queueBlocks(posPort, kUnits, 20s);
            if (result.closedByGateway) ++closedByGateway;
            bytesSent += result.bytesSent;
        });
    }
    for (std::thread& peer : peers) peer.join();
    char text[96];
    std::snprintf(text, sizeof text, "%.0f MiB sent; %d of %d closed by the gateway",
                  static_cast<double>(bytesSent) / (1024.0 * 1024.0), closedByGateway.load(), kConnections);
    return text;
}

// Starts `count` calls through `start` on 50 connections, waits `hold`, cancels those still open
// and waits for every call to end; gives the count of each final status code.
std::map<int, int> callsAtOnce(
    uint16_t port, int count, std::chrono::seconds hold,
    const std::function<void(qarn_tspiot::TSPIOTService::Stub&, grpc::ClientContext&, grpc::CompletionQueue&,
                             grpc::Status&, void* tag)>& start) {
    std::vector<std::unique_ptr<qarn_tspiot::TSPIOTService::Stub>> stubs;
    for (int i = 0; i < 50; ++i) stubs.push_back(qarn_tspiot::TSPIOTService::NewStub(ownChannel(port)));
    grpc::CompletionQueue queue;
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts(count);
    std::vector<grpc::Status> statuses(count);
    for (int i = 0; i < count; ++i) {
        contexts[i] = std::make_unique<grpc::ClientContext>();
        start(*stubs[i % stubs.size()], *contexts[i], queue, statuses[i],
              reinterpret_cast<void*>(intptr_t{i}));
    }
    // The queue is pumped all along: the client's calls progress only while it is.
    std::map<int, int> codes;
    void* tag = nullptr;
    bool ok = false;
    int ended = 0;
    const auto collect = [&] {
        const intptr_t index = reinterpret_cast<intptr_t>(tag);
        if (index >= 0) {
            ++codes[statuses[index].error_code()];
            ++ended;
        }
    };
    const auto holdEnd = std::chrono::system_clock::now() + hold;
    while (queue.AsyncNext(&tag, &ok, holdEnd) == grpc::CompletionQueue::GOT_EVENT) collect();
    for (auto& context : contexts) context->TryCancel();
    while (ended < count && queue.Next(&tag, &ok)) collect();
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    return codes;
}

// Readers and replies of the asynchronous calls live until their calls have ended.
struct Pending {
    std::vector<std::unique_ptr<grpc::ClientAsyncReader<qarn_tspiot::Error>>> streams;
    std::vector<std::unique_ptr<grpc::ClientAsyncResponseReader<qarn_tspiot::EncryptedData>>> unary;
    std::vector<std::unique_ptr<qarn_tspiot::EncryptedData>> replies;
};

std::string subscriptionsBurst(uint16_t port) {
    Pending pending;
    const auto codes =
        callsAtOnce(port, 5000, 3s, [&](auto& stub, auto& ctx, auto& queue, auto& status, void* tag) {
            auto stream = stub.PrepareAsyncSubscribeToEcrErrors(&ctx, google::protobuf::Empty(), &queue);
            stream->StartCall(reinterpret_cast<void*>(intptr_t{-1}));
            stream->Finish(&status, tag);
            pending.streams.push_back(std::move(stream));
        });
    return describeCodes(codes);
}

std::string encryptWaitsBurst(uint16_t port, uint16_t posPort) {
    PosClient pos;
    if (!pos.connect(posPort)) return "no point-of-sale connection";
    // 0x26 takes the crypto module for the point-of-sale side until the gateway's next wait ends.
    pos.roundTrip(posFrame("26", {"00", "30313034363030343339393331323536"}));
    Pending pending;
    const auto codes =
        callsAtOnce(port, 1000, 2s, [&](auto& stub, auto& ctx, auto& queue, auto& status, void* tag) {
            qarn_tspiot::EncryptedData request;
            request.set_data("YWJj");
            auto call = stub.PrepareAsyncEncryptData(&ctx, request, &queue);
            call->StartCall();
            pending.replies.push_back(std::make_unique<qarn_tspiot::EncryptedData>());
            call->Finish(pending.replies.back().get(), &status, tag);
            pending.unary.push_back(std::move(call));
        });
    return describeCodes(codes);
}

// The quota burst: one client address keeps gRPC's shared buffers full while a client at
// another address makes the calls an ordinary client makes.
constexpr auto kHogTime = 20s;
constexpr auto kClientStart = 3s;  // the hog's connections have filled up by then
constexpr auto kClientEnd = 19s;
constexpr int kHogConnections = 40;
constexpr int kHogCalls = 50;
constexpr size_t kHogAnnounced = 1000 * 1000;      // below the 1 MiB bound on a request message
constexpr size_t kHogSent = kHogAnnounced - 1000;  // all but the end: the call never completes
constexpr int kSubscriptionGroups = 16;
constexpr int kSubscriptionsPerGroup = 16;
constexpr auto kUnaryPeriod = 20ms;

struct HogTally {
    std::mutex mutex;
    std::map<std::string, int> connectionEnds;  // guarded by mutex
    std::map<std::string, int> callEnds;        // guarded by mutex
    std::atomic<int> connections{0};
    std::atomic<int> calls{0};
    std::atomic<uint64_t> bytes{0};
};

// One of the hog's connections from 127.0.0.2, replaced as soon as it has ended; a call the
// server ends is replaced on its connection by a new one, so that the connection keeps kHogCalls.
void hogConnection(uint16_t port, Clock::time_point end, HogTally& tally) {
    while (Clock::now() < end) {
        RawConnection connection(port, "127.0.0.2");
        ++tally.connections;
        int missing = kHogCalls;
        while (connection.ended().empty() && Clock::now() < end) {
            tally.calls += missing;
            for (; missing > 0; --missing) connection.open(kHogAnnounced, kHogSent);
            tally.bytes += connection.pump(100ms);
            auto& calls = connection.calls();
            const auto over = std::partition(calls.begin(), calls.end(), [](const RawConnection::Call& call) {
                return call.outcome.empty();
            });
            if (over == calls.end()) continue;
            const std::lock_guard<std::mutex> lock(tally.mutex);
            for (auto call = over; call != calls.end(); ++call) ++tally.callEnds[call->outcome];
            missing = static_cast<int>(calls.end() - over);
            calls.erase(over, calls.end());
        }
        if (connection.ended() == "not connected") std::this_thread::sleep_for(10ms);
        const std::lock_guard<std::mutex> lock(tally.mutex);
        if (!connection.ended().empty()) ++tally.connectionEnds[connection.ended()];
    }
}

struct ClientTally {
    std::map<int, int> unary;
    std::vector<double> unaryMs;
    std::map<int, int> subscriptionsEnded;  // by the server or the transport before the client cancelled
    int subscriptionsOpen = 0;              // not ended by the server when the client cancelled them
    size_t subscriptionsTaken = 0;          // log lines of the gateway
};

// From 127.0.0.1 between kClientStart and kClientEnd after `begin`: 256 SubscribeToShiftOpeningEvents in
// 16 groups of 16, a group every 500 ms, each group on a connection of its own; and on another
// connection GetConnectedEcrList and GetEcrInfo in turn, one every 20 ms, each with a deadline
// of 2 s. At the end the subscriptions still open are cancelled.
ClientTally clientTraffic(uint16_t port, const std::string& log, Clock::time_point begin) {
    ClientTally tally;
    std::this_thread::sleep_until(begin + kClientStart);
    const auto end = begin + kClientEnd;
    std::thread unary([&] {
        const auto stub = qarn_tspiot::TSPIOTService::NewStub(ownChannel(port));
        for (int i = 0; Clock::now() < end; ++i) {
            const auto started = Clock::now();
            grpc::ClientContext ctx;
            ctx.set_deadline(std::chrono::system_clock::now() + 2s);
            grpc::Status status;
            if (i % 2 == 0) {
                qarn_tspiot::EcrList reply;
                status = stub->GetConnectedEcrList(&ctx, google::protobuf::Empty(), &reply);
            } else {
                qarn_tspiot::EcrInfo reply;
                status = stub->GetEcrInfo(&ctx, google::protobuf::Empty(), &reply);
            }
            ++tally.unary[status.error_code()];
            tally.unaryMs.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - started).count());
            std::this_thread::sleep_until(started + kUnaryPeriod);
        }
    });
    constexpr int kCount = kSubscriptionGroups * kSubscriptionsPerGroup;
    std::vector<std::unique_ptr<qarn_tspiot::TSPIOTService::Stub>> stubs;
    grpc::CompletionQueue queue;
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts(kCount);
    std::vector<grpc::Status> statuses(kCount);
    std::vector<std::unique_ptr<grpc::ClientAsyncReader<google::protobuf::Empty>>> streams;
    void* tag = nullptr;
    bool ok = false;
    int ended = 0;
    // The completion queue takes deadlines of the system clock.
    const auto systemTime = [](Clock::time_point at) {
        return std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::microseconds>(at - Clock::now());
    };
    const auto collect = [&](bool early) {
        const intptr_t index = reinterpret_cast<intptr_t>(tag);
        if (index < 0) return;
        ++ended;
        if (early) ++tally.subscriptionsEnded[statuses[index].error_code()];
    };
    for (int group = 0; group < kSubscriptionGroups; ++group) {
        stubs.push_back(qarn_tspiot::TSPIOTService::NewStub(ownChannel(port)));
        for (int i = group * kSubscriptionsPerGroup; i < (group + 1) * kSubscriptionsPerGroup; ++i) {
            contexts[i] = std::make_unique<grpc::ClientContext>();
            streams.push_back(
                stubs.back()->PrepareAsyncSubscribeToShiftOpeningEvents(contexts[i].get(), {}, &queue));
            streams.back()->StartCall(reinterpret_cast<void*>(intptr_t{-1}));
            streams.back()->Finish(&statuses[i], reinterpret_cast<void*>(intptr_t{i}));
        }
        const auto next = std::min(Clock::now() + 500ms, end);
        while (queue.AsyncNext(&tag, &ok, systemTime(next)) == grpc::CompletionQueue::GOT_EVENT)
            collect(true);
    }
    while (queue.AsyncNext(&tag, &ok, systemTime(end)) == grpc::CompletionQueue::GOT_EVENT) collect(true);
    tally.subscriptionsTaken = countLines(log, "[gRPC] Client subscribed to shift opening events");
    tally.subscriptionsOpen = kCount - ended;
    for (auto& context : contexts) context->TryCancel();
    while (ended < kCount && queue.Next(&tag, &ok)) collect(false);
    queue.Shutdown();
    while (queue.Next(&tag, &ok)) {
    }
    unary.join();
    return tally;
}

std::string describeOutcomes(const std::map<std::string, int>& outcomes) {
    std::string text;
    for (const auto& [outcome, n] : outcomes)
        text += (text.empty() ? "" : ", ") + std::to_string(n) + "x " + outcome;
    return text.empty() ? "none" : text;
}

// The client's figures; with `hog`, the hog's connections from 127.0.0.2 run for kHogTime
// meanwhile and their figures go to standard output.
std::string quotaBurst(uint16_t port, const std::string& log, bool hog) {
    const auto begin = Clock::now();
    HogTally hogTally;
    std::vector<std::thread> hogs;
    for (int i = 0; hog && i < kHogConnections; ++i)
        hogs.emplace_back(hogConnection, port, begin + kHogTime, std::ref(hogTally));
    const ClientTally client = clientTraffic(port, log, begin);
    for (std::thread& each : hogs) each.join();
    if (hog) {
        std::printf(
            "hog from 127.0.0.2: %d connections and %d calls opened; connections ended: %s; calls ended "
            "by the server: %s; %.0f MB sent\n",
            hogTally.connections.load(), hogTally.calls.load(),
            describeOutcomes(hogTally.connectionEnds).c_str(), describeOutcomes(hogTally.callEnds).c_str(),
            static_cast<double>(hogTally.bytes) / 1e6);
    }
    int unaryCalls = 0;
    for (const auto& [code, n] : client.unary) unaryCalls += n;
    const double maxMs =
        client.unaryMs.empty() ? 0.0 : *std::max_element(client.unaryMs.begin(), client.unaryMs.end());
    return "subscriptions: " + std::to_string(client.subscriptionsTaken) + " of " +
           std::to_string(kSubscriptionGroups * kSubscriptionsPerGroup) + " taken, " +
           std::to_string(client.subscriptionsOpen) +
           " not ended by the server when the client cancelled them, ended before: " +
           (client.subscriptionsEnded.empty() ? "none" : describeCodes(client.subscriptionsEnded)) +
           "; unary: " + std::to_string(unaryCalls) + " calls, " + describeCodes(client.unary) + ", p50 " +
           fixed(percentile(client.unaryMs, 50), 1) + " ms, max " + fixed(maxMs, 0) + " ms";
}

std::string mib(long kb) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(kb) / 1024.0);
    return text;
}

}  // namespace
}  // namespace qarn::bench

int main(int argc, char** argv) {
    using namespace qarn::bench;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<std::string> bursts(argv + 1, argv + argc);
    if (bursts.empty())
        bursts = {"connections",   "messages",   "stalled",       "subscriptions",
                  "encrypt-waits", "pos-blocks", "quota-control", "quota"};
    Table table({"burst", "calls", "RSS before MiB", "RSS peak MiB", "RSS 10 s after MiB", "threads before",
                 "threads peak", "threads after"});
    for (const std::string& burst : bursts) {
        // Point-of-sale units pile up in front of a register that takes its time.
        StandinProcess standin(burst == "pos-blocks" ? std::vector<std::string>{"--reply-delay", "100"}
                                                     : std::vector<std::string>{});
        Gateway gateway({standin.port()}, qarn::test::freeLoopbackPort());
        gateway.start();
        const uint16_t port = gateway.grpcPort();
        std::string calls;
        const Reading reading = measure(gateway.pid(), [&] {
            if (burst == "connections") connectionsBurst(port);
            if (burst == "messages") calls = messagesBurst(port);
            if (burst == "stalled") calls = stalledBurst(port);
            if (burst == "pos-blocks") calls = posBlocksBurst(gateway.proxyPort(0));
            if (burst == "subscriptions") calls = subscriptionsBurst(port);
            if (burst == "encrypt-waits") calls = encryptWaitsBurst(port, gateway.proxyPort(0));
            if (burst == "quota" || burst == "quota-control")
                calls = quotaBurst(port, gateway.logPath(), burst == "quota");
        });
        table.add({burst, calls, mib(reading.before.rssKb), mib(reading.peak.rssKb), mib(reading.after.rssKb),
                   std::to_string(reading.before.threads), std::to_string(reading.peak.threads),
                   std::to_string(reading.after.threads)});
    }
    table.print("What the gateway keeps after a burst (status codes as count x code)");
    return 0;
}
