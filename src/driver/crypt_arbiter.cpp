/*
 * Keeps the hold of the crypto module, the line of waiting attempts and the count of gateway calls
 * as plain fields, and turns each call into an outcome the caller acts on. An attempt joins the
 * line with ask and polls tryTake, which asks mayTake whether its turn has come; a take that finds
 * the module free starts a new point-of-sale hold. Each point-of-sale take is then closed by
 * takeSent or takeGivenUp, and takeGivenUp or clientLeft may end the hold through
 * giveBackUnneededHold. Gateway calls are bracketed by callBegins and callEnds; gatewayGivesBack
 * either releases at once or arms the deferred give-back that a later callEnds completes.
 */
#include "driver/crypt_arbiter.h"

#include <algorithm>

namespace qarn {

CryptArbiter::Ticket CryptArbiter::ask(CryptOwner side, Client client, Call call) {
    // Tickets are preincremented, so the first is 1 and the line stays in the order asked.
    line.push_back(Waiter{++lastTicket, side, client, call});
    return lastTicket;
}

std::list<CryptArbiter::Waiter>::iterator CryptArbiter::find(Ticket ticket) {
    return std::find_if(line.begin(), line.end(), [ticket](const Waiter& w) { return w.ticket == ticket; });
}

bool CryptArbiter::ecrWaitsBefore(std::list<Waiter>::const_iterator waiter) const {
    return std::any_of(line.cbegin(), waiter, [](const Waiter& w) { return w.side == CryptOwner::Ecr; });
}

bool CryptArbiter::mayTake(std::list<Waiter>::const_iterator waiter) const {
    if (!held) {
        // A free module goes only to the front of the line, so a waiter of the other side that
        // asked earlier wins over a later retake.
        return waiter == line.cbegin();
    }
    if (storedOwner != waiter->side) {
        return false;
    }
    if (waiter->side == CryptOwner::Ecr || !deferred) {
        return true;
    }
    // Call 0 is a take outside any call and is never awaited; with deferredAfter 5, call 5 takes
    // at once, while call 7 waits behind any earlier point-of-sale attempt.
    const bool awaited = waiter->call != 0 && waiter->call <= deferredAfter;
    return awaited || !ecrWaitsBefore(waiter);
}

CryptArbiter::Take CryptArbiter::tryTake(Ticket ticket) {
    const auto waiter = find(ticket);
    if (waiter == line.end() || !mayTake(waiter)) {
        return 0;
    }
    const Take take = ++lastTake;
    if (!held) {
        // A new hold resets its bookkeeping and cancels any deferral left from the gateway's hold.
        holdFirstTake = take;
        openTakes = 0;
        holdSent = false;
        holdClients.clear();
        deferred = false;
    }
    if (waiter->side == CryptOwner::Ecr) {
        if (waiter->client == nullptr) {
            // A take without a client has no later takeSent, so it counts as sent at once.
            holdSent = true;
        } else {
            ++openTakes;
            if (std::find(holdClients.begin(), holdClients.end(), waiter->client) == holdClients.end()) {
                holdClients.push_back(waiter->client);
            }
        }
    } else if (deferred && !ecrWaitsBefore(waiter)) {
        deferred = false;  // the gateway holds the module again until the next DecryptData
    }
    held = true;
    storedOwner = waiter->side;
    line.erase(waiter);
    return take;
}

void CryptArbiter::withdraw(Ticket ticket) {
    const auto waiter = find(ticket);
    if (waiter != line.end()) {
        line.erase(waiter);
    }
}

// The held flag is not checked: the stored owner's release succeeds on a free module too.
bool CryptArbiter::release(CryptOwner side) {
    if (storedOwner != side) {
        return false;
    }
    held = false;
    deferred = false;
    return true;
}

void CryptArbiter::takeSent(Take take) {
    if (!held || storedOwner != CryptOwner::Ecr) {
        return;
    }
    // Also for a take of an earlier hold: the register has seen a command of this one.
    holdSent = true;
    // Takes numbered before holdFirstTake belong to a hold that has ended and leave openTakes
    // alone.
    if (take >= holdFirstTake && openTakes != 0) {
        --openTakes;
    }
}

bool CryptArbiter::takeGivenUp(Take take, bool clientLeft) {
    if (take == 0 || !held || storedOwner != CryptOwner::Ecr || take < holdFirstTake) {
        return false;  // the hold it was taken for has ended
    }
    if (openTakes != 0) {
        --openTakes;
    }
    return clientLeft && giveBackUnneededHold();
}

bool CryptArbiter::clientLeft(Client client) {
    const auto member = std::find(holdClients.begin(), holdClients.end(), client);
    if (member == holdClients.end()) {
        return false;
    }
    holdClients.erase(member);
    return held && storedOwner == CryptOwner::Ecr && giveBackUnneededHold();
}

bool CryptArbiter::giveBackUnneededHold() {
    if (openTakes != 0 || holdSent) {
        return false;  // a command of the hold still waits, or the register has seen one
    }
    held = false;
    return true;
}

CryptArbiter::Call CryptArbiter::callBegins() {
    ++runningCalls;
    return ++lastCall;
}

bool CryptArbiter::callEnds(Call call) {
    if (runningCalls != 0) {
        --runningCalls;
    }
    // Only calls numbered up to deferredAfter count down; with deferredAwaits 3, the third such
    // end releases the module.
    if (!deferred || call > deferredAfter || --deferredAwaits != 0) {
        return false;
    }
    return release(CryptOwner::Gateway);
}

CryptArbiter::GiveBack CryptArbiter::gatewayGivesBack() {
    if (deferred) {
        return {GiveBack::Kind::AlreadyDeferred};
    }
    // The caller is one of the running calls: another one runs when more than one is counted.
    if (runningCalls > 1 && held && storedOwner == CryptOwner::Gateway) {
        deferred = true;
        deferredAfter = lastCall;
        deferredAwaits = runningCalls;  // the caller's own end counts too
        return {GiveBack::Kind::Deferred, runningCalls - 1};
    }
    // With no other call running, the give-back is an immediate release(Gateway).
    return {release(CryptOwner::Gateway) ? GiveBack::Kind::Released : GiveBack::Kind::NotOwner};
}

}  // namespace qarn
