// Device sender: the queueing of requests (in turns between their sources, RequestQueue), the
// sender thread that alone writes to the register, the reply wait with its sequence test and NAK
// retries, the receive callback that collects the register's bytes, and the reconnection of the
// link.
//
// One item is in flight at a time. Neither the requests' lock nor rxMutex is held while the
// sender sends, logs, inspects, dispatches, writes to a client or reconnects, and never both at
// once.
#include <algorithm>

#include "driver/device.h"
#include "frame/error_text.h"
#include "frame/logger.h"

namespace qarn {

namespace {

// Longest wait for an item while the link must be re-opened or the start-up is under way;
// an empty queue then still leads to a reconnection attempt this often.
constexpr std::chrono::seconds kIdleWait{5};
// Rounds of one reply wait: the first reply and at most four repeats asked for with NAK.
constexpr int kReplyRounds = 5;
// Command whose reply may take the register's marking-code server timeout.
constexpr uint8_t kImcCheckCommand = 0x24;
constexpr std::chrono::milliseconds kImcCheckExtraWait{1000};
// Before it sleeps, the sender thread watches for a moment for what it expects to come within
// microseconds: a reply from a register that answers at once, and a point-of-sale client's next
// unit in a run of them. Sleeping and being woken costs tens of microseconds on a virtual machine
// per wake-up, on every proxied round trip; the watch costs at most this much CPU and ends early.
constexpr std::chrono::microseconds kReplyWatch{120};
constexpr std::chrono::microseconds kNextClientUnitWatch{150};

// Busy-waits until `ready` holds or `budget` has passed; the caller's own wait follows.
template <class Ready>
void watchFor(std::chrono::microseconds budget, Ready ready) {
    const auto end = std::chrono::steady_clock::now() + budget;
    while (!ready() && std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
    }
}

bool startsWith(const Bytes& bytes, uint8_t first) {
    return !bytes.empty() && bytes[0] == first;
}

// A request of the device's own; its dumps show the device id.
QueuedCommand ownRequest(int deviceId, RequestStep step, bool quiet, const Bytes& frame,
                         bool startup = false) {
    QueuedCommand item;
    item.source = QueuedCommand::kFromDevice;
    item.socket = deviceId;
    item.step = static_cast<uint8_t>(step);
    item.quiet = quiet;
    item.startup = startup;
    item.frame = frame;
    return item;
}

}  // namespace

void Device::enqueueRequest(RequestStep step, const Bytes& frame) {
    enqueueRequest(step, false, frame);
}

void Device::enqueueRequest(RequestStep step, bool quiet, const Bytes& frame) {
    enqueue(ownRequest(id, step, quiet, frame));
}

void Device::enqueueChain(uint64_t chain, RequestStep firstStep, const Bytes& firstFrame,
                          RequestStep secondStep, const Bytes& secondFrame) {
    QueuedCommand first = ownRequest(id, firstStep, false, firstFrame);
    QueuedCommand second = ownRequest(id, secondStep, false, secondFrame);
    first.chain = second.chain = chain;
    requests.pushChain(std::move(first), std::move(second));
}

void Device::enqueue(QueuedCommand item) {
    requests.push(std::move(item));
}

bool Device::enqueueOwnOnce(RequestStep step, const Bytes& frame, bool startup) {
    const auto code = static_cast<uint8_t>(step);
    return requests.pushUnless(
        ownRequest(id, step, false, frame, startup), [code](const QueuedCommand& item) {
            return item.source == QueuedCommand::kFromDevice && !item.quiet && item.step == code;
        });
}

void Device::senderLoop() {
    while (running) {
        std::optional<QueuedCommand> item = takeNextItem();
        if (!running) {
            return;  // items still queued are neither sent nor answered
        }
        if (needReconnect) {
            if (item) {
                settleDroppedItem(*item);  // an item taken now is dropped unsent
            }
            reconnect();
            continue;
        }
        if (item) {
            sendItem(*item);
        }
    }
}

std::optional<QueuedCommand> Device::takeNextItem() {
    if (lastItemFromClient && !needReconnect) {
        watchFor(kNextClientUnitWatch, [this] { return requests.size() != 0 || !running; });
    }
    const bool bounded = needReconnect || state == DeviceState::Initializing;
    std::optional<QueuedCommand> item =
        requests.take(bounded ? std::optional<std::chrono::milliseconds>(kIdleWait) : std::nullopt,
                      [this] { return !running; });
    if (item) {
        lastItemFromClient = item->source == QueuedCommand::kFromClient;
    }
    return item;
}

void Device::sendItem(const QueuedCommand& item) {
    if (!stillWanted(item)) {
        return;  // the client has gone: nobody would take the reply
    }
    if (answerClientNak(item)) {
        return;
    }
    const ReplyType type = replyTypeOf(item.frame);
    armReplyWait(type, item.frame);
    dumpSent(item, item.frame);
    if (!transport->send(item.frame)) {
        needReconnect = true;
        reconnect();
        return;
    }
    noteUnitInFlight(item.frame);
    chainInFlight = item.chain;
    if (type == ReplyType::None) {
        return;
    }
    const bool answered = waitReply(item, false);
    if (answered && item.source == QueuedCommand::kFromDevice &&
        item.step <= static_cast<uint8_t>(RequestStep::Command23)) {
        startupOwed &= static_cast<uint8_t>(~stepBit(static_cast<RequestStep>(item.step)));
    }
    settleLink(item, item.frame);
    if (answered && item.hasSecondFrame && running) {
        armReplyWait(type, item.secondFrame);
        dumpSentBlock(item);
        // A failed send shows as the timeout of the following wait.
        transport->send(item.secondFrame);
        waitReply(item, true);
        settleLink(item, item.secondFrame);
    }
}

void Device::armReplyWait(ReplyType type, const Bytes& request) {
    std::lock_guard<std::mutex> lock(rxMutex);
    // Nothing received before this request goes out can answer it: such bytes are a reply that
    // came after its wait had ended, or a repeat that no NAK of this exchange asked for. Taken as
    // this request's reply, they would hand it an answer to another request.
    replies.beginExchange(type, request);
    replyReady = false;
}

bool Device::waitReply(const QueuedCommand& item, bool secondFrame) {
    // A round ends with a NAK; a repeat of an earlier reply is dropped within the round.
    for (int round = 0; round < kReplyRounds;) {
        std::optional<ReplyMatcher::Taken> reply = takeReply();
        if (!running) {
            return false;
        }
        if (!reply) {
            needReconnect = true;
            reconnect(item.source == QueuedCommand::kFromDevice ? item.step : 0);
            return false;
        }
        noteLinkWorks();
        const Bytes& request = secondFrame ? item.secondFrame : item.frame;
        if (reply->repeat) {
            dumpUnanswered(item, request, reply->bytes);
            logInfo("] Повторы ответа ККТ после NAK отброшены: 1");
            continue;
        }
        if (acceptsReply(item.frame, reply->bytes)) {
            dumpReceived(item, request, reply->bytes);
            routeReply(item, reply->bytes, secondFrame);
            return true;
        }
        dumpUnanswered(item, request, reply->bytes);
        sendNak();
        ++round;
    }
    return true;
}

std::optional<ReplyMatcher::Taken> Device::takeReply() {
    watchFor(kReplyWatch, [this] { return replyReady || !running; });
    std::unique_lock<std::mutex> lock(rxMutex);
    const std::chrono::milliseconds wait = lastCommand == kImcCheckCommand
                                               ? std::chrono::milliseconds(oismTimeout) + kImcCheckExtraWait
                                               : responseTimeout;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const auto ready = [this] { return replyReady || !running; };
    for (;;) {
        replyCv.wait_until(lock, deadline, ready);
        if (!running || !replyReady) {
            return std::nullopt;
        }
        std::optional<ReplyMatcher::Taken> reply = replies.takeReply(std::chrono::steady_clock::now());
        if (reply) {
            replyReady = replies.replyReady();
            return reply;
        }
        // The frame at the front may be a late repeat: it is decided by the register's next frame
        // or by the end of its hold, which may lie beyond the deadline (it came within it).
        replyReady = false;
        replyCv.wait_until(lock, replies.holdEnd(), ready);
        replyReady = replies.replyReady();
    }
}

void Device::sendNak() {
    {
        std::lock_guard<std::mutex> lock(rxMutex);
        replies.nakSent(std::chrono::steady_clock::now());
    }
    // Asks the register to repeat its reply; the NAK itself is not dumped.
    if (!transport->send(Bytes{NAK})) {
        needReconnect = true;
        reconnect();
    }
}

void Device::settleLink(const QueuedCommand& item, const Bytes& request) {
    {
        std::lock_guard<std::mutex> lock(rxMutex);
        if (!replies.endExchange(responseTimeout)) {
            return;
        }
    }
    // The frames are dumped between the waits, outside rxMutex, as they come: a register that
    // keeps talking meanwhile fills no list of them.
    size_t dropped = 0;
    for (bool settled = false; !settled;) {
        std::vector<Bytes> frames;
        {
            std::unique_lock<std::mutex> lock(rxMutex);
            frames = replies.takeSettleFrames();
            const auto deadline = replies.settleDeadline();
            if (frames.empty() && running && std::chrono::steady_clock::now() < deadline) {
                replyCv.wait_until(lock, deadline, [this] { return replyReady || !running; });
                replyReady = false;
                continue;
            }
            settled = !running || std::chrono::steady_clock::now() >= deadline;
            if (settled) {
                replies.finishSettling();
                replyReady = false;
            }
        }
        dropped += frames.size();
        for (const Bytes& frame : frames) {
            dumpUnanswered(item, request, frame);
        }
    }
    reportUnansweredLeftOut();
    if (dropped != 0) {
        logInfo("] Повторы ответа ККТ после NAK отброшены: " + std::to_string(dropped));
    }
}

bool Device::acceptsReply(const Bytes& request, const Bytes& reply) const {
    if (startsWith(request, NAK) || startsWith(request, DLE)) {
        return true;
    }
    return reply.size() > 1 && reply[1] == lastSeq;
}

void Device::routeReply(const QueuedCommand& item, const Bytes& reply, bool secondFrame) {
    if (startsWith(item.frame, STX)) {
        // The first frame is the request of both replies of a two-frame item. processExchange
        // catches what the field converters throw.
        processExchange(item.frame, reply);
    }
    if (item.source == QueuedCommand::kFromDevice) {
        handleReply(item.step, item.quiet, reply);
        return;
    }
    // Of a two-frame item only the reply to the second frame reaches the client.
    if (item.client && (!item.hasSecondFrame || secondFrame)) {
        item.client->send(reply);
    }
}

void Device::reconnect(uint8_t silentStep) {
    if (!running) {
        return;
    }
    Logger& log = Logger::instance();
    log.info("Переподключение ККТ...");
    // The round of start-up requests queued for this link is over, answered or not: those still
    // waiting lose their precedence. The 78 and 23 still owed get it back when the next link opens
    // (queueStartupOnly); the rest take their turns with the clients' requests from here on.
    requests.endStartup();
    noteStartupUnanswered(silentStep);
    noteLinkLost();
    {
        // A reader pausing a flood would hold the close (which joins it) until its pause ends.
        std::lock_guard<std::mutex> lock(pauseMutex);
        linkClosing = true;
    }
    pauseCv.notify_all();
    transport->close();
    linkClosing = false;
    {
        // No repeat is owed over a link that is opened anew.
        std::lock_guard<std::mutex> lock(rxMutex);
        replies.linkReopened();
    }
    pauseWhileRunning(reconnectDelay);
    log.info("Установка связи...");
    if (!running) {
        return;
    }
    if (transport->open()) {
        needReconnect = false;
        // Another register may have been connected while the link was down: its data are read
        // anew, and until then its fiscal-drive serial counts as unknown.
        markInfoUnread();
        resetFiscalInfoRetry();
        const DeviceState current = state;
        // A register switched on late: the set queued for the last link drew nothing back.
        const bool registerSilent = startupOnLink && !heardOnLink;
        heardOnLink = false;
        startupOnLink =
            current == DeviceState::Initializing || current == DeviceState::Error || registerSilent;
        if (startupOnLink) {
            startupOwed = kStartupOnlySteps;
            startupAskedOnce = 0;
        }
        if (current == DeviceState::Initializing || current == DeviceState::Error) {
            state = DeviceState::Ready;
            log.info("Связь с ККТ установлена");
        }
        if (startupOnLink) {
            initialize();
        } else {
            requestInfo(silentStep);
            queueStartupOnly(startupOwed);
        }
        return;
    }
    const int error = transport->lastError();
    needReconnect = true;
    state = DeviceState::Error;
    log.error("Ошибка подключения к ККТ, коды:" + std::to_string(error));
    noteLinkUnavailable(error);
}

void Device::noteLinkLost() {
    if (linkDown) {
        return;
    }
    const std::string reason = transport->lossReason();
    if (reason.empty()) {
        return;  // a reply wait ran out over a link that still works
    }
    linkDown = true;
    logWarn("] Связь с ККТ " + transport->endpoint() + " потеряна: " + reason);
}

void Device::noteLinkUnavailable(int error) {
    if (linkDown) {
        return;
    }
    linkDown = true;
    logWarn("] Не удалось подключиться к ККТ " + transport->endpoint() + ": " + systemErrorText(error));
}

void Device::noteLinkWorks() {
    heardOnLink = true;
    if (!linkDown) {
        return;
    }
    linkDown = false;
    logInfo("] Связь с ККТ " + transport->endpoint() + " восстановлена");
}

void Device::onLinkData(const Bytes& chunk) {
    ReplyMatcher::Arrival arrival;
    {
        std::lock_guard<std::mutex> lock(rxMutex);
        arrival = replies.receive(chunk, std::chrono::steady_clock::now());
        if (arrival.complete) {
            replyReady = true;
        }
    }
    if (arrival.dropped != 0) {
        logWarn("] Буфер приема ККТ переполнен, отброшено байт без полного ответа: " +
                std::to_string(arrival.dropped));
    }
    if (arrival.complete) {
        replyCv.notify_one();
    }
    paceLinkInput(arrival.unanswered);
}

void Device::paceLinkInput(size_t unanswered) {
    const auto now = std::chrono::steady_clock::now();
    const int64_t elapsedUs =
        std::chrono::duration_cast<std::chrono::microseconds>(now - inputFilled).count();
    inputAllowance = elapsedUs >= 1000000
                         ? kInputBurst
                         : std::min(kInputBurst, inputAllowance + elapsedUs * inputRate / 1000000);
    inputFilled = now;
    inputAllowance -= static_cast<int64_t>(unanswered);
    if (inputAllowance >= 0) {
        return;
    }
    // A register sending this much that answers nothing floods the link. Reading no more
    // meanwhile lets TCP hold it back, so the flood costs little CPU; the bytes already read are
    // handled as usual. The pause ends at once when the link is being closed (close joins this
    // thread) or the device stops.
    if (const std::optional<size_t> times = inputPaced.occurrence()) {
        logWarn("] ККТ передаёт больше " + std::to_string(inputRate / 1024) +
                " КиБ/с: приём от ККТ приостанавливается (раз: " + std::to_string(*times) + ")");
    }
    {
        std::unique_lock<std::mutex> lock(pauseMutex);
        pauseCv.wait_for(lock, std::chrono::milliseconds(-inputAllowance * 1000 / inputRate + 1),
                         [this] { return !running || linkClosing; });
    }
    inputFilled = std::chrono::steady_clock::now();
    inputAllowance = 0;
}

}  // namespace qarn
