// Crypto-module ownership between the point-of-sale side (Ecr) and the gateway (Gateway), with
// its exact log lines, on devices that were never started except where the start-up is the
// point.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "device_rig.h"
#include "device_test_access.h"
#include "driver/device.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "transport/tcp_communication.h"

namespace qarn::test {
namespace {

std::unique_ptr<Device> idleDevice(int id = 1) {
    return std::make_unique<Device>(id, "test register",
                                    std::make_unique<TcpCommunication>("127.0.0.1", 1, 0), 0);
}

bool heldBy(Device& device, CryptOwner owner) {
    const CryptOwner other = owner == CryptOwner::Ecr ? CryptOwner::Gateway : CryptOwner::Ecr;
    return DeviceTestAccess::cryptBusyFor(device, other) && !DeviceTestAccess::cryptBusyFor(device, owner);
}

bool isFree(Device& device) {
    return !DeviceTestAccess::cryptBusyFor(device, CryptOwner::Ecr) &&
           !DeviceTestAccess::cryptBusyFor(device, CryptOwner::Gateway);
}

TEST(CryptOwnership, LogLinesAndTransitionsWithoutWaiting) {
    LogCapture log;
    std::unique_ptr<Device> device = idleDevice(7);

    // A new device's stored owner is nobody: a release fails and changes nothing.
    device->releaseCrypt(CryptOwner::Ecr);
    EXPECT_TRUE(isFree(*device));

    EXPECT_TRUE(device->acquireCrypt(CryptOwner::Gateway, 0));
    EXPECT_TRUE(heldBy(*device, CryptOwner::Gateway));
    // The holder asking again keeps it.
    EXPECT_TRUE(device->acquireCrypt(CryptOwner::Gateway, 0x26));
    // The other side cannot release it.
    device->releaseCrypt(CryptOwner::Ecr);
    EXPECT_TRUE(heldBy(*device, CryptOwner::Gateway));
    device->releaseCrypt(CryptOwner::Gateway);
    EXPECT_TRUE(isFree(*device));
    // The side that released last may release again; the other side still may not.
    device->releaseCrypt(CryptOwner::Gateway);
    device->releaseCrypt(CryptOwner::Ecr);
    EXPECT_TRUE(isFree(*device));
    // A free module goes to either side at once.
    EXPECT_TRUE(device->acquireCrypt(CryptOwner::Ecr, 0x23));
    EXPECT_TRUE(heldBy(*device, CryptOwner::Ecr));

    const std::vector<std::string> expected = {
        "[INFO] [Device 7] try ECR set to [-] ",        "[ERROR] [Device 7]  ECR set to [-] [ FAIL ]",
        "[INFO] [Device 7] try QARN set to [+] for 00", "[INFO] [Device 7]  QARN set to [+] [ OK ]",
        "[INFO] [Device 7] try QARN set to [+] for 26", "[INFO] [Device 7]  QARN set to [+] [ OK ]",
        "[INFO] [Device 7] try ECR set to [-] ",        "[ERROR] [Device 7]  ECR set to [-] [ FAIL ]",
        "[INFO] [Device 7] try QARN set to [-] ",       "[INFO] [Device 7]  QARN set to [-] [ OK ]",
        "[INFO] [Device 7] try QARN set to [-] ",       "[INFO] [Device 7]  QARN set to [-] [ OK ]",
        "[INFO] [Device 7] try ECR set to [-] ",        "[ERROR] [Device 7]  ECR set to [-] [ FAIL ]",
        "[INFO] [Device 7] try ECR set to [+] for 23",  "[INFO] [Device 7]  ECR set to [+] [ OK ]",
    };
    EXPECT_EQ(log.messages(), expected);
}

// Both sides race for a free module: exactly one gets it at once; the other waits and gets it
// when the winner releases within the wait.
TEST(CryptOwnership, RacingSidesOneWinsTheOtherWaitsForTheRelease) {
    LogCapture log;
    std::unique_ptr<Device> device = idleDevice();
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto contender = [&](CryptOwner owner) {
        return std::async(std::launch::async, [&device, start, owner] {
            start.wait();
            return device->acquireCrypt(owner, 0);
        });
    };
    std::future<bool> ecr = contender(CryptOwner::Ecr);
    std::future<bool> gateway = contender(CryptOwner::Gateway);
    go.set_value();

    auto ready = [](std::future<bool>& f) {
        return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(eventually([&] { return ready(ecr) || ready(gateway); }));
    const bool ecrWon = ready(ecr);
    std::future<bool>& winner = ecrWon ? ecr : gateway;
    std::future<bool>& loser = ecrWon ? gateway : ecr;
    const CryptOwner winnerSide = ecrWon ? CryptOwner::Ecr : CryptOwner::Gateway;
    const CryptOwner loserSide = ecrWon ? CryptOwner::Gateway : CryptOwner::Ecr;

    EXPECT_TRUE(winner.get());
    EXPECT_FALSE(ready(loser));  // still waiting: its wait lasts about 5 s
    device->releaseCrypt(winnerSide);
    EXPECT_TRUE(loser.get());
    EXPECT_TRUE(heldBy(*device, loserSide));
    EXPECT_EQ(log.count("[ FAIL ]"), 0u);
    EXPECT_EQ(log.count("set to [+] [ OK ]"), 2u);
}

// The one slow case: the other side holds the module for the whole wait of about 5 s.
TEST(CryptOwnership, AcquireFailsWhenTheOtherSideKeepsTheModule) {
    LogCapture log;
    std::unique_ptr<Device> device = idleDevice();
    ASSERT_TRUE(device->acquireCrypt(CryptOwner::Gateway, 0));
    EXPECT_FALSE(device->acquireCrypt(CryptOwner::Ecr, 0x26));
    EXPECT_TRUE(heldBy(*device, CryptOwner::Gateway));
    const std::vector<std::string> messages = log.messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2], "[INFO] [Device 1] try ECR set to [+] for 26");
    EXPECT_EQ(messages[3], "[ERROR] [Device 1]  ECR set to [+] [ FAIL ]");
}

// The gateway's give-back waits for its other calls on the register: a DecryptData's while an
// EncryptData that took the module still runs takes effect when that one ends, as does a
// give-back whichever call's it is (an EncryptData's refusal gives back the same way). An
// EncryptData that takes the module after such a give-back cancels it. A call that runs alone
// gives the module back at once. Each with its exact lines.
TEST(CryptOwnership, GatewayGiveBackWaitsForTheGatewaysOtherCalls) {
    LogCapture log;
    const auto device = std::make_shared<Device>(3, "test register",
                                                 std::make_unique<TcpCommunication>("127.0.0.1", 1, 0), 0);
    const std::string deferred =
        "[INFO] [Device 3] Возврат криптомодуля отложен до завершения запросов шифрования и расшифровки "
        "(выполняется ещё: 1), если до того его не займёт новый запрос шифрования";
    {
        Device::GatewayCall encryption(device);
        ASSERT_TRUE(device->acquireCrypt(CryptOwner::Gateway, 0));
        {
            Device::GatewayCall decryption(device);
            decryption.giveBack();
            EXPECT_TRUE(heldBy(*device, CryptOwner::Gateway));
        }
        EXPECT_TRUE(heldBy(*device, CryptOwner::Gateway)) << "given back while an encryption still runs";
    }
    EXPECT_TRUE(isFree(*device));
    {
        Device::GatewayCall first(device);
        ASSERT_TRUE(device->acquireCrypt(CryptOwner::Gateway, 0));
        {
            Device::GatewayCall refused(device);
            refused.giveBack();
        }
        Device::GatewayCall second(device);
        ASSERT_TRUE(device->acquireCrypt(CryptOwner::Gateway, 0));
    }
    EXPECT_TRUE(heldBy(*device, CryptOwner::Gateway)) << "kept from the later encryption on";
    {
        Device::GatewayCall alone(device);
        alone.giveBack();
        EXPECT_TRUE(isFree(*device));
    }

    const std::vector<std::string> expected = {
        "[INFO] [Device 3] try QARN set to [+] for 00",
        "[INFO] [Device 3]  QARN set to [+] [ OK ]",
        deferred,
        "[INFO] [Device 3] try QARN set to [-] ",
        "[INFO] [Device 3]  QARN set to [-] [ OK ]",
        "[INFO] [Device 3] try QARN set to [+] for 00",
        "[INFO] [Device 3]  QARN set to [+] [ OK ]",
        deferred,
        "[INFO] [Device 3] try QARN set to [+] for 00",
        "[INFO] [Device 3]  QARN set to [+] [ OK ]",
        "[INFO] [Device 3] try QARN set to [-] ",
        "[INFO] [Device 3]  QARN set to [-] [ OK ]",
    };
    EXPECT_EQ(log.messages(), expected);
}

// Overlapping decryptions, each given back while the next one already waits its turn, with no
// encryption among them: each give-back waits only for the calls that ran when it came, so the
// module goes back once those have ended, as every decryption gave it back before.
TEST(CryptOwnership, OverlappingDecryptionsDoNotKeepTheModuleFromThePointOfSaleSide) {
    const auto device = std::make_shared<Device>(3, "test register",
                                                 std::make_unique<TcpCommunication>("127.0.0.1", 1, 0), 0);
    {
        Device::GatewayCall encryption(device);
        ASSERT_TRUE(device->acquireCrypt(CryptOwner::Gateway, 0));
    }
    auto running = std::make_unique<Device::GatewayCall>(device);
    auto next = std::make_unique<Device::GatewayCall>(device);
    running->giveBack();
    EXPECT_TRUE(heldBy(*device, CryptOwner::Gateway)) << "the other decryption ran when it came";
    running = std::move(next);
    next = std::make_unique<Device::GatewayCall>(device);  // begins after the give-back
    EXPECT_TRUE(heldBy(*device, CryptOwner::Gateway)) << "the decryption it waits for still runs";
    running->giveBack();  // adds nothing: one is deferred already
    running.reset();
    EXPECT_TRUE(isFree(*device)) << "kept only for a decryption that began after the give-back";
    next.reset();
    EXPECT_TRUE(isFree(*device));
}

// A new device's own start-up command 23 succeeds before either side has held the module: the
// inspector's release as Ecr logs a FAIL line and the module stays free.
TEST(CryptOwnership, StartupCommand23OfANewDeviceLogsFail) {
    DeviceRig rig;
    rig.makeTcpDevice();
    rig.device->start();
    ASSERT_TRUE(rig.log.waitFor("[ERROR] [Device 1]  ECR set to [-] [ FAIL ]"));
    EXPECT_EQ(rig.log.count("[INFO] [Device 1] try ECR set to [-] "), 1u);
    EXPECT_TRUE(rig.device->acquireCrypt(CryptOwner::Gateway, 0));
}

}  // namespace
}  // namespace qarn::test
