// GrpcServerImpl: the one object behind the gRPC service TSPIOTService. main constructs it
// once on the process's DeviceManager, registers it as the server's only service and keeps it
// for the life of the process; the gRPC library calls its handlers on its own threads.
//
// Served here: the register queries (grpc_queries.cpp), the encrypt and decrypt requests
// (grpc_crypto.cpp) and the ten event streams with their notify operations
// (grpc_subscriptions.cpp). A method without a handler of its own keeps the generated default:
// the call ends at once with status UNIMPLEMENTED and an empty status text.
//
// Threads and locks:
//   - Every RPC runs on a thread of the synchronous gRPC server; a subscription keeps its
//     thread for the life of its call, and that thread is the only one that writes to its
//     stream, outside any lock. It waits for a queued message, and checks for cancellation
//     every second while none comes. At most kMaxSubscriptions are open at once.
//   - EncryptData and DecryptData wait for the register: at most kMaxCryptoCalls of them run at
//     once, and at most a share of them of one peer address; one more ends at once with
//     RESOURCE_EXHAUSTED and a WARN line, at most one a second for each of the two bounds.
//     With the subscriptions' bound this leaves room among kServerThreads for the quick calls.
//   - The notify operations run on the sender thread of the register that raised the event.
//     They only queue the message for each subscriber of the stream and never wait for a
//     client, so a subscriber that stops reading holds up no register and no other subscriber:
//     once it has kPendingLimit messages unsent it is dropped and its call cancelled.
//   - subscribersMutex guards the ten subscriber lists and openSubscriptions; each subscriber's own mutex
//   guards its
//     queue. Order: subscribersMutex before a subscriber's mutex. A handler takes only its own
//     mutex while it waits and takes messages, so a fan-out to many subscribers does not make
//     every woken handler queue up on one lock. Nobody writes to a stream while holding either.
//     Only the logger's lock and gRPC's own call locks (TryCancel) are taken inside them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/device_manager.h"
#include "driver/imc_records.h"
#include "frame/log_throttle.h"
#include "frame/peer_address.h"
#include "piot.grpc.pb.h"

namespace qarn {

class GrpcServerImpl final : public qarn_tspiot::TSPIOTService::Service {
public:
    // Subscriptions open at once, over all ten streams; each holds a server thread. One more is
    // refused with RESOURCE_EXHAUSTED and a WARN line, at most one a second.
    static constexpr size_t kMaxSubscriptions = 256;
    // EncryptData and DecryptData calls running at once; each holds a server thread while it
    // waits for the crypto module and the register.
    // Of them, one peer address (its IP, whatever its ports) runs at most its share
    // (peerShare): the rest stays for the other clients, however many calls one client starts.
    static constexpr size_t kMaxCryptoCalls = 64;
    // The server's threads: the two bounds above, and as many again for the quick calls and the
    // threads that wait for calls. A call beyond them ends at once with RESOURCE_EXHAUSTED.
    static constexpr int kServerThreads = static_cast<int>(kMaxSubscriptions + 2 * kMaxCryptoCalls);

    // Installs the nine event handlers on every device registered at this moment. The
    // handlers point at this object: the registry and its devices must not outlive it while
    // they can raise events (main keeps both for the life of the process).
    explicit GrpcServerImpl(DeviceManager& manager);

    GrpcServerImpl(const GrpcServerImpl&) = delete;
    GrpcServerImpl& operator=(const GrpcServerImpl&) = delete;

    // Register queries: never consult the context, always OK.
    grpc::Status GetConnectedEcrList(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                     qarn_tspiot::EcrList* reply) override;
    grpc::Status Connect(grpc::ServerContext* context, const qarn_tspiot::EcrInfo* request,
                         qarn_tspiot::Error* reply) override;
    grpc::Status GetEcrInfo(grpc::ServerContext* context, const google::protobuf::Empty* request,
                            qarn_tspiot::EcrInfo* reply) override;
    grpc::Status SetImcPermission(grpc::ServerContext* context, const qarn_tspiot::ImcPermission* request,
                                  google::protobuf::Empty* reply) override;

