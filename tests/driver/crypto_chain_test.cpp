// The encrypt and decrypt chains of a Device against the register stand-in over loopback TCP:
// results, failures, timeouts, the separation of concurrent and late chains, and that no
// plaintext reaches the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device_rig.h"
#include "device_test_access.h"
#include "driver/kkt_errors.h"
#include "support/bytes.h"
#include "support/joining_thread.h"

namespace qarn::test {
namespace {

constexpr uint32_t kReceiveTimeout = static_cast<uint32_t>(GatewayError::ReceiveTimeout);
constexpr uint32_t kBadReply = static_cast<uint32_t>(GatewayError::BadReply);
constexpr uint32_t kNotConnected = static_cast<uint32_t>(GatewayError::NotConnected);
// How long a blocking call waits for its chain.
constexpr std::chrono::milliseconds kCryptoWait{5000};
// Container head: prefix DD 80 CA A1, 82, protocol tag, 00 01; then the fiscal-drive serial.
constexpr size_t kContainerHead = 8;
constexpr size_t kSerialSize = 16;
const std::string kForeignReply =
    "[Device 1] Ответ ККТ на шаге 17 относится к завершенному вызову и никому не передан.";

CommandBehaviour delayed(std::chrono::milliseconds delay) {
    CommandBehaviour behaviour;
    behaviour.delay = delay;
    return behaviour;
}

CommandBehaviour refused(uint16_t code) {
    CommandBehaviour behaviour;
    behaviour.errorCode = code;
    return behaviour;
}

struct ChainRig : DeviceRig {
    // A Ready device; `responseTimeout` replaces the rig's 300 ms reply wait.
    void start(std::chrono::milliseconds responseTimeout = 1000ms) {
        makeTcpDevice();
        device->setResponseTimeout(responseTimeout);
        device->start();
        ASSERT_TRUE(reaches(DeviceState::Ready));
    }

    Bytes encrypt(const std::string& data, uint32_t& error,
                  CryptoProtocol type = CryptoProtocol::Controlled) {
        error = static_cast<uint32_t>(GatewayError::TransmitTimeout);
        return device->encryptDataSyncBlock(bytesOf(data), {}, type, error);
    }

    Bytes decrypt(const Bytes& container, uint32_t& error, CryptoProtocol type = CryptoProtocol::Controlled) {
        error = 0;
        return device->decryptDataSyncBlock(container, {}, type, error);
    }

    // The plaintext inside a container, through the register's decryption; "" on failure.
    std::string plaintextOf(const Bytes& container) {
        uint32_t error = 0;
        const Bytes plain = decrypt(container, error);
        EXPECT_EQ(error, 0u);
        return std::string(plain.begin(), plain.end());
    }

