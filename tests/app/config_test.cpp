// config.xml reading: the records handed over per Device element and the log lines, in order.
#include "app/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "frame/logger.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace qarn {
namespace {

using Lines = std::vector<std::string>;

// Holds the result of one loadConfig call: whether it succeeded, the server settings it filled in,
// a copy of each DeviceSettings passed to the callback (in callback order), and the log messages
// written to standard output during the call.
struct Loaded {
    bool ok = false;
    GrpcServerConfig settings;
    std::vector<DeviceSettings> devices;
    Lines log;
};

// Each test gets a fresh temporary directory. Its config.xml is written and loaded through the
// helpers below, so no test sees another test's file.
class ConfigTest : public ::testing::Test {
protected:
    // Runs once, before any test starts a capture. The tests read log lines only from the standard
    // output captured around loadConfig, never from a file.
    static void SetUpTestSuite() {
        // A directory that does not exist: entries go to standard output only.
        Logger::instance().init("test_app", 1 << 20, 0, "/nonexistent-qarn-test-logs/");
    }

    // Every helper uses the same file name. A second write replaces the first file, which is why
    // the cases loop of the unloadable-file test removes the path before each case.
    std::string path() const { return (dir / "config.xml").string(); }

    // The temporary ofstream is destroyed at the end of its full expression. The text is therefore
    // flushed and the file closed before loadPath opens it.
    Loaded loadText(const std::string& xml) {
        std::ofstream(path()) << xml;
        return loadPath(path());
    }

    // The capture covers only the loadConfig call. Lines logged by earlier helpers or by the
    // fixture setup are not in out.log.
    Loaded loadPath(const std::string& file) {
        Loaded out;
        test::StdoutCapture capture;
        // The callback copies each DeviceSettings, because the reference it receives is only valid
        // during the call.
        out.ok = loadConfig(file, out.settings, [&](const DeviceSettings& d) { out.devices.push_back(d); });
        out.log = test::logMessages(capture.finish());
        return out;
    }

    // One GatewayConfig document around `body`.
    Loaded load(const std::string& body) { return loadText("<GatewayConfig>" + body + "</GatewayConfig>"); }

    // A single Device element that must be usable.
    DeviceSettings loadOne(const std::string& device) {
        // EXPECT is used rather than ASSERT because gtest's ASSERT macros can only return from
        // void functions. A failure is reported and the caller still gets a value.
        Loaded l = load(device);
        EXPECT_TRUE(l.ok);
        EXPECT_EQ(l.devices.size(), 1u) << device;
        // When nothing was loaded, a default DeviceSettings is returned instead of calling front()
        // on an empty vector.
        return l.devices.empty() ? DeviceSettings{} : l.devices.front();
    }

