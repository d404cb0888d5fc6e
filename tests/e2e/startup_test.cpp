// Start-up of the real build/qarn: the log lines, the exit status and the gRPC listener.
#include <fcntl.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/grpc_client.h"
#include "support/process.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace qarn {
namespace {

using google::protobuf::Empty;
using qarn_tspiot::TSPIOTService;
using Stub = TSPIOTService::Stub;
using Lines = std::vector<std::string>;

// kStarted is the message without its level tag: waitForLine looks for it as it stands, while
// comparisons with whole messages below prefix it with "[INFO] ".
const std::string kVersionLine = "[INFO] Запуск QARN 1.0.1.4...";
const std::string kStarted = "[gRPC] Сервер успешно запущен";

// Only the GrpcServer element is written, and the address goes in verbatim, so an unparseable
// address such as "[::1" reaches the gateway unchanged.
std::string gatewayConfig(const std::string& address, uint16_t port) {
    return "<GatewayConfig><GrpcServer address=\"" + address + "\" port=\"" + std::to_string(port) +
           "\"/></GatewayConfig>";
}

// The comparisons in this file show these lines lack the timestamp that the raw first line of
// output carries (see the regex in the empty-config test).
Lines messages(const test::QarnProcess& qarn) {
    return test::logMessages(qarn.output());
}

// The cause names the file by its full path, in the working directory.
TEST(Startup, WithoutConfigFileLogsTheCauseAndBothErrorsAndExitsWith255) {
    // With no configuration given, the expected output below has config.xml missing from the
    // process's working directory.
    test::QarnProcess qarn(std::nullopt);
    qarn.start();
    // Waiting for the exit first means the output read by messages() is complete before it is
    // compared.
    EXPECT_EQ(qarn.waitForExit(), 255);
    EXPECT_EQ(
        messages(qarn),
        (Lines{kVersionLine, "[ERROR] Файл конфигурации " + qarn.workingDirectory() + "/config.xml не найден",
               "[ERROR] Ошибка загрузки конфигурационного файла",
               "[ERROR] Критическая ошибка: Не удалось инициализировать конфигурацию"}));
}

// The server cannot start: on a port another gateway already serves, or on an address that
// cannot be parsed. One ERROR line naming address, port and the system's reason, no success line,
// exit status 255.
TEST(Startup, ServerThatCannotStartLogsAnErrorAndExitsWith255) {
    const uint16_t port = test::freeLoopbackPort();
    test::QarnProcess first(gatewayConfig("127.0.0.1", port));
    first.start();
    // The first gateway must already be serving, or the second would not find the port taken.
    ASSERT_TRUE(first.waitForLine(kStarted));

    // The first row collides with the port the first gateway holds; the second has an unbalanced
    // bracket, so the address cannot be resolved. The reason is the system's text appended after
    // "address:port: ".
    for (const auto& [address, reason] :
         {std::pair<std::string, std::string>{"127.0.0.1", "Address already in use"},
          {"[::1", "Name or service not known"}}) {
        // Each second gateway lives for one iteration only, while the first stays up for the whole
        // loop and keeps the port occupied.
        test::QarnProcess second(gatewayConfig(address, port));
        second.start();
        EXPECT_EQ(second.waitForExit(), 255) << address;
        EXPECT_EQ(messages(second), (Lines{kVersionLine, "[INFO] Конфигурация загружена",
                                           "[ERROR] [gRPC] Не удалось запустить сервер на " + address + ":" +
                                               std::to_string(port) + ": " + reason}));
    }
}

// Port 0: the system picks the port, a WARN line before the success line says which, and a
// client is served there.
TEST(Startup, PortZeroIsReportedWithThePortBound) {
    test::QarnProcess qarn(gatewayConfig("127.0.0.1", 0));
    qarn.start();
    ASSERT_TRUE(qarn.waitForLine(kStarted));
    const Lines lines = messages(qarn);
    // Four lines are expected: version, configuration loaded, the WARN naming the port, then
    // success.
    ASSERT_GE(lines.size(), 4u);
    const std::regex reported(
        R"(\[WARN\] \[gRPC\] Порт 0 в настройках: сервер слушает порт (\d+), выбранный системой)");
    std::smatch port;
    // regex_match needs the whole line to match; capture group 1 holds the port's digits.
    ASSERT_TRUE(std::regex_match(lines[2], port, reported)) << lines[2];
    EXPECT_EQ(lines[3], "[INFO] " + kStarted);

    // Serving a call on the reported port shows that it is the port actually bound.
    test::GrpcClient client(static_cast<uint16_t>(std::stoi(port[1].str())));
    ASSERT_TRUE(client.waitForConnected());
    grpc::ClientContext ctx;
    qarn_tspiot::EcrList list;
    EXPECT_TRUE(client.stub().GetConnectedEcrList(&ctx, Empty(), &list).ok());
}

// status is the call's final status; messages counts stream messages read and stays 0 for unary
// calls.
struct Outcome {
    grpc::Status status;
    int messages = 0;
};
using Call = std::function<Outcome(Stub&)>;

// A 5-second deadline makes a method that never answers fail with DEADLINE_EXCEEDED instead of
// hanging the test.
void limit(grpc::ClientContext& ctx) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

// Request and Reply are deduced from the stub method's signature; each call sends a
// default-constructed Request and leaves messages at 0.
template <typename Request, typename Reply>
Call unary(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*)) {
    return [method](Stub& stub) {
        grpc::ClientContext ctx;
        limit(ctx);
        Reply reply;
        return Outcome{(stub.*method)(&ctx, Request{}, &reply)};
    };
}

