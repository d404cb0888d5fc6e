// Device encrypt and decrypt chains: the blocking calls of the gRPC service, their result
// callbacks and slots, the four command-98 requests, the replies of steps 16 to 19 and
// failCryptoStep.
//
//   encryption  B1 (step 16, seq 0x33) "B1" "0000"          prepares; its reply carries nothing
//               B5 (step 17, seq 0x34) "B5" time + tree      reply field 5: the encrypted bytes
//   decryption  B6 (step 18, seq 0x35) "B6" container - 30   reply field 5: the decrypted bytes
//               B2 (step 19, seq 0x36) "B2" "00"             clears the register's crypto memory
//
// One blocking call per direction runs at a time (encryptCallTurn, decryptCallTurn, held for
// the whole call). The crypto wait of a call begins when the call does: the wait for its turn
// counts inside it, so a call holds its thread for at most cryptoWait, and one that does not get
// its turn in time ends as a timed-out call with nothing queued. Every call draws a chain number;
// its requests carry it, and a slot is bound to the chain of the call that installed it. A reply
// is handed to the slot only when the two numbers agree, so the late reply of a chain whose call
// has given up never reaches a later call. A chain's first request goes out only while its call
// still waits for the chain (decided just before it is sent), and its second follows it back to
// back whatever the call does: no request of a chain whose call has ended comes behind a command
// of a point-of-sale hold taken after the gateway's give-back that may follow that end
// (device_crypt.cpp).
#include <future>
#include <utility>

#include "driver/crypto_payload.h"
#include "driver/device.h"
#include "driver/kkt_errors.h"
#include "frame/logger.h"

