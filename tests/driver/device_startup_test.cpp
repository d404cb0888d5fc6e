// Start-up requests, the poll and the internal reply dispatcher of Device, against the
// register stand-in, with a point-of-sale client where the start-up's place before the clients'
// requests is the point.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include "device_rig.h"
#include "device_test_access.h"
#include "support/bytes.h"
#include "support/pos_client.h"
#include "support/process.h"

namespace qarn::test {
namespace {

// 97: model, firmware, serial (blanks around it), registration number, taxpayer number,
// field 10, fiscal-drive serial; status word 0008 is 0x0800, bit 11: a shift is open.
const std::vector<std::string> kFiscalInfo = RegisterStandin::replyFields(
    0,
    {"QARN-01F", "3.5.30", "  0012345678  ", " 0000000001012345 ", "7700000000  ", "X", "9960440300012345"},
    "0008");
// 29: fields 5 to 21; 12 document number, 13 validity date, 14 version, 20 count, 21 free memory.
const std::vector<std::string> kFnInfo =
    RegisterStandin::replyFields(0, {"0", "0", "0", "0", "0", "0", "0", "1027", "20261231", "fn-1.2", "0",
                                     "0", "0", "0", "0", "FFFF", "0A00"});
const std::vector<std::string> kDateTime = RegisterStandin::replyFields(0, {"311224", "2359"});

CommandBehaviour answerWith(std::vector<std::string> fields) {
    CommandBehaviour behaviour;
    behaviour.fields = std::move(fields);
    return behaviour;
}

// The reply wait is one the stand-in never misses, however slow a loaded machine makes it: a
// missed one would re-open the link, and the start-up set would go out again.
TEST(DeviceStartup, QueuesStartupThenPollsAndReadsTheRegister) {
    DeviceRig rig;
    rig.standin.setBehaviour("97", answerWith(kFiscalInfo));
    rig.standin.setBehaviour("29", answerWith(kFnInfo));
    rig.standin.setBehaviour("43", answerWith(kDateTime));
    rig.makeTcpDevice();
    rig.device->setResponseTimeout(kDeadline);
    rig.device->setIsmNoticeDelay(200ms);
    rig.device->start();

    ASSERT_TRUE(rig.receivedAtLeast(11));
    const std::vector<std::string> units = rig.units();
    const std::vector<std::string> expected = {"97", "29", "43", "78 06", "23", "98 FF", "43", "98 FF", "43"};
    EXPECT_EQ(std::vector<std::string>(units.begin(), units.begin() + 9), expected);
    ASSERT_TRUE(rig.reaches(DeviceState::Ready));

    // One READY line, after the five detail lines of the 97 reply, in their order. Lines of
    // other threads (start's own) may fall between them.
    EXPECT_EQ(rig.log.count("Статус шлюза: READY"), 1u);
    long previous = rig.log.indexOf("[Device 1] Успешно считана фискальная информация ККТ.");
    ASSERT_GE(previous, 0);
    const std::vector<std::string> messages = rig.log.messages();
    const std::vector<std::string> detailLines = {" > Модель:      QARN-01F", " > Версия ПО:   3.5.30",
                                                  " > Серийный №:  0012345678", " > ИНН фирмы:   7700000000",
                                                  " > Номер ФН:    9960440300012345"};
    for (const std::string& line : detailLines) {
        const auto at = std::find(messages.begin() + previous + 1, messages.end(), "[INFO] " + line);
        ASSERT_NE(at, messages.end()) << line;
        previous = at - messages.begin();
    }
    EXPECT_GT(rig.log.indexOf("Статус шлюза: READY"), previous);
    EXPECT_TRUE(rig.log.waitFor("[Device 1] Дата-время ККМ 2024-12-31 23:59:00"));

    const Device& device = *rig.device;
    EXPECT_EQ(device.getSerial(), "0012345678");
    EXPECT_EQ(device.getRegNumber(), "0000000001012345");
    EXPECT_EQ(device.getInn(), "7700000000");
    EXPECT_EQ(device.getFnSerial(), "9960440300012345");
    EXPECT_EQ(device.getModelName(), "QARN-01F");
    EXPECT_EQ(device.getFwVersion(), "3.5.30");
    EXPECT_EQ(device.getShiftState(), 1);
    EXPECT_EQ(device.getFnFiscalDocumentNumber(), 10000u);
    EXPECT_EQ(device.getFnValidityDate(), "20261231");
    EXPECT_EQ(device.getFnVersion(), "fn-1.2");
    EXPECT_EQ(device.getFnFiscalDocumentCount(), 65535u);
    EXPECT_EQ(device.getFnFreeMemory(), 10u);
    EXPECT_EQ(device.getDateTime(), "2024-12-31 23:59:00");
}

TEST(DeviceStartup, ReachesReadyOverAPseudoTerminal) {
    DeviceRig rig;
    ASSERT_TRUE(rig.standin.startPty());
    rig.makeDevice(std::make_unique<UartCommunication>(rig.standin.ptyPath(), 115200, 8,
                                                       static_cast<int>(Parity::None), 1, 0));
    // No answer may come too late on a loaded machine: one that did would re-open the line, and
    // the start-up set would go on from there without its 97.
    rig.device->setResponseTimeout(kDeadline);
    rig.device->start();
    ASSERT_TRUE(rig.reaches(DeviceState::Ready));
    EXPECT_TRUE(rig.log.waitFor("[Device 1] Таймаут сервера ОИСМ: "));
    EXPECT_EQ(rig.device->getFnSerial(), RegisterStandin::kFnSerial);
    ASSERT_TRUE(rig.receivedAtLeast(7));
    EXPECT_EQ(rig.units().at(6), "43");
}

CommandBehaviour entries(size_t count, std::vector<std::string> base) {
    base.resize(count - 1, "0");
    return answerWith(std::move(base));
}

CommandBehaviour badChecksum() {
    CommandBehaviour behaviour;
    behaviour.badChecksum = CommandBehaviour::kAlways;
    return behaviour;
}

CommandBehaviour errorCode(uint16_t code) {
    CommandBehaviour behaviour;
    behaviour.errorCode = code;
    return behaviour;
}

const char* const kCritical =
    "[Device 1] КРИТИЧЕСКАЯ ОШИБКА: Не удалось распарсить структуру ответа или не совпал BCC. Шаг: ";

struct FailedReply {
    const char* name;
    const char* command;
    CommandBehaviour behaviour;
    std::string line;
    DeviceState after;
};

// A failing reply writes its line. A frame or code failure of 97 (the first reply, while
// Initializing) sets Error; a short 29 or 43 sets Error even after 97 brought Ready; a
// converter failure after Ready is a frame failure that leaves the state. Either way the
// sender thread goes on: the poll still reaches the register.
TEST(DeviceStartup, FailedRepliesWriteTheirLines) {
    std::vector<std::string> fiscalData(kFiscalInfo.begin() + 4, kFiscalInfo.end());
    const std::vector<FailedReply> cases = {
        {"97 with 11 entries", "97", entries(11, kFiscalInfo),
         "[Device 1] Ошибка инициализации: Ответ команды 97 содержит менее 11 полей.", DeviceState::Error},
        {"29 with 21 entries", "29", entries(21, kFnInfo),
         "[Device 1] Ошибка инициализации: Ответ команды 29 содержит менее 21 поля.", DeviceState::Error},
        {"43 with 6 entries", "43", entries(6, kDateTime),
         "[Device 1] Ошибка инициализации: Ответ команды 43 содержит менее 6 полей.", DeviceState::Error},
        {"97 with 3 entries", "97", answerWith({"88", "0000"}), std::string(kCritical) + "1",
         DeviceState::Error},
        {"97 with a bad checksum", "97", badChecksum(), std::string(kCritical) + "1", DeviceState::Error},
        {"97 with code 7800", "97", errorCode(0x78), "[Device 1] ККТ вернул код ошибки: 7800 на шаге: 1",
         DeviceState::Error},
        {"97 with a non-hex status word", "97",
         answerWith(RegisterStandin::replyFields(0, fiscalData, "ZZZZ")), std::string(kCritical) + "1",
         DeviceState::Error},
        {"43 with a date without digits", "43",
         answerWith(RegisterStandin::replyFields(0, {"xx1224", "2359"})), std::string(kCritical) + "3",
         DeviceState::Ready},
    };
    for (const FailedReply& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        rig.standin.setBehaviour(c.command, c.behaviour);
        rig.makeTcpDevice();
        rig.device->start();
        EXPECT_TRUE(rig.log.waitFor(c.line));
        ASSERT_TRUE(rig.receivedAtLeast(7));
        EXPECT_EQ(rig.units().at(5), "98 FF");
        EXPECT_TRUE(rig.reaches(c.after));
        EXPECT_EQ(rig.log.count("READY"),
                  c.after == DeviceState::Error && std::string(c.command) == "97" ? 0u : 1u);
    }
}

// A Ready device whose poll 43 comes back short goes to Error, logs the line even with
// skipDummy, and stays in Error while the register keeps giving the short reply, without a
// start-up request sent again. Once the poll's 43 is answered correctly, the start-up requests
// go out once more and their good replies bring Ready. No reply comes too late for its wait on a
// loaded machine: one that did would re-open the link, which sends the start-up requests too.
TEST(DeviceStartup, ShortPollDateTimeSetsErrorUntilTheRegisterAnswersAgain) {
    DeviceRig rig;
    rig.makeTcpDevice();
    rig.device->setResponseTimeout(kDeadline);
    rig.device->setSkipDummy(true);
    rig.device->setIsmNoticeDelay(100ms);
    rig.device->start();
    ASSERT_TRUE(rig.reaches(DeviceState::Ready));
    ASSERT_TRUE(rig.receivedAtLeast(7));

    rig.standin.setBehaviour("43", entries(6, kDateTime));
    EXPECT_TRUE(rig.log.waitFor("Ответ команды 43 содержит менее 6 полей."));
    EXPECT_TRUE(rig.reaches(DeviceState::Error));
    const size_t units = rig.standin.unitCount();
    ASSERT_TRUE(rig.receivedAtLeast(units + 4));
    EXPECT_EQ(rig.device->getState(), DeviceState::Error);
    EXPECT_EQ(rig.standin.requestsWith("97"), 1u);

    rig.standin.clearBehaviour("43");
    EXPECT_TRUE(rig.log.waitFor("[Device 1] ККТ снова отвечает, повторная инициализация"));
    EXPECT_TRUE(rig.reaches(DeviceState::Ready));
    // The READY line follows the state's change.
    EXPECT_TRUE(rig.log.waitFor("READY", 2));
    EXPECT_EQ(rig.log.count("READY"), 2u);
    EXPECT_EQ(rig.standin.requestsWith("97"), 2u);
}

// A register that keeps failing one start-up request (here 29) stays in Error: every poll period
// at most one set of 97, 29 and 43 goes out again, and none of them brings Ready. The start-up's
// 23 is not among them: the link has carried it once.
TEST(DeviceStartup, ARegisterThatKeepsFailingAStartUpRequestStaysInError) {
    DeviceRig rig;
    rig.standin.setBehaviour("29", entries(21, kFnInfo));
    rig.makeTcpDevice();
    rig.device->setIsmNoticeDelay(100ms);
    rig.device->start();
    ASSERT_TRUE(rig.reaches(DeviceState::Error));
    ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("29") >= 4; }));
    EXPECT_EQ(rig.device->getState(), DeviceState::Error);
    EXPECT_EQ(rig.log.count("READY"), 1u);  // the first 97, before 29 failed
    EXPECT_LE(rig.standin.requestsWith("29"), rig.standin.requestsWith("98", "FF") + 1);
    EXPECT_EQ(rig.standin.connections(), 1u);
    EXPECT_EQ(rig.standin.requestsWith("23"), 1u);
}

