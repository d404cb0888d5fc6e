// Shared pieces of the benchmark programs: child processes with their standard output in a file
// or a pipe, the gateway started on a generated config.xml, a point-of-sale client of the link
// protocol, readings of a process's memory, threads, descriptors and CPU time from /proc, and
// the statistics and tables that the programs print.
//
// Every program measures both sides in one run, interleaved in blocks, because the machines
// are shared and noisy: only ratios within one run are compared with the bounds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_grpc.h"
#include "frame/codecs.h"
#include "support/temp_dir.h"

namespace qarn::bench {

using namespace std::chrono_literals;

// A child process. Owns its pid and, when its output goes to a pipe, the reading end.
class Child {
public:
    // Starts argv[0] with the arguments argv[1...] in workDir. Standard output goes to the file
    // outputPath (created or truncated), or into a pipe read through outputFd() when outputPath
    // is empty. Standard error is inherited. The child dies with the thread that constructs it
    // (test::dieWithParent). Throws std::runtime_error when the start fails.
    Child(const std::vector<std::string>& argv, const std::string& workDir, const std::string& outputPath);
    // Ends the child if it still runs (SIGTERM, then SIGKILL after a grace period) and reaps
    // it; closes the pipe.
    ~Child();

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return processId; }
    int outputFd() const { return pipeFd; }
    // Blocks until the child has ended (true) or the deadline passed (false).
    bool waitExit(std::chrono::milliseconds deadline);
    // Everything the child wrote to its pipe until it closed it, or until the deadline passed.
    std::string readAllOutput(std::chrono::milliseconds deadline);
    // SIGTERM, SIGKILL when the child has not ended after a grace period, and reap. Safe to
    // call twice.
    void kill();

private:
    pid_t processId = -1;
    int pipeFd = -1;
    bool reaped = false;
};

// What /proc tells of a running process at one moment.
struct ProcessSample {
    long rssKb = 0;       // VmRSS
    long threads = 0;     // Threads
    long fds = 0;         // entries of /proc/<pid>/fd
    uint64_t cpuNs = 0;   // CPU time of all its live threads (sum of their schedstat run times)
    uint64_t slices = 0;  // times its live threads were put on a CPU (schedstat): wake-ups mostly
};
ProcessSample sampleProcess(pid_t pid);
// The CPU time between two samples as a percentage of one core over `seconds`.
double cpuPercentOfACore(const ProcessSample& from, const ProcessSample& to, double seconds);

// The working directories of Gateway, Baseline and StandinProcess are removed at the end unless
// the environment has QARN_BENCH_KEEP (then their paths go to standard error, for a look at logs).

// Counts the lines of a text file that contain `needle`; 0 when the file cannot be read.
size_t countLines(const std::string& path, const std::string& needle);
// Polls countLines until it reaches `count` (true) or the deadline passes (false).
bool waitForLines(const std::string& path, const std::string& needle, size_t count,
                  std::chrono::milliseconds deadline);

// A register's Timeouts element in config.xml, in milliseconds.
struct Timeouts {
    int responseMs = 0;
    int reconnectDelayMs = 0;
    int pollPeriodMs = 0;  // ismNoticeDelayMs
};

// The real gateway binary (behind the words of QARN_BENCH_WRAPPER, when set, such as a
// profiler) in a temporary directory of its own, with a config.xml naming one
// register per entry of registerPorts (ids 1, 2, ...; each register a TCP link to 127.0.0.1 at
// that port, its point-of-sale port picked free, its poll traffic logged only without
// `skipDummy`, its Timeouts element `timeouts` or none, for the defaults). Its standard output,
// the log, goes to a file.
class Gateway {
public:
    Gateway(const std::vector<uint16_t>& registerPorts, uint16_t grpcPort, bool skipDummy = true,
            const std::optional<Timeouts>& timeouts = std::nullopt);
    // Starts the process and waits until the gRPC server is up and every register reported
    // Ready. Throws std::runtime_error when that does not happen within the deadline.
    void start(std::chrono::milliseconds deadline = 30s);
    // Starts the process behind the words of `wrapper` (empty: none; QARN_BENCH_WRAPPER is not
    // read) and waits only for the gRPC server, for a register that may never get Ready.
    void startServing(const std::string& wrapper, std::chrono::milliseconds deadline = 30s);

    pid_t pid() const { return process ? process->pid() : -1; }
    uint16_t grpcPort() const { return grpc; }
    uint16_t proxyPort(size_t index) const { return proxyPorts.at(index); }
    const std::string& logPath() const { return log; }
    // Waits until `total` calls of SubscribeToShiftOpeningEvents have begun since the start, by
    // the log line of each. A call is in the subscriber list a moment after its line.
    bool waitForSubscriptions(size_t total, std::chrono::milliseconds deadline = 20s) const;

private:
    void launch(const std::string& wrapper);

