// qarn-bench-subscriber: one process of idle or fan-out subscribers.
//   qarn-bench-subscriber --port N --streams S
// Opens S calls of SubscribeToShiftOpeningEvents, each on a channel (a connection) of its own,
// and reads them on a thread per call. For every message it writes one line "<ns>\n" to
// standard output, <ns> being the receive time on the shared monotonic clock; each line is one
// write(2) below PIPE_BUF, so lines of different threads never mix. Runs until killed.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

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

void follow(uint16_t port) {
    auto channel = qarn::bench::ownChannel(port);
    auto stub = qarn_tspiot::TSPIOTService::NewStub(channel);
    grpc::ClientContext context;
    auto reader = stub->SubscribeToShiftOpeningEvents(&context, google::protobuf::Empty());
    google::protobuf::Empty message;
    while (reader->Read(&message)) {
        char line[32];
        const int n = std::snprintf(line, sizeof(line), "%lld\n", static_cast<long long>(nowNs()));
        if (::write(STDOUT_FILENO, line, static_cast<size_t>(n)) != n) break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], "--port") != 0 || std::strcmp(argv[3], "--streams") != 0) {
        std::fprintf(stderr, "usage: qarn-bench-subscriber --port N --streams S\n");
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::atoi(argv[2]));
    const int streams = std::atoi(argv[4]);
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) threads.emplace_back(follow, port);
    for (std::thread& t : threads) t.join();
    return 0;
}
