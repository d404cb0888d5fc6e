// qarn-bench-flood: what a register that floods its link costs the gateway. Three gateways run
// side by side over the same window, each with a register stand-in of its own: one quiet (the
// baseline), one sending stray frames without pause, one sending a single frame that never ends
// (STX, then filler bytes). Measured: the bytes the gateway logged in the window and its CPU
// time (the sum of its threads' run times from /proc), then whether a point-of-sale request is
// answered once the flood has stopped.
//
// The window is FLOOD_SECONDS long (default 15). The poll traffic is logged (skipDummy off), so
// that a frame dumped for every one received would show.
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "driver/link_frame.h"
#include "support/process.h"
#include "support/register_standin.h"

namespace qarn::bench {
namespace {

constexpr int kDefaultWindowSeconds = 15;
// Bounds: a few lines a second, and a small share of a core.
constexpr double kBoundLogKiB = 64;
constexpr double kBoundCpuPercent = 10;

struct Subject {
    std::string name;
    Bytes floodUnit;
    Bytes floodLead;
    std::unique_ptr<test::RegisterStandin> standin;
    std::unique_ptr<Gateway> gateway;
    ProcessSample start;
    ProcessSample end;
    long logStart = 0;
    long logEnd = 0;
    bool answersAfter = false;
};

long fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
}

int windowSeconds() {
    const char* text = std::getenv("FLOOD_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : kDefaultWindowSeconds;
}

bool answersRequest(uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        PosClient client;
        if (client.connect(port) && client.roundTrip(posFrame("45", {}), 2s)) return true;
    }
    return false;
}

int run() {
    const int seconds = windowSeconds();
    std::vector<Subject> subjects;
    subjects.push_back({"quiet register (baseline)", {}, {}, nullptr, nullptr, {}, {}, 0, 0, false});
    subjects.push_back({"stray frames without pause",
                        test::RegisterStandin::strayFrame(),
                        {},
                        nullptr,
                        nullptr,
                        {},
                        {},
                        0,
                        0,
                        false});
    const test::RegisterStandin::Flood endless = test::RegisterStandin::endlessFrameFlood();
    subjects.push_back(
        {"one endless frame", endless.unit, endless.lead, nullptr, nullptr, {}, {}, 0, 0, false});
    for (Subject& s : subjects) {
        s.standin = std::make_unique<test::RegisterStandin>();
        if (!s.standin->startTcp()) throw std::runtime_error("stand-in did not start");
        s.gateway = std::make_unique<Gateway>(std::vector<uint16_t>{s.standin->port()},
                                              test::freeLoopbackPort(), false);
        s.gateway->start();
    }

    for (Subject& s : subjects) {
        s.start = sampleProcess(s.gateway->pid());
        s.logStart = fileSize(s.gateway->logPath());
        if (!s.floodUnit.empty()) s.standin->setFlood(s.floodUnit, s.floodLead);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (Subject& s : subjects) {
        s.end = sampleProcess(s.gateway->pid());
        s.logEnd = fileSize(s.gateway->logPath());
        s.standin->setFlood({});
    }
    for (Subject& s : subjects) s.answersAfter = answersRequest(s.gateway->proxyPort(0));

    const auto cpuPercent = [seconds](const Subject& s) {
        return cpuPercentOfACore(s.start, s.end, seconds);
    };
    const auto logKiB = [](const Subject& s) { return static_cast<double>(s.logEnd - s.logStart) / 1024.0; };
    Table table({"register", "log KiB", "CPU % of a core", "answers after the flood"});
    for (const Subject& s : subjects) {
        table.add({s.name, fixed(logKiB(s), 1), fixed(cpuPercent(s), 2), s.answersAfter ? "yes" : "no"});
    }
    table.print("A flooding register, " + std::to_string(seconds) + " s side by side");

    const std::string window = " in " + std::to_string(seconds) + " s";
    for (size_t i = 1; i < subjects.size(); ++i) {
        const Subject& s = subjects[i];
        reportResult("log of a flood, " + s.name + window, fixed(logKiB(s), 1) + " KiB",
                     "<= " + fixed(kBoundLogKiB, 0) + " KiB", logKiB(s) <= kBoundLogKiB);
        reportResult("CPU of a flood, " + s.name,
                     fixed(cpuPercent(s), 2) + " % (quiet " + fixed(cpuPercent(subjects[0]), 2) + " %)",
                     "<= " + fixed(kBoundCpuPercent, 0) + " %", cpuPercent(s) <= kBoundCpuPercent);
        reportResult("answers after a flood, " + s.name, s.answersAfter ? "yes" : "no", "yes",
                     s.answersAfter);
    }
    return 0;
}

}  // namespace
}  // namespace qarn::bench

int main() {
    return qarn::bench::benchMain("qarn-bench-flood", "flood", qarn::bench::run);
}
