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
// Connections: at most kClientsPerDevice per device and clientsInTotalLimit() over all devices,
// so that the register links and gRPC always keep descriptors; one more is accepted and closed at
// once. One peer address holds at most half of each bound (peer_address.h), so that a peer that
// keeps many connections open cannot keep the other clients out. A client thread that ends wakes the accept
// thread (clientsDoneFd), which joins it and removes its entry at once.
//
// A client's NAK never reaches the register: the register would repeat its own last reply, which
// may have answered another client or the gateway's crypto chain. The sender answers it in its
// turn, behind the client's earlier units, from the client's own last reply (answerClientNak).
// A NAK behind a NAK of the same client still waiting in the queue is dropped: it would only
// repeat the same reply.
// A client that has gone (its thread read the end of the connection, a reply to it could not be
// written, or its socket showed the end of the connection while its thread was parked or before
// the sender sent one of its units) loses its units still queued (dropClientItems, once, through
// the connection's gone handler), and the sender skips a unit of it already taken off the queue:
// it keeps the register busy no longer. Its units that give the crypto module back (0x11, 0x12,
// 0x22, 0x23) are the exception: they still go out, their replies discarded, so that the
// exchange inspector gives the module back as after any other client's; without them the
// point-of-sale side would keep the module until a reconnection, and every EncryptData would
// wait its 5 s and fail. For the same reason a gated command that took the module and is dropped,
// skipped or never queued gives that take up (giveBackUnsentTake, device_crypt.cpp): the module
// goes back once no other take of the point-of-sale side's hold waits and none has gone out.
//
// The clients of one register take turns with each other, with the gateway's own requests and
// with its crypto chains (RequestQueue), except while the register's start-up requests wait,
// which go first: each connection's units go out in the order received.
//
// Local answers are reply frames with the client's sequence byte (byte 5 of its frame):
//   STX seq <command> FS "88" FS <status> FS <code> FS "161212121A" FS ETX <checksum>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "driver/device.h"
#include "frame/accept_retry.h"
#include "frame/error_text.h"
#include "frame/logger.h"
#include "frame/peer_address.h"
#include "frame/tcp_options.h"

namespace qarn {

namespace {

constexpr int kListenBacklog = 10;
constexpr size_t kReadSize = 4096;
constexpr size_t kAccumulatorLimit = 64 * 1024;
// What the clients of a register may have waiting in the queue: units and bytes of one
// connection, and bytes of all its connections together (each unit may carry a binary block of
// up to kBinaryBlockLimit). A client that sends faster than its register answers is read no
// further until the sender has taken some of them: the queue stays bounded, and TCP holds the
// client back. A connection with nothing waiting may always queue one unit, so the largest
// genuine unit always goes through.
constexpr size_t kQueuedUnitsPerClient = 64;
constexpr size_t kQueuedBytesPerClient = 4 * 1024 * 1024;
constexpr size_t kQueuedBytesOfAllClients = 64 * 1024 * 1024;
constexpr RequestQueue::Room kClientRoom{kQueuedUnitsPerClient, kQueuedBytesPerClient,
                                         kQueuedBytesOfAllClients};
// A client thread that does not read its socket (parked at that bound, or waiting for the crypto
// module) looks this often whether its client has left.
constexpr std::chrono::milliseconds kPeerCheckPeriod{20};
constexpr size_t kBinaryBlockLimit = 1024 * 1024;
// Without its wake-up descriptor the accept thread looks for finished client threads this often.
constexpr int kReapIntervalMs = 1000;
// Point-of-sale connections served at once by one device, and by all devices together at most
// kClientsInTotalCap and never more than half the descriptor limit: the other half stays for the
// register links, gRPC and the log.
constexpr size_t kClientsPerDevice = 128;
constexpr size_t kClientsInTotalCap = 1024;
constexpr rlim_t kDescriptorShareForClients = 2;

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

bool isNak(const Bytes& unit) {
    return unit.size() == 1 && unit[0] == NAK;
}

// Field 0 of a client frame as a hexadecimal byte; none when the frame has no fields. Throws
// std::invalid_argument when field 0 is not hexadecimal text.
std::optional<uint8_t> commandOf(const Bytes& frame) {
    const std::vector<FrameField> fields = parseFields(frame);
    if (fields.empty()) {
        return std::nullopt;
    }
    return fields[0].toU8();
}

size_t clientsInTotalLimit() {
    return descriptorShare(kDescriptorShareForClients, kClientsInTotalCap);
}

// Entries of client threads of every device, each counted from its creation to its removal, in
// all and by peer address.
struct ClientsOfAllDevices {
    std::mutex mutex;
    size_t open = 0;   // mutex
    PeerCounts peers;  // mutex
};

ClientsOfAllDevices& clientsOfAllDevices() {
    static ClientsOfAllDevices clients;
    return clients;
}

enum class ClientSlot { Taken, AtBound, AtPeerShare };

// Counts one more connection of `peer` over all devices; nothing counted at the bound or at the
// peer's share of it.
ClientSlot takeClientSlot(const std::string& peer) {
    const size_t limit = clientsInTotalLimit();
    ClientsOfAllDevices& all = clientsOfAllDevices();
    std::lock_guard<std::mutex> lock(all.mutex);
    if (all.open >= limit) {
        return ClientSlot::AtBound;
    }
    if (!all.peers.take(peer, peerShare(limit))) {
        return ClientSlot::AtPeerShare;
    }
    ++all.open;
    return ClientSlot::Taken;
}

void releaseClientSlot(const std::string& peer) {
    ClientsOfAllDevices& all = clientsOfAllDevices();
    std::lock_guard<std::mutex> lock(all.mutex);
    all.peers.release(peer);
    --all.open;
}

Bytes localAnswer(uint8_t seq, uint8_t command, const char* status, const char* code) {
    return buildReplyFrame(seq, byteToHex(command), {kAnswerField1, status, code, kAnswerField4});
}

// A listening IPv4 socket on every local address, non-blocking (the accept thread waits in poll),
// or -1 with errno of the step that failed.
int openListenSocket(uint16_t port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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
        const int error = errno;
        ::close(socket);
        errno = error;
        return -1;
    }
    return socket;
}

}  // namespace

