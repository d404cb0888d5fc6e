// qarn-bench-exchanges: exchanges a second through the gateway's point-of-sale port with a
// register that answers at once and 1, 4 or 16 clients, each sending its next request as soon as
// its reply has come; against one client sending straight to a register stand-in the same way.
//
// The register does one exchange at a time, so the straight client's rate is what the register
// side can do at all; through the gateway the clients' requests take turns on its one link, and
// what the gateway adds to each exchange lowers the rate. With several clients a next request is
// already waiting when a reply comes, so the figure is mostly the sender thread's path from one
// request to the next; with one client it is the whole round trip. The paths take turns in blocks of equal
// length; a ratio is that of the rates summed over the blocks.
//
// With QARN_BENCH_COMPARE naming a program that runs another build of the gateway (its words go
// in front of the binary, as those of QARN_BENCH_WRAPPER), that build is measured as a third
// path in the same blocks: builds compared on a shared machine see the same load. This build's
// rate as a share of the other's (the median of the ratios of blocks run one after the other) is
// printed for each client count, without a bound: on a loaded machine it swings from run to run
// by more than the difference looked for, so builds are compared over several runs.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/process.h"

namespace qarn::bench {
namespace {

constexpr int kClientCounts[] = {1, 4, 16};
constexpr int kMostClients = 16;
constexpr int kBlocks = 12;  // per path and client count
constexpr auto kBlockLength = 250ms;
constexpr auto kWarmupLength = 300ms;
// Of the straight rate, at 16 clients: what a loaded machine still gives (0.07 to 0.23 at a load
// average of 10 to 40 on 8 vCPUs). A drop between builds shows in the comparison below.
constexpr double kBoundRatio = 0.05;
// A compared build's figure: the median of the ratios of blocks that ran one right after the
// other, which a change of load between them sways less than the sums do.
double medianRatio(const std::vector<double>& of, const std::vector<double>& to) {
    std::vector<double> ratios;
    for (size_t i = 0; i < of.size() && i < to.size(); ++i) {
        if (to[i] > 0) ratios.push_back(of[i] / to[i]);
    }
    return percentile(ratios, 50);
}

struct Tally {
    long exchanges = 0;
    long failures = 0;
    double seconds = 0;
    uint64_t cpuNs = 0;   // of the gateway over the blocks
    uint64_t slices = 0;  // times the gateway's threads were put on a CPU over the blocks
    std::vector<double> blockRates;
    double rate() const { return seconds > 0 ? static_cast<double>(exchanges) / seconds : 0; }
};

// One way to the register: through a gateway (pid set) or straight to a stand-in.
struct Path {
    std::string name;
    pid_t pid = -1;
    std::vector<PosClient> clients;
    Tally tally;
};

// Each client sends a request, waits for the reply with its sequence byte and sends the next,
// until the block's end; every client on a thread of its own.
void runBlock(Path& path, int count, std::chrono::nanoseconds length) {
    count = std::min(count, static_cast<int>(path.clients.size()));
    const ProcessSample before = path.pid > 0 ? sampleProcess(path.pid) : ProcessSample{};
    std::atomic<long> exchanges{0};
    std::atomic<long> failures{0};
    const auto start = Clock::now();
    const auto end = start + length;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            const std::vector<std::string> fields = {"00"};
            long done = 0;
            long failed = 0;
            while (Clock::now() < end) {
                const Bytes request = posFrame("30", fields);
                const std::optional<Bytes> reply = path.clients[static_cast<size_t>(i)].roundTrip(request);
                if (reply && reply->size() > 1 && (*reply)[1] == request[5]) {
                    ++done;
                } else {
                    ++failed;
                }
            }
            exchanges += done;
            failures += failed;
        });
    }
    for (std::thread& t : threads) t.join();
    path.tally.exchanges += exchanges;
    path.tally.failures += failures;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    path.tally.seconds += seconds;
    path.tally.blockRates.push_back(static_cast<double>(exchanges) / seconds);
    if (path.pid > 0) {
        const ProcessSample after = sampleProcess(path.pid);
        path.tally.cpuNs += after.cpuNs - before.cpuNs;
        path.tally.slices += after.slices - before.slices;
    }
}

