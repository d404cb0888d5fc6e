// qarn-standin: a stand-in cash register for trying the gateway without hardware.
//
//   qarn-standin --port N [--password XXXX]   listens on 127.0.0.1:N
//   qarn-standin --pty [--password XXXX]      makes a pseudo-terminal and prints its path
//
// Serves until SIGINT or SIGTERM, then closes everything and exits 0.
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/register_standin.h"

namespace {

constexpr size_t kPasswordSize = 4;

int usage() {
    std::fprintf(stderr, "usage: qarn-standin (--port N | --pty) [--password XXXX]\n");
    return 2;
}

bool parsePort(const char* text, uint16_t& port) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 65535) return false;
    port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool pty = false;
    uint16_t port = 0;
    std::string password = qarn::test::RegisterStandin::kDefaultPassword;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pty") {
            pty = true;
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
