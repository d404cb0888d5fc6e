/*
 * Starts and watches the benchmark's processes and measures them. Child forks and execs a program
 * with its standard output in a file or a pipe. Gateway, Baseline and StandinProcess write their
 * setup, start a Child and then poll its log file until a marker line has appeared often enough.
 * SubscriberGroup reads time stamps from its children's pipes. sampleProcess reads /proc,
 * PosClient cuts received bytes into link-protocol units, and the last functions compute and print
 * the figures.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "driver/link_frame.h"
#include "support/eventually.h"
#include "support/gateway_probes.h"
#include "support/pos_client.h"
#include "support/process.h"

namespace qarn::bench {

namespace {

// posFrame's sequence byte cycles within this printable range.
constexpr uint8_t kFirstSeq = 0x20;
constexpr uint8_t kLastSeq = 0x7E;
constexpr size_t kReadChunk = 4096;
constexpr auto kConnectRetry = 20ms;
// How long Child::kill waits after SIGTERM before it sends SIGKILL.
constexpr auto kTermGrace = 10s;

// Set QARN_BENCH_KEEP to keep the working directories of a run.
bool keepDirectories() {
    return std::getenv("QARN_BENCH_KEEP") != nullptr;
}

const char* const kGrpcUpLine = "[gRPC] Сервер успешно запущен";
const char* const kReadyLine = "Статус шлюза: READY";
const char* const kBaselineUpLine = "baseline ready";
const char* const kStandinUpLine = "listening on";
const char* const kGatewaySubscribedLine = "[gRPC] Client subscribed to shift opening events";
const char* const kBaselineSubscribedLine = "subscribed";

// Clamped at 0 because poll treats a negative timeout as infinite; a passed deadline thus makes
// poll return at once.
int remainingMs(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Value after `key` on the first line that starts with it; atol skips the tab of "Threads:\t12"
// and gives 12. Returns 0 when the file cannot be read or has no such line.
long statusField(const std::string& path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) return std::atol(line.c_str() + key.size());
    }
    return 0;
}

// Sums the run time and the time-slice count of /proc/<pid>/task/*/schedstat, whose three
// numbers are: ns on a CPU, ns waiting for one, slices run.
void addThreadSchedstats(const std::string& procDir, ProcessSample& s) {
    // Each entry of task is one thread; a thread that ends before its schedstat is read fails the
    // read and is left out.
    DIR* d = ::opendir((procDir + "/task").c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(procDir + "/task/" + e->d_name + "/schedstat");
        uint64_t runNs = 0;
        uint64_t waitNs = 0;
        uint64_t slices = 0;
        // Only the first and third numbers are summed; waitNs is read just to reach the slice
        // count.
        if (in >> runNs >> waitNs >> slices) {
            s.cpuNs += runNs;
            s.slices += slices;
        }
    }
    ::closedir(d);
}

// One Device element; pollPeriodMs goes out as the ismNoticeDelayMs attribute, and with no
// timeouts the Timeouts element is left out so the gateway uses its defaults.
std::string deviceXml(int id, uint16_t proxyPort, uint16_t registerPort, bool skipDummy,
                      const std::optional<Timeouts>& timeouts) {
    std::ostringstream xml;
    xml << "  <Device id=\"" << id << "\" name=\"Bench " << id << "\" listenPort=\"" << proxyPort << "\">\n";
    if (timeouts) {
        xml << "    <Timeouts responseMs=\"" << timeouts->responseMs << "\" reconnectDelayMs=\""
            << timeouts->reconnectDelayMs << "\" ismNoticeDelayMs=\"" << timeouts->pollPeriodMs << "\"/>\n";
    }
    xml << "    <LogFile skipDummy=\"" << (skipDummy ? 1 : 0) << "\"/>\n"
        << "    <Connection type=\"tcp\">\n"
        << "      <IpAddress>127.0.0.1</IpAddress>\n"
        << "      <Port>" << registerPort << "</Port>\n"
        << "    </Connection>\n"
        << "  </Device>\n";
    return xml.str();
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& workDir,
             const std::string& outputPath) {
    std::vector<char*> args;
    // The pointers go into the caller's strings, which stay alive until execv has copied them.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out = -1;
    int fds[2] = {-1, -1};
    // With O_CLOEXEC the ends don't leak into exec'd programs; dup2 onto STDOUT gives a copy
    // without that flag, so the child keeps its output.
    if (outputPath.empty()) {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        out = fds[1];
    } else {
        out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) throw std::runtime_error("cannot create " + outputPath);
    }
    // Only async-signal-safe calls between fork and exec: the parent has threads.
    const char* dir = workDir.c_str();
    // Taken before fork so that the child can name the process it must die with.
    const pid_t parent = ::getpid();
    processId = ::fork();
    if (processId == 0) {
        test::dieWithParent(parent);
        // A failed chdir, dup2 or execv shows up only as the child exiting with 127; the
        // constructor does not throw for it.
        if (::chdir(dir) != 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(127);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out);
    // The parent's write end is already closed here, on fork failure too, so reads of pipeFd reach
    // end of file once the child closes its output.
    if (processId < 0) {
        if (fds[0] >= 0) ::close(fds[0]);
        throw std::runtime_error("fork failed");
    }
    // Stays -1 when the output goes to a file.
    pipeFd = fds[0];
}