namespace qarn {

namespace {

constexpr uint8_t kSeqEncryptPrepare = 0x33;
constexpr uint8_t kSeqEncryptExecute = 0x34;
constexpr uint8_t kSeqDecryptExecute = 0x35;
constexpr uint8_t kSeqDecryptClear = 0x36;
constexpr const char* kCryptoCommand = "98";

// Entries of a B5 or B6 reply that carries its crypto bytes: the command and fields 1 to 5.
constexpr size_t kCryptoDataEntries = 6;
constexpr size_t kCryptoDataField = 5;

// Every container carries the fiscal-drive serial: none is built before a reply to 97 was read.
constexpr const char* kSerialUnknown = "] Ошибка: Номер ФН неизвестен, шифрование невозможно.";
constexpr const char* kB5Missing = "] Ошибка: В ответе ККТ на шифрование B5 отсутствует поле крипто-данных.";
constexpr const char* kB5Malformed =
    "] Ошибка: Поле крипто-данных в ответе ККТ на шифрование B5 не является шестнадцатеричным текстом.";
constexpr const char* kB6Missing = "] Ошибка: В ответе ККТ на дешифрование B6 отсутствует поле данных.";
constexpr const char* kB6Malformed =
    "] Ошибка: Поле данных в ответе ККТ на дешифрование B6 не является шестнадцатеричным текстом.";

// Why a B5 or B6 reply gives no crypto bytes, or nullptr when field 5 holds them. Bytes are
// never guessed from an odd or non-hexadecimal field: that would report garbage as a success.
const char* cryptoDataFault(const std::vector<FrameField>& fields, const char* missing,
                            const char* malformed) {
    if (fields.size() < kCryptoDataEntries) return missing;
    if (!fields[kCryptoDataField].isHexBytes()) return malformed;
    return nullptr;
}

constexpr uint32_t codeOf(GatewayError error) {
    return static_cast<uint32_t>(error);
}

bool isEncryptStep(uint8_t step) {
    return step == static_cast<uint8_t>(RequestStep::EncryptPrepare) ||
           step == static_cast<uint8_t>(RequestStep::EncryptExecute);
}

bool isDecryptStep(uint8_t step) {
    return step == static_cast<uint8_t>(RequestStep::DecryptExecute) ||
           step == static_cast<uint8_t>(RequestStep::DecryptClear);
}

// One blocking call's meeting point with the sender thread. Shared by the call and by the
// callback it installs, so it lives as long as the longer of the two.
struct Context {
    std::promise<std::pair<uint32_t, Bytes>> promise;
    std::once_flag once;  // only the first invocation fulfils the promise
};

CryptoResultCallback resultCallback(std::shared_ptr<Context> context) {
    return [context = std::move(context)](uint32_t code, const Bytes& data) {
        std::call_once(context->once, [&] { context->promise.set_value({code, data}); });
    };
}

}  // namespace

Bytes Device::encryptDataSyncBlock(const Bytes& data, const Bytes&, CryptoProtocol type, uint32_t& error) {
    const auto deadline = std::chrono::steady_clock::now() + cryptoWait;
    std::unique_lock<CallTurn> call(encryptCallTurn, deadline);
    std::optional<CryptoResult> result;
    if (call.owns_lock()) {
        const uint64_t chain = ++lastCryptoChain;
        logInfo("] setOnEncryptionResult...");
        result = runCryptoChain(CryptoDirection::Encryption, chain, deadline,
                                [&] { startEncryption(data, type, chain); });
    }
    if (!result) {
        logError("] encryptDataSyncBlock timeout...");
        error = codeOf(GatewayError::ReceiveTimeout);
        return {};
    }
    logInfo("] encryptDataSyncBlock finished...");
    error = result->first;
    if (error != 0) {
        logError("] encryption failed as " + std::to_string(error) + " ...");
        return {};
    }
    // The container names the fiscal drive last read (startEncryption queued nothing before one
    // was); after a reconnection that serial serves until the re-read of 97 replaces it.
    std::optional<Bytes> container = wrapEncryptResult(resultPrefix, getFnSerial(), result->second, type);
    if (!container) {
        // Its length would not fit the container's 16-bit length field.
        logError("] Ошибка: Результат шифрования слишком длинный: " + std::to_string(result->second.size()) +
                 " байт.");
        error = codeOf(GatewayError::BadReply);
        return {};
    }
    Logger::instance().infoHex(*container);
    return std::move(*container);
}

Bytes Device::decryptDataSyncBlock(const Bytes& data, const Bytes& extra, CryptoProtocol type,
                                   uint32_t& error) {
    if (data.empty()) {
        logInfo("] encryptedData is empty...");
        return {};
    }
    const auto deadline = std::chrono::steady_clock::now() + cryptoWait;
    std::unique_lock<CallTurn> call(decryptCallTurn, deadline);
    std::optional<CryptoResult> result;
    if (call.owns_lock()) {
        const uint64_t chain = ++lastCryptoChain;
        result = runCryptoChain(CryptoDirection::Decryption, chain, deadline,
                                [&] { startDecryption(data, chain); });
    }
    if (!result) {
        logError("] decryptDataSyncBlock timeout...");
        error = codeOf(GatewayError::ReceiveTimeout);
        return {};
    }
    logInfo("] decryptDataSyncBlock finished...");
    error = result->first;
    if (error != 0) {
        logError("] dencryption failed as " + std::to_string(error) + " ...");
        return {};
    }
    DecryptedPlaintext plain = unwrapDecryptResult(result->second, extra, type);
    for (int i = 0; i < plain.sidRecords; ++i) {
        logInfo("] X_FN_SID:");
    }
    if (plain.digestMismatch) {
        logWarn("] Контрольная сумма расшифрованных данных не совпала, данные возвращены без разбора.");
    }
    // The plaintext itself never reaches the log: only its length.
    logInfo("] Расшифровано байт: " + std::to_string(plain.plaintext.size()));
    return std::move(plain.plaintext);
}

std::optional<Device::CryptoResult> Device::runCryptoChain(CryptoDirection direction, uint64_t chain,
                                                           std::chrono::steady_clock::time_point deadline,
                                                           const std::function<void()>& start) {
    const bool encryption = direction == CryptoDirection::Encryption;
    auto context = std::make_shared<Context>();
    std::future<CryptoResult> future = context->promise.get_future();
    {
        std::lock_guard<std::mutex> lock(slotsMutex);
        (encryption ? encryptionChain : decryptionChain) = chain;
    }
    if (encryption) {
        setOnEncryptionResult(resultCallback(context));
    } else {
        setOnDecryptionResult(resultCallback(context));
    }
    start();
    const bool arrived = future.wait_until(deadline) == std::future_status::ready;
    if (encryption) {
        setOnEncryptionResult(nullptr);
    } else {
        setOnDecryptionResult(nullptr);
    }
    if (!arrived) {
        dropUnsentChain(direction, chain);
        return std::nullopt;
    }
    return future.get();
}

void Device::dropUnsentChain(CryptoDirection direction, uint64_t chain) {
    const auto first = static_cast<uint8_t>(
        direction == CryptoDirection::Encryption ? RequestStep::EncryptPrepare : RequestStep::DecryptExecute);
    // The lane keeps the chain's order: its first request, when it still waits, comes before its
    // second, and both go. When the first no longer waits, the sender has taken it: the second is
    // kept, and follows it when it goes out. The sender sends the first only while the slot is
    // bound to the chain (chainRequestWanted), and this call emptied the slot before: so either
    // the first went out before the call ended, or neither goes.
    bool firstWaits = false;
    requests.dropSource(RequestQueue::chainLane(), [&](const QueuedCommand& item) {
        if (item.chain != chain) {
            return true;
        }
        firstWaits = firstWaits || item.step == first;
        return !firstWaits;
    });
}

bool Device::chainRequestWanted(const QueuedCommand& item) {
    const bool encryption = isEncryptStep(item.step);
    const bool first = item.step == static_cast<uint8_t>(encryption ? RequestStep::EncryptPrepare
                                                                    : RequestStep::DecryptExecute);
    if (!first && chainInFlight == item.chain) {
        return true;  // right behind its first request, as the register expects
    }
    std::lock_guard<std::mutex> lock(slotsMutex);
    const CryptoResultCallback& slot = encryption ? onEncryptionResult : onDecryptionResult;
    return slot && (encryption ? encryptionChain : decryptionChain) == item.chain;
}

void Device::startEncryption(const Bytes& data, CryptoProtocol type, uint64_t chain) {
    const auto prepare = static_cast<uint8_t>(RequestStep::EncryptPrepare);
    if (state.load() != DeviceState::Ready) {
        logError("] Ошибка: Устройство не готово к шифрованию.");
        deliverCryptoResult(prepare, chain, codeOf(GatewayError::NotConnected), {});
        return;
    }
    if (!getKnownFnSerial()) {
        logError(kSerialUnknown);
        deliverCryptoResult(prepare, chain, codeOf(GatewayError::NotConnected), {});
        return;
    }
    // Built before anything is queued: data too long for the tree's 16-bit lengths is refused
    // whole, never sent with a wrapped length.
    const std::optional<std::string> payload = buildEncryptPayload(data, type);
    if (!payload) {
        logError("] Ошибка: Данные для шифрования слишком длинные: " + std::to_string(data.size()) +
                 " байт.");
        deliverCryptoResult(prepare, chain, codeOf(GatewayError::TransmitTimeout), {});
        return;
    }
    logInfo("] Инициация цепочки шифрования (Команда 98)...");
    enqueueChain(chain, RequestStep::EncryptPrepare,
                 buildFrame(kSeqEncryptPrepare, kCryptoCommand, {"B1", "0000"}), RequestStep::EncryptExecute,
                 buildFrame(kSeqEncryptExecute, kCryptoCommand, {"B5", timePrefix() + *payload}));
}

void Device::startDecryption(const Bytes& data, uint64_t chain) {
    if (state.load() != DeviceState::Ready) {
        logError("] Ошибка: Устройство не готово к расшифровке.");
        deliverCryptoResult(static_cast<uint8_t>(RequestStep::DecryptExecute), chain,
                            codeOf(GatewayError::NotConnected), {});
        return;
    }
    logInfo("] Инициация цепочки расшифровки (Команда 98)...");
    enqueueChain(chain, RequestStep::DecryptExecute,
                 buildFrame(kSeqDecryptExecute, kCryptoCommand, {"B6", decryptField(data)}),
                 RequestStep::DecryptClear, buildFrame(kSeqDecryptClear, kCryptoCommand, {"B2", "00"}));
}

void Device::handleCryptoReply(uint8_t step, const std::vector<FrameField>& fields) {
    switch (static_cast<RequestStep>(step)) {
        case RequestStep::EncryptPrepare:
            // The chain's result comes with B5.
            logInfo("] Шаг 1/2 шифрования (Подготовка B1) успешно подтвержден ККТ.");
            return;
        case RequestStep::EncryptExecute:
            if (const char* fault = cryptoDataFault(fields, kB5Missing, kB5Malformed)) {
                logError(fault);
                deliverCryptoResult(step, chainInFlight, codeOf(GatewayError::BadReply), {});
                return;
            }
            logInfo("] Шаг 2/2 шифрования (Выполнение B5) успешно завершен.");
            deliverCryptoResult(step, chainInFlight, 0, fields[kCryptoDataField].toBytes());
            return;
        case RequestStep::DecryptExecute:
            if (const char* fault = cryptoDataFault(fields, kB6Missing, kB6Malformed)) {
                logError(fault);
                cryptoBuffer.clear();
                deliverCryptoResult(step, chainInFlight, codeOf(GatewayError::BadReply), {});
                return;
            }
            logInfo("] Шаг 1/2 расшифровки (Выполнение B6) успешно пройден.");
            cryptoBuffer = fields[kCryptoDataField].toBytes();
            deliverCryptoResult(step, chainInFlight, 0, cryptoBuffer);
            return;
        case RequestStep::DecryptClear:
            // The caller has had its result with B6.
            logInfo(cryptoBuffer.empty()
                        ? "] Шаг 2/2 расшифровки (Очистка памяти ККТ B2) ошибка, нет данных."
                        : "] Шаг 2/2 расшифровки (Очистка памяти ККТ B2) успешно подтвержден.");
            cryptoBuffer.clear();
            return;
        default:
            return;
    }
}

void Device::failCryptoStep(uint8_t step, uint32_t code) {
    cryptoBuffer.clear();
    deliverCryptoResult(step, chainInFlight, code, {});
}

void Device::deliverCryptoResult(uint8_t step, uint64_t chain, uint32_t code, const Bytes& data) {
    const bool encrypt = isEncryptStep(step);
    if (!encrypt && !isDecryptStep(step)) {
        return;
    }
    CryptoResultCallback callback;
    bool foreign = false;
    {
        std::lock_guard<std::mutex> lock(slotsMutex);
        const CryptoResultCallback& slot = encrypt ? onEncryptionResult : onDecryptionResult;
        const uint64_t bound = encrypt ? encryptionChain : decryptionChain;
        if (slot && bound == chain) {
            callback = slot;
        } else {
            foreign = static_cast<bool>(slot);
        }
    }
    if (callback) {
        callback(code, data);
    } else if (foreign) {
        logWarn("] Ответ ККТ на шаге " + std::to_string(step) +
                " относится к завершенному вызову и никому не передан.");
    }
}

}  // namespace qarn
