// GatewayRig: the real build/qarn in a temporary directory of its own, in front of one register
// stand-in per configured device (loopback TCP), with a gRPC client made from the generated stub.
// Stand-ins serve from construction, so their behaviours can be set before start(). One test
// thread uses a rig.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/grpc_client.h"
#include "support/pos_client.h"
#include "support/process.h"
#include "support/register_standin.h"

namespace qarn::test {

class GatewayRig {
public:
    // One register per id, in config.xml in this order. `pollPeriod` is every device's
    // ismNoticeDelayMs; the reply wait is 500 ms and the reconnect delay 100 ms.
    explicit GatewayRig(const std::vector<int>& deviceIds,
                        std::chrono::milliseconds pollPeriod = std::chrono::milliseconds(5000));

    // Before start: replaces the Timeouts element or the Connection element of the register at
    // `index` in config.xml (whole elements, as XML text), e.g. to point it at a serial line.
    void setTimeoutsXml(size_t index, std::string xml) { registers.at(index).timeoutsXml = std::move(xml); }
    void setConnectionXml(size_t index, std::string xml) {
        registers.at(index).connectionXml = std::move(xml);
    }
    // Before start: the register at `index` waits `wait` for each reply instead of 500 ms, e.g. one
    // that a loaded stand-in never misses where no request is left unanswered on purpose (a reply
    // missed re-opens the link). Not used with setTimeoutsXml.
    void setReplyWait(size_t index, std::chrono::milliseconds wait) { registers.at(index).replyWait = wait; }
    // Before start: the register at `index` gets no listenPort attribute (posPort gives 0).
    void omitListenPort(size_t index) { registers.at(index).posPort = 0; }
    // Before start: the register at `index` gets `port` as its listenPort, e.g. one that is taken.
    void setPosPort(size_t index, uint16_t port) { registers.at(index).posPort = port; }
    // Before start: the gateway runs with this soft and hard limit of open descriptors.
    void setDescriptorLimit(uint64_t limit) { descriptorLimit = limit; }
    // Before start: the GrpcServer element's address attribute (127.0.0.1 unless set); none
    // leaves it out, for the default.
    void setGrpcAddress(std::optional<std::string> address) { grpcAddress = std::move(address); }

    // Writes config.xml, starts build/qarn and waits until its gRPC server has started and the
    // client is connected; false when either did not happen in time.
    bool start();
    // Waits for the READY line of the device with `id`.
    bool waitForReady(int id);

    RegisterStandin& standin(size_t index) { return *registers.at(index).standin; }
    // The point-of-sale proxy port of the register at `index`.
    uint16_t posPort(size_t index) const { return registers.at(index).posPort; }
    QarnProcess& qarn() { return *process; }
    // The gRPC listening port of the gateway on 127.0.0.1.
    uint16_t serverPort() const { return grpcPort; }
    qarn_tspiot::TSPIOTService::Stub& stub() { return client->stub(); }
    // A further client of the gateway on a channel of its own, with its own channel settings;
    // not yet connected.
    std::unique_ptr<GrpcClient> newClient(const grpc::ChannelArguments& arguments) const {
        return std::make_unique<GrpcClient>(grpcPort, arguments);
    }
    // Makes sure every line the gateway logged before this call has been read: calls Connect
    // with a serial number of its own and waits for its last line. Gives the number of
    // messages up to and including that line, for use as `from` below.
    size_t sync();
    // The log so far as "[LEVEL] message" lines.
    std::vector<std::string> messages() const;
    // Messages from index `from` on that contain `part`.
    std::vector<std::string> messagesWith(const std::string& part, size_t from = 0) const;
    // Waits until at least `count` such messages have been logged and gives all of them.
    std::vector<std::string> waitForMessages(
        const std::string& part, size_t count, size_t from = 0,
        std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

private:
    struct Register {
        int id = 0;
        std::unique_ptr<RegisterStandin> standin;
        uint16_t posPort = 0;
        std::string timeoutsXml;    // empty: the rig's own, with replyWait
        std::string connectionXml;  // empty: tcp to the stand-in
        std::chrono::milliseconds replyWait{500};
    };

    std::string configXml() const;

    std::vector<Register> registers;
    std::chrono::milliseconds poll;
    uint16_t grpcPort;
    std::optional<uint64_t> descriptorLimit;
    std::optional<std::string> grpcAddress{"127.0.0.1"};
    int syncCount = 0;
    std::unique_ptr<QarnProcess> process;
    std::unique_ptr<GrpcClient> client;
};

// Sends one request frame of a point-of-sale client and waits for the frame that answers it.
std::optional<Bytes> posRequest(PosClient& pos, uint8_t seq, const std::string& command,
                                const std::vector<std::string>& fields = {},
                                std::chrono::milliseconds deadline = std::chrono::seconds(15));
// The error code field of an answer as its text ("0000", "6E00"), or why there is none.
std::string errorField(const std::optional<Bytes>& reply);

}  // namespace qarn::test