    // The crypto requests the stand-in received, in order: "B1", "B5", "B6", "B2".
    std::vector<std::string> cryptoRequests() const {
        std::vector<std::string> subcommands;
        for (const std::string& unit : units()) {
            if (unit.rfind("98 B", 0) == 0) {
                subcommands.push_back(unit.substr(3));
            }
        }
        return subcommands;
    }
};

TEST(CryptoChain, EncryptsIntoAContainerAndDecryptsItBack) {
    ChainRig rig;
    rig.start();
    const std::string data = "Round trip of the crypto module";
    for (const auto& [type, tag] :
         {std::pair{CryptoProtocol::Controlled, 0xA3}, std::pair{CryptoProtocol::Trusted, 0xA4}}) {
        SCOPED_TRACE(tag);
        rig.standin.clearUnits();
        uint32_t error = 0;
        const Bytes container = rig.encrypt(data, error, type);
        ASSERT_EQ(error, 0u);
        ASSERT_GT(container.size(), kContainerHead + kSerialSize);
        EXPECT_EQ(Bytes(container.begin(), container.begin() + kContainerHead),
                  (Bytes{0xDD, 0x80, 0xCA, 0xA1, 0x82, static_cast<uint8_t>(tag), 0x00, 0x01}));
        EXPECT_EQ(
            std::string(container.begin() + kContainerHead, container.begin() + kContainerHead + kSerialSize),
            RegisterStandin::kFnSerial);

        EXPECT_EQ(rig.decrypt(container, error, type), bytesOf(data));
        EXPECT_EQ(error, 0u);
        ASSERT_TRUE(eventually([&] { return rig.cryptoRequests().size() == 4; }));
        EXPECT_EQ(rig.cryptoRequests(), (std::vector<std::string>{"B1", "B5", "B6", "B2"}));
    }
    EXPECT_TRUE(
        rig.log.waitFor("[Device 1] Шаг 2/2 расшифровки (Очистка памяти ККТ B2) успешно подтвержден.", 2));
    for (const char* line :
         {"[Device 1] setOnEncryptionResult...", "[Device 1] Инициация цепочки шифрования (Команда 98)...",
          "[Device 1] Шаг 1/2 шифрования (Подготовка B1) успешно подтвержден ККТ.",
          "[Device 1] Шаг 2/2 шифрования (Выполнение B5) успешно завершен.",
          "[Device 1] encryptDataSyncBlock finished...",
          "[Device 1] Инициация цепочки расшифровки (Команда 98)...",
          "[Device 1] Шаг 1/2 расшифровки (Выполнение B6) успешно пройден.",
          "[Device 1] decryptDataSyncBlock finished..."}) {
        EXPECT_EQ(rig.log.count(line), 2u) << line;
    }
    EXPECT_EQ(rig.log.count("[Device 1] X_FN_SID:"), 1u) << "CONTROLLED only";
    EXPECT_EQ(rig.log.count("failed as"), 0u);
}

TEST(CryptoChain, EmptyDataToDecryptReturnsAtOnceAndKeepsTheCallersCode) {
    ChainRig rig;
    rig.start();
    uint32_t error = 0x1234;
    EXPECT_TRUE(rig.device->decryptDataSyncBlock({}, {}, CryptoProtocol::Controlled, error).empty());
    EXPECT_EQ(error, 0x1234u);
    EXPECT_EQ(rig.log.count("[Device 1] encryptedData is empty..."), 1u);
    EXPECT_TRUE(rig.cryptoRequests().empty());
}

TEST(CryptoChain, RegisterCodeOnB1EndsTheCallAtOnceAndItsB5ReplyReachesNoOtherCall) {
    ChainRig rig;
    rig.standin.setBehaviour("98 B1", refused(0x0132));
    // Long enough for the next call to be waiting when the first chain's B5 reply comes.
    rig.standin.setBehaviour("98 B5", delayed(1500ms));
    rig.start(3000ms);

    uint32_t error = 0;
    EXPECT_TRUE(rig.encrypt("first call", error).empty());
    EXPECT_EQ(error, 0x32u);
    EXPECT_EQ(rig.log.count("Шаг 2/2 шифрования"), 0u) << "returned on the B1 reply, before the B5 reply";
    EXPECT_EQ(rig.log.count("[Device 1] encryption failed as 50 ..."), 1u);

    rig.standin.clearBehaviour("98 B1");
    const Bytes container = rig.encrypt("second call", error);
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(rig.plaintextOf(container), "second call");
    // The first chain's B5 was still sent, and its reply only logged.
    const std::vector<std::string> requests = rig.cryptoRequests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "B5"), 2);
    EXPECT_EQ(rig.log.count(kForeignReply), 1u);
    EXPECT_EQ(rig.log.count("Шаг 2/2 шифрования (Выполнение B5) успешно завершен."), 2u);
}

TEST(CryptoChain, RegisterCodeOnB6FailsTheDecryptionAndB2FindsNoData) {
    ChainRig rig;
    rig.standin.setBehaviour("98 B6", refused(0x0278));
    rig.start();
    uint32_t error = 0;
    EXPECT_TRUE(rig.decrypt(Bytes(40, 0x11), error).empty());
    EXPECT_EQ(error, 0x78u);
    EXPECT_TRUE(
        rig.log.waitFor("[INFO] [Device 1] Шаг 2/2 расшифровки (Очистка памяти ККТ B2) ошибка, нет данных."));
    EXPECT_EQ(rig.log.count("[ERROR] [Device 1] dencryption failed as 120 ..."), 1u);
}

