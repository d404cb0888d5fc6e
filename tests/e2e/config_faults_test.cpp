// config.xml files that are truncated, huge or full of wrong types, given to the real build/qarn.
// A file that cannot be parsed ends the process with the line of its cause, its two error lines
// and exit status 255; any file that parses leaves the process up, answering gRPC, with every
// usable register Ready and its memory bounded.
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/gateway_probes.h"
#include "support/grpc_client.h"
#include "support/process.h"
#include "support/register_standin.h"
#include "support/stdout_capture.h"

namespace qarn {
namespace {

using test::QarnProcess;

const std::string kLoadError = "[ERROR] Ошибка загрузки конфигурационного файла";
const std::string kFatal = "[ERROR] Критическая ошибка: Не удалось инициализировать конфигурацию";
const std::string kServing = "[gRPC] Сервер успешно запущен";
// Far above what a gateway with a few registers uses, under a thread sanitizer's shadow memory
// too, and far below what a read buffer of 2 GiB would take.
constexpr long kResidentLimitKiB = 512 * 1024;

std::string tcpDevice(int id, uint16_t registerPort, const std::string& extra = "",
                      const std::string& connectionExtra = "") {
    return "  <Device id=\"" + std::to_string(id) + "\" listenPort=\"" +
           std::to_string(test::freeLoopbackPort()) + "\"" + extra +
           ">\n"
           "    <Timeouts responseMs=\"200\" reconnectDelayMs=\"100\" ismNoticeDelayMs=\"100\" "
           "cryptCancelDelayMs=\"1000\"/>\n"
           "    <Connection type=\"tcp\"><IpAddress>127.0.0.1</IpAddress><Port>" +
           std::to_string(registerPort) + "</Port>" + connectionExtra +
           "</Connection>\n"
           "  </Device>\n";
}

std::string gatewayConfig(uint16_t grpcPort, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GatewayConfig>\n  <GrpcServer address=\"127.0.0.1\" "
           "port=\"" +
           std::to_string(grpcPort) + "\"/>\n" + body + "</GatewayConfig>\n";
}

size_t listedRegisters(test::GrpcClient& client) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    qarn_tspiot::EcrList list;
    if (!client.stub().GetConnectedEcrList(&context, google::protobuf::Empty(), &list).ok()) return 0;
    return static_cast<size_t>(list.list_size());
}

// The register `id` has had its fiscal data read: Ready with the READY line, or without it when a
// reply of its start came late (a loaded machine) and it became Ready over a re-opened link.
bool dataRead(QarnProcess& qarn, int id) {
    return qarn.waitForLine("[Device " + std::to_string(id) + "] Успешно считана фискальная информация ККТ.",
                            std::chrono::seconds(30));
}

// A running gateway on `config`: serving gRPC with `registers` listed, the device `readyId` Ready,
// resident memory bounded.
void expectServing(QarnProcess& qarn, uint16_t grpcPort, size_t registers, int readyId) {
    ASSERT_TRUE(qarn.waitForLine(kServing)) << test::lastLines(qarn.output(), 40);
    EXPECT_TRUE(dataRead(qarn, readyId)) << test::lastLines(qarn.output(), 40);
    test::GrpcClient client(grpcPort);
    ASSERT_TRUE(client.waitForConnected());
    EXPECT_EQ(listedRegisters(client), registers);
    EXPECT_LT(test::residentKiB(qarn.processId()), kResidentLimitKiB);
    EXPECT_FALSE(qarn.waitForExit(std::chrono::milliseconds(0)));
}

// Each names the file and the cause first: empty, or the parser's error.
TEST(ConfigFaults, UnparsableFilesEndTheProcessWithTheirErrorLines) {
    const std::string valid = gatewayConfig(test::freeLoopbackPort(), tcpDevice(1, 1));
    const std::string xmlError = ": ошибка XML";
    struct File {
        std::string xml;
        std::string cause;  // what follows the file's path
    };
    const std::map<std::string, File> files{
        {"empty", {"", " пуст"}},
        {"cut in the root tag", {valid.substr(0, valid.find("<GatewayConfig>") + 8), xmlError}},
        {"cut in a device", {valid.substr(0, valid.find("<Connection")), xmlError}},
        {"cut in an attribute value", {valid.substr(0, valid.find("listenPort=\"") + 13), xmlError}},
        {"cut before the root ends", {valid.substr(0, valid.size() - 3), xmlError}},
        {"binary", {std::string("\x00\xff\x02<Gat\x03\x1b\x1b", 10) + std::string(4096, '\xfe'), xmlError}},
        {"nested a hundred thousand deep",
         {"<GatewayConfig>" +
              [] {
                  std::string deep;
                  for (int i = 0; i < 100000; ++i) deep += "<Device>";
                  return deep;
              }(),
          xmlError}},
    };
    for (const auto& [name, file] : files) {
        QarnProcess qarn(file.xml);
        qarn.start();
        EXPECT_EQ(qarn.waitForExit(), 255) << name;
        const std::vector<std::string> lines = test::logMessages(qarn.output());
        ASSERT_EQ(lines.size(), 4u) << name << "\n" << qarn.output();
        EXPECT_EQ(lines[1].rfind(
                      "[ERROR] Файл конфигурации " + qarn.workingDirectory() + "/config.xml" + file.cause, 0),
                  0u)
            << name << ": " << lines[1];
        EXPECT_EQ(lines[2], kLoadError) << name;
        EXPECT_EQ(lines[3], kFatal) << name;
    }
}

TEST(ConfigFaults, HugeFilesLoad) {
    test::RegisterStandin standin;
    ASSERT_TRUE(standin.startTcp());
    const std::map<std::string, std::string> bodies{
        {"16 MiB of comment", "<!-- " + std::string(16 << 20, 'c') + " -->\n" + tcpDevice(1, standin.port())},
        {"200000 other elements", std::string(1 << 20, ' ') +
                                      [] {
                                          std::string other;
                                          for (int i = 0; i < 200000; ++i) other += "<Other a=\"1\"/>";
                                          return other;
                                      }() +
                                      tcpDevice(1, standin.port())},
        {"a name of 1 MiB", tcpDevice(1, standin.port(), " name=\"" + std::string(1 << 20, 'N') + "\"")},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        const uint16_t grpcPort = test::freeLoopbackPort();
        QarnProcess qarn(gatewayConfig(grpcPort, body));
        qarn.start();
        expectServing(qarn, grpcPort, 1, 1);
    }
}

// Two hundred Device elements with one id: each replaces and stops the one before. What remains
// runs the threads and descriptors of a gateway that read a single element.
TEST(ConfigFaults, ManyReplacementsLeaveOneRegisterBehind) {
    test::RegisterStandin standin;
    ASSERT_TRUE(standin.startTcp());
    const auto runGateway = [&](int elements) {
        std::string body;
        for (int i = 0; i < elements; ++i) body += tcpDevice(1, standin.port());
        const uint16_t grpcPort = test::freeLoopbackPort();
        auto qarn = std::make_unique<QarnProcess>(gatewayConfig(grpcPort, body));
        qarn->start();
        expectServing(*qarn, grpcPort, 1, 1);
        return qarn;
    };
    const auto single = runGateway(1);
    const test::ProcessResources one = test::processResources(single->processId());
    const auto replaced = runGateway(200);
    EXPECT_TRUE(test::settlesTo(replaced->processId(), one))
        << "one element: " << test::describe(one)
        << ", 200 elements: " << test::describe(test::processResources(replaced->processId())) << ": "
        << test::threadNames(replaced->processId());
}

// Numbers that are words, negative or far too big, texts where numbers belong, unknown types and
// addresses: every element is read with its defaults or skipped, the process stays up and
// serves, and the well-formed register among them reaches Ready.
TEST(ConfigFaults, WrongTypesKeepTheProcessUp) {
    // One stand-in per register: a stand-in serves one connection at a time.
    std::vector<std::unique_ptr<test::RegisterStandin>> standins;
    for (int i = 0; i < 5; ++i) {
        standins.push_back(std::make_unique<test::RegisterStandin>());
        ASSERT_TRUE(standins.back()->startTcp());
    }
    const auto port = [&](size_t index) { return std::to_string(standins[index]->port()); };
    const std::string body =
        tcpDevice(1, standins[0]->port(), " name=\"\"", "<ReadBufferSize>2147483647</ReadBufferSize>") +
        tcpDevice(2, standins[1]->port(), "", "<ReadBufferSize>99999999999999999999</ReadBufferSize>") +
        tcpDevice(3, standins[2]->port(), "", "<ReadBufferSize>-7</ReadBufferSize>") +
        tcpDevice(4, standins[3]->port(), "", "<ReadBufferSize>lots</ReadBufferSize>") +
        // Read as id 0 with every timeout 0; the reply wait and the poll period become their defaults.
        "  <Device id=\"five\" listenPort=\"none\"><Timeouts responseMs=\"soon\" reconnectDelayMs=\"-5\" "
        "ismNoticeDelayMs=\"often\" cryptCancelDelayMs=\"1e99\"/><LogFile skipDummy=\"maybe\"/>"
        "<Connection type=\"tcp\"><IpAddress>127.0.0.1</IpAddress><Port>" +
        port(4) +
        "</Port></Connection></Device>\n"
        "  <Device id=\"6\"><Connection type=\"tcp\"><IpAddress>localhost</IpAddress><Port>seventy</Port>"
        "</Connection></Device>\n"
        "  <Device id=\"7\" linkPassword=\"пароль\"><Connection type=\"tcp\"><IpAddress>127.0.0.1</IpAddress>"
        "<Port>1</Port></Connection></Device>\n"
        "  <Device id=\"8\"><Connection type=\"TCP\"/></Device>\n"
        "  <Device id=\"9\"><Connection><Port>1</Port></Connection></Device>\n"
        "  <Device id=\"10\"/>\n"
        "  <Device id=\"11\"><Connection type=\"uart\"><Port>/nonexistent/tty</Port><BaudRate>fast</BaudRate>"
        "<DataBits>eight</DataBits><Parity>maybe</Parity><StopBits>-1</StopBits>"
        "<ReadBufferSize>2147483647</ReadBufferSize></Connection></Device>\n"
        "  <Device id=\"12\"><Connection type=\"uart\"><Port>/dev/null</Port></Connection></Device>\n"
        "  <Device id=\"13\"><Connection "
        "type=\"tcp\"><IpAddress>127.0.0.1</IpAddress></Connection></Device>\n";
    const uint16_t grpcPort = test::freeLoopbackPort();
    QarnProcess qarn(gatewayConfig(grpcPort, body));
    qarn.start();
    // Listed: 1 to 4, "five" as 0, 6 and 11; 7 to 10, 12 and 13 lack what a link needs.
    expectServing(qarn, grpcPort, 7, 1);
    for (const int id : {2, 3, 4}) {
        EXPECT_TRUE(dataRead(qarn, id)) << id;
    }
    EXPECT_EQ(qarn.output().find("пароль"), std::string::npos);
}

}  // namespace
}  // namespace qarn
