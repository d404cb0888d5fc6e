// Runs the real build/qarn in a temporary working directory of its own and collects its
// standard output. Each QarnProcess owns its child, its reader thread and its directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace qarn::test {

// A TCP port that was free on every local address when asked (the kernel picks it), for a
// listener on 127.0.0.1 or on the wildcard. A socket of this process keeps it bound, without
// listening, until the test case ends, so that test processes running side by side never draw
// the same port. A listener on it must set SO_REUSEADDR (the gateway's, the
// stand-in's do); one without it fails with EADDRINUSE.
uint16_t freeLoopbackPort();
// True when this host has the IPv6 loopback address ::1 (a socket can be bound to it).
bool hostHasIpv6Loopback();

// Called first in a child between fork and exec (async-signal-safe), `parent` being getpid() of
// the parent taken before the fork: the kernel kills the child (SIGKILL) when the thread that
// forked it ends, so a test binary that ends by std::terminate, abort or a signal, whose
// destructors never run, leaves no child behind holding ctest's output pipe or a port. A parent
// already gone by then (the child then has another parent) ends the child at once. The signal
// follows the forking thread, not the process: fork from a thread that outlives the child, such
// as the test's own.
void dieWithParent(pid_t parent);

class QarnProcess {
public:
    // Makes an empty temporary directory; writes `configXml` there as config.xml when given.
    explicit QarnProcess(const std::optional<std::string>& configXml);
    // Kills a child still running (SIGKILL), reaps it, joins the reader, removes the directory.
    ~QarnProcess();

    QarnProcess(const QarnProcess&) = delete;
    QarnProcess& operator=(const QarnProcess&) = delete;

    // Before start: the child runs with this soft and hard limit of open descriptors.
    void setDescriptorLimit(uint64_t limit) { descriptorLimit = limit; }

    // Starts QARN_BINARY without arguments, in the directory, standard output into a pipe. The
    // child dies with the calling thread (dieWithParent).
    void start();
    // The same for another program of the build, a tool such as qarn-client, with arguments.
    void start(const std::string& binary, const std::vector<std::string>& arguments);

    // Blocks until some output line contains `substring` (true) or `deadline` has passed.
    bool waitForLine(const std::string& substring,
                     std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // Blocks until the child has ended and its output has been read to the end, and gives its
    // exit status (or 128 + signal number); nullopt when it still runs after `deadline`.
    std::optional<int> waitForExit(std::chrono::milliseconds deadline = std::chrono::seconds(10));

    // Everything written to standard output so far.
    std::string output() const;

    // The child's working directory, where its config.xml is (an absolute path).
    const std::string& workingDirectory() const { return directory.path(); }

    // The child's process id once started (its /proc entry while it runs); -1 before start.
    pid_t processId() const { return pid; }

private:
    void readLoop(int fd);

    TempDir directory;
    std::optional<uint64_t> descriptorLimit;
    pid_t pid = -1;
    std::optional<int> exitStatus;
    std::thread reader;
    mutable std::mutex outputMutex;
    std::condition_variable outputChanged;
    std::string captured;      // guarded by outputMutex
    bool outputEnded = false;  // the reader has seen the end of the child's output; guarded by outputMutex
};

}  // namespace qarn::test