    // directory is declared before dir, and members are initialised in declaration order. So dir
    // reads the path of an already constructed TempDir.
    test::TempDir directory{"qarn-config"};
    std::filesystem::path dir = directory.path();
};

// A minimal usable TCP device with the given id. It serves as a well-formed neighbour around the
// elements under test, and as the only device in DeviceDefaults.
std::string tcpDevice(int id) {
    return "<Device id=\"" + std::to_string(id) +
           "\"><Connection "
           "type=\"tcp\"><IpAddress>127.0.0.1</IpAddress><Port>7777</Port></Connection></Device>";
}

// Wraps `children` in a Connection of type "uart". Tests leave out single children to check which
// ones are required.
std::string uartConnection(const std::string& children) {
    return "<Connection type=\"uart\">" + children + "</Connection>";
}

// Contains all six child elements a uart Connection needs, each with a value the other tests
// accept without a warning.
const std::string kUartChildren =
    "<Port>/dev/ttyS0</Port><BaudRate>115200</BaudRate><DataBits>8</DataBits><Parity>None</Parity>"
    "<StopBits>1</StopBits><ReadBufferSize>512</ReadBufferSize>";

// A file that cannot be loaded: one line naming the file and the cause, then the load error.
TEST_F(ConfigTest, UnloadableFileFailsWithItsCauseAndTheErrorLine) {
    // Every failing load ends with this general line, after the line that gives the cause.
    const std::string loadError = "[ERROR] Ошибка загрузки конфигурационного файла";
    const std::string file = "[ERROR] Файл конфигурации " + path();
    struct Case {
        std::string name;
        std::function<void()> make;  // puts it at path()
        std::string line;
    };
    // Returns a closure that captures xml by value. The closure is stored in a Case and runs long
    // after write returns.
    const auto write = [this](const std::string& xml) {
        return [this, xml] { std::ofstream(path()) << xml; };
    };
    const std::vector<Case> cases{
        {"missing", [] {}, file + " не найден"},
        {"a directory", [this] { std::filesystem::create_directory(path()); },
         file + " не читается: Is a directory"},
        // Opened without waiting for a writer, then refused.
        {"a pipe", [this] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); },
         file + " не читается: это не обычный файл"},
        {"empty", write(""), file + " пуст"},
        {"blanks only", write(" \n\t\n"), file + " пуст"},
        {"root never closed", write("<GatewayConfig>\n<Device id=\"1\"/>\n"),
         file + ": ошибка XML в строке 1 (XML_ERROR_PARSING)"},
        // The parser names the line of the element that was closed by another tag.
        {"element of line 2 closed by another tag",
         write("<GatewayConfig>\n  <Device>\n  </Other>\n</GatewayConfig>"),
         file + ": ошибка XML в строке 2 (XML_ERROR_MISMATCHED_ELEMENT: XMLElement name=Device)"},
        {"attribute cut on line 2", write("<GatewayConfig>\n<Device listenPort=\"1"),
         file + ": ошибка XML в строке 2 (XML_ERROR_PARSING_ATTRIBUTE: XMLElement name=Device)"},
        {"not xml", write("not xml <"), file + ": ошибка XML в строке 1 (XML_ERROR_PARSING)"},
        {"a NUL byte first", write(std::string("\0<GatewayConfig/>", 17)),
         file + ": ошибка XML (XML_ERROR_EMPTY_DOCUMENT)"},
    };
    // remove_all clears whatever the previous case left behind (a file, a directory or a fifo). It
    // is no error when nothing is there, as in the first case.
    for (const Case& c : cases) {
        std::filesystem::remove_all(path());
        c.make();
        Loaded l = loadPath(path());
        EXPECT_FALSE(l.ok) << c.name;
        // Exactly two lines are expected: the cause, naming the full path, and then the general
        // load error.
        EXPECT_EQ(l.log, (Lines{c.line, loadError})) << c.name;
    }
}

// chmod 000 keeps only an unprivileged reader out: root reads the file all the same.
TEST_F(ConfigTest, UnreadableFileNamesTheSystemsReason) {
    // A process with effective uid 0 ignores mode 000, so the load would succeed and the expected
    // line would never appear.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000";
    std::ofstream(path()) << "<GatewayConfig/>";
    // perms::none gives mode 000, so opening the file for reading fails with EACCES.
    std::filesystem::permissions(path(), std::filesystem::perms::none);
    Loaded l = loadPath(path());
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.log, (Lines{"[ERROR] Файл конфигурации " + path() + " не читается: Permission denied",
                            "[ERROR] Ошибка загрузки конфигурационного файла"}));
}

// A relative path is named with the working directory in front of it.
TEST_F(ConfigTest, RelativePathIsNamedInFull) {
    // No file of this name is created, so the load fails with the not-found line. The check is
    // only about how the path is shown.
    const std::string relative = "qarn-no-such-config.xml";
    Loaded l = loadPath(relative);
    EXPECT_FALSE(l.ok);
    // ASSERT stops the test before front() is called on an empty vector.
    ASSERT_FALSE(l.log.empty());
    EXPECT_EQ(l.log.front(), "[ERROR] Файл конфигурации " +
                                 (std::filesystem::current_path() / relative).string() + " не найден");
}

// The root name is matched exactly and case-sensitively. A lowercase or a longer name fails with a
// single line, and no device is reported, not even the Device inside GatewayConfigs.
TEST_F(ConfigTest, RootMustBeGatewayConfig) {
    for (const std::string xml :
         {"<Config/>", "<gatewayconfig/>", "<GatewayConfigs><Device/></GatewayConfigs>"}) {
        Loaded l = loadText(xml);
        EXPECT_FALSE(l.ok) << xml;
        EXPECT_EQ(l.log, Lines{"[ERROR] Не найдена секция GatewayConfig конфигурационного файла"}) << xml;
        EXPECT_TRUE(l.devices.empty());
    }
}