void connectAll(Path& path, uint16_t port, int count) {
    path.clients = std::vector<PosClient>(static_cast<size_t>(count));
    for (PosClient& client : path.clients) {
        if (!client.connect(port)) throw std::runtime_error("point-of-sale client cannot connect");
    }
}

int run() {
    StandinProcess behindGateway;
    StandinProcess direct;
    Gateway gateway({behindGateway.port()}, test::freeLoopbackPort());
    gateway.start();

    std::vector<std::unique_ptr<Path>> paths;
    paths.push_back(std::make_unique<Path>(Path{"through the gateway", gateway.pid(), {}, {}}));
    connectAll(*paths.back(), gateway.proxyPort(0), kMostClients);

    // The other build, on a register stand-in of its own.
    std::optional<StandinProcess> behindOther;
    std::optional<Gateway> other;
    if (const char* compare = std::getenv("QARN_BENCH_COMPARE")) {
        ::setenv("QARN_BENCH_WRAPPER", compare, 1);
        behindOther.emplace();
        other.emplace(std::vector<uint16_t>{behindOther->port()}, test::freeLoopbackPort());
        other->start();
        paths.push_back(
            std::make_unique<Path>(Path{std::string("through ") + compare, other->pid(), {}, {}}));
        connectAll(*paths.back(), other->proxyPort(0), kMostClients);
    }
    paths.push_back(std::make_unique<Path>(Path{"straight, 1 client", -1, {}, {}}));
    connectAll(*paths.back(), direct.port(), 1);

    for (auto& path : paths) runBlock(*path, kMostClients, kWarmupLength);
    bool complete =
        std::all_of(paths.begin(), paths.end(), [](const auto& p) { return p->tally.failures == 0; });

    Table table({"clients", "path", "exchanges/s", "of straight", "failed", "gateway CPU µs per exchange",
                 "gateway wake-ups per exchange"});
    double ratioAtMost = 0;
    Table compared({"clients", "this build of the compared one, median of blocks"});
    for (const int count : kClientCounts) {
        for (auto& path : paths) path->tally = Tally{};
        for (int block = 0; block < kBlocks; ++block) {
            // Each path in turn, starting with another one in each block.
            for (size_t i = 0; i < paths.size(); ++i) {
                runBlock(*paths[(static_cast<size_t>(block) + i) % paths.size()], count, kBlockLength);
            }
        }
        const double straightRate = paths.back()->tally.rate();
        for (const auto& path : paths) {
            const Tally& t = path->tally;
            const double ratio = straightRate > 0 ? t.rate() / straightRate : 0;
            const double exchanges = static_cast<double>(std::max(t.exchanges, 1L));
            const bool gatewayPath = path->pid > 0;
            table.add({std::to_string(gatewayPath ? count : 1), path->name, fixed(t.rate(), 0),
                       fixed(ratio, 2), std::to_string(t.failures),
                       gatewayPath ? fixed(static_cast<double>(t.cpuNs) / 1000.0 / exchanges, 1) : "",
                       gatewayPath ? fixed(static_cast<double>(t.slices) / exchanges, 2) : ""});
            complete = complete && t.failures == 0;
        }
        const double ofOther =
            other ? medianRatio(paths.front()->tally.blockRates, paths[1]->tally.blockRates) : 0;
        compared.add({std::to_string(count), fixed(ofOther, 2)});
        if (count == kMostClients) {
            ratioAtMost = paths.front()->tally.rate() / std::max(straightRate, 1.0);
        }
    }
    table.print("Exchanges a second, register answering at once (" + std::to_string(kBlocks) +
                " interleaved blocks of " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kBlockLength).count()) +
                " ms per path and client count)");
    if (other) compared.print("Compared builds");
    reportResult("exchanges/s, 16 clients, of straight", fixed(ratioAtMost, 2), ">= " + fixed(kBoundRatio, 2),
                 complete && ratioAtMost >= kBoundRatio);
    return 0;
}

}  // namespace
}  // namespace qarn::bench

int main() {
    return qarn::bench::benchMain("qarn-bench-exchanges", "exchanges/s", qarn::bench::run);
}
