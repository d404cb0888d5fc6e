// qarn-client: a small gRPC client of the gateway, made from the stub generated from piot.proto.
//
//   qarn-client [--server HOST:PORT] list             the registers with their fiscal data, by id
//   qarn-client [--server HOST:PORT] info             the information of register 1
//   qarn-client [--server HOST:PORT] connect SERIAL   whether a register with that serial is there
//   qarn-client [--server HOST:PORT] follow STREAM    prints every message of an event stream
//
// The server defaults to 127.0.0.1:50051. Messages are printed in protobuf text format, texts in
// UTF-8 as the gateway sends them. `follow` runs until the server ends the stream or the process
// is interrupted (Ctrl-C). Exit status: 0 done; 1 the call failed, or its answer carries an error
// (an Error with a non-zero code: `connect` of an unknown serial, `info` without register 1, an
// entry of `list` for a register in Error), which is printed with the rest and named on stderr,
// or `info` shows a register that `list` marks in Error; 2 bad usage.
//
// GetEcrInfo never marks register 1 in Error, and the list carries no ids: `info` therefore
// also asks for the list and finds register 1 there by what identifies a register (serial and
// registration numbers, taxpayer number, fiscal-drive serial). Entries alike in all four (two
// registers whose data are still unread) are each taken for it: any of them in Error gives 1, so
// a health check built on `info` never passes on a register it cannot tell from one offline.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/text_format.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "piot.grpc.pb.h"

