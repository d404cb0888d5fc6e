#include "transport/descriptor_communication.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "frame/error_text.h"

namespace qarn {

namespace {

// Pause of a reader that found nothing to read on a non-blocking descriptor.
constexpr std::chrono::milliseconds kIdlePause(10);

int chooseReadBufferSize(int requested, int fallback, int maximum) {
    if (requested <= 0) return fallback;
    return requested > maximum ? maximum : requested;
}

}  // namespace

DescriptorCommunication::DescriptorCommunication(int requested, int fallback)
    : readBufferSize(chooseReadBufferSize(requested, fallback, kMaxReadBufferSize)) {}

bool DescriptorCommunication::open() {
    std::unique_lock<std::mutex> lock(stateMutex);
    if (isOpenLocked()) return true;
    releaseLocked(lock);
    loss = kNoLoss;

    const int fd = acquireDescriptor();
    if (fd < 0) return false;
    descriptor = fd;
    const uint64_t ownGeneration = generation;
    ++users;
    lock.unlock();
    const bool established = establish(fd);
    const int error = errno;
    lock.lock();
    --users;
    idle.notify_all();

    if (generation != ownGeneration) {
        // close() ran meanwhile: it owns the descriptor now and closes it once we return.
        errno = established ? ECONNABORTED : error;
        return false;
    }
    if (!established) {
        ::close(fd);
        descriptor = -1;
        errno = error;
        return false;
    }
    running = true;
    readThread = std::thread(&DescriptorCommunication::readLoop, this, fd);
    return true;
}

void DescriptorCommunication::close() {
    std::unique_lock<std::mutex> lock(stateMutex);
    releaseLocked(lock);
}

void DescriptorCommunication::releaseLocked(std::unique_lock<std::mutex>& lock) {
    ++generation;
    running = false;
    if (descriptor >= 0) wake(descriptor);
    idle.wait(lock, [this] { return users == 0; });
    // The reader takes no lock of ours, so joining here cannot deadlock; holding the lock keeps
    // a concurrent open() from starting a second reader meanwhile.
    if (readThread.joinable()) readThread.join();
    if (descriptor >= 0) {
        ::close(descriptor);
        descriptor = -1;
    }
}

bool DescriptorCommunication::isOpen() const {
    std::lock_guard<std::mutex> lock(stateMutex);
    return isOpenLocked();
}

int DescriptorCommunication::lastError() const {
    return errno;
}

bool DescriptorCommunication::send(const std::vector<uint8_t>& data) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (data.empty() || !isOpenLocked()) return false;
        fd = descriptor;
        ++users;
    }
    const bool sent = transmit(fd, data);
    const int error = errno;
    if (!sent && running) noteLoss(error);
    {
        // Notified under the lock: once close() sees no users it may return and the object go.
        std::lock_guard<std::mutex> lock(stateMutex);
        --users;
        idle.notify_all();
    }
    errno = error;
    return sent;
}

// Reads the descriptor it was started with: close() joins this thread before that descriptor is
// released, so it is never a stale number.
void DescriptorCommunication::readLoop(int fd) {
    std::vector<uint8_t> buffer(static_cast<size_t>(readBufferSize));
    while (running) {
        size_t got = 0;
        const ReadOutcome outcome = readChunk(fd, buffer.data(), buffer.size(), got);
        switch (outcome) {
            case ReadOutcome::Data:
                notifyData(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(got)));
                break;
            case ReadOutcome::Again:
                break;
            case ReadOutcome::Idle:
                std::this_thread::sleep_for(kIdlePause);
                break;
            case ReadOutcome::Closed:
            case ReadOutcome::End: {
                const int cause = outcome == ReadOutcome::Closed ? kClosedByPeer : errno;
                // The cause is noted before the link counts as closed, so that whoever finds it
                // closed also finds why; it is taken back when close() came first, since a reader
                // woken by close() has lost nothing (close() joins this thread before it returns).
                int none = kNoLoss;
                const bool noted = loss.compare_exchange_strong(none, cause);
                if (!running.exchange(false) && noted) loss = kNoLoss;
                return;
            }
        }
    }
}

void DescriptorCommunication::noteLoss(int cause) {
    int none = kNoLoss;
    loss.compare_exchange_strong(none, cause);
}

std::string DescriptorCommunication::lossReason() const {
    const int cause = loss;
    if (cause == kNoLoss) return "";
    if (cause == kClosedByPeer) return "ККТ закрыла соединение";
    return systemErrorText(cause);
}

bool DescriptorCommunication::writeAll(int fd, const std::vector<uint8_t>& data, WriteSome writeSome,
                                       const AwaitRoom& awaitRoom) {
    size_t offset = 0;
    while (offset < data.size()) {
        const ssize_t n = writeSome(fd, data.data() + offset, data.size() - offset);
        if (n > 0) {
            offset += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && awaitRoom && awaitRoom()) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace qarn
