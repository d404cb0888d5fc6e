// The sender thread of Device: sequence test with NAK retries, reply timeouts and the
// reconnection, against the register stand-in over TCP.
#include <gtest/gtest.h>

#include <algorithm>

#include "device_rig.h"
#include "device_test_access.h"

namespace qarn::test {
namespace {

CommandBehaviour wrongSeq(int answers) {
    CommandBehaviour behaviour;
    behaviour.wrongSeq = answers;
    return behaviour;
}

size_t countOf(const std::vector<std::string>& units, const std::string& unit) {
    return static_cast<size_t>(std::count(units.begin(), units.end(), unit));
}

// One wrong sequence byte: one NAK, then the repeat is inspected and dispatched once.
TEST(DeviceSender, WrongSequenceByteGetsOneNak) {
    DeviceRig rig;
    rig.standin.setBehaviour("97", wrongSeq(1));
    rig.makeTcpDevice();
    rig.device->start();
    ASSERT_TRUE(rig.reaches(DeviceState::Ready));
    ASSERT_TRUE(rig.receivedAtLeast(8));
    const std::vector<std::string> units = rig.units();
    EXPECT_EQ(std::vector<std::string>(units.begin(), units.begin() + 3),
              (std::vector<std::string>{"97", "NAK", "29"}));
    EXPECT_EQ(countOf(units, "NAK"), 1u);
    EXPECT_EQ(rig.log.count("Успешно считана фискальная информация ККТ."), 1u);
    EXPECT_EQ(rig.log.count("READY"), 1u);
}

// A register that keeps answering with a wrong sequence byte gets five NAKs; then the item is
// given up, nothing of it is dispatched, and the next item is sent. (The stand-in's wrong byte
// is the right one plus one; 23 is followed by the poll's 98, whose byte differs from both.) The
// reply wait is one the stand-in never misses, however slow a loaded machine makes it: a missed
// one would close the link instead of counting a NAK.
TEST(DeviceSender, FiveWrongRepliesGiveTheItemUp) {
    DeviceRig rig;
    rig.standin.setBehaviour("23", wrongSeq(CommandBehaviour::kAlways));
    rig.makeTcpDevice();
    rig.device->setResponseTimeout(kDeadline);
    rig.device->start();
    ASSERT_TRUE(rig.receivedAtLeast(11));
    const std::vector<std::string> units = rig.units();
    EXPECT_EQ(std::vector<std::string>(units.begin() + 4, units.begin() + 11),
              (std::vector<std::string>{"23", "NAK", "NAK", "NAK", "NAK", "NAK", "98 FF"}));
    EXPECT_EQ(rig.log.count("Переподключение ККТ..."), 0u);
    EXPECT_EQ(rig.device->getState(), DeviceState::Ready);
}

// A start-up request given up after five NAKs leaves nothing owed: a later reconnection from
// Ready (the register closes the connection) asks for 97, 29 and 43 as any other, and the
// start-up's 78 and 23 reach the register only once.
TEST(DeviceSender, AStartUpRequestGivenUpAfterFiveNaksIsNotAskedAgainAtAReconnection) {
    DeviceRig rig;
    rig.standin.setBehaviour("23", wrongSeq(CommandBehaviour::kAlways));
    CommandBehaviour drop;
    drop.drop = 1;
    rig.standin.setBehaviour("98 FF", drop);
    rig.makeTcpDevice();
    rig.device->start();
    ASSERT_TRUE(eventually([&] {
        return rig.standin.connections() >= 2 && rig.standin.requestsWith("29") >= 2 &&
               DeviceTestAccess::queuedCommands(*rig.device).empty();
    }));
    EXPECT_EQ(rig.standin.requestsWith("97"), 2u);
    EXPECT_EQ(rig.standin.requestsWith("78", "06"), 1u);
    EXPECT_EQ(rig.standin.requestsWith("23"), 1u);
    EXPECT_EQ(rig.device->getState(), DeviceState::Ready);
}

// Silence: the reply wait ends, the link is closed, the reconnect delay passes and the link
// is opened anew; from Initializing that brings Ready and the start-up requests again.
TEST(DeviceSender, SilenceReconnects) {
    DeviceRig rig;
    CommandBehaviour silent;
    silent.silent = 1;
    rig.standin.setBehaviour("97", silent);
    rig.makeTcpDevice();
    rig.device->start();
    ASSERT_TRUE(rig.log.waitFor("Связь с ККТ установлена", 2));
    // The stand-in counts the connection once it has accepted it, a moment after the connect.
    EXPECT_TRUE(eventually([&] { return rig.standin.connections() == 2u; }));
    const long reconnecting = rig.log.indexOf("[INFO] Переподключение ККТ...");
    ASSERT_GE(reconnecting, 0);
    EXPECT_GT(rig.log.indexOf("[INFO] Установка связи...", static_cast<size_t>(reconnecting)), reconnecting);
    EXPECT_TRUE(rig.reaches(DeviceState::Ready));
    // The start-up requests run again behind the remaining ones of the first start-up.
    ASSERT_TRUE(eventually([&] { return countOf(rig.units(), "97") == 2; }));
    EXPECT_EQ(rig.log.count("Статус шлюза: READY"), 0u);  // Ready came from the reconnection
}

// A refused re-open sets Error and logs the error number; once the register listens again the
// link comes back, the device is Ready and the start-up requests are sent again.
TEST(DeviceSender, RefusedReopenSetsErrorUntilTheLinkReturns) {
    DeviceRig rig;
    rig.makeTcpDevice();
    rig.device->setIsmNoticeDelay(100ms);
    rig.device->start();
    ASSERT_TRUE(rig.reaches(DeviceState::Ready));
    ASSERT_TRUE(rig.receivedAtLeast(7));
    const uint16_t port = rig.standin.port();

    rig.standin.stop();
    EXPECT_TRUE(rig.log.waitFor("[ERROR] Ошибка подключения к ККТ, коды:111"));
    EXPECT_TRUE(rig.reaches(DeviceState::Error));

    rig.standin.clearUnits();
    ASSERT_TRUE(rig.standin.startTcp(port));
    EXPECT_TRUE(rig.reaches(DeviceState::Ready));
    // The start-up requests, queued again by the reconnection, reach the register.
    EXPECT_TRUE(eventually([&] {
        const std::vector<std::string> units = rig.units();
        const auto fiscal = std::find(units.begin(), units.end(), "97");
        return fiscal != units.end() && std::find(fiscal, units.end(), "23") != units.end();
    }));
}

// A register floods the link with one frame that never ends while nothing is asked of it: every
// byte answers nothing, so the reader pauses the flood once they go beyond the input rate, set
// here so low that the pause for one read of 64 KiB lasts about a minute, beyond every wait of
// the test. Then a poll request goes unanswered (the paused reader reads nothing more), and the
// sender's reconnection, whose close of the link joins the reader, ends the pause instead of
// waiting it out; in the other case stop ends it.
TEST(DeviceSender, ClosingTheLinkOrStoppingEndsAFloodPause) {
    constexpr int kLargestRead = 64 * 1024;
    constexpr int64_t kSlowRate = 1024;  // bytes a second
    for (const bool closing : {true, false}) {
        SCOPED_TRACE(closing ? "the link closes" : "the device stops");
        DeviceRig rig;
        ASSERT_TRUE(rig.standin.startTcp());
        rig.makeDevice(std::make_unique<TcpCommunication>("127.0.0.1", rig.standin.port(), kLargestRead));
        // Long enough for the stand-in's answers on a loaded machine, so that the start-up ends on
        // the first link; the poll's request later waits this long for nothing.
        rig.device->setResponseTimeout(1s);
        rig.device->setInputRate(kSlowRate);
        rig.device->start();
        // The poll's first round ends with its 43; no other is asked for (the period is kNever).
        ASSERT_TRUE(eventually([&] {
            return rig.device->getState() == DeviceState::Ready && rig.standin.requestsWith("43") == 2;
        }));
        const RegisterStandin::Flood endless = RegisterStandin::endlessFrameFlood();
        rig.standin.setFlood(endless.unit, endless.lead);
        ASSERT_TRUE(rig.log.waitFor("приём от ККТ приостанавливается"));
        if (closing) {
            const size_t reopened = rig.log.count("[INFO] Установка связи...");
            rig.device->enqueueRequest(RequestStep::IsmNotice, true,
                                       rig.device->buildFrame(0x2B, "98", {"FF"}));
            EXPECT_TRUE(rig.log.waitFor("[INFO] Установка связи...", reopened + 1));
        }
        EXPECT_TRUE(stopsPromptly(rig.device));
    }
}

// A request queued behind the start-up carries its own step to the dispatcher, and the
// internal traffic is dumped with the device id and the password masked.
TEST(DeviceSender, DumpsMaskThePassword) {
    DeviceRig rig;
    rig.makeTcpDevice(7);
    rig.device->start();
    ASSERT_TRUE(rig.reaches(DeviceState::Ready));
    EXPECT_TRUE(rig.log.waitFor("[Serial 7] ->{****(97#}"));
    EXPECT_TRUE(rig.log.waitFor("[Serial 7] <-{(97#88#"));
    EXPECT_EQ(rig.log.count("KMTZ"), 0u);
}

// The bytes the crypto module decrypted (field 5 of the reply to 98 "B6") never reach the log.
TEST(DeviceSender, DumpsHideDecryptedData) {
    DeviceRig rig;
    CommandBehaviour decrypted;
    decrypted.fields = RegisterStandin::replyFields(0, {"0A0B0C0D0E"});
    rig.standin.setBehaviour("98 B6", decrypted);
    rig.makeTcpDevice();
    rig.device->start();
    rig.device->enqueueRequest(RequestStep::DecryptExecute,
                               rig.device->buildFrame(0x35, "98", {"B6", "0102"}));
    EXPECT_TRUE(rig.log.waitFor("[Serial 1] <-{5"));
    EXPECT_EQ(rig.log.count("0A0B0C0D0E"), 0u);
}

}  // namespace
}  // namespace qarn::test