TEST_F(ConfigTest, GatewayConfigAloneKeepsDefaultsAndLogsNothing) {
    // An XML declaration before the root is accepted. An empty GatewayConfig keeps every server
    // default and reports no device.
    Loaded l = loadText("<?xml version=\"1.0\"?>\n<GatewayConfig/>");
    EXPECT_TRUE(l.ok);
    EXPECT_EQ(l.settings.address, "0.0.0.0");
    EXPECT_EQ(l.settings.port, 50051);
    EXPECT_EQ(l.settings.cryptoTimeoutMs, 5000);
    EXPECT_TRUE(l.devices.empty());
    EXPECT_TRUE(l.log.empty());
}

// Each case traces one way of parsing numbers. The address is taken verbatim, empty and padded
// text included. 0x1F90 = 8080 and 0X10 = 16, so both prefix cases are accepted. " 8080" and
// "123abc" give their leading number. "letters" and "" keep the defaults. The port keeps its low
// 16 bits: 70000 - 65536 = 4464 and -1 gives 65535. None of these cases logs anything.
TEST_F(ConfigTest, GrpcServerAttributes) {
    struct Case {
        std::string attributes;
        std::string address;
        uint16_t port;
        int32_t cryptoTimeoutMs;
    } cases[] = {
        {"", "0.0.0.0", 50051, 5000},
        {"address=\"127.0.0.1\"", "127.0.0.1", 50051, 5000},
        {"address=\"\"", "", 50051, 5000},
        {"address=\" host \"", " host ", 50051, 5000},
        {"port=\"0x1F90\" cryptoTimeoutMs=\"0X10\"", "0.0.0.0", 8080, 16},
        {"port=\"letters\" cryptoTimeoutMs=\"\"", "0.0.0.0", 50051, 5000},
        {"port=\"70000\"", "0.0.0.0", 4464, 5000},
        {"port=\" 8080\" cryptoTimeoutMs=\"-3\"", "0.0.0.0", 8080, -3},
        {"port=\"123abc\"", "0.0.0.0", 123, 5000},
        {"port=\"-1\"", "0.0.0.0", 65535, 5000},
    };
    for (const Case& c : cases) {
        Loaded l = load("<GrpcServer " + c.attributes + "/>");
        EXPECT_TRUE(l.ok);
        EXPECT_EQ(l.settings.address, c.address) << c.attributes;
        EXPECT_EQ(l.settings.port, c.port) << c.attributes;
        EXPECT_EQ(l.settings.cryptoTimeoutMs, c.cryptoTimeoutMs) << c.attributes;
        EXPECT_TRUE(l.log.empty());
    }
}

TEST_F(ConfigTest, DeviceDefaults) {
    // A GrpcServer element does not change device defaults. The device has only an id and a TCP
    // Connection.
    Loaded l = load("<GrpcServer port=\"1\"/>" + tcpDevice(0));
    ASSERT_EQ(l.devices.size(), 1u);
    const DeviceSettings& d = l.devices.front();
    EXPECT_EQ(d.id, 0);
    EXPECT_EQ(d.name, "Unnamed_Device");
    EXPECT_EQ(d.listenPort, 0);
    EXPECT_EQ(d.linkPassword, "KMTZ");
    EXPECT_EQ(d.responseMs, 2000);
    EXPECT_EQ(d.reconnectDelayMs, 1000);
    EXPECT_EQ(d.ismNoticeDelayMs, 5000);
    EXPECT_EQ(d.cryptCancelDelayMs, 10000);
    EXPECT_FALSE(d.skipDummy);
    const auto& tcp = std::get<TcpSettings>(d.connection);
    EXPECT_EQ(tcp.ipAddress, "127.0.0.1");
    EXPECT_EQ(tcp.port, 7777);
    // With no ReadBufferSize element the TCP default of 4096 is used. In TcpConnectionNumbers an
    // empty ReadBufferSize element gives 0 instead.
    EXPECT_EQ(tcp.readBufferSize, 4096);
    EXPECT_TRUE(l.log.empty()) << "a tcp device logs nothing while read";
}

