// loadConfig on arbitrary file contents: only the reading of config.xml, with a sink that checks
// each DeviceSettings record instead of building and starting a register.
//
// Invariants of every record handed to the sink: a link password of exactly 4 printable ASCII
// characters, a poll period above 0 and no negative read-buffer size.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "app/config.h"
#include "frame/logger.h"
#include "fuzz/fuzz_support.h"

namespace {

using qarn::fuzz::check;

constexpr size_t kLinkPasswordLength = 4;
constexpr const char* kSharedMemoryDir = "/dev/shm";

std::string configPath;

// The file is written on every run: memory-backed /dev/shm where there is one keeps that cheap.
const char* tempDir() {
    struct stat st {};
    if (stat(kSharedMemoryDir, &st) == 0 && S_ISDIR(st.st_mode)) return kSharedMemoryDir;
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

void removeConfigFile() {
    if (!configPath.empty()) unlink(configPath.c_str());
}

void checkSettings(const qarn::DeviceSettings& device) {
    check(device.linkPassword.size() == kLinkPasswordLength);
    for (char c : device.linkPassword) check(c >= 0x20 && c <= 0x7E);
    check(device.ismNoticeDelayMs > 0);
    std::visit([](const auto& connection) { check(connection.readBufferSize >= 0); }, device.connection);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qarn::fuzz::quietLogger(qarn::LogLevel::Debug);
    std::string pattern = std::string(tempDir()) + "/qarn-config-fuzz-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) std::abort();
    close(fd);
    configPath = pattern;
    std::atexit(removeConfigFile);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(configPath.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    qarn::GrpcServerConfig settings;
    qarn::loadConfig(configPath, settings, checkSettings);
    return 0;
}