    // Encrypt and decrypt through the register with id 1. EncryptData blocks up to about 5 s
    // for the crypto module and up to the register's crypto wait for the chain; it answers
    // CANCELLED when the module cannot be had. DecryptData blocks up to the crypto wait.
    grpc::Status EncryptData(grpc::ServerContext* context, const qarn_tspiot::EncryptedData* request,
                             qarn_tspiot::EncryptedData* reply) override;
    grpc::Status DecryptData(grpc::ServerContext* context, const qarn_tspiot::EncryptedData* request,
                             qarn_tspiot::EncryptedData* reply) override;

    // Event streams: each holds its call open until the client cancels it, then answers OK; a
    // client that stops reading its stream has its call cancelled (see broadcast).
    grpc::Status SubscribeToEcrErrors(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                      grpc::ServerWriter<qarn_tspiot::Error>* writer) override;
    grpc::Status SubscribeToShiftOpeningEvents(grpc::ServerContext* context,
                                               const google::protobuf::Empty* request,
                                               grpc::ServerWriter<google::protobuf::Empty>* writer) override;
    grpc::Status SubscribeToShiftClosingEvents(grpc::ServerContext* context,
                                               const google::protobuf::Empty* request,
                                               grpc::ServerWriter<google::protobuf::Empty>* writer) override;
    grpc::Status SubscribeToImcPermissionRequests(
        grpc::ServerContext* context, const google::protobuf::Empty* request,
        grpc::ServerWriter<google::protobuf::Empty>* writer) override;
    grpc::Status SubscribeToImcLocalMethodsEvents(grpc::ServerContext* context,
                                                  const google::protobuf::Empty* request,
                                                  grpc::ServerWriter<qarn_tspiot::ImcData>* writer) override;
    grpc::Status SubscribeToImcOnlineMethodsEvents(grpc::ServerContext* context,
                                                   const google::protobuf::Empty* request,
                                                   grpc::ServerWriter<qarn_tspiot::ImcData>* writer) override;
    grpc::Status SubscribeToReceiptData(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                        grpc::ServerWriter<qarn_tspiot::ReceiptImcData>* writer) override;
    grpc::Status SubscribeToCashierRegistrationEvents(
        grpc::ServerContext* context, const google::protobuf::Empty* request,
        grpc::ServerWriter<qarn_tspiot::CashierInfo>* writer) override;
    grpc::Status SubscribeToIsmNoticeEvents(grpc::ServerContext* context,
                                            const google::protobuf::Empty* request,
                                            grpc::ServerWriter<qarn_tspiot::IsmNoticeData>* writer) override;
    grpc::Status SubscribeToSettings(grpc::ServerContext* context, const google::protobuf::Empty* request,
                                     grpc::ServerWriter<qarn_tspiot::ImcCheckSettings>* writer) override;

    // Notify operations: called by the event handlers on a register's sender thread. Each logs
    // its lines, then queues one message for every subscriber of its stream in subscription
    // order under subscribersMutex; never waits for a client.
    void notifyShiftOpened();
    void notifyShiftClosed();
    void notifyCashierRegistration(const std::string& operatorName, const std::string& operatorVatin);
    void notifyReceiptClosed(uint32_t receiptId, const char* ofdStatus,
                             const std::vector<ImcDataFrame>& frames);
    void notifyOnlineMethod(const std::string& json);
    void notifyLocalMethod(const std::string& json);
    void notifyEcrError(uint32_t code, const std::string& message, const std::string& module);
    void notifyIsmNotice(const std::string& issueDate, const std::string& sendDate, uint32_t noticeId);
    void notifyImcCheckSettings(uint16_t codesCheckTimeout, uint16_t healthCheckTimeout);

private:
    // Messages a subscriber may have unsent before it counts as not reading its stream.
    static constexpr size_t kPendingLimit = 1024;

    // One EncryptData or DecryptData call counted for its life, or refused at kMaxCryptoCalls or
    // at its peer's share of them (logged; refusal() is its status).
    class CryptoCallSlot {
    public:
        CryptoCallSlot(GrpcServerImpl& server, grpc::ServerContext* context, const char* rpc);
        ~CryptoCallSlot();
        CryptoCallSlot(const CryptoCallSlot&) = delete;
        CryptoCallSlot& operator=(const CryptoCallSlot&) = delete;

        bool taken() const { return counted; }
        grpc::Status refusal() const;

