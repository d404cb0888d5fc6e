// qarn-bench-silent: a register that never answers one request, and answers everything else.
// For each request of the table (the start-up requests 97, 29, 43, 78 "06" and 23, and the
// crypto chain's 98 "B1" and 98 "B5"), a register stand-in of its own stays silent for ever on
// that request, and the real gateway drives it with a configuration a deployment could have.
// Over a window of 40 s a point-of-sale client sends one request every 2 s through the
// register's proxy port, and a gRPC client calls EncryptData every 2 s with a short deadline.
// Counted per row: the gateway's reconnections (its log lines), the links the stand-in accepted,
// the 23s and the point-of-sale requests that reached the stand-in, the replies the client had
// within the window, and the EncryptData calls that gave a result.
//
// A row holds when the client had a reply and the start-up's last request, 23, went out at most
// once per link: a register silent on one request must neither shut the point-of-sale clients
// out nor get the start-up set anew over and over.
//
// The rows run side by side. With QARN_BENCH_COMPARE naming a program that runs another build of
// the gateway (its words go in front of the gateway binary, as those of QARN_BENCH_WRAPPER), the
// same rows run for that build alongside; its rows are printed without a bound.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "piot.grpc.pb.h"
#include "support/gateway_probes.h"
#include "support/pos_client.h"
#include "support/process.h"
#include "support/register_standin.h"

namespace qarn::bench {
namespace {

const char* const kSilentKeys[] = {"97", "29", "43", "78 06", "23", "98 B1", "98 B5"};
// Shorter waits than the defaults (2000, 1000, 5000), as a site with a register on its own
// network may set them.
constexpr Timeouts kTimeouts{1000, 500, 5000};
constexpr auto kWindow = 40s;
constexpr auto kInterval = 2s;
constexpr int kCalls = 20;  // of each client, one per interval
constexpr auto kEncryptDeadline = 2500ms;
// A point-of-sale request that the stand-in answers with code 0.
const char* const kClientCommand = "0A";
constexpr uint8_t kFirstSeq = 0x30;  // the client's sequence bytes: kFirstSeq + call, printable
const char* const kReconnectLine = "Переподключение ККТ...";

struct Build {
    std::string name;
    std::string wrapper;  // words in front of the gateway binary
    bool bounded;         // its rows are held to the bound
};

struct Row {
    Row(std::string silentKey, Build of) : key(std::move(silentKey)), build(std::move(of)) {}

    std::string key;
    Build build;
    size_t reconnections = 0;
    size_t openings = 0;
    size_t startupEnds = 0;  // 23s at the register
    size_t requestsAtRegister = 0;
    int replies = 0;
    int encryptCalls = 0;
    int encryptOk = 0;
    std::string failure;  // why the row was not measured
};

std::chrono::milliseconds until(Clock::time_point end) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()), 0ms);
}

// Reads replies to the client's requests until `end`; a connection that ends is closed here and
// opened anew at the next request.
void readReplies(PosClient& client, Clock::time_point end, std::set<uint8_t>& awaited, int& replies) {
    while (client.connected() && Clock::now() < end) {
        const std::optional<Bytes> unit = client.readUnit(until(end));
        if (!unit) {
            if (Clock::now() < end) client.close();
            return;
        }
        for (const uint8_t seq : awaited) {
            if (test::isReplyTo(*unit, seq, kClientCommand)) {
                awaited.erase(seq);
                ++replies;
                break;
            }
        }
    }
}

// One request every interval from `start` on; gives the replies that came before `end`.
int sendRequests(uint16_t port, Clock::time_point start, Clock::time_point end) {
    PosClient client;
    std::set<uint8_t> awaited;
    int replies = 0;
    for (int call = 0; call < kCalls; ++call) {
        const auto due = start + call * kInterval;
        readReplies(client, due, awaited, replies);
        std::this_thread::sleep_until(due);
        if (!client.connected() && !client.connect(port, 1s)) continue;
        const auto seq = static_cast<uint8_t>(kFirstSeq + call);
        if (client.send(test::clientFrame(seq, kClientCommand))) {
            awaited.insert(seq);
        } else {
            client.close();
        }
    }
    readReplies(client, end, awaited, replies);
    return replies;
}

