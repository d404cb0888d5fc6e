// Logger: the one process-wide log. Every entry goes to standard output and, when the log
// directory exists, to <dir><name>.log, which is moved aside by size.
//
// Entry: "YYYY-MM-DD HH:MM:SS.mmm [LEVEL] message\n" in local time.
// Any thread may log; the logger's mutex is the innermost lock of the process.
//
// Rotation: when init opens the file, a log file of maxSize bytes or more is renamed to
// <dir><name>_<birth time>.log and a new one is started. During a run the same happens before
// an entry only while some entry exists at <dir><name> (no ".log"), which the service itself
// never creates: in the service's own layout the file grows during a run and the limit takes
// effect at the next start, so an idle register does not leave a stream of small files behind.
// The birth time is "%Y-%m-%d %H:%M:%S" in local time, or "error1"/"error2"/"error3" when it
// cannot be had. A name that is already taken gets "_1", "_2", ... before ".log", so no rotated
// file is lost. A failing file-system query or rename leaves the file as it is (to be tried
// again before the next entry while rotation during the run is allowed); standard output
// always gets the entry. The file is opened for appending, so an outside tool that truncates
// it in place loses nothing that follows.
#pragma once

#include <atomic>
#include <chrono>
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

    // Called by main before other threads exist; tests call it again to move the log to a fresh
    // directory (the open file is closed first). `dir` must end with '/'; the service uses
    // kDefaultDir. The directory is never created: without it, entries go to stdout only.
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

    // All three run with `mutex` held.
    void openFile();
    void rotateIfFull();
    // Whether an entry exists at basePath; a failed query counts as none.
    bool rotationAllowedDuringRun() const;

    std::string basePath;     // <dir><name>; rotated names are built from it
    std::string currentPath;  // basePath + ".log", the file written to
    uint64_t maxFileSize = 5242880;
    // Written by init, read by every logging thread before the lock.
    std::atomic<int> minLevel{static_cast<int>(LogLevel::Info)};
    std::ofstream file;
    // Size of the open file as this logger knows it: what the file system said when it was
    // opened plus every entry written since. Saves a file-system query per entry; opening the
    // file asks the file system again, so a stale count costs at most one early re-open.
    uint64_t fileBytes = 0;
    std::mutex mutex;
};

// One entry as the logger writes it: local time of `when` with zero-filled milliseconds, the
// level tag ("[UNKNOWN]" for a number outside 0-3), the message and a line feed.
std::string formatLogEntry(std::chrono::system_clock::time_point when, int level, const std::string& msg);

// The birth time of the file at `path` as used in rotated names: "%Y-%m-%d %H:%M:%S" in local
// time; "error1" when the query fails, "error2" when the file system keeps no birth time.
std::string fileBirthTimeText(const std::string& path);

// "" for no bytes, else cp866ToUtf8 of the bytes.
std::string bytesToUtf8Text(const std::vector<uint8_t>& bytes);

}  // namespace qarn