    private:
        GrpcServerImpl& server;
        const std::string peer;  // peerHost of the call's peer
        bool counted = false;
        bool peerShareReached = false;  // refused at its peer's share, not at the bound of all
    };

    // One open call of an event stream as the notify operations see it. It lives on its
    // handler's stack and is in its list from subscription until the handler removes it or a
    // notify operation drops it, both under subscribersMutex, so whoever finds it in the list
    // may use it until that lock is released. pending and dropped are guarded by its mutex.
    template <typename Message>
    struct Subscriber {
        Subscriber(grpc::ServerContext* callContext, const char* rpcName)
            : context(callContext), peer(callContext->peer()), rpc(rpcName) {}

        grpc::ServerContext* const context;
        const std::string peer;                              // the client's address, for the log
        const char* const rpc;                               // the stream's method name, for the log
        std::deque<std::shared_ptr<const Message>> pending;  // in the order the events came
        bool dropped = false;                                // set when its call is cancelled
        std::mutex mutex;
        std::condition_variable wake;  // signalled on pending or dropped
    };
    template <typename Message>
    using Subscribers = std::vector<Subscriber<Message>*>;

    // The log texts of one stream; writeFailed and unsubscribed are null for the streams that
    // log no failure and no end.
    struct StreamTexts {
        const char* rpc;
        const char* subscribed;
        const char* writeFailed;
        const char* unsubscribed;
    };

    void installHandlers(Device& device);

    // The body of every subscription: log the subscription line, stay in `list` and write the
    // queued messages to `writer` in order until the call is cancelled, a write fails or a
    // notify operation drops it; then leave the list. CANCELLED when dropped, else OK;
    // RESOURCE_EXHAUSTED at once when kMaxSubscriptions are open.
    template <typename Message>
    grpc::Status holdSubscription(grpc::ServerContext* context, grpc::ServerWriter<Message>* writer,
                                  Subscribers<Message>& list, const StreamTexts& texts);

    // Queues `message` for every subscriber of `list`, in list order, under subscribersMutex
    // and each subscriber's mutex in turn.
    // A subscriber that already has kPendingLimit messages unsent leaves the list instead, and
    // its call is cancelled with a WARN line.
    template <typename Message>
    void broadcast(Subscribers<Message>& list, Message message);
    // The two marking-code check streams: the event line, the "[JSON] " line, the broadcast.
    void notifyMethod(const char* eventLine, Subscribers<qarn_tspiot::ImcData>& list,
                      const std::string& json);

    // The WARN line of an EncryptData refused for want of the fiscal-drive serial, at most once a
    // second with the count of such refusals.
    void logSerialUnknownRefusal();

    DeviceManager& deviceManager;
    std::mutex cryptoCallsMutex;
    size_t cryptoCalls = 0;                                     // cryptoCallsMutex
    PeerCounts cryptoCallsByPeer;  // the running calls of each peer; cryptoCallsMutex
    LogThrottle refusedCryptoCalls{std::chrono::seconds(1)};      // cryptoCallsMutex
    LogThrottle refusedPeerCryptoCalls{std::chrono::seconds(1)};  // cryptoCallsMutex
    LogThrottle refusedUnknownSerial{std::chrono::seconds(1)};  // cryptoCallsMutex
    std::mutex subscribersMutex;
    size_t openSubscriptions = 0;  // handlers between subscription and their end; subscribersMutex
    LogThrottle refusedSubscriptions{std::chrono::seconds(1)};  // subscribersMutex
    Subscribers<qarn_tspiot::Error> errorSubscribers;
    Subscribers<google::protobuf::Empty> shiftOpenedSubscribers;
    Subscribers<google::protobuf::Empty> shiftClosedSubscribers;
    Subscribers<google::protobuf::Empty> imcPermissionRequestSubscribers;
    Subscribers<qarn_tspiot::ImcData> localMethodSubscribers;
    Subscribers<qarn_tspiot::ImcData> onlineMethodSubscribers;
    Subscribers<qarn_tspiot::ReceiptImcData> receiptSubscribers;
    Subscribers<qarn_tspiot::CashierInfo> cashierSubscribers;
    Subscribers<qarn_tspiot::IsmNoticeData> ismNoticeSubscribers;
    Subscribers<qarn_tspiot::ImcCheckSettings> imcCheckSettingsSubscribers;
};

}  // namespace qarn
