// The crypto module's turns between the two sides of one register, as a scene run against a
// gateway that already serves it: gRPC callers that each run EncryptData and then DecryptData of
// its result, over and over, and a point-of-sale client on the register's proxy port that takes
// the module with a gated 0x26 and gives it back with 0x22. The scene counts what each side got
// and, from the units the register stand-in received in order, the gateway's encryption chains
// that reached the register inside a point-of-sale hold. The end-to-end table and the benchmark
// run it, each starting the gateway its own way.
//
// A point-of-sale hold, as the register sees it: from a client's 0x26 (the register saw it, so
// the gateway forwarded it: the client had the module) to that client's 0x22. A "98 B1" between
// the two is a gateway chain inside the hold. The chains ahead of a take are counted the same
// way, in chains rather than in time: the "98 B1" the register received after the client sent a
// 0x26 and before that 0x26 reached it (or, when refused, before its refusal came back).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "support/register_standin.h"

namespace qarn::test {

// What runs.
struct TurnsScene {
    size_t callers = 1;                      // gRPC callers, each on a channel of its own
    std::chrono::milliseconds pairPause{0};  // a caller's pause after each Encrypt+Decrypt pair
    // The client sends its next 0x26 `checkPeriod` after the one before (at once when that
    // exchange took longer) and, once it has the module, keeps it `holdFor` before sending 0x22.
    // Both 0: a client that takes and gives back the module in a loop without pause.
    std::chrono::milliseconds checkPeriod{100};
    std::chrono::milliseconds holdFor{50};
};

// The register's delay before each answer to 98 in the table's scenes.
inline constexpr std::chrono::milliseconds kTurnsReplyDelay{10};

// A row of the table that the end-to-end test and the benchmark run: gRPC callers back to back or
// pausing between pairs beside a client sending a gated 0x26 every 100 ms (kept 50 ms), or the
// reverse, a client taking and giving back the module without pause beside callers.
struct TurnsRow {
    const char* name;  // a C++ identifier, as test names need
    size_t callers;
    std::chrono::milliseconds pairPause;
    bool clientInALoop;

    TurnsScene scene() const;
};
// 1, 2 and 4 callers back to back, 2 pausing 30 ms, and the reverse with one caller.
const std::vector<TurnsRow>& turnsRows();

// When the scene ends: at the first of these. Then the client finishes its exchange (giving back
// the module it holds) while the callers go on, and then every caller finishes its pair.
struct TurnsEnd {
    static constexpr size_t kNever = std::numeric_limits<size_t>::max();

    std::chrono::milliseconds duration;
    size_t checks = kNever;       // 0x26 the client has had answered
    size_t refusals = kNever;     // of them refused
    size_t encryptions = kNever;  // EncryptData calls the callers have ended
    size_t cancelled = kNever;    // of them ended CANCELLED
};

struct TurnsFigures {
    // The point-of-sale client.
    size_t checks = 0;                 // 0x26 answered
    size_t checksTaken = 0;            // answered by the register: the client had the module
    size_t checksRefused = 0;          // answered 6E00 by the gateway: the module stayed with the other side
    std::vector<double> checkWaitsMs;  // from sending each 0x26 to its answer
    // The register stand-in, over the scene.
    size_t checksAtRegister = 0;
    size_t chainStartsInHolds = 0;      // "98 B1" received inside a point-of-sale hold
    size_t mostChainsAheadOfATake = 0;  // the most "98 B1" received while one 0x26 waited
    // The callers.
    size_t encryptions = 0;       // EncryptData calls ended
    size_t encryptionsOk = 0;     // with a container
    size_t encryptCancelled = 0;  // CANCELLED: the call waited for the module in vain
    size_t pairs = 0;             // Encrypt+Decrypt pairs that gave the plaintext back
    size_t callsFailed = 0;       // other outcomes of either call (error replies, other statuses)
    std::chrono::milliseconds elapsed{0};
    // Why the scene could not run as it should (the client lost its connection, an answer never
    // came, the register never got past its start-up); empty when it ran.
    std::string fault;

    // One line of these figures, for a test's failure message or a log.
    std::string summary() const;
};

// The register answers every 98 (the crypto chains' and the poll's) after `delay`, as a real
// register does: with one that answers at once, the turns of the two sides never overlap.
void answerCryptoAfter(RegisterStandin& standin, std::chrono::milliseconds delay);

// Runs `scene` against the gateway whose gRPC server listens on 127.0.0.1:grpcPort and whose
// register 1, served by `standin`, has its proxy port at posPort, until `end`. Waits first until
// the register's start-up is over (the poll that follows it reached the register), so that the
// start-up's own 23 never ends a point-of-sale hold. Joins every thread it started before it
// returns, also when it gives up.
TurnsFigures runCryptoTurns(const TurnsScene& scene, const TurnsEnd& end, uint16_t grpcPort, uint16_t posPort,
                            RegisterStandin& standin);

}  // namespace qarn::test
