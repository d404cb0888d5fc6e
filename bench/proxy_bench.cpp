// qarn-bench-proxy: the round trip of a point-of-sale client's request through the gateway's
// proxy port, against the same request sent straight to a register stand-in.
//
// Two stand-in processes of the same program run: the gateway's register, and the one the
// client talks to directly (a stand-in serves one connection at a time). Each side thus crosses
// between processes as it would with a real register. The request is a plain
// command that the exchange inspector passes over, so the figure is the proxy's own cost: the
// client thread, the queue, the sender thread with its reply wait, and the write back.
// The two paths take turns in blocks; the added time is the difference of the percentiles.
#include <cstdlib>
#include <iostream>
#include <vector>

#include "bench_support.h"
#include "support/process.h"

namespace qarn::bench {
namespace {

constexpr int kWarmup = 300;
constexpr int kBlocks = 40;
constexpr int kBlockSize = 500;
constexpr double kBoundAddedP50Us = 100;
constexpr double kBoundAddedP99Us = 1000;

struct Path {
    const char* name;
    PosClient client;
    std::vector<double> micros;
    int failures = 0;
};

// Sends one request and waits for the reply that carries its sequence byte.
void roundTrip(Path& path, const Bytes& request, bool record) {
    const auto start = Clock::now();
    const std::optional<Bytes> reply = path.client.roundTrip(request);
    const auto end = Clock::now();
    if (!reply || reply->size() < 2 || (*reply)[1] != request[5]) {
        ++path.failures;
        return;
    }
    if (record) path.micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
}

int run() {
    StandinProcess behindGateway;
    StandinProcess direct;
    Gateway gateway({behindGateway.port()}, test::freeLoopbackPort());
    gateway.start();

    Path viaGateway{"through the gateway", {}, {}, 0};
    Path straight{"straight to the stand-in", {}, {}, 0};
    if (!viaGateway.client.connect(gateway.proxyPort(0)) || !straight.client.connect(direct.port())) {
        throw std::runtime_error("point-of-sale client cannot connect");
    }
    const std::vector<std::string> fields = {"00"};
    for (int i = 0; i < kWarmup; ++i) {
        roundTrip(viaGateway, posFrame("30", fields), false);
        roundTrip(straight, posFrame("30", fields), false);
    }
    const ProcessSample before = sampleProcess(gateway.pid());
    const ProcessSample directBefore = sampleProcess(direct.pid());
    for (int block = 0; block < kBlocks; ++block) {
        Path& first = block % 2 == 0 ? viaGateway : straight;
        Path& second = block % 2 == 0 ? straight : viaGateway;
        for (Path* path : {&first, &second}) {
            for (int i = 0; i < kBlockSize; ++i) roundTrip(*path, posFrame("30", fields), true);
        }
    }

    const ProcessSample after = sampleProcess(gateway.pid());
    const ProcessSample directAfter = sampleProcess(direct.pid());
    // What each round trip costs the process in the middle, the gateway or the stand-in: CPU
    // time and the times its threads were woken. Thread wake-ups are what a loaded or
    // virtualised machine makes dear. The gateway's few poll exchanges are counted in.
    const auto perTrip = [](const ProcessSample& from, const ProcessSample& to, const Path& path) {
        const double trips = static_cast<double>(path.micros.size());
        return std::make_pair(static_cast<double>(to.cpuNs - from.cpuNs) / 1000.0 / trips,
                              static_cast<double>(to.slices - from.slices) / trips);
    };
    const auto [gatewayCpu, gatewayWakeups] = perTrip(before, after, viaGateway);
    const auto [standinCpu, standinWakeups] = perTrip(directBefore, directAfter, straight);

    Table table({"path", "round trips", "failed", "p50 µs", "p99 µs"});
    for (const Path* path : {&viaGateway, &straight}) {
        table.add({path->name, std::to_string(path->micros.size()), std::to_string(path->failures),
                   fixed(percentile(path->micros, 50), 1), fixed(percentile(path->micros, 99), 1)});
    }
    const double addedP50 = percentile(viaGateway.micros, 50) - percentile(straight.micros, 50);
    const double addedP99 = percentile(viaGateway.micros, 99) - percentile(straight.micros, 99);
    table.add({"added by the gateway", "", "", fixed(addedP50, 1), fixed(addedP99, 1)});
    table.add({"ratio", "", "", fixed(percentile(viaGateway.micros, 50) / percentile(straight.micros, 50), 2),
               fixed(percentile(viaGateway.micros, 99) / percentile(straight.micros, 99), 2)});
    table.print("Proxy round trip (" + std::to_string(kBlocks) + " interleaved blocks of " +
                std::to_string(kBlockSize) + " per path)");
    Table cost({"process in the middle", "CPU µs per round trip", "thread wake-ups per round trip"});
    cost.add({"the gateway", fixed(gatewayCpu, 1), fixed(gatewayWakeups, 1)});
    cost.add({"the stand-in, straight", fixed(standinCpu, 1), fixed(standinWakeups, 1)});
    cost.print("What a round trip costs the process in the middle");

    const bool complete = viaGateway.failures == 0 && straight.failures == 0;
    reportResult("proxy added p50", fixed(addedP50, 1) + " us", "<= 100 us",
                 complete && addedP50 <= kBoundAddedP50Us);
    reportResult("proxy added p99", fixed(addedP99, 1) + " us", "<= 1000 us",
                 complete && addedP99 <= kBoundAddedP99Us);
    return 0;
}

}  // namespace
}  // namespace qarn::bench

int main() {
    return qarn::bench::benchMain("qarn-bench-proxy", "proxy round trip", qarn::bench::run);
}