// A register silent for its first eight requests (one switched on late): each silence re-opens
// the link, and each re-opening asks for the start-up requests not yet answered again (one of
// each waiting at a time), so the register's data are read within seconds once it answers, and
// it gets the start-up's 78 and 23 too. Until its 97 has passed, its fiscal-drive serial is
// unknown.
TEST(DeviceStartup, RegisterSilentAtFirstHasItsDataReadOnceItAnswers) {
    DeviceRig rig;
    rig.standin.setSilentRequests(8);
    rig.makeTcpDevice();
    rig.device->setIsmNoticeDelay(200ms);
    rig.device->start();
    EXPECT_EQ(rig.device->getKnownFnSerial(), std::nullopt);

    EXPECT_TRUE(
        eventually([&] { return rig.device->getKnownFnSerial() == RegisterStandin::kFnSerial; }, 10s));
    EXPECT_TRUE(eventually([&] { return rig.device->getFnVersion() == "fn-1.2"; }));
    EXPECT_EQ(rig.device->getSerial(), "0000000000000777");
    EXPECT_EQ(rig.device->getState(), DeviceState::Ready);
    // Once it answers, it gets the whole start-up set, as a register that answered at once does.
    for (const char* request : {"97", "29", "43", "78 06", "23"}) {
        EXPECT_TRUE(eventually([&] {
            const std::vector<std::string> units = rig.units();
            return units.size() > 8 && std::find(units.begin() + 8, units.end(), request) != units.end();
        })) << request;
    }
    EXPECT_TRUE(rig.log.waitFor("[Device 1] Таймаут сервера ОИСМ: "));
}

