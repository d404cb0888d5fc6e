// qarn-bench-soak: a few minutes of mixed traffic on several registers with faults injected,
// watching the gateway's resident memory, descriptors and threads.
//   qarn-bench-soak [--seconds N]   (default 180)
//
// Traffic, all at once:
//   - per register a point-of-sale client cycling through a plain request, shift opening and
//     closing with a cashier, a closed receipt, a local marking-code check with the crypto
//     module given back, the locally answered 93, and command 70 with its binary block;
//   - clients that connect and leave by the dozen: some send half a frame, some garbage, some
//     a request whose reply they never read;
//   - gRPC clients calling GetEcrInfo, GetConnectedEcrList and Connect, and an encrypt and
//     decrypt pair now and then;
//   - subscriptions to the event streams that come and go, besides a few that stay.
// Faults, one register at a time in turn: silence, wrong sequence bytes, bad checksums,
// garbage in front of replies, replies split into pieces, a dropped connection, a register
// error code, and a register that restarts.
//
// A first round of traffic brings allocators and thread pools to their working size. Memory is
// then judged on the samples after the first third of the measured run: the fitted growth over
// that span must stay within 5% of the resident size. Descriptors and threads are compared at
// quiet points, after the first round has left and after the measured run's clients have left.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "driver/link_frame.h"
#include "piot.grpc.pb.h"
#include "support/bytes.h"
#include "support/gateway_probes.h"
#include "support/process.h"
#include "support/register_standin.h"

namespace qarn::bench {
namespace {

constexpr int kRegisters = 4;
constexpr int kDefaultSeconds = 180;
constexpr auto kSampleEvery = 2s;
constexpr auto kFaultEvery = 3s;
constexpr auto kFaultLength = 2s;
constexpr auto kRestartPause = 500ms;
constexpr auto kPosDeadline = 3s;
constexpr auto kQuietDeadline = 20s;
constexpr auto kWarmup = 15s;
// Threads the gateway starts itself inherit the process name (comm, at most 15 characters).
const char* const kGatewayThreadName = "qarn";
constexpr int kChurnPerRound = 8;
constexpr int kLastingSubscribers = 3;
constexpr double kBoundGrowthShare = 0.05;

using Tsp = qarn_tspiot::TSPIOTService;

struct Counters {
    std::atomic<uint64_t> posOk{0};
    std::atomic<uint64_t> posFailed{0};
    std::atomic<uint64_t> churned{0};
    std::atomic<uint64_t> grpcOk{0};
    std::atomic<uint64_t> grpcFailed{0};
    std::atomic<uint64_t> events{0};
    std::atomic<uint64_t> faults{0};
};

struct Sample {
    double seconds;
    ProcessSample process;
};

// Sleeps in small steps so that a stop is noticed quickly.
void pause(const std::atomic<bool>& stop, std::chrono::milliseconds length) {
    const auto end = Clock::now() + length;
    while (!stop && Clock::now() < end)
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(length, 50ms));
}

// One point-of-sale client per register, cycling through the commands that raise events.
void posTraffic(uint16_t port, const std::atomic<bool>& stop, Counters& counters) {
    const std::string cashier = "Soak cashier|771234567890";
    const std::string code = bytesToHex(test::bytesOf("010460043993125621JgXJ5.T"));
    const std::vector<std::pair<std::string, std::vector<std::string>>> plain = {
        {"30", {"00"}},
        {"02", {"0000", "00", cashier, "00"}},
        {"14", {"00"}},
        {"26", {"00", code, "00"}},
        {"23", {"00"}},
        {"93", {}},
        {"31", {"0000", "00", cashier, "00"}},
    };
    PosClient client;
    size_t step = 0;
    while (!stop) {
        if (!client.connected() && !client.connect(port, 1s)) {
            pause(stop, 200ms);
            continue;
        }
        bool ok = false;
        if (step % (plain.size() + 1) == plain.size()) {
            // Command 70: the proxy answers at once, then the binary block up to two ESC goes to
            // the register behind the frame and only the block's reply comes back.
            Bytes block = {'S', 'O', 'A', 'K', '-', 'B', 'L', 'O', 'C', 'K', ESC, ESC};
            ok = client.roundTrip(posFrame("70", {"00"}), kPosDeadline) && client.send(block) &&
                 client.readUnit(kPosDeadline);
        } else {
            const auto& [command, fields] = plain[step % (plain.size() + 1)];
            ok = client.roundTrip(posFrame(command, fields), kPosDeadline).has_value();
        }
        ++step;
        if (ok) {
            ++counters.posOk;
        } else {
            // A reply lost to a fault: start over on a fresh connection.
            ++counters.posFailed;
            client.close();
        }
    }
}

// Clients that connect and leave: half a frame, garbage, or a request whose reply they never read.
void posChurn(const std::vector<uint16_t>& ports, const std::atomic<bool>& stop, Counters& counters) {
    std::mt19937 random(7);
    while (!stop) {
        for (int i = 0; i < kChurnPerRound && !stop; ++i) {
            PosClient client;
            if (!client.connect(ports[random() % ports.size()], 1s)) continue;
            Bytes frame = posFrame("30", {"00"});
            switch (random() % 3) {
                case 0:
                    frame.resize(frame.size() / 2);
                    break;
                case 1:
                    for (uint8_t& b : frame) b = static_cast<uint8_t>(random());
                    break;
                default:
                    break;
            }
            client.send(frame);
            ++counters.churned;
        }
        pause(stop, 100ms);
    }
}

bool callOk(const grpc::Status& status, Counters& counters) {
    (status.ok() ? counters.grpcOk : counters.grpcFailed)++;
    return status.ok();
}

std::unique_ptr<grpc::ClientContext> contextWithin(std::chrono::seconds deadline) {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() + deadline);
    return context;
}

