// Crypto-module ownership: which side, the point-of-sale client (Ecr) or the gateway's own
// encrypt and decrypt requests (Gateway), holds the register's crypto module. A client thread's
// wait ends early when its client leaves meanwhile. Owns, under cryptMutex, cryptBusy and
// cryptOwner, the point-of-sale hold's bookkeeping (cryptTakes, cryptHoldFirstTake,
// cryptHoldOpenTakes, cryptHoldSent) and the gateway's running calls (gatewayCryptoCalls,
// gatewayGiveBackDeferred). Callers: proxy client threads (acquire as Ecr), the sender thread
// (release as Ecr from the exchange inspector; the takes of the commands it sends, skips or
// drops) and gRPC threads (acquire and give back as Gateway).
//
// Point-of-sale side. Every take is numbered; a hold begins with the take that finds the module
// free, and every later take of the same side joins it. A take is open from its acquire until its
// command goes to the register or is given up (dropped from the queue, skipped by the sender,
// never queued, dropped at a reconnection). When a take is given up because its client left, and
// then no take of the hold is open and no command of the hold has gone to the register, the
// module is given back, so that it does not stay with a side that will never release it. A hold
// whose command the register has seen stays until a releasing reply, as every other hold; and a
// take still open keeps it for the command that still waits, whoever's it is.
//
// Gateway side. A DecryptData gives the module back on every path that finds its register, also
// when it is refused or its caller gave up, which happens exactly while other calls run. An
// EncryptData that took the module before may still be waiting for its turn or have its chain
// queued: the give-back takes effect once every call of the gateway that ran when it came has
// ended, so that no gateway chain reaches the register inside the point-of-sale hold that follows.
// Calls that begin later do not put it off: overlapping calls would otherwise keep the module from
// the point-of-sale side for as long as they kept coming. An EncryptData that takes the module
// meanwhile cancels it: the gateway then holds the module from that EncryptData until the next
// DecryptData.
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

// An acquire that finds the module busy sleeps kCryptCheckPeriod after each check, kCryptChecks
// times at most, and then tests once more: about 5 s in all.
constexpr int kCryptChecks = 500;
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
    return cryptBusy && cryptOwner != owner;
}

bool Device::acquireCrypt(CryptOwner owner, uint8_t command) {
    return acquireCrypt(owner, command, [] { return false; }) != 0;
}

uint64_t Device::acquireCrypt(CryptOwner owner, uint8_t command, const std::function<bool()>& callerLeft) {
    const std::string side = cryptOwnerName(owner);
    logInfo("] try " + side + " set to [+] for " + byteToHex(command));

    int sleeps = 0;
    while (true) {
        // The lock is not held while sleeping, so the holder can release meanwhile.
        if (sleeps < kCryptChecks && isCryptBusyFor(owner)) {
            // Paced on pauseCv so that stop ends the wait of a client thread at once.
            std::unique_lock<std::mutex> pause(pauseMutex);
            if (pauseCv.wait_for(pause, kCryptCheckPeriod, [this] { return stopping.load(); })) {
                return 0;
            }
            pause.unlock();
            if (callerLeft()) {
                return 0;  // nobody is left to use the module or to hear the refusal
            }
            ++sleeps;
            continue;
        }
        // Test and take under one hold, so two racing sides cannot both take the module.
        std::lock_guard<std::mutex> lock(cryptMutex);
        if (!cryptBusy || cryptOwner == owner) {
            const uint64_t take = ++cryptTakes;
            if (!cryptBusy) {  // a new hold begins
                cryptHoldFirstTake = take;
                cryptHoldOpenTakes = 0;
                cryptHoldSent = false;
            }
            if (owner == CryptOwner::Ecr) {
                ++cryptHoldOpenTakes;
            } else {
                gatewayGiveBackDeferred = false;
            }
            cryptBusy = true;
            cryptOwner = owner;
            logInfo("]  " + side + " set to [+] [ OK ]");
            return take;
        }
        if (sleeps == kCryptChecks) {
            logError("]  " + side + " set to [+] [ FAIL ]");
            return 0;
        }
        // The other side took the free module between the check and this hold: the loser of
        // such a race waits like any other caller instead of failing at once.
    }
}

void Device::releaseCrypt(CryptOwner owner) {
    std::lock_guard<std::mutex> lock(cryptMutex);
    releaseCryptLocked(owner);
}