// The start-up's 78 or 23 whose reply is lost once is asked once more over the next link: the
// marking-code server timeout and the reset of the register's marking-code check come from them.
// One the register never answers is asked twice, not at every reconnection.
TEST(DeviceStartup, AStartUpOnlyRequestLeftUnansweredIsAskedOnceMore) {
    struct Case {
        const char* command;
        const char* field;
        int silent;
    };
    for (const Case& c : {Case{"78", "06", 1}, Case{"23", "", 1}, Case{"78", "06", CommandBehaviour::kAlways},
                          Case{"23", "", CommandBehaviour::kAlways}}) {
        SCOPED_TRACE(std::string(c.command) + (c.silent == 1 ? " lost once" : " never answered"));
        DeviceRig rig;
        CommandBehaviour silent;
        silent.silent = c.silent;
        rig.standin.setBehaviour(c.command, silent);
        rig.makeTcpDevice();
        rig.device->setIsmNoticeDelay(200ms);
        rig.device->start();
        ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith(c.command, c.field) >= 2; }));
        const size_t cycles = rig.standin.requestsWith("98", "FF");
        ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("98", "FF") >= cycles + 3; }));
        EXPECT_EQ(rig.standin.requestsWith(c.command, c.field), 2u);
        EXPECT_EQ(rig.device->getState(), DeviceState::Ready);
        if (c.silent == 1 && std::string(c.command) == "78") {
            EXPECT_TRUE(rig.log.waitFor("[Device 1] Таймаут сервера ОИСМ: "));
        }
    }
}

