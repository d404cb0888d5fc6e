// Device start-up and poll: the requests that bring a register from Initializing to Ready and
// fill its register information (initialize, requestInfo), the poll thread, and handleReply,
// which checks every reply to one of the device's own requests, stores what it carries, moves
// the device between Initializing, Ready and Error and raises the ISM-notice event.
//
// Reply fields: entry 0 is the command, entry 3 the error code (hex text of a little-endian
// 16-bit number); numbers are hex text of little-endian bytes.
//   97  2 status word (bit 11: shift open), 5 model, 6 firmware, 7 serial, 8 registration
//       number, 9 taxpayer number, 11 fiscal-drive serial
//   29  12 document number, 13 validity date, 14 fiscal-drive version, 20 document count,
//       21 free memory
//   43  5 date DDMMYY, 6 time HHMM
//   78  7 marking-code server timeout (ms)
//   98 "FF"  6 notice number, 7 issue time, 8 send time (seconds since 1970, UTC)
#include <time.h>

#include <algorithm>
#include <stdexcept>

#include "driver/device.h"
#include "driver/kkt_errors.h"
#include "frame/logger.h"

namespace qarn {

namespace {

// Entries a reply needs: the command and fields up to the highest one read.
constexpr size_t kCodeEntries = 4;
constexpr size_t kFiscalInfoEntries = 12;
constexpr size_t kFnInfoEntries = 22;
constexpr size_t kDateTimeEntries = 7;
constexpr size_t kIsmNoticeEntries = 9;
constexpr size_t kOismTimeoutEntries = 8;

constexpr int kShiftOpenBit = 11;

// The start-up information requests whose good replies end an Error (restartInitialization).
constexpr uint8_t kStartupInfoSteps =
    stepBit(RequestStep::FiscalInfo) | stepBit(RequestStep::FnInfo) | stepBit(RequestStep::DateTime);

bool isStartupInfoStep(uint8_t step) {
    const auto info = static_cast<RequestStep>(step);
    return info == RequestStep::FiscalInfo || info == RequestStep::FnInfo || info == RequestStep::DateTime;
}
constexpr std::chrono::milliseconds kDefaultPollPeriod{5000};
// The longest interval at which a register that refuses 97 is asked for it again.
constexpr std::chrono::minutes kFiscalInfoRetryMost{5};

// Sequence bytes of the device's own requests.
constexpr uint8_t kSeqFiscalInfo = 0x28;
constexpr uint8_t kSeqFnInfo = 0x29;
constexpr uint8_t kSeqDateTime = 0x2A;
constexpr uint8_t kSeqOismTimeout = 0x2B;
constexpr uint8_t kSeqCommand23 = 0x2C;
constexpr uint8_t kSeqPollNotice = 0x2B;
constexpr uint8_t kSeqPollDateTime = 0x2C;

// Seconds since 1970 as local time "%Y-%m-%d %H:%M:%S", with a result buffer of its own.
std::string formatLocalTime(uint32_t seconds) {
    const time_t value = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&value, &local);
    char text[32];
    const size_t length = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

}  // namespace

void Device::queueOwn(uint8_t seq, const std::string& command, const std::vector<std::string>& fields,
                      RequestStep step, bool quiet) {
    enqueueRequest(step, quiet, buildFrame(seq, command, fields));
}

void Device::queueOwnOnce(uint8_t seq, const std::string& command, const std::vector<std::string>& fields,
                          RequestStep step, bool startup) {
    enqueueOwnOnce(step, buildFrame(seq, command, fields), startup);
}

// Sets are requested by start, by every reconnection, by the poll while data are unread, and by
// the inspector after every 0x02, 0x10 and 0x31: a request whose twin still waits is not queued
// again, so none of them can pile up while the register is slow or the link is down.
// The start-up set goes out before any client request queued meanwhile (RequestQueue): its 23
// clears the register's marking-code records and frees its crypto module, which would undo a
// client's 0x26 or take sent before it. That precedence lasts while the link it was queued for
// stays open: a request of the set that goes unanswered closes the link and ends it.
void Device::initialize() {
    queueInfoRequests(true);
    queueStartupOnly(kStartupOnlySteps);
}

// Also the start-up's 78 and 23 still owed, queued again (or marked again where they wait) by
// every reconnection from Ready, with the start-up's precedence: a client's command sent before
// the 23 would be undone by it. Which are owed is startupOwed: set with each start-up set (start,
// reconnect), a bit cleared when its request is answered (sendItem, device_sender.cpp) or has gone
// out a second time without a reply (noteStartupUnanswered).
void Device::queueStartupOnly(uint8_t steps) {
    if ((steps & stepBit(RequestStep::OismTimeout)) != 0) {
        queueOwnOnce(kSeqOismTimeout, "78", {"06"}, RequestStep::OismTimeout, true);
    }
    if ((steps & stepBit(RequestStep::Command23)) != 0) {
        queueOwnOnce(kSeqCommand23, "23", {}, RequestStep::Command23, true);
    }
}

// A request that never went out (its link closed first, or the send failed) has not been asked:
// it stays owed, however many links close before it goes.
void Device::noteStartupUnanswered(uint8_t silentStep) {
    const auto step = static_cast<RequestStep>(silentStep);
    if (step != RequestStep::OismTimeout && step != RequestStep::Command23) {
        return;
    }
    const uint8_t bit = stepBit(step);
    if ((startupAskedOnce & bit) != 0) {
        startupOwed &= static_cast<uint8_t>(~bit);
    }
    startupAskedOnce |= bit;
}

void Device::requestInfo(uint8_t except) {
    queueInfoRequests(false, except);
}

void Device::queueInfoRequests(bool startup, uint8_t except) {
    const auto wanted = [except](RequestStep step) { return static_cast<uint8_t>(step) != except; };
    if (wanted(RequestStep::FiscalInfo)) {
        queueOwnOnce(kSeqFiscalInfo, "97", {}, RequestStep::FiscalInfo, startup);
    }
    if (wanted(RequestStep::FnInfo)) {
        queueOwnOnce(kSeqFnInfo, "29", {}, RequestStep::FnInfo, startup);
    }
    if (wanted(RequestStep::DateTime)) {
        queueOwnOnce(kSeqDateTime, "43", {}, RequestStep::DateTime, startup);
    }
}

void Device::markInfoUnread() {
    std::lock_guard<std::mutex> lock(infoMutex);
    unreadInfo = kInfoReadOnOpen;
}

// Replies to 97 or 29 lost while the link came up (silence, a register switched on late, a wrong
// sequence byte) would otherwise leave the register Ready with data it never sent. Run by the
// sender thread with the reply to the poll's 98 "FF": no 97 or 29 is at the register then, so
// one that is not queued is not on its way either.
void Device::requestUnreadInfo() {
    if (state == DeviceState::Error) {
        return;
    }
    const uint8_t unread = unreadInfo;
    if ((unread & stepBit(RequestStep::FiscalInfo)) != 0 && pollsBeforeFiscalInfo == 0) {
        queueOwnOnce(kSeqFiscalInfo, "97", {}, RequestStep::FiscalInfo, false);
    }
    if ((unread & stepBit(RequestStep::FnInfo)) != 0) {
        queueOwnOnce(kSeqFnInfo, "29", {}, RequestStep::FnInfo, false);
    }
}

std::chrono::milliseconds Device::pollPeriod() const {
    return ismNoticeDelay > std::chrono::milliseconds::zero() ? ismNoticeDelay : kDefaultPollPeriod;
}

uint32_t Device::fiscalInfoRetryPolls(uint32_t refusals, std::chrono::milliseconds period) {
    const auto most = static_cast<uint64_t>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(kFiscalInfoRetryMost).count() /
               std::max<int64_t>(1, period.count())));
    const uint64_t doubled = refusals >= 32 ? most : uint64_t{1} << refusals;
    return static_cast<uint32_t>(std::min(most, doubled));
}

