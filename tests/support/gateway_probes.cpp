/*
 * Probes a running gateway from two sides: /proc of its process for threads, descriptors,
 * listening ports and memory, and live traffic through the rig for gRPC and proxy checks.
 * Readiness combines a register list call, which must show the register without an error, with a
 * fresh proxy round trip that must come back with its own sequence byte, retried by eventually
 * until a deadline. Resource counts leave out gRPC's own pool threads so that settlesTo can
 * compare them with a baseline. The sequence counter is the only state kept between calls.
 */
#include "support/gateway_probes.h"

#include <google/protobuf/empty.pb.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "driver/link_frame.h"
#include "support/eventually.h"

namespace qarn::test {

namespace {

// Sequence bytes of the probes' round trips: printable, so never a control byte of the link.
constexpr uint8_t kFirstSeq = 0x30;
constexpr uint8_t kSeqCount = 0x30;
constexpr std::chrono::milliseconds kCallDeadline{2000};

// Hands out kSeqCount values from kFirstSeq upward, then starts again at kFirstSeq; the modulo
// keeps each byte in that range even after the counter itself wraps past 255.
uint8_t nextSeq() {
    static uint8_t counter = 0;
    return static_cast<uint8_t>(kFirstSeq + counter++ % kSeqCount);
}

// Names (as /proc shows them, cut to 15 characters) of the threads of gRPC's internal pools.
const std::set<std::string> kLibraryPools{"default-executo", "event_engine", "grpc_global_tim",
                                          "timer_manager", "resolver-execut"};

// A failed call or one that runs past kCallDeadline becomes nullopt, so callers treat a hung
// gateway like an absent one.
std::optional<qarn_tspiot::EcrList> registerList(GatewayRig& rig) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
    qarn_tspiot::EcrList list;
    if (!rig.stub().GetConnectedEcrList(&context, google::protobuf::Empty(), &list).ok()) return std::nullopt;
    return list;
}

}  // namespace

std::map<std::string, size_t> threadsByName(pid_t pid) {
    std::map<std::string, size_t> names;
    std::error_code error;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // Errors end the loop instead of throwing, so a process that has gone gives an empty or
    // partial map.
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end;
         it.increment(error)) {
        std::string name;
        // A thread that ends between listing and reading leaves the name empty, and it is still
        // counted once under the empty key.
        std::getline(std::ifstream(it->path() / "comm"), name);
        ++names[name];
    }
    return names;
}

size_t directoryEntries(const std::string& directory) {
    std::error_code error;
    size_t count = 0;
    // Any error, on opening or between entries, ends the count early instead of throwing.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
}

