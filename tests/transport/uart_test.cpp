/*
 * Tests UartCommunication in two ways. applyLineSettings is checked on bare termios structures.
 * open, send, close and the reader's callback run against a pseudo-terminal whose master end plays
 * the register. The test keeps its own slave descriptor, so it can read the line's attributes and
 * input queue while the transport holds the slave path open. The send tests check three limits: a
 * block larger than the output queue waits for room, a line nobody reads fails after
 * sendTimeBound, and close ends such a wait at once.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>

#include "frame/codecs.h"
#include "support/chunk_recorder.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/paced_line.h"
#include "transport/uart_communication.h"

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::ChunkRecorder;
using test::eventually;

// Bound for every wait on the master side, so a broken line fails a test instead of hanging it.
constexpr auto kWait = 5000ms;
// Parity codes as the int that the constructor and applyLineSettings take.
constexpr int kOdd = static_cast<int>(Parity::Odd);
constexpr int kEven = static_cast<int>(Parity::Even);
constexpr int kNone = static_cast<int>(Parity::None);

// A pseudo-terminal pair: the transport opens the slave path, the test plays the register on the
// master. The test keeps its own slave descriptor to read the line's attributes.
class Pty {
public:
    // openpty gives both descriptors, and ptsname_r turns the master into the slave's path for the
    // transport to open by name.
    Pty() {
        EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        char name[128];
        EXPECT_EQ(::ptsname_r(master, name, sizeof(name)), 0);
        path = name;
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }

    // Reads attributes through the test's own slave descriptor; settings the transport applies
    // land on the same terminal.
    termios attributes() const {
        termios tio{};
        EXPECT_EQ(::tcgetattr(slave, &tio), 0);
        return tio;
    }

    // Reads from the master until count bytes arrive, input ends, a read fails or kWait passes
    // with nothing. A short result then fails the comparison.
    std::string readMaster(size_t count) const {
        std::string out;
        char buffer[256];
        while (out.size() < count) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kWait.count())) != 1) break;
            const ssize_t n = ::read(master, buffer, std::min(sizeof(buffer), count - out.size()));
            if (n <= 0) break;
            out.append(buffer, static_cast<size_t>(n));
        }
        return out;
    }

    int master = -1;
    int slave = -1;
    std::string path;
};

TEST(UartCommunication, LineSettingsFollowTheConfiguration) {
    struct Case {
        int baudRate;
        uint8_t dataBits;
        int parity;
        uint8_t stopBits;
        speed_t speed;
        tcflag_t size;
        bool parityEnabled;
        bool odd;
        bool twoStopBits;
    };
    // The last three rows show the fallbacks. Rates of 4800, 0 and -9600 give B115200, and 9 or 0
    // data bits give CS8. Stop bit counts other than 2, such as 0 or 3, give one stop bit.
    const Case cases[] = {
        {9600, 7, kEven, 2, B9600, CS7, true, false, true},
        {19200, 5, kOdd, 1, B19200, CS5, true, true, false},
        {38400, 6, kNone, 0, B38400, CS6, false, true, false},  // PARODD itself is left as it was
        {57600, 8, kNone, 2, B57600, CS8, false, true, true},
        {230400, 8, kEven, 2, B230400, CS8, true, false, true},
        {460800, 8, kEven, 2, B460800, CS8, true, false, true},
        {4800, 9, kOdd, 3, B115200, CS8, true, true, false},
        {0, 0, kOdd, 2, B115200, CS8, true, true, true},
        {-9600, 8, kOdd, 2, B115200, CS8, true, true, true},
    };
    for (const Case& c : cases) {
        termios tio{};
        // Starts from flags that applyLineSettings must clear or keep, so each expected value
        // shows which bits it touches.
        tio.c_cflag = PARODD | HUPCL | CRTSCTS;
        tio.c_iflag =
            ICRNL | INLCR | IGNCR | BRKINT | IGNPAR | PARMRK | IXON | IXOFF | IXANY | INPCK | ISTRIP;
        tio.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        tio.c_oflag = OPOST | ONLCR;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 5;
        UartCommunication::applyLineSettings(tio, c.baudRate, c.dataBits, c.parity, c.stopBits);
        const std::string name = std::to_string(c.baudRate) + "/" + std::to_string(c.dataBits);

        EXPECT_EQ(cfgetospeed(&tio), c.speed) << name;
        EXPECT_EQ(cfgetispeed(&tio), c.speed) << name;
        EXPECT_EQ(tio.c_cflag & CSIZE, c.size) << name;
        EXPECT_EQ((tio.c_cflag & PARENB) != 0, c.parityEnabled) << name;
        EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.odd) << name;
        EXPECT_EQ((tio.c_iflag & (INPCK | ISTRIP)) == (INPCK | ISTRIP), c.parityEnabled) << name;
        EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStopBits) << name;
        EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD | HUPCL | CRTSCTS), CLOCAL | CREAD | HUPCL | CRTSCTS) << name;
        // Only IEXTEN is left in the local flags: canonical mode, echo and signals are off.
        EXPECT_EQ(tio.c_lflag, static_cast<tcflag_t>(IEXTEN)) << name;
        // Software flow control is cleared and the other input flags stay as given. INPCK and
        // ISTRIP are checked on their own because parity sets them.
        EXPECT_EQ(tio.c_iflag & ~(INPCK | ISTRIP),
                  static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | BRKINT | IGNPAR | PARMRK))
            << name;
        EXPECT_EQ(tio.c_oflag, static_cast<tcflag_t>(ONLCR)) << name;
        // VMIN 1 with VTIME 0 makes a read block until at least one byte arrives, with no
        // inter-byte timer.
        EXPECT_EQ(tio.c_cc[VMIN], 1) << name;
        EXPECT_EQ(tio.c_cc[VTIME], 0) << name;
    }

    // An unknown parity code, 3, leaves PARENB, PARODD and INPCK as they were and sets no ISTRIP.
    termios untouched{};
    untouched.c_cflag = PARENB | PARODD;
    untouched.c_iflag = INPCK;
    UartCommunication::applyLineSettings(untouched, 9600, 8, 3, 1);
    EXPECT_EQ(untouched.c_cflag & (PARENB | PARODD), static_cast<tcflag_t>(PARENB | PARODD))
        << "unknown parity code";
    EXPECT_EQ(untouched.c_iflag & (INPCK | ISTRIP), static_cast<tcflag_t>(INPCK));
}

TEST(UartCommunication, OpenSetsUpTheRealLineAndLeavesOtherFlagsAlone) {
    Pty pty;
    termios before = pty.attributes();
    // Flags that open must clear or keep are set beforehand, and CSTOPB and PARODD are cleared, so
    // the checks below show what open changed.
    before.c_iflag |= ICRNL | BRKINT | IGNPAR | IXON | IXOFF | IXANY;
    before.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
    before.c_oflag |= OPOST;
    before.c_cflag |= HUPCL | CRTSCTS;
    before.c_cflag &= ~(CSTOPB | PARODD);
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &before), 0);

    UartCommunication line(pty.path, 19200, 7, kOdd, 2, 0);
    ASSERT_TRUE(line.open());
    const termios after = pty.attributes();

    // The pseudo-terminal driver itself forces CS8 and clears PARENB; the character size and the
    // parity enable bit are covered by the table above.
    EXPECT_EQ(cfgetospeed(&after), B19200);
    EXPECT_EQ(cfgetispeed(&after), B19200);
    EXPECT_NE(after.c_cflag & CSTOPB, 0u);
    EXPECT_NE(after.c_cflag & PARODD, 0u);
    EXPECT_EQ(after.c_iflag & (INPCK | ISTRIP), static_cast<tcflag_t>(INPCK | ISTRIP));
    EXPECT_EQ(after.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_cc[VMIN], 1);
    EXPECT_EQ(after.c_cc[VTIME], 0);
    EXPECT_EQ(after.c_iflag & (ICRNL | BRKINT | IGNPAR), static_cast<tcflag_t>(ICRNL | BRKINT | IGNPAR));
    EXPECT_NE(after.c_lflag & IEXTEN, 0u);
    EXPECT_EQ(after.c_cflag & (HUPCL | CRTSCTS), static_cast<tcflag_t>(HUPCL | CRTSCTS));
}

TEST(UartCommunication, BytesFlowBothWays) {
    Pty pty;
    ChunkRecorder received;
    UartCommunication line(pty.path, 115200, 8, kNone, 1, 0);
    line.setDataCallback(received.callback());
    ASSERT_TRUE(line.open());
    EXPECT_TRUE(line.open()) << "open on an open line";

    // 0x80 and 0xFF must arrive unchanged with no parity, so the high bit is not stripped.
    const Bytes toLine{0x02, 0x30, 0x80, 0xFF, 0x03};
    ASSERT_EQ(::write(pty.master, toLine.data(), toLine.size()), static_cast<ssize_t>(toLine.size()));
    ASSERT_TRUE(received.waitForBytes(toLine.size(), kWait));
    EXPECT_EQ(received.bytes(), toLine) << "no parity: all eight bits arrive";

    // LF and CR must reach the master unchanged, which shows output processing is off.
    const Bytes fromLine{0x02, 'K', 0x0A, 0x0D, 0x03};
    EXPECT_TRUE(line.send(fromLine));
    EXPECT_EQ(pty.readMaster(fromLine.size()), std::string(fromLine.begin(), fromLine.end()));
    // An empty send fails.
    EXPECT_FALSE(line.send({}));

    line.close();
    EXPECT_FALSE(line.isOpen());
    EXPECT_FALSE(line.send(fromLine));
    // A closed line must open again and carry data.
    ASSERT_TRUE(line.open()) << "a closed line opens again";
    EXPECT_TRUE(line.send(fromLine));
    EXPECT_EQ(pty.readMaster(fromLine.size()), std::string(fromLine.begin(), fromLine.end()));
}

Bytes countingBlock(size_t size) {
    Bytes block(size);
    // Letters A to Z repeat, so a lost or shifted byte changes the comparison.
    for (size_t i = 0; i < size; ++i) block[i] = static_cast<uint8_t>('A' + i % 26);
    return block;
}

// 30 KB is more than a pseudo-terminal's output queue takes (about 12 KB): the send waits for
// room while the line drains at 115200 baud, and the block arrives whole and in order.
TEST(UartCommunication, ABlockBiggerThanTheOutputQueueArrivesWholeAtTheLinePace) {
    Pty pty;
    UartCommunication line(pty.path, 115200, 8, kNone, 1, 0);
    ASSERT_TRUE(line.open());
    const Bytes block = countingBlock(30000);
    // send runs on another thread because it blocks until the paced reader frees room in the
    // queue.
    std::future<bool> sent = std::async(std::launch::async, [&] { return line.send(block); });
    EXPECT_EQ(test::readAtLinePace(pty.master, block.size(), 115200, 10s), block);
    EXPECT_TRUE(sent.get());
}

// A line that takes nothing more fails the send once the bytes' line time and the margin have
// passed, with a warning; close() ends such a wait at once.
TEST(UartCommunication, ALineThatTakesNothingFailsTheSendAfterItsBound) {
    test::LogCapture log;
    Pty pty;
    UartCommunication line(pty.path, 460800, 8, kNone, 1, 0);
    ASSERT_TRUE(line.open());
    const Bytes block = countingBlock(20000);
    // Pins the bound for 20000 bytes at 460800 baud; the warning below names the same byte count
    // and milliseconds.
    EXPECT_EQ(UartCommunication::sendTimeBound(block.size(), 460800), 1521ms);
    // Nobody reads the master, so the queue fills and send fails once the bound has passed.
    EXPECT_FALSE(line.send(block));
    EXPECT_EQ(log.count("[WARN] Последовательная линия " + pty.path + " не приняла 20000 байт за 1521 мс"),
              1u);

    // A second line on the same path at 9600 baud, where 20000 bytes take well over the 100 ms
    // waited below.
    UartCommunication slow(pty.path, 9600, 8, kNone, 1, 0);
    line.close();
    ASSERT_TRUE(slow.open());
    std::future<bool> sent = std::async(std::launch::async, [&] { return slow.send(block); });
    // The send is still blocked after 100 ms, so the close that follows is what ends it.
    ASSERT_EQ(sent.wait_for(100ms), std::future_status::timeout);
    slow.close();
    ASSERT_EQ(sent.wait_for(1s), std::future_status::ready);
    EXPECT_FALSE(sent.get());
}

// A line whose other end hangs up: the send fails, and the loss names the system's error.
TEST(UartCommunication, LossReasonNamesTheErrorOfAHungUpLine) {
    Pty pty;
    UartCommunication line(pty.path, 115200, 8, kNone, 1, 0);
    EXPECT_EQ(line.endpoint(), pty.path);
    ASSERT_TRUE(line.open());
    EXPECT_EQ(line.lossReason(), "");
    ::close(pty.master);
    // Marks the master closed so the destructor does not close that number again.
    pty.master = -1;
    // With the master closed, the write on the slave fails with EIO, and lossReason gives the
    // system's text for it.
    EXPECT_FALSE(line.send({0x05}));
    EXPECT_EQ(line.lossReason(), "Input/output error");
}

TEST(UartCommunication, SendDiscardsInputTheReaderHasNotTaken) {
    Pty pty;
    std::mutex mutex;
    std::condition_variable released;
    bool holding = true;
    ChunkRecorder received;
    const DataCallback record = received.callback();
    UartCommunication line(pty.path, 115200, 8, kNone, 1, 0);
    // The reader stays in the callback of the first chunk until the test lets it go, so what
    // arrives meanwhile waits unread in the line's input queue.
    line.setDataCallback([&](const std::vector<uint8_t>& chunk) {
        // Records the chunk first, then holds the reader until holding is cleared.
        record(chunk);
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return !holding; });
    });
    ASSERT_TRUE(line.open());

    ASSERT_EQ(::write(pty.master, "A", 1), 1);
    ASSERT_TRUE(received.waitForBytes(1, kWait));
    ASSERT_EQ(::write(pty.master, "stale", 5), 5);
    // FIONREAD on the test's slave descriptor counts the five unread bytes in the terminal's input
    // queue.
    ASSERT_TRUE(eventually([&] {
        int queued = 0;
        return ::ioctl(pty.slave, FIONREAD, &queued) == 0 && queued == 5;
    }));

    // send discards the queued input, so once released the reader sees only B after A.
    EXPECT_TRUE(line.send({0x05}));
    {
        std::lock_guard<std::mutex> lock(mutex);
        holding = false;
    }
    released.notify_all();
    ASSERT_EQ(::write(pty.master, "B", 1), 1);
    ASSERT_TRUE(received.waitForBytes(2, kWait));
    EXPECT_EQ(received.bytes(), (Bytes{'A', 'B'}));
}

TEST(UartCommunication, OpenFailsOnAMissingPathOrARegularFile) {
    // mkstemp fills in the X's in place, giving a unique regular file that is removed at the end.
    char regular[] = "/tmp/qarn-uart-test-XXXXXX";
    const int file = ::mkstemp(regular);
    ASSERT_GE(file, 0);
    struct Case {
        std::string path;
        int error;
    };
    // A missing path gives ENOENT. A regular file opens but is not a terminal, giving ENOTTY.
    for (const Case& c : {Case{"/dev/qarn-no-such-line", ENOENT}, Case{regular, ENOTTY}}) {
        UartCommunication line(c.path, 9600, 8, kNone, 1, 0);
        EXPECT_FALSE(line.open()) << c.path;
        EXPECT_EQ(line.lastError(), c.error) << c.path;
        EXPECT_FALSE(line.isOpen()) << c.path;
        EXPECT_FALSE(line.send({0x05})) << c.path;
    }
    ::close(file);
    ::unlink(regular);
}

}  // namespace
}  // namespace qarn
