#include "transport/uart_communication.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace qarn {

namespace {

constexpr uint8_t kTwoStopBits = 2;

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

speed_t UartCommunication::toSpeed(int baudRate) {
    switch (static_cast<unsigned>(baudRate)) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        default:
            return B115200;
    }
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
    // EAGAIN, a full output queue, fails the send like any other error.
    const bool written = writeAll(
        fd, data, [](int line, const uint8_t* bytes, size_t size) { return ::write(line, bytes, size); });
    if (written) ::tcdrain(fd);
    return written;
}

}  // namespace qarn