// A point-of-sale client that, from the moment it connects until it is destroyed, sends a 0x26
// (a marking code checked by the register, which takes the crypto module for the point-of-sale
// side) and a 0x22 (which gives it back), and waits a moment for their replies before the next
// pair: what it sends while the device is not Ready is dropped unanswered, and what it sends
// while the start-up's requests go first waits in the queue.
class MarkingCodeClient {
public:
    explicit MarkingCodeClient(uint16_t port) : thread([this, port] { run(port); }) {}
    ~MarkingCodeClient() {
        stop = true;
        thread.join();
    }

    static bool sent(const std::string& unit) { return unit == "26 00" || unit == "22"; }

private:
    void run(uint16_t port) {
        PosClient client;
        if (!client.connect(port)) {
            return;
        }
        const Bytes pair = concat({clientFrame(0x41, "26", {"00", "414243"}), clientFrame(0x42, "22")});
        while (!stop && client.send(pair)) {
            client.receiveFrame(50ms);
            client.receiveFrame(50ms);
        }
    }

    std::atomic<bool> stop{false};
    std::thread thread;
};

// Holds the sender thread in the device's error event, which it raises, the first time it comes,
// until the test opens it: what the test queues meanwhile is waiting when the sender goes on,
// however long the test took. Bounded, so that a test that never opens it costs its own time only.
class SenderGate {
public:
    void hold() {
        std::unique_lock<std::mutex> lock(mutex);
        if (held) {
            return;
        }
        held = true;
        changed.notify_all();
        changed.wait_for(lock, kHoldMost, [this] { return opened; });
    }

    bool reached(std::chrono::milliseconds deadline) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, deadline, [this] { return held; });
    }

    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            opened = true;
        }
        changed.notify_all();
    }

private:
    static constexpr std::chrono::seconds kHoldMost{60};
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool opened = false;
};

// The start-up's 78 and 23 when two links in a row close before they go out. The register
// answers the start-up's 97 and leaves the 29 unanswered (silent, or closing the connection);
// the link after it, opened from Ready, begins with the set's 43 left over, and the register
// leaves that (or the 78 behind it) unanswered too. The 78 and 23 still owe their replies: they
// keep going before every point-of-sale request until they have gone out, since the 23 clears
// the register's marking-code records and frees its crypto module, which would undo a client's
// 0x26 sent before it. A 78 that went out unanswered is asked once more over the next link,
// before the clients' requests as well.
// The last row reaches the third link with the 97 of a start-up set left over (the set queued
// again because the register did not answer the first link's 97): that 97 takes its turns with
// the client there, its set's precedence ended with the link it was queued for
// (RequestQueue::endStartup).
struct OwedCase {
    std::string name;
    std::vector<std::pair<std::string, CommandBehaviour>> behaviours;
    size_t oismAskings;  // 78 "06" reaches the register at least this often
    // The request answered once with an error code; the error event holds the sender thread
    // until the client's requests wait in the queue. Empty: none.
    std::string gateOn;
};