TEST_F(ConfigTest, DeviceAttributesAndTimeouts) {
    // Each attribute traces one rule. "0x10" gives id 16. The name keeps its spaces. listenPort
    // 65537 keeps its low 16 bits, giving 1. "ab c" is four printable ASCII characters including a
    // space. "0x64" gives 100. "250ms" gives its leading 250. "-7" is kept unchanged, unlike a
    // negative responseMs.
    DeviceSettings d = loadOne(
        "<Device id=\"0x10\" name=\" Касса 1 \" listenPort=\"65537\" linkPassword=\"ab c\">"
        "<Timeouts responseMs=\"300\" reconnectDelayMs=\"0x64\" ismNoticeDelayMs=\"250ms\" "
        "cryptCancelDelayMs=\"-7\"/>" +
        uartConnection(kUartChildren) + "</Device>");
    EXPECT_EQ(d.id, 16);
    EXPECT_EQ(d.name, " Касса 1 ");
    EXPECT_EQ(d.listenPort, 1);
    EXPECT_EQ(d.linkPassword, "ab c");
    EXPECT_EQ(d.responseMs, 300);
    EXPECT_EQ(d.reconnectDelayMs, 100);
    EXPECT_EQ(d.ismNoticeDelayMs, 250);
    EXPECT_EQ(d.cryptCancelDelayMs, -7);
}

// Once a Timeouts element is present, a missing attribute reads as 0, not as its default. Only
// ismNoticeDelayMs is corrected, with a warning; reconnectDelayMs and cryptCancelDelayMs stay 0
// silently.
TEST_F(ConfigTest, TimeoutsElementGivesZeroForAbsentAttributes) {
    Loaded l = load(
        "<Device id=\"2\"><Timeouts responseMs=\"100\"/>"
        "<Connection type=\"tcp\"><IpAddress>10.0.0.1</IpAddress><Port>1</Port></Connection></Device>");
    ASSERT_EQ(l.devices.size(), 1u);
    const DeviceSettings& d = l.devices.front();
    EXPECT_EQ(d.responseMs, 100);
    EXPECT_EQ(d.reconnectDelayMs, 0);
    EXPECT_EQ(d.cryptCancelDelayMs, 0);
    // A poll period of 0 would let the poll thread run without a pause.
    EXPECT_EQ(d.ismNoticeDelayMs, 5000);
    EXPECT_EQ(l.log, Lines{"[WARN] [Device 2] Некорректный ismNoticeDelayMs (0), используется 5000 мс"});
}

// A reply wait or poll period of 0 or less (an absent attribute of Timeouts gives 0) becomes
// the default with a warning: every reply wait would end at once, the poll would never pause.
TEST_F(ConfigTest, ReplyWaitAndPollPeriodOfZeroOrLessBecomeTheDefaultWithAWarning) {
    for (const std::string value : {"0", "-1", "x", "0x80000000"}) {
        Loaded l = load("<Device id=\"4\"><Timeouts responseMs=\"" + value + "\" ismNoticeDelayMs=\"" +
                        value + "\"/><Connection type=\"tcp\"><IpAddress/><Port/></Connection></Device>");
        ASSERT_EQ(l.devices.size(), 1u) << value;
        EXPECT_EQ(l.devices.front().responseMs, 2000) << value;
        EXPECT_EQ(l.devices.front().ismNoticeDelayMs, 5000) << value;
        // The warning shows the parsed number, not the text. "x" parses to 0, and 0x80000000 wraps
        // to the smallest 32-bit int, -2147483648. The uart warnings, by contrast, show the raw
        // text.
        const std::string shown = value == "x" ? "0" : value == "0x80000000" ? "-2147483648" : value;
        EXPECT_EQ(
            l.log,
            (Lines{"[WARN] [Device 4] Некорректный responseMs (" + shown + "), используется 2000 мс",
                   "[WARN] [Device 4] Некорректный ismNoticeDelayMs (" + shown + "), используется 5000 мс"}))
            << value;
    }
}

// Any nonzero number turns skipDummy on, hex and negative included. "yes" does not parse and gives
// false. A LogFile without the attribute also gives false.
TEST_F(ConfigTest, SkipDummy) {
    struct Case {
        std::string children;
        bool skipDummy;
    } cases[] = {
        {"", false},
        {"<LogFile/>", false},
        {"<LogFile skipDummy=\"1\"/>", true},
        {"<Timeouts responseMs=\"1\" ismNoticeDelayMs=\"1\"/><LogFile skipDummy=\"1\"/>", true},
        {"<LogFile skipDummy=\"0\"/>", false},
        {"<LogFile skipDummy=\"yes\"/>", false},
        {"<LogFile skipDummy=\"0x2\"/>", true},
        {"<LogFile skipDummy=\"-1\"/>", true},
    };
    for (const Case& c : cases) {
        // Empty IpAddress and Port elements still give a usable device, because loadOne expects
        // exactly one.
        DeviceSettings d = loadOne("<Device>" + c.children +
                                   "<Connection type=\"tcp\"><IpAddress/><Port/></Connection></Device>");
        EXPECT_EQ(d.skipDummy, c.skipDummy) << c.children;
    }
}

