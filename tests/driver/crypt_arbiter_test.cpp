// CryptArbiter on its own: scenes of both sides taking, waiting for and giving back the crypto
// module, each a list of steps with the outcome expected of each.
//
// Steps (words separated by blanks; names are free):
//   ecr T C         a point-of-sale attempt, ticket T, for connection C ("-": none)
//   gw T N          a gateway attempt, ticket T, in call N ("-": outside any call)
//   take T          the attempt of ticket T gets the module now
//   wait T          it must wait on
//   withdraw T      it stops waiting
//   release S ok|fail       releaseCrypt of side S (ecr, gw)
//   sent T          the command of T's take goes to the register
//   givenup T here|left back|kept   T's command is given up, its client here or gone
//   left C back|kept                connection C ends
//   begin N         gateway call N begins (calls are numbered 1, 2, ... in the order begun)
//   end N back|kept                 call N ends; back: the deferred give-back is done now
//   giveback released|notowner|already|deferred:K   a running call gives the module back
//   holder ecr|gw|free
#include "driver/crypt_arbiter.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qarn::test {
namespace {

struct Scene {
    const char* name;
    std::vector<std::string> steps;
};

class SceneRunner {
public:
    void run(const std::string& step) {
        SCOPED_TRACE(step);
        std::istringstream words(step);
        std::string verb;
        std::string a;
        std::string b;
        std::string c;
        words >> verb >> a >> b >> c;
        if (verb == "ecr") {
            tickets[a] = arbiter.ask(CryptOwner::Ecr, client(b));
        } else if (verb == "gw") {
            tickets[a] = arbiter.ask(CryptOwner::Gateway, nullptr, b == "-" ? 0 : calls.at(b));
        } else if (verb == "take" || verb == "wait") {
            const CryptArbiter::Take take = arbiter.tryTake(tickets.at(a));
            EXPECT_EQ(take != 0, verb == "take");
            if (take != 0) {
                takes[a] = take;
            }
        } else if (verb == "withdraw") {
            arbiter.withdraw(tickets.at(a));
        } else if (verb == "release") {
            EXPECT_EQ(arbiter.release(side(a)), b == "ok");
        } else if (verb == "sent") {
            arbiter.takeSent(takes.at(a));
        } else if (verb == "givenup") {
            EXPECT_EQ(arbiter.takeGivenUp(takes.at(a), b == "left"), c == "back");
        } else if (verb == "left") {
            EXPECT_EQ(arbiter.clientLeft(client(a)), b == "back");
        } else if (verb == "begin") {
            calls[a] = arbiter.callBegins();
        } else if (verb == "end") {
            EXPECT_EQ(arbiter.callEnds(calls.at(a)), b == "back");
        } else if (verb == "giveback") {
            EXPECT_EQ(giveBack(), a);
        } else if (verb == "holder") {
            EXPECT_EQ(holder(), a);
        } else {
            ADD_FAILURE() << "unknown step";
        }
    }

private:
    CryptArbiter::Client client(const std::string& name) {
        if (name == "-") {
            return nullptr;
        }
        auto it = connections.find(name);
        if (it == connections.end()) {
            it = connections.emplace(name, std::make_unique<char>()).first;
        }
        return it->second.get();
    }
    static CryptOwner side(const std::string& name) {
        return name == "ecr" ? CryptOwner::Ecr : CryptOwner::Gateway;
    }
    std::string giveBack() {
        const CryptArbiter::GiveBack outcome = arbiter.gatewayGivesBack();
        switch (outcome.kind) {
            case CryptArbiter::GiveBack::Kind::Released:
                return "released";
            case CryptArbiter::GiveBack::Kind::NotOwner:
                return "notowner";
            case CryptArbiter::GiveBack::Kind::AlreadyDeferred:
                return "already";
            case CryptArbiter::GiveBack::Kind::Deferred:
                return "deferred:" + std::to_string(outcome.othersRunning);
        }
        return "?";
    }
    std::string holder() const {
        if (!arbiter.busy()) return "free";
        return arbiter.owner() == CryptOwner::Ecr ? "ecr" : "gw";
    }

