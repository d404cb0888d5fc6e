// The exchange inspector driven with (request, reply) frame pairs on a device that was never
// started, with a recording handler in every event slot.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "device_test_access.h"
#include "driver/device.h"
#include "driver/kkt_errors.h"
#include "driver/link_frame.h"
#include "support/log_capture.h"
#include "support/register_standin.h"
#include "transport/tcp_communication.h"

namespace qarn::test {
namespace {

// The marking code 010461234567890021ABCDEF and a second one, "ABC", as request hex text.
const std::string kKi1Hex = "303130343631323334353637383930303231414243444546";
// This is the decoded text of kKi1Hex; records and events carry the marking code in this form, so
// expectations compare against it rather than the hex.
const std::string kKi1 = "010461234567890021ABCDEF";
const std::string kKi2Hex = "414243";
const std::string kKi2 = "ABC";

// One exchange: the request's command and fields, and the reply's code and data (field 5 on).
struct Exchange {
    std::string command;
    std::vector<std::string> request;
    uint16_t code = 0;
    // These are the reply fields from field 5 on; RegisterStandin::replyFields builds the fields
    // in front of them, the error code among them.
    std::vector<std::string> data;
};

// Builds a success reply: code 0 with the given request fields and reply data, both empty by
// default.
Exchange ok(const std::string& command, std::vector<std::string> request = {},
            std::vector<std::string> data = {}) {
    return {command, std::move(request), 0, std::move(data)};
}
// Builds an error reply that carries only the command and `code`, with no request fields and no
// reply data, so a row tests what the inspector does on the code alone.
Exchange fail(const std::string& command, uint16_t code) {
    return {command, {}, code, {}};
}
// A record made by 0x26 with "checked" flags for the marking code given as hex text.
Exchange localCheck(const std::string& kiHex) {
    // Request field 2 is the marking code as hex text, reply field 5 is the flags byte 03 and
    // field 6 is 00. The record left behind reads "ki 0 1" in records().
    return ok("26", {"00", kiHex}, {"03", "00"});
}
// A long-form check reply: item information 0B, type 00, item status 01, result 00, response 0A.
const std::vector<std::string> kCheckReply = {"0B", "00", "00", "00", "01", "00", "0A"};

// Pulls imcData.imcParams.ki out of an event's JSON. An empty text gives "''", which is how the
// 0x25 row with no records reads "online ''"; text that is not JSON makes nlohmann::json::parse
// throw.
std::string kiOf(const std::string& json) {
    if (json.empty()) {
        return "''";
    }
    return nlohmann::json::parse(json)["imcData"]["imcParams"]["ki"].get<std::string>();
}

// A device with every event slot recording into `events`.
struct InspectorRig {
    // Captures the device's log lines; ecrReleases and the parse-error checks count them.
    LogCapture log;
    // Device number 1 on a loopback TCP transport to port 1. Here exchanges reach the device only
    // through DeviceTestAccess::processExchange.
    std::shared_ptr<Device> device = std::make_shared<Device>(
        1, "test register", std::make_unique<TcpCommunication>("127.0.0.1", 1, 0), 0);
    // Holds events in the order the handlers were called. Each handler renders its arguments as
    // one string, so a row compares the whole run with one EXPECT_EQ.
    std::vector<std::string> events;

    InspectorRig() {
        device->setOnShiftOpened([this] { events.push_back("shift opened"); });
        device->setOnShiftClosed([this] { events.push_back("shift closed"); });
        device->setOnCashierRegistration([this](const std::string& name, const std::string& vatin) {
            events.push_back("cashier " + name + " " + vatin);
        });
        // Lists the records' marking codes between brackets, so a receipt with none reads "receipt
        // 5 0 [ ]"; `ofd` is appended as the text it points to.
        device->setOnReceiptClosed([this](uint32_t id, const char* ofd, std::vector<ImcDataFrame>& frames) {
            std::string text = "receipt " + std::to_string(id) + " " + ofd + " [";
            for (const ImcDataFrame& frame : frames) {
                text += " " + frame.data.imcParams.ki;
            }
            events.push_back(text + " ]");
        });
        device->setOnOnlineMethod(
            [this](const std::string& json) { events.push_back("online " + kiOf(json)); });
        device->setOnLocalMethod(
            [this](const std::string& json) { events.push_back("local " + kiOf(json)); });
        device->setOnError([this](uint32_t code, const std::string& text, const std::string& module) {
            events.push_back("error " + std::to_string(code) + " " + module + " " + text);
        });
    }

