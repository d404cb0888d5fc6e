// Numbers are read with tinyxml2's integer accessors: decimal with optional blanks and sign, or
// hexadecimal after 0x/0X; text that yields no number gives the default. Texts are taken as
// written. 16-bit values keep the low 16 bits of what was read, 8-bit values the low 8.
#include "app/config.h"

#include <tinyxml2.h>

#include <initializer_list>
#include <optional>
#include <variant>

#include "driver/device_manager.h"
#include "frame/logger.h"
#include "transport/tcp_communication.h"
#include "transport/uart_communication.h"

namespace qarn {
namespace {

using tinyxml2::XMLElement;

constexpr int kDefaultResponseMs = 2000;
constexpr int kDefaultIsmNoticeDelayMs = 5000;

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

std::optional<UartSettings> readUart(int id, const XMLElement* connection) {
    if (!hasAll(id, connection, {"Port", "BaudRate", "DataBits", "Parity", "StopBits", "ReadBufferSize"})) {
        return std::nullopt;
    }
    UartSettings uart;
    const XMLElement* baudRate = connection->FirstChildElement("BaudRate");
    uart.port = text(connection->FirstChildElement("Port"));
    Logger::instance().info("Порт ККT: " + uart.port);
    Logger::instance().info("Скорость : " + text(baudRate));
    uart.baudRate = baudRate->IntText(0);
    uart.dataBits = static_cast<uint8_t>(connection->FirstChildElement("DataBits")->IntText(0));
    uart.parity = parityFromText(text(connection->FirstChildElement("Parity")));
    uart.stopBits = static_cast<uint8_t>(connection->FirstChildElement("StopBits")->IntText(0));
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
        Logger::instance().error("Не найдена секция Connection");
        return std::nullopt;
    }
    const char* type = connection->Attribute("type");
    if (!type) {
        Logger::instance().error("Не найден атрибут type в Connection");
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
    Logger::instance().error("Неподдерживаемый type в Connection");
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
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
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