// A register that refuses 97 would otherwise be asked at every poll cycle for ever, each refusal
// with its ERROR line and error event.
void Device::deferFiscalInfo() {
    pollsBeforeFiscalInfo = fiscalInfoRetryPolls(fiscalInfoRefusals, pollPeriod());
    ++fiscalInfoRefusals;
}

void Device::resetFiscalInfoRetry() {
    fiscalInfoRefusals = 0;
    pollsBeforeFiscalInfo = 0;
}

void Device::pollLoop() {
    const std::chrono::milliseconds period = pollPeriod();
    if (ismNoticeDelay <= std::chrono::milliseconds::zero()) {
        logWarn("] Период опроса ККТ не задан, используется " + std::to_string(period.count()) + " мс");
    }
    while (running) {
        // While the link is down the sender drops one item per reconnection attempt; a cycle
        // whose predecessor is still queued is skipped so the queue cannot grow without bound.
        if (!pollQueued()) {
            queueOwn(kSeqPollNotice, "98", {"FF"}, RequestStep::IsmNotice, true);
            queueOwn(kSeqPollDateTime, "43", {}, RequestStep::DateTime, true);
        }
        pauseWhileRunning(period);
    }
}

bool Device::pollQueued() {
    return ownRequestQueued([](const QueuedCommand& item) { return item.quiet; });
}