// Messages are read until Read returns false, and only then is Finish called to fetch the status,
// as gRPC requires for a drained reader.
template <typename Reply>
Call serverStream(std::unique_ptr<grpc::ClientReader<Reply>> (Stub::*method)(grpc::ClientContext*,
                                                                             const Empty&)) {
    return [method](Stub& stub) {
        grpc::ClientContext ctx;
        limit(ctx);
        auto reader = (stub.*method)(&ctx, Empty{});
        Outcome out;
        for (Reply reply; reader->Read(&reply);) ++out.messages;
        out.status = reader->Finish();
        return out;
    };
}

// For the bidirectional stream one empty task is written and WritesDone half-closes the client
// side, so the server sees the end of input before replies are read.
Outcome taskEvents(Stub& stub) {
    grpc::ClientContext ctx;
    limit(ctx);
    auto stream = stub.SubscribeToTaskEvents(&ctx);
    stream->Write(qarn_tspiot::EcrTask{});
    stream->WritesDone();
    Outcome out;
    for (qarn_tspiot::EcrTask task; stream->Read(&task);) ++out.messages;
    out.status = stream->Finish();
    return out;
}

// Every method of the service, in the schema's order.
const std::vector<std::pair<std::string, Call>>& everyMethod() {
    // Built once; the order must match the schema, because TableCoversTheServiceInOrder compares
    // names by index.
    static const std::vector<std::pair<std::string, Call>> calls{
        {"AddKKT", unary(&Stub::AddKKT)},
        {"RemoveKKT", unary(&Stub::RemoveKKT)},
        {"SubscribeToTaskEvents", taskEvents},
        {"ShiftOpen", unary(&Stub::ShiftOpen)},
        {"ShiftClose", unary(&Stub::ShiftClose)},
        {"EcrErrors", unary(&Stub::EcrErrors)},
        {"ImcLocalMethods", unary(&Stub::ImcLocalMethods)},
        {"ImcOnlineMethods", unary(&Stub::ImcOnlineMethods)},
        {"ReceiptData", unary(&Stub::ReceiptData)},
        {"CashierChange", unary(&Stub::CashierChange)},
        {"IsmNoticeEvents", unary(&Stub::IsmNoticeEvents)},
        {"ImcCheckSettingsEvents", unary(&Stub::ImcCheckSettingsEvents)},
        {"GetConnectedEcrList", unary(&Stub::GetConnectedEcrList)},
        {"Connect", unary(&Stub::Connect)},
        {"GetEcrInfo", unary(&Stub::GetEcrInfo)},
        {"SubscribeToEcrErrors", serverStream(&Stub::SubscribeToEcrErrors)},
        {"SubscribeToShiftOpeningEvents", serverStream(&Stub::SubscribeToShiftOpeningEvents)},
        {"SubscribeToShiftClosingEvents", serverStream(&Stub::SubscribeToShiftClosingEvents)},
        {"SetImcPermission", unary(&Stub::SetImcPermission)},
        {"SubscribeToImcPermissionRequests", serverStream(&Stub::SubscribeToImcPermissionRequests)},
        {"SubscribeToImcLocalMethodsEvents", serverStream(&Stub::SubscribeToImcLocalMethodsEvents)},
        {"SubscribeToImcOnlineMethodsEvents", serverStream(&Stub::SubscribeToImcOnlineMethodsEvents)},
        {"SubscribeToReceiptData", serverStream(&Stub::SubscribeToReceiptData)},
        {"SubscribeToCashierRegistrationEvents", serverStream(&Stub::SubscribeToCashierRegistrationEvents)},
        {"SubscribeToIsmNoticeEvents", serverStream(&Stub::SubscribeToIsmNoticeEvents)},
        {"EncryptData", unary(&Stub::EncryptData)},
        {"DecryptData", unary(&Stub::DecryptData)},
        {"UpdateSettings", unary(&Stub::UpdateSettings)},
        {"SubscribeToSettings", serverStream(&Stub::SubscribeToSettings)},
    };
    return calls;
}

