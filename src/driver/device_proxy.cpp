// Device point-of-sale proxy: the listening port, one thread per client connection, the
// client's units taken off its socket, the local answers to 0x70 and 0x93, the crypto gate of
// the commands that use the crypto module, the binary block behind 0x70, and the client items
// queued for the sender thread (which writes their replies to the connection, device_sender.cpp).
//
// A connection is a ClientConnection shared by its client thread, its entry in clientThreads
// and every queued item whose reply is still to be written; the descriptor is closed when the
// last of them lets go, so its number is never reused while a reply for it is on its way.
//
// Per connection (ClientSession, its client thread only): a ClientStream (client_stream.h)
// that takes the units, frames and binary block off the client's bytes; binary mode ends with
// ESC ESC or with the connection. Bounds: an unfinished unit may hold kAccumulatorLimit bytes,
// a binary block without ESC ESC kBinaryBlockLimit; a client that passes one is disconnected,
// other connections are untouched.
//
// Local answers are reply frames with the client's sequence byte (byte 5 of its frame):
//   STX seq <command> FS "88" FS <status> FS <code> FS "161212121A" FS ETX <checksum>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "driver/device.h"
#include "frame/logger.h"

namespace qarn {

namespace {

constexpr int kListenBacklog = 10;
constexpr size_t kReadSize = 4096;
constexpr size_t kAccumulatorLimit = 64 * 1024;
// Units of one connection that may wait in the queue at once. A client that sends faster than
// its register answers is read no further until the sender has taken some of them: the queue
// stays bounded, and TCP holds the client back.
constexpr size_t kQueuedUnitsPerClient = 64;
constexpr size_t kBinaryBlockLimit = 1024 * 1024;
// accept fails this way while descriptors or memory are short; retrying at once would spin.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

constexpr size_t kClientSeqOffset = 5;
constexpr uint8_t kBinaryBlockCommand = 0x70;  // answered here; its block follows unframed
constexpr uint8_t kRefusedCommand = 0x93;      // answered here with "command code error"
constexpr std::array<uint8_t, 4> kCryptoCommands{0x26, 0x23, 0x11, 0x12};

constexpr const char* kAnswerField1 = "88";
constexpr const char* kAnswerField4 = "161212121A";
constexpr const char* kStatusOk = "0039";
constexpr const char* kStatusFailed = "4039";
constexpr const char* kCodeOk = "0000";
constexpr const char* kCodeBadCommand = "0600";  // 0x06
constexpr const char* kCodeCryptoBusy = "6E00";  // 0x6E

bool isCryptoCommand(uint8_t command) {
    return std::find(kCryptoCommands.begin(), kCryptoCommands.end(), command) != kCryptoCommands.end();
}

bool isResourceShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

Bytes localAnswer(uint8_t seq, uint8_t command, const char* status, const char* code) {
    return buildReplyFrame(seq, byteToHex(command), {kAnswerField1, status, code, kAnswerField4});
}

// A listening IPv4 socket on every local address, or -1 (nothing is logged: the device works on
// without a proxy port).
int openListenSocket(uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        return -1;
    }
    const int reuse = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket, kListenBacklog) != 0) {
        ::close(socket);
        return -1;
    }
    return socket;
}

}  // namespace

struct Device::ClientSession {
    explicit ClientSession(std::shared_ptr<ClientConnection> connection) : client(std::move(connection)) {}

    std::shared_ptr<ClientConnection> client;
    ClientStream stream;
};

void Device::proxyAcceptLoop() {
    const int listening = openListenSocket(listenPort);
    if (listening < 0) {
        return;
    }
    // Stored before running is tested: either stop sees it and wakes the accept below, or this
    // thread sees running cleared. stop closes it after joining this thread.
    listenSocket = listening;
    while (running) {
        const int socket = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket >= 0) {
            startClient(socket);
        } else if (isResourceShortage(errno)) {
            pauseWhileRunning(kAcceptRetryPause);
        }
    }
}

void Device::startClient(int socket) {
    auto client = std::make_shared<ClientConnection>(socket);
    std::lock_guard<std::mutex> lock(clientsMutex);
    reapFinishedClients();
    ClientEntry& entry = clientThreads[socket];
    entry.connection = client;
    try {
        entry.thread = std::thread(&Device::handleClient, this, client);
    } catch (const std::system_error& e) {
        clientThreads.erase(socket);
        logError("] Не удалось запустить поток клиента " + std::to_string(socket) + ": " + e.what());
    }
}

void Device::reapFinishedClients() {
    for (auto it = clientThreads.begin(); it != clientThreads.end();) {
        if (!it->second.finished) {
            ++it;
            continue;
        }
        // A finished thread takes no lock any more, so joining it here cannot block on us.
        if (it->second.thread.joinable()) {
            it->second.thread.join();
        }
        it = clientThreads.erase(it);
    }
}