namespace {

using google::protobuf::Empty;
using qarn_tspiot::TSPIOTService;
using Stub = TSPIOTService::Stub;

constexpr const char* kDefaultServer = "127.0.0.1:50051";
// A unary call that gets no answer within this is reported as failed.
constexpr std::chrono::seconds kCallDeadline{10};

constexpr int kOk = 0;
constexpr int kCallFailed = 1;
constexpr int kUsage = 2;

std::string text(const google::protobuf::Message& message, bool singleLine) {
    google::protobuf::TextFormat::Printer printer;
    printer.SetUseUtf8StringEscaping(true);
    printer.SetSingleLineMode(singleLine);
    std::string out;
    printer.PrintToString(message, &out);
    return out;
}

int failed(const std::string& what, const grpc::Status& status) {
    std::cerr << "qarn-client: " << what << " failed: " << status.error_code() << " "
              << status.error_message() << "\n";
    return kCallFailed;
}

// The status of an answer whose Error `error` may be set: kCallFailed, with a line on stderr, for
// a non-zero code.
int answered(const std::string& what, const qarn_tspiot::Error& error) {
    if (error.code() == 0) return kOk;
    std::cerr << "qarn-client: " << what << " carries error 0x" << std::hex << std::uppercase << error.code()
              << std::dec << " " << error.message() << "\n";
    return kCallFailed;
}

void limit(grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
}

int list(Stub& stub) {
    grpc::ClientContext context;
    limit(context);
    qarn_tspiot::EcrList reply;
    const grpc::Status status = stub.GetConnectedEcrList(&context, Empty(), &reply);
    if (!status.ok()) return failed("GetConnectedEcrList", status);
    // The reply carries no register id, only the entries in ascending id order: each entry is
    // labelled by its place and serial number, never by anything that reads like an id.
    const int count = reply.list_size();
    std::cout << count << " register(s), in ascending id order (the list carries no ids)\n";
    int result = kOk;
    for (int i = 0; i < count; ++i) {
        std::cout << "--- entry " << i + 1 << " of " << count << ", serial " << reply.list(i).ecr_serial()
                  << "\n"
                  << text(reply.list(i), false);
        if (answered("entry " + std::to_string(i + 1), reply.list(i).error()) != kOk) result = kCallFailed;
    }
    return result;
}

bool sameRegister(const qarn_tspiot::EcrInfo& a, const qarn_tspiot::EcrInfo& b) {
    return a.ecr_serial() == b.ecr_serial() && a.ecr_reg_number() == b.ecr_reg_number() &&
           a.ecr_inn() == b.ecr_inn() && a.fn_serial() == b.fn_serial();
}

// How often `info` asks for register 1 and the list together before it gives up finding it there.
constexpr int kMatchAttempts = 3;

// The status `list` would give register 1, shown by `info` as `shown`: kCallFailed, with a line
// on stderr, when its entry carries an error or cannot be found. A register whose data are read
// anew between the two calls matches no entry: both are asked once more.
int listedState(Stub& stub, qarn_tspiot::EcrInfo shown) {
    for (int attempt = 1; attempt <= kMatchAttempts; ++attempt) {
        if (attempt > 1) {
            grpc::ClientContext context;
            limit(context);
            const grpc::Status status = stub.GetEcrInfo(&context, Empty(), &shown);
            if (!status.ok()) return failed("GetEcrInfo", status);
        }
        grpc::ClientContext context;
        limit(context);
        qarn_tspiot::EcrList list;
        const grpc::Status status = stub.GetConnectedEcrList(&context, Empty(), &list);
        if (!status.ok()) return failed("GetConnectedEcrList", status);
        bool found = false;
        for (const qarn_tspiot::EcrInfo& entry : list.list()) {
            if (!sameRegister(entry, shown)) continue;
            found = true;
            if (answered("register 1 in GetConnectedEcrList", entry.error()) != kOk) return kCallFailed;
        }
        if (found) return kOk;
    }
    std::cerr << "qarn-client: register 1 (serial " << shown.ecr_serial()
              << ") is not in GetConnectedEcrList: its state is unknown\n";
    return kCallFailed;
}

int info(Stub& stub) {
    grpc::ClientContext context;
    limit(context);
    qarn_tspiot::EcrInfo reply;
    const grpc::Status status = stub.GetEcrInfo(&context, Empty(), &reply);
    if (!status.ok()) return failed("GetEcrInfo", status);
    std::cout << text(reply, false);
    if (answered("GetEcrInfo", reply.error()) != kOk) return kCallFailed;
    return listedState(stub, reply);
}

int connect(Stub& stub, const std::string& serial) {
    grpc::ClientContext context;
    limit(context);
    qarn_tspiot::EcrInfo request;
    request.set_ecr_serial(serial);
    qarn_tspiot::Error reply;
    const grpc::Status status = stub.Connect(&context, request, &reply);
    if (!status.ok()) return failed("Connect", status);
    if (reply.code() == 0) {
        std::cout << "register " << serial << " is connected\n";
        return kOk;
    }
    std::cout << text(reply, false);
    return answered("Connect", reply);
}

// Reads every message of one server stream and prints it on a line of its own.
template <typename Message>
int followStream(Stub& stub, const std::string& rpc,
                 std::unique_ptr<grpc::ClientReader<Message>> (Stub::*open)(grpc::ClientContext*,
                                                                            const Empty&)) {
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<Message>> reader = (stub.*open)(&context, Empty());
    std::cerr << "following " << rpc << " (Ctrl-C to stop)\n";
    for (Message message; reader->Read(&message);) {
        const std::string line = text(message, true);
        std::cout << rpc << " {" << (line.empty() ? "" : " " + line) << "}" << std::endl;
    }
    const grpc::Status status = reader->Finish();
    if (!status.ok()) return failed(rpc, status);
    return kOk;
}

using Follower = std::function<int(Stub&)>;

template <typename Message>
Follower follower(const std::string& rpc,
                  std::unique_ptr<grpc::ClientReader<Message>> (Stub::*open)(grpc::ClientContext*,
                                                                             const Empty&)) {
    return [rpc, open](Stub& stub) { return followStream(stub, rpc, open); };
}

// The event streams by their short names.
const std::map<std::string, Follower>& streams() {
    static const std::map<std::string, Follower> table{
        {"errors", follower("SubscribeToEcrErrors", &Stub::SubscribeToEcrErrors)},
        {"shift-open", follower("SubscribeToShiftOpeningEvents", &Stub::SubscribeToShiftOpeningEvents)},
        {"shift-close", follower("SubscribeToShiftClosingEvents", &Stub::SubscribeToShiftClosingEvents)},
        {"receipts", follower("SubscribeToReceiptData", &Stub::SubscribeToReceiptData)},
        {"cashiers",
         follower("SubscribeToCashierRegistrationEvents", &Stub::SubscribeToCashierRegistrationEvents)},
        {"notices", follower("SubscribeToIsmNoticeEvents", &Stub::SubscribeToIsmNoticeEvents)},
        {"imc-local", follower("SubscribeToImcLocalMethodsEvents", &Stub::SubscribeToImcLocalMethodsEvents)},
        {"imc-online",
         follower("SubscribeToImcOnlineMethodsEvents", &Stub::SubscribeToImcOnlineMethodsEvents)},
        {"imc-permission",
         follower("SubscribeToImcPermissionRequests", &Stub::SubscribeToImcPermissionRequests)},
        {"settings", follower("SubscribeToSettings", &Stub::SubscribeToSettings)},
    };
    return table;
}

int usage() {
    std::cerr << "usage: qarn-client [--server HOST:PORT] list | info | connect SERIAL | follow STREAM\n"
                 "streams:";
    for (const auto& entry : streams()) std::cerr << " " << entry.first;
    std::cerr << "\n";
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string server = kDefaultServer;
    if (args.size() >= 2 && args[0] == "--server") {
        server = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return usage();

    auto channel = grpc::CreateChannel(server, grpc::InsecureChannelCredentials());
    std::unique_ptr<Stub> stub = TSPIOTService::NewStub(channel);
    const std::string& command = args[0];
    if (command == "list" && args.size() == 1) return list(*stub);
    if (command == "info" && args.size() == 1) return info(*stub);
    if (command == "connect" && args.size() == 2) return connect(*stub, args[1]);
    if (command == "follow" && args.size() == 2) {
        const auto found = streams().find(args[1]);
        if (found == streams().end()) return usage();
        return found->second(*stub);
    }
    return usage();
}
