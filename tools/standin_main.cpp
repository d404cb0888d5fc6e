// qarn-standin: a stand-in cash register for trying the gateway without hardware.
//
//   qarn-standin --port N [--password XXXX]   listens on 127.0.0.1:N
//   qarn-standin --pty [--password XXXX]      makes a pseudo-terminal and prints its path
//
// A slow or faulty register, for every command:
//   --reply-delay MS    every reply comes MS milliseconds late
//   --repeat-delay MS   the repeat that a NAK asks for comes MS milliseconds after it
//   --repeat-aside      with --repeat-delay: answers go on meanwhile (a register repeating out of turn)
//   --wrong-seq BYTE    every reply carries this sequence byte (decimal, or hex after 0x)
//   --stray             a stray frame (sequence byte 0x7E, command 00) in front of every reply
//   --silent-first N    the first N requests get no answer (a register switched on late)
// A register that floods the link, from the moment the gateway connects:
//   --flood             stray frames without pause
//   --flood-unterminated  one frame that never ends: STX, then filler bytes without ETX
//
// Serves until SIGINT or SIGTERM, then closes everything and exits 0.
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/link_frame.h"
#include "support/register_standin.h"

namespace {

constexpr size_t kPasswordSize = 4;

int usage() {
    std::fprintf(stderr,
                 "usage: qarn-standin (--port N | --pty) [--password XXXX] [--reply-delay MS] "
                 "[--repeat-delay MS [--repeat-aside]] [--wrong-seq BYTE] [--stray] [--silent-first N]\n"
                 "       [--flood | --flood-unterminated]\n");
    return 2;
}

// A whole number from `min` to `max`, decimal or hexadecimal after 0x.
bool parseNumber(const char* text, long min, long max, long& value) {
    char* end = nullptr;
    value = std::strtol(text, &end, 0);
    return end != text && *end == '\0' && value >= min && value <= max;
}

bool parsePort(const char* text, uint16_t& port) {
    long value = 0;
    if (!parseNumber(text, 1, 65535, value)) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool pty = false;
    uint16_t port = 0;
    std::string password = qarn::test::RegisterStandin::kDefaultPassword;
    qarn::test::CommandBehaviour everyCommand;
    size_t silentFirst = 0;
    qarn::Bytes floodUnit;
    qarn::Bytes floodLead;
    long number = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pty") {
            pty = true;
        } else if (arg == "--stray") {
            everyCommand.stray = qarn::test::RegisterStandin::strayFrame();
        } else if (arg == "--flood") {
            floodUnit = qarn::test::RegisterStandin::strayFrame();
            floodLead.clear();
        } else if (arg == "--flood-unterminated") {
            const qarn::test::RegisterStandin::Flood endless =
                qarn::test::RegisterStandin::endlessFrameFlood();
            floodUnit = endless.unit;
            floodLead = endless.lead;
        } else if (arg == "--reply-delay" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 0, 600000, number)) return usage();
            everyCommand.delay = std::chrono::milliseconds(number);
        } else if (arg == "--repeat-delay" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 0, 600000, number)) return usage();
            everyCommand.repeatDelay = std::chrono::milliseconds(number);
        } else if (arg == "--repeat-aside") {
            everyCommand.repeatAside = true;
        } else if (arg == "--wrong-seq" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 0, 255, number)) return usage();
            everyCommand.wrongSeq = qarn::test::CommandBehaviour::kAlways;
            everyCommand.wrongSeqValue = static_cast<uint8_t>(number);
        } else if (arg == "--silent-first" && i + 1 < argc) {
            if (!parseNumber(argv[++i], 0, 1000000, number)) return usage();
            silentFirst = static_cast<size_t>(number);
        } else if (arg == "--port" && i + 1 < argc) {
            if (!parsePort(argv[++i], port)) return usage();
        } else if (arg == "--password" && i + 1 < argc) {
            password = argv[++i];
            if (password.size() != kPasswordSize) return usage();
        } else {
            return usage();
        }
    }
    if (pty == (port != 0)) return usage();

    // Block the stop signals before any thread starts, so that only sigwait below receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    qarn::test::RegisterStandin standin(password);
    standin.setBehaviour("*", everyCommand);
    standin.setSilentRequests(silentFirst);
    if (!floodUnit.empty()) standin.setFlood(floodUnit, floodLead);
    if (pty) {
        if (!standin.startPty()) {
            std::fprintf(stderr, "qarn-standin: cannot make a pseudo-terminal: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("%s\n", standin.ptyPath().c_str());
    } else {
        if (!standin.startTcp(port)) {
            std::fprintf(stderr, "qarn-standin: cannot listen on 127.0.0.1:%u: %s\n", port,
                         std::strerror(errno));
            return 1;
        }
        std::printf("listening on 127.0.0.1:%u\n", standin.port());
    }
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    standin.stop();
    return 0;
}