void Device::handleClient(std::shared_ptr<ClientConnection> client) {
    Logger::instance().info("Подключен клиент " + std::to_string(client->fd()));
    bool disconnected = false;
    try {
        disconnected = serveClient(client);
    } catch (const std::exception& e) {
        logError("] Клиент " + std::to_string(client->fd()) + " отключен после ошибки: " + e.what());
        disconnected = true;
    }
    endClient(client);
    // Let go before the line, so that a client that saw it finds the number free (unless a
    // queued item still holds the connection).
    client.reset();
    if (disconnected) {
        Logger::instance().info("Отключен клиент");
    }
}

bool Device::serveClient(const std::shared_ptr<ClientConnection>& client) {
    ClientSession session(client);
    std::array<uint8_t, kReadSize> received{};
    while (running) {
        const ssize_t count = client->receive(received.data(), received.size());
        if (count <= 0) {
            return true;
        }
        if (state != DeviceState::Ready) {
            continue;  // lost: not kept for later, not answered
        }
        if (!takeClientBytes(session, Bytes(received.begin(), received.begin() + count))) {
            return true;
        }
    }
    return false;
}

void Device::endClient(const std::shared_ptr<ClientConnection>& client) {
    client->close();
    std::lock_guard<std::mutex> lock(clientsMutex);
    const auto it = clientThreads.find(client->fd());
    // Absent when stop has taken the entries out already.
    if (it != clientThreads.end() && it->second.connection == client) {
        it->second.connection.reset();
        it->second.finished = true;
    }
}

bool Device::takeClientBytes(ClientSession& session, Bytes data) {
    session.stream.take(
        std::move(data), [&](const Bytes& frame) { return takeClientFrame(session, frame); },
        [&](Bytes unit, Bytes secondFrame) {
            enqueueClientRequest(session.client, unit.size(), unit, std::move(secondFrame));
        });
    return withinBounds(session);
}

ClientFrameAction Device::takeClientFrame(const ClientSession& session, const Bytes& frame) {
    const std::optional<uint8_t> command = clientCommand(session, frame);
    // A complete frame is at least STX, ETX and 4 checksum bytes long.
    const uint8_t seq = frame[kClientSeqOffset];
    if (command == kBinaryBlockCommand) {
        session.client->send(localAnswer(seq, *command, kStatusOk, kCodeOk));
        return ClientFrameAction::OpensBinaryBlock;
    }
    if (command == kRefusedCommand) {
        answerLocally(session, localAnswer(seq, *command, kStatusFailed, kCodeBadCommand));
        return ClientFrameAction::Answered;
    }
    if (command && isCryptoCommand(*command) && !acquireCrypt(CryptOwner::Ecr, *command)) {
        answerLocally(session, localAnswer(seq, *command, kStatusFailed, kCodeCryptoBusy));
        return ClientFrameAction::Answered;
    }
    return ClientFrameAction::Forward;
}

std::optional<uint8_t> Device::clientCommand(const ClientSession& session, const Bytes& frame) const {
    const std::vector<FrameField> fields = parseFields(frame);
    if (fields.empty()) {
        return std::nullopt;  // no FS before ETX: forwarded, the register answers it
    }
    try {
        return fields[0].toU8();
    } catch (const std::invalid_argument& e) {
        logError("] Команда клиента " + std::to_string(session.client->fd()) + " не разобрана (" + e.what() +
                 "), кадр передан в ККТ без изменений");
        return std::nullopt;
    }
}

void Device::answerLocally(const ClientSession& session, const Bytes& answer) {
    session.client->send(answer);
    Logger::instance().infoBytes("serial<-", answer);
}

bool Device::withinBounds(const ClientSession& session) const {
    const auto disconnected = [&session] {
        return "] Клиент " + std::to_string(session.client->fd()) + " отключен: ";
    };
    if (session.stream.pendingBytes() > kAccumulatorLimit) {
        logWarn(disconnected() + "незавершённая посылка длиннее " + std::to_string(kAccumulatorLimit) +
                " байт");
        return false;
    }
    if (session.stream.inBinaryBlock() && session.stream.binaryBlockBytes() > kBinaryBlockLimit) {
        logWarn(disconnected() + "двоичный блок без ESC ESC длиннее " + std::to_string(kBinaryBlockLimit) +
                " байт");
        return false;
    }
    return true;
}

void Device::enqueueClientRequest(const std::shared_ptr<ClientConnection>& client, size_t length,
                                  Bytes& buffer, Bytes secondFrame) {
    length = std::min(length, buffer.size());
    const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(length);
    waitForQueueRoom(*client);
    QueuedCommand item;
    item.source = QueuedCommand::kFromClient;
    item.socket = client->fd();
    item.client = client;
    item.frame.assign(buffer.begin(), end);
    item.hasSecondFrame = !secondFrame.empty();
    item.secondFrame = std::move(secondFrame);
    buffer.erase(buffer.begin(), end);
    enqueue(std::move(item));
}

void Device::waitForQueueRoom(const ClientConnection& client) {
    std::unique_lock<std::mutex> lock(queueMutex);
    queueRoomCv.wait(lock, [&] {
        const auto waiting = std::count_if(queue.begin(), queue.end(), [&](const QueuedCommand& item) {
            return item.client.get() == &client;
        });
        return !running || static_cast<size_t>(waiting) < kQueuedUnitsPerClient;
    });
}

}  // namespace qarn