struct Device::ClientSession {
    explicit ClientSession(std::shared_ptr<ClientConnection> connection) : client(std::move(connection)) {}

    std::shared_ptr<ClientConnection> client;
    ClientStream stream;
    // The take of the crypto module by the frame just handed on, for the item that carries it.
    uint64_t cryptTake = 0;
};

// Opened by start on its own thread, device after device in the order of config.xml, before the
// gRPC server: whichever of two devices with one listenPort comes first keeps it, on every start.
void Device::openProxyPort() {
    if (listenPort == 0) {
        logInfo("] Порт для кассовой программы не открыт: listenPort не задан");
        return;
    }
    const int listening = openListenSocket(listenPort);
    if (listening < 0) {
        // The device works on without its proxy port.
        logError("] Не удалось открыть порт для кассовой программы " + std::to_string(listenPort) + ": " +
                 systemErrorText(errno));
        return;
    }
    // Written before any client thread starts; closed by stop once every client thread is joined.
    clientsDoneFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listenSocket = listening;
}

void Device::proxyAcceptLoop() {
    // Stored before this thread started: stop shuts it down, which wakes the poll below, and
    // closes it after joining this thread.
    const int listening = listenSocket;
    if (listening < 0) {
        return;
    }
    while (running) {
        waitForClientOrFinish(listening);
        {
            std::lock_guard<std::mutex> lock(clientsMutex);
            reapFinishedClients();
        }
        if (running) {
            acceptClient(listening);
        }
    }
}

void Device::waitForClientOrFinish(int listening) {
    std::array<pollfd, 2> watched{pollfd{listening, POLLIN, 0}, pollfd{clientsDoneFd, POLLIN, 0}};
    const bool canBeWoken = clientsDoneFd >= 0;
    ::poll(watched.data(), canBeWoken ? 2 : 1, canBeWoken ? -1 : kReapIntervalMs);
    if (canBeWoken && (watched[1].revents & POLLIN) != 0) {
        uint64_t finished = 0;
        [[maybe_unused]] const ssize_t taken = ::read(clientsDoneFd, &finished, sizeof finished);
    }
}

