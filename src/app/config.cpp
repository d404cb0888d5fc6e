// Numbers are read with tinyxml2's integer accessors: decimal with optional blanks and sign, or
// hexadecimal after 0x/0X; text that yields no number gives the default. Texts are taken as
// written. 16-bit values keep the low 16 bits of what was read, 8-bit values the low 8.
#include "app/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <variant>

#include "driver/device_manager.h"
#include "frame/error_text.h"
#include "frame/logger.h"
#include "transport/tcp_communication.h"
#include "transport/uart_communication.h"

namespace qarn {
namespace {

using tinyxml2::XMLElement;

constexpr int kDefaultResponseMs = 2000;
constexpr int kDefaultIsmNoticeDelayMs = 5000;
constexpr size_t kReadChunk = 64 * 1024;

std::string text(const XMLElement* element) {
    const char* t = element->GetText();
    return t ? t : "";
}

std::string devicePrefix(int id) {
    return "[Device " + std::to_string(id) + "] ";
}

Parity parityFromText(const std::string& t) {
    if (t == "Even") return Parity::Even;
    if (t == "Odd") return Parity::Odd;
    return Parity::None;
}

// A buffer size below 0 cannot be one: 0 lets the transport apply its default.
int checkedReadBufferSize(int id, int size) {
    if (size >= 0) return size;
    Logger::instance().warn(devicePrefix(id) + "Некорректный ReadBufferSize (" + std::to_string(size) +
                            "), используется значение по умолчанию");
    return 0;
}

// True when `connection` has every element of `names`; else the first one missing is logged.
bool hasAll(int id, const XMLElement* connection, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (!connection->FirstChildElement(name)) {
            Logger::instance().error(devicePrefix(id) + "Не найден элемент " + name + " в Connection");
            return false;
        }
    }
    return true;
}

// A line setting the line does not run with as written: WARN naming the text given and the
// value used.
void warnIfReplaced(int id, const char* name, const XMLElement* element, int given, int used) {
    if (given == used) return;
    Logger::instance().warn(devicePrefix(id) + "Некорректный " + name + " (" + text(element) +
                            "), используется " + std::to_string(used));
}

std::optional<UartSettings> readUart(int id, const XMLElement* connection) {
    if (!hasAll(id, connection, {"Port", "BaudRate", "DataBits", "Parity", "StopBits", "ReadBufferSize"})) {
        return std::nullopt;
    }
    UartSettings uart;
    const XMLElement* baudRate = connection->FirstChildElement("BaudRate");
    const XMLElement* dataBits = connection->FirstChildElement("DataBits");
    const XMLElement* stopBits = connection->FirstChildElement("StopBits");
    const int givenBaudRate = baudRate->IntText(0);
    const int givenDataBits = dataBits->IntText(0);
    const int givenStopBits = stopBits->IntText(0);
    // Held as the line runs: a speed without a constant of its own, a character size outside 5
    // to 8 and a stop-bit count other than 1 or 2 are replaced; 8-bit values keep their low 8 bits.
    uart.baudRate = UartCommunication::usedBaudRate(givenBaudRate);
    uart.dataBits = UartCommunication::usedDataBits(static_cast<uint8_t>(givenDataBits));
    uart.stopBits = UartCommunication::usedStopBits(static_cast<uint8_t>(givenStopBits));
    uart.port = text(connection->FirstChildElement("Port"));
    Logger::instance().info("Порт ККT: " + uart.port);
    Logger::instance().info("Скорость : " + std::to_string(uart.baudRate));
    warnIfReplaced(id, "BaudRate", baudRate, givenBaudRate, uart.baudRate);
    warnIfReplaced(id, "DataBits", dataBits, givenDataBits, uart.dataBits);
    warnIfReplaced(id, "StopBits", stopBits, givenStopBits, uart.stopBits);
    uart.parity = parityFromText(text(connection->FirstChildElement("Parity")));
    uart.readBufferSize =
        checkedReadBufferSize(id, connection->FirstChildElement("ReadBufferSize")->IntText(0));
    return uart;
}

std::optional<TcpSettings> readTcp(int id, const XMLElement* connection) {
    if (!hasAll(id, connection, {"IpAddress", "Port"})) return std::nullopt;
    TcpSettings tcp;
    tcp.ipAddress = text(connection->FirstChildElement("IpAddress"));
    tcp.port = static_cast<uint16_t>(connection->FirstChildElement("Port")->IntText(0));
    if (const XMLElement* size = connection->FirstChildElement("ReadBufferSize")) {
        tcp.readBufferSize = checkedReadBufferSize(id, size->IntText(0));
    }
    return tcp;
}

// A timeout that must be above 0: `value`, or `fallback` with a WARN line naming `attribute`.
int positiveOrDefault(int id, const char* attribute, int value, int fallback) {
    if (value > 0) return value;
    Logger::instance().warn(devicePrefix(id) + "Некорректный " + attribute + " (" + std::to_string(value) +
                            "), используется " + std::to_string(fallback) + " мс");
    return fallback;
}

void readTimeouts(const XMLElement* device, DeviceSettings& out) {
    const XMLElement* timeouts = device->FirstChildElement("Timeouts");
    if (!timeouts) return;
    out.responseMs = timeouts->IntAttribute("responseMs", 0);
    out.reconnectDelayMs = timeouts->IntAttribute("reconnectDelayMs", 0);
    out.ismNoticeDelayMs = timeouts->IntAttribute("ismNoticeDelayMs", 0);
    out.cryptCancelDelayMs = timeouts->IntAttribute("cryptCancelDelayMs", 0);
    // A reply wait of 0 or less would end every wait at once, so no reply could ever count.
    out.responseMs = positiveOrDefault(out.id, "responseMs", out.responseMs, kDefaultResponseMs);
    // A poll period of 0 or less would let the poll thread queue requests without a pause.
    out.ismNoticeDelayMs =
        positiveOrDefault(out.id, "ismNoticeDelayMs", out.ismNoticeDelayMs, kDefaultIsmNoticeDelayMs);
}

// The connection of a Device element, or nullopt (logged) when the element is unusable.
std::optional<std::variant<UartSettings, TcpSettings>> readConnection(const XMLElement* device, int id) {
    const XMLElement* connection = device->FirstChildElement("Connection");
    if (!connection) {
        Logger::instance().error(devicePrefix(id) + "Не найдена секция Connection");
        return std::nullopt;
    }
    const char* type = connection->Attribute("type");
    if (!type) {
        Logger::instance().error(devicePrefix(id) + "Не найден атрибут type в Connection");
        return std::nullopt;
    }
    const std::string kind = type;
    if (kind == "uart") {
        if (auto uart = readUart(id, connection)) return *uart;
        return std::nullopt;
    }
    if (kind == "tcp") {
        if (auto tcp = readTcp(id, connection)) return *tcp;
        return std::nullopt;
    }
    Logger::instance().error(devicePrefix(id) + "Неподдерживаемый type в Connection");
    return std::nullopt;
}

std::optional<DeviceSettings> readDevice(const XMLElement* device) {
    DeviceSettings out;
    out.id = device->IntAttribute("id", out.id);
    if (const char* name = device->Attribute("name")) out.name = name;
    out.listenPort = static_cast<uint16_t>(device->IntAttribute("listenPort", out.listenPort));
    if (const char* password = device->Attribute("linkPassword")) {
        if (!Device::isValidLinkPassword(password)) {
            Logger::instance().error(devicePrefix(out.id) +
                                     "Некорректный linkPassword: нужны ровно 4 печатных символа ASCII");
            return std::nullopt;
        }
        out.linkPassword = password;
    }
    readTimeouts(device, out);
    if (const XMLElement* logFile = device->FirstChildElement("LogFile")) {
        out.skipDummy = logFile->IntAttribute("skipDummy", 0) != 0;
    }
    auto connection = readConnection(device, out.id);
    if (!connection) return std::nullopt;
    out.connection = std::move(*connection);
    return out;
}

// `path` as an absolute path for the log: the working directory in front of a relative one.
std::string absolutePath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.string();
}

