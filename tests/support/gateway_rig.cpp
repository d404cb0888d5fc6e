#include "support/gateway_rig.h"

#include <stdexcept>

#include "driver/link_frame.h"
#include "support/eventually.h"
#include "support/stdout_capture.h"

namespace qarn::test {

GatewayRig::GatewayRig(const std::vector<int>& deviceIds, std::chrono::milliseconds pollPeriod)
    : poll(pollPeriod), grpcPort(freeLoopbackPort()) {
    for (const int id : deviceIds) {
        // replyWait keeps its 500 ms default; posPort is a free loopback port for the gateway, not
        // the rig, to listen on.
        Register reg{id, std::make_unique<RegisterStandin>(), freeLoopbackPort(), {}, {}};
        if (!reg.standin->startTcp()) throw std::runtime_error("register stand-in did not start");
        registers.push_back(std::move(reg));
    }
}

std::string GatewayRig::configXml() const {
    // A nullopt address leaves the attribute out altogether; the member starts as 127.0.0.1.
    const std::string address = grpcAddress ? " address=\"" + *grpcAddress + "\"" : "";
    std::string xml =
        "<GatewayConfig>\n  <GrpcServer" + address + " port=\"" + std::to_string(grpcPort) + "\"/>\n";
    for (const Register& reg : registers) {
        // Example: replyWait 500 ms and poll 5000 ms give responseMs="500" and
        // ismNoticeDelayMs="5000"; the reconnect and crypt-cancel delays are fixed here.
        const std::string timeouts =
            !reg.timeoutsXml.empty() ? reg.timeoutsXml
                                     : "<Timeouts responseMs=\"" + std::to_string(reg.replyWait.count()) +
                                           "\" reconnectDelayMs=\"100\" ismNoticeDelayMs=\"" +
                                           std::to_string(poll.count()) + "\" cryptCancelDelayMs=\"10000\"/>";
        const std::string connection =
            !reg.connectionXml.empty() ? reg.connectionXml
                                       : "<Connection type=\"tcp\"><IpAddress>127.0.0.1</IpAddress><Port>" +
                                             std::to_string(reg.standin->port()) + "</Port></Connection>";
        // A posPort of 0, from omitListenPort, drops the attribute instead of writing
        // listenPort="0".
        const std::string listenPort =
            reg.posPort == 0 ? "" : " listenPort=\"" + std::to_string(reg.posPort) + "\"";
        xml += "  <Device id=\"" + std::to_string(reg.id) + "\" name=\"register-" + std::to_string(reg.id) +
               "\"" + listenPort + ">\n    " + timeouts + "\n    " + connection + "\n  </Device>\n";
    }
    return xml + "</GatewayConfig>\n";
}

bool GatewayRig::start() {
    // The XML is rendered once here, so setters called after this do not reach the running
    // process.
    process = std::make_unique<QarnProcess>(configXml());
    // Set before process->start() so that the limit applies to the launched gateway.
    if (descriptorLimit) process->setDescriptorLimit(*descriptorLimit);
    process->start();
    // No client is created until this line is seen, and a false return leaves the rig without one,
    // so stub() needs a successful start.
    if (!process->waitForLine("[gRPC] Сервер успешно запущен")) return false;
    client = std::make_unique<GrpcClient>(grpcPort);
    return client->waitForConnected();
}

bool GatewayRig::waitForReady(int id) {
    return process->waitForLine("[Device " + std::to_string(id) +
                                "] Инициализация завершена. Статус шлюза: READY");
}

size_t GatewayRig::sync() {
    // Each call gets a new serial, sync-1, sync-2 and so on, so the search below cannot match
    // lines of an earlier sync.
    const std::string serial = "sync-" + std::to_string(++syncCount);
    grpc::ClientContext ctx;
    qarn_tspiot::EcrInfo request;
    request.set_ecr_serial(serial);
    qarn_tspiot::Error reply;
    // A failed RPC throws, since without it no marker lines would ever appear.
    if (!stub().Connect(&ctx, request, &reply).ok()) throw std::runtime_error("Connect failed");
    const std::string last = "[INFO] [gRPC] Connection rejected";
    size_t end = 0;
    // Scans the whole log on each poll, under eventually's default 5 s deadline; the first
    // rejection line after this serial's Connection line ends the search.
    const bool seen = eventually([&] {
        const std::vector<std::string> all = messages();
        bool afterSerial = false;
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i] == "[INFO] [gRPC] Connection to " + serial) afterSerial = true;
            if (afterSerial && all[i] == last) {
                // One past the rejection line: index 41 gives 42, the first message logged after
                // the sync.
                end = i + 1;
                return true;
            }
        }
        return false;
    });
    // Throws rather than give an index when the marker never shows within the deadline.
    if (!seen) throw std::runtime_error("the gateway did not log " + serial);
    return end;
}

std::vector<std::string> GatewayRig::messages() const {
    return logMessages(process->output());
}

std::vector<std::string> GatewayRig::messagesWith(const std::string& part, size_t from) const {
    const std::vector<std::string> all = messages();
    std::vector<std::string> found;
    // A `from` beyond the end of the log yields an empty result.
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].find(part) != std::string::npos) found.push_back(all[i]);
    }
    return found;
}

std::vector<std::string> GatewayRig::waitForMessages(const std::string& part, size_t count, size_t from,
                                                     std::chrono::milliseconds deadline) const {
    std::vector<std::string> found;
    // The result of eventually is ignored: on timeout the caller gets the shorter list and must
    // check its size.
    eventually(
        [&] {
            found = messagesWith(part, from);
            return found.size() >= count;
        },
        deadline);
    return found;
}

std::optional<Bytes> posRequest(PosClient& pos, uint8_t seq, const std::string& command,
                                const std::vector<std::string>& fields, std::chrono::milliseconds deadline) {
    // A send that fails gives nullopt without waiting for a reply.
    if (!pos.send(clientFrame(seq, command, fields))) return std::nullopt;
    return pos.receiveFrame(deadline);
}

std::string errorField(const std::optional<Bytes>& reply) {
    if (!reply) return "no reply";
    const ParsedReply parsed = parseReply(*reply);
    // The error code is the fourth field; an invalid frame or one with three or fewer fields gives
    // "bad reply".
    return parsed.valid && parsed.fields.size() > 3 ? parsed.fields[3].str() : "bad reply";
}

}  // namespace qarn::test
