// Logger: the one process-wide log. Every entry goes to standard output and, when the log
// directory exists, to <dir><name>.log, which is moved aside by size.
//
// Entry: "YYYY-MM-DD HH:MM:SS.mmm [LEVEL] message\n" in local time.
// Any thread may log; the logger's mutex is the innermost lock of the process.
#pragma once

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace qarn {

// Severities as the numbers `log` takes: 0 DEBUG, 1 INFO, 2 WARN, 3 ERROR.
enum class LogLevel : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

class Logger {
public:
    static constexpr const char* kDefaultDir = "/var/log/qarn/";

    static Logger& instance();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Called once by main before other threads exist. `dir` is a seam for tests: it must end
    // with '/'; the service uses kDefaultDir. The directory is never created.
    void init(const std::string& name, uint64_t maxSize, int level, const std::string& dir = kDefaultDir);

    void log(int level, const std::string& msg);
    void debug(const std::string& msg) { log(static_cast<int>(LogLevel::Debug), msg); }
    void info(const std::string& msg) { log(static_cast<int>(LogLevel::Info), msg); }
    void warn(const std::string& msg) { log(static_cast<int>(LogLevel::Warn), msg); }
    void error(const std::string& msg) { log(static_cast<int>(LogLevel::Error), msg); }
    // INFO entry of the bytes as uppercase hexadecimal text.
    void infoHex(const std::vector<uint8_t>& bytes);
    // INFO entry of prefix + the bytes read as CP866 (STX/ETX/FS shown as '{', '}', '#').
    void infoBytes(const std::string& prefix, const std::vector<uint8_t>& bytes);

private:
    Logger() = default;
    ~Logger();
    ...
};

// "" for no bytes, else cp866ToUtf8 of the bytes.
std::string bytesToUtf8Text(const std::vector<uint8_t>& bytes);

}  // namespace qarn