void Device::acceptClient(int listening) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    const int socket = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (socket >= 0) {
        // A client that vanishes without closing gives its slot back within about a minute.
        probeIdlePeer(socket);
        limitUnacknowledgedData(socket);
        startClient(socket, addressText(peer));
        return;
    }
    if (isResourceShortage(errno)) {
        if (const std::optional<size_t> times = descriptorShortage.occurrence()) {
            logWarn("] Не хватает дескрипторов или памяти: приём клиентов отложен (раз: " +
                    std::to_string(*times) + ")");
        }
        pauseWhileRunning(kAcceptRetryPause);
    }
}

void Device::startClient(int socket, const std::string& peer) {
    std::lock_guard<std::mutex> lock(clientsMutex);
    reapFinishedClients();
    const size_t ofPeer =
        static_cast<size_t>(std::count_if(clientThreads.begin(), clientThreads.end(),
                                          [&](const auto& client) { return client.second.peer == peer; }));
    ClientSlot slot = ClientSlot::AtBound;
    if (clientThreads.size() < kClientsPerDevice) {
        slot = ofPeer < peerShare(kClientsPerDevice) ? takeClientSlot(peer) : ClientSlot::AtPeerShare;
    }
    if (slot != ClientSlot::Taken) {
        ::close(socket);
        logRefusedClient(slot == ClientSlot::AtPeerShare, peer);
        return;
    }
    auto client =
        std::make_shared<ClientConnection>(socket, [this](ClientConnection& gone) { dropClientItems(gone); });
    ClientEntry& entry = clientThreads[socket];
    entry.connection = client;
    entry.peer = peer;
    try {
        entry.thread = std::thread(&Device::handleClient, this, client);
    } catch (const std::system_error& e) {
        clientThreads.erase(socket);
        releaseClientSlot(peer);
        logError("] Не удалось запустить поток клиента " + std::to_string(socket) + ": " + e.what());
    }
}

void Device::logRefusedClient(bool atPeerShare, const std::string& peer) {
    if (!atPeerShare) {
        if (const std::optional<size_t> times = refusedClients.occurrence()) {
            logWarn("] Подключение клиента отклонено: предел подключений " +
                    std::to_string(kClientsPerDevice) + " на ККТ, " + std::to_string(clientsInTotalLimit()) +
                    " всего (отклонено: " + std::to_string(*times) + ")");
        }
    } else if (const std::optional<size_t> times = refusedPeerClients.occurrence()) {
        logWarn("] Подключение клиента с адреса " + peer + " отклонено: доля подключений одного адреса " +
                std::to_string(peerShare(kClientsPerDevice)) + " на ККТ, " +
                std::to_string(peerShare(clientsInTotalLimit())) +
                " всего (отклонено: " + std::to_string(*times) + ")");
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
        releaseClientSlot(it->second.peer);
        it = clientThreads.erase(it);
    }
}

void Device::stopClients() {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        for (auto& [socket, entry] : clientThreads) {
            if (entry.connection) {
                entry.connection->shutdown();
            }
        }
        for (auto& [socket, entry] : clientThreads) {
            threads.push_back(std::move(entry.thread));
            releaseClientSlot(entry.peer);
        }
        clientThreads.clear();
    }
    // Joined without the lock: a client thread takes it as it ends.
    for (std::thread& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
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
    client->close();  // drops the client's units still queued
    {
        std::lock_guard<std::mutex> lock(clientsMutex);
        const auto it = clientThreads.find(client->fd());
        // Absent when stop has taken the entries out already.
        if (it != clientThreads.end() && it->second.connection == client) {
            it->second.connection.reset();
            it->second.finished = true;
        }
    }
    // The accept thread joins this thread and removes its entry at once.
    const uint64_t one = 1;
    if (clientsDoneFd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(clientsDoneFd, &one, sizeof one);
    }
}

bool Device::takeClientBytes(ClientSession& session, Bytes data) {
    session.stream.take(
        std::move(data), [&](const Bytes& frame) { return takeClientFrame(session, frame); },
        [&](Bytes unit, Bytes secondFrame) {
            enqueueClientRequest(session.client, unit.size(), unit, std::move(secondFrame),
                                 std::exchange(session.cryptTake, 0));
        });
    return withinBounds(session);
}

