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
// Usage: qarn-bench-burst [burst ...] (a burst named again runs again on a fresh gateway);
// QARN_BENCH_WRAPPER runs another binary (see Gateway).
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

// A blocking TCP connection to 127.0.0.1:port; -1 when it fails.
int connectLoopback(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// One EncryptData call on a raw HTTP/2 connection of its own, as a peer that sends part of a
// large message and then stalls: the request announces a message of `announced` bytes and sends
// up to `toSend` of it as fast as the server's flow control lets it. The server's settings are
// acknowledged and its pings answered meanwhile, as a live client does.
class StalledCall {
public:
    StalledCall(uint16_t port, size_t announced, size_t toSend) : remaining(toSend) {
        fd = connectLoopback(port);
        if (fd < 0) {
            outcome = "not connected";
            remaining = 0;
            return;
        }
        std::string start = kClientPreface;
        const std::string fields = literalField(":method", "POST") + literalField(":scheme", "http") +
                                   literalField(":path", "/qarn_tspiot.TSPIOTService/EncryptData") +
                                   literalField(":authority", "127.0.0.1") +
                                   literalField("content-type", "application/grpc") +
                                   literalField("te", "trailers");
        start += frameHeader(fields.size(), kHeaders, kEndHeaders, kStream) + fields;
        write(start);
        // The message: not compressed, its length, then EncryptedData field 2 (data) as a string
        // of 'A's filling the rest.
        const uint32_t length = static_cast<uint32_t>(announced);
        pending = std::string{'\0', static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                              static_cast<char>(length >> 8), static_cast<char>(length)};
        pending += '\x12';
        size_t dataLength = announced - 5;  // less the tag and a varint of four bytes
        for (; dataLength >= 0x80; dataLength >>= 7) pending += static_cast<char>((dataLength & 0x7F) | 0x80);
        pending += static_cast<char>(dataLength);
    }
    ~StalledCall() { reset(); }
    StalledCall(const StalledCall&) = delete;
    StalledCall& operator=(const StalledCall&) = delete;

    // Sends until `toSend` bytes have gone, the server has ended the call, or no window has come
    // for `patience`. Gives the bytes of the message sent.
    size_t send(std::chrono::milliseconds patience) {
        auto lastProgress = std::chrono::steady_clock::now();
        while (remaining > 0 && !ended && std::chrono::steady_clock::now() - lastProgress < patience) {
            pollfd watched{fd, POLLIN, 0};
            if (::poll(&watched, 1, connectionWindow > 0 && streamWindow > 0 ? 0 : 100) > 0 && !readFrames())
                break;
            const size_t chunk =
                std::min({remaining, frameLimit, static_cast<size_t>(std::max<int64_t>(0, connectionWindow)),
                          static_cast<size_t>(std::max<int64_t>(0, streamWindow))});
            if (chunk == 0) continue;
            std::string data = pending.substr(0, chunk);
            pending.erase(0, data.size());
            data.resize(chunk, 'A');
            write(frameHeader(chunk, kData, 0, kStream) + data);
            connectionWindow -= static_cast<int64_t>(chunk);
            streamWindow -= static_cast<int64_t>(chunk);
            remaining -= chunk;
            sent += chunk;
            lastProgress = std::chrono::steady_clock::now();
        }
        if (outcome.empty()) outcome = remaining == 0 ? "stalled" : "no window";
        return sent;
    }
    // Drops the connection with a TCP reset.
    void reset() {
        if (fd < 0) return;
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        fd = -1;
    }
    const std::string& result() const { return outcome; }

private:
    static constexpr uint32_t kStream = 1;

    void write(const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                ended = true;
                if (outcome.empty()) outcome = "connection closed";
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // Reads what the server has sent and handles each whole frame; false once the connection ended.
    bool readFrames() {
        uint8_t buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            ended = true;
            if (outcome.empty()) outcome = "connection closed";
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
        return !ended;
    }

    void handle(uint8_t type, uint8_t flags, uint32_t stream, const uint8_t* payload, size_t length) {
        if (type == kSettings && (flags & kAck) == 0) {
            for (size_t at = 0; at + 6 <= length; at += 6) {
                const uint16_t id = static_cast<uint16_t>(bigEndian(payload + at, 2));
                const uint32_t value = bigEndian(payload + at + 2, 4);
                if (id == kInitialWindowSetting) {
                    streamWindow += static_cast<int64_t>(value) - initialWindow;
                    initialWindow = value;
                }
                if (id == kMaxFrameSizeSetting) frameLimit = value;
            }
            write(frameHeader(0, kSettings, kAck, 0));
        } else if (type == kWindowUpdate && length == 4) {
            (stream == 0 ? connectionWindow : streamWindow) += bigEndian(payload, 4) & 0x7FFFFFFF;
        } else if (type == kPing && (flags & kAck) == 0 && length == 8) {
            write(frameHeader(8, kPing, kAck, 0) + std::string(reinterpret_cast<const char*>(payload), 8));
        } else if (type == kRstStream && stream == kStream) {
            ended = true;
            outcome = "RST_STREAM " + std::to_string(length == 4 ? bigEndian(payload, 4) : 0);
        } else if (type == kHeaders && stream == kStream && (flags & kEndStream) != 0) {
            ended = true;
            outcome = "ended by the server";
        } else if (type == kGoaway) {
            ended = true;
            outcome = "GOAWAY";
        }
    }

    int fd = -1;
    size_t remaining;
    size_t sent = 0;
    std::string pending;   // the message's first bytes, sent in front of the filler
    std::string received;  // the server's bytes not yet taken as frames
    int64_t connectionWindow = 65535;
    int64_t streamWindow = 65535;
    int64_t initialWindow = 65535;
    size_t frameLimit = 16384;
    bool ended = false;
    std::string outcome;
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
        bursts = {"connections", "messages", "stalled", "subscriptions", "encrypt-waits", "pos-blocks"};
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
        });
        table.add({burst, calls, mib(reading.before.rssKb), mib(reading.peak.rssKb), mib(reading.after.rssKb),
                   std::to_string(reading.before.threads), std::to_string(reading.peak.threads),
                   std::to_string(reading.after.threads)});
    }
    table.print("What the gateway keeps after a burst (status codes as count x code)");
    return 0;
}
