// Event streams of GrpcServerImpl: the ten subscription handlers, which keep a call's writer in
// its list while the call is open, and the nine notify operations, which the event handlers
// call on a register's sender thread and which write one message to every subscriber of their
// stream. Nothing is queued or replayed: a subscriber gets exactly the events raised while its
// writer is in the list.
#include <algorithm>
#include <chrono>
#include <thread>

#include "frame/logger.h"
#include "service/grpc_errors.h"
#include "service/grpc_server.h"
#include "service/utf8_text.h"

namespace qarn {
namespace {

// How often an open subscription asks whether its call has ended.
constexpr std::chrono::milliseconds kCancelPoll{100};

// The marking code as the cis field carries it: a code that is not valid UTF-8 would make the
// whole receipt message unreadable for every subscriber, so its invalid bytes become U+FFFD.
std::string cisText(const std::string& ki) {
    std::string cis = toValidUtf8(ki);
    if (cis != ki) {
        Logger::instance().warn("[RECEIPT] ki is not valid UTF-8; its invalid bytes are sent as U+FFFD");
    }
    return cis;
}

}  // namespace

template <typename Message>
void GrpcServerImpl::holdSubscription(grpc::ServerContext* context, grpc::ServerWriter<Message>* writer,
                                      Subscribers<Message>& list, const char* subscribedLine) {
    Logger::instance().info(subscribedLine);
    {
        std::lock_guard<std::mutex> lock(subscribersMutex);
        list.push_back(writer);
    }
    while (!context->IsCancelled()) {
        std::this_thread::sleep_for(kCancelPoll);
    }
    std::lock_guard<std::mutex> lock(subscribersMutex);
    const auto it = std::find(list.begin(), list.end(), writer);
    if (it != list.end()) {
        list.erase(it);
    }
}

template <typename Message, typename OnFailure>
void GrpcServerImpl::broadcast(Subscribers<Message>& list, const Message& message, OnFailure onFailure) {
    std::lock_guard<std::mutex> lock(subscribersMutex);
    for (grpc::ServerWriter<Message>* writer : list) {
        if (!writer->Write(message)) {
            onFailure();
        }
    }
}

template <typename Message>
void GrpcServerImpl::broadcast(Subscribers<Message>& list, const Message& message) {
    broadcast(list, message, [] {});
}

grpc::Status GrpcServerImpl::SubscribeToEcrErrors(grpc::ServerContext* context,
                                                  const google::protobuf::Empty*,
                                                  grpc::ServerWriter<qarn_tspiot::Error>* writer) {
    holdSubscription(context, writer, errorSubscribers, "[gRPC] Client subscribed to ECR errors");
    Logger::instance().info("[gRPC] Client unsubscribed from errors");
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::SubscribeToShiftOpeningEvents(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<google::protobuf::Empty>* writer) {
    holdSubscription(context, writer, shiftOpenedSubscribers,
                     "[gRPC] Client subscribed to shift opening events");
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::SubscribeToShiftClosingEvents(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<google::protobuf::Empty>* writer) {
    // Two blanks before the last word: the line as operators know it.
    holdSubscription(context, writer, shiftClosedSubscribers,
                     "[gRPC] Client subscribed to shift closing  events");
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::SubscribeToImcPermissionRequests(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<google::protobuf::Empty>* writer) {
    // Nothing writes to this stream; the call is held open all the same.
    holdSubscription(context, writer, imcPermissionRequestSubscribers,
                     "[gRPC] Client subscribed to imc permission requests");
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::SubscribeToImcLocalMethodsEvents(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<qarn_tspiot::ImcData>* writer) {
    holdSubscription(context, writer, localMethodSubscribers,
                     "[gRPC] Client subscribed to local methods events");
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::SubscribeToImcOnlineMethodsEvents(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<qarn_tspiot::ImcData>* writer) {
    holdSubscription(context, writer, onlineMethodSubscribers,
                     "[gRPC] Client subscribed to online methods events");
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::SubscribeToReceiptData(grpc::ServerContext* context,
                                                    const google::protobuf::Empty*,
                                                    grpc::ServerWriter<qarn_tspiot::ReceiptImcData>* writer) {
    holdSubscription(context, writer, receiptSubscribers, "[gRPC] Client subscribed to receipt data");
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::SubscribeToCashierRegistrationEvents(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<qarn_tspiot::CashierInfo>* writer) {
    holdSubscription(context, writer, cashierSubscribers,
                     "[gRPC] Client subscribed to cashier registration events");
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::SubscribeToIsmNoticeEvents(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<qarn_tspiot::IsmNoticeData>* writer) {
    holdSubscription(context, writer, ismNoticeSubscribers, "[gRPC] Client subscribed to notice events");
    return grpc::Status::OK;
}

grpc::Status GrpcServerImpl::SubscribeToSettings(grpc::ServerContext* context, const google::protobuf::Empty*,
                                                 grpc::ServerWriter<qarn_tspiot::ImcCheckSettings>* writer) {
    // The driver never raises the check-settings event, so this stream stays silent.
    holdSubscription(context, writer, imcCheckSettingsSubscribers,
                     "[gRPC] Client subscribed to imc check settings");
    return grpc::Status::OK;
}

void GrpcServerImpl::notifyShiftOpened() {
    Logger::instance().info("[EVENT] Shift opened, notifying subscribers");
    broadcast(shiftOpenedSubscribers, google::protobuf::Empty());
}

void GrpcServerImpl::notifyShiftClosed() {
    Logger::instance().info("[EVENT] Shift closed, notifying subscribers");
    broadcast(shiftClosedSubscribers, google::protobuf::Empty());
}

void GrpcServerImpl::notifyCashierRegistration(const std::string& operatorName,
                                               const std::string& operatorVatin) {
    qarn_tspiot::CashierInfo message;
    message.set_operator_name(operatorName);
    message.set_operator_vatin(operatorVatin);
    Logger::instance().info("[EVENT] Cashier registration, notifying subscribers");
    broadcast(cashierSubscribers, message);
}

void GrpcServerImpl::notifyReceiptClosed(uint32_t receiptId, const char* ofdStatus,
                                         const std::vector<ImcDataFrame>& frames) {
    Logger& log = Logger::instance();
    log.info("[EVENT] Receipt closed, notifying subscribers");
    qarn_tspiot::ReceiptImcData message;
    message.set_receipt_id(receiptId);
    message.set_ofd_status(ofdStatus);
    log.info("[RECEIPT] Receipt id " + std::to_string(receiptId));
    log.info(std::string("[RECEIPT] ofdStatus ") + ofdStatus);
    for (const ImcDataFrame& frame : frames) {
        const std::string& ki = frame.data.imcParams.ki;
        message.add_imc()->set_cis(cisText(ki));
        log.info("[RECEIPT] ki " + ki);
    }
    broadcast(receiptSubscribers, message);
}

void GrpcServerImpl::notifyOnlineMethod(const std::string& json) {
    qarn_tspiot::ImcData message;
    message.set_json_data(json);
    Logger& log = Logger::instance();
    log.info("[EVENT] Online method, notifying subscribers");
    log.info("[JSON] " + json);
    broadcast(onlineMethodSubscribers, message);
}

void GrpcServerImpl::notifyLocalMethod(const std::string& json) {
    qarn_tspiot::ImcData message;
    message.set_json_data(json);
    Logger& log = Logger::instance();
    log.info("[EVENT] Local method, notifying subscribers");
    log.info("[JSON] " + json);
    broadcast(localMethodSubscribers, message);
}

void GrpcServerImpl::notifyEcrError(uint32_t code, const std::string& message, const std::string& module) {
    qarn_tspiot::Error error;
    fillError(error, code, message, module);
    Logger& log = Logger::instance();
    log.info("[EVENT] Sending error <" + message + "> to subscribers");
    broadcast(errorSubscribers, error, [&log] { log.info("Failed to send error to subscriber"); });
}

void GrpcServerImpl::notifyIsmNotice(const std::string& issueDate, const std::string& sendDate,
                                     uint32_t noticeId) {
    qarn_tspiot::IsmNoticeData message;
    message.set_issue_date(issueDate);
    message.set_send_date(sendDate);
    message.set_notice_id(noticeId);
    Logger::instance().info("[EVENT] ISM notice method, notifying subscribers");
    broadcast(ismNoticeSubscribers, message);
}

void GrpcServerImpl::notifyImcCheckSettings(uint16_t codesCheckTimeout, uint16_t healthCheckTimeout) {
    qarn_tspiot::ImcCheckSettings message;
    message.set_cdn_codes_check_timeout(codesCheckTimeout);
    message.set_cdn_health_check_timeout(healthCheckTimeout);
    Logger::instance().info("[EVENT] IMC check settings, notifying subscribers");
    broadcast(imcCheckSettingsSubscribers, message);
}

}  // namespace qarn
