// Captures what the process writes to standard output (file descriptor 1) between
// construction and finish(), e.g. the logger's entries. Not for concurrent use.
#pragma once

#include <string>
#include <vector>

namespace qarn::test {

class StdoutCapture {
public:
    StdoutCapture();   // flushes standard output and redirects it into a temporary file
    ~StdoutCapture();  // restores standard output if finish() was not called

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Restores standard output and gives everything written meanwhile.
    std::string finish();

private:
    int saved = -1;
    int file = -1;
};

// The messages of log entries with their level tag, time stamps stripped:
// "2024-01-02 03:04:05.678 [INFO] text" gives "[INFO] text". Other lines are kept as they are.
std::vector<std::string> logMessages(const std::string& output);

}  // namespace qarn::test
