// qarn-bench-grpc: GetEcrInfo calls per second with 1, 4 and 16 concurrent clients, against the
// gateway and against the minimal synchronous server of the same schema (qarn-bench-baseline).
//
// The clients are spread over several qarn-bench-grpc-load processes, since one process of
// synchronous clients is itself a bottleneck; each client has a connection of its own. A block
// runs one side for a fixed window on the shared clock; the sides take turns, each starting
// every other round so that a drift of the machine's load falls on both.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "bench_support.h"
#include "support/process.h"
#include "support/register_standin.h"

namespace qarn::bench {
namespace {

constexpr int kRounds = 5;
constexpr auto kWindow = 1500ms;
// Time for the client processes to start, connect and warm up before the window opens.
constexpr auto kLead = 700ms;
constexpr double kBoundRatioAt16 = 0.8;

struct Level {
    int clients;
    int processes;
};
constexpr Level kLevels[] = {{1, 1}, {4, 4}, {16, 4}};

struct Tally {
    uint64_t calls = 0;
    uint64_t failures = 0;
};

Tally runBlock(uint16_t port, const Level& level) {
    const int64_t start = nowNs() + std::chrono::nanoseconds(kLead).count();
    std::vector<std::unique_ptr<Child>> workers;
    for (int p = 0; p < level.processes; ++p) {
        const int share = level.clients / level.processes + (p < level.clients % level.processes ? 1 : 0);
        workers.push_back(std::make_unique<Child>(
            std::vector<std::string>{benchProgram("qarn-bench-grpc-load"), "--port", std::to_string(port),
                                     "--clients", std::to_string(share), "--start-ns", std::to_string(start),
                                     "--duration-ms", std::to_string(kWindow.count())},
            "/", ""));
    }
    Tally tally;
    for (auto& worker : workers) {
        std::istringstream out(worker->readAllOutput(kLead + kWindow + 10s));
        uint64_t calls = 0;
        uint64_t failures = 0;
        if (!(out >> calls >> failures)) throw std::runtime_error("a load process gave no count");
        worker->waitExit(5s);
        tally.calls += calls;
        tally.failures += failures;
    }
    return tally;
}

int run() {
    test::RegisterStandin standin;
    if (!standin.startTcp()) throw std::runtime_error("stand-in did not start");
    Gateway gateway({standin.port()}, test::freeLoopbackPort());
    gateway.start();
    Baseline baseline;
    baseline.start();

    Table table({"clients", "processes", "gateway calls/s", "baseline calls/s", "ratio", "failed calls"});
    double ratioAt16 = 0;
    uint64_t failuresAt16 = 0;
    const double seconds = kRounds * std::chrono::duration<double>(kWindow).count();
    for (const Level& level : kLevels) {
        Tally onGateway;
        Tally onBaseline;
        for (int round = 0; round < kRounds; ++round) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool gatewayTurn = (round + turn) % 2 == 0;
                Tally& tally = gatewayTurn ? onGateway : onBaseline;
                const Tally block = runBlock(gatewayTurn ? gateway.grpcPort() : baseline.grpcPort(), level);
                tally.calls += block.calls;
                tally.failures += block.failures;
            }
            standin.clearUnits();
        }
        const double gatewayRate = static_cast<double>(onGateway.calls) / seconds;
        const double baselineRate = static_cast<double>(onBaseline.calls) / seconds;
        const double ratio = baselineRate > 0 ? gatewayRate / baselineRate : 0;
        table.add({std::to_string(level.clients), std::to_string(level.processes), fixed(gatewayRate, 0),
                   fixed(baselineRate, 0), fixed(ratio, 2),
                   std::to_string(onGateway.failures) + " / " + std::to_string(onBaseline.failures)});
        if (level.clients == 16) {
            ratioAt16 = ratio;
            failuresAt16 = onGateway.failures;
        }
    }
    table.print("GetEcrInfo throughput (" + std::to_string(kRounds) + " interleaved windows of " +
                std::to_string(kWindow.count()) + " ms per side)");
    reportResult("GetEcrInfo calls/s at 16 clients, gateway/baseline", fixed(ratioAt16, 2), ">= 0.80",
                 failuresAt16 == 0 && ratioAt16 >= kBoundRatioAt16);
    return 0;
}

}  // namespace
}  // namespace qarn::bench

int main() {
    return qarn::bench::benchMain("qarn-bench-grpc", "GetEcrInfo throughput", qarn::bench::run);
}