void PrintTo(const OwedCase& c, std::ostream* out) {
    *out << c.name;
}

CommandBehaviour silentOnce() {
    CommandBehaviour behaviour;
    behaviour.silent = 1;
    return behaviour;
}

CommandBehaviour droppedOnce() {
    CommandBehaviour behaviour;
    behaviour.drop = 1;
    return behaviour;
}

// The first units the register received, in their order, for a failure's message.
std::string joined(const std::vector<std::string>& units) {
    constexpr size_t kShown = 40;
    std::string out;
    for (size_t i = 0; i < units.size() && i < kShown; ++i) {
        out += (i == 0 ? "" : ", ") + units[i];
    }
    return out;
}

class OwedStartUpRequests : public ::testing::TestWithParam<OwedCase> {
protected:
    ~OwedStartUpRequests() override { gate.open(); }

    // The whole scene, two or three reply waits and reconnections on a loaded machine.
    static constexpr std::chrono::seconds kScene{30};

    SenderGate gate;  // outlives the device, whose error event holds it
    DeviceRig rig;
    const uint16_t port = freeLoopbackPort();
    std::unique_ptr<MarkingCodeClient> client;  // ends before the device stops
};

TEST_P(OwedStartUpRequests, GoBeforeClientsUntilAsked) {
    const OwedCase& c = GetParam();
    for (const auto& [key, behaviour] : c.behaviours) {
        rig.standin.setBehaviour(key, behaviour);
    }
    if (!c.gateOn.empty()) {
        rig.standin.setBehaviour(c.gateOn, errorCode(0x01));
    }
    rig.makeTcpDevice(1, port);
    // No answer may come too late on a loaded machine: a late one would close one link more than
    // the scene's, and a 78 asked again behind the 97 left over would keep that 97 ahead of the
    // client.
    rig.device->setResponseTimeout(1s);
    rig.device->setOnError([this](uint32_t, const std::string&, const std::string&) { gate.hold(); });
    client = std::make_unique<MarkingCodeClient>(port);
    rig.device->start();
    if (!c.gateOn.empty()) {
        ASSERT_TRUE(gate.reached(kScene));
        ASSERT_TRUE(eventually(
            [&] {
                const std::vector<std::string> queued = DeviceTestAccess::queuedCommands(*rig.device);
                return std::find(queued.begin(), queued.end(), "26") != queued.end();
            },
            kScene));
        rig.standin.clearBehaviour(c.gateOn);
        gate.open();
    }

    // Played out once the third link is open, the 23 has gone out and a client's 0x26 has followed it.
    ASSERT_TRUE(eventually(
        [&] {
            const std::vector<std::string> units = rig.units();
            const auto last23 = std::find(units.rbegin(), units.rend(), "23");
            return rig.standin.connections() >= 3 && last23 != units.rend() &&
                   std::find(units.rbegin(), last23, "26 00") != last23;
        },
        kScene));
    EXPECT_TRUE(rig.log.waitFor("[Device 1] Таймаут сервера ОИСМ: "));
    const std::vector<std::string> units = rig.units();
    const auto firstClient = std::find(units.begin(), units.end(), "26 00");
    for (const char* request : {"78 06", "23"}) {
        EXPECT_TRUE(std::find(firstClient, units.end(), request) == units.end())
            << request << " went out after a client's 0x26: " << joined(units);
    }
    EXPECT_GE(rig.standin.requestsWith("78", "06"), c.oismAskings);
    if (!c.gateOn.empty()) {
        // The 97 left over from the set queued for the second link goes out over the third behind
        // a client's request.
        const auto from23 = std::find(units.rbegin(), units.rend(), "23");
        const size_t after23 = static_cast<size_t>(units.rend() - from23);
        std::vector<std::string> now;
        ASSERT_TRUE(eventually([&] {
            now = rig.units();
            return std::find(now.begin() + static_cast<long>(after23), now.end(), "97") != now.end();
        }));
        const auto from = now.begin() + static_cast<long>(after23);
        const auto leftover = std::find(from, now.end(), "97");
        EXPECT_NE(std::find_if(from, leftover, MarkingCodeClient::sent), leftover)
            << "no client request between the 23 and the 97 left over: " << joined(now);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Closures, OwedStartUpRequests,
    ::testing::Values(OwedCase{"SilentOn29ThenOn43", {{"29", silentOnce()}, {"43", silentOnce()}}, 1, ""},
                      OwedCase{"DroppedOn29ThenOn43", {{"29", droppedOnce()}, {"43", droppedOnce()}}, 1, ""},
                      OwedCase{"SilentOn29ThenOn78", {{"29", silentOnce()}, {"78 06", silentOnce()}}, 2, ""},
                      OwedCase{
                          "DroppedOn29ThenOn78", {{"29", droppedOnce()}, {"78 06", droppedOnce()}}, 2, ""},
                      OwedCase{"SilentOn97ThenOn43", {{"97", silentOnce()}, {"43", silentOnce()}}, 1, "29"}),
    [](const ::testing::TestParamInfo<OwedCase>& info) { return info.param.name; });

// A register that never answers 29 has its link re-opened once per poll cycle at most: the
// reconnection its silence caused re-reads 97 and 43 and leaves 29 to the next poll cycle, which
// asks for it while it is unread.
TEST(DeviceStartup, ARequestTheRegisterNeverAnswersIsAskedOncePerPollCycle) {
    DeviceRig rig;
    rig.standin.setBehaviour("29", CommandBehaviour::silentForEver());
    rig.makeTcpDevice();
    rig.device->setIsmNoticeDelay(1s);
    rig.device->start();
    ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("98", "FF") >= 4; }, 15s));
    const size_t cycles = rig.standin.requestsWith("98", "FF");
    EXPECT_LE(rig.standin.connections(), cycles + 1);
    EXPECT_LE(rig.standin.requestsWith("29"), cycles + 1);
    EXPECT_GE(rig.standin.requestsWith("97"), 2u) << "the reconnection re-reads the rest";
    EXPECT_EQ(rig.device->getState(), DeviceState::Ready);
}