TEST(Startup, TableCoversTheServiceInOrder) {
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
        TSPIOTService::service_full_name());
    ASSERT_NE(service, nullptr);
    // Checking the count first keeps everyMethod()[i] within the 29-entry table.
    ASSERT_EQ(service->method_count(), 29);
    for (int i = 0; i < service->method_count(); ++i)
        EXPECT_EQ(service->method(i)->name(), everyMethod()[i].first);
}

// The methods the gateway does not serve, whatever the request holds.
bool isUnserved(const std::string& method) {
    // Thirteen names, matching the count checked after the loop in the empty-config test.
    static const std::set<std::string> unserved{
        "AddKKT",        "RemoveKKT",     "SubscribeToTaskEvents", "ShiftOpen",
        "ShiftClose",    "EcrErrors",     "ImcLocalMethods",       "ImcOnlineMethods",
        "ReceiptData",   "CashierChange", "IsmNoticeEvents",       "ImcCheckSettingsEvents",
        "UpdateSettings"};
    return unserved.count(method) != 0;
}

TEST(Startup, EmptyGatewayConfigStartsTheServerAndLeavesThirteenMethodsUnserved) {
    const uint16_t port = test::freeLoopbackPort();
    test::QarnProcess qarn(gatewayConfig("127.0.0.1", port));
    qarn.start();
    ASSERT_TRUE(qarn.waitForLine(kStarted));

    const std::string out = qarn.output();
    // If the output held no newline, find would return npos and substr would take the whole
    // output.
    const std::string first = out.substr(0, out.find('\n'));
    // The raw line is a date, a time with milliseconds and a space, then the version message with
    // its dots escaped.
    EXPECT_TRUE(std::regex_match(first, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )" +
                                                   std::string(R"(\[INFO\] Запуск QARN 1\.0\.1\.4\.\.\.)"))))
        << first;
    EXPECT_EQ(messages(qarn), (Lines{kVersionLine, "[INFO] Конфигурация загружена", "[INFO] " + kStarted}));

    test::GrpcClient client(port);
    ASSERT_TRUE(client.waitForConnected());
    int unserved = 0;
    for (const auto& [name, call] : everyMethod()) {
        if (!isUnserved(name)) continue;
        ++unserved;
        const Outcome out = call(client.stub());
        // Each unserved method must fail with UNIMPLEMENTED and an empty message, and stream
        // nothing.
        EXPECT_EQ(out.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
        EXPECT_EQ(out.status.error_message(), "") << name;
        EXPECT_EQ(out.messages, 0) << name;
    }
    EXPECT_EQ(unserved, 13);
    // The log must be unchanged after the calls.
    EXPECT_EQ(messages(qarn), (Lines{kVersionLine, "[INFO] Конфигурация загружена", "[INFO] " + kStarted}))
        << "unserved methods log nothing";
    // A zero wait must report no exit: the process is still running after the calls.
    EXPECT_FALSE(qarn.waitForExit(std::chrono::milliseconds(0))) << "the server keeps serving";
}