// One EncryptData call every interval from `start` on, each ending by `end` at the latest.
void encryptEvery(uint16_t port, Clock::time_point start, Clock::time_point end, Row& row) {
    auto stub = qarn_tspiot::TSPIOTService::NewStub(ownChannel(port));
    for (int call = 0; call < kCalls; ++call) {
        std::this_thread::sleep_until(start + call * kInterval);
        if (Clock::now() >= end) break;
        grpc::ClientContext context;
        const std::chrono::milliseconds deadline =
            std::min<std::chrono::milliseconds>(kEncryptDeadline, until(end));
        context.set_deadline(std::chrono::system_clock::now() + deadline);
        qarn_tspiot::EncryptedData request;
        request.set_data("c29hayBwbGFpbnRleHQ=");
        qarn_tspiot::EncryptedData reply;
        const grpc::Status status = stub->EncryptData(&context, request, &reply);
        ++row.encryptCalls;
        if (status.ok() && reply.has_data()) ++row.encryptOk;
    }
}

void measure(Row& row) {
    test::RegisterStandin standin;
    standin.setBehaviour(row.key, test::CommandBehaviour::silentForEver());
    if (!standin.startTcp()) throw std::runtime_error("the register stand-in did not start");
    Gateway gateway({standin.port()}, test::freeLoopbackPort(), true, kTimeouts);
    gateway.startServing(row.build.wrapper);

    const auto start = Clock::now();
    const auto end = start + kWindow;
    std::thread crypto([&] { encryptEvery(gateway.grpcPort(), start, end, row); });
    row.replies = sendRequests(gateway.proxyPort(0), start, end);
    crypto.join();
    row.reconnections = countLines(gateway.logPath(), kReconnectLine);
    row.openings = standin.connections();
    row.startupEnds = standin.requestsWith("23");
    row.requestsAtRegister = standin.requestsWith(kClientCommand);
}

bool holds(const Row& row) {
    return row.failure.empty() && row.replies > 0 && row.startupEnds <= row.openings;
}

int run() {
    std::vector<Build> builds;
    const char* wrapper = std::getenv("QARN_BENCH_WRAPPER");
    builds.push_back({"this build", wrapper != nullptr ? wrapper : "", true});
    if (const char* compare = std::getenv("QARN_BENCH_COMPARE")) builds.push_back({compare, compare, false});

    std::vector<Row> rows;
    for (const char* key : kSilentKeys) {
        for (const Build& build : builds) rows.emplace_back(key, build);
    }
    std::vector<std::thread> threads;
    for (Row& row : rows) {
        threads.emplace_back([&row] {
            try {
                measure(row);
            } catch (const std::exception& e) {
                row.failure = e.what();
            }
        });
    }
    for (std::thread& t : threads) t.join();

    const std::string calls = std::to_string(kCalls);
    Table table({"silent on", "build", "reconnections", "links opened", "23s at register",
                 "client requests at register", "client replies", "EncryptData ok"});
    for (const Row& row : rows) {
        if (!row.failure.empty()) {
            table.add({row.key, row.build.name, "not measured: " + row.failure});
            continue;
        }
        table.add({row.key, row.build.name, std::to_string(row.reconnections), std::to_string(row.openings),
                   std::to_string(row.startupEnds), std::to_string(row.requestsAtRegister) + " of " + calls,
                   std::to_string(row.replies) + " of " + calls,
                   std::to_string(row.encryptOk) + " of " + std::to_string(row.encryptCalls)});
    }
    std::ostringstream title;
    title << "A register silent for ever on one request, " << kWindow.count()
          << " s side by side (responseMs " << kTimeouts.responseMs << ", reconnectDelayMs "
          << kTimeouts.reconnectDelayMs << ", ismNoticeDelayMs " << kTimeouts.pollPeriodMs << "; request "
          << kClientCommand << " and EncryptData every " << kInterval.count() << " s, EncryptData deadline "
          << kEncryptDeadline.count() << " ms)";
    table.print(title.str());

    for (const Row& row : rows) {
        if (!row.build.bounded) continue;
        const std::string value = !row.failure.empty() ? "not measured"
                                                       : std::to_string(row.replies) + " of " + calls + ", " +
                                                             std::to_string(row.startupEnds) + " for " +
                                                             std::to_string(row.openings);
        reportResult("silent on " + row.key + ": client replies, 23s for links opened", value,
                     "> 0, 23s <= links", holds(row));
    }
    return 0;
}

}  // namespace
}  // namespace qarn::bench

int main() {
    return qarn::bench::benchMain("qarn-bench-silent", "silent register", qarn::bench::run);
}
