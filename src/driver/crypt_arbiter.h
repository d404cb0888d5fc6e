// CryptArbiter: who holds a register's crypto module, who waits for it, and when a hold ends.
// Pure: no lock, no thread, no clock. Device keeps one under cryptMutex, waits for its turns on
// a condition variable, and writes the log lines from the outcomes given here.
//
// Two sides use the module: the point-of-sale side (Ecr), whose client threads take it before a
// gated command is queued and whose hold the exchange inspector ends after a releasing reply,
// and the gateway (Gateway), which takes it in EncryptData and gives it back in DecryptData.
//
// Holder. At most one side holds the module. A release succeeds for the stored owner (the side
// that holds or released last), also when the module is free already.
//
// Turns. Every attempt to take the module waits in one line, in the order asked. A side that
// holds the module takes it again at once (a point-of-sale client's commands of one receipt, an
// EncryptData beside another), except the one case below. A free module goes to the first in
// line: once a hold ends, a waiter of the other side that asked earlier gets it before a later
// attempt of the side that just gave it back. So neither side keeps the other out by taking and
// giving back without a pause.
//
// Point-of-sale takes. Every take is numbered (both sides share the numbers); a hold begins with
// the take that finds the module free. A take of a client is open from its take until its
// command goes to the register (takeSent) or is given up (takeGivenUp: dropped from the queue,
// skipped by the sender, never queued, dropped at a reconnection). The module is given back
// without a releasing reply when a client of the hold leaves, or the take of a client that left is
// given up, while no take of the hold is open and none of its commands went to the register:
// nothing the register has seen needs the hold, and nobody is left to end it. A take without a
// client (tests) counts as sent at once.
//
// Gateway calls. Each EncryptData and DecryptData that found its register is counted from its
// beginning (an EncryptData's from before its take) to its end; calls are numbered in the order
// they began. A gateway give-back while the gateway holds the module and another call runs is
// deferred until every call that ran at that moment has ended, so that no gateway chain reaches
// the register inside the point-of-sale hold that follows. Calls that begin later do not put it
// off, and a give-back while one is deferred adds nothing. A gateway take by a later call cancels
// the deferred give-back (the gateway then holds the module until the next DecryptData), except
// while a point-of-sale attempt waits that asked before it: that take waits in line, and the
// point-of-sale side gets the module once the calls awaited have ended. A call the give-back
// awaits takes the module at once and ends before the give-back is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

namespace qarn {

// Who holds, or last released, the crypto module; None only on a new device.
enum class CryptOwner : int { None = 0, Ecr = 1, Gateway = 2 };

class CryptArbiter {
public:
    using Ticket = uint64_t;     // a place in line, from 1
    using Take = uint64_t;       // a take's number, from 1; 0 is no take
    using Client = const void*;  // a point-of-sale connection; nullptr for a take that settles at once
    using Call = uint64_t;       // a gateway call's number, from 1; 0 for a take outside any call

    bool busy() const { return held; }
    CryptOwner owner() const { return storedOwner; }
    // The module is held by the side other than `side`.
    bool busyFor(CryptOwner side) const { return held && storedOwner != side; }

    // --- attempts to take the module
    // Joins the line. `client` is the connection a point-of-sale take is for; `call` the gateway
    // call a gateway take is made in.
    Ticket ask(CryptOwner side, Client client = nullptr, Call call = 0);
    // The module for the attempt of `ticket` when its turn has come: the take's number, and the
    // attempt leaves the line; 0 while it must wait on.
    Take tryTake(Ticket ticket);
    // An attempt that stops waiting (its wait ran out, its caller left, the device stops).
    void withdraw(Ticket ticket);
    size_t waiting() const { return line.size(); }

    // --- give-backs
    // releaseCrypt: true (the module is free afterwards) when `side` is the stored owner; false
    // (nothing changes) otherwise.
    bool release(CryptOwner side);
    // A point-of-sale client's command that took the module goes to the register.
    void takeSent(Take take);
    // A point-of-sale take whose command never reaches the register; `clientLeft` when that is
    // because its client left. True when the module was given back now.
    bool takeGivenUp(Take take, bool clientLeft);
    // A point-of-sale connection has ended. True when the module was given back now.
    bool clientLeft(Client client);

    // --- gateway calls
    Call callBegins();
    // True when the deferred give-back was done now (the module is free, stored owner Gateway).
    bool callEnds(Call call);
    struct GiveBack {
        enum class Kind { Released, NotOwner, Deferred, AlreadyDeferred } kind;
        size_t othersRunning = 0;  // Deferred: the calls it waits for besides the caller's own
    };
    // A gateway give-back made by a running call (DecryptData, or an EncryptData that will not
    // run its chain). Released and NotOwner are the outcomes of release(Gateway).
    GiveBack gatewayGivesBack();
    bool giveBackDeferred() const { return deferred; }
    size_t callsRunning() const { return runningCalls; }

private:
    struct Waiter {
        Ticket ticket;
        CryptOwner side;
        Client client;
        Call call;
    };
    std::list<Waiter>::iterator find(Ticket ticket);
    bool mayTake(std::list<Waiter>::const_iterator waiter) const;
    // A point-of-sale attempt waits that asked before `waiter`.
    bool ecrWaitsBefore(std::list<Waiter>::const_iterator waiter) const;
    // The point-of-sale hold is given back when nothing of it needs the module any more.
    bool giveBackUnneededHold();

    bool held = false;
    CryptOwner storedOwner = CryptOwner::None;
    std::list<Waiter> line;
    Ticket lastTicket = 0;
    Take lastTake = 0;

    // The current point-of-sale hold.
    Take holdFirstTake = 0;
    size_t openTakes = 0;
    bool holdSent = false;
    std::vector<Client> holdClients;  // connections with a take in the hold, each once

    // Gateway calls and the deferred give-back.
    size_t runningCalls = 0;
    Call lastCall = 0;
    bool deferred = false;
    Call deferredAfter = 0;     // the last call begun when the give-back came
    size_t deferredAwaits = 0;  // calls numbered up to deferredAfter still running
};

}  // namespace qarn