// A log line never ends the gateway: with standard output a pipe whose reader has gone, or a file
// at the process's file-size limit, every write of a line fails (the signal that write raises is
// ignored), and the server starts and answers all the same.
TEST(Startup, ALineThatCannotBeWrittenDoesNotEndTheGateway) {
    // The file-size limit is small, so log writes soon exceed it; writes past RLIMIT_FSIZE fail
    // with EFBIG and raise SIGXFSZ.
    constexpr rlim_t kFileSizeLimit = 100;
    // false runs the pipe round, true the file round.
    for (const bool toFile : {false, true}) {
        test::TempDir directory("qarn-e2e");
        const uint16_t port = test::freeLoopbackPort();
        { std::ofstream(directory.path() + "/config.xml") << gatewayConfig("127.0.0.1", port); }
        const std::string outPath = directory.path() + "/out.log";
        int output = -1;
        if (toFile) {
            // O_CLOEXEC keeps the descriptor out of the exec'd program; only the dup2 copy on
            // STDOUT_FILENO, which does not inherit the flag, survives.
            output = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        } else {
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            ::close(ends[0]);  // nobody will read
            output = ends[1];
        }
        ASSERT_GE(output, 0);
        const rlimit fileSize{kFileSizeLimit, kFileSizeLimit};
        // Path and argv are prepared before fork, so the child only calls chdir, dup2, setrlimit
        // and execv.
        const char* workDir = directory.path().c_str();
        char* const argv[] = {const_cast<char*>(QARN_BINARY), nullptr};
        // The test's own pid is captured before fork for test::dieWithParent in the child.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            test::dieWithParent(parent);
            // Exit status 127 marks a setup failure; it then shows as no server and a non-zero
            // waitpid below.
            if (::chdir(workDir) != 0 || ::dup2(output, STDOUT_FILENO) < 0) ::_exit(127);
            // The limit is set only in the child and only for the file round; execv keeps it.
            if (toFile && ::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) ::_exit(127);
            ::execv(QARN_BINARY, argv);
            ::_exit(127);
        }
        ::close(output);

        test::GrpcClient client(port);
        EXPECT_TRUE(client.waitForConnected()) << (toFile ? "file" : "pipe");
        grpc::ClientContext context;
        qarn_tspiot::EcrList list;
        EXPECT_TRUE(client.stub().GetConnectedEcrList(&context, Empty(), &list).ok());
        int status = 0;
        // WNOHANG returns 0 while the child is still running; the printed status means something
        // only if it had already ended.
        EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "ended with status " << status;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // Being killed by SIGKILL confirms the gateway was still alive and had not exited on its
        // own.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        if (toFile) {
            // Writes past the limit are refused, so the file never grows beyond 100 bytes.
            EXPECT_LE(std::filesystem::file_size(outPath), kFileSizeLimit);
        }
    }
}

}  // namespace
}  // namespace qarn