Child::~Child() {
    kill();
    if (pipeFd >= 0) ::close(pipeFd);
}

// Polls waitpid every 5 ms; ECHILD counts as ended, and `reaped` keeps later calls from waiting
// again.
bool Child::waitExit(std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (!reaped) {
        int status = 0;
        const pid_t r = ::waitpid(processId, &status, WNOHANG);
        if (r == processId || (r < 0 && errno == ECHILD)) {
            reaped = true;
            break;
        }
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Stops at end of file, on a read error or when the deadline passes, returning what came so far;
// empty when the output goes to a file.
std::string Child::readAllOutput(std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    std::string out;
    char buf[kReadChunk];
    while (pipeFd >= 0) {
        pollfd p{pipeFd, POLLIN, 0};
        const int r = ::poll(&p, 1, remainingMs(end));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::read(pipeFd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

void Child::kill() {
    // A second call, or the destructor after waitExit succeeded, returns here.
    if (processId <= 0 || reaped) return;
    // SIGTERM first: a profiler wrapped around the child writes its report as the child ends.
    ::kill(processId, SIGTERM);
    if (waitExit(kTermGrace)) return;
    ::kill(processId, SIGKILL);
    // Blocks, as SIGKILL cannot be ignored.
    int status = 0;
    ::waitpid(processId, &status, 0);
    reaped = true;
}

// For example 500,000,000 ns over 1 s gives 50; several busy cores give more than 100.
double cpuPercentOfACore(const ProcessSample& from, const ProcessSample& to, double seconds) {
    return static_cast<double>(to.cpuNs - from.cpuNs) / (seconds * 1e9) * 100.0;
}

ProcessSample sampleProcess(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    ProcessSample s;
    // A negative reading becomes 0.
    s.rssKb = std::max(test::residentKiB(pid), 0L);
    s.threads = statusField(dir + "/status", "Threads:");
    s.fds = static_cast<long>(test::directoryEntries(dir + "/fd"));
    addThreadSchedstats(dir, s);
    return s;
}

// A line counts once however often `needle` occurs in it.
size_t countLines(const std::string& path, const std::string& needle) {
    std::ifstream in(path);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
}

bool waitForLines(const std::string& path, const std::string& needle, size_t count,
                  std::chrono::milliseconds deadline) {
    // Each try reads the whole file again.
    return test::eventually([&] { return countLines(path, needle) >= count; }, deadline);
}

std::string benchProgram(const std::string& name) {
    return std::string(QARN_BENCH_DIR) + "/" + name;
}

// One free loopback point-of-sale port per register, device ids counting from 1.
Gateway::Gateway(const std::vector<uint16_t>& registerPorts, uint16_t grpcPort, bool skipDummy,
                 const std::optional<Timeouts>& timeouts)
    : directory("qarn-bench-gw", keepDirectories()), grpc(grpcPort), log(directory.path() + "/stdout.log") {
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<GatewayConfig>\n"
        << "  <GrpcServer address=\"127.0.0.1\" port=\"" << grpcPort << "\"/>\n";
    for (size_t i = 0; i < registerPorts.size(); ++i) {
        proxyPorts.push_back(test::freeLoopbackPort());
        xml << deviceXml(static_cast<int>(i + 1), proxyPorts.back(), registerPorts[i], skipDummy, timeouts);
    }
    xml << "</GatewayConfig>\n";
    // The temporary stream is flushed and closed at the end of this statement, so config.xml is
    // complete before the process starts.
    std::ofstream(directory.path() + "/config.xml") << xml.str();
}

void Gateway::start(std::chrono::milliseconds deadline) {
    // QARN_BENCH_WRAPPER runs the gateway under a profiler, for instance
    // "/usr/bin/valgrind --tool=massif".
    const char* wrapper = std::getenv("QARN_BENCH_WRAPPER");
    launch(wrapper != nullptr ? wrapper : "");
    // Each wait gets the full deadline, so start can take up to twice it. The Ready lines are
    // counted, not matched to registers.
    if (!waitForLines(log, kGrpcUpLine, 1, deadline) ||
        !waitForLines(log, kReadyLine, proxyPorts.size(), deadline)) {
        throw std::runtime_error("the gateway did not come up; its log is " + log);
    }
}

void Gateway::startServing(const std::string& wrapper, std::chrono::milliseconds deadline) {
    launch(wrapper);
    if (!waitForLines(log, kGrpcUpLine, 1, deadline))
        throw std::runtime_error("the gateway's gRPC server did not start; its log is " + log);
}

void Gateway::launch(const std::string& wrapper) {
    // The wrapper's words go in front of the binary.
    std::vector<std::string> command;
    // Split on whitespace only: one word cannot contain a space.
    std::istringstream words(wrapper);
    for (std::string w; words >> w;) command.push_back(w);
    command.push_back(QARN_BINARY);
    // emplace destroys a Child already held, which kills that process first.
    process.emplace(command, directory.path(), log);
}

bool Gateway::waitForSubscriptions(size_t total, std::chrono::milliseconds deadline) const {
    return waitForLines(log, kGatewaySubscribedLine, total, deadline);
}

Baseline::Baseline()
    : directory("qarn-bench-base", keepDirectories()),
      grpc(test::freeLoopbackPort()),
      log(directory.path() + "/stdout.log") {}

void Baseline::start(std::chrono::milliseconds deadline) {
    process.emplace(
        std::vector<std::string>{benchProgram("qarn-bench-baseline"), "--port", std::to_string(grpc)},
        directory.path(), log);
    if (!waitForLines(log, kBaselineUpLine, 1, deadline))
        throw std::runtime_error("the baseline did not come up");
}

// Calls are spread as evenly as possible: 10 streams over 3 processes give 4, 3, 3; 2 over 3 give
// 1, 1 and no third process.
SubscriberGroup::SubscriberGroup(uint16_t port, int streams, int processes) {
    for (int i = 0; i < processes; ++i) {
        const int share = streams / processes + (i < streams % processes ? 1 : 0);
        if (share == 0) continue;
        children.push_back(std::make_unique<Child>(
            std::vector<std::string>{benchProgram("qarn-bench-subscriber"), "--port", std::to_string(port),
                                     "--streams", std::to_string(share)},
            "/", ""));
        // partial stays parallel to children by index.
        partial.emplace_back();
    }
}

// Each complete line is one message, its number a receive time; all complete lines of a read are
// consumed, so more than `count` can be taken by one call.
std::optional<int64_t> SubscriberGroup::collect(size_t count, std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    int64_t latest = 0;
    size_t got = 0;
    std::vector<pollfd> fds;
    for (const auto& c : children) fds.push_back(pollfd{c->outputFd(), POLLIN, 0});
    while (got < count) {
        const int r = ::poll(fds.data(), fds.size(), remainingMs(end));
        if (r < 0 && errno == EINTR) continue;
        // On timeout the messages taken so far are gone and nothing is returned.
        if (r <= 0) return std::nullopt;
        for (size_t i = 0; i < fds.size(); ++i) {
            // POLLHUP is watched too, so that a child's end is seen as a read of 0.
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buf[kReadChunk];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                fds[i].fd = -1;  // that process has ended: poll passes over it from now on
                continue;
            }
            partial[i].append(buf, static_cast<size_t>(n));
            size_t eol;
            while ((eol = partial[i].find('\n')) != std::string::npos) {
                // atoll stops at the newline.
                latest = std::max<int64_t>(latest, std::atoll(partial[i].c_str()));
                partial[i].erase(0, eol + 1);
                ++got;
            }
        }
    }
    return latest;
}

void SubscriberGroup::drain() {
    // With a 0 ms deadline collect returns nothing once no data is waiting, which ends the loop.
    while (collect(1, 0ms)) {
    }
}

std::vector<pid_t> SubscriberGroup::pids() const {
    std::vector<pid_t> out;
    for (const auto& c : children) out.push_back(c->pid());
    return out;
}

StandinProcess::StandinProcess(const std::vector<std::string>& options)
    : directory("qarn-bench-standin", keepDirectories()), listenPort(test::freeLoopbackPort()) {
    const std::string log = directory.path() + "/stdout.log";
    std::vector<std::string> command{QARN_STANDIN_BINARY, "--port", std::to_string(listenPort)};
    command.insert(command.end(), options.begin(), options.end());
    process.emplace(command, directory.path(), log);
    if (!waitForLines(log, kStandinUpLine, 1, 10s))
        throw std::runtime_error("the register stand-in did not start");
}

bool Baseline::waitForSubscriptions(size_t total, std::chrono::milliseconds deadline) const {
    return waitForLines(log, kBaselineSubscribedLine, total, deadline);
}

PosClient::~PosClient() {
    close();
}

bool PosClient::connect(uint16_t port, std::chrono::milliseconds deadline) {
    // Any earlier connection and its buffered bytes are dropped first.
    close();
    const auto end = Clock::now() + deadline;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (true) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        // A refused connect is retried on a new socket every kConnectRetry until the deadline; a
        // socket that cannot be created ends it at once.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
        close();
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(kConnectRetry);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
}

// Clearing pending keeps bytes of an old connection out of the next one.
void PosClient::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    pending.clear();
}

bool PosClient::send(const Bytes& bytes) {
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE; the
        // descriptor stays open after a failure.
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return fd >= 0;
}

std::optional<Bytes> PosClient::readUnit(std::chrono::milliseconds deadline) {
    const auto end = Clock::now() + deadline;
    while (fd >= 0) {
        // Drops bytes until one that can begin a unit: STX, DLE, NAK or ENQ.
        while (!pending.empty() && pending.front() != STX && pending.front() != DLE &&
               pending.front() != NAK && pending.front() != ENQ) {
            pending.erase(pending.begin());
        }
        // A nonzero length is taken as a complete unit at the front; 0 means more bytes are
        // needed.
        const size_t n = frameLength(pending);
        if (n > 0) {
            Bytes unit(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            return unit;
        }
        pollfd p{fd, POLLIN, 0};
        // The deadline covers the whole call, not each receive.
        const int r = ::poll(&p, 1, remainingMs(end));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        uint8_t buf[kReadChunk];
        const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
        if (got < 0 && errno == EINTR) continue;
        // When the peer closes, this returns nothing but the descriptor stays open.
        if (got <= 0) return std::nullopt;
        pending.insert(pending.end(), buf, buf + got);
    }
    return std::nullopt;
}

std::optional<Bytes> PosClient::roundTrip(const Bytes& request, std::chrono::milliseconds deadline) {
    if (!send(request)) return std::nullopt;
    return readUnit(deadline);
}

Bytes posFrame(const std::string& command, const std::vector<std::string>& fields) {
    // One counter per thread, advanced before use: the first frame gets 0x21, and after 0x7E the
    // byte goes back to 0x20.
    static thread_local uint8_t seq = kFirstSeq;
    seq = seq >= kLastSeq ? kFirstSeq : static_cast<uint8_t>(seq + 1);
    return test::clientFrame(seq, command, fields);
}

Bytes shiftOpenFrame() {
    return posFrame("02", {"0000", "00", "Bench cashier|771234567890", "00"});
}

// Taken by value so the sort leaves the caller's vector alone. With 10 values and p = 90 the rank
// is 9, index 8; p = 0 gives index 0, and the min keeps p above 100 in range.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

Table::Table(std::vector<std::string> header) {
    rows.push_back(std::move(header));
}

void Table::add(std::vector<std::string> row) {
    rows.push_back(std::move(row));
}

void Table::print(const std::string& title) const {
    std::vector<size_t> width;
    for (const auto& row : rows) {
        // Rows may differ in length; the width list grows to the longest.
        width.resize(std::max(width.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) {
            // Column widths count characters, not bytes: the cells may hold UTF-8 text.
            size_t chars = 0;
            // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), one per
            // character.
            for (unsigned char c : row[i]) chars += (c & 0xC0) != 0x80;
            width[i] = std::max(width[i], chars);
        }
    }
    std::cout << "\n" << title << "\n";
    for (size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (size_t i = 0; i < rows[r].size(); ++i) {
            size_t chars = 0;
            for (unsigned char c : rows[r][i]) chars += (c & 0xC0) != 0x80;
            // Every cell, the last included, gets two spaces after its padding.
            line += rows[r][i] + std::string(width[i] - chars + 2, ' ');
        }
        std::cout << line << "\n";
        if (r == 0) {
            size_t total = 0;
            // The rule under the header spans all columns with their gaps.
            for (size_t w : width) total += w + 2;
            std::cout << std::string(total, '-') << "\n";
        }
    }
    std::cout.flush();
}

std::string fixed(double value, int decimals) {
    char buf[64];
    // The precision comes from `decimals`: fixed(3.14159, 2) gives "3.14".
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, value);
    return buf;
}

void reportResult(const std::string& figure, const std::string& value, const std::string& bound, bool holds) {
    std::cout << "RESULT|" << figure << "|" << value << "|" << bound << "|" << (holds ? "PASS" : "FAIL")
              << "\n";
    std::cout.flush();
}

// Only std::exception is caught; anything else thrown leaves the program.
int benchMain(const char* program, const char* figure, int (*run)()) {
    try {
        return run();
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << "\n";
        reportResult(figure, "not measured", "", false);
        return 1;
    }
}

}  // namespace qarn::bench
