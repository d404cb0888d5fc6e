// qarn-bench-grpc-load: one client process of the GetEcrInfo throughput benchmark.
//   qarn-bench-grpc-load --port N --clients C --start-ns T --duration-ms D
// Runs C synchronous clients, each on a channel (and so a connection) of its own. They call
// GetEcrInfo back to back from the moment they are connected; only the calls that end within
// [T, T + D) on the shared monotonic clock count. Prints "<calls> <failures>" and exits.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_grpc.h"
#include "piot.grpc.pb.h"

namespace {

using qarn::bench::nowNs;

// A call that takes longer than this counts as failed; a hung server cannot hang the benchmark.
constexpr auto kCallDeadline = std::chrono::seconds(5);

struct Options {
    uint16_t port = 0;
    int clients = 1;
    int64_t startNs = 0;
    int64_t durationNs = 0;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--port") {
            o.port = static_cast<uint16_t>(std::atoi(value));
        } else if (key == "--clients") {
            o.clients = std::atoi(value);
        } else if (key == "--start-ns") {
            o.startNs = std::atoll(value);
        } else if (key == "--duration-ms") {
            o.durationNs = std::atoll(value) * 1000000;
        } else {
            return false;
        }
    }
    return o.port != 0 && o.clients > 0 && o.durationNs > 0 && argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        std::fprintf(stderr,
                     "usage: qarn-bench-grpc-load --port N --clients C --start-ns T --duration-ms D\n");
        return 2;
    }
    const int64_t endNs = o.startNs + o.durationNs;
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < o.clients; ++c) {
        clients.emplace_back([&] {
            auto channel = qarn::bench::ownChannel(o.port);
            auto stub = qarn_tspiot::TSPIOTService::NewStub(channel);
            channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
            uint64_t mine = 0;
            uint64_t failed = 0;
            while (true) {
                grpc::ClientContext context;
                context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
                google::protobuf::Empty request;
                qarn_tspiot::EcrInfo reply;
                const grpc::Status status = stub->GetEcrInfo(&context, request, &reply);
                const int64_t t = nowNs();
                if (t >= endNs) break;
                if (t < o.startNs) continue;
                if (status.ok()) {
                    ++mine;
                } else {
                    ++failed;
                }
            }
            calls += mine;
            failures += failed;
        });
    }
    for (std::thread& t : clients) t.join();
    std::printf("%llu %llu\n", static_cast<unsigned long long>(calls.load()),
                static_cast<unsigned long long>(failures.load()));
    return 0;
}