// The whole file at `path`; nullopt with an ERROR line naming the file and the system's reason
// when it is missing, is no regular file, or cannot be read.
std::optional<std::string> readConfigFile(const std::string& path) {
    const auto fail = [&path](const std::string& cause) {
        Logger::instance().error("Файл конфигурации " + absolutePath(path) + " " + cause);
        return std::nullopt;
    };
    // Non-blocking, so that a pipe in its place is refused below instead of waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return fail("не найден");
        return fail("не читается: " + systemErrorText(errno));
    }
    // A directory opens for reading but is no file; a device or a pipe could be endless.
    struct stat status {};
    std::string refusal;
    if (::fstat(fd, &status) != 0) {
        refusal = "не читается: " + systemErrorText(errno);
    } else if (S_ISDIR(status.st_mode)) {
        refusal = "не читается: " + systemErrorText(EISDIR);
    } else if (!S_ISREG(status.st_mode)) {
        refusal = "не читается: это не обычный файл";
    }
    if (!refusal.empty()) {
        ::close(fd);
        return fail(refusal);
    }
    std::string content;
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            content.append(chunk, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            const int error = errno;
            ::close(fd);
            return fail("не читается: " + systemErrorText(error));
        }
    }
    ::close(fd);
    return content;
}

// The parser's error name with its detail: tinyxml2's ErrorStr is
// "Error=<name> ErrorID=<n> (0x<n>) Line number=<line>[: <detail>]".
std::string parserError(const tinyxml2::XMLDocument& doc) {
    std::string described = doc.ErrorName();
    const std::string full = doc.ErrorStr();
    const std::string marker = "Line number=" + std::to_string(doc.ErrorLineNum()) + ": ";
    const size_t at = full.find(marker);
    if (at != std::string::npos) described += ": " + full.substr(at + marker.size());
    return described;
}

