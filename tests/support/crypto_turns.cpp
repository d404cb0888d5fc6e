#include "support/crypto_turns.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "driver/link_frame.h"
#include "piot.grpc.pb.h"
#include "service/base64.h"
#include "support/bytes.h"
#include "support/eventually.h"
#include "support/gateway_probes.h"
#include "support/gateway_rig.h"
#include "support/grpc_client.h"
#include "support/pos_client.h"

namespace qarn::test {

namespace {

using Clock = std::chrono::steady_clock;

// Far beyond every wait of the gateway (a point-of-sale take waits about 5 s for the module, a
// crypto call as long): an answer that has not come by then never comes.
constexpr std::chrono::seconds kAnswerWait{60};
constexpr std::chrono::seconds kConnectWait{10};
// The start-up is over once the poll that follows it has reached the register.
constexpr std::chrono::seconds kStartupWait{60};
// The client's sequence bytes run through these printable values.
constexpr uint8_t kFirstSeq = 0x40;
constexpr uint8_t kLastSeq = 0x7E;
constexpr const char* kMarkingCode = "0104600439931256";
constexpr const char* kCodeOk = "0000";
constexpr const char* kCodeCryptoBusy = "6E00";

// One 0x26 of the client: when it was sent and answered, and whether the client got the module.
struct Check {
    Clock::time_point sent;
    Clock::time_point answered;
    bool taken = false;
};

// What the scene's threads share: the counts so far, the client's 0x26, the first fault, and the end.
class SceneState {
public:
    explicit SceneState(const TurnsEnd& end) : end(end) {}

    // The client's pace: blocks until `until` or the end of the scene; true when the scene is ending.
    bool waitUntilEnding(Clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_until(lock, until, [this] { return ending; });
    }
    // The callers' pace: they go on until the client has finished its last exchange, so that
    // every 0x26 is answered while calls keep coming. True when the callers are to stop.
    bool waitUntilCallersStop(Clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_until(lock, until, [this] { return callersStop; });
    }
    bool callersStopping() {
        std::lock_guard<std::mutex> lock(mutex);
        return callersStop;
    }
    void stopCallers() {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
        callersStop = true;
        changed.notify_all();
    }
    // Blocks until an end of `end` is reached or its duration has passed, then ends the scene.
    void awaitEnd(Clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_until(lock, deadline, [this] { return ending; });
        ending = true;
        changed.notify_all();
    }
    void endNow() {
        std::lock_guard<std::mutex> lock(mutex);
        ending = true;
        changed.notify_all();
    }
    // Records the first fault and ends the scene.
    void fail(const std::string& why) {
        std::lock_guard<std::mutex> lock(mutex);
        if (figures.fault.empty()) figures.fault = why;
        ending = true;
        changed.notify_all();
    }
    // Counts under the lock; the count that reaches an end of `end` ends the scene at once, so
    // that the counting thread does not begin another step.
    void count(const std::function<void(TurnsFigures&)>& update) {
        std::lock_guard<std::mutex> lock(mutex);
        update(figures);
        counted();
    }
    void countCheck(const Check& check, const std::string& code) {
        std::lock_guard<std::mutex> lock(mutex);
        checks.push_back(check);
        ++figures.checks;
        figures.checkWaitsMs.push_back(
            std::chrono::duration<double, std::milli>(check.answered - check.sent).count());
        if (code == kCodeOk) ++figures.checksTaken;
        if (code == kCodeCryptoBusy) ++figures.checksRefused;
        counted();
    }
    TurnsFigures result() {
        std::lock_guard<std::mutex> lock(mutex);
        return figures;
    }
    std::vector<Check> checksMade() {
        std::lock_guard<std::mutex> lock(mutex);
        return checks;
    }

private:
    // Under the lock, after a count.
    void counted() {
        if (figures.checks >= end.checks || figures.checksRefused >= end.refusals ||
            figures.encryptions >= end.encryptions || figures.encryptCancelled >= end.cancelled) {
            ending = true;
        }
        changed.notify_all();
    }

    const TurnsEnd end;
    std::mutex mutex;
    std::condition_variable changed;
    bool ending = false;
    bool callersStop = false;
    TurnsFigures figures;
    std::vector<Check> checks;
};

// Ends the scene and joins its threads on every way out of runCryptoTurns: the client first,
// then the callers.
class SceneThreads {
public:
    explicit SceneThreads(SceneState& state) : state(state) {}
    ~SceneThreads() {
        state.endNow();
        if (client.joinable()) client.join();
        state.stopCallers();
        for (std::thread& t : callers) t.join();
    }
    SceneThreads(const SceneThreads&) = delete;
    SceneThreads& operator=(const SceneThreads&) = delete;

    void startClient(std::function<void()> body) { client = spawn(std::move(body)); }
    void startCaller(std::function<void()> body) { callers.push_back(spawn(std::move(body))); }

private:
    // Runs `body` on a thread of its own; an exception it throws becomes the scene's fault.
    std::thread spawn(std::function<void()> body) {
        return std::thread([this, body = std::move(body)] {
            try {
                body();
            } catch (const std::exception& e) {
                state.fail(e.what());
            }
        });
    }

