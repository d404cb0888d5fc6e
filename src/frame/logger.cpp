/*
 * Keeps one mutex-guarded file stream that init points at <dir><name>.log. Each log call drops
 * entries below minLevel before taking the lock, then may re-open the file through rotateIfFull,
 * formats the entry and writes it to standard output and the file. openFile is where rotation
 * happens: a file already at the size limit is renamed to a free name built from its birth time
 * before a new file is opened, and fileBytes is then reset from the file system.
 */
#include "frame/logger.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "frame/codecs.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTimeFormat = "%Y-%m-%d %H:%M:%S";
constexpr size_t kTimeTextMax = 100;

const char* levelTag(int level) {
    switch (level) {
        case static_cast<int>(LogLevel::Debug):
            return "[DEBUG]";
        case static_cast<int>(LogLevel::Info):
            return "[INFO]";
        case static_cast<int>(LogLevel::Warn):
            return "[WARN]";
        case static_cast<int>(LogLevel::Error):
            return "[ERROR]";
        default:
            return "[UNKNOWN]";
    }
}

// "" when the seconds cannot be formatted.
std::string localTimeText(time_t seconds) {
    struct tm local {};
    char text[kTimeTextMax];
    if (localtime_r(&seconds, &local) == nullptr) return "";
    // strftime returns 0 when the text does not fit, which yields "".
    return std::string(text, std::strftime(text, sizeof(text), kTimeFormat, &local));
}

// A name under which the full log file can be kept without replacing an earlier one:
// <base>_<birth>.log, else <base>_<birth>_1.log, _2, ...; "" when the directory cannot be
// searched.
std::string freeRotatedName(const std::string& basePath, const std::string& birth) {
    const std::string stem = basePath + "_" + birth;
    for (uint64_t n = 0;; ++n) {
        const std::string candidate = n == 0 ? stem + ".log" : stem + "_" + std::to_string(n) + ".log";
        std::error_code ec;
        // symlink_status does not follow links, so a dangling link still counts as a taken name;
        // the loop ends at the first free name or at a failed query.
        const fs::file_type type = fs::symlink_status(candidate, ec).type();
        if (type == fs::file_type::not_found) return candidate;
        if (type == fs::file_type::none) return "";
    }
}

}  // namespace

std::string formatLogEntry(std::chrono::system_clock::time_point when, int level, const std::string& msg) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch());
    const auto seconds = duration_cast<std::chrono::seconds>(sinceEpoch);
    char millis[8];
    // Example: 7 ms past the second prints ".007".
    std::snprintf(millis, sizeof(millis), ".%03d", static_cast<int>((sinceEpoch - seconds).count()));
    return localTimeText(static_cast<time_t>(seconds.count())) + millis + " " + levelTag(level) + " " + msg +
           "\n";
}

std::string fileBirthTimeText(const std::string& path) {
    struct statx info {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &info) != 0) return "error1";
    // The call can succeed without the file system reporting a birth time, so the mask is checked
    // as well.
    if ((info.stx_mask & STATX_BTIME) == 0) return "error2";
    const std::string text = localTimeText(static_cast<time_t>(info.stx_btime.tv_sec));
    return text.empty() ? "error3" : text;
}

std::string bytesToUtf8Text(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return "";
    return cp866ToUtf8(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

Logger::~Logger() = default;

void Logger::init(const std::string& name, uint64_t maxSize, int level, const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex);
    basePath = dir + name;
    currentPath = basePath + ".log";
    maxFileSize = maxSize;
    minLevel.store(level);
    openFile();
}

void Logger::openFile() {
    if (file.is_open()) file.close();
    file.clear();
    std::error_code ec;
    // A missing file or a failed query leaves ec set, so nothing is renamed and the file is simply
    // opened.
    const uintmax_t size = fs::file_size(currentPath, ec);
    if (!ec && size >= maxFileSize) {
        const std::string rotated = freeRotatedName(basePath, fileBirthTimeText(currentPath));
        // On failure the full file is kept and appended to; the next entry tries again.
        if (!rotated.empty()) fs::rename(currentPath, rotated, ec);
    }
    file.open(currentPath, std::ios::out | std::ios::app | std::ios::binary);
    const uintmax_t opened = fs::file_size(currentPath, ec);
    // Read after opening, so a fresh file counts as 0 and an appended one starts from its real
    // size.
    fileBytes = ec ? 0 : opened;
}

void Logger::rotateIfFull() {
    // An empty basePath means init has not run, so there is no file to rotate.
    if (basePath.empty() || !file.is_open() || fileBytes < maxFileSize) return;
    if (rotationAllowedDuringRun()) openFile();
}

bool Logger::rotationAllowedDuringRun() const {
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(basePath, ec).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

void Logger::log(int level, const std::string& msg) {
    // Checked before the lock, so a dropped entry costs no locking.
    if (level < minLevel.load()) return;
    std::lock_guard<std::mutex> lock(mutex);
    rotateIfFull();
    const std::string entry = formatLogEntry(std::chrono::system_clock::now(), level, msg);
    // Every entry that passes the level reaches standard output, with or without a file.
    std::fwrite(entry.data(), 1, entry.size(), stdout);
    std::fflush(stdout);
    if (file.is_open()) {
        file.write(entry.data(), static_cast<std::streamsize>(entry.size()));
        file.flush();
        fileBytes += entry.size();
        file.clear();  // a failed write (disk full) must not silence the file for good
    }
}

void Logger::infoHex(const std::vector<uint8_t>& bytes) {
    info(bytesToHex(bytes));
}

void Logger::infoBytes(const std::string& prefix, const std::vector<uint8_t>& bytes) {
    info(prefix + bytesToUtf8Text(bytes));
}

}  // namespace qarn
