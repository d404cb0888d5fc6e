/*
 * Exercises the process-wide Logger and its helpers: formatLogEntry builds each line, the logger
 * writes lines at or above its level to stdout and to a file in the given directory, and it moves
 * a full file aside under a name built from the file's birth time. Each test calls init to give
 * the singleton a fresh configuration, captures stdout and compares it with what landed in the
 * files, which must match stdout byte for byte where nothing was rotated.
 */
#include "frame/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// Timestamp with milliseconds, then one of the four level tags; the timestamp and its trailing
// space take 24 characters, which is why later checks use substr(24).
const std::regex kEntryLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[(DEBUG|INFO|WARN|ERROR)\] .*)");
// Rotated names are the stem, an underscore, either a date-time text or "error2", an optional
// numeric suffix and ".log".
const std::regex kRotatedName(R"(qarn_(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d|error2)(_\d+)?\.log)");

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Every test logs into its own temporary directory and leaves the logger on stdout only.
class LoggerTest : public testing::Test {
protected:
    // A directory that does not exist is used because init with it opens no file, as
    // WithoutUsableFileWritesStdoutOnly checks.
    void TearDown() override { Logger::instance().init("qarn", 10240, 1, dir + "absent/"); }

    fs::path logFile() const { return fs::path(dir) / "qarn.log"; }

    std::vector<std::string> rotatedFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            // The base-path entry "qarn" is left out along with the current file, so only rotated
            // files are listed, sorted for a stable comparison.
            if (name != "qarn.log" && name != "qarn") names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // The entry at the base path (the log's name without ".log") that allows rotating during a run.
    void allowRotationDuringRun() const { writeFile(fs::path(dir) / "qarn", ""); }

    // Every line of the current log file and of the rotated ones.
    std::vector<std::string> linesInFiles() const {
        std::vector<std::string> all = lines(readFile(logFile()));
        for (const auto& name : rotatedFiles()) {
            EXPECT_TRUE(std::regex_match(name, kRotatedName)) << name;
            const auto fileLines = lines(readFile(fs::path(dir) / name));
            all.insert(all.end(), fileLines.begin(), fileLines.end());
        }
        return all;
    }

    test::TempDir directory{"qarn-logger"};
    // Declared after directory so it is initialised from it; the trailing slash lets tests append
    // names directly.
    std::string dir = directory.path() + "/";
};

TEST(LogEntry, FormatsLocalTimeMillisecondsAndLevelTag) {
    // Fixing TZ to UTC makes the local-time text independent of the machine running the test.
    setenv("TZ", "UTC", 1);
    tzset();
    const system_clock::time_point noon{milliseconds(1706702400000)};  // 2024-01-31 12:00:00 UTC
    struct Case {
        int ms;
        int level;
        std::string msg, entry;
    };
    // Levels 0 to 3 map to DEBUG, INFO, WARN and ERROR and any other to UNKNOWN; 1000 ms carries
    // into the next second, and a newline inside the message is written as is.
    const Case cases[] = {
        {5, 1, "m", "2024-01-31 12:00:00.005 [INFO] m\n"},
        {999, 1, "m", "2024-01-31 12:00:00.999 [INFO] m\n"},
        {0, 0, "d", "2024-01-31 12:00:00.000 [DEBUG] d\n"},
        {42, 2, "w", "2024-01-31 12:00:00.042 [WARN] w\n"},
        {1000, 3, "e", "2024-01-31 12:00:01.000 [ERROR] e\n"},
        {7, 4, "x", "2024-01-31 12:00:00.007 [UNKNOWN] x\n"},
        {7, -1, "x", "2024-01-31 12:00:00.007 [UNKNOWN] x\n"},
        {0, 1, "a\nb", "2024-01-31 12:00:00.000 [INFO] a\nb\n"},
        {0, 1, "", "2024-01-31 12:00:00.000 [INFO] \n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatLogEntry(noon + milliseconds(c.ms), c.level, c.msg), c.entry);
    }
}

TEST_F(LoggerTest, WritesFilteredEntriesToStdoutAndFile) {
    Logger& log = Logger::instance();
    // Level 1 drops debug entries; log(3, ...) matches error, infoHex writes uppercase hex, and
    // infoBytes converts the bytes from CP866 after its prefix.
    log.init("qarn", 10240, 1, dir);
    testing::internal::CaptureStdout();
    log.debug("hidden");
    log.info("информация");
    log.warn("warning");
    log.error("error");
    log.log(3, "by number");
    log.infoHex({0x01, 0xAB, 0xFF});
    log.infoBytes("tcp-", {0x02, 0x8A, 0x8A, 0x92, 0x1C, 0x03});
    log.infoBytes("tcp-", {});
    const std::string out = testing::internal::GetCapturedStdout();

    const std::vector<std::string> expected = {
        "[INFO] информация", "[WARN] warning",    "[ERROR] error", "[ERROR] by number",
        "[INFO] 01ABFF",     "[INFO] tcp-{ККТ#}", "[INFO] tcp-",
    };
    const auto got = lines(out);
    ASSERT_EQ(got.size(), expected.size()) << out;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(std::regex_match(got[i], kEntryLine)) << got[i];
        EXPECT_EQ(got[i].substr(24), expected[i]);
    }
    EXPECT_EQ(readFile(logFile()), out);

    // Re-initialising with level 3 lets only error entries through.
    log.init("qarn", 10240, 3, dir);
    testing::internal::CaptureStdout();
    log.warn("below error");
    log.error("kept");
    const auto high = lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(high.size(), 1u);
    EXPECT_EQ(high[0].substr(24), "[ERROR] kept");
}