std::set<uint16_t> listeningPorts(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::set<std::string> sockets;  // inodes of the process's sockets
    std::error_code error;
    for (std::filesystem::directory_iterator it(proc + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        // A failed readlink sets the same error the loop tests, so one descriptor closed mid-scan
        // ends the whole scan.
        const std::string target = std::filesystem::read_symlink(it->path(), error).string();
        // Strips the "socket:[" prefix and the closing bracket, so "socket:[4711]" stores "4711",
        // the form of the inode column in net/tcp.
        if (!error && target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
    }
    // Lines of /proc/<pid>/net/tcp{,6}: "sl local_address rem_address st ... inode ...", the
    // local port in hexadecimal after the colon, state 0A for LISTEN, the inode tenth.
    constexpr const char* kListen = "0A";
    std::set<uint16_t> ports;
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
        std::ifstream in(proc + table);
        std::string line;
        // Drops the header line of each table.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            // These tables list the sockets of the whole network namespace, so the inode test
            // keeps only this process's listeners.
            if (state == kListen && sockets.count(inode) != 0) {
                ports.insert(
                    static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
            }
        }
    }
    return ports;
}

ProcessResources processResources(pid_t pid) {
    // Threads start at zero and are summed below from threadsByName, skipping every name in
    // kLibraryPools.
    ProcessResources resources{directoryEntries("/proc/" + std::to_string(pid) + "/fd"), 0};
    for (const auto& [name, count] : threadsByName(pid)) {
        if (kLibraryPools.count(name) == 0) resources.threads += count;
    }
    return resources;
}

std::string describe(const ProcessResources& resources) {
    return std::to_string(resources.descriptors) + " descriptors, " + std::to_string(resources.threads) +
           " threads";
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // "VmRSS:   1234 kB" gives 1234: stol skips the spaces and stops at the unit.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

std::string threadNames(pid_t pid) {
    std::string out;
    for (const auto& [name, count] : threadsByName(pid)) {
        out += (out.empty() ? "" : ", ") + name + " x" + std::to_string(count);
    }
    return out;
}

bool settlesTo(pid_t pid, const ProcessResources& baseline, std::chrono::milliseconds deadline) {
    return eventually(
        [&] {
            const ProcessResources now = processResources(pid);
            // At or below rather than equal, so a process that ends up using less than at the
            // baseline also settles.
            return now.descriptors <= baseline.descriptors && now.threads <= baseline.threads;
        },
        deadline);
}

bool isReplyTo(const Bytes& reply, uint8_t seq, const std::string& command) {
    // Goes through parseReply, so a bad checksum or malformed frame fails here; answers below
    // reads the raw bytes instead.
    const ParsedReply parsed = parseReply(reply);
    return parsed.valid && parsed.seq == seq && parsed.command == command;
}

bool answers(const Bytes& reply, uint8_t seq, const std::string& command) {
    const std::vector<FrameField> fields = parseFields(reply);
    // The size test guards both byte reads; the command comes from the first parsed field, with no
    // validity check.
    return reply.size() > 1 && reply[0] == STX && reply[1] == seq && !fields.empty() &&
           fields[0].str() == command;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t count = 0;
    // Resumes after each match, so matches never overlap: "aaaa" holds "aa" twice.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

std::string lastLines(const std::string& text, size_t count) {
    size_t start = text.size();
    // Counts count+1 newlines from the end so a trailing newline does not use up a line:
    // "a\nb\nc\n" with count 2 stops at the first newline and gives "\nb\nc\n"; with fewer lines
    // start reaches 0 and the whole text comes back.
    for (size_t lines = 0; start > 0 && lines <= count;) {
        if (text[--start] == '\n') ++lines;
    }
    return text.substr(start);
}

bool gatewayAlive(GatewayRig& rig, size_t registers) {
    // When waitForExit with a zero wait reports an exit, this is false at once, without any gRPC
    // call.
    if (rig.qarn().waitForExit(std::chrono::milliseconds(0))) return false;
    const std::optional<qarn_tspiot::EcrList> list = registerList(rig);
    // The count must match exactly, so a list with extra or missing registers fails.
    return list && static_cast<size_t>(list->list_size()) == registers;
}

bool listedWithoutError(GatewayRig& rig, size_t index) {
    const std::optional<qarn_tspiot::EcrList> list = registerList(rig);
    // An index past the end of the list counts as not listed rather than failing.
    return list && static_cast<int>(index) < list->list_size() &&
           !list->list(static_cast<int>(index)).has_error();
}

bool proxyRoundTrip(GatewayRig& rig, size_t index, std::chrono::milliseconds wait) {
    // A new client per call gives each round trip a connection of its own.
    PosClient client;
    if (!client.connect(rig.posPort(index), wait)) return false;
    // A fresh sequence byte each call keeps a late reply to an earlier probe from passing as this
    // probe's reply.
    const uint8_t seq = nextSeq();
    if (!client.send(clientFrame(seq, kPlainCommand))) return false;
    const std::optional<Bytes> reply = client.receiveFrame(wait);
    // Only the first frame is checked, so a stray frame ahead of the right reply makes the round
    // trip fail.
    return reply && isReplyTo(*reply, seq, kPlainCommand);
}

bool readyAgain(GatewayRig& rig, size_t index, std::chrono::milliseconds deadline) {
    // Both checks repeat together on each poll; the && skips the round trip while the register is
    // still listed with an error.
    return eventually([&] { return listedWithoutError(rig, index) && proxyRoundTrip(rig, index); }, deadline);
}

bool restartStandin(GatewayRig& rig, size_t index) {
    RegisterStandin& standin = rig.standin(index);
    const uint16_t port = standin.port();
    standin.stop();
    return standin.startTcp(port);
}

}  // namespace qarn::test
