// Crypto-module ownership: which side, the point-of-sale client (Ecr) or the gateway's own
// encrypt and decrypt requests (Gateway), holds the register's crypto module. A client thread's
// wait ends early when its client leaves meanwhile. Owns cryptBusy, cryptOwner, cryptTakes and
// cryptHoldSent under cryptMutex. Callers: proxy client threads (acquire as Ecr), the sender
// thread's exchange inspector (release as Ecr) and gRPC threads (acquire and release as Gateway).
//
// A point-of-sale take whose command never reaches the register (its client left first: the
// command was dropped from the queue, skipped by the sender, or never queued) is given back, so
// that the module does not stay with a side that will never release it. Only while that take is
// the last one and no command of the point-of-sale side's hold has gone to the register: a hold
// whose command the register has seen stays until a releasing reply, as every other hold.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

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
            if (!cryptBusy || cryptOwner != owner) {
                cryptHoldSent = false;  // a new hold begins
            }
            cryptBusy = true;
            cryptOwner = owner;
            logInfo("]  " + side + " set to [+] [ OK ]");
            return ++cryptTakes;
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
    const std::string side = cryptOwnerName(owner);
    logInfo("] try " + side + " set to [-] ");

    // The stored owner is tested, not cryptBusy: the side that released last may release again.
    std::lock_guard<std::mutex> lock(cryptMutex);
    if (cryptOwner != owner) {
        logError("]  " + side + " set to [-] [ FAIL ]");
        return;
    }
    cryptBusy = false;
    logInfo("]  " + side + " set to [-] [ OK ]");
}

bool Device::sendsTakenCommand(const QueuedCommand& item) {
    std::lock_guard<std::mutex> lock(cryptMutex);
    // Read under the lock: the gone handler ends the connection before it gives a dropped take
    // back, so either that give-back sees this command gone out, or this sees the client gone.
    if (!item.client->ended() || givesCryptBack(item)) {
        if (cryptBusy && cryptOwner == CryptOwner::Ecr) {
            cryptHoldSent = true;
        }
        return true;
    }
    giveBackUnsentTakeLocked(item.cryptTake, item.socket);
    return false;
}

void Device::giveBackUnsentTake(uint64_t take, int socket) {
    if (take == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(cryptMutex);
    giveBackUnsentTakeLocked(take, socket);
}

void Device::giveBackUnsentTakeLocked(uint64_t take, int socket) {
    if (!cryptBusy || cryptOwner != CryptOwner::Ecr || take != cryptTakes || cryptHoldSent) {
        return;  // taken again since, by either side, or the register has seen a command of the hold
    }
    cryptBusy = false;
    logInfo("] Клиент " + std::to_string(socket) +
            " отключился, команда, занявшая криптомодуль, в ККТ не передана: криптомодуль возвращён");
    logInfo("]  " + cryptOwnerName(CryptOwner::Ecr) + " set to [-] [ OK ]");
}

}  // namespace qarn