// A register that always answers 97 with an error code is asked again after 1, 2, 4, ... poll
// cycles, not at every one: after 20 cycles it has had the first 97 and four more. No reply comes
// too late for its wait on a loaded machine: the link re-opened then would ask for 97 at once.
TEST(DeviceStartup, ARegisterThatRefuses97IsAskedAgainLessAndLessOften) {
    DeviceRig rig;
    rig.standin.setBehaviour("97", errorCode(0x01));
    rig.makeTcpDevice();
    rig.device->setResponseTimeout(kDeadline);
    rig.device->setIsmNoticeDelay(50ms);
    rig.device->start();
    ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("98", "FF") >= 20; }, 20s));
    const size_t asked = rig.standin.requestsWith("97");
    EXPECT_GE(asked, 4u);
    EXPECT_LE(asked, 6u);
    EXPECT_EQ(rig.log.count("ККТ вернул код ошибки: 0100 на шаге: 1"), asked);
}

// The old rule's case: a register whose 97 fails once and then answers is read at the next poll.
TEST(DeviceStartup, A97ThatFailsOnceIsReadAtTheNextPoll) {
    DeviceRig rig;
    rig.standin.setBehaviour("97", errorCode(0x01));
    rig.makeTcpDevice();
    rig.device->setIsmNoticeDelay(500ms);
    rig.device->start();
    ASSERT_TRUE(rig.log.waitFor("ККТ вернул код ошибки: 0100 на шаге: 1"));
    rig.standin.clearBehaviour("97");
    EXPECT_TRUE(eventually([&] { return rig.device->getKnownFnSerial() == RegisterStandin::kFnSerial; }));
    const std::vector<std::string> units = rig.units();
    const auto first = std::find(units.begin(), units.end(), "97");
    const auto second = std::find(first + 1, units.end(), "97");
    ASSERT_NE(second, units.end());
    EXPECT_EQ(std::count(first, second, "98 FF"), 1);
}

