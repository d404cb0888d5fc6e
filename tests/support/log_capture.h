// LogCapture: points the process-wide logger at a fresh temporary directory for the life of a
// test and reads back what was logged. Entries still go to standard output as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qarn::test {

class LogCapture {
public:
    // Initialises the logger in a new directory with no practical size limit, level INFO.
    LogCapture();
    // Leaves the logger on standard output only and removes the directory.
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every entry so far without its time stamp: the level tag, a blank and the message.
    std::vector<std::string> messages() const;
    // Entries containing `needle` (level tags such as "[ERROR]" included).
    size_t count(const std::string& needle) const;
    // Index of the first message containing `needle` at or after `from`; -1 when none.
    long indexOf(const std::string& needle, size_t from = 0) const;
    // Waits until `count(needle)` reaches `times`; false when the deadline passed first.
    bool waitFor(const std::string& needle, size_t times = 1,
                 std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) const;

private:
    TempDir directory;
    std::string dir;  // the directory's path with a trailing slash, as the logger takes it
};

}  // namespace qarn::test