// A B5 or B6 reply without field 5, or with one that is not whole bytes of hexadecimal text, is
// a bad reply: no bytes are guessed from it.
TEST(CryptoChain, ReplyWithoutUsableDataFieldIsABadReply) {
    const char* const b5Missing =
        "[Device 1] Ошибка: В ответе ККТ на шифрование B5 отсутствует поле крипто-данных.";
    const char* const b5Malformed =
        "[Device 1] Ошибка: Поле крипто-данных в ответе ККТ на шифрование B5 не является шестнадцатеричным "
        "текстом.";
    const char* const b6Missing =
        "[Device 1] Ошибка: В ответе ККТ на дешифрование B6 отсутствует поле данных.";
    const char* const b6Malformed =
        "[Device 1] Ошибка: Поле данных в ответе ККТ на дешифрование B6 не является шестнадцатеричным "
        "текстом.";
    struct Case {
        const char* key;
        std::vector<std::string> data;  // field 5 on; none: the reply ends at field 4
        const char* line;
    };
    for (const Case& c : {Case{"98 B5", {}, b5Missing}, Case{"98 B5", {"XYZ1"}, b5Malformed},
                          Case{"98 B5", {"ABC"}, b5Malformed}, Case{"98 B6", {}, b6Missing},
                          Case{"98 B6", {"00112"}, b6Malformed}, Case{"98 B6", {"0G"}, b6Malformed}}) {
        const bool encryption = std::string(c.key) == "98 B5";
        SCOPED_TRACE(std::string(c.key) + " " + (c.data.empty() ? "without field 5" : c.data[0]));
        ChainRig rig;
        CommandBehaviour reply;
        reply.fields = RegisterStandin::replyFields(0, c.data);
        rig.standin.setBehaviour(c.key, reply);
        rig.start();
        uint32_t error = 0;
        const Bytes result = encryption ? rig.encrypt("abc", error) : rig.decrypt(Bytes(40, 0x11), error);
        EXPECT_TRUE(result.empty());
        EXPECT_EQ(error, kBadReply);
        EXPECT_EQ(rig.log.count(std::string("[ERROR] ") + c.line), 1u);
        EXPECT_EQ(rig.log.count(encryption ? "[Device 1] encryption failed as 65698 ..."
                                           : "[Device 1] dencryption failed as 65698 ..."),
                  1u);
        if (!encryption) {
            EXPECT_TRUE(rig.log.waitFor(
                "[INFO] [Device 1] Шаг 2/2 расшифровки (Очистка памяти ККТ B2) ошибка, нет данных."));
        }
    }
}

TEST(CryptoChain, SilentRegisterEndsBothDirectionsWithReceiveTimeout) {
    ChainRig rig;
    for (const char* key : {"98 B1", "98 B5", "98 B6", "98 B2"}) {
        rig.standin.setBehaviour(key, CommandBehaviour::silentForEver());
    }
    rig.start(300ms);

    const auto begin = std::chrono::steady_clock::now();
    uint32_t decryptError = 0;
    std::thread decryption([&] { rig.decrypt(Bytes(40, 0x11), decryptError); });
    uint32_t encryptError = 0;
    EXPECT_TRUE(rig.encrypt("abc", encryptError).empty());
    decryption.join();
    EXPECT_GE(std::chrono::steady_clock::now() - begin, kCryptoWait)
        << "each call waits its whole cryptoWait";
    EXPECT_EQ(encryptError, kReceiveTimeout);
    EXPECT_EQ(decryptError, kReceiveTimeout);
    EXPECT_EQ(rig.log.count("[ERROR] [Device 1] encryptDataSyncBlock timeout..."), 1u);
    EXPECT_EQ(rig.log.count("[ERROR] [Device 1] decryptDataSyncBlock timeout..."), 1u);
}

TEST(CryptoChain, DeviceNotReadyReportsNotConnectedAndQueuesNothing) {
    ChainRig rig;
    rig.standin.setBehaviour("97", refused(0x01));
    rig.makeTcpDevice();
    rig.device->start();
    ASSERT_TRUE(rig.reaches(DeviceState::Error));

    uint32_t error = 0;
    EXPECT_TRUE(rig.encrypt("abc", error).empty());
    EXPECT_EQ(error, kNotConnected);
    EXPECT_TRUE(rig.decrypt(Bytes(40, 0x11), error).empty());
    EXPECT_EQ(error, kNotConnected);

    // Whatever the calls had queued would reach the register before this marker.
    constexpr uint8_t kMarkerSeq = 0x7E;
    rig.device->enqueueRequest(RequestStep::DateTime, rig.device->buildFrame(kMarkerSeq, "43", {}));
    ASSERT_TRUE(eventually([&] {
        const std::vector<ReceivedUnit> units = rig.standin.units();
        return std::any_of(units.begin(), units.end(), [](const ReceivedUnit& unit) {
            return unit.bytes.size() > 5 && unit.bytes[5] == kMarkerSeq;
        });
    }));
    EXPECT_TRUE(rig.cryptoRequests().empty());
    EXPECT_EQ(rig.log.count("[ERROR] [Device 1] Ошибка: Устройство не готово к шифрованию."), 1u);
    EXPECT_EQ(rig.log.count("[ERROR] [Device 1] Ошибка: Устройство не готово к расшифровке."), 1u);
}

