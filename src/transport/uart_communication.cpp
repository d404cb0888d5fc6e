#include "transport/uart_communication.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "frame/logger.h"

namespace qarn {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kTwoStopBits = 2;
constexpr uint8_t kFewestDataBits = 5;
constexpr uint8_t kMostDataBits = 8;

struct LineSpeed {
    unsigned bitsPerSecond;
    speed_t constant;
};
constexpr LineSpeed kLineSpeeds[] = {{9600, B9600},     {19200, B19200},   {38400, B38400},  {57600, B57600},
                                     {115200, B115200}, {230400, B230400}, {460800, B460800}};
constexpr LineSpeed kDefaultLineSpeed{UartCommunication::kDefaultBaudRate, B115200};

// The entry of `baudRate`, compared as unsigned; kDefaultLineSpeed for any other value.
const LineSpeed& lineSpeed(int baudRate) {
    for (const LineSpeed& speed : kLineSpeeds) {
        if (speed.bitsPerSecond == static_cast<unsigned>(baudRate)) return speed;
    }
    return kDefaultLineSpeed;
}

// The most a byte can cost on a configured line: start bit, 8 data bits, parity, two stop bits.
constexpr unsigned kBitsPerByte = 12;
// Added to the line time of a send: the other side's and the scheduler's delays.
constexpr std::chrono::milliseconds kSendMargin{1000};
// Longest single wait of a send for room or for the drain, so that close() is noticed soon.
constexpr std::chrono::milliseconds kSendWaitSlice{50};

tcflag_t characterSize(uint8_t dataBits) {
    switch (dataBits) {
        case 5:
            return CS5;
        case 6:
            return CS6;
        case 7:
            return CS7;
        default:
            return CS8;
    }
}

void applyParity(termios& tio, int parity) {
    switch (static_cast<Parity>(parity)) {
        case Parity::None:
            tio.c_cflag &= ~PARENB;
            tio.c_iflag &= ~(INPCK | ISTRIP);
            break;
        case Parity::Even:
            tio.c_cflag |= PARENB;
            tio.c_cflag &= ~PARODD;
            tio.c_iflag |= INPCK | ISTRIP;
            break;
        case Parity::Odd:
            tio.c_cflag |= PARENB | PARODD;
            tio.c_iflag |= INPCK | ISTRIP;
            break;
    }
}

// Closes fd while keeping the errno of the step that failed, for lastError().
int failAndClose(int fd) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

}  // namespace

UartCommunication::UartCommunication(std::string port, int baudRate, uint8_t dataBits, int parity,
                                     uint8_t stopBits, int readBufferSize)
    : DescriptorCommunication(readBufferSize, kDefaultReadBufferSize),
      port(std::move(port)),
      baudRate(baudRate),
      dataBits(dataBits),
      parity(parity),
      stopBits(stopBits) {}

UartCommunication::~UartCommunication() {
    close();
}

std::string UartCommunication::endpoint() const {
    return port;
}

speed_t UartCommunication::toSpeed(int baudRate) {
    return lineSpeed(baudRate).constant;
}

int UartCommunication::usedBaudRate(int baudRate) {
    return static_cast<int>(lineSpeed(baudRate).bitsPerSecond);
}

uint8_t UartCommunication::usedDataBits(uint8_t dataBits) {
    return dataBits >= kFewestDataBits && dataBits <= kMostDataBits ? dataBits : kDefaultDataBits;
}

uint8_t UartCommunication::usedStopBits(uint8_t stopBits) {
    return stopBits == kTwoStopBits ? kTwoStopBits : kDefaultStopBits;
}

std::chrono::milliseconds UartCommunication::sendTimeBound(size_t bytes, int baudRate) {
    const unsigned long long bits = static_cast<unsigned long long>(bytes) * kBitsPerByte;
    const unsigned long long lineMs =
        (bits * 1000 + lineSpeed(baudRate).bitsPerSecond - 1) / lineSpeed(baudRate).bitsPerSecond;
    return std::chrono::milliseconds(static_cast<long long>(lineMs)) + kSendMargin;
}

void UartCommunication::applyLineSettings(termios& tio, int baudRate, uint8_t dataBits, int parity,
                                          uint8_t stopBits) {
    const speed_t speed = toSpeed(baudRate);
    cfsetospeed(&tio, speed);
    cfsetispeed(&tio, speed);
    tio.c_cflag = (tio.c_cflag & ~CSIZE) | characterSize(dataBits);
    applyParity(tio, parity);
    if (stopBits == kTwoStopBits) {
        tio.c_cflag |= CSTOPB;
    } else {
        tio.c_cflag &= ~CSTOPB;
    }
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_oflag &= ~OPOST;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
}

int UartCommunication::acquireDescriptor() {
    const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return failAndClose(fd);
    applyLineSettings(tio, baudRate, dataBits, parity, stopBits);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) return failAndClose(fd);
    ::tcflush(fd, TCIFLUSH);
    return fd;
}

bool UartCommunication::establish(int) {
    return true;
}

// Nothing blocks on the descriptor: reads and writes are non-blocking and the reader polls.
void UartCommunication::wake(int) {}

DescriptorCommunication::ReadOutcome UartCommunication::readChunk(int fd, uint8_t* buffer, size_t size,
                                                                  size_t& got) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) {
        got = static_cast<size_t>(n);
        return ReadOutcome::Data;
    }
    // 0 is what a hung-up terminal keeps returning: pause like EAGAIN instead of spinning; the
    // next send fails there and the Device re-opens the line.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::Idle;
    if (errno == EINTR) return ReadOutcome::Again;
    return ReadOutcome::End;
}

bool UartCommunication::transmit(int fd, const std::vector<uint8_t>& data) {
    ::tcflush(fd, TCIFLUSH);
    const std::chrono::milliseconds bound = sendTimeBound(data.size(), baudRate);
    const Clock::time_point deadline = Clock::now() + bound;
    // A full output queue (EAGAIN) is waited out while the line drains, up to the deadline.
    const bool written = writeAll(
        fd, data, [](int line, const uint8_t* bytes, size_t size) { return ::write(line, bytes, size); },
        [&] { return awaitRoom(fd, deadline); });
    if (!written) {
        if (errno == ETIMEDOUT) {
            Logger::instance().warn("Последовательная линия " + port + " не приняла " +
                                    std::to_string(data.size()) + " байт за " +
                                    std::to_string(bound.count()) + " мс");
        }
        return false;
    }
    awaitDrain(fd, deadline);
    return true;
}

bool UartCommunication::awaitRoom(int fd, std::chrono::steady_clock::time_point deadline) const {
    while (linkRunning()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kSendWaitSlice).count()));
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && (p.revents & POLLOUT) != 0) return true;
        if (ready > 0) {
            errno = EIO;  // POLLERR, POLLHUP: the line is gone
            return false;
        }
    }
    errno = ECONNABORTED;
    return false;
}

// In place of an unbounded drain: the bytes still in the output queue are waited for up to the
// deadline, or until close(); with hardware flow control held off a drain would never end.
void UartCommunication::awaitDrain(int fd, std::chrono::steady_clock::time_point deadline) const {
    int queued = 0;
    while (linkRunning() && Clock::now() < deadline && ::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        const std::chrono::milliseconds lineTime =
            sendTimeBound(static_cast<size_t>(queued), baudRate) - kSendMargin;
        std::this_thread::sleep_for(std::clamp(lineTime, std::chrono::milliseconds(1), kSendWaitSlice));
    }
}

}  // namespace qarn
