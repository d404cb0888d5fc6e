// Crypto-module ownership: the device's side of CryptArbiter (crypt_arbiter.h), which decides
// who holds the register's crypto module and whose turn it is; here are the waits, the log lines
// and the callers' hooks. Everything under cryptMutex; waiters sleep on cryptCv, woken by every
// change that may end a hold or move the line, and by stop. Callers: proxy client threads
// (acquire as Ecr; their connections' gone handlers), the sender thread (release as Ecr from the
// exchange inspector; the takes of the commands it sends, skips or drops) and gRPC threads
// (acquire and give back as Gateway, GatewayCall).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "driver/device.h"
#include "frame/codecs.h"

namespace qarn {

namespace {

// An attempt waits at most kCryptWait for its turn, about 5 s, looking every kCryptCheckPeriod
// whether its caller has left.
constexpr std::chrono::milliseconds kCryptWait(5000);
constexpr std::chrono::milliseconds kCryptCheckPeriod(10);

}  // namespace

std::string Device::cryptOwnerName(CryptOwner owner) {
    switch (owner) {
        case CryptOwner::Ecr:
            return "ECR";
        case CryptOwner::Gateway:
            return "QARN";
        case CryptOwner::None:
            break;
    }
    return "Timeout";
}

bool Device::isCryptBusyFor(CryptOwner owner) {
    std::lock_guard<std::mutex> lock(cryptMutex);
    return crypt.busyFor(owner);
}

bool Device::acquireCrypt(CryptOwner owner, uint8_t command) {
    return acquireCrypt(owner, command, nullptr, 0, [] { return false; }) != 0;
}

uint64_t Device::acquireCrypt(CryptOwner owner, uint8_t command, const ClientConnection* client,
                              CryptArbiter::Call call, const std::function<bool()>& callerLeft) {
    const std::string side = cryptOwnerName(owner);
    logInfo("] try " + side + " set to [+] for " + byteToHex(command));
    const auto deadline = std::chrono::steady_clock::now() + kCryptWait;
    std::unique_lock<std::mutex> lock(cryptMutex);
    const CryptArbiter::Ticket ticket = crypt.ask(owner, client, call);
    while (true) {
        if (const CryptArbiter::Take take = crypt.tryTake(ticket)) {
            logInfo("]  " + side + " set to [+] [ OK ]");
            cryptChanged();  // a point-of-sale waiter behind it may join the hold now
            return take;
        }
        const auto now = std::chrono::steady_clock::now();
        if (stopping || now >= deadline) {
            crypt.withdraw(ticket);
            cryptChanged();  // the next in line may take the module now
            if (!stopping) {
                logError("]  " + side + " set to [+] [ FAIL ]");
            }
            return 0;
        }
        cryptCv.wait_until(lock, std::min(deadline, now + kCryptCheckPeriod));
        // Asked without the lock: a client found gone runs its gone handler, which takes it.
        lock.unlock();
        const bool left = callerLeft();
        lock.lock();
        if (left) {
            crypt.withdraw(ticket);
            cryptChanged();
            return 0;  // nobody is left to use the module or to hear the refusal
        }
    }
}

void Device::cryptChanged() {
    cryptCv.notify_all();
}

void Device::releaseCrypt(CryptOwner owner) {
    std::lock_guard<std::mutex> lock(cryptMutex);
    releaseCryptLocked(owner);
}

void Device::releaseCryptLocked(CryptOwner owner) {
    // The stored owner is tested, not whether the module is held: the side that released last may
    // release again.
    logRelease(owner, crypt.release(owner));
}

void Device::logRelease(CryptOwner owner, bool released) {
    const std::string side = cryptOwnerName(owner);
    logInfo("] try " + side + " set to [-] ");
    if (!released) {
        logError("]  " + side + " set to [-] [ FAIL ]");
        return;
    }
    logInfo("]  " + side + " set to [-] [ OK ]");
    cryptChanged();
}

bool Device::sendsTakenCommand(const QueuedCommand& item) {
    std::lock_guard<std::mutex> lock(cryptMutex);
    // Read under the lock: the gone handler ends the connection before it gives a dropped take
    // back, so either that give-back sees this command gone out, or this sees the client gone.
    if (!item.client->ended() || givesCryptBack(item)) {
        crypt.takeSent(item.cryptTake);
        return true;
    }
    if (crypt.takeGivenUp(item.cryptTake, true)) {
        logUnneededHoldGivenBack(item.socket);
    }
    return false;
}

void Device::giveBackUnsentTake(uint64_t take, int socket) {
    if (take == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(cryptMutex);
    if (crypt.takeGivenUp(take, true)) {
        logUnneededHoldGivenBack(socket);
    }
}

void Device::logUnneededHoldGivenBack(int socket) {
    logInfo("] Клиент " + std::to_string(socket) +
            " отключился, команда, занявшая криптомодуль, в ККТ не передана: криптомодуль возвращён");
    logInfo("]  " + cryptOwnerName(CryptOwner::Ecr) + " set to [-] [ OK ]");
    cryptChanged();
}

void Device::settleDroppedItem(const QueuedCommand& item) {
    if (item.cryptTake == 0 || !item.client) {
        return;
    }
    item.client->endIfPeerLeft();
    std::lock_guard<std::mutex> lock(cryptMutex);
    if (crypt.takeGivenUp(item.cryptTake, item.client->ended())) {
        logUnneededHoldGivenBack(item.socket);
    }
}

void Device::cryptClientLeft(const ClientConnection& client) {
    std::lock_guard<std::mutex> lock(cryptMutex);
    if (crypt.clientLeft(&client)) {
        logUnneededHoldGivenBack(client.fd());
    }
}

Device::GatewayCall::GatewayCall(std::shared_ptr<Device> register1) : registerDevice(std::move(register1)) {
    std::lock_guard<std::mutex> lock(registerDevice->cryptMutex);
    number = registerDevice->crypt.callBegins();
}

Device::GatewayCall::~GatewayCall() {
    Device& device = *registerDevice;
    std::lock_guard<std::mutex> lock(device.cryptMutex);
    if (device.crypt.callEnds(number)) {
        device.logRelease(CryptOwner::Gateway, true);  // the deferred give-back, done now
    }
}

bool Device::GatewayCall::acquire() {
    return registerDevice->acquireCrypt(CryptOwner::Gateway, 0, nullptr, number, [] { return false; }) != 0;
}

void Device::GatewayCall::giveBack() {
    Device& device = *registerDevice;
    std::lock_guard<std::mutex> lock(device.cryptMutex);
    const CryptArbiter::GiveBack outcome = device.crypt.gatewayGivesBack();
    switch (outcome.kind) {
        case CryptArbiter::GiveBack::Kind::AlreadyDeferred:
            return;  // the one deferred already gives the module back once the calls before it end
        case CryptArbiter::GiveBack::Kind::Deferred:
            device.logInfo(
                "] Возврат криптомодуля отложен до завершения запросов шифрования и расшифровки (выполняется "
                "ещё: " +
                std::to_string(outcome.othersRunning) +
                "), если до того его не займёт новый запрос шифрования");
            return;
        case CryptArbiter::GiveBack::Kind::Released:
        case CryptArbiter::GiveBack::Kind::NotOwner:
            device.logRelease(CryptOwner::Gateway, outcome.kind == CryptArbiter::GiveBack::Kind::Released);
            return;
    }
}

}  // namespace qarn
