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
//     thread for the life of its call, polling for cancellation every 100 ms.
//   - The notify operations run on the sender thread of the register that raised the event.
//   - subscribersMutex is the only lock of this object. It guards the ten subscriber lists and
//     every write to a subscriber's stream: a notify operation holds it from its first write to
//     its last, so a subscriber whose stream does not drain holds up every event of every
//     register until its write completes or its call ends. Only the logger's lock is taken
//     inside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "driver/device_manager.h"
#include "driver/imc_records.h"
#include "piot.grpc.pb.h"

namespace qarn {

class GrpcServerImpl final : public qarn_tspiot::TSPIOTService::Service {
public:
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

    // Event streams: each holds its call open until the client cancels it, then answers OK.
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
    // its lines, then writes one message to every subscriber of its stream in subscription
    // order under subscribersMutex, waiting for each write.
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
    template <typename Message>
    using Subscribers = std::vector<grpc::ServerWriter<Message>*>;

    void installHandlers(Device& device);

    // The body of every subscription: log `subscribedLine`, keep `writer` in `list` until the
    // call is cancelled, then remove it.
    template <typename Message>
    void holdSubscription(grpc::ServerContext* context, grpc::ServerWriter<Message>* writer,
                          Subscribers<Message>& list, const char* subscribedLine);

    // Writes `message` to every writer of `list`, in list order, under subscribersMutex; calls
    // `onFailure` (still under the lock) for each write that fails. A failed writer stays.
    template <typename Message, typename OnFailure>
    void broadcast(Subscribers<Message>& list, const Message& message, OnFailure onFailure);
    template <typename Message>
    void broadcast(Subscribers<Message>& list, const Message& message);

    DeviceManager& deviceManager;
    std::mutex subscribersMutex;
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
