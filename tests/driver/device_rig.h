// DeviceRig: a Device on a register stand-in over loopback TCP (or a pseudo-terminal), with
// short timeouts and the log captured, for the device tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "driver/device.h"
#include "driver/link_frame.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/register_standin.h"
#include "transport/tcp_communication.h"
#include "transport/uart_communication.h"

namespace qarn::test {

using namespace std::chrono_literals;

// Waits that expect something to happen; generous, they only bound a failing test.
constexpr std::chrono::milliseconds kDeadline{5000};
// Timeouts long enough that the test never reaches them.
constexpr std::chrono::milliseconds kNever{60000};

struct DeviceRig {
    LogCapture log;
    RegisterStandin standin;
    ICommunication* link = nullptr;  // observer of the transport the device owns
    std::shared_ptr<Device> device;

    // A device on the stand-in over TCP: reply wait 300 ms, reconnect delay 50 ms, and a poll
    // period that keeps the poll to its first cycle unless a test sets another.
    void makeTcpDevice(int id = 1, uint16_t listenPort = 0) {
        ASSERT_TRUE(standin.startTcp());
        makeDevice(std::make_unique<TcpCommunication>("127.0.0.1", standin.port(), 0), id, listenPort);
    }

    // listenPort 0 leaves the device without a proxy port worth connecting to.
    void makeDevice(std::unique_ptr<ICommunication> transport, int id = 1, uint16_t listenPort = 0) {
        link = transport.get();
        device = std::make_shared<Device>(id, "test register", std::move(transport), listenPort);
        device->setResponseTimeout(300ms);
        device->setReconnectDelay(50ms);
        device->setIsmNoticeDelay(kNever);
    }

    bool reaches(DeviceState wanted, std::chrono::milliseconds deadline = kDeadline) const {
        return eventually([&] { return device->getState() == wanted; }, deadline);
    }

    // Each unit the stand-in received: "97", "78 06" (command and first field), "NAK", "ENQ",
    // "DLE", or "?" for anything else.
    std::vector<std::string> units() const {
        std::vector<std::string> out;
        for (const ReceivedUnit& unit : standin.units()) {
            out.push_back(describe(unit.bytes));
        }
        return out;
    }

    static std::string describe(const Bytes& unit) {
        if (unit.empty()) {
            return "?";
        }
        switch (unit[0]) {
            case NAK:
                return "NAK";
            case ENQ:
                return "ENQ";
            case DLE:
                return "DLE";
            case STX: {
                const std::vector<FrameField> fields = parseFields(unit);
                if (fields.empty()) {
                    return "?";
                }
                return fields.size() > 1 ? fields[0].str() + " " + fields[1].str() : fields[0].str();
            }
            default:
                return "?";
        }
    }

    bool receivedAtLeast(size_t count) const { return standin.waitForUnits(count, kDeadline); }
};

// Runs device->stop() on its own thread and tells whether it returned within the deadline; a
// stop that hangs fails the test instead of stalling it (the thread is then left to finish).
inline bool stopsPromptly(const std::shared_ptr<Device>& device) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([device, done] {
        device->stop();
        done->set_value();
    }).detach();
    return finished.wait_for(kDeadline) == std::future_status::ready;
}

}  // namespace qarn::test
