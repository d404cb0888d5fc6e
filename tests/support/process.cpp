#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "support/eventually.h"

namespace qarn::test {

namespace {

// Longest wait, once the child has ended, for the end of its output: another child forked
// meanwhile may hold the pipe's write end until its own exec closes it.
constexpr std::chrono::seconds kOutputDrain{5};

// Sockets that keep the ports freeLoopbackPort handed out bound (not listening) until the test
// case ends. The kernel gives a port to bind(0) only when nothing is bound to it, so no other test
// process running beside this one is handed the same port meanwhile; SO_REUSEADDR on the keeper
// and on the listener the port is meant for lets that listener bind it all the same.
class PortKeepers : public ::testing::EmptyTestEventListener {
public:
    static PortKeepers& instance() {
        // Owned by gtest's listener list once appended; never destroyed before it.
        static PortKeepers* const keepers = [] {
            auto* made = new PortKeepers;
            ::testing::UnitTest::GetInstance()->listeners().Append(made);
            return made;
        }();
        return *keepers;
    }

    void keep(int fd) {
        std::lock_guard<std::mutex> lock(mutex);
        fds.push_back(fd);
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard<std::mutex> lock(mutex);
        for (const int fd : fds) ::close(fd);
        fds.clear();
    }

private:
    std::mutex mutex;
    std::vector<int> fds;
};

}  // namespace

bool hostHasIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

void dieWithParent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
}

namespace {

// A socket bound with SO_REUSEADDR to port 0 of every local address: "::" taking IPv4 too, or
// 0.0.0.0 where the host has no IPv6; -1 when neither binds.
int boundToEveryAddress() {
    const int on = 1;
    const int off = 0;
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_addr = in6addr_any;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&any6), sizeof any6) == 0) return fd;
        ::close(fd);
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any4{};
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any4), sizeof any4) == 0) return fd;
    ::close(fd);
    return -1;
}

}  // namespace

// The keeper holds the port on every address, not on 127.0.0.1 alone: the gateway listens on
// the wildcard, which a connection of another process from 127.0.0.2 on that port (or its
// TIME_WAIT) would block, and the kernel only hands out a port free on every address to a
// wildcard bind.
uint16_t freeLoopbackPort() {
    PortKeepers& keepers = PortKeepers::instance();
    const int fd = boundToEveryAddress();
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free loopback port");
    }
    keepers.keep(fd);
    return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port)
                                      : ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

QarnProcess::QarnProcess(const std::optional<std::string>& configXml) : directory("qarn-e2e") {
    if (configXml) std::ofstream(directory.path() + "/config.xml") << *configXml;
}

QarnProcess::~QarnProcess() {
    if (pid > 0 && !exitStatus) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    if (reader.joinable()) reader.join();
}

void QarnProcess::start() {
    start(QARN_BINARY, {});
}

void QarnProcess::start(const std::string& program, const std::vector<std::string>& arguments) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    // Everything the child needs is prepared before fork: between fork and exec only
    // async-signal-safe calls are allowed in a multithreaded parent.
    const char* binary = program.c_str();
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const char* workDir = directory.path().c_str();
    const std::optional<rlimit> limit =
        descriptorLimit ? std::optional<rlimit>(rlimit{*descriptorLimit, *descriptorLimit}) : std::nullopt;
    const pid_t parent = ::getpid();
    pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dieWithParent(parent);
        if (::chdir(workDir) != 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) ::_exit(127);
        if (limit && ::setrlimit(RLIMIT_NOFILE, &*limit) != 0) ::_exit(127);
        ::execv(binary, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    reader = std::thread(&QarnProcess::readLoop, this, fds[0]);
}

void QarnProcess::readLoop(int fd) {
    std::vector<char> buf(64 * 1024);
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        {
            std::lock_guard<std::mutex> lock(outputMutex);
            captured.append(buf.data(), static_cast<size_t>(n));
        }
        outputChanged.notify_all();
    }
    ::close(fd);
    {
        std::lock_guard<std::mutex> lock(outputMutex);
        outputEnded = true;
    }
    outputChanged.notify_all();
}

bool QarnProcess::waitForLine(const std::string& substring, std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(outputMutex);
    // Each look searches only what it has not searched before: a gateway that logs megabytes
    // would otherwise keep the reader, and through the full pipe the gateway's logging, waiting
    // on the lock while the whole output is searched at every read.
    size_t from = 0;
    return outputChanged.wait_for(lock, deadline, [&] {
        const size_t pos = captured.find(substring, from);
        if (pos == std::string::npos) {
            from = captured.size() < substring.size() ? 0 : captured.size() - substring.size() + 1;
            return false;
        }
        from = pos;
        return captured.find('\n', pos) != std::string::npos;
    });
}

std::optional<int> QarnProcess::waitForExit(std::chrono::milliseconds deadline) {
    if (pid <= 0) return exitStatus;
    if (!exitStatus) {
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline))
            return std::nullopt;
        if (WIFEXITED(status)) {
            exitStatus = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            exitStatus = 128 + WTERMSIG(status);
        }
    }
    // The child's last lines may still be in the pipe: output() after this call holds them all.
    std::unique_lock<std::mutex> lock(outputMutex);
    outputChanged.wait_for(lock, kOutputDrain, [this] { return outputEnded; });
    return exitStatus;
}

std::string QarnProcess::output() const {
    std::lock_guard<std::mutex> lock(outputMutex);
    return captured;
}

}  // namespace qarn::test