bool Device::startupQueued() {
    return ownRequestQueued([](const QueuedCommand& item) {
        return !item.quiet && item.step < static_cast<uint8_t>(RequestStep::EncryptPrepare);
    });
}

bool Device::ownRequestQueued(bool (*matches)(const QueuedCommand&)) {
    return requests.any([matches](const QueuedCommand& item) {
        return item.source == QueuedCommand::kFromDevice && matches(item);
    });
}

void Device::handleReply(uint8_t step, bool quiet, const Bytes& reply) {
    if (static_cast<RequestStep>(step) == RequestStep::IsmNotice) {
        // Once per poll cycle that reaches the register.
        if (pollsBeforeFiscalInfo != 0) {
            --pollsBeforeFiscalInfo;
        }
        requestUnreadInfo();
    }
    try {
        dispatchReply(step, quiet, reply);
    } catch (const std::logic_error&) {
        // A field that the hex or date converters refuse: the reply counts as a bad frame.
        failFrame(step);
    }
}

void Device::dispatchReply(uint8_t step, bool quiet, const Bytes& reply) {
    const ParsedReply parsed = parseReply(reply);
    if (!parsed.valid || parsed.fields.size() < kCodeEntries) {
        failFrame(step);
        return;
    }
    const std::vector<FrameField>& fields = parsed.fields;
    const uint16_t code = fields[3].toU16();
    if (code != 0) {
        if (!(skipDummy && quiet)) {
            logError("] ККТ вернул код ошибки: " + fields[3].str() + " на шаге: " + std::to_string(step));
        }
        if (static_cast<RequestStep>(step) == RequestStep::FiscalInfo) {
            deferFiscalInfo();
        }
        // A code whose low byte is 0 must still read as a failure to a waiting chain.
        const uint32_t lowByte = code & 0xFFu;
        failStep(step, lowByte != 0 ? lowByte : code);
        return;
    }
    switch (static_cast<RequestStep>(step)) {
        case RequestStep::FiscalInfo:
            handleFiscalInfo(fields);
            return;
        case RequestStep::FnInfo:
            handleFnInfo(fields);
            return;
        case RequestStep::DateTime:
            handleDateTime(fields, quiet);
            return;
        case RequestStep::IsmNotice:
            handleIsmNotice(fields);
            return;
        case RequestStep::OismTimeout:
            handleOismTimeout(fields);
            return;
        case RequestStep::Command23:
            return;
        case RequestStep::EncryptPrepare:
        case RequestStep::EncryptExecute:
        case RequestStep::DecryptExecute:
        case RequestStep::DecryptClear:
            handleCryptoReply(step, fields);
            return;
    }
    logWarn("] Получен ответ на неизвестный внутренний идентификатор задачи: " + std::to_string(step));
}

void Device::failFrame(uint8_t step) {
    logError("] КРИТИЧЕСКАЯ ОШИБКА: Не удалось распарсить структуру ответа или не совпал BCC. Шаг: " +
             std::to_string(step));
    failStep(step, static_cast<uint32_t>(GatewayError::BadReply));
}

void Device::failStep(uint8_t step, uint32_t code) {
    if (isStartupInfoStep(step)) {
        recoveryPending = 0;
    }
    if (state == DeviceState::Initializing) {
        state = DeviceState::Error;
        return;
    }
    failCryptoStep(step, code);
}

void Device::failStartupReply(const std::string& line) {
    logError(line);
    recoveryPending = 0;
    state = DeviceState::Error;
}

