// Event streams of GrpcServerImpl: the ten subscription handlers, which keep their call in its
// list while it is open and write the messages queued for it to its stream, and the nine notify
// operations, which the event handlers call on a register's sender thread and which queue one
// message for every subscriber of their stream. Nothing is stored or replayed: a subscriber gets
// exactly the events raised while it is in the list, and what is still queued when its call
// ends is discarded.
#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "frame/logger.h"
#include "service/grpc_errors.h"
#include "service/grpc_server.h"
#include "service/utf8_text.h"

namespace qarn {
namespace {

// How often an open subscription with nothing to write asks whether its call has ended. The
// synchronous server has no notification of a cancelled call; a queued message wakes the
// handler at once, so this only bounds how late a cancelled call is noticed. At the bound of
// open subscriptions this is a quarter of a thousand wake-ups a second.
constexpr std::chrono::milliseconds kCancelPoll{1000};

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
grpc::Status GrpcServerImpl::holdSubscription(grpc::ServerContext* context,
                                              grpc::ServerWriter<Message>* writer, Subscribers<Message>& list,
                                              const StreamTexts& texts) {
    Logger& log = Logger::instance();
    Subscriber<Message> self(context, texts.rpc);
    {
        std::lock_guard<std::mutex> listLock(subscribersMutex);
        if (openSubscriptions >= kMaxSubscriptions) {
            // A client that subscribes in a loop would otherwise grow the log without bound.
            if (const std::optional<size_t> times = refusedSubscriptions.occurrence()) {
                log.warn("[gRPC] Подписка " + self.peer + " на " + texts.rpc + " отклонена: уже открыто " +
                         std::to_string(kMaxSubscriptions) +
                         " подписок (отклонено: " + std::to_string(*times) + ")");
            }
            return grpc::Status(
                grpc::StatusCode::RESOURCE_EXHAUSTED,
                "at most " + std::to_string(kMaxSubscriptions) + " subscriptions are open at once");
        }
        ++openSubscriptions;
        list.push_back(&self);
    }
    log.info(texts.subscribed);
    std::unique_lock<std::mutex> lock(self.mutex);
    while (!self.dropped && !context->IsCancelled()) {
        if (self.pending.empty()) {
            self.wake.wait_for(lock, kCancelPoll);
            continue;
        }
        const std::shared_ptr<const Message> message = std::move(self.pending.front());
        self.pending.pop_front();
        // Written outside the lock: a client that does not read blocks only this thread, until
        // it reads, its call ends or a notify operation drops it and cancels the call.
        lock.unlock();
        const bool written = writer->Write(*message);
        lock.lock();
        if (!written) {
            if (texts.writeFailed != nullptr) log.info(texts.writeFailed);
            break;
        }
    }
    lock.unlock();
    {
        // A notify operation that still finds it in the list may use it until this lock is free.
        std::lock_guard<std::mutex> listLock(subscribersMutex);
        const auto it = std::find(list.begin(), list.end(), &self);
        if (it != list.end()) {
            list.erase(it);
        }
        --openSubscriptions;
    }
    if (texts.unsubscribed != nullptr) log.info(texts.unsubscribed);
    // Out of the list, nobody sets dropped any more; the list lock ordered its last write.
    return self.dropped ? grpc::Status::CANCELLED : grpc::Status::OK;
}

template <typename Message>
void GrpcServerImpl::broadcast(Subscribers<Message>& list, Message message) {
    const auto shared = std::make_shared<const Message>(std::move(message));
    std::lock_guard<std::mutex> listLock(subscribersMutex);
    for (auto it = list.begin(); it != list.end();) {
        Subscriber<Message>& subscriber = **it;
        std::unique_lock<std::mutex> lock(subscriber.mutex);
        if (subscriber.pending.size() < kPendingLimit) {
            subscriber.pending.push_back(shared);
            lock.unlock();
            // Still in the list under subscribersMutex, so it cannot be gone yet.
            subscriber.wake.notify_one();
            ++it;
            continue;
        }
        // Its handler is still running (it leaves the list under subscribersMutex before it
        // returns), so the context is alive; the cancellation also ends a write it is blocked in.
        const size_t unsent = subscriber.pending.size();
        subscriber.dropped = true;
        subscriber.pending.clear();
        lock.unlock();
        Logger::instance().warn(
            "[gRPC] Подписчик " + subscriber.peer + " потока " + subscriber.rpc +
            " не забирает события: вызов отменён, не отправлено событий: " + std::to_string(unsent));
        subscriber.context->TryCancel();
        subscriber.wake.notify_one();
        it = list.erase(it);
    }
}

grpc::Status GrpcServerImpl::SubscribeToEcrErrors(grpc::ServerContext* context,
                                                  const google::protobuf::Empty*,
                                                  grpc::ServerWriter<qarn_tspiot::Error>* writer) {
    return holdSubscription(context, writer, errorSubscribers,
                            {"SubscribeToEcrErrors", "[gRPC] Client subscribed to ECR errors",
                             "Failed to send error to subscriber", "[gRPC] Client unsubscribed from errors"});
}

grpc::Status GrpcServerImpl::SubscribeToShiftOpeningEvents(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<google::protobuf::Empty>* writer) {
    return holdSubscription(context, writer, shiftOpenedSubscribers,
                            {"SubscribeToShiftOpeningEvents",
                             "[gRPC] Client subscribed to shift opening events", nullptr, nullptr});
}

grpc::Status GrpcServerImpl::SubscribeToShiftClosingEvents(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<google::protobuf::Empty>* writer) {
    // Two blanks before the last word: the line as operators know it.
    return holdSubscription(context, writer, shiftClosedSubscribers,
                            {"SubscribeToShiftClosingEvents",
                             "[gRPC] Client subscribed to shift closing  events", nullptr, nullptr});
}

grpc::Status GrpcServerImpl::SubscribeToImcPermissionRequests(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<google::protobuf::Empty>* writer) {
    // Nothing writes to this stream; the call is held open all the same.
    return holdSubscription(context, writer, imcPermissionRequestSubscribers,
                            {"SubscribeToImcPermissionRequests",
                             "[gRPC] Client subscribed to imc permission requests", nullptr, nullptr});
}

grpc::Status GrpcServerImpl::SubscribeToImcLocalMethodsEvents(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<qarn_tspiot::ImcData>* writer) {
    return holdSubscription(context, writer, localMethodSubscribers,
                            {"SubscribeToImcLocalMethodsEvents",
                             "[gRPC] Client subscribed to local methods events", nullptr, nullptr});
}

grpc::Status GrpcServerImpl::SubscribeToImcOnlineMethodsEvents(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<qarn_tspiot::ImcData>* writer) {
    return holdSubscription(context, writer, onlineMethodSubscribers,
                            {"SubscribeToImcOnlineMethodsEvents",
                             "[gRPC] Client subscribed to online methods events", nullptr, nullptr});
}

grpc::Status GrpcServerImpl::SubscribeToReceiptData(grpc::ServerContext* context,
                                                    const google::protobuf::Empty*,
                                                    grpc::ServerWriter<qarn_tspiot::ReceiptImcData>* writer) {
    return holdSubscription(
        context, writer, receiptSubscribers,
        {"SubscribeToReceiptData", "[gRPC] Client subscribed to receipt data", nullptr, nullptr});
}

grpc::Status GrpcServerImpl::SubscribeToCashierRegistrationEvents(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<qarn_tspiot::CashierInfo>* writer) {
    return holdSubscription(context, writer, cashierSubscribers,
                            {"SubscribeToCashierRegistrationEvents",
                             "[gRPC] Client subscribed to cashier registration events", nullptr, nullptr});
}

grpc::Status GrpcServerImpl::SubscribeToIsmNoticeEvents(
    grpc::ServerContext* context, const google::protobuf::Empty*,
    grpc::ServerWriter<qarn_tspiot::IsmNoticeData>* writer) {
    return holdSubscription(
        context, writer, ismNoticeSubscribers,
        {"SubscribeToIsmNoticeEvents", "[gRPC] Client subscribed to notice events", nullptr, nullptr});
}

grpc::Status GrpcServerImpl::SubscribeToSettings(grpc::ServerContext* context, const google::protobuf::Empty*,
                                                 grpc::ServerWriter<qarn_tspiot::ImcCheckSettings>* writer) {
    // The driver never raises the check-settings event, so this stream stays silent.
    return holdSubscription(
        context, writer, imcCheckSettingsSubscribers,
        {"SubscribeToSettings", "[gRPC] Client subscribed to imc check settings", nullptr, nullptr});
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
    broadcast(cashierSubscribers, std::move(message));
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
    broadcast(receiptSubscribers, std::move(message));
}

void GrpcServerImpl::notifyOnlineMethod(const std::string& json) {
    notifyMethod("[EVENT] Online method, notifying subscribers", onlineMethodSubscribers, json);
}

void GrpcServerImpl::notifyLocalMethod(const std::string& json) {
    notifyMethod("[EVENT] Local method, notifying subscribers", localMethodSubscribers, json);
}

void GrpcServerImpl::notifyMethod(const char* eventLine, Subscribers<qarn_tspiot::ImcData>& list,
                                  const std::string& json) {
    qarn_tspiot::ImcData message;
    message.set_json_data(json);
    Logger& log = Logger::instance();
    log.info(eventLine);
    log.info("[JSON] " + json);
    broadcast(list, std::move(message));
}

void GrpcServerImpl::notifyEcrError(uint32_t code, const std::string& message, const std::string& module) {
    qarn_tspiot::Error error;
    fillError(error, code, message, module);
    Logger& log = Logger::instance();
    log.info("[EVENT] Sending error <" + message + "> to subscribers");
    broadcast(errorSubscribers, std::move(error));
}

void GrpcServerImpl::notifyIsmNotice(const std::string& issueDate, const std::string& sendDate,
                                     uint32_t noticeId) {
    qarn_tspiot::IsmNoticeData message;
    message.set_issue_date(issueDate);
    message.set_send_date(sendDate);
    message.set_notice_id(noticeId);
    Logger::instance().info("[EVENT] ISM notice method, notifying subscribers");
    broadcast(ismNoticeSubscribers, std::move(message));
}

void GrpcServerImpl::notifyImcCheckSettings(uint16_t codesCheckTimeout, uint16_t healthCheckTimeout) {
    qarn_tspiot::ImcCheckSettings message;
    message.set_cdn_codes_check_timeout(codesCheckTimeout);
    message.set_cdn_health_check_timeout(healthCheckTimeout);
    Logger::instance().info("[EVENT] IMC check settings, notifying subscribers");
    broadcast(imcCheckSettingsSubscribers, std::move(message));
}

}  // namespace qarn