void grpcQueries(uint16_t port, const std::atomic<bool>& stop, Counters& counters) {
    auto stub = Tsp::NewStub(ownChannel(port));
    while (!stop) {
        google::protobuf::Empty empty;
        qarn_tspiot::EcrInfo info;
        callOk(stub->GetEcrInfo(contextWithin(5s).get(), empty, &info), counters);
        qarn_tspiot::EcrList list;
        callOk(stub->GetConnectedEcrList(contextWithin(5s).get(), empty, &list), counters);
        qarn_tspiot::Error error;
        callOk(stub->Connect(contextWithin(5s).get(), info, &error), counters);
        pause(stop, 5ms);
    }
}

void grpcCrypto(uint16_t port, const std::atomic<bool>& stop, Counters& counters) {
    auto stub = Tsp::NewStub(ownChannel(port));
    while (!stop) {
        qarn_tspiot::EncryptedData request;
        request.set_data("c29hayBwbGFpbnRleHQ=");
        request.set_extra_data("ZXh0cmE=");
        qarn_tspiot::EncryptedData encrypted;
        // CANCELLED is a defined outcome while a point-of-sale client holds the crypto module.
        const grpc::Status status = stub->EncryptData(contextWithin(15s).get(), request, &encrypted);
        if (status.ok() || status.error_code() == grpc::StatusCode::CANCELLED) {
            ++counters.grpcOk;
        } else {
            ++counters.grpcFailed;
        }
        qarn_tspiot::EncryptedData decrypted;
        callOk(stub->DecryptData(contextWithin(15s).get(), encrypted, &decrypted), counters);
        pause(stop, 500ms);
    }
}

// One subscriber of several event streams; each call is read on a thread of its own until the
// set is destroyed, which cancels the calls and joins the threads.
class StreamSet {
public:
    StreamSet(Tsp::Stub* stub, Counters* counters) {
        using google::protobuf::Empty;
        add<qarn_tspiot::Error>(stub, &Tsp::Stub::SubscribeToEcrErrors, counters);
        add<Empty>(stub, &Tsp::Stub::SubscribeToShiftOpeningEvents, counters);
        add<Empty>(stub, &Tsp::Stub::SubscribeToShiftClosingEvents, counters);
        add<qarn_tspiot::ReceiptImcData>(stub, &Tsp::Stub::SubscribeToReceiptData, counters);
        add<qarn_tspiot::CashierInfo>(stub, &Tsp::Stub::SubscribeToCashierRegistrationEvents, counters);
        add<qarn_tspiot::ImcData>(stub, &Tsp::Stub::SubscribeToImcLocalMethodsEvents, counters);
        add<qarn_tspiot::IsmNoticeData>(stub, &Tsp::Stub::SubscribeToIsmNoticeEvents, counters);
    }
    ~StreamSet() {
        for (auto& c : contexts) c->TryCancel();
        for (std::thread& t : threads) t.join();
    }
    StreamSet(const StreamSet&) = delete;
    StreamSet& operator=(const StreamSet&) = delete;

private:
    template <typename Message>
    using Start = std::unique_ptr<grpc::ClientReader<Message>> (Tsp::Stub::*)(grpc::ClientContext*,
                                                                              const google::protobuf::Empty&);