void Device::handleFiscalInfo(const std::vector<FrameField>& fields) {
    if (fields.size() < kFiscalInfoEntries) {
        failStartupReply("] Ошибка инициализации: Ответ команды 97 содержит менее 11 полей.");
        return;
    }
    const uint16_t shift = static_cast<uint16_t>((fields[2].toU16() >> kShiftOpenBit) & 1u);
    const std::string newSerial = fields[7].trimmed();
    const std::string newInn = fields[9].trimmed();
    const std::string newFnSerial = fields[11].str();
    {
        std::lock_guard<std::mutex> lock(infoMutex);
        serial = newSerial;
        inn = newInn;
        fnSerial = newFnSerial;
        regNumber = fields[8].trimmed();
        modelName = fields[5].str();
        fwVersion = fields[6].str();
        shiftState = shift;
        unreadInfo &= static_cast<uint8_t>(~stepBit(RequestStep::FiscalInfo));
    }
    resetFiscalInfoRetry();
    Logger& log = Logger::instance();
    logInfo("] Успешно считана фискальная информация ККТ.");
    log.info(" > Модель:      " + fields[5].str());
    log.info(" > Версия ПО:   " + fields[6].str());
    log.info(" > Серийный №:  " + newSerial);
    log.info(" > ИНН фирмы:   " + newInn);
    log.info(" > Номер ФН:    " + newFnSerial);
    applyReadyRule(RequestStep::FiscalInfo);
}

void Device::handleFnInfo(const std::vector<FrameField>& fields) {
    if (fields.size() < kFnInfoEntries) {
        failStartupReply("] Ошибка инициализации: Ответ команды 29 содержит менее 21 поля.");
        return;
    }
    const uint32_t documentNumber = fields[12].toU16();
    const uint32_t documentCount = fields[20].toU16();
    const uint32_t freeMemory = fields[21].toU16();
    {
        std::lock_guard<std::mutex> lock(infoMutex);
        fnVersion = fields[14].str();
        fnValidityDate = fields[13].str();
        fnFiscalDocumentNumber = documentNumber;
        fnFiscalDocumentCount = documentCount;
        fnFreeMemory = freeMemory;
        unreadInfo &= static_cast<uint8_t>(~stepBit(RequestStep::FnInfo));
    }
    applyReadyRule(RequestStep::FnInfo);
}

void Device::handleDateTime(const std::vector<FrameField>& fields, bool quiet) {
    if (fields.size() < kDateTimeEntries) {
        failStartupReply("] Ошибка инициализации: Ответ команды 43 содержит менее 6 полей.");
        return;
    }
    const std::string clock = formatKktDateTime(fields[5].str(), fields[6].str());
    {
        std::lock_guard<std::mutex> lock(infoMutex);
        dateTime = clock;
    }
    if (!(skipDummy && quiet)) {
        logInfo("] Дата-время ККМ " + clock);
    }
    if (quiet && state == DeviceState::Error) {
        restartInitialization();
        return;
    }
    applyReadyRule(RequestStep::DateTime);
}

void Device::handleIsmNotice(const std::vector<FrameField>& fields) {
    if (fields.size() < kIsmNoticeEntries) {
        return;
    }
    const uint32_t noticeId = fields[6].as<uint32_t>();
    const std::string issueDate = formatLocalTime(fields[7].as<uint32_t>());
    const std::string sendDate = formatLocalTime(fields[8].as<uint32_t>());
    const IsmNoticeCallback callback = copySlot(onIsmNotice);
    if (callback) {
        callback(issueDate, sendDate, noticeId);
    }
}

void Device::handleOismTimeout(const std::vector<FrameField>& fields) {
    if (fields.size() < kOismTimeoutEntries) {
        return;
    }
    oismTimeout = fields[7].toU16();
    logInfo("] Таймаут сервера ОИСМ: " + std::to_string(oismTimeout));
}

// A register that put the device into Error with a bad reply while its link kept working, and
// that now answers the poll correctly, is asked for 97, 29 and 43 once more. The device stays in
// Error until all three have been answered correctly again, so a register that keeps failing one
// of them stays in Error instead of passing through Ready at every poll. One set at a time is
// queued: at most one set per poll period reaches such a register.
void Device::restartInitialization() {
    if (startupQueued() || pollsBeforeFiscalInfo != 0) {
        return;  // one set at a time; after a refused 97, not before its retry is due
    }
    recoveryPending = kStartupInfoSteps;
    logInfo("] ККТ снова отвечает, повторная инициализация");
    requestInfo();
}

void Device::applyReadyRule(RequestStep step) {
    if (state == DeviceState::Error && recoveryPending != 0) {
        recoveryPending &= static_cast<uint8_t>(~stepBit(step));
        if (recoveryPending != 0) {
            return;
        }
        state = DeviceState::Initializing;  // the last of the three: on to Ready below
    }
    DeviceState expected = DeviceState::Initializing;
    if (state.compare_exchange_strong(expected, DeviceState::Ready)) {
        logInfo("] Инициализация завершена. Статус шлюза: READY");
    }
}

}  // namespace qarn