TEST(DeviceStartup, RefusedFiscalInfoIsAskedAgainAfterDoublingPollCounts) {
    const std::vector<std::tuple<uint32_t, std::chrono::milliseconds, uint32_t>> cases = {
        {0, 5s, 1}, {1, 5s, 2}, {5, 5s, 32}, {6, 5s, 60}, {40, 5s, 60}, {0, 600s, 1}, {3, 600s, 1},
    };
    for (const auto& [refusals, period, polls] : cases) {
        EXPECT_EQ(DeviceTestAccess::fiscalInfoRetryPolls(refusals, period), polls)
            << refusals << " " << period.count();
    }
}

// Replies to 97 lost while the link keeps working (every one with a wrong sequence byte, so the
// request is given up after five NAKs): the device is Ready through 29, and the poll asks for
// 97 again until it passes, then no more.
TEST(DeviceStartup, PollAsksAgainForFiscalInformationThatHasNotPassed) {
    DeviceRig rig;
    CommandBehaviour wrongSeq;
    wrongSeq.wrongSeq = 6;  // the first request's reply and its five repeats
    wrongSeq.wrongSeqValue = 0x7E;
    rig.standin.setBehaviour("97", wrongSeq);
    rig.makeTcpDevice();
    rig.device->setIsmNoticeDelay(200ms);
    rig.device->start();
    ASSERT_TRUE(rig.reaches(DeviceState::Ready));

    EXPECT_TRUE(eventually([&] { return rig.device->getKnownFnSerial() == RegisterStandin::kFnSerial; }));
    const size_t asked = rig.standin.requestsWith("97");
    EXPECT_GE(asked, 2u);
    const size_t polls = rig.standin.requestsWith("98", "FF");
    ASSERT_TRUE(eventually([&] { return rig.standin.requestsWith("98", "FF") >= polls + 3; }));
    // One more at most: a cycle may have come while the passing 97 was at the register.
    EXPECT_LE(rig.standin.requestsWith("97"), asked + 1);
    EXPECT_EQ(rig.log.count("Переподключение ККТ..."), 0u);
}

// A reconnection from Ready reads 97, 29 and 43 again: another register may have been connected
// while the link was down.
TEST(DeviceStartup, ReconnectionFromReadyReadsTheRegisterAgain) {
    DeviceRig rig;
    rig.makeTcpDevice();
    rig.device->setIsmNoticeDelay(200ms);
    rig.device->start();
    ASSERT_TRUE(eventually([&] { return rig.device->getKnownFnSerial() == RegisterStandin::kFnSerial; }));
    const uint16_t port = rig.standin.port();

    rig.standin.setBehaviour("97", answerWith(RegisterStandin::replyFields(
                                       0, {"Standin-02", "1.0.1", "0000000000000888", "0000000001054321",
                                           "7700000001", "", "9960440300099999"})));
    rig.standin.setBehaviour("29", answerWith(kFnInfo));
    rig.standin.stop();
    ASSERT_TRUE(rig.standin.startTcp(port));

    EXPECT_TRUE(eventually([&] { return rig.device->getKnownFnSerial() == "9960440300099999"; }));
    EXPECT_EQ(rig.device->getSerial(), "0000000000000888");
    EXPECT_TRUE(eventually([&] {
        return rig.device->getFnVersion() == "fn-1.2" && rig.device->getFnValidityDate() == "20261231";
    }));
    EXPECT_GE(rig.log.count("Переподключение ККТ..."), 1u);
    // The link came back at the first attempt: the device was Ready throughout.
    EXPECT_EQ(rig.log.count("Ошибка подключения к ККТ"), 0u);
    EXPECT_EQ(rig.device->getState(), DeviceState::Ready);
}

// skipDummy: the poll's traffic and its code 0x78 leave no line; the start-up is still dumped.
TEST(DeviceStartup, SkipDummyHidesPollTraffic) {
    for (bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skipDummy" : "no skipDummy");
        DeviceRig rig;
        rig.standin.setBehaviour("98 FF", errorCode(0x78));
        rig.makeTcpDevice();
        rig.device->setSkipDummy(skip);
        rig.device->setIsmNoticeDelay(50ms);
        rig.device->start();
        ASSERT_TRUE(rig.reaches(DeviceState::Ready));
        ASSERT_TRUE(rig.receivedAtLeast(11));
        const size_t codeLines = rig.log.count("[Device 1] ККТ вернул код ошибки: 7800 на шаге: 4");
        const size_t pollDumps = rig.log.count("[Serial 1] ->{****+98#FF#}");
        const size_t dateLines = rig.log.count("[Device 1] Дата-время ККМ");
        EXPECT_EQ(rig.log.count("[Serial 1] ->{****(97#}"), 1u);
        if (skip) {
            EXPECT_EQ(codeLines, 0u);
            EXPECT_EQ(pollDumps, 0u);
            EXPECT_EQ(dateLines, 1u);  // the start-up 43 only
        } else {
            EXPECT_GE(codeLines, 2u);
            EXPECT_GE(pollDumps, 2u);
            EXPECT_GE(dateLines, 3u);
        }
        EXPECT_EQ(rig.device->getState(), DeviceState::Ready);
    }
}

