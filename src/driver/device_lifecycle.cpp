// Device lifecycle: construction, configuration setters, start, stop and the destructor, the
// device's log prefix, the pauses that end at stop, and the event-slot setters.
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "driver/device.h"
#include "frame/logger.h"

namespace qarn {

namespace {

// The link password is exactly this many bytes; isValidLinkPassword refuses any other length.
constexpr size_t kLinkPasswordSize = 4;

// Inclusive bounds of printable ASCII: a space (0x20) and a tilde (0x7E) both pass.
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7E;

}  // namespace

// Only stores its arguments; the transport is opened and the threads are started by start, not
// here.
Device::Device(int id, std::string name, std::unique_ptr<ICommunication> transport, uint16_t listenPort)
    : id(id), name(std::move(name)), transport(std::move(transport)), listenPort(listenPort) {}

// stop returns at once when running is already false, so a device that was never started or was
// already stopped is destroyed without touching its threads.
Device::~Device() {
    stop();
}

void Device::setResponseTimeout(std::chrono::milliseconds timeout) {
    responseTimeout = timeout;
}
void Device::setReconnectDelay(std::chrono::milliseconds delay) {
    reconnectDelay = delay;
}
void Device::setIsmNoticeDelay(std::chrono::milliseconds delay) {
    ismNoticeDelay = delay;
}
void Device::setCryptCancelDelay(std::chrono::milliseconds delay) {
    cryptCancelDelay = delay;
}
void Device::setInputRate(int64_t bytesPerSecond) {
    inputRate = bytesPerSecond;
}
void Device::setSkipDummy(bool skip) {
    skipDummy = skip;
}

// Checks the length and then every byte against the printable range: "ab1 " passes, "abc" fails on
// length, and four bytes containing 0x7F fail.
bool Device::isValidLinkPassword(const std::string& password) {
    if (password.size() != kLinkPasswordSize) {
        return false;
    }
    for (unsigned char ch : password) {
        if (ch < kFirstPrintable || ch > kLastPrintable) {
            return false;
        }
    }
    return true;
}

// A refused password leaves protocolPassword as it was.
bool Device::setLinkPassword(const std::string& password) {
    if (!isValidLinkPassword(password)) {
        return false;
    }
    protocolPassword.assign(password.begin(), password.end());
    return true;
}

void Device::start() {
    // exchange returns the earlier value, so a second start while running does nothing; running is
    // set before any thread exists.
    if (running.exchange(true)) {
        return;
    }
    // Clears the flag left by an earlier stop, so a stopped device can be started again.
    stopping = false;
    Logger& log = Logger::instance();
    log.info("Запуск устройства");
    // Installed before the open so the reader's first chunk already reaches the device.
    transport->setDataCallback([this](const Bytes& chunk) { onLinkData(chunk); });
    if (transport->open()) {
        log.info("Связь с ККТ установлена");
    } else {
        const int error = transport->lastError();
        log.error("Ошибка подключения к ККТ, код:" + std::to_string(error));
        // A failed open does not end start: the state and all three threads are still set up
        // below.
        noteLinkUnavailable(error);
    }
    state = DeviceState::Initializing;
    startupOnLink = true;  // before the sender runs, which reads these at its first reconnection
    startupOwed = kStartupOnlySteps;
    startupAskedOnce = 0;
    senderThread = std::thread(&Device::senderLoop, this);
    initialize();
    openProxyPort();
    acceptThread = std::thread(&Device::proxyAcceptLoop, this);
    pollThread = std::thread(&Device::pollLoop, this);
    log.info("Потоки запущены");
}

void Device::stop() {
    // Only the call that turns running from true to false goes on, so a repeated stop, such as the
    // destructor's after an explicit one, returns here.
    if (!running.exchange(false)) {
        return;
    }
    Logger& log = Logger::instance();
    log.info("Остановка устройства");
    stopping = true;
    // Waiters are woken before the joins, so threads blocked in waits see running false and return
    // instead of holding the join until their timeouts.
    wakeAllWaiters();
    const int listening = listenSocket.load();
    if (listening >= 0) {
        ::shutdown(listening, SHUT_RDWR);
    }
    transport->close();
    // A thread that was never started is not joinable and is skipped.
    for (std::thread* thread : {&senderThread, &acceptThread, &pollThread}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
    const int closing = listenSocket.exchange(-1);
    if (closing >= 0) {
        ::close(closing);
    }
    // A reconnection that was opening the link when running was cleared may have re-opened it.
    transport->close();
    // Items never sent hold their clients' connections open; nobody will answer them now.
    requests.clear();
    stopClients();
    // Every client thread that could write to it is joined.
    if (clientsDoneFd >= 0) {
        ::close(clientsDoneFd);
        clientsDoneFd = -1;
    }
    // The state becomes Stopped only after every thread and client is gone.
    state = DeviceState::Stopped;
    log.info("Устройство остановлено");
}

void Device::wakeAllWaiters() {
    // Taking each lock once orders this wake after any waiter's test of running.
    requests.wake();
    { std::lock_guard<std::mutex> lock(rxMutex); }
    replyCv.notify_all();
    { std::lock_guard<std::mutex> lock(pauseMutex); }
    pauseCv.notify_all();
    { std::lock_guard<std::mutex> lock(cryptMutex); }
    cryptCv.notify_all();
}

// Returns true when the whole duration passed while running, and false when running is cleared
// during the pause; since the predicate is tested first, it returns false at once if the device is
// already stopping.
bool Device::pauseWhileRunning(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(pauseMutex);
    return !pauseCv.wait_for(lock, duration, [this] { return !running; });
}

// The prefix has no closing bracket; callers' texts begin with "]", so id 3 with "] x" logs
// "[Device 3] x".
std::string Device::devicePrefix() const {
    return "[Device " + std::to_string(id);
}
void Device::logInfo(const std::string& text) const {
    Logger::instance().info(devicePrefix() + text);
}
void Device::logWarn(const std::string& text) const {
    Logger::instance().warn(devicePrefix() + text);
}
void Device::logError(const std::string& text) const {
    Logger::instance().error(devicePrefix() + text);
}

// Events run a copy of their slot, so replacing a slot does not affect a call already in progress.
void Device::setOnShiftOpened(ShiftEventCallback callback) {
    replaceSlot(onShiftOpened, std::move(callback));
}
void Device::setOnShiftClosed(ShiftEventCallback callback) {
    replaceSlot(onShiftClosed, std::move(callback));
}
void Device::setOnCashierRegistration(CashierRegistrationCallback callback) {
    replaceSlot(onCashierRegistration, std::move(callback));
}
void Device::setOnReceiptClosed(ReceiptClosedCallback callback) {
    replaceSlot(onReceiptClosed, std::move(callback));
}
void Device::setOnOnlineMethod(ImcJsonCallback callback) {
    replaceSlot(onOnlineMethod, std::move(callback));
}
void Device::setOnLocalMethod(ImcJsonCallback callback) {
    replaceSlot(onLocalMethod, std::move(callback));
}
void Device::setOnError(ErrorEventCallback callback) {
    replaceSlot(onError, std::move(callback));
}
void Device::setOnIsmNotice(IsmNoticeCallback callback) {
    replaceSlot(onIsmNotice, std::move(callback));
}
void Device::setOnImcCheckSettings(ImcCheckSettingsCallback callback) {
    replaceSlot(onImcCheckSettings, std::move(callback));
}
void Device::setOnEncryptionResult(CryptoResultCallback callback) {
    replaceSlot(onEncryptionResult, std::move(callback));
}
void Device::setOnDecryptionResult(CryptoResultCallback callback) {
    replaceSlot(onDecryptionResult, std::move(callback));
}

}  // namespace qarn
