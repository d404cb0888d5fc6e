// Reading of config.xml: the gRPC listener settings and one DeviceSettings record per usable
// Device element. Runs once, on the main thread, before the gRPC server exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "app/grpc_server_config.h"
#include "transport/parity.h"

namespace qarn {

class Device;
class DeviceManager;

// A register behind a serial line, with the settings the line runs with (a value the line cannot
// take is replaced while reading, with a WARN line).
struct UartSettings {
    std::string port;  // path of the device node, as written
    int baudRate = 115200;
    uint8_t dataBits = 8;
    Parity parity = Parity::None;
    uint8_t stopBits = 1;
    int readBufferSize = 0;  // 0: the transport's default
};

// A register behind an IPv4 TCP port.
struct TcpSettings {
    std::string ipAddress;  // dotted IPv4 text, as written
    uint16_t port = 0;
    int readBufferSize = 4096;  // 0: the transport's default
};

// The values of one usable Device element. linkPassword is a secret: never log it.
struct DeviceSettings {
    int id = 0;
    std::string name = "Unnamed_Device";
    uint16_t listenPort = 0;
    std::string linkPassword = "KMTZ";  // always 4 printable ASCII characters
    int responseMs = 2000;              // always above 0
    int reconnectDelayMs = 1000;
    int ismNoticeDelayMs = 5000;  // always above 0
    int cryptCancelDelayMs = 10000;
    bool skipDummy = false;
    std::variant<UartSettings, TcpSettings> connection;
};

// Receives each usable Device element, in document order, as soon as it has been read.
using DeviceSink = std::function<void(const DeviceSettings&)>;

// Reads the file at `path`: fills `settings` in place and hands every usable Device element to
// `addDevice`; unusable ones are logged and skipped. False only when the file cannot be loaded
// or its root is not GatewayConfig (one ERROR line each).
bool loadConfig(const std::string& path, GrpcServerConfig& settings, const DeviceSink& addDevice);

// The register one Device element describes: its transport (serial line or TCP) owned by a new
// Device, which is configured in this order: reply wait, reconnect delay, poll period, crypto
// cancel delay, skipDummy, link password. Nothing is opened or started.
std::shared_ptr<Device> makeDevice(const DeviceSettings& device);

// Reads the file at `path` as above and turns every usable Device element into a running
// Device in `manager` (added, and so started, while the file is still being read), each
// followed by "Устройство добавлено в менеджер устройств". False as above.
bool loadConfig(const std::string& path, DeviceManager& manager, GrpcServerConfig& settings);

}  // namespace qarn