    void exchange(const Exchange& e) {
        // The device builds the request itself with sequence byte 0x30, and the reply uses the
        // same byte and command, so the two make a matching pair.
        const Bytes request = device->buildFrame(0x30, e.command, e.request);
        const Bytes reply = buildReplyFrame(0x30, e.command, RegisterStandin::replyFields(e.code, e.data));
        // Inspection runs on this thread, so the events, queue and records of the exchange are all
        // in place when exchange returns.
        DeviceTestAccess::processExchange(*device, request, reply);
    }

    // Counts the log line that marks a point-of-sale release of the crypto module;
    // InspectorCase::cryptReleases is compared with this count.
    size_t ecrReleases() const { return log.count("] try ECR set to [-] "); }

    // "ki status itemEstimatedStatus" of every record.
    std::vector<std::string> records() const {
        // Reads the device's marking-code records through DeviceTestAccess in stored order, e.g.
        // "KI 0 1" for status 0 and estimated status 1.
        std::vector<std::string> out;
        for (const ImcDataFrame& frame : DeviceTestAccess::imcFrames(*device)) {
            out.push_back(frame.data.imcParams.ki + " " + std::to_string(frame.status) + " " +
                          std::to_string(frame.data.imcParams.itemEstimatedStatus));
        }
        return out;
    }
};

// One row of the table: the exchanges fed in order to a fresh rig, and what must hold after the
// last of them.
struct InspectorCase {
    const char* name;
    std::vector<Exchange> exchanges;
    std::vector<std::string> events;
    // What requestInfo queued: one set, however many exchanges asked for one while it waits.
    std::vector<std::string> queued;
    size_t cryptReleases;              // releaseCrypt(Ecr) calls
    std::vector<std::string> records;  // "ki status itemEstimatedStatus"
};

// The register-information requests, in this order, that a cashier or shift exchange queues.
const std::vector<std::string> kInfo = {"97", "29", "43"};

// Concatenates `items` n times; times(7, {e}) gives seven copies of e, one for each failed command
// in the crypto row.
std::vector<std::string> times(int n, const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.insert(out.end(), items.begin(), items.end());
    }
    return out;
}

// Builds the error event as the rig records it: `code` and `module` as the handler gets them, and
// the text looked up for the register's own `fullCode`. For example, a fiscal-drive 0x78 is
// reported as code 8 with module ФН and the text of 0x78.
std::string errorEvent(uint32_t code, const char* module, uint32_t fullCode) {
    return "error " + std::to_string(code) + " " + module + " " + kktErrorText(fullCode);
}

// Worked values from the rows. Error 0x6F stays with ККТ as 0x6F, while 0x70 becomes ФН code 0.
// Receipt numbers are little-endian, so "0A000000" is receipt 10. A 0x26 record confirmed by 0x21
// moves to status 2, and 0x24 with request field 1 of "02" sets estimated status 2.
const std::vector<InspectorCase> kCases = {
    {"shift opening with a new cashier and taxpayer number, then the same again",
     {ok("02", {"00", "00", "Ivanov|7701", "00"}), ok("02", {"00", "00", "Ivanov|7701", "00"})},
     {"cashier Ivanov 7701", "shift opened", "shift opened"},
     kInfo,
     0,
     {}},
    {"cashier without a taxpayer number keeps the stored one; shift closing",
     {ok("02", {"00", "00", "Ivanov|7701", "00"}), ok("31", {"00", "00", "Petrov", "00"})},
     {"cashier Ivanov 7701", "shift opened", "cashier Petrov 7701", "shift closed"},
     kInfo,
     0,
     {}},
    {"new taxpayer number with the stored name raises nothing; the next cashier event carries it",
     {ok("10", {"00", "00", "00", "Ivanov|7701"}), ok("10", {"00", "00", "00", "Ivanov|7702"}),
      ok("10", {"00", "00", "00", "Petrov"})},
     {"cashier Ivanov 7701", "cashier Petrov 7702"},
     kInfo,
     0,
     {}},
    {"a request of only 4 fields raises nothing and still asks for the register information",
     {ok("02", {"00", "00", "Ivanov|7701"}), ok("31", {"00", "00", "Ivanov"})},
     {},
     kInfo,
     0,
     {}},
    {"an empty cashier field still opens the shift",
     {ok("02", {"00", "00", "", "00"})},
     {"shift opened"},
     kInfo,
     0,
     {}},
    {"register error below 0x70 is the register's, 0x70 and up the fiscal drive's",
     {fail("02", 0x6F), fail("02", 0x70), fail("14", 0x78), fail("97", 0x01)},
     {errorEvent(0x6F, "ККТ", 0x6F), errorEvent(0, "ФН", 0x70), errorEvent(8, "ФН", 0x78),
      errorEvent(1, "ККТ", 0x01)},
     {},
     0,
     {}},
    {"code 0x78 to command 0x98 raises nothing; other codes to 0x98 do",
     {fail("98", 0x78), fail("98", 0x79)},
     {errorEvent(9, "ФН", 0x79)},
     {},
     0,
     {}},
    {"error replies give the crypto module back for 0x11 0x12 0x22 0x23 0x24 0x26, not for 0x25",
     {fail("11", 0x6E), fail("12", 0x6E), fail("22", 0x6E), fail("23", 0x6E), fail("24", 0x6E),
      fail("26", 0x6E), fail("25", 0x6E)},
     times(7, {errorEvent(0x6E, "ККТ", 0x6E)}),
     {},
     6,
     {}},
    {"success gives the module back for 0x11 0x12 0x22 0x23, not for 0x24 0x26",
     {ok("11"), ok("12"), ok("22"), ok("23"), ok("24", {"01"}), ok("26", {"00", kKi1Hex}, {"03", "00"})},
     {"local " + kKi1},
     {},
     4,
     {kKi1 + " 0 1"}},
    {"receipt with no records: empty list and ofd 0; the list is not cleared by it",
     {ok("14", {}, {"05000000"})},
     {"receipt 5 0 [ ]"},
     {},
     0,
     {}},
    {"receipt with a record confirmed by 0x21 needs the online check; records stay",
     {localCheck(kKi1Hex), ok("21", {"00", kKi1Hex}), ok("14", {}, {"0A000000"}), ok("14", {}, {"0B000000"})},
     {"local " + kKi1, "receipt 10 1 [ " + kKi1 + " ]", "receipt 11 1 [ " + kKi1 + " ]"},
     {},
     0,
     {kKi1 + " 2 1"}},
    {"receipt reply without field 5 raises nothing", {ok("14")}, {}, {}, 0, {}},
    {"0x21 with a code not in the list leaves the status",
     {localCheck(kKi1Hex), ok("21", {"00", kKi2Hex})},
     {"local " + kKi1},
     {},
     0,
     {kKi1 + " 0 1"}},
    {"0x20 sets status 1 for a non-zero field 1 and 0 without field 1",
     {localCheck(kKi1Hex), ok("20", {"01"}), ok("20")},
     {"local " + kKi1},
     {},
     0,
     {kKi1 + " 0 1"}},
    {"0x20 with field 1 set",
     {localCheck(kKi1Hex), ok("20", {"01"})},
     {"local " + kKi1},
     {},
     0,
     {kKi1 + " 1 1"}},
    {"two 0x26 records: both local events describe the first",
     {localCheck(kKi1Hex), localCheck(kKi2Hex)},
     {"local " + kKi1, "local " + kKi1},
     {},
     0,
     {kKi1 + " 0 1", kKi2 + " 0 1"}},
    {"0x26 reply without field 6 makes no record", {ok("26", {"00", kKi1Hex}, {"03"})}, {}, {}, 0, {}},
    {"0x24 stores the estimated status, and with field 5 set decodes the check reply",
     {localCheck(kKi1Hex), ok("24", {"02", "00", "00", "00", "01"}, kCheckReply)},
     {"local " + kKi1, "online " + kKi1},
     {},
     0,
     {kKi1 + " 0 2"}},
    {"0x24 with field 5 of 0 decodes nothing",
     {localCheck(kKi1Hex), ok("24", {"03", "00", "00", "00", "00"}, kCheckReply)},
     {"local " + kKi1},
     {},
     0,
     {kKi1 + " 0 3"}},
    {"0x25 decodes the check reply, with an empty list too",
     {ok("25", {}, kCheckReply)},
     {"online ''"},
     {},
     0,
     {}},
    {"0x25 short-form reply of the item-information byte alone raises the online event",
     {localCheck(kKi1Hex), ok("25", {}, {"0B"})},
     {"local " + kKi1, "online " + kKi1},
     {},
     0,
     {kKi1 + " 0 1"}},
    {"0x17 clears the records", {localCheck(kKi1Hex), ok("17")}, {"local " + kKi1}, {}, 0, {}},
    {"the gateway's own 23 gives the module back and clears the records",
     {localCheck(kKi1Hex), ok("23")},
     {"local " + kKi1},
     {},
     1,
     {}},
    {"the gateway's own poll, start-up and crypto commands raise nothing",
     {ok("97"), ok("29"), ok("43"), ok("78", {"06"}), ok("98", {"FF"})},
     {},
     {},
     0,
     {}},
};

// Runs every row on its own rig, so no records, stored cashier or queue carry over from one row to
// the next.
TEST(Inspector, TableOfExchanges) {
    for (const InspectorCase& c : kCases) {
        SCOPED_TRACE(c.name);
        InspectorRig rig;
        for (const Exchange& e : c.exchanges) {
            rig.exchange(e);
        }
        EXPECT_EQ(rig.events, c.events);
        EXPECT_EQ(DeviceTestAccess::queuedCommands(*rig.device), c.queued);
        EXPECT_EQ(rig.ecrReleases(), c.cryptReleases);
        EXPECT_EQ(rig.records(), c.records);
        // No row may hit the parse-error path, which would skip the rest of an exchange and hide
        // what the row checks.
        EXPECT_EQ(rig.log.count("[ERROR] [Device 1] Ошибка разбора"), 0u);
    }
}

// The handler looks at the log while it runs, so it records whether the module had already been
// given back when the error event was raised.
TEST(Inspector, CryptoReleaseComesBeforeTheErrorEvent) {
    InspectorRig rig;
    rig.device->setOnError([&](uint32_t, const std::string&, const std::string&) {
        rig.events.push_back(rig.ecrReleases() == 1 ? "error after release" : "error before release");
    });
    // 0x26 is among the commands whose error reply gives the module back, and 0x6E also raises an
    // error event.
    rig.exchange(fail("26", 0x6E));
    EXPECT_EQ(rig.events, std::vector<std::string>{"error after release"});
}

// Field 4 of the 0x79 request is a little-endian 16-bit value: "1027" is 0x10 + 0x27 * 256 =
// 10000. Without field 4 the timeout stays 0.
TEST(Inspector, MarkingCodeServerTimeoutFromCommand79) {
    InspectorRig rig;
    rig.exchange(ok("79", {"00", "00", "00"}));
    EXPECT_EQ(DeviceTestAccess::oismTimeout(*rig.device), 0);
    rig.exchange(ok("79", {"00", "00", "00", "1027"}));
    EXPECT_EQ(DeviceTestAccess::oismTimeout(*rig.device), 10000);
}

// A device with no handler in any slot must still do the rest of an exchange's work, storing the
// taxpayer number and queuing the information requests.
TEST(Inspector, EmptySlotsSkipTheirEvents) {
    LogCapture log;
    // The device is built without the rig, so no setter is called on it.
    Device device(1, "test register", std::make_unique<TcpCommunication>("127.0.0.1", 1, 0), 0);
    const Bytes request = device.buildFrame(0x30, "02", {"00", "00", "Ivanov|7701", "00"});
    DeviceTestAccess::processExchange(device, request,
                                      buildReplyFrame(0x30, "02", RegisterStandin::replyFields(0)));
    // An error reply to 0x26 arrives while the error slot is empty; the exchange must go through
    // without calling anything.
    DeviceTestAccess::processExchange(device, device.buildFrame(0x30, "26", {"00", kKi1Hex}),
                                      buildReplyFrame(0x30, "26", RegisterStandin::replyFields(0x6E)));
    // The part after '|' in "Ivanov|7701" is stored as the taxpayer number.
    EXPECT_EQ(DeviceTestAccess::operatorVatin(device), "7701");
    EXPECT_EQ(DeviceTestAccess::queuedCommands(device), kInfo);
}

// A field that is not hexadecimal: one ERROR line, the rest of that exchange is skipped, and
// the next exchange is inspected as usual.
TEST(Inspector, MalformedFieldSkipsTheRestOfItsExchangeOnly) {
    // The reply is given as raw fields, so a row can put a non-hexadecimal character into any of
    // them, the error code included.
    struct Malformed {
        const char* name;
        std::string command;
        std::vector<std::string> request;
        std::vector<std::string> reply;
    };
    // Each row puts a "Z" into a different field the inspector reads: the command, the error code
    // in field 3, the receipt number, the 0x26 flags, and request field 5 of 0x24.
    const std::vector<Malformed> cases = {
        {"command", "ZZ", {}, RegisterStandin::replyFields(0x01)},
        {"error code", "02", {"00", "00", "Ivanov", "00"}, {"88", "0000", "ZZ00", "161212121A"}},
        {"receipt number", "14", {}, RegisterStandin::replyFields(0, {"ZZZZZZZZ"})},
        {"check flags of 0x26", "26", {"00", kKi1Hex}, RegisterStandin::replyFields(0, {"0Z", "00"})},
        {"field 5 of 0x24",
         "24",
         {"02", "00", "00", "00", "Z1"},
         RegisterStandin::replyFields(0, kCheckReply)},
    };
    for (const Malformed& m : cases) {
        SCOPED_TRACE(m.name);
        InspectorRig rig;
        DeviceTestAccess::processExchange(*rig.device, rig.device->buildFrame(0x30, m.command, m.request),
                                          buildReplyFrame(0x30, m.command, m.reply));
        // There must be exactly one ERROR line per malformed exchange, with the hex decoder's
        // message after the prefix.
        EXPECT_EQ(rig.log.count("[ERROR] [Device 1] Ошибка разбора обмена с ККТ: Invalid hex character"), 1u);
        EXPECT_TRUE(rig.events.empty());
        EXPECT_TRUE(rig.records().empty());
        // Even the 02 row leaves the queue empty, so the information requests are not queued for a
        // malformed exchange.
        EXPECT_TRUE(DeviceTestAccess::queuedCommands(*rig.device).empty());
        // The same rig goes on. No taxpayer number was stored before, so the cashier event ends
        // with an empty one.
        rig.exchange(ok("31", {"00", "00", "Petrov", "00"}));
        EXPECT_EQ(rig.events, (std::vector<std::string>{"cashier Petrov ", "shift closed"}));
    }
}

// A reply of only two fields has no error-code field, and for 02 and 26 alike the inspector raises
// nothing, queues nothing and gives no module back.
TEST(Inspector, ReplyWithoutErrorCodeRaisesNothing) {
    InspectorRig rig;
    DeviceTestAccess::processExchange(*rig.device,
                                      rig.device->buildFrame(0x30, "02", {"00", "00", "Ivanov", "00"}),
                                      buildReplyFrame(0x30, "02", {"88", "0000"}));
    DeviceTestAccess::processExchange(*rig.device, rig.device->buildFrame(0x30, "26", {}),
                                      buildReplyFrame(0x30, "26", {"88", "0000"}));
    EXPECT_TRUE(rig.events.empty());
    EXPECT_TRUE(DeviceTestAccess::queuedCommands(*rig.device).empty());
    EXPECT_EQ(rig.ecrReleases(), 0u);
}

// A handler runs outside every device lock: it may replace slots of its own device, and a
// setter on another thread replaces a slot while events are being raised.
TEST(Inspector, HandlersRunOutsideDeviceLocksAndSlotsCanBeReplacedMeanwhile) {
    InspectorRig rig;
    rig.device->setOnShiftOpened([&] {
        rig.events.push_back("first handler");
        // The handler replaces its own slot while running; the second exchange must reach the new
        // handler, not the first one again.
        rig.device->setOnShiftOpened([&] { rig.events.push_back("second handler"); });
    });
    rig.exchange(ok("02", {"00", "00", "", "00"}));
    rig.exchange(ok("02", {"00", "00", "", "00"}));
    EXPECT_EQ(rig.events, (std::vector<std::string>{"first handler", "second handler"}));

    std::atomic<int> raised{0};
    std::atomic<bool> done{false};
    rig.device->setOnShiftClosed([&] { ++raised; });
    // Keeps replacing the shift-closed slot with an equivalent handler while the loop raises the
    // event, so a raise can meet a replacement in progress.
    std::thread installer([&] {
        while (!done) {
            rig.device->setOnShiftClosed([&] { ++raised; });
        }
    });
    for (int i = 0; i < 200; ++i) {
        rig.exchange(ok("31", {"00", "00", "", "00"}));
    }
    done = true;
    installer.join();
    // Expects exactly one increment per exchange, so no raise may be lost or doubled while the
    // slot is being swapped.
    EXPECT_EQ(raised.load(), 200);
}

}  // namespace
}  // namespace qarn::test