TEST_F(ConfigTest, UartConnectionIsReadAsWritten) {
    // 0x2580 is 9600. DataBits 264 = 256 + 8, whose low byte 8 is in range but differs from the
    // written value, so it is warned. StopBits 0x102 = 258, whose low byte is 2.
    Loaded l = load(
        "<Device id=\"1\">" +
        uartConnection("<Port> /dev/ttyUSB0 </Port><BaudRate>0x2580</BaudRate><DataBits>264</DataBits>"
                       "<Parity>Odd</Parity><StopBits>0x102</StopBits><ReadBufferSize>64</ReadBufferSize>") +
        "</Device>");
    ASSERT_EQ(l.devices.size(), 1u);
    const auto& uart = std::get<UartSettings>(l.devices.front().connection);
    // The port path is kept verbatim with its spaces. The INFO line shows it that way too.
    EXPECT_EQ(uart.port, " /dev/ttyUSB0 ");
    EXPECT_EQ(uart.baudRate, 9600);
    EXPECT_EQ(uart.dataBits, 8);
    EXPECT_EQ(uart.parity, Parity::Odd);
    EXPECT_EQ(uart.stopBits, 2);
    EXPECT_EQ(uart.readBufferSize, 64);
    // 8-bit values keep their low 8 bits: what is used differs from what is written.
    EXPECT_EQ(l.log, (Lines{"[INFO] Порт ККT:  /dev/ttyUSB0 ", "[INFO] Скорость : 9600",
                            "[WARN] [Device 1] Некорректный DataBits (264), используется 8",
                            "[WARN] [Device 1] Некорректный StopBits (0x102), используется 2"}));
}

TEST_F(ConfigTest, UartElementsWithoutTextGiveEmptyTextAndTheDefaults) {
    // Elements without text give empty text. An empty BaudRate, DataBits or StopBits is replaced
    // with a warning that shows the empty text.
    Loaded l = load("<Device>" +
                    uartConnection("<Port/><BaudRate/><DataBits/><Parity/><StopBits/><ReadBufferSize>"
                                   "</ReadBufferSize>") +
                    "</Device>");
    ASSERT_EQ(l.devices.size(), 1u);
    const auto& uart = std::get<UartSettings>(l.devices.front().connection);
    EXPECT_EQ(uart.port, "");
    EXPECT_EQ(uart.baudRate, 115200);
    EXPECT_EQ(uart.dataBits, 8);
    // An empty Parity becomes None. An empty ReadBufferSize becomes 0 without a warning, since
    // only negative sizes are warned.
    EXPECT_EQ(uart.parity, Parity::None);
    EXPECT_EQ(uart.stopBits, 1);
    EXPECT_EQ(uart.readBufferSize, 0);
    // With no id attribute the device is numbered 0 in its warnings. The two INFO lines always
    // come before the warnings.
    EXPECT_EQ(l.log, (Lines{"[INFO] Порт ККT: ", "[INFO] Скорость : 115200",
                            "[WARN] [Device 0] Некорректный BaudRate (), используется 115200",
                            "[WARN] [Device 0] Некорректный DataBits (), используется 8",
                            "[WARN] [Device 0] Некорректный StopBits (), используется 1"}));
}

