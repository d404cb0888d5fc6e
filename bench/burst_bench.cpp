// Bursts a hostile or careless gRPC peer may send, and what the gateway keeps afterwards: for
// each burst a fresh gateway (one register, the stand-in as a process) is started, the burst is
// sent, and the gateway's resident memory and threads are read before, at the peak and 5 s after
// the burst has ended (the gateway gives free memory back once a burst is over).
//   connections    4 rounds of 5000 connections to the gRPC port opened at once, each with the
//                  HTTP/2 preface and settings, then closed
//   messages       10 EncryptData calls of 100 MB each at once, each on a connection of its own
//                  (gRPC refuses each as longer than 4 MiB)
//   subscriptions  5000 SubscribeToEcrErrors calls opened at once, then cancelled
//   encrypt-waits  1000 EncryptData calls at once while a point-of-sale client holds the crypto
//                  module, so that each waits for it
// Usage: qarn-bench-burst [burst ...]; QARN_BENCH_WRAPPER runs another binary (see Gateway).
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <thread>

#include "bench_support.h"
#include "driver/link_frame.h"
#include "piot.grpc.pb.h"
#include "support/process.h"

namespace qarn::bench {
namespace {

constexpr auto kSettle = 5s;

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

int rawConnection(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // The client preface and an empty SETTINGS frame: the server sets up a transport.
    static const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                       std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    [[maybe_unused]] const ssize_t sent = ::send(fd, preface.data(), preface.size(), MSG_NOSIGNAL);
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

void messagesBurst(uint16_t port) {
    qarn_tspiot::EncryptedData request;
    request.set_data(std::string(100 * 1000 * 1000, 'A'));
    std::vector<std::thread> senders;
    for (int i = 0; i < 10; ++i) {
        senders.emplace_back([&] {
            const auto stub = qarn_tspiot::TSPIOTService::NewStub(ownChannel(port));
            grpc::ClientContext ctx;
            ctx.set_deadline(std::chrono::system_clock::now() + 60s);
            qarn_tspiot::EncryptedData reply;
            stub->EncryptData(&ctx, request, &reply);
        });
    }
    for (std::thread& sender : senders) sender.join();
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

std::string describeCodes(const std::map<int, int>& codes) {
    std::string text;
    for (const auto& [code, n] : codes)
        text += (text.empty() ? "" : ", ") + std::to_string(n) + "x" + std::to_string(code);
    return text;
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
    if (bursts.empty()) bursts = {"connections", "messages", "subscriptions", "encrypt-waits"};
    Table table({"burst", "calls", "RSS before MiB", "RSS peak MiB", "RSS 5 s after MiB", "threads before",
                 "threads peak", "threads after"});
    for (const std::string& burst : bursts) {
        StandinProcess standin;
        Gateway gateway({standin.port()}, qarn::test::freeLoopbackPort());
        gateway.start();
        const uint16_t port = gateway.grpcPort();
        std::string calls;
        const Reading reading = measure(gateway.pid(), [&] {
            if (burst == "connections") connectionsBurst(port);
            if (burst == "messages") messagesBurst(port);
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