    SceneState& state;
    std::thread client;
    std::vector<std::thread> callers;
};

// The point-of-sale client: one connection, one request at a time, each with a sequence byte of
// its own and matched with its answer by that byte and its command.
class Client {
public:
    Client(SceneState& state, uint16_t posPort) : state(state), posPort(posPort) {}

    bool connect() {
        if (pos.connect(posPort, kConnectWait)) return true;
        state.fail("the point-of-sale client could not connect to the proxy port");
        return false;
    }
    // Sends `command` and gives its answer; none, with the scene's fault recorded, when it did not come.
    std::optional<Bytes> exchange(const std::string& command, const std::vector<std::string>& fields) {
        seq = seq >= kLastSeq ? kFirstSeq : static_cast<uint8_t>(seq + 1);
        std::optional<Bytes> answer;
        if (pos.send(clientFrame(seq, command, fields))) answer = pos.receiveFrame(kAnswerWait);
        if (!answer || !isReplyTo(*answer, seq, command)) {
            state.fail("the client's " + command + " had no answer (" + errorField(answer) + ")");
            return std::nullopt;
        }
        return answer;
    }

private:
    SceneState& state;
    const uint16_t posPort;
    PosClient pos;
    uint8_t seq = kLastSeq;
};

void runClient(SceneState& state, const TurnsScene& scene, uint16_t posPort) {
    Client client(state, posPort);
    if (!client.connect()) return;
    const std::vector<std::string> checkFields{"00", bytesToHex(bytesOf(kMarkingCode))};
    Clock::time_point due = Clock::now();
    while (!state.waitUntilEnding(due)) {
        Check check;
        check.sent = Clock::now();
        due = check.sent + scene.checkPeriod;
        const std::optional<Bytes> answer = client.exchange("26", checkFields);
        if (!answer) return;
        check.answered = Clock::now();
        const std::string code = errorField(answer);
        check.taken = code == kCodeOk;
        state.countCheck(check, code);
        if (!check.taken) continue;
        // The hold; the scene ending meanwhile cuts it short, but the module always goes back.
        state.waitUntilEnding(Clock::now() + scene.holdFor);
        const std::optional<Bytes> givenBack = client.exchange("22", {});
        if (!givenBack) return;
        if (errorField(givenBack) != kCodeOk) {
            state.fail("the client's 22 was answered " + errorField(givenBack));
            return;
        }
    }
}

struct CallOutcome {
    grpc::Status status;
    qarn_tspiot::EncryptedData reply;
};

CallOutcome call(qarn_tspiot::TSPIOTService::Stub& stub, bool encryption, const std::string& data) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kAnswerWait);
    qarn_tspiot::EncryptedData request;
    request.set_data(data);
    request.set_protocol_type(qarn_tspiot::CONTROLLED);
    CallOutcome outcome;
    outcome.status = encryption ? stub.EncryptData(&context, request, &outcome.reply)
                                : stub.DecryptData(&context, request, &outcome.reply);
    return outcome;
}

// A status that is neither OK nor CANCELLED (the gateway gone, a call that never ended) ends the
// scene: counting on would only spin.
bool acceptable(SceneState& state, const CallOutcome& outcome, const char* name) {
    const grpc::StatusCode code = outcome.status.error_code();
    if (code == grpc::StatusCode::OK || code == grpc::StatusCode::CANCELLED) return true;
    state.fail(std::string(name) + " ended with status " + std::to_string(code) + ": " +
               outcome.status.error_message());
    return false;
}

void runCaller(SceneState& state, const TurnsScene& scene, uint16_t grpcPort, size_t index) {
    // Each caller stands for a program of its own: a connection of its own.
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    GrpcClient client(grpcPort, arguments);
    if (!client.waitForConnected(kConnectWait)) {
        state.fail("gRPC caller " + std::to_string(index) + " could not connect");
        return;
    }
    const Bytes plaintext = bytesOf("plaintext of caller " + std::to_string(index));
    const std::string data = base64Encode(plaintext);
    while (!state.callersStopping()) {
        const CallOutcome encrypted = call(client.stub(), true, data);
        if (!acceptable(state, encrypted, "EncryptData")) return;
        const bool cancelled = encrypted.status.error_code() == grpc::StatusCode::CANCELLED;
        const bool ok = encrypted.status.ok() && encrypted.reply.has_data();
        state.count([&](TurnsFigures& f) {
            ++f.encryptions;
            if (ok) ++f.encryptionsOk;
            if (cancelled) ++f.encryptCancelled;
            if (!ok && !cancelled) ++f.callsFailed;
        });
        if (!ok) continue;
        const CallOutcome decrypted = call(client.stub(), false, encrypted.reply.data());
        if (!acceptable(state, decrypted, "DecryptData")) return;
        const bool paired = decrypted.status.ok() && decrypted.reply.has_data() &&
                            base64Decode(decrypted.reply.data()) == plaintext;
        state.count([&](TurnsFigures& f) { ++(paired ? f.pairs : f.callsFailed); });
        if (scene.pairPause.count() > 0) state.waitUntilCallersStop(Clock::now() + scene.pairPause);
    }
}