TEST_F(LoggerTest, WithoutUsableFileWritesStdoutOnly) {
    fs::create_directory(fs::path(dir) / "dirhere");
    const std::vector<std::string> dirs = {dir + "absent/", dir + "dirhere/"};
    // A directory at the log file's path makes opening fail; in both cases entries still reach
    // stdout, the missing directory is not created and the blocking directory stays empty.
    fs::create_directory(fs::path(dir) / "dirhere" / "qarn.log");  // cannot be opened as a file
    for (const auto& d : dirs) {
        Logger::instance().init("qarn", 10, 1, d);
        testing::internal::CaptureStdout();
        Logger::instance().info("one");
        Logger::instance().info("two");
        EXPECT_EQ(lines(testing::internal::GetCapturedStdout()).size(), 2u) << d;
    }
    EXPECT_FALSE(fs::exists(dir + "absent"));
    EXPECT_TRUE(fs::is_directory(fs::path(dir) / "dirhere" / "qarn.log"));
    EXPECT_TRUE(fs::is_empty(fs::path(dir) / "dirhere" / "qarn.log"));
}

TEST_F(LoggerTest, FullFileIsMovedAsideAtStart) {
    struct Case {
        size_t size;
        bool rotated;
    };
    // A file of at least the 10240-byte limit is moved aside before the first entry; one byte
    // under it is appended to.
    for (const Case c : {Case{10240, true}, Case{10239, false}, Case{20000, true}}) {
        fs::remove_all(dir);
        fs::create_directory(dir);
        const std::string old(c.size, 'x');
        writeFile(logFile(), old);
        // Read before init because the rotated name uses the old file's birth time.
        const std::string birth = fileBirthTimeText(logFile().string());

        testing::internal::CaptureStdout();
        Logger::instance().init("qarn", 10240, 1, dir);
        Logger::instance().info("after");
        const std::string entry = testing::internal::GetCapturedStdout();

        if (c.rotated) {
            EXPECT_EQ(rotatedFiles(), std::vector<std::string>{"qarn_" + birth + ".log"}) << c.size;
            EXPECT_EQ(readFile(fs::path(dir) / ("qarn_" + birth + ".log")), old);
            EXPECT_EQ(readFile(logFile()), entry);
        } else {
            EXPECT_TRUE(rotatedFiles().empty()) << c.size;
            EXPECT_EQ(readFile(logFile()), old + entry);
        }
    }
}

TEST_F(LoggerTest, TakenRotatedNamesGetANumber) {
    const std::string old(200, 'x');
    writeFile(logFile(), old);
    const std::string stem = "qarn_" + fileBirthTimeText(logFile().string());
    writeFile(fs::path(dir) / (stem + ".log"), "first");
    writeFile(fs::path(dir) / (stem + "_1.log"), "second");

    // The stem and stem_1 names are taken, so the 200-byte file over the 100-byte limit moves to
    // stem_2 and a new empty file starts.
    Logger::instance().init("qarn", 100, 1, dir);

    EXPECT_EQ(rotatedFiles(), (std::vector<std::string>{stem + ".log", stem + "_1.log", stem + "_2.log"}));
    EXPECT_EQ(readFile(fs::path(dir) / (stem + ".log")), "first");
    EXPECT_EQ(readFile(fs::path(dir) / (stem + "_1.log")), "second");
    EXPECT_EQ(readFile(fs::path(dir) / (stem + "_2.log")), old);
    EXPECT_EQ(readFile(logFile()), "");
}

