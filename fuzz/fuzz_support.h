// Helpers shared by the fuzz targets.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "frame/logger.h"

namespace qarn::fuzz {

// An invariant of a target: a violation ends the run, so libFuzzer keeps the input.
inline void check(bool ok) {
    if (!ok) __builtin_trap();
}

// The logger at `level`, writing nowhere: its directory is never created, and standard output,
// where it writes every line, goes to /dev/null (libFuzzer reports on standard error).
inline void quietLogger(LogLevel level) {
    constexpr const char* kNoLogDir = "/nonexistent/qarn-fuzz/";
    constexpr uint64_t kLogSize = 10240;
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) std::abort();
    std::fflush(stdout);
    if (dup2(devNull, STDOUT_FILENO) < 0) std::abort();
    close(devNull);
    Logger::instance().init("qarn", kLogSize, static_cast<int>(level), kNoLogDir);
}

}  // namespace qarn::fuzz