// The poll's notice reaches onIsmNotice with the times as local (here UTC) text.
TEST(DeviceStartup, IsmNoticeRaisesTheEvent) {
    DeviceRig rig;
    rig.standin.setBehaviour(
        "98 FF", answerWith(RegisterStandin::replyFields(0, {"0", "07000000", "00000065", "80F7FF66"})));
    rig.standin.setBehaviour("78 06", answerWith(RegisterStandin::replyFields(0, {"0", "0", "1027"})));
    rig.makeTcpDevice();
    std::mutex mutex;
    std::vector<std::string> notices;
    rig.device->setOnIsmNotice([&](const std::string& issue, const std::string& sent, uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex);
        notices.push_back(issue + "|" + sent + "|" + std::to_string(id));
    });
    rig.device->start();
    EXPECT_TRUE(rig.log.waitFor("[Device 1] Таймаут сервера ОИСМ: 10000"));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !notices.empty();
    }));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(notices.front(), "2023-09-12 06:06:56|2024-10-04 14:11:12|7");
}

// A short notice reply is ignored without a line; a step the dispatcher does not know gets
// the WARN line.
TEST(DeviceStartup, ShortNoticeIsIgnoredAndUnknownStepWarns) {
    DeviceRig rig;
    rig.standin.setBehaviour("98 FF", entries(8, {"88", "0000", "0000", "0"}));
    rig.makeTcpDevice();
    std::atomic<int> notices{0};
    rig.device->setOnIsmNotice([&](const std::string&, const std::string&, uint32_t) { ++notices; });
    rig.device->start();
    ASSERT_TRUE(rig.reaches(DeviceState::Ready));
    rig.device->enqueueRequest(static_cast<RequestStep>(7), rig.device->buildFrame(0x2D, "23", {}));
    EXPECT_TRUE(
        rig.log.waitFor("[Device 1] Получен ответ на неизвестный внутренний идентификатор задачи: 7"));
    EXPECT_EQ(notices.load(), 0);
    // The only error lines are the crypto module's: each successful 23 gives it back for the
    // point-of-sale side, which has never held it.
    EXPECT_EQ(rig.log.count("[ERROR]"), rig.log.count("[ERROR] [Device 1]  ECR set to [-] [ FAIL ]"));
    EXPECT_EQ(rig.device->getState(), DeviceState::Ready);
}

// Once the device is Ready, a failed crypto-chain reply reaches the waiting chain's result
// callback: a bad frame as BadReply, a register code as its low byte, and a code whose low byte
// is 0 as the whole code, never as 0 (success).
TEST(DeviceStartup, FailedChainRepliesReachTheResultCallback) {
    struct Case {
        const char* name;
        CommandBehaviour behaviour;
        uint32_t code;
    };
    const std::vector<Case> cases = {
        {"bad checksum", badChecksum(), 0x100A2},
        {"code 0x6E", errorCode(0x6E), 0x6E},
        {"code 0x0100", errorCode(0x0100), 0x0100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceRig rig;
        rig.standin.setBehaviour("98 B1", c.behaviour);
        rig.makeTcpDevice();
        std::mutex mutex;
        std::vector<uint32_t> codes;
        rig.device->setOnEncryptionResult([&](uint32_t code, const Bytes& data) {
            std::lock_guard<std::mutex> lock(mutex);
            codes.push_back(data.empty() ? code : 0xFFFFFFFF);
        });
        rig.device->start();
        ASSERT_TRUE(rig.reaches(DeviceState::Ready));
        rig.device->enqueueRequest(RequestStep::EncryptPrepare,
                                   rig.device->buildFrame(0x33, "98", {"B1", "0000"}));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !codes.empty();
        }));
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(codes, std::vector<uint32_t>{c.code});
        EXPECT_EQ(rig.device->getState(), DeviceState::Ready);
    }
}

}  // namespace
}  // namespace qarn::test
