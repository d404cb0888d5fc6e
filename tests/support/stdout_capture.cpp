/*
 * Redirects descriptor 1 into an anonymous temporary file and reads it back. The constructor
 * flushes both the C++ and C buffers before swapping the file in with dup2, keeping a duplicate of
 * the real standard output. finish flushes again, puts that duplicate back and reads the file from
 * offset zero. logMessages strips the time stamps from the captured text.
 */
#include "support/stdout_capture.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace qarn::test {
namespace {

// "YYYY-MM-DD HH:MM:SS.mmm " in front of the level tag.
constexpr size_t kStampLength = 24;

void flushStdout() {
    std::cout.flush();
    std::fflush(stdout);
}

}  // namespace

StdoutCapture::StdoutCapture() {
    flushStdout();
    std::FILE* tmp = std::tmpfile();
    if (!tmp) throw std::runtime_error("tmpfile failed");
    file = ::dup(::fileno(tmp));
    // Closing the FILE deletes tmpfile's file, but the duplicate descriptor keeps it open for
    // writing and reading.
    std::fclose(tmp);
    saved = ::dup(STDOUT_FILENO);
    if (file < 0 || saved < 0 || ::dup2(file, STDOUT_FILENO) < 0) throw std::runtime_error("redirect failed");
}

StdoutCapture::~StdoutCapture() {
    if (saved >= 0) finish();
}

std::string StdoutCapture::finish() {
    flushStdout();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    saved = -1;
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        // pread takes explicit offsets, because the offset shared with descriptor 1 already sits
        // at the end after the writes.
        const ssize_t n = ::pread(file, buf, sizeof(buf), at);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
        at += n;
    }
    ::close(file);
    file = -1;
    return out;
}

std::vector<std::string> logMessages(const std::string& output) {
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        // For example, in "2024-01-02 03:04:05.678 [INFO] x", index 19 is '.', 23 is ' ' and 24 is
        // '[', so the text from 24 on is kept.
        const bool stamped = line.size() > kStampLength && line[kStampLength - 1] == ' ' &&
                             line[kStampLength] == '[' && line[19] == '.';
        out.push_back(stamped ? line.substr(kStampLength) : line);
    }
    return out;
}

}  // namespace qarn::test