ClientFrameAction Device::takeClientFrame(ClientSession& session, const Bytes& frame) {
    if (session.client->ended()) {
        return ClientFrameAction::Answered;  // the client has gone: its bytes are not taken
    }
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
    if (command && isCryptoCommand(*command)) {
        session.cryptTake = acquireCrypt(CryptOwner::Ecr, *command, session.client.get(), 0,
                                         [&] { return session.client->endIfPeerLeft(); });
        if (session.cryptTake == 0) {
            if (!session.client->ended()) {
                answerLocally(session, localAnswer(seq, *command, kStatusFailed, kCodeCryptoBusy));
            }
            return ClientFrameAction::Answered;
        }
    }
    return ClientFrameAction::Forward;
}

std::optional<uint8_t> Device::clientCommand(const ClientSession& session, const Bytes& frame) const {
    try {
        return commandOf(frame);  // none without an FS before ETX: forwarded, the register answers it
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
                                  Bytes& buffer, Bytes secondFrame, uint64_t cryptTake) {
    length = std::min(length, buffer.size());
    const auto end = buffer.begin() + static_cast<std::ptrdiff_t>(length);
    QueuedCommand item;
    item.source = QueuedCommand::kFromClient;
    item.socket = client->fd();
    item.client = client;
    item.frame.assign(buffer.begin(), end);
    item.hasSecondFrame = !secondFrame.empty();
    item.secondFrame = std::move(secondFrame);
    item.cryptTake = cryptTake;
    buffer.erase(buffer.begin(), end);
    if (isNak(item.frame) &&
        requests.backMatches(client.get(), [](const QueuedCommand& last) { return isNak(last.frame); })) {
        return;  // the NAK waiting right before it gives the same repeat: a flood costs nothing
    }
    // Tested and queued under one hold of the queue's lock: once dropClientItems has run for a
    // client that has gone, nothing of it is queued any more.
    if (!requests.pushWithin(
            std::move(item), kClientRoom, kPeerCheckPeriod, [&] { return !running || client->ended(); },
            [&] { client->endIfPeerLeft(); })) {
        giveBackUnsentTake(cryptTake, client->fd());
    }
}

void Device::dropClientItems(ClientConnection& client) {
    // Released outside the queue's lock.
    const RequestQueue::Dropped dropped = requests.dropSource(&client, givesCryptBack);
    for (const QueuedCommand& item : dropped.items) {
        giveBackUnsentTake(item.cryptTake, client.fd());
    }
    if (!dropped.items.empty()) {
        logWarn("] Клиент " + std::to_string(client.fd()) +
                " отключился, ответ не доставлен: снято запросов из очереди: " +
                std::to_string(dropped.items.size()));
    }
    if (dropped.kept != 0) {
        logInfo("] Клиент " + std::to_string(client.fd()) +
                " отключился: команды, возвращающие криптомодуль, всё же будут переданы в ККТ: " +
                std::to_string(dropped.kept));
    }
    // A hold the client took in whose commands were all given up before (dropped at a
    // reconnection while it was still there) has nobody left to end it.
    cryptClientLeft(client);
}

bool Device::givesCryptBack(const QueuedCommand& item) {
    if (item.source != QueuedCommand::kFromClient || item.frame.empty() || item.frame[0] != STX) {
        return false;
    }
    try {
        const std::optional<uint8_t> command = commandOf(item.frame);
        return command && releasesCryptOnSuccess(*command);
    } catch (const std::invalid_argument&) {
        return false;  // no command: the inspector releases nothing after it either
    }
}

bool Device::stillWanted(const QueuedCommand& item) {
    if (!item.client) {
        return item.chain == 0 || chainRequestWanted(item);
    }
    const bool left = item.client->endIfPeerLeft();
    if (item.cryptTake != 0) {
        return sendsTakenCommand(item);  // decides under cryptMutex, against a give-back of the drop
    }
    return !left || givesCryptBack(item);
}

bool Device::answerClientNak(const QueuedCommand& item) {
    if (item.source != QueuedCommand::kFromClient || !item.client || !isNak(item.frame)) {
        return false;
    }
    item.client->resendLastReply();
    return true;
}

}  // namespace qarn
