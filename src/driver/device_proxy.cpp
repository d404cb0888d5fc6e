// Device point-of-sale proxy: the listening port, one thread per client connection, the
// client's units taken off its socket, the local answers to 0x70 and 0x93, the crypto gate of
// the commands that use the crypto module, the binary block behind 0x70, and the client items
// queued for the sender thread (which writes their replies to the connection, device_sender.cpp).
//
// A connection is a ClientConnection shared by its client thread, its entry in clientThreads
// and every queued item whose reply is still to be written; the descriptor is closed when the
// last of them lets go, so its number is never reused while a reply for it is on its way.
//
// Per connection (ClientSession, its client thread only):
//   accumulator   bytes not yet taken as units; an unfinished unit may hold kAccumulatorLimit
//   savedFrame    the connection's 0x70 frame, until its binary block is complete
//   binaryMode    set by that 0x70 frame; cleared by ESC ESC or by the end of the connection
//   binaryBuffer  the block so far, ESC ESC and what came behind it in the same read included;
//                 at most kBinaryBlockLimit without ESC ESC
// A client that passes a bound is disconnected; other connections are untouched.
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

// DLE followed by '0'..'5': a control unit picked out of a binary block and forwarded alone.
bool isDleDigit(char a, char b) {
    return static_cast<uint8_t>(a) == DLE && b >= '0' && b <= '5';
}

// The end marker of a binary block.
bool isEscEsc(char a, char b) {
    return static_cast<uint8_t>(a) == ESC && static_cast<uint8_t>(b) == ESC;
}

bool startsUnit(uint8_t byte) {
    return byte == STX || byte == DLE || byte == NAK || byte == ENQ;
}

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
    Bytes accumulator;
    Bytes savedFrame;
    bool binaryMode = false;
    Bytes binaryBuffer;
    size_t escSearchFrom = 0;  // binaryBuffer holds no ESC ESC that begins before this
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
    for (;;) {
        if (session.binaryMode) {
            if (!takeBinaryData(session, data)) {
                break;
            }
        } else {
            session.accumulator.insert(session.accumulator.end(), data.begin(), data.end());
        }
        // Bytes behind a 0x70 frame belong to its binary block.
        data = takeUnits(session);
        if (data.empty()) {
            break;
        }
    }
    return withinBounds(session);
}

bool Device::takeBinaryData(ClientSession& session, Bytes& data) {
    const std::optional<size_t> pair = findDleDigit(data.data(), data.size());
    if (pair) {
        const auto first = data.begin() + static_cast<std::ptrdiff_t>(*pair);
        session.accumulator.insert(session.accumulator.end(), first, first + 2);
        data.erase(first, first + 2);
    }
    session.binaryBuffer.insert(session.binaryBuffer.end(), data.begin(), data.end());
    if (pair) {
        // The pair goes out at once; an end marker in this read is found at the next read
        // that carries no pair.
        return true;
    }
    if (binaryBlockEnded(session)) {
        enqueueClientRequest(session.client, session.savedFrame.size(), session.savedFrame,
                             session.binaryBuffer);
        session.binaryBuffer.clear();
        session.escSearchFrom = 0;
        session.binaryMode = false;
    }
    return false;
}

bool Device::binaryBlockEnded(ClientSession& session) {
    Bytes& block = session.binaryBuffer;
    const auto from = block.begin() + static_cast<std::ptrdiff_t>(session.escSearchFrom);
    if (std::adjacent_find(from, block.end(), isEscEsc) != block.end()) {
        return true;
    }
    // The last byte may be the first ESC of a marker that the next read completes.
    session.escSearchFrom = block.empty() ? 0 : block.size() - 1;
    return false;
}

Bytes Device::takeUnits(ClientSession& session) {
    Bytes& accumulator = session.accumulator;
    while (!accumulator.empty()) {
        // Bytes in front of a unit that begin none are dropped.
        accumulator.erase(accumulator.begin(),
                          std::find_if(accumulator.begin(), accumulator.end(), startsUnit));
        const size_t length = frameLength(accumulator);
        if (length == 0) {
            break;  // incomplete (or empty): the rest comes with a later read
        }
        if (accumulator[0] != STX) {
            enqueueClientRequest(session.client, length, accumulator, {});
        } else if (takeClientFrame(session, length)) {
            Bytes rest;
            rest.swap(accumulator);
            return rest;
        }
    }
    return {};
}

bool Device::takeClientFrame(ClientSession& session, size_t length) {
    Bytes& accumulator = session.accumulator;
    const Bytes frame(accumulator.begin(), accumulator.begin() + static_cast<std::ptrdiff_t>(length));
    const std::optional<uint8_t> command = clientCommand(session, frame);
    // A complete frame is at least STX, ETX and 4 checksum bytes long.
    const uint8_t seq = frame[kClientSeqOffset];
    const auto drop = [&] {
        accumulator.erase(accumulator.begin(), accumulator.begin() + static_cast<std::ptrdiff_t>(length));
    };
    if (command == kBinaryBlockCommand) {
        session.client->send(localAnswer(seq, *command, kStatusOk, kCodeOk));
        session.savedFrame = frame;
        session.binaryMode = true;
        session.binaryBuffer.clear();
        session.escSearchFrom = 0;
        drop();
        return true;
    }
    if (command == kRefusedCommand) {
        answerLocally(session, localAnswer(seq, *command, kStatusFailed, kCodeBadCommand));
        drop();
        return false;
    }
    if (command && isCryptoCommand(*command) && !acquireCrypt(CryptOwner::Ecr, *command)) {
        answerLocally(session, localAnswer(seq, *command, kStatusFailed, kCodeCryptoBusy));
        drop();
        return false;
    }
    enqueueClientRequest(session.client, length, accumulator, {});
    return false;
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
    const std::string client = "] Клиент " + std::to_string(session.client->fd()) + " отключен: ";
    if (session.accumulator.size() > kAccumulatorLimit) {
        logWarn(client + "незавершённая посылка длиннее " + std::to_string(kAccumulatorLimit) + " байт");
        return false;
    }
    if (session.binaryMode && session.binaryBuffer.size() > kBinaryBlockLimit) {
        logWarn(client + "двоичный блок без ESC ESC длиннее " + std::to_string(kBinaryBlockLimit) + " байт");
        return false;
    }
    return true;
}

void Device::enqueueClientRequest(const std::shared_ptr<ClientConnection>& client, size_t length,
                                  Bytes& buffer, const Bytes& secondFrame) {
    length = std::min(length, buffer.size());
    const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(length);
    QueuedCommand item;
    item.source = QueuedCommand::kFromClient;
    item.socket = client->fd();
    item.client = client;
    item.frame.assign(buffer.begin(), end);
    item.hasSecondFrame = !secondFrame.empty();
    item.secondFrame = secondFrame;
    buffer.erase(buffer.begin(), end);
    enqueue(std::move(item));
}

std::optional<size_t> Device::findDleDigit(const uint8_t* buffer, size_t count) {
    const uint8_t* end = buffer + count;
    const uint8_t* pair = std::adjacent_find(buffer, end, isDleDigit);
    if (pair == end) {
        return std::nullopt;
    }
    return static_cast<size_t>(pair - buffer);
}

}  // namespace qarn