TEST_F(LoggerTest, RotatesDuringRunWithoutLosingEntries) {
    allowRotationDuringRun();
    Logger& log = Logger::instance();
    log.init("qarn", 100, 1, dir);
    const std::string filler(80, 'f');  // every entry alone passes the limit
    testing::internal::CaptureStdout();
    // Each line is 113 bytes with its newline (24 of timestamp, 7 of "[INFO] ", 81 of message),
    // more than the 100-byte limit, so four entries end as three rotated files and the last entry
    // in the current file.
    for (int i = 1; i <= 4; ++i) log.info(std::to_string(i) + filler);
    const auto entries = lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(entries.size(), 4u);

    EXPECT_EQ(readFile(logFile()), entries[3] + "\n");
    ASSERT_EQ(rotatedFiles().size(), 3u);
    std::vector<std::string> kept = linesInFiles();
    std::sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
        // Position 30 is the space before the message, so the sort goes by the entry's number
        // whatever file or order the lines came from.
        return a.substr(30) < b.substr(30);  // by message, which starts with the entry's number
    });
    EXPECT_EQ(kept, entries);
}

// A busy run from several threads: without the base-path entry the file grows past the limit and
// stays one file; with it the entries spread over several files, none more than one entry past
// the limit. Either way every entry is in the files, whole.
TEST_F(LoggerTest, BusyRunRotatesOnlyWithTheBasePathEntry) {
    constexpr int kThreads = 4;
    constexpr int kEntriesEach = 50;
    constexpr uint64_t kLimit = 500;
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed ? "with the base-path entry" : "without the base-path entry");
        fs::remove_all(dir);
        fs::create_directory(dir);
        if (allowed) allowRotationDuringRun();
        Logger::instance().init("qarn", kLimit, 1, dir);
        testing::internal::CaptureStdout();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kEntriesEach; ++i) {
                    Logger::instance().info("thread " + std::to_string(t) + " entry " + std::to_string(i));
                }
            });
        }
        for (auto& th : threads) th.join();
        const std::string stdoutText = testing::internal::GetCapturedStdout();
        const auto out = lines(stdoutText);
        ASSERT_EQ(out.size(), static_cast<size_t>(kThreads * kEntriesEach));
        size_t longest = 0;
        for (const auto& line : out) {
            EXPECT_TRUE(std::regex_match(line, kEntryLine)) << line;
            // Plus one for the newline each line carries in the file.
            longest = std::max(longest, line.size() + 1);
        }

        if (!allowed) {
            EXPECT_TRUE(rotatedFiles().empty());
            EXPECT_EQ(readFile(logFile()), stdoutText);
            continue;
        }
        EXPECT_GT(rotatedFiles().size(), 1u);
        for (const auto& name : rotatedFiles()) {
            // Each rotated file stays under the limit plus one whole line, so no file grows by
            // more than one entry past it.
            EXPECT_LT(fs::file_size(fs::path(dir) / name), kLimit + longest) << name;
        }
        const auto inFiles = linesInFiles();
        // Multisets because threads interleave across files, so only the count of each whole line
        // can be compared.
        EXPECT_EQ(std::multiset<std::string>(inFiles.begin(), inFiles.end()),
                  std::multiset<std::string>(out.begin(), out.end()));
    }
}

TEST_F(LoggerTest, FileTruncatedInPlaceGetsTheNextEntryAtItsStart) {
    Logger& log = Logger::instance();
    log.init("qarn", 10240, 1, dir);
    testing::internal::CaptureStdout();
    log.info("before the outside rotation");
    // Truncating from outside must not leave a gap of the old length: the next entry lands at
    // offset 0.
    fs::resize_file(logFile(), 0);
    log.info("after it");
    const auto out = lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(readFile(logFile()), out[1] + "\n");
}

TEST_F(LoggerTest, UnusableRotatedNameKeepsAppending) {
    // The log file's own name fits, but any rotated name is longer than a file name may be.
    const std::string name(240, 'n');
    const fs::path file = fs::path(dir) / (name + ".log");
    writeFile(file, std::string(200, 'x'));
    // At 200 bytes over a 100-byte limit the file would be moved aside, but the rotated name
    // cannot be created, so the entry is appended to the old content.
    Logger::instance().init(name, 100, 1, dir);
    testing::internal::CaptureStdout();
    Logger::instance().info("still here");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(lines(out).size(), 1u);
    EXPECT_EQ(readFile(file), std::string(200, 'x') + out);
}

TEST_F(LoggerTest, BirthTimeTextOfFiles) {
    writeFile(logFile(), "");
    const std::string birth = fileBirthTimeText(logFile().string());
    EXPECT_TRUE(std::regex_match("qarn_" + birth + ".log", kRotatedName)) << birth;
    // A missing file gives the text "error1" instead of a time.
    EXPECT_EQ(fileBirthTimeText(dir + "missing"), "error1");
}

}  // namespace
}  // namespace qarn
