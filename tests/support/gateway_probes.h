// Probes of a running gateway for the fault tests: is it alive and answering gRPC, is a register
// Ready (listed without an error and forwarding a client's request through its proxy port), and
// the process's descriptor and thread counts as /proc shows them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "support/gateway_rig.h"
#include "support/pos_client.h"

namespace qarn::test {

// Entries of /proc/<pid>/fd, and of /proc/<pid>/task but for the threads of gRPC's internal
// pools (timers, executors, event engine), which the library starts and ends by a policy of its
// own; the gateway's threads and the gRPC server's request threads all count. Zero counts once
// the process is gone.
struct ProcessResources {
    size_t descriptors = 0;
    size_t threads = 0;
};
ProcessResources processResources(pid_t pid);
std::string describe(const ProcessResources& resources);
// The names of the process's threads with their counts, e.g. "qarn x12, grpcpp_sync_ser x2".
std::string threadNames(pid_t pid);
// How many threads of the process bear each name (/proc/<pid>/task/*/comm); empty once it is gone.
std::map<std::string, size_t> threadsByName(pid_t pid);
// Entries of `directory` (such as /proc/<pid>/fd); 0 when it cannot be read.
size_t directoryEntries(const std::string& directory);
// The TCP ports on which the process has a listening socket (/proc/<pid>/net/tcp and tcp6,
// matched by the inodes of the process's sockets).
std::set<uint16_t> listeningPorts(pid_t pid);
// VmRSS of /proc/<pid>/status in KiB; -1 once the process is gone.
long residentKiB(pid_t pid);
// Waits until both counts of `pid` are back at or below `baseline`.
bool settlesTo(pid_t pid, const ProcessResources& baseline,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

// A client command that the gateway neither answers itself nor inspects, and that the stand-in
// answers with code 0: its reply carries the request's sequence byte and this command.
inline constexpr const char* kPlainCommand = "45";

// True when `reply` is a valid reply frame with sequence byte `seq` and command `command`.
bool isReplyTo(const Bytes& reply, uint8_t seq, const std::string& command);
// True when `reply` carries sequence byte `seq` and command `command`, whatever its checksum:
// the register's reply to that request, intact or not.
bool answers(const Bytes& reply, uint8_t seq, const std::string& command);

// How often `needle` occurs in `text`, e.g. a line in the gateway's output.
size_t occurrences(const std::string& text, const std::string& needle);

// The last `count` lines of `text`, for the report of a failed test.
std::string lastLines(const std::string& text, size_t count);

// The process runs and answers GetConnectedEcrList with `registers` entries in a short deadline.
bool gatewayAlive(GatewayRig& rig, size_t registers);
// GetConnectedEcrList lists the register at `index` without an error (it is not in Error).
bool listedWithoutError(GatewayRig& rig, size_t index);
// One request through the proxy port of the register at `index`, on a connection of its own:
// true when its reply, and nothing else, came back within `wait`.
bool proxyRoundTrip(GatewayRig& rig, size_t index,
                    std::chrono::milliseconds wait = std::chrono::milliseconds(1500));
// The register at `index` is Ready: listed without an error and forwarding, within `deadline`.
bool readyAgain(GatewayRig& rig, size_t index, std::chrono::milliseconds deadline = std::chrono::seconds(10));
// Stops the stand-in at `index` and serves again on the same port: the gateway loses its link.
bool restartStandin(GatewayRig& rig, size_t index);

}  // namespace qarn::test
