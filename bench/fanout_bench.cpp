// qarn-bench-fanout: from a point-of-sale client's shift opening until every subscriber of
// SubscribeToShiftOpeningEvents has the message, with 1, 10 and 100 subscribers; against the
// minimal server doing the same fan-out without a register hop, triggered by a unary call.
//
// Gateway side: the client sends command 02 with a cashier field to the proxy port; the
// register stand-in answers; the exchange inspector raises the shift-opened event, which the
// service writes to every subscriber before the reply goes back to the client. Baseline side:
// a ShiftOpen call, whose handler writes to every subscriber. The clock starts just before the
// client's send (or the call) and stops at the last subscriber's receive time, which the
// subscriber processes stamp on the shared monotonic clock.
#include <iostream>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "piot.grpc.pb.h"
#include "support/process.h"

namespace qarn::bench {
namespace {

constexpr int kSubscriberCounts[] = {1, 10, 100};
constexpr int kMaxProcesses = 4;
constexpr int kBlocks = 20;
constexpr int kBlockSize = 25;
// Between two events the gateway re-reads the register information that a shift opening
// changes; the pause keeps that traffic out of the next measurement, on both sides alike.
constexpr auto kPace = 10ms;
constexpr auto kEventDeadline = 5s;
constexpr int kWarmupTries = 20;
constexpr double kBoundP99Ratio = 1.5;

class Side {
public:
    virtual ~Side() = default;
    // Raises one shift-opened event; the time stamp taken just before it leaves.
    virtual int64_t trigger() = 0;
    // Whatever the trigger leaves to be read once the subscribers have their message.
    virtual void finish() {}
};

class GatewaySide : public Side {
public:
    explicit GatewaySide(uint16_t proxyPort) {
        if (!client.connect(proxyPort)) throw std::runtime_error("cannot reach the proxy port");
    }
    int64_t trigger() override {
        const Bytes frame = shiftOpenFrame();
        const int64_t t = nowNs();
        client.send(frame);
        return t;
    }
    void finish() override {
        if (!client.readUnit(2s)) throw std::runtime_error("no reply to the shift opening");
    }

private:
    PosClient client;
};

class BaselineSide : public Side {
public:
    explicit BaselineSide(uint16_t port) : stub(qarn_tspiot::TSPIOTService::NewStub(ownChannel(port))) {}
    int64_t trigger() override {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + kEventDeadline);
        google::protobuf::Empty request;
        google::protobuf::Empty reply;
        const int64_t t = nowNs();
        if (!stub->ShiftOpen(&context, request, &reply).ok()) throw std::runtime_error("ShiftOpen failed");
        return t;
    }

private:
    std::unique_ptr<qarn_tspiot::TSPIOTService::Stub> stub;
};

// A subscription is in the server's list only some time after the call began, and nothing
// tells the client when. Events are raised until one reaches every subscriber.
void warmUp(Side& side, SubscriberGroup& group, int subscribers) {
    for (int i = 0; i < kWarmupTries; ++i) {
        side.trigger();
        const bool all = group.collect(static_cast<size_t>(subscribers), 1s).has_value();
        side.finish();
        std::this_thread::sleep_for(kPace * 5);
        group.drain();
        if (all) return;
    }
    throw std::runtime_error("the subscribers never all received an event");
}

double measure(Side& side, SubscriberGroup& group, int subscribers) {
    const int64_t start = side.trigger();
    const std::optional<int64_t> last = group.collect(static_cast<size_t>(subscribers), kEventDeadline);
    side.finish();
    if (!last) throw std::runtime_error("an event did not reach every subscriber");
    std::this_thread::sleep_for(kPace);
    return static_cast<double>(*last - start) / 1000.0;
}

int run() {
    StandinProcess standin;
    Gateway gateway({standin.port()}, test::freeLoopbackPort());
    gateway.start();
    Baseline baseline;
    baseline.start();
    GatewaySide viaGateway(gateway.proxyPort(0));
    BaselineSide direct(baseline.grpcPort());

    Table table({"subscribers", "gateway p50 µs", "gateway p99 µs", "baseline p50 µs", "baseline p99 µs",
                 "p50 ratio", "p99 ratio"});
    double ratioAt100 = 0;
    size_t subscribedOnGateway = 0;
    size_t subscribedOnBaseline = 0;
    for (const int subscribers : kSubscriberCounts) {
        const int processes = std::min(subscribers, kMaxProcesses);
        SubscriberGroup gatewayGroup(gateway.grpcPort(), subscribers, processes);
        SubscriberGroup baselineGroup(baseline.grpcPort(), subscribers, processes);
        subscribedOnGateway += static_cast<size_t>(subscribers);
        subscribedOnBaseline += static_cast<size_t>(subscribers);
        if (!gateway.waitForSubscriptions(subscribedOnGateway) ||
            !baseline.waitForSubscriptions(subscribedOnBaseline)) {
            throw std::runtime_error("the subscriptions did not all arrive");
        }
        warmUp(viaGateway, gatewayGroup, subscribers);
        warmUp(direct, baselineGroup, subscribers);

        std::vector<double> onGateway;
        std::vector<double> onBaseline;
        for (int block = 0; block < kBlocks; ++block) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool gatewayTurn = (block + turn) % 2 == 0;
                for (int i = 0; i < kBlockSize; ++i) {
                    if (gatewayTurn) {
                        onGateway.push_back(measure(viaGateway, gatewayGroup, subscribers));
                    } else {
                        onBaseline.push_back(measure(direct, baselineGroup, subscribers));
                    }
                }
            }
        }
        const double p99Ratio = percentile(onGateway, 99) / percentile(onBaseline, 99);
        table.add({std::to_string(subscribers), fixed(percentile(onGateway, 50), 0),
                   fixed(percentile(onGateway, 99), 0), fixed(percentile(onBaseline, 50), 0),
                   fixed(percentile(onBaseline, 99), 0),
                   fixed(percentile(onGateway, 50) / percentile(onBaseline, 50), 2), fixed(p99Ratio, 2)});
        if (subscribers == 100) ratioAt100 = p99Ratio;
    }
    table.print("Fan-out of a shift opening (" + std::to_string(kBlocks) + " interleaved blocks of " +
                std::to_string(kBlockSize) + " events per side)");
    reportResult("fan-out p99 at 100 subscribers, gateway/baseline", fixed(ratioAt100, 2), "<= 1.50",
                 ratioAt100 <= kBoundP99Ratio);
    return 0;
}

}  // namespace
}  // namespace qarn::bench

int main() {
    return qarn::bench::benchMain("qarn-bench-fanout", "fan-out", qarn::bench::run);
}
