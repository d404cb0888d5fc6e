// qarn-bench-footprint: resident memory, threads, descriptors and idle CPU of the gateway with 1
// and with 16 registers, each with as many idle subscribers as it lets open at once (256),
// against the minimal server holding as many subscriptions.
//
// The three servers run side by side and are measured over the same window, which is the
// strictest form of interleaving: whatever else the machine does falls on all three alike.
// Idle means: the registers answer their polls, nobody sends a request and no event is raised
// beyond what the gateway's own poll raises. CPU time is the sum of the run times of the
// process's threads (/proc/<pid>/task/*/schedstat), so it resolves far below a clock tick.
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/process.h"
#include "support/register_standin.h"

namespace qarn::bench {
namespace {

constexpr int kManyRegisters = 16;
// The gateway's bound of open subscriptions: the most idle subscribers it can be made to hold.
constexpr int kSubscribers = 256;
// Start-up is over and a poll cycle of every register has run before the window opens.
constexpr auto kSettle = 6s;
constexpr int kWindowSeconds = 10;
constexpr double kBoundRss1 = 1.3;
constexpr double kBoundRss16 = 1.8;
constexpr double kBoundCpu = 1.5;

struct Subject {
    std::string name;
    pid_t pid;
    ProcessSample start;
    ProcessSample end;
    long peakRssKb = 0;
    double cpuPercent() const { return cpuPercentOfACore(start, end, kWindowSeconds); }
};

std::vector<std::unique_ptr<test::RegisterStandin>> startStandins(int count) {
    std::vector<std::unique_ptr<test::RegisterStandin>> standins;
    for (int i = 0; i < count; ++i) {
        standins.push_back(std::make_unique<test::RegisterStandin>());
        if (!standins.back()->startTcp()) throw std::runtime_error("stand-in did not start");
    }
    return standins;
}

std::vector<uint16_t> portsOf(const std::vector<std::unique_ptr<test::RegisterStandin>>& standins) {
    std::vector<uint16_t> ports;
    for (const auto& s : standins) ports.push_back(s->port());
    return ports;
}

int run() {
    const auto oneStandin = startStandins(1);
    const auto manyStandins = startStandins(kManyRegisters);
    Gateway one(portsOf(oneStandin), test::freeLoopbackPort());
    Gateway many(portsOf(manyStandins), test::freeLoopbackPort());
    Baseline baseline;
    one.start();
    many.start();
    baseline.start();

    SubscriberGroup onOne(one.grpcPort(), kSubscribers, 1);
    SubscriberGroup onMany(many.grpcPort(), kSubscribers, 1);
    SubscriberGroup onBaseline(baseline.grpcPort(), kSubscribers, 1);
    if (!one.waitForSubscriptions(kSubscribers) || !many.waitForSubscriptions(kSubscribers) ||
        !baseline.waitForSubscriptions(kSubscribers)) {
        throw std::runtime_error("the subscriptions did not all arrive");
    }
    std::this_thread::sleep_for(kSettle);

    std::vector<Subject> subjects = {{"gateway, 1 register", one.pid(), {}, {}},
                                     {"gateway, 16 registers", many.pid(), {}, {}},
                                     {"minimal server", baseline.pid(), {}, {}}};
    for (Subject& s : subjects) s.start = sampleProcess(s.pid);
    for (int second = 0; second < kWindowSeconds; ++second) {
        std::this_thread::sleep_for(1s);
        for (Subject& s : subjects) s.peakRssKb = std::max(s.peakRssKb, sampleProcess(s.pid).rssKb);
    }
    for (Subject& s : subjects) s.end = sampleProcess(s.pid);
    for (auto* group : {&onOne, &onMany, &onBaseline}) group->drain();

    const Subject& base = subjects[2];
    Table table({"process", "RSS MiB", "peak RSS MiB", "threads", "descriptors", "idle CPU %", "RSS ratio",
                 "CPU ratio"});
    for (const Subject& s : subjects) {
        table.add({s.name, fixed(s.end.rssKb / 1024.0, 1), fixed(s.peakRssKb / 1024.0, 1),
                   std::to_string(s.end.threads), std::to_string(s.end.fds), fixed(s.cpuPercent(), 3),
                   fixed(static_cast<double>(s.peakRssKb) / static_cast<double>(base.peakRssKb), 2),
                   fixed(s.cpuPercent() / base.cpuPercent(), 2)});
    }
    table.print("Footprint with " + std::to_string(kSubscribers) + " idle subscribers, " +
                std::to_string(kWindowSeconds) + " s side by side");

    const double rss1 = static_cast<double>(subjects[0].peakRssKb) / static_cast<double>(base.peakRssKb);
    const double rss16 = static_cast<double>(subjects[1].peakRssKb) / static_cast<double>(base.peakRssKb);
    const double cpu1 = subjects[0].cpuPercent() / base.cpuPercent();
    const double cpu16 = subjects[1].cpuPercent() / base.cpuPercent();
    reportResult("RSS, 1 register, gateway/baseline", fixed(rss1, 2), "<= 1.30", rss1 <= kBoundRss1);
    reportResult("RSS, 16 registers, gateway/baseline", fixed(rss16, 2), "<= 1.80", rss16 <= kBoundRss16);
    reportResult("idle CPU, 1 register, gateway/baseline", fixed(cpu1, 2), "<= 1.50", cpu1 <= kBoundCpu);
    reportResult("idle CPU, 16 registers, gateway/baseline", fixed(cpu16, 2), "<= 1.50", cpu16 <= kBoundCpu);
    return 0;
}

}  // namespace
}  // namespace qarn::bench

int main() {
    return qarn::bench::benchMain("qarn-bench-footprint", "footprint", qarn::bench::run);
}
