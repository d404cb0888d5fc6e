/*
 * Meters bytes off a pseudo-terminal at serial-line speed. LinePace models the line with freeAt,
 * the time by which it will have carried what was taken, and busy. allowance() is 0 before freeAt,
 * then one tick's bytes plus capped catch-up while busy, and took() moves freeAt on.
 * readAtLinePace drives one LinePace on the caller's thread. PacedSerialLine's relay thread drives
 * its own, pacing master-to-socket bytes while socket-to-master bytes pass at once.
 */
#include "support/paced_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace qarn::test {

namespace {

using Clock = std::chrono::steady_clock;

// Ten line bits per byte, so 9600 bit/s carry 960 bytes a second.
constexpr unsigned kBitsPerByte = 10;
// One tick of line time is the smallest allowance (9 bytes at 9600 bit/s) and also the poll
// timeout in readAtLinePace.
constexpr auto kTick = std::chrono::milliseconds(10);
// How late a reader of a busy line may come without the line falling behind its speed.
constexpr auto kCatchUp = std::chrono::milliseconds(300);
constexpr size_t kRelayChunk = 4096;

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // On a full non-blocking queue it waits up to 100 ms for room and retries without limit;
        // any other error or a zero-byte write gives false.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// tickBytes is at least 1 so a very slow line still moves: at 300 bit/s bytesIn(10 ms) is 0 and is
// raised to 1.
LinePace::LinePace(unsigned bitsPerSecond)
    : bitsPerSecond(bitsPerSecond), tickBytes(std::max<size_t>(1, bytesIn(kTick))), freeAt(Clock::now()) {}

size_t LinePace::bytesIn(Clock::duration lineTime) const {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(lineTime).count();
    // Multiplying before dividing keeps the fraction until the end: 10 ms at 9600 bit/s is 10000 *
    // 9600 / 10 / 1000000 = 9 bytes, rounded down; a negative time counts as 0.
    return static_cast<size_t>(std::max<long long>(0, micros)) * bitsPerSecond / kBitsPerByte / 1000000;
}

size_t LinePace::allowance() const {
    const Clock::time_point now = Clock::now();
    if (now < freeAt) return 0;
    // At 9600 bit/s a busy line read 500 ms after freeAt allows 9 + 288 bytes, since the catch-up
    // is capped at 300 ms of line time.
    return tickBytes + (busy ? bytesIn(std::min<Clock::duration>(now - freeAt, kCatchUp)) : 0);
}

std::chrono::milliseconds LinePace::untilFree() const {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::ceil<std::chrono::milliseconds>(freeAt - Clock::now()));
}

void LinePace::took(size_t bytes, size_t allowed) {
    const Clock::time_point now = Clock::now();
    // Rounded down to whole microseconds: 9 bytes at 9600 bit/s take 90 * 1000000 / 9600 = 9375
    // µs.
    const auto lineTime = std::chrono::microseconds(bytes * kBitsPerByte * 1000000 / bitsPerSecond);
    // A busy line went on from where it was free, as far back as the catch-up reaches; an idle
    // one starts now.
    const Clock::time_point start = busy ? std::max(freeAt, now - kCatchUp) : std::max(freeAt, now);
    freeAt = start + lineTime;
    // A take short of its allowance means nothing more was waiting, so the next allowance gets no
    // catch-up.
    busy = bytes >= allowed;
}

Bytes readAtLinePace(int fd, size_t count, unsigned bitsPerSecond, std::chrono::milliseconds deadline) {
    LinePace pace(bitsPerSecond);
    const auto end = Clock::now() + deadline;
    Bytes out;
    uint8_t buffer[kRelayChunk];
    while (out.size() < count && Clock::now() < end) {
        const size_t allowed = std::min({pace.allowance(), count - out.size(), sizeof(buffer)});
        if (allowed == 0) {
            std::this_thread::sleep_for(pace.untilFree());
            continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kTick.count())) != 1) continue;
        const ssize_t n = ::read(fd, buffer, allowed);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
        pace.took(static_cast<size_t>(n), allowed);
    }
    return out;
}

PacedSerialLine::PacedSerialLine(uint16_t standinPort, unsigned bitsPerSecond) : pace(bitsPerSecond) {
    char name[128];
    termios raw{};
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 ||
        ::ptsname_r(master, name, sizeof(name)) != 0 || ::tcgetattr(slave, &raw) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    slavePath = name;
    // A serial line carries bytes unchanged until the gateway sets it up.
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    register_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(standinPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int pipeEnds[2];
    if (register_ < 0 || ::connect(register_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("the stand-in cannot be reached");
    }
    stopRead = pipeEnds[0];
    stopWrite = pipeEnds[1];
    thread = std::thread([this] { relay(); });
}

PacedSerialLine::~PacedSerialLine() {
    const uint8_t stop = 1;
    (void)!::write(stopWrite, &stop, 1);
    // The stop byte wakes the relay's poll, which returns through fds[0] before any descriptor is
    // closed here.
    thread.join();
    for (const int fd : {master, slave, register_, stopRead, stopWrite}) ::close(fd);
}

void PacedSerialLine::relay() {
    uint8_t buffer[kRelayChunk];
    for (;;) {
        const size_t allowed = std::min(pace.allowance(), sizeof(buffer));
        // The master is read only while the line is free: its bytes wait in the output queue.
        pollfd fds[3] = {
            {stopRead, POLLIN, 0}, {register_, POLLIN, 0}, {allowed > 0 ? master : -1, POLLIN, 0}};
        // With no allowance the master is left out (poll ignores fd -1) and poll sleeps until the
        // line is free, for at least 1 ms so it does not spin on a zero timeout; otherwise it
        // waits without limit.
        const int wait = allowed > 0 ? -1 : static_cast<int>(std::max<long>(1, pace.untilFree().count()));
        if (::poll(fds, 3, wait) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        if (fds[1].revents != 0) {
            const ssize_t n = ::recv(register_, buffer, sizeof(buffer), 0);
            // Replies reach the master unpaced; end of stream, a recv error or a failed write ends
            // the relay.
            if (n <= 0 || !writeAll(master, buffer, static_cast<size_t>(n))) return;
        }
        if (fds[2].revents != 0) {
            const ssize_t n = ::read(master, buffer, allowed);
            if (n > 0) {
                pace.took(static_cast<size_t>(n), allowed);
                if (::send(register_, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }
}

}  // namespace qarn::test