// A line setting the line cannot take is replaced by its default with a WARN naming both; the
// speed line shows the speed used. Values the line takes, in any number form, log nothing more.
TEST_F(ConfigTest, UnusableLineSettingsAreReplacedWithAWarning) {
    struct Case {
        std::string baudRate, dataBits, stopBits;
        int usedBaudRate;
        uint8_t usedDataBits, usedStopBits;
        // Each warning is stored without its common prefix, and the loop adds the prefix back. An
        // empty list means only the two INFO lines are expected.
        Lines warnings;  // each after "[WARN] [Device 3] Некорректный "
    } cases[] = {
        {"9600", "8", "1", 9600, 8, 1, {}},
        {"460800", "5", "2", 460800, 5, 2, {}},
        {" 0x1C200", "7", "0x2", 115200, 7, 2, {}},
        {"4800", "8", "1", 115200, 8, 1, {"BaudRate (4800), используется 115200"}},
        {"fast", "8", "1", 115200, 8, 1, {"BaudRate (fast), используется 115200"}},
        {"-9600", "8", "1", 115200, 8, 1, {"BaudRate (-9600), используется 115200"}},
        {"9600", "9", "1", 9600, 8, 1, {"DataBits (9), используется 8"}},
        {"9600", "4", "1", 9600, 8, 1, {"DataBits (4), используется 8"}},
        {"9600", "8", "0", 9600, 8, 1, {"StopBits (0), используется 1"}},
        {"9600", "8", "3", 9600, 8, 1, {"StopBits (3), используется 1"}},
        {"1",
         "eight",
         "-1",
         115200,
         8,
         1,
         {"BaudRate (1), используется 115200", "DataBits (eight), используется 8",
          "StopBits (-1), используется 1"}},
    };
    for (const Case& c : cases) {
        // Labels every failure with the three texts of the case.
        const std::string given = c.baudRate + "/" + c.dataBits + "/" + c.stopBits;
        Loaded l = load("<Device id=\"3\">" +
                        uartConnection("<Port>p</Port><BaudRate>" + c.baudRate + "</BaudRate><DataBits>" +
                                       c.dataBits + "</DataBits><Parity/><StopBits>" + c.stopBits +
                                       "</StopBits><ReadBufferSize>0</ReadBufferSize>") +
                        "</Device>");
        ASSERT_EQ(l.devices.size(), 1u) << given;
        const auto& uart = std::get<UartSettings>(l.devices.front().connection);
        EXPECT_EQ(uart.baudRate, c.usedBaudRate) << given;
        EXPECT_EQ(uart.dataBits, c.usedDataBits) << given;
        EXPECT_EQ(uart.stopBits, c.usedStopBits) << given;
        // The speed line shows the speed actually used. For the "4800" case it shows 115200, not
        // the written value.
        Lines expected{"[INFO] Порт ККT: p", "[INFO] Скорость : " + std::to_string(c.usedBaudRate)};
        for (const std::string& warning : c.warnings)
            expected.push_back("[WARN] [Device 3] Некорректный " + warning);
        EXPECT_EQ(l.log, expected) << given;
    }
}

// Parity text is matched exactly and case-sensitively, without trimming. Anything other than
// "Even" or "Odd" becomes None, including a digit and an empty element.
TEST_F(ConfigTest, ParityTextMapping) {
    struct Case {
        std::string element;
        Parity parity;
    } cases[] = {
        {"<Parity>Even</Parity>", Parity::Even},
        {"<Parity>Odd</Parity>", Parity::Odd},
        {"<Parity>None</Parity>", Parity::None},
        {"<Parity>even</Parity>", Parity::None},
        {"<Parity>ODD</Parity>", Parity::None},
        {"<Parity> Even</Parity>", Parity::None},
        {"<Parity>Odd </Parity>", Parity::None},
        {"<Parity>1</Parity>", Parity::None},
        {"<Parity/>", Parity::None},
    };
    for (const Case& c : cases) {
        DeviceSettings d =
            loadOne("<Device>" +
                    uartConnection("<Port>p</Port><BaudRate>1</BaudRate><DataBits>8</DataBits>" + c.element +
                                   "<StopBits>1</StopBits><ReadBufferSize>0</ReadBufferSize>") +
                    "</Device>");
        EXPECT_EQ(std::get<UartSettings>(d.connection).parity, c.parity) << c.element;
    }
}

// Each case traces TCP parsing. The address is verbatim, even with a leading space. 0x1E61 is
// 7777, and 70000 wraps to 4464. Unparsable "port" gives 0, unlike GrpcServer, which keeps 50051.
// ReadBufferSize that is unparsable or empty gives 0.
TEST_F(ConfigTest, TcpConnectionNumbers) {
    struct Case {
        std::string children;
        std::string ipAddress;
        uint16_t port;
        int readBufferSize;
    } cases[] = {
        {"<IpAddress>192.168.0.5</IpAddress><Port>5555</Port>", "192.168.0.5", 5555, 4096},
        {"<IpAddress> 10.0.0.1</IpAddress><Port>0x1E61</Port><ReadBufferSize>100</ReadBufferSize>",
         " 10.0.0.1", 7777, 100},
        {"<IpAddress/><Port>70000</Port><ReadBufferSize/>", "", 4464, 0},
        {"<IpAddress>h</IpAddress><Port>port</Port><ReadBufferSize>many</ReadBufferSize>", "h", 0, 0},
    };
    for (const Case& c : cases) {
        DeviceSettings d =
            loadOne("<Device><Connection type=\"tcp\">" + c.children + "</Connection></Device>");
        const auto& tcp = std::get<TcpSettings>(d.connection);
        EXPECT_EQ(tcp.ipAddress, c.ipAddress) << c.children;
        EXPECT_EQ(tcp.port, c.port) << c.children;
        EXPECT_EQ(tcp.readBufferSize, c.readBufferSize) << c.children;
    }
}