void Device::releaseCryptLocked(CryptOwner owner) {
    const std::string side = cryptOwnerName(owner);
    logInfo("] try " + side + " set to [-] ");
    // The stored owner is tested, not cryptBusy: the side that released last may release again.
    if (cryptOwner != owner) {
        logError("]  " + side + " set to [-] [ FAIL ]");
        return;
    }
    cryptBusy = false;
    if (owner == CryptOwner::Gateway) {
        gatewayGiveBackDeferred = false;
    }
    logInfo("]  " + side + " set to [-] [ OK ]");
}

bool Device::sendsTakenCommand(const QueuedCommand& item) {
    std::lock_guard<std::mutex> lock(cryptMutex);
    // Read under the lock: the gone handler ends the connection before it gives a dropped take
    // back, so either that give-back sees this command gone out, or this sees the client gone.
    if (!item.client->ended() || givesCryptBack(item)) {
        if (cryptBusy && cryptOwner == CryptOwner::Ecr) {
            // Also for a take of an earlier hold: the register has seen a command of this one.
            cryptHoldSent = true;
            if (item.cryptTake >= cryptHoldFirstTake) {
                --cryptHoldOpenTakes;
            }
        }
        return true;
    }
    giveBackUnsentTakeLocked(item.cryptTake, item.socket, true);
    return false;
}

void Device::giveBackUnsentTake(uint64_t take, int socket) {
    if (take == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(cryptMutex);
    giveBackUnsentTakeLocked(take, socket, true);
}

void Device::giveBackUnsentTakeLocked(uint64_t take, int socket, bool clientLeft) {
    if (take == 0 || !cryptBusy || cryptOwner != CryptOwner::Ecr || take < cryptHoldFirstTake) {
        return;  // the hold it was taken for has ended
    }
    --cryptHoldOpenTakes;
    if (!clientLeft || cryptHoldOpenTakes != 0 || cryptHoldSent) {
        return;  // another take's command still waits, or the register has seen one of the hold
    }
    cryptBusy = false;
    logInfo("] Клиент " + std::to_string(socket) +
            " отключился, команда, занявшая криптомодуль, в ККТ не передана: криптомодуль возвращён");
    logInfo("]  " + cryptOwnerName(CryptOwner::Ecr) + " set to [-] [ OK ]");
}

void Device::settleDroppedItem(const QueuedCommand& item) {
    if (item.cryptTake == 0 || !item.client) {
        return;
    }
    item.client->endIfPeerLeft();
    std::lock_guard<std::mutex> lock(cryptMutex);
    giveBackUnsentTakeLocked(item.cryptTake, item.socket, item.client->ended());
}

Device::GatewayCall::GatewayCall(std::shared_ptr<Device> register1)
    : registerDevice(std::move(register1)), number(registerDevice->gatewayCallBegins()) {}

Device::GatewayCall::~GatewayCall() {
    registerDevice->gatewayCallEnds(number);
}

void Device::GatewayCall::giveBack() {
    registerDevice->gatewayCallGivesBack();
}

uint64_t Device::gatewayCallBegins() {
    std::lock_guard<std::mutex> lock(cryptMutex);
    ++gatewayCryptoCalls;
    return ++gatewayCallsBegun;
}

void Device::gatewayCallEnds(uint64_t number) {
    std::lock_guard<std::mutex> lock(cryptMutex);
    --gatewayCryptoCalls;
    if (gatewayGiveBackDeferred && number <= gatewayGiveBackAfter && --gatewayGiveBackAwaits == 0) {
        releaseCryptLocked(CryptOwner::Gateway);
    }
}

void Device::gatewayCallGivesBack() {
    std::lock_guard<std::mutex> lock(cryptMutex);
    if (gatewayGiveBackDeferred) {
        return;  // the one deferred already gives the module back once the calls before it end
    }
    // The caller is one of the running calls: another one runs when more than one is counted.
    if (gatewayCryptoCalls > 1 && cryptBusy && cryptOwner == CryptOwner::Gateway) {
        gatewayGiveBackDeferred = true;
        gatewayGiveBackAfter = gatewayCallsBegun;
        gatewayGiveBackAwaits = gatewayCryptoCalls;  // the caller's own end counts too
        logInfo(
            "] Возврат криптомодуля отложен до завершения запросов шифрования и расшифровки (выполняется "
            "ещё: " +
            std::to_string(gatewayCryptoCalls - 1) + "), если до того его не займёт новый запрос шифрования");
        return;
    }
    releaseCryptLocked(CryptOwner::Gateway);
}

}  // namespace qarn
