// Subscription: one open server-streaming call of the gateway, read by a thread of its own that
// collects every message. The call stays open until cancel() or destruction; the test thread
// waits on what arrived with a deadline.
#pragma once

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "piot.grpc.pb.h"

namespace qarn::test {

template <typename Message>
class Subscription {
public:
    using Stub = qarn_tspiot::TSPIOTService::Stub;
    using Method = std::unique_ptr<grpc::ClientReader<Message>> (Stub::*)(grpc::ClientContext*,
                                                                          const google::protobuf::Empty&);

    Subscription(Stub& stub, Method method) : reader((stub.*method)(&context, google::protobuf::Empty())) {
        thread = std::thread([this] { readLoop(); });
    }
    ~Subscription() { cancel(); }

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Cancels the call from the client's side and gives the status it ended with.
    grpc::Status cancel() {
        if (thread.joinable()) {
            context.TryCancel();
            thread.join();
        }
        return status;
    }

    // Blocks until at least `count` messages have arrived (true) or `deadline` has passed.
    bool waitFor(size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return messages.size() >= count; });
    }

    std::vector<Message> received() const {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

private:
    void readLoop() {
        for (Message message; reader->Read(&message);) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                messages.push_back(message);
            }
            changed.notify_all();
        }
        status = reader->Finish();
    }

    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<Message>> reader;
    std::thread thread;
    grpc::Status status;  // written by the reader thread before it ends
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Message> messages;  // guarded by mutex
};

}  // namespace qarn::test