    template <typename Message>
    void add(Tsp::Stub* stub, Start<Message> start, Counters* counters) {
        contexts.push_back(std::make_unique<grpc::ClientContext>());
        grpc::ClientContext* context = contexts.back().get();
        threads.emplace_back([=] {
            auto reader = (stub->*start)(context, google::protobuf::Empty());
            Message message;
            while (reader->Read(&message)) ++counters->events;
        });
    }

    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::thread> threads;
};

void subscriptionChurn(uint16_t port, const std::atomic<bool>& stop, Counters& counters) {
    auto stub = Tsp::NewStub(ownChannel(port));
    std::mt19937 random(11);
    while (!stop) {
        StreamSet streams(stub.get(), &counters);
        pause(stop, std::chrono::milliseconds(300 + random() % 2000));
    }
}

// A fault on one register for a while, then the register is healthy again.
void injectFault(test::RegisterStandin& standin, int kind, const std::atomic<bool>& stop) {
    using test::CommandBehaviour;
    CommandBehaviour b;
    switch (kind) {
        case 0:
            b.silent = 1;
            break;
        case 1:
            b.wrongSeq = 2;
            break;
        case 2:
            b.badChecksum = 2;
            break;
        case 3:
            b.garbage = {0x00, 0xFF, 0x41, 0x1C};
            break;
        case 4:
            b.splitAt = {1, 4, 9};
            break;
        case 5:
            b.drop = 1;
            break;
        case 6:
            b.errorCode = 0x6F;
            break;
        default: {
            const uint16_t port = standin.port();
            standin.stop();
            pause(stop, kRestartPause);
            standin.startTcp(port);
            return;
        }
    }
    for (const char* key : {"30", "02", "14", "43"}) standin.setBehaviour(key, b);
    pause(stop, kFaultLength);
    for (const char* key : {"30", "02", "14", "43"}) standin.clearBehaviour(key);
}

constexpr int kFaultKinds = 8;

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
    const double n = static_cast<double>(x.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        sx += x[i];
        sy += y[i];
        sxx += x[i] * x[i];
        sxy += x[i] * y[i];
    }
    const double d = n * sxx - sx * sx;
    return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// The gateway at a quiet point. Its own threads bear the process's name; gRPC names the threads
// of its pools, which grow with load and keep their size, so they are told apart.
struct Quiet {
    ProcessSample process;
    std::map<std::string, size_t> names;  // threads by name
    size_t ownThreads() const {
        const auto it = names.find(kGatewayThreadName);
        return it == names.end() ? 0 : it->second;
    }
};

Quiet sampleQuiet(pid_t pid) {
    return {sampleProcess(pid), test::threadsByName(pid)};
}

// The gateway once the clients have left: sampled until its descriptors and own threads stop
// changing, or, given a target, until they are back at the target's counts.
Quiet quietPoint(pid_t pid, const Quiet* target) {
    const auto end = Clock::now() + kQuietDeadline;
    Quiet before = sampleQuiet(pid);
    while (Clock::now() < end) {
        std::this_thread::sleep_for(500ms);
        Quiet now = sampleQuiet(pid);
        const bool settled =
            target ? now.process.fds <= target->process.fds && now.ownThreads() <= target->ownThreads()
                   : now.process.fds == before.process.fds && now.ownThreads() == before.ownThreads();
        before = std::move(now);
        if (settled) break;
    }
    return before;
}

