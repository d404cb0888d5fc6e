// qarn-bench-baseline: the yardstick of the gRPC benchmarks. A minimal synchronous gRPC server
// of the gateway's own schema with nothing behind it:
//   GetEcrInfo                     a constant reply of the size a register's reply has
//   SubscribeToShiftOpeningEvents  holds the call open, as any synchronous server must: the
//                                  writer goes into a list and the handler polls for the
//                                  cancellation every 100 ms
//   ShiftOpen                      writes one empty message to every subscriber under the list's
//                                  lock, the fan-out without a register hop
// Usage: qarn-bench-baseline --port N. Prints "baseline ready" once serving and "subscribed" for
// every new subscription; serves until killed.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "piot.grpc.pb.h"

namespace {

using google::protobuf::Empty;
using grpc::ServerContext;
using grpc::ServerWriter;
using grpc::Status;

constexpr auto kCancelPoll = std::chrono::milliseconds(100);

qarn_tspiot::EcrInfo constantInfo() {
    qarn_tspiot::EcrInfo info;
    info.set_ecr_serial("00106304241645");
    info.set_ecr_reg_number("0000000001012345");
    info.set_ecr_inn("7712345678");
    info.set_fn_serial("9960440300012345");
    info.set_fn_version("fn-2 1.1");
    info.set_fn_validity_date("2026-12-31");
    info.set_fn_fiscal_document_number(1234);
    info.set_fn_fiscal_document_count(17);
    info.set_fn_free_memory(99);
    info.set_model_name("Stand-in register");
    info.set_ecr_fw_version("3.0.1234");
    info.set_qarn_version("1.0.1.4");
    info.set_developer("developer");
    info.set_manufacturer("manufacturer");
    info.set_shift_state(qarn_tspiot::OPENED);
    info.set_ecr_date_time("2024-12-31 23:59:00");
    return info;
}

class BaselineService final : public qarn_tspiot::TSPIOTService::Service {
public:
    Status GetEcrInfo(ServerContext*, const Empty*, qarn_tspiot::EcrInfo* reply) override {
        *reply = info;
        return Status::OK;
    }

    Status SubscribeToShiftOpeningEvents(ServerContext* context, const Empty*,
                                         ServerWriter<Empty>* writer) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            subscribers.push_back(writer);
        }
        std::printf("subscribed\n");
        std::fflush(stdout);
        while (!context->IsCancelled()) std::this_thread::sleep_for(kCancelPoll);
        std::lock_guard<std::mutex> lock(mutex);
        subscribers.erase(std::find(subscribers.begin(), subscribers.end(), writer));
        return Status::OK;
    }

    Status ShiftOpen(ServerContext*, const Empty*, Empty*) override {
        const Empty message;
        std::lock_guard<std::mutex> lock(mutex);
        for (ServerWriter<Empty>* writer : subscribers) writer->Write(message);
        return Status::OK;
    }

private:
    const qarn_tspiot::EcrInfo info = constantInfo();
    std::mutex mutex;
    std::vector<ServerWriter<Empty>*> subscribers;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--port") != 0) {
        std::fprintf(stderr, "usage: qarn-bench-baseline --port N\n");
        return 2;
    }
    BaselineService service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(std::string("127.0.0.1:") + argv[2], grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        std::fprintf(stderr, "qarn-bench-baseline: cannot listen on port %s\n", argv[2]);
        return 1;
    }
    std::printf("baseline ready\n");
    std::fflush(stdout);
    server->Wait();
    return 0;
}
