/*
 * Tests TcpCommunication against a real loopback peer. Most tests open the link to a Listener on a
 * kernel-chosen port and accept its connection on the peer side. They then check what open, send,
 * close, isOpen, lastError, lossReason and the data callback report. A ChunkRecorder gathers what
 * the link's reader thread delivers, and eventually() polls for state that the reader changes on
 * its own. Connects that never complete come from SynDroppingListener, which lets the tests cover
 * blocked and timed-out opens.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <utility>

#include "driver/link_frame.h"
#include "support/chunk_recorder.h"
#include "support/eventually.h"
#include "support/stdout_capture.h"
#include "support/syn_dropping_listener.h"
#include "transport/tcp_communication.h"

namespace qarn {
namespace {

using namespace std::chrono_literals;
using test::ChunkRecorder;
using test::eventually;

// Bound for every wait on the test's side: the polls in accept and readAll and the recorder's
// waits. A broken transport then fails a test instead of hanging it.
constexpr auto kWait = 5000ms;

// A loopback peer standing where a register's network port would be.
class Listener {
public:
    explicit Listener(int backlog = 8) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(fd, backlog), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }

    // The next connection, or -1 when none came within the deadline. The caller closes it.
    int accept(std::chrono::milliseconds deadline = kWait) const {
        // Polls first so accept never blocks; a timeout or a poll error gives -1.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(deadline.count())) != 1) return -1;
        return ::accept(fd, nullptr, nullptr);
    }

    // A connection of the test's own, made after whatever the transport did: the first
    // connection accepted after this call must be this probe if the transport made no other.
    bool nextAcceptedIsProbe() const {
        // The probe's connect completes through the listen backlog before any accept runs.
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        sockaddr_in probeLocal{};
        socklen_t length = sizeof(probeLocal);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&probeLocal), &length);
        const int accepted = accept();
        sockaddr_in acceptedPeer{};
        length = sizeof(acceptedPeer);
        ::getpeername(accepted, reinterpret_cast<sockaddr*>(&acceptedPeer), &length);
        ::close(accepted);
        ::close(probe);
        // The accepted peer's port equals the probe's local port only if the probe was first in
        // the queue. An earlier, unexpected connection from the transport would be accepted
        // instead, and the ports would differ.
        return accepted >= 0 && acceptedPeer.sin_port == probeLocal.sin_port;
    }

    int fd = -1;
    uint16_t port = 0;
};

// Reads until count bytes have arrived, the peer closes, a recv fails, or kWait passes with
// nothing. A short result then fails the comparison instead of blocking, and each recv asks for no
// more than is still missing.
std::string readAll(int fd, size_t count) {
    std::string out;
    char buffer[256];
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kWait.count())) != 1) break;
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof(buffer), count - out.size()), 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

TEST(TcpCommunication, OpenTwiceKeepsOneConnection) {
    Listener peer;
    TcpCommunication link("127.0.0.1", peer.port, 0);
    ASSERT_TRUE(link.open());
    // A second open on a live link returns true, and the probe shows it made no second connection.
    EXPECT_TRUE(link.open());
    const int first = peer.accept();
    ASSERT_GE(first, 0);
    EXPECT_TRUE(peer.nextAcceptedIsProbe());
    EXPECT_TRUE(link.isOpen());
    ::close(first);
}

TEST(TcpCommunication, AnythingButAnIpv4LiteralFailsWithoutConnecting) {
    Listener peer;
    // A name, malformed literals, an IPv6 literal, an empty string and a trailing space all fail
    // with EINVAL. The probe being accepted first shows that none of them reached the listener.
    for (const char* host : {"localhost", "127.0.0.1.1", "1.2.3", "::1", "", "127.0.0.1 "}) {
        TcpCommunication link(host, peer.port, 0);
        EXPECT_FALSE(link.open()) << host;
        EXPECT_EQ(link.lastError(), EINVAL) << host;
        EXPECT_FALSE(link.isOpen()) << host;
    }
    EXPECT_TRUE(peer.nextAcceptedIsProbe());
}

TEST(TcpCommunication, RefusedConnectionReportsItsErrorNumber) {
    uint16_t closedPort = 0;
    {
        // The listener is destroyed at the end of this block, leaving its port with nothing
        // listening, so the connect is refused.
        Listener gone;
        closedPort = gone.port;
    }
    TcpCommunication link("127.0.0.1", closedPort, 0);
    EXPECT_FALSE(link.open());
    EXPECT_EQ(link.lastError(), ECONNREFUSED);
    EXPECT_FALSE(link.isOpen());
}

TEST(TcpCommunication, SendWritesEverythingAndLogsTheDumpWithoutPassword) {
    Listener peer;
    TcpCommunication link("127.0.0.1", peer.port, 0);
    ASSERT_TRUE(link.open());
    const int conn = peer.accept();
    ASSERT_GE(conn, 0);
    // The four password bytes of this frame appear as asterisks in the expected log line.
    const Bytes frame = buildFrame({'K', 'M', 'T', 'Z'}, 0x2B, "98", {"FF"});

    test::StdoutCapture capture;
    EXPECT_TRUE(link.send(frame));
    // An empty send fails and writes no log line.
    EXPECT_FALSE(link.send({}));
    const std::vector<std::string> log = test::logMessages(capture.finish());

    EXPECT_EQ(readAll(conn, frame.size()), std::string(frame.begin(), frame.end()));
    EXPECT_EQ(log, std::vector<std::string>{"[INFO] tcp-{****+98#FF#}AB02"})
        << "one line per send, none for no bytes";
    ::close(conn);
}

TEST(TcpCommunication, PeerCloseMakesTheLinkDeadAndCloseThenOpenReconnects) {
    Listener peer;
    TcpCommunication link("127.0.0.1", peer.port, 0);
    ASSERT_TRUE(link.open());
    ::close(peer.accept());
    ASSERT_TRUE(eventually([&] { return !link.isOpen(); }));

    test::StdoutCapture capture;
    // A send on a dead link fails and logs nothing.
    EXPECT_FALSE(link.send({0x05}));
    EXPECT_EQ(capture.finish(), "");

    link.close();
    ASSERT_TRUE(link.open());
    const int second = peer.accept();
    ASSERT_GE(second, 0);
    EXPECT_TRUE(link.send({0x05}));
    EXPECT_EQ(readAll(second, 1), "\x05");
    ::close(second);
}

// How the link ended, for the device's WARN line: nothing while it works or after the link's own
// close, the register's close, or the system's text of the error that ended it.
TEST(TcpCommunication, LossReasonSaysHowTheLinkEnded) {
    Listener peer;
    TcpCommunication link("127.0.0.1", peer.port, 0);
    EXPECT_EQ(link.endpoint(), "127.0.0.1:" + std::to_string(peer.port));
    ASSERT_TRUE(link.open());
    const int first = peer.accept();
    EXPECT_EQ(link.lossReason(), "");
    link.close();
    EXPECT_EQ(link.lossReason(), "") << "closed by the link itself";
    ::close(first);

    ASSERT_TRUE(link.open());
    ::close(peer.accept());
    ASSERT_TRUE(eventually([&] { return !link.isOpen(); }));
    // A plain close by the peer gives the transport's fixed text, and a later failed send does not
    // replace it.
    EXPECT_EQ(link.lossReason(), "ККТ закрыла соединение");
    EXPECT_FALSE(link.send({0x05}));
    EXPECT_EQ(link.lossReason(), "ККТ закрыла соединение") << "the first cause stays";

    link.close();
    ASSERT_TRUE(link.open());
    // A fresh open clears the previous reason.
    EXPECT_EQ(link.lossReason(), "") << "a new link";
    const int third = peer.accept();
    const linger reset{1, 0};  // close sends RST
    ASSERT_EQ(::setsockopt(third, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    ::close(third);
    ASSERT_TRUE(eventually([&] { return !link.isOpen(); }));
    // The reset reaches the reader as ECONNRESET, reported as the system's text for it.
    EXPECT_EQ(link.lossReason(), "Connection reset by peer");
}

TEST(TcpCommunication, OpenOnADeadLinkJoinsTheOldReaderAndConnectsAnew) {
    Listener peer;
    ChunkRecorder received;
    TcpCommunication link("127.0.0.1", peer.port, 0);
    link.setDataCallback(received.callback());
    ASSERT_TRUE(link.open());
    ::close(peer.accept());
    ASSERT_TRUE(eventually([&] { return !link.isOpen(); }));

    // open is called without close, on a link whose reader has already stopped. It must still
    // connect and feed the new connection's bytes to the same callback.
    ASSERT_TRUE(link.open());
    const int second = peer.accept();
    ASSERT_GE(second, 0);
    ASSERT_EQ(::send(second, "ok", 2, 0), 2);
    EXPECT_TRUE(received.waitForBytes(2, kWait));
    EXPECT_EQ(received.bytes(), (Bytes{'o', 'k'}));
    ::close(second);
}

TEST(TcpCommunication, ChunksArriveInOrderWithinTheReadBufferSize) {
    struct Case {
        int readBufferSize;
        size_t largestChunk;
    };
    // A positive read buffer size caps each chunk at that size; 0 and -1 both fall back to 4096.
    for (const Case c : {Case{5, 5}, Case{0, 4096}, Case{-1, 4096}}) {
        Listener peer;
        ChunkRecorder received;
        TcpCommunication link("127.0.0.1", peer.port, c.readBufferSize);
        link.setDataCallback(received.callback());
        ASSERT_TRUE(link.open());
        const int conn = peer.accept();
        ASSERT_GE(conn, 0);

        Bytes sent;
        // The bytes are i*7 truncated to 8 bits, so any reordering or lost chunk changes the
        // comparison.
        for (int i = 0; i < 10000; ++i) sent.push_back(static_cast<uint8_t>(i * 7));
        ASSERT_EQ(::send(conn, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
        ASSERT_TRUE(received.waitForBytes(sent.size(), kWait)) << c.readBufferSize;
        EXPECT_EQ(received.bytes(), sent);
        for (const Bytes& chunk : received.chunks()) {
            EXPECT_FALSE(chunk.empty());
            EXPECT_LE(chunk.size(), c.largestChunk) << c.readBufferSize;
        }
        ::close(conn);
    }
}

TEST(TcpCommunication, AFrameSplitOverChunksIsCompleteOnlyWhenItsLastByteArrives) {
    Listener peer;
    ChunkRecorder received;
    // A 4-byte read buffer splits the frame over several chunks.
    TcpCommunication link("127.0.0.1", peer.port, 4);
    link.setDataCallback(received.callback());
    ASSERT_TRUE(link.open());
    const int conn = peer.accept();
    const Bytes frame = buildReplyFrame(0x30, "70", {"88", "0039", "0000", "161212121A"});

    ASSERT_EQ(::send(conn, frame.data(), frame.size() - 1, 0), static_cast<ssize_t>(frame.size() - 1));
    ASSERT_TRUE(received.waitForBytes(frame.size() - 1, kWait));
    // completeReplyLength gives 0 while the last byte is missing, so the frame is not taken early.
    EXPECT_EQ(completeReplyLength(received.bytes(), ReplyType::Frame), 0u);
    ASSERT_EQ(::send(conn, &frame.back(), 1, 0), 1);
    const std::optional<Bytes> reassembled = received.takeFrame(kWait);
    ASSERT_TRUE(reassembled.has_value());
    EXPECT_EQ(*reassembled, frame);
    // With chunks of at most 4 bytes, a frame of n bytes needs at least n/4 chunks.
    EXPECT_GE(received.chunks().size(), frame.size() / 4);
    ::close(conn);
}

TEST(TcpCommunication, CloseFromAnotherThreadAbortsABlockedConnect) {
    test::SynDroppingListener full;
    TcpCommunication link("127.0.0.1", full.port(), 0);
    // open runs on another thread because the dropped SYN keeps it blocked in connect.
    std::future<bool> opened = std::async(std::launch::async, [&] { return link.open(); });
    // Waits until the kernel shows the connect pending, so close hits a blocked connect rather
    // than an open that has not started yet.
    ASSERT_TRUE(eventually([&] { return test::connectPending(full.port()); }));
    link.close();
    ASSERT_EQ(opened.wait_for(1s), std::future_status::ready);
    EXPECT_FALSE(opened.get());
    EXPECT_FALSE(link.isOpen());
}

// A host that drops SYNs fails the open after the connect bound, not after the kernel's
// minutes of retries, and the link can be opened again.
TEST(TcpCommunication, AConnectNobodyAnswersEndsWithEtimedoutAfterTheBound) {
    test::SynDroppingListener full;
    TcpCommunication link("127.0.0.1", full.port(), 0);
    const auto begin = std::chrono::steady_clock::now();
    std::future<std::pair<bool, int>> opened = std::async(std::launch::async, [&] {
        return std::pair{link.open(), link.lastError()};
    });
    // Allows the connect bound plus kWait before treating the open as hung.
    ASSERT_EQ(opened.wait_for(TcpCommunication::kConnectTimeout + kWait), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - begin, TcpCommunication::kConnectTimeout);
    EXPECT_EQ(opened.get(), std::pair(false, ETIMEDOUT));
    EXPECT_FALSE(link.isOpen());
    // No pending connect is left behind after the timeout.
    EXPECT_FALSE(test::connectPending(full.port()));
}

TEST(TcpCommunication, CloseOfANeverOpenedLinkDoesNothing) {
    // Nothing is ever connected on port 1: close on the never-opened link does nothing, and send
    // fails.
    TcpCommunication link("127.0.0.1", 1, 0);
    link.close();
    EXPECT_FALSE(link.isOpen());
    EXPECT_FALSE(link.send({0x05}));
}

}  // namespace
}  // namespace qarn