// Every kind of traffic of the soak at once, with the fault injector; runs from construction
// until stop().
class Traffic {
public:
    Traffic(const std::vector<uint16_t>& proxyPorts, uint16_t grpcPort,
            std::vector<std::unique_ptr<test::RegisterStandin>>& standins, Counters& counters)
        : lastingStub(Tsp::NewStub(ownChannel(grpcPort))) {
        for (uint16_t port : proxyPorts) {
            threads.emplace_back(posTraffic, port, std::cref(stopping), std::ref(counters));
        }
        threads.emplace_back(posChurn, proxyPorts, std::cref(stopping), std::ref(counters));
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back(grpcQueries, grpcPort, std::cref(stopping), std::ref(counters));
        }
        threads.emplace_back(grpcCrypto, grpcPort, std::cref(stopping), std::ref(counters));
        threads.emplace_back(subscriptionChurn, grpcPort, std::cref(stopping), std::ref(counters));
        for (int i = 0; i < kLastingSubscribers; ++i) {
            lasting.push_back(std::make_unique<StreamSet>(lastingStub.get(), &counters));
        }
        threads.emplace_back([this, &standins, &counters] {
            for (int turn = 0; !stopping; ++turn) {
                pause(stopping, kFaultEvery);
                if (stopping) break;
                injectFault(*standins[static_cast<size_t>(turn) % standins.size()], turn % kFaultKinds,
                            stopping);
                ++counters.faults;
            }
        });
    }
    ~Traffic() { stop(); }
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;

    // Ends every client: joins the threads, cancels the lasting subscriptions, drops the channel.
    void stop() {
        stopping = true;
        for (std::thread& t : threads) {
            if (t.joinable()) t.join();
        }
        lasting.clear();
        lastingStub.reset();
    }

private:
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
    std::unique_ptr<Tsp::Stub> lastingStub;
    std::vector<std::unique_ptr<StreamSet>> lasting;
};

int seconds(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) return std::max(30, std::atoi(argv[2]));
    return kDefaultSeconds;
}

int soakSeconds = kDefaultSeconds;