// A frame as "<command>" or, for 98, "98 <field 1>"; empty for a unit that is no frame.
std::string frameName(const ReceivedUnit& unit) {
    if (unit.bytes.empty() || unit.bytes[0] != STX) return "";
    const std::vector<FrameField> fields = parseFields(unit.bytes);
    if (fields.empty()) return "";
    return fields[0].str() == "98" && fields.size() > 1 ? "98 " + fields[1].str() : fields[0].str();
}

// Walks the units the register received during the scene, in order: 0x26 opens a hold (the
// gateway forwards it only to the side that has the module), 0x22 ends it. The n-th 0x26 there is
// the client's n-th taken one: the client sends one at a time.
void countAtRegister(const std::vector<ReceivedUnit>& units, size_t from, const std::vector<Check>& checks,
                     TurnsFigures& figures) {
    std::vector<Clock::time_point> chainStarts;
    std::vector<Clock::time_point> checksArrived;
    bool inHold = false;
    for (size_t i = from; i < units.size(); ++i) {
        const std::string name = frameName(units[i]);
        if (name == "26") {
            inHold = true;
            checksArrived.push_back(units[i].at);
        } else if (name == "22") {
            inHold = false;
        } else if (name == "98 B1") {
            chainStarts.push_back(units[i].at);
            if (inHold) ++figures.chainStartsInHolds;
        }
    }
    figures.checksAtRegister = checksArrived.size();
    size_t taken = 0;
    for (const Check& check : checks) {
        Clock::time_point until = check.answered;
        if (check.taken && taken < checksArrived.size()) until = checksArrived[taken++];
        const auto first = std::upper_bound(chainStarts.begin(), chainStarts.end(), check.sent);
        const auto last = std::lower_bound(first, chainStarts.end(), until);
        figures.mostChainsAheadOfATake =
            std::max(figures.mostChainsAheadOfATake, static_cast<size_t>(last - first));
    }
}

}  // namespace

std::string TurnsFigures::summary() const {
    const double longest =
        checkWaitsMs.empty() ? 0 : *std::max_element(checkWaitsMs.begin(), checkWaitsMs.end());
    std::ostringstream out;
    out << "0x26 answered " << checks << " (taken " << checksTaken << ", refused " << checksRefused
        << ", at the register " << checksAtRegister << ", longest wait " << static_cast<long>(longest)
        << " ms, most chains ahead of one " << mostChainsAheadOfATake
        << "); 98 B1 inside a point-of-sale hold: " << chainStartsInHolds << "; EncryptData ended "
        << encryptions << " (with a container " << encryptionsOk << ", CANCELLED " << encryptCancelled
        << "); pairs " << pairs << "; other failed calls " << callsFailed << "; in " << elapsed.count()
        << " ms";
    if (!fault.empty()) out << "; fault: " << fault;
    return out.str();
}

TurnsScene TurnsRow::scene() const {
    TurnsScene scene;
    scene.callers = callers;
    scene.pairPause = pairPause;
    if (clientInALoop) {
        scene.checkPeriod = std::chrono::milliseconds(0);
        scene.holdFor = std::chrono::milliseconds(0);
    }
    return scene;
}

const std::vector<TurnsRow>& turnsRows() {
    using std::chrono::milliseconds;
    static const std::vector<TurnsRow> rows{
        {"OneCallerBackToBack", 1, milliseconds(0), false},
        {"TwoCallersBackToBack", 2, milliseconds(0), false},
        {"FourCallersBackToBack", 4, milliseconds(0), false},
        {"TwoCallersPausing30ms", 2, milliseconds(30), false},
        {"ClientTakingInALoopAndOneCaller", 1, milliseconds(0), true},
    };
    return rows;
}

void answerCryptoAfter(RegisterStandin& standin, std::chrono::milliseconds delay) {
    CommandBehaviour slow;
    slow.delay = delay;
    standin.setBehaviour("98", slow);
}

TurnsFigures runCryptoTurns(const TurnsScene& scene, const TurnsEnd& end, uint16_t grpcPort, uint16_t posPort,
                            RegisterStandin& standin) {
    if (!eventually([&] { return standin.requestsWith("98", "FF") >= 1; }, kStartupWait)) {
        TurnsFigures figures;
        figures.fault = "the register's start-up did not end (no poll reached it)";
        return figures;
    }
    const size_t unitsBefore = standin.unitCount();
    SceneState state(end);
    const Clock::time_point start = Clock::now();
    {
        SceneThreads threads(state);
        threads.startClient([&] { runClient(state, scene, posPort); });
        for (size_t i = 0; i < scene.callers; ++i) {
            threads.startCaller([&, i] { runCaller(state, scene, grpcPort, i + 1); });
        }
        state.awaitEnd(start + end.duration);
    }
    TurnsFigures figures = state.result();
    figures.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    countAtRegister(standin.units(), unitsBefore, state.checksMade(), figures);
    return figures;
}

}  // namespace qarn::test
