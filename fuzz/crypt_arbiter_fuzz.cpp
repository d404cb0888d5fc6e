// CryptArbiter on arbitrary series of attempts, takes, give-backs, commands sent or given up,
// departures of connections and gateway calls, from three point-of-sale connections and the
// gateway's calls. Input: one byte per operation, the low 4 bits the operation, the rest its
// argument. After every operation every waiter tries to take the module in line order, as the
// device's waiters do when they are woken.
//
// Invariants, against a model of who holds the module and what each hold still needs:
// - never two holders: a hold begins only while the other side holds nothing;
// - no gateway chain inside a point-of-sale hold: one begins only while no gateway call that took
//   the module still runs without having given it back;
// - turns: a take passes over an attempt of the other side that asked before it only by joining
//   its own side's hold (for the gateway: a hold with no give-back deferred, or one the taking
//   call is awaited by);
// - a waiter of either side is served once the other's hold ends: after the wake nobody waits
//   while the module is free;
// - nothing held when no holder is left: no point-of-sale hold whose connections have all gone
//   with no take open and none sent, and no deferred give-back whose awaited calls have all ended.
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include "driver/crypt_arbiter.h"
#include "fuzz/fuzz_support.h"

namespace {

using qarn::CryptArbiter;
using qarn::CryptOwner;
using qarn::fuzz::check;

constexpr size_t kClients = 3;

struct Waiter {
    CryptArbiter::Ticket ticket;
    CryptOwner side;
    size_t client;  // kClients: none
    size_t call;    // index into calls; SIZE_MAX: none
};

struct Take {
    CryptArbiter::Take number;
    size_t client;
    bool open;
};

struct Call {
    CryptArbiter::Call number;
    bool running = true;
    bool waiting = false;  // its attempt is in line
    bool took = false;     // its chain may go out
    bool gaveBack = false;
};

struct Model {
    CryptArbiter arbiter;
    std::list<Waiter> line;
    std::vector<Call> calls;
    std::vector<Take> takes;  // point-of-sale takes of the current hold
    // Connections: a departure replaces the connection with a new one; the old ones stay alive, so
    // no two connections ever share an address.
    std::array<std::unique_ptr<char>, kClients> clients;
    std::vector<std::unique_ptr<char>> departed;
    std::set<size_t> holdClients;  // connections with a take in the current hold, still there
    bool holdHadClients = false;   // the current hold has had a connection's take
    bool holdSent = false;
    std::set<size_t> awaited;  // calls the deferred give-back waits for

    Model() {
        for (auto& client : clients) client = std::make_unique<char>();
    }

    const void* clientKey(size_t client) const { return client < kClients ? clients[client].get() : nullptr; }

    bool gatewayChainMayGo() const {
        for (const Call& call : calls) {
            if (call.running && call.took && !call.gaveBack) return true;
        }
        return false;
    }

    void ask(CryptOwner side, size_t client, size_t call) {
        const CryptArbiter::Call number = call == SIZE_MAX ? 0 : calls[call].number;
        line.push_back({arbiter.ask(side, clientKey(client), number), side, client, call});
        if (call != SIZE_MAX) calls[call].waiting = true;
    }

    // Every waiter tries once, in line order.
    void wake() {
        for (auto it = line.begin(); it != line.end();) {
            const bool wasHeld = arbiter.busy();
            const CryptOwner wasOwner = arbiter.owner();
            const bool wasDeferred = arbiter.giveBackDeferred();
            const CryptArbiter::Take take = arbiter.tryTake(it->ticket);
            if (take == 0) {
                ++it;
                continue;
            }
            bool otherAskedBefore = false;
            for (auto before = line.begin(); before != it; ++before) {
                otherAskedBefore = otherAskedBefore || before->side != it->side;
            }
            const bool joins = wasHeld && wasOwner == it->side;
            if (!wasHeld) {
                check(it->side == CryptOwner::Gateway || !gatewayChainMayGo());
                newHold();
            }
            if (otherAskedBefore) {
                const bool awaitedCall = it->call != SIZE_MAX && awaited.count(it->call) != 0;
                check(joins && (it->side == CryptOwner::Ecr || !wasDeferred || awaitedCall));
            }
            if (it->side == CryptOwner::Ecr) {
                if (it->client < kClients) {
                    takes.push_back({take, it->client, true});
                    holdClients.insert(it->client);
                    holdHadClients = true;
                } else {
                    holdSent = true;
                }
            } else {
                if (it->call != SIZE_MAX) {
                    calls[it->call].took = true;
                    calls[it->call].waiting = false;
                }
                if (wasDeferred && !arbiter.giveBackDeferred()) awaited.clear();
            }
            it = line.erase(it);
        }
        check(!(!arbiter.busy() && !line.empty()));
    }

    void newHold() {
        takes.clear();
        holdClients.clear();
        holdHadClients = false;
        holdSent = false;
    }