int run() {
    std::vector<std::unique_ptr<test::RegisterStandin>> standins;
    std::vector<uint16_t> registerPorts;
    for (int i = 0; i < kRegisters; ++i) {
        standins.push_back(std::make_unique<test::RegisterStandin>());
        if (!standins.back()->startTcp()) throw std::runtime_error("stand-in did not start");
        registerPorts.push_back(standins.back()->port());
    }
    Gateway gateway(registerPorts, test::freeLoopbackPort());
    gateway.start();
    std::vector<uint16_t> proxyPorts;
    for (int i = 0; i < kRegisters; ++i) proxyPorts.push_back(gateway.proxyPort(static_cast<size_t>(i)));
    const pid_t pid = gateway.pid();

    // A first round of traffic brings thread pools and allocators to their working size; the
    // quiet start is taken after it.
    Counters warmupCounters;
    {
        Traffic warmup(proxyPorts, gateway.grpcPort(), standins, warmupCounters);
        std::this_thread::sleep_for(kWarmup);
    }
    const Quiet quietStart = quietPoint(pid, nullptr);

    Counters counters;
    Traffic traffic(proxyPorts, gateway.grpcPort(), standins, counters);
    std::vector<Sample> samples;
    const auto begin = Clock::now();
    const auto finish = begin + std::chrono::seconds(soakSeconds);
    while (Clock::now() < finish) {
        std::this_thread::sleep_for(kSampleEvery);
        samples.push_back({std::chrono::duration<double>(Clock::now() - begin).count(), sampleProcess(pid)});
        for (auto& s : standins) s->clearUnits();
        if (samples.back().process.rssKb == 0) throw std::runtime_error("the gateway has ended");
    }
    traffic.stop();

    // Still serving after the faults: every register answers its point-of-sale client again.
    size_t answering = 0;
    for (uint16_t port : proxyPorts) {
        PosClient client;
        for (int attempt = 0; attempt < 10 && client.connect(port, 2s); ++attempt) {
            if (client.roundTrip(posFrame("30", {"00"}), 1s)) {
                ++answering;
                break;
            }
        }
    }
    const Quiet quiet = quietPoint(pid, &quietStart);
    Table names({"threads by name", "quiet start", "quiet end"});
    std::map<std::string, std::pair<size_t, size_t>> both;
    for (const auto& [name, n] : quietStart.names) both[name].first = n;
    for (const auto& [name, n] : quiet.names) both[name].second = n;
    for (const auto& [name, n] : both) names.add({name, std::to_string(n.first), std::to_string(n.second)});

    // Minutes, RSS in KiB and descriptors of the samples from index `from` on.
    struct Series {
        std::vector<double> minutes, rss, fds;
    };
    const auto seriesFrom = [&samples](size_t from) {
        Series out;
        for (size_t i = from; i < samples.size(); ++i) {
            out.minutes.push_back(samples[i].seconds / 60.0);
            out.rss.push_back(static_cast<double>(samples[i].process.rssKb));
            out.fds.push_back(static_cast<double>(samples[i].process.fds));
        }
        return out;
    };
    const Series judged = seriesFrom(samples.size() / 3);
    const Series last = seriesFrom(samples.size() * 2 / 3);
    const std::vector<double>& rss = judged.rss;
    const std::vector<double>& fds = judged.fds;
    const double rssSlope = slope(judged.minutes, rss);
    const double span = judged.minutes.empty() ? 0 : judged.minutes.back() - judged.minutes.front();
    const double meanRss =
        rss.empty() ? 1 : std::max(1.0, std::accumulate(rss.begin(), rss.end(), 0.0) / rss.size());
    const double growthShare = rssSlope * span / meanRss;

    Table timeline({"t s", "RSS MiB", "descriptors", "threads"});
    const size_t every = std::max<size_t>(1, samples.size() / 12);
    for (size_t i = 0; i < samples.size(); i += every) {
        timeline.add({fixed(samples[i].seconds, 0), fixed(samples[i].process.rssKb / 1024.0, 1),
                      std::to_string(samples[i].process.fds), std::to_string(samples[i].process.threads)});
    }
    timeline.print("Soak: " + std::to_string(soakSeconds) + " s, " + std::to_string(kRegisters) +
                   " registers, faults every " + std::to_string(kFaultEvery.count()) + " s");

    // A leak keeps its slope; memory that settles (allocator arenas, pools) flattens out, so the
    // last third's slope is shown beside the judged one.
    Table summary({"figure", "start", "end", "slope, last two thirds", "slope, last third"});
    summary.add({"RSS MiB (traffic)", fixed(rss.empty() ? 0 : rss.front() / 1024.0, 1),
                 fixed(rss.empty() ? 0 : rss.back() / 1024.0, 1), fixed(rssSlope, 0) + " KiB/min",
                 fixed(slope(last.minutes, last.rss), 0) + " KiB/min"});
    summary.add({"descriptors (traffic)", fixed(fds.empty() ? 0 : fds.front(), 0),
                 fixed(fds.empty() ? 0 : fds.back(), 0), fixed(slope(judged.minutes, fds), 2) + " /min",
                 fixed(slope(last.minutes, last.fds), 2) + " /min"});
    summary.add({"descriptors (quiet)", std::to_string(quietStart.process.fds),
                 std::to_string(quiet.process.fds), "", ""});
    summary.add({"own threads (quiet)", std::to_string(quietStart.ownThreads()),
                 std::to_string(quiet.ownThreads()), "", ""});
    summary.print("Soak: start and end");
    names.print("Soak: threads at the quiet points (gRPC's pools keep the size that load gave them)");

    Table work({"traffic", "count"});
    work.add({"point-of-sale exchanges answered", std::to_string(counters.posOk.load())});
    work.add({"point-of-sale exchanges lost to faults", std::to_string(counters.posFailed.load())});
    work.add({"clients that came and left", std::to_string(counters.churned.load())});
    work.add({"gRPC calls answered", std::to_string(counters.grpcOk.load())});
    work.add({"gRPC calls failed", std::to_string(counters.grpcFailed.load())});
    work.add({"event messages received", std::to_string(counters.events.load())});
    work.add({"faults injected", std::to_string(counters.faults.load())});
    work.add(
        {"registers answering at the end", std::to_string(answering) + " of " + std::to_string(kRegisters)});
    work.print("Soak: traffic");

    reportResult("soak RSS growth over the last two thirds", fixed(growthShare * 100, 1) + "% of RSS",
                 "<= 5%", growthShare <= kBoundGrowthShare);
    reportResult("soak descriptors, quiet start -> end",
                 std::to_string(quietStart.process.fds) + " -> " + std::to_string(quiet.process.fds),
                 "no growth", quiet.process.fds <= quietStart.process.fds);
    reportResult("soak own threads, quiet start -> end",
                 std::to_string(quietStart.ownThreads()) + " -> " + std::to_string(quiet.ownThreads()),
                 "no growth", quiet.ownThreads() <= quietStart.ownThreads());
    reportResult("soak registers answering at the end",
                 std::to_string(answering) + " of " + std::to_string(kRegisters), "all",
                 answering == static_cast<size_t>(kRegisters));
    return 0;
}

}  // namespace
}  // namespace qarn::bench

int main(int argc, char** argv) {
    qarn::bench::soakSeconds = qarn::bench::seconds(argc, argv);
    return qarn::bench::benchMain("qarn-bench-soak", "soak", qarn::bench::run);
}