TEST_F(ConfigTest, NegativeReadBufferSizeGivesTheTransportDefault) {
    // 0xFFFFFFFF read as a signed 32-bit value is -1, which the warning shows. Both negative sizes
    // are stored as 0, so the transport falls back to its default.
    Loaded l = load(
        "<Device id=\"5\"><Connection type=\"tcp\"><IpAddress/><Port/>"
        "<ReadBufferSize>-5</ReadBufferSize></Connection></Device>"
        "<Device id=\"6\">" +
        uartConnection("<Port>p</Port><BaudRate>1</BaudRate><DataBits>8</DataBits><Parity/>"
                       "<StopBits>1</StopBits><ReadBufferSize>0xFFFFFFFF</ReadBufferSize>") +
        "</Device>");
    ASSERT_EQ(l.devices.size(), 2u);
    EXPECT_EQ(std::get<TcpSettings>(l.devices[0].connection).readBufferSize, 0);
    EXPECT_EQ(std::get<UartSettings>(l.devices[1].connection).readBufferSize, 0);
    // The TCP device logs only its warning. The uart device logs its port and speed lines before
    // its own warnings.
    EXPECT_EQ(l.log,
              (Lines{
                  "[WARN] [Device 5] Некорректный ReadBufferSize (-5), используется значение по умолчанию",
                  "[INFO] Порт ККT: p",
                  "[INFO] Скорость : 115200",
                  "[WARN] [Device 6] Некорректный BaudRate (1), используется 115200",
                  "[WARN] [Device 6] Некорректный ReadBufferSize (-1), используется значение по умолчанию",
              }));
}

