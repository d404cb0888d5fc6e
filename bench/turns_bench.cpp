// qarn-bench-turns: the crypto module taken in turns by a register's point-of-sale client and the
// gateway's own calls while each keeps asking (the scene of tests/support/crypto_turns.h). A
// register stand-in answers each 98 after 10 ms, as a real register does. Rows, each run for a
// window of TURNS_SECONDS (default 40): 1, 2 and 4 gRPC callers running EncryptData and then
// DecryptData of its result back to back, and 2 pausing 30 ms between pairs, each beside a client
// that sends a gated 0x26 every 100 ms and, when it gets the module, keeps it 50 ms and gives it
// back with 0x22; and the reverse, a client that takes and gives back the module without pause
// beside one caller.
//
// Per row: the client's 0x26 taken (forwarded and answered by the register) and refused (6E00
// from the gateway after its wait for the module), the client's wait for each answer (p50, p99),
// the most "98 B1" that reached the register while one 0x26 waited, the "98 B1" that reached it
// inside a point-of-sale hold, and the callers' completed pairs and cancelled EncryptData calls.
//
// A row holds when no 0x26 was refused, no chain reached the register inside a hold, the callers
// completed pairs with no EncryptData cancelled, and the client's wait p99 stayed within a few
// chains: (callers + 2) chains of two requests, each answered after 10 ms, with room for the
// gateway's own work (kChainTime).
//
// The rows run one after the other. With QARN_BENCH_COMPARE naming a program that runs another
// build of the gateway (its words go in front of the gateway binary, as those of
// QARN_BENCH_WRAPPER; the gateway takes no arguments, so another build's binary itself will do),
// each row runs for that build at the same time, side by side; its rows are printed without a
// bound. QARN_BENCH_WRAPPER naming another build's binary alone measures that build alone.
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "support/crypto_turns.h"
#include "support/process.h"
#include "support/register_standin.h"

namespace qarn::bench {
namespace {

constexpr int kDefaultWindowSeconds = 40;
// A chain's two requests each answered after kTurnsReplyDelay, and the gateway's and the stand-in's
// work around them.
constexpr auto kChainTime = 30ms;
constexpr size_t kChainsBeyondTheCallers = 2;

struct Build {
    std::string name;
    std::string wrapper;  // words in front of the gateway binary
    bool bounded;         // its rows are held to the bounds
};

struct Row {
    Row(const test::TurnsRow& of, Build build) : scene(of), build(std::move(build)) {}

    test::TurnsRow scene;
    Build build;
    test::TurnsFigures figures;
};

std::chrono::seconds window() {
    const char* text = std::getenv("TURNS_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : kDefaultWindowSeconds);
}

double waitBoundMs(const test::TurnsRow& scene) {
    return static_cast<double>(((scene.callers + kChainsBeyondTheCallers) * kChainTime).count());
}

void measure(Row& row, std::chrono::seconds length) {
    test::RegisterStandin standin;
    test::answerCryptoAfter(standin, test::kTurnsReplyDelay);
    if (!standin.startTcp()) throw std::runtime_error("the register stand-in did not start");
    Gateway gateway({standin.port()}, test::freeLoopbackPort());
    gateway.startServing(row.build.wrapper);

    row.figures = test::runCryptoTurns(row.scene.scene(), test::TurnsEnd{length}, gateway.grpcPort(),
                                       gateway.proxyPort(0), standin);
}

bool holds(const Row& row) {
    const test::TurnsFigures& f = row.figures;
    return f.fault.empty() && f.checksTaken > 0 && f.checksRefused == 0 && f.chainStartsInHolds == 0 &&
           f.pairs > 0 && f.encryptCancelled == 0 && percentile(f.checkWaitsMs, 99) <= waitBoundMs(row.scene);
}

int run() {
    std::vector<Build> builds;
    const char* wrapper = std::getenv("QARN_BENCH_WRAPPER");
    builds.push_back({"this build", wrapper != nullptr ? wrapper : "", true});
    if (const char* compare = std::getenv("QARN_BENCH_COMPARE")) builds.push_back({compare, compare, false});
    const std::chrono::seconds length = window();

    std::vector<Row> rows;
    for (const test::TurnsRow& scene : test::turnsRows()) {
        std::vector<std::thread> sideBySide;
        const size_t first = rows.size();
        for (const Build& build : builds) rows.emplace_back(scene, build);
        for (size_t i = first; i < rows.size(); ++i) {
            sideBySide.emplace_back([&row = rows[i], length] {
                try {
                    measure(row, length);
                } catch (const std::exception& e) {
                    row.figures.fault = e.what();
                }
            });
        }
        for (std::thread& t : sideBySide) t.join();
    }

    Table table({"scene", "build", "0x26 taken", "refused", "wait p50 ms", "wait p99 ms", "most chains ahead",
                 "B1 in a hold", "pairs", "EncryptData CANCELLED", "failed calls"});
    for (const Row& row : rows) {
        const test::TurnsFigures& f = row.figures;
        if (!f.fault.empty() && f.checks == 0 && f.encryptions == 0) {
            table.add({row.scene.name, row.build.name, "not measured: " + f.fault});
            continue;
        }
        table.add({row.scene.name, row.build.name, std::to_string(f.checksTaken),
                   std::to_string(f.checksRefused), fixed(percentile(f.checkWaitsMs, 50), 1),
                   fixed(percentile(f.checkWaitsMs, 99), 1), std::to_string(f.mostChainsAheadOfATake),
                   std::to_string(f.chainStartsInHolds), std::to_string(f.pairs),
                   std::to_string(f.encryptCancelled) + " of " + std::to_string(f.encryptions),
                   std::to_string(f.callsFailed) + (f.fault.empty() ? "" : " (" + f.fault + ")")});
    }
    std::ostringstream title;
    title << "The crypto module's turns, " << length.count() << " s a scene (each 98 answered after "
          << test::kTurnsReplyDelay.count()
          << " ms; a gated 0x26 every 100 ms, kept 50 ms, or in a loop without pause)";
    table.print(title.str());

    for (const Row& row : rows) {
        if (!row.build.bounded) continue;
        const test::TurnsFigures& f = row.figures;
        const std::string value = std::to_string(f.checksRefused) + " of " + std::to_string(f.checks) + ", " +
                                  std::to_string(f.chainStartsInHolds) + ", " +
                                  fixed(percentile(f.checkWaitsMs, 99), 1) + " ms, " +
                                  std::to_string(f.pairs) + ", " + std::to_string(f.encryptCancelled);
        const std::string bound = "0, 0, <= " + fixed(waitBoundMs(row.scene), 0) + " ms, > 0, 0";
        reportResult(std::string("turns, ") + row.scene.name +
                         ": 0x26 refused, B1 in a hold, wait p99, pairs, EncryptData cancelled",
                     f.fault.empty() ? value : "not measured: " + f.fault, bound, holds(row));
    }
    return 0;
}

}  // namespace
}  // namespace qarn::bench

int main() {
    return qarn::bench::benchMain("qarn-bench-turns", "crypto module turns", qarn::bench::run);
}