    void checkNothingHeldForNobody() const {
        if (arbiter.busy() && arbiter.owner() == CryptOwner::Ecr) {
            bool open = false;
            for (const Take& take : takes) open = open || take.open;
            const bool allGone = holdHadClients && holdClients.empty();
            check(!(allGone && !open && !holdSent));
        }
        if (arbiter.giveBackDeferred()) {
            bool running = false;
            for (size_t call : awaited) running = running || calls[call].running;
            check(running);
        }
    }

    void leave(size_t client) {
        // Its attempts in line end with it.
        for (auto it = line.begin(); it != line.end();) {
            if (it->client == client) {
                arbiter.withdraw(it->ticket);
                it = line.erase(it);
            } else {
                ++it;
            }
        }
        const bool member = holdClients.erase(client) != 0;
        const void* key = clientKey(client);
        departed.push_back(std::move(clients[client]));
        clients[client] = std::make_unique<char>();
        const bool back = arbiter.clientLeft(key);
        for (Take& take : takes) {
            if (take.client == client) take.client = kClients;  // its takes now belong to a gone client
        }
        check(!back || member);
    }

    void endCall(size_t index) {
        Call& call = calls[index];
        if (!call.running) return;
        if (call.waiting) {
            for (auto it = line.begin(); it != line.end(); ++it) {
                if (it->call == index) {
                    arbiter.withdraw(it->ticket);
                    line.erase(it);
                    break;
                }
            }
            call.waiting = false;
        }
        call.running = false;
        if (arbiter.callEnds(call.number)) awaited.clear();
    }

    void giveBack(size_t index) {
        Call& call = calls[index];
        if (!call.running || call.gaveBack || call.waiting) return;
        call.gaveBack = true;
        const CryptArbiter::GiveBack outcome = arbiter.gatewayGivesBack();
        if (outcome.kind == CryptArbiter::GiveBack::Kind::Deferred) {
            awaited.clear();
            for (size_t i = 0; i < calls.size(); ++i) {
                if (calls[i].running) awaited.insert(i);
            }
            check(awaited.size() == outcome.othersRunning + 1);
        } else if (outcome.kind == CryptArbiter::GiveBack::Kind::Released) {
            awaited.clear();
        }
    }

    Take* openTake(size_t pick) {
        std::vector<Take*> open;
        for (Take& take : takes) {
            if (take.open) open.push_back(&take);
        }
        return open.empty() ? nullptr : open[pick % open.size()];
    }

    void step(uint8_t byte) {
        const uint8_t op = byte & 0x0F;
        const size_t arg = byte >> 4;
        switch (op) {
            case 0:  // a point-of-sale client's gated command, or a take without a connection
                ask(CryptOwner::Ecr, arg < 12 ? arg % kClients : kClients, SIZE_MAX);
                break;
            case 1:  // an EncryptData begins and asks for the module
                calls.push_back({arbiter.callBegins()});
                ask(CryptOwner::Gateway, kClients, calls.size() - 1);
                break;
            case 2:  // a DecryptData begins
                calls.push_back({arbiter.callBegins()});
                break;
            case 3:
                if (!calls.empty()) giveBack(arg % calls.size());
                break;
            case 4:
                if (!calls.empty()) endCall(arg % calls.size());
                break;
            case 5:  // a waiter's wait runs out
                if (!line.empty()) {
                    auto it = line.begin();
                    std::advance(it, arg % line.size());
                    arbiter.withdraw(it->ticket);
                    if (it->call != SIZE_MAX) calls[it->call].waiting = false;
                    line.erase(it);
                }
                break;
            case 6: {  // the inspector's release after a releasing reply
                const bool ecrHeld = arbiter.busy() && arbiter.owner() == CryptOwner::Ecr;
                const bool released = arbiter.release(CryptOwner::Ecr);
                check(released == (arbiter.owner() == CryptOwner::Ecr));
                if (ecrHeld) check(released);
                break;
            }
            case 7:  // a taken command goes to the register
                if (Take* take = openTake(arg)) {
                    take->open = false;
                    holdSent = true;
                    arbiter.takeSent(take->number);
                }
                break;
            case 8:  // a taken command is given up
                if (Take* take = openTake(arg)) {
                    take->open = false;
                    const bool gone = take->client == kClients;
                    const bool back = arbiter.takeGivenUp(take->number, gone);
                    check(!back || gone);
                }
                break;
            case 9:
                leave(arg % kClients);
                break;
            default:
                break;
        }
        wake();
        if (!arbiter.busy() || arbiter.owner() != CryptOwner::Ecr) {
            takes.clear();
        }
        checkNothingHeldForNobody();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Model model;
    for (size_t i = 0; i < size && i < 4096; ++i) {
        model.step(data[i]);
    }
    return 0;
}