// Every unusable Device element is skipped with exactly its one ERROR line, and the devices
// before and after it (with an unrelated element in between) are read as usual.
TEST_F(ConfigTest, UnusableDeviceIsSkippedWithItsErrorLine) {
    // A well-formed Connection, reused by every password case.
    const std::string tcp =
        "<Connection type=\"tcp\"><IpAddress>1.2.3.4</IpAddress><Port>1</Port></Connection>";
    struct Case {
        std::string device;
        std::string line;
    } cases[] = {
        {"<Device id=\"2\"/>", "[Device 2] Не найдена секция Connection"},
        {"<Device id=\"2\"><connection type=\"tcp\"/></Device>", "[Device 2] Не найдена секция Connection"},
        {"<Device id=\"2\"><Connection/></Device>", "[Device 2] Не найден атрибут type в Connection"},
        {"<Device id=\"2\"><Connection Type=\"tcp\"/></Device>",
         "[Device 2] Не найден атрибут type в Connection"},
        {"<Device id=\"2\"><Connection type=\"UART\">" + kUartChildren + "</Connection></Device>",
         "[Device 2] Неподдерживаемый type в Connection"},
        {"<Device id=\"2\"><Connection type=\"tcp \"/></Device>",
         "[Device 2] Неподдерживаемый type в Connection"},
        {"<Device id=\"2\"><Connection type=\"\"/></Device>",
         "[Device 2] Неподдерживаемый type в Connection"},
        {"<Device id=\"2\">" +
             uartConnection("<BaudRate>1</BaudRate><DataBits>8</DataBits><Parity/>"
                            "<StopBits>1</StopBits><ReadBufferSize>0</ReadBufferSize>") +
             "</Device>",
         "[Device 2] Не найден элемент Port в Connection"},
        {"<Device id=\"2\">" +
             uartConnection("<Port>p</Port><DataBits>8</DataBits><Parity/>"
                            "<StopBits>1</StopBits><ReadBufferSize>0</ReadBufferSize>") +
             "</Device>",
         "[Device 2] Не найден элемент BaudRate в Connection"},
        {"<Device id=\"2\">" +
             uartConnection("<Port>p</Port><BaudRate>1</BaudRate><Parity/>"
                            "<StopBits>1</StopBits><ReadBufferSize>0</ReadBufferSize>") +
             "</Device>",
         "[Device 2] Не найден элемент DataBits в Connection"},
        {"<Device id=\"2\">" +
             uartConnection("<Port>p</Port><BaudRate>1</BaudRate><DataBits>8</DataBits>"
                            "<StopBits>1</StopBits><ReadBufferSize>0</ReadBufferSize>") +
             "</Device>",
         "[Device 2] Не найден элемент Parity в Connection"},
        {"<Device id=\"2\">" +
             uartConnection("<Port>p</Port><BaudRate>1</BaudRate><DataBits>8</DataBits>"
                            "<Parity/><ReadBufferSize>0</ReadBufferSize>") +
             "</Device>",
         "[Device 2] Не найден элемент StopBits в Connection"},
        {"<Device id=\"2\">" +
             uartConnection("<Port>p</Port><BaudRate>1</BaudRate><DataBits>8</DataBits>"
                            "<Parity/><StopBits>1</StopBits>") +
             "</Device>",
         "[Device 2] Не найден элемент ReadBufferSize в Connection"},
        {"<Device id=\"2\"><Connection type=\"tcp\"><Port>1</Port></Connection></Device>",
         "[Device 2] Не найден элемент IpAddress в Connection"},
        {"<Device id=\"2\"><Connection type=\"tcp\"><IpAddress>1.2.3.4</IpAddress><port>1</port>"
         "</Connection></Device>",
         "[Device 2] Не найден элемент Port в Connection"},
    };
    const std::string badPassword =
        "[Device 2] Некорректный linkPassword: нужны ровно 4 печатных символа ASCII";
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // "ab\x7F" and "c" are split because a hex escape takes every following hex digit, and 'c' is
    // one. "&#9;" is decoded by the parser to a tab, which is not printable. The Cyrillic text is
    // longer than four bytes and not ASCII.
    for (const std::string password : {"abc", "abcde", "", "пин1",
                                       "ab\x7F"
                                       "c",
                                       "a&#9;bc"}) {
        all.push_back(
            {"<Device id=\"2\" linkPassword=\"" + password + "\">" + tcp + "</Device>", badPassword});
    }
    for (const Case& c : all) {
        // The Other elements show that unknown elements are passed over silently. The load still
        // succeeds around the unusable device.
        Loaded l = load(tcpDevice(1) + "<Other/>" + c.device + "<Other/>" + tcpDevice(3));
        EXPECT_TRUE(l.ok);
        ASSERT_EQ(l.devices.size(), 2u) << c.device;
        EXPECT_EQ(l.devices[0].id, 1);
        EXPECT_EQ(l.devices[1].id, 3);
        // Checks that the device after the skipped one is read completely, not just counted.
        EXPECT_EQ(std::get<TcpSettings>(l.devices[1].connection).ipAddress, "127.0.0.1");
        // Only the ERROR line appears. A uart device that is missing an element, or that has a bad
        // password, logs none of its INFO or WARN lines first.
        EXPECT_EQ(l.log, Lines{"[ERROR] " + c.line}) << c.device;
    }
}

TEST_F(ConfigTest, LinkPasswordIsTakenButNeverLogged) {
    for (const std::string password : {"Zq7!", "~ <>", "p@s5"}) {
        // "<" cannot appear raw in an attribute value, so it is written with entities and decoded
        // back to "~ <>".
        const std::string attribute = password == "~ <>" ? "~ &lt;&gt;" : password;
        // ismNoticeDelayMs 0 adds a WARN line and the uart connection adds INFO lines. So the log
        // is never empty, and the search below has lines to check.
        Loaded l = load("<Device linkPassword=\"" + attribute + "\">" + uartConnection(kUartChildren) +
                        "<Timeouts ismNoticeDelayMs=\"0\"/><LogFile skipDummy=\"1\"/></Device>");
        ASSERT_EQ(l.devices.size(), 1u) << password;
        EXPECT_EQ(l.devices.front().linkPassword, password);
        EXPECT_FALSE(l.log.empty());
        for (const std::string& line : l.log) EXPECT_EQ(line.find(password), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace qarn
