/*
 * Points the process-wide Logger at a private temporary directory while a test runs and reads its
 * file back. The constructor and destructor each call init again, and messages() reads dir +
 * "qarn.log" whole and passes it to logMessages. count, indexOf and waitFor reread the file on
 * every call, so each sees all entries written so far.
 */
#include "support/log_capture.h"

#include <fstream>
#include <sstream>

#include "frame/logger.h"
#include "support/eventually.h"
#include "support/stdout_capture.h"

namespace qarn::test {

namespace {

constexpr uint64_t kNoRotation = uint64_t{1} << 40;
constexpr int kInfoLevel = 1;

}  // namespace

LogCapture::LogCapture() : directory("qarn-log"), dir(directory.path() + "/") {
    Logger::instance().init("qarn", kNoRotation, kInfoLevel, dir);
}

LogCapture::~LogCapture() {
    // The destructor body runs before the members are destroyed, so the logger is pointed at a
    // subdirectory this code never creates before TempDir removes the directory.
    Logger::instance().init("qarn", kNoRotation, kInfoLevel, dir + "absent/");
}

std::vector<std::string> LogCapture::messages() const {
    std::ifstream in(dir + "qarn.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return logMessages(text.str());
}

size_t LogCapture::count(const std::string& needle) const {
    size_t n = 0;
    for (const std::string& message : messages()) {
        if (message.find(needle) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

long LogCapture::indexOf(const std::string& needle, size_t from) const {
    const std::vector<std::string> all = messages();
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].find(needle) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

bool LogCapture::waitFor(const std::string& needle, size_t times, std::chrono::milliseconds deadline) const {
    return eventually([&] { return count(needle) >= times; }, deadline);
}

}  // namespace qarn::test