// Loads and parses the file at `path` into `doc`; false with an ERROR line naming the file and
// the cause (not found, not readable, empty, or the parser's error with its line).
bool loadDocument(const std::string& path, tinyxml2::XMLDocument& doc) {
    const std::optional<std::string> content = readConfigFile(path);
    if (!content) return false;
    if (doc.Parse(content->data(), content->size()) == tinyxml2::XML_SUCCESS) return true;
    const bool blank = std::all_of(content->begin(), content->end(),
                                   [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
    std::string cause;
    if (blank) {
        cause = " пуст";
    } else if (doc.ErrorLineNum() > 0) {
        cause = ": ошибка XML в строке " + std::to_string(doc.ErrorLineNum()) + " (" + parserError(doc) + ")";
    } else {
        cause = ": ошибка XML (" + parserError(doc) + ")";  // e.g. a NUL byte in front of any element
    }
    Logger::instance().error("Файл конфигурации " + absolutePath(path) + cause);
    return false;
}

void readGrpcServer(const XMLElement* root, GrpcServerConfig& settings) {
    const XMLElement* server = root->FirstChildElement("GrpcServer");
    if (!server) return;
    const GrpcServerConfig defaults;
    settings.port = static_cast<uint16_t>(server->IntAttribute("port", defaults.port));
    settings.cryptoTimeoutMs = server->IntAttribute("cryptoTimeoutMs", defaults.cryptoTimeoutMs);
    if (const char* address = server->Attribute("address")) settings.address = address;
}

}  // namespace

bool loadConfig(const std::string& path, GrpcServerConfig& settings, const DeviceSink& addDevice) {
    tinyxml2::XMLDocument doc;
    if (!loadDocument(path, doc)) {
        Logger::instance().error("Ошибка загрузки конфигурационного файла");
        return false;
    }
    const XMLElement* root = doc.RootElement();
    if (!root || std::string(root->Name()) != "GatewayConfig") {
        Logger::instance().error("Не найдена секция GatewayConfig конфигурационного файла");
        return false;
    }
    readGrpcServer(root, settings);
    for (const XMLElement* device = root->FirstChildElement("Device"); device;
         device = device->NextSiblingElement("Device")) {
        if (auto parsed = readDevice(device)) addDevice(*parsed);
    }
    return true;
}

namespace {

std::unique_ptr<ICommunication> makeTransport(const UartSettings& uart) {
    return std::make_unique<UartCommunication>(uart.port, uart.baudRate, uart.dataBits,
                                               static_cast<int>(uart.parity), uart.stopBits,
                                               uart.readBufferSize);
}

std::unique_ptr<ICommunication> makeTransport(const TcpSettings& tcp) {
    return std::make_unique<TcpCommunication>(tcp.ipAddress, tcp.port, tcp.readBufferSize);
}

}  // namespace

std::shared_ptr<Device> makeDevice(const DeviceSettings& device) {
    std::unique_ptr<ICommunication> transport =
        std::visit([](const auto& connection) { return makeTransport(connection); }, device.connection);
    auto made = std::make_shared<Device>(device.id, device.name, std::move(transport), device.listenPort);
    made->setResponseTimeout(std::chrono::milliseconds(device.responseMs));
    made->setReconnectDelay(std::chrono::milliseconds(device.reconnectDelayMs));
    made->setIsmNoticeDelay(std::chrono::milliseconds(device.ismNoticeDelayMs));
    made->setCryptCancelDelay(std::chrono::milliseconds(device.cryptCancelDelayMs));
    made->setSkipDummy(device.skipDummy);
    made->setLinkPassword(device.linkPassword);  // checked while reading
    return made;
}

bool loadConfig(const std::string& path, DeviceManager& manager, GrpcServerConfig& settings) {
    return loadConfig(path, settings, [&manager](const DeviceSettings& device) {
        manager.addDevice(makeDevice(device));
        Logger::instance().info("Устройство добавлено в менеджер устройств");
    });
}

}  // namespace qarn