TEST(CryptoChain, DataTooLongForItsTreeFailsBeforeAnythingIsQueued) {
    ChainRig rig;
    rig.start();
    uint32_t error = 0;
    EXPECT_TRUE(rig.encrypt(std::string(65528, 'x'), error).empty());
    EXPECT_EQ(error, static_cast<uint32_t>(GatewayError::TransmitTimeout));
    EXPECT_EQ(rig.log.count("[ERROR] [Device 1] Ошибка: Данные для шифрования слишком длинные: 65528 байт."),
              1u);

    // Only the next call's requests reach the register.
    EXPECT_FALSE(rig.encrypt("abc", error).empty());
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(rig.cryptoRequests(), (std::vector<std::string>{"B1", "B5"}));
}

TEST(CryptoChain, ConcurrentEncryptionsEachReceiveTheirOwnContainer) {
    ChainRig rig;
    rig.start();
    constexpr int kCalls = 4;
    std::vector<Bytes> containers(kCalls);
    std::vector<uint32_t> errors(kCalls);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
        threads.emplace_back(
            [&, i] { containers[i] = rig.encrypt("payload of call " + std::to_string(i), errors[i]); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(errors[i], 0u);
        EXPECT_EQ(rig.plaintextOf(containers[i]), "payload of call " + std::to_string(i));
    }
}

// Four concurrent calls of one direction against a register that takes 3 s per chain. A call
// holds its thread for at most the crypto wait, its wait for its turn included: the first call
// has its result after 3 s; the second gets its turn then, with 2 s of its wait left, and times
// out; the last two never get their turn and end as timed-out calls with nothing queued. All
// four are back when the first crypto wait ends, not after 12 s.
TEST(CryptoChain, ConcurrentCallsReturnWithinTheCryptoWait) {
    constexpr std::chrono::milliseconds kSlowChain{3000};
    constexpr int kCalls = 4;
    struct Case {
        const char* name;
        bool encryption;
        const char* slowRequest;  // the stand-in's key
        const char* firstOfChain;
    };
    for (const Case& c :
         {Case{"encryption", true, "98 B5", "B1"}, Case{"decryption", false, "98 B6", "B6"}}) {
        SCOPED_TRACE(c.name);
        ChainRig rig;
        rig.start(kSlowChain + 2000ms);
        uint32_t error = 0;
        const Bytes container = c.encryption ? Bytes{} : rig.encrypt("to decrypt", error);
        ASSERT_EQ(error, 0u);
        const size_t chainsBefore = rig.standin.requestsWith("98", c.firstOfChain);
        rig.standin.setBehaviour(c.slowRequest, delayed(kSlowChain));

        std::vector<uint32_t> errors(kCalls);
        std::atomic<int> returned{0};
        std::vector<std::thread> calls;
        for (int i = 0; i < kCalls; ++i) {
            calls.emplace_back([&, i] {
                if (c.encryption) {
                    rig.encrypt("call " + std::to_string(i), errors[i]);
                } else {
                    rig.decrypt(container, errors[i]);
                }
                ++returned;
            });
        }
        const bool allBack = eventually([&] { return returned == kCalls; }, kCryptoWait + 3000ms);
        for (std::thread& call : calls) {
            call.join();
        }
        EXPECT_TRUE(allBack) << "a call held its thread beyond its crypto wait";
        EXPECT_EQ(std::count(errors.begin(), errors.end(), 0u), 1);
        EXPECT_EQ(std::count(errors.begin(), errors.end(), kReceiveTimeout), kCalls - 1);
        // Only the first two calls queued a chain; the second chain's first request may reach the
        // stand-in's record only after its call has given up.
        EXPECT_TRUE(
            eventually([&] { return rig.standin.requestsWith("98", c.firstOfChain) == chainsBefore + 2; }));
        EXPECT_EQ(rig.log.count(c.encryption ? "] encryptDataSyncBlock timeout..."
                                             : "] decryptDataSyncBlock timeout..."),
                  static_cast<size_t>(kCalls - 1));
    }
}

TEST(CryptoChain, LateReplyOfATimedOutChainDoesNotReachTheNextCall) {
    ChainRig rig;
    rig.standin.setBehaviour("98 B5", delayed(kCryptoWait + 500ms));
    rig.start(kCryptoWait + 3000ms);

    uint32_t error = 0;
    EXPECT_TRUE(rig.encrypt("timed-out call", error).empty());
    EXPECT_EQ(error, kReceiveTimeout);
    // The first B5 took its delay when it arrived, long before its call gave up.
    rig.standin.clearBehaviour("98 B5");

    const Bytes container = rig.encrypt("next call", error);
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(rig.plaintextOf(container), "next call");
    EXPECT_EQ(rig.log.count(kForeignReply), 1u);
}

// A call that gave up before its chain went out leaves nothing queued: the register, busy with
// a slow decryption meanwhile, is never sent the abandoned encryption. The decryption whose B6
// had gone out still ends with its B2.
TEST(CryptoChain, AChainWhoseCallGaveUpBeforeItWentOutIsNotSent) {
    ChainRig rig;
    rig.standin.setBehaviour("98 B6", delayed(kCryptoWait + 2000ms));
    rig.start(kCryptoWait + 4000ms);

    uint32_t decryptError = 0;
    JoiningThread decryption([&] { rig.decrypt(Bytes(40, 0x11), decryptError); });
    ASSERT_TRUE(test::eventually([&] { return rig.cryptoRequests().size() == 1; }, 2s));
    uint32_t error = 0;
    EXPECT_TRUE(rig.encrypt("abandoned", error).empty());
    EXPECT_EQ(error, kReceiveTimeout);
    decryption.join();
    EXPECT_EQ(decryptError, kReceiveTimeout);
    rig.standin.clearBehaviour("98 B6");

    const Bytes container = rig.encrypt("next call", error);
    ASSERT_EQ(error, 0u);
    EXPECT_EQ(rig.cryptoRequests(), (std::vector<std::string>{"B6", "B2", "B1", "B5"}));
}

// The sender takes a chain's first request off the queue and its call gives up before the sender
// has sent it: neither request goes out (the call emptied its slot, so the first no longer
// counts as wanted, and the second follows no first). Sent anyway, the pair would reach the
// register after the gateway's give-back that may follow the call's end, inside the
// point-of-sale hold taken then. While the call still waits, both go.
TEST(CryptoChain, AChainWhoseCallGaveUpAfterTheSenderTookItsFirstRequestIsNotSent) {
    DeviceRig rig;
    rig.makeDevice(std::make_unique<TcpCommunication>("127.0.0.1", 1, 0));
    Device& device = *rig.device;
    const auto sends = [&](uint64_t chain, bool callGivesUp) {
        DeviceTestAccess::queueEncryptionChain(device, chain);
        DeviceTestAccess::bindEncryptionChain(device, chain);
        const std::optional<QueuedCommand> first = DeviceTestAccess::takeQueued(device);
        if (callGivesUp) {
            DeviceTestAccess::giveUpEncryptionChain(device, chain);
        }
        std::vector<bool> out{first && DeviceTestAccess::stillWanted(device, *first)};
        const std::optional<QueuedCommand> second = DeviceTestAccess::takeQueued(device);
        out.push_back(second && DeviceTestAccess::stillWanted(device, *second));
        EXPECT_FALSE(DeviceTestAccess::takeQueued(device));
        return out;
    };
    EXPECT_EQ(sends(1, false), (std::vector<bool>{true, true}));
    EXPECT_EQ(sends(2, true), (std::vector<bool>{false, false}));
}

TEST(CryptoChain, PlaintextNeverReachesTheLog) {
    ChainRig rig;
    rig.start();
    const std::string secret = "Very-Secret-Plaintext-0042";
    for (CryptoProtocol type : {CryptoProtocol::Controlled, CryptoProtocol::Trusted}) {
        uint32_t error = 0;
        const Bytes container = rig.encrypt(secret, error, type);
        ASSERT_EQ(error, 0u);
        EXPECT_EQ(rig.decrypt(container, error, type), bytesOf(secret));
    }
    ASSERT_TRUE(rig.log.waitFor("Очистка памяти ККТ B2", 2));
    EXPECT_EQ(rig.log.count(secret), 0u);
    EXPECT_EQ(rig.log.count(bytesToHex(bytesOf(secret))), 0u);
    // The crypto traffic was dumped with the plaintext fields as their lengths: each B5
    // request by the sender and by the transport, each B5 and B6 reply by the sender.
    EXPECT_EQ(rig.log.count("B5#<"), 4u);
    EXPECT_EQ(rig.log.count(" bytes>#}"), 4u + 2u + 2u);
}

}  // namespace
}  // namespace qarn::test