    test::TempDir directory;
    std::vector<uint16_t> proxyPorts;
    uint16_t grpc;
    std::string log;
    std::optional<Child> process;
};

// The minimal synchronous gRPC server of the same schema (bench/baseline_server.cpp), started
// as its own process on a free port. Its standard output goes to a file in its directory.
class Baseline {
public:
    Baseline();
    void start(std::chrono::milliseconds deadline = 10s);
    pid_t pid() const { return process ? process->pid() : -1; }
    uint16_t grpcPort() const { return grpc; }
    // As Gateway::waitForSubscriptions, by the line the minimal server prints for each call.
    bool waitForSubscriptions(size_t total, std::chrono::milliseconds deadline = 20s) const;

private:
    test::TempDir directory;
    uint16_t grpc;
    std::string log;
    std::optional<Child> process;
};

// Subscribers of SubscribeToShiftOpeningEvents spread over several qarn-bench-subscriber
// processes, each call on a connection of its own. Used by one thread.
class SubscriberGroup {
public:
    // Starts `processes` processes that hold `streams` calls in all to 127.0.0.1:port.
    SubscriberGroup(uint16_t port, int streams, int processes);

    // Waits until `count` more messages have arrived in all and gives the latest receive time
    // (nowNs), or nothing when the deadline passed first.
    std::optional<int64_t> collect(size_t count, std::chrono::milliseconds deadline);
    // Throws away every message that has arrived so far.
    void drain();
    std::vector<pid_t> pids() const;

private:
    std::vector<std::unique_ptr<Child>> children;
    std::vector<std::string> partial;  // per child: the start of a line not yet complete
};

// The register stand-in as a process of its own (tools/qarn-standin on a free loopback port), as
// a real register is a device of its own: a hop to it crosses between processes, like the hops
// between the point-of-sale client, the gateway and the register.
class StandinProcess {
public:
    // Starts the stand-in with `options` of tools/qarn-standin (e.g. "--reply-delay", "100") and
    // waits until it listens. Throws std::runtime_error when it does not.
    explicit StandinProcess(const std::vector<std::string>& options = {});
    uint16_t port() const { return listenPort; }
    pid_t pid() const { return process ? process->pid() : -1; }

private:
    test::TempDir directory;
    uint16_t listenPort;
    std::optional<Child> process;
};

// Path of a program built next to the benchmarks (bench/ in the build tree).
std::string benchProgram(const std::string& name);

// A point-of-sale client: one TCP connection speaking the link protocol. Used by one thread.
class PosClient {
public:
    PosClient() = default;
    ~PosClient();
    PosClient(const PosClient&) = delete;
    PosClient& operator=(const PosClient&) = delete;

    // Connects to 127.0.0.1:port, retrying until the deadline. TCP_NODELAY is set, as the link
    // protocol is one small unit at a time.
    bool connect(uint16_t port, std::chrono::milliseconds deadline = 5s);
    void close();
    bool connected() const { return fd >= 0; }
    bool send(const Bytes& bytes);
    // The next complete unit from the peer, or nothing when the deadline passed or the
    // connection ended. Bytes that start no unit are skipped.
    std::optional<Bytes> readUnit(std::chrono::milliseconds deadline);
    // Sends a request frame and waits for its reply; nothing on timeout.
    std::optional<Bytes> roundTrip(const Bytes& request, std::chrono::milliseconds deadline = 2s);

private:
    int fd = -1;
    Bytes pending;
};

// A request frame of a point-of-sale client with the stand-in's link password; the sequence
// byte runs through printable values so that it never looks like a control byte.
Bytes posFrame(const std::string& command, const std::vector<std::string>& fields);
// The shift-opening request (command 02) with a cashier field, as the gateway turns it into
// the shift-opened event: it needs more than four fields.
Bytes shiftOpenFrame();

// Nearest-rank percentile (p in 0..100) of the values; 0 for none.
double percentile(std::vector<double> values, double p);

// A plain text table: a header row, then rows; columns are padded to their widest cell.
class Table {
public:
    explicit Table(std::vector<std::string> header);
    void add(std::vector<std::string> row);
    void print(const std::string& title) const;

private:
    std::vector<std::vector<std::string>> rows;
};

std::string fixed(double value, int decimals);

// One figure against its bound. Printed as a "RESULT|" line that bench/run gathers into the
// summary table; `holds` decides PASS or FAIL.
void reportResult(const std::string& figure, const std::string& value, const std::string& bound, bool holds);

// The main of a benchmark program: runs `run`, and when it throws, prints the reason and a
// FAIL result for `figure` so that the summary shows what was not measured.
int benchMain(const char* program, const char* figure, int (*run)());

}  // namespace qarn::bench
