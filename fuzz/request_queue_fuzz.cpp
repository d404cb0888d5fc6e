// RequestQueue on arbitrary series of pushes, chains, takes, drops and ends of the start-up round
// from five sources (the device's own and four connections). Input: one byte per operation, the
// low 3 bits the operation, the rest its source or flag.
//
// Invariants, against a model of what each source has waiting: every item taken is the oldest
// waiting item of its source; the second half of a chain comes right behind the first; while a
// start-up item waits, every other item taken is the device's own (but a chain's second half);
// while a source has items waiting, the others take at most one turn each before it (a chain's
// second half and a take of the start-up's precedence are no turns of their own); the counts agree
// with the model; dropped items are exactly the source's items that were not kept, in their order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>

#include "driver/request_queue.h"
#include "fuzz/fuzz_support.h"

namespace {

using qarn::ClientConnection;
using qarn::QueuedCommand;
using qarn::RequestQueue;
using qarn::fuzz::check;

constexpr size_t kClients = 4;
constexpr size_t kOwn = kClients;         // the device's own requests
constexpr size_t kChains = kClients + 1;  // the crypto chains, a lane of their own
constexpr size_t kSources = kClients + 2;
constexpr std::chrono::milliseconds kNoWait{0};

struct Model {
    std::array<std::shared_ptr<ClientConnection>, kClients> clients;
    std::array<std::deque<uint32_t>, kSources> waiting;  // item numbers, oldest first
    std::array<size_t, kSources> passed{};               // turns others took while it waited
    uint32_t next = 1;
    uint64_t chains = 0;
    uint64_t chainOpen = 0;  // the chain whose first half was taken last, 0 when none
    std::set<uint32_t> startup;  // numbers of the start-up items waiting

    Model() {
        for (auto& client : clients) client = std::make_shared<ClientConnection>(-1);
    }

    // Numbers are 24 bits; the frame's fourth byte carries the keep flag. A device item with the
    // flag is a start-up request.
    QueuedCommand item(size_t source, bool keep, uint64_t chain = 0) {
        QueuedCommand out;
        if (waiting[source].empty()) passed[source] = 0;  // it joins the turns afresh
        const uint32_t number = next++ & 0xFFFFFF;
        out.frame = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                     static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(keep ? 1 : 0)};
        out.chain = chain;
        if (source < kClients) {
            out.client = clients[source];
        } else {
            out.source = QueuedCommand::kFromDevice;
            out.startup = source == kOwn && keep;
            if (out.startup) startup.insert(number);
        }
        waiting[source].push_back(number);
        return out;
    }

    size_t sourceOf(const QueuedCommand& item) const {
        for (size_t c = 0; c < kClients; ++c) {
            if (item.client == clients[c]) return c;
        }
        return item.chain != 0 ? kChains : kOwn;
    }

    size_t total() const {
        size_t sum = 0;
        for (const auto& lane : waiting) sum += lane.size();
        return sum;
    }
};

uint32_t numberOf(const QueuedCommand& item) {
    return item.frame[0] | (item.frame[1] << 8) | (item.frame[2] << 16);
}

bool kept(const QueuedCommand& item) {
    return item.frame[3] != 0;
}

void taken(Model& model, const QueuedCommand& item) {
    const size_t source = model.sourceOf(item);
    check(!model.waiting[source].empty() && model.waiting[source].front() == numberOf(item));
    model.waiting[source].pop_front();
    const bool secondHalf = model.chainOpen != 0 && item.chain == model.chainOpen;
    check(model.chainOpen == 0 || secondHalf);
    model.chainOpen = 0;
    const bool precedence = !secondHalf && !model.startup.empty();
    check(!precedence || source == kOwn);
    model.startup.erase(numberOf(item));
    if (precedence) {
        model.passed[source] = 0;
        return;
    }
    if (!secondHalf) {
        for (size_t other = 0; other < kSources; ++other) {
            if (other != source && !model.waiting[other].empty()) {
                check(++model.passed[other] < kSources);
            }
        }
        model.chainOpen = item.chain;
    }
    model.passed[source] = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Model model;
    RequestQueue queue;
    for (size_t at = 0; at < size; ++at) {
        const uint8_t op = data[at] & 0x07;
        const size_t argument = data[at] >> 3;
        const size_t source = argument % (kClients + 1);  // a client or the device's own
        const bool keep = (argument / kSources) % 2 != 0;
        switch (op) {
            case 0:
            case 1:
                queue.push(model.item(source, keep));
                break;
            case 2: {
                const uint64_t chain = ++model.chains;
                QueuedCommand first = model.item(kChains, false, chain);
                queue.pushChain(std::move(first), model.item(kChains, false, chain));
                break;
            }
            case 3:
            case 4:
                if (const auto item = queue.take(kNoWait, [] { return false; })) {
                    taken(model, *item);
                } else {
                    check(model.total() == 0);
                }
                break;
            case 5:
                if (source < kClients) {
                    const RequestQueue::Dropped dropped = queue.dropSource(model.clients[source].get(), kept);
                    std::deque<uint32_t> left;
                    size_t next = 0;
                    for (const uint32_t number : model.waiting[source]) {
                        if (next < dropped.items.size() && numberOf(dropped.items[next]) == number) {
                            check(!kept(dropped.items[next]));
                            ++next;
                        } else {
                            left.push_back(number);
                        }
                    }
                    check(next == dropped.items.size() && left.size() == dropped.kept);
                    model.waiting[source].swap(left);
                }
                break;
            case 6: {
                const RequestQueue::Source of =
                    source < kClients ? model.clients[source].get() : RequestQueue::ownLane();
                check(queue.countOf(of) == model.waiting[source].size());
                check(queue.countOf(RequestQueue::chainLane()) == model.waiting[kChains].size());
                break;
            }
            default:
                check(queue.snapshot().size() == model.total());
                if (argument % 2 != 0) {
                    queue.endStartup();
                    model.startup.clear();
                }
                break;
        }
        check(queue.size() == model.total());
    }
    return 0;
}