    CryptArbiter arbiter;
    std::map<std::string, CryptArbiter::Ticket> tickets;
    std::map<std::string, CryptArbiter::Take> takes;
    std::map<std::string, CryptArbiter::Call> calls;
    std::map<std::string, std::unique_ptr<char>> connections;
};

const std::vector<Scene> kScenes = {
    {"the holder's side takes again at once, the other side waits until the release",
     {"gw A -", "take A", "gw B -", "take B", "ecr C c1", "wait C", "release ecr fail", "holder gw",
      "release gw ok", "take C", "holder ecr", "release ecr ok", "release ecr ok", "release gw fail",
      "holder free"}},
    {"a freed module goes to the first in line, not to the side that just gave it back",
     {"ecr A c1", "take A", "gw B -", "wait B", "release ecr ok", "ecr C c1", "wait C", "take B", "holder gw",
      "wait C"}},
    {"a waiter that leaves the line lets the next one take",
     {"ecr A c1", "take A", "gw B -", "gw C -", "wait B", "release ecr ok", "wait C", "withdraw B",
      "take C"}},
    {"point-of-sale attempts waiting together share the hold once the first has it",
     {"gw A -", "take A", "ecr B c1", "ecr C c2", "wait B", "wait C", "release gw ok", "wait C", "take B",
      "take C", "holder ecr"}},
    // The gateway's give-back while another of its calls runs.
    {"deferred until the calls that ran have ended; later calls do not put it off",
     {"begin e1", "gw A e1", "take A", "begin d1", "giveback deferred:1", "begin d2", "giveback already",
      "end d1 kept", "holder gw", "end e1 back", "holder free", "end d2 kept"}},
    {"a later encryption cancels it while no point-of-sale attempt waits",
     {"begin e1", "gw A e1", "take A", "begin d1", "giveback deferred:1", "begin e2", "gw B e2", "take B",
      "end e1 kept", "end d1 kept", "holder gw"}},
    {"a later encryption waits behind a point-of-sale attempt that asked before it",
     {"begin e1", "gw A e1", "take A", "begin d1", "giveback deferred:1", "ecr P c1", "wait P", "begin e2",
      "gw B e2", "wait B", "end d1 kept", "end e1 back", "wait B", "take P", "holder ecr", "release ecr ok",
      "take B", "holder gw"}},
    {"a call the give-back awaits takes at once and ends before the point-of-sale side gets it",
     {"begin e1", "gw A e1", "take A", "begin e2", "begin d1", "giveback deferred:2", "ecr P c1", "gw B e2",
      "take B", "wait P", "end d1 kept", "end e1 kept", "wait P", "end e2 back", "take P"}},
    {"a give-back with no other call running is at once; one by a side that does not hold fails",
     {"begin e1", "gw A e1", "take A", "giveback released", "end e1 kept", "ecr P c1", "take P", "begin d1",
      "giveback notowner", "end d1 kept", "holder ecr"}},
    // The point-of-sale hold whose commands never reach the register.
    {"a departed client's take that never went out gives the module back",
     {"ecr A c1", "take A", "left c1 kept", "givenup A left back", "holder free"}},
    {"kept while the client is still there; given back once it leaves",
     {"ecr A c1", "take A", "givenup A here kept", "holder ecr", "left c1 back", "holder free"}},
    {"kept once a command of the hold has gone to the register",
     {"ecr A c1", "take A", "sent A", "ecr B c1", "take B", "givenup B left kept", "left c1 kept",
      "holder ecr", "release ecr ok"}},
    {"kept while another take of the hold is open, given back when that one is given up too",
     {"ecr A c1", "take A", "ecr B c2", "take B", "left c1 kept", "givenup A left kept", "holder ecr",
      "givenup B left back"}},
    {"a client that took nothing in the hold leaving changes nothing",
     {"ecr A c1", "take A", "givenup A here kept", "left c2 kept", "holder ecr"}},
    {"a take of an earlier hold counts for nothing in the next one",
     {"ecr A c1", "take A", "release ecr ok", "ecr B c2", "take B", "givenup A left kept", "holder ecr",
      "left c1 kept", "holder ecr"}},
    {"a take without a connection counts as gone to the register",
     {"ecr A -", "take A", "left c1 kept", "holder ecr", "release ecr ok"}},
};

TEST(CryptArbiter, Scenes) {
    for (const Scene& scene : kScenes) {
        SCOPED_TRACE(scene.name);
        SceneRunner runner;
        for (const std::string& step : scene.steps) {
            runner.run(step);
        }
    }
}

}  // namespace
}  // namespace qarn::test
