// RegisterStandin: the cash register's side of the link protocol, for tests and for people
// trying the gateway without hardware. It listens on loopback TCP (the gateway connects) or
// serves the master side of a pseudo-terminal (the gateway opens the slave path).
//
// What it answers:
//   request frame   a reply frame with the request's sequence byte and command, field 3 the
//                   error code: 0005 for a wrong password, 0004 for a bad checksum, else the
//                   command's answer (defaults below, or as set per command)
//   NAK             its last reply again
//   DLE + byte      one byte (setDleAnswer), except DLE '6', which like ENQ gets nothing
//   binary block    bytes that start no unit, up to two ESC: a reply with the sequence byte and
//                   command of the last request frame
// Default answers (fields after the command: 1 "88", 2 status word, 3 error code, 4 date stamp,
// then data from field 5): 97 fiscal identity with a 16-character fiscal-drive serial; 29
// fiscal-drive data; 43 the local date DDMMYY and time HHMM; 78 "06" the marking-code server
// timeout; 98 "FF" one notice; 98 "B5" encrypts the payload tree of its request into a
// stand-in ciphertext, 98 "B6" turns such a ciphertext back into the decrypted TLV tree that the
// gateway unwraps; 14 a receipt number counting up; 24 and 25 a long-form check reply; 26 a
// local check result; every other command code 0000 without data.
//
// Threads: one serving thread. start*, stop and the destructor belong to one controlling thread;
// every other public member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qarn::test {

using Bytes = std::vector<uint8_t>;

// One unit the stand-in received: a request frame, a control unit or a binary block.
struct ReceivedUnit {
    std::chrono::steady_clock::time_point at;
    Bytes bytes;
    // The fields of a request frame as text, read once as it came (what a test looks for is
    // matched without parsing every unit again); empty for any other unit.
    std::vector<std::string> fields;
};

// How the stand-in answers one command. Each count applies to that many of the next answers (or
// requests) and counts down; kAlways never runs out.
struct CommandBehaviour {
    static constexpr int kAlways = std::numeric_limits<int>::max();

    std::optional<std::vector<std::string>> fields;  // every field after the command, replacing the default
    std::optional<uint16_t> errorCode;               // answer with this code and no data
    std::chrono::milliseconds delay{0};              // before every answer
    // Before every repeat of an answer that a NAK asked for, in place of `delay`.
    std::optional<std::chrono::milliseconds> repeatDelay;
    // With repeatDelay: the repeat goes out that long after its NAK while the stand-in goes on
    // answering meanwhile (a register that repeats out of turn), instead of holding up what follows.
    bool repeatAside = false;
    int wrongSeq = 0;                      // answers, NAK repeats included, sent with a wrong sequence byte:
    std::optional<uint8_t> wrongSeqValue;  // this one, or else the right one plus one
    Bytes stray;                  // a frame written in front of every answer, but not in front of a repeat
    bool echo = false;            // the request's field 1 comes back as field 5 of the answer
    int badChecksum = 0;          // answers sent with a corrupted checksum (a NAK repeats them intact)
    int silent = 0;               // requests left without an answer
    int drop = 0;                 // requests answered by closing the TCP connection (silence on a pty)
    int cutMidReply = 0;          // answers of which only the first half is written, then the TCP
                                  // connection is closed (on a pty only the first half is written)
    std::vector<size_t> splitAt;  // offsets at which every answer is cut into separate writes
    std::chrono::milliseconds splitPause{20};  // between those writes, so that they arrive apart
    Bytes garbage;                             // written in front of every answer

    // A register that never answers the command.
    static CommandBehaviour silentForEver() {
        CommandBehaviour behaviour;
        behaviour.silent = kAlways;
        return behaviour;
    }
};

class RegisterStandin {
public:
    static constexpr const char* kDefaultPassword = "KMTZ";
    // Fiscal-drive serial of the default 97 answer: 16 characters, as the crypto container expects.
    static constexpr const char* kFnSerial = "9960440300012345";

    explicit RegisterStandin(const std::string& password = kDefaultPassword);
    ~RegisterStandin();

    RegisterStandin(const RegisterStandin&) = delete;
    RegisterStandin& operator=(const RegisterStandin&) = delete;

    // Listens on 127.0.0.1:port (0 picks a free one). A new connection replaces the one being
    // served. False when already serving or the port cannot be bound.
    bool startTcp(uint16_t port = 0);
    // Makes a pseudo-terminal in raw mode and serves its master side. False when already serving.
    bool startPty();
    // Stops serving: joins the serving thread and closes every descriptor (the TCP peer sees the
    // connection close). May be started again, on the same port too. Units and behaviours stay.
    void stop();

    uint16_t port() const;
    std::string ptyPath() const;
    // TCP connections accepted since construction.
    size_t connections() const;

    // key: the command ("97"), or the command, a blank and the first field ("98 B5", "78 06"),
    // which wins over the bare command; "*" applies to every command without a key of its own.
    void setBehaviour(const std::string& key, const CommandBehaviour& behaviour);
    void clearBehaviour(const std::string& key);
    // The next `count` request frames, whatever their command, get no answer at all (a register
    // switched on late, a link that loses what it is sent); behaviours apply from the one after.
    void setSilentRequests(size_t count);
    // While answers are held none goes out: each waits, after its delay, for releaseAnswers (or
    // stop). The requests are still received and recorded.
    void holdAnswers();
    void releaseAnswers();
    void setDleAnswer(uint8_t byte);
    // Floods the link, as a faulty register may: once a connection is served, `lead` is written
    // once and then `unit` over and over, as fast as the link takes it, between the answers
    // (which still go out whole, between two units). An empty `unit` ends the flood. A frame as
    // `unit` is a register sending stray frames without pause; STX as `lead` and filler bytes
    // as `unit` are one frame that never ends.
    void setFlood(const Bytes& unit, const Bytes& lead = {});
    // setFlood's unit and lead for a register sending one frame that never ends: STX, then
    // filler bytes without ETX.
    struct Flood {
        Bytes unit;
        Bytes lead;
    };
    static Flood endlessFrameFlood();

    std::vector<ReceivedUnit> units() const;
    // How many units have been received, without a copy of them.
    size_t unitCount() const;
    // How many of the units received so far are frames (STX first) of `command`, and, when
    // `firstField` is given, with that as their field 1.
    size_t requestsWith(const std::string& command, const std::string& firstField = "") const;
    // Waits until at least `count` units have been received; false when the deadline passed.
    bool waitForUnits(size_t count, std::chrono::milliseconds deadline) const;
    void clearUnits();

    // Reply fields after the command: "88", status, the code as 4 hex digits (little-endian),
    // a date stamp, then data from field 5 on.
    static std::vector<std::string> replyFields(uint16_t code, const std::vector<std::string>& data = {},
                                                const std::string& status = "0000");
    // A reply frame that answers no request: sequence byte 0x7E (the gateway sends none with it),
    // command 00, code 0 and `data` from field 5 on.
    static Bytes strayFrame(const std::vector<std::string>& data = {});

private:
    struct Answer {
        uint8_t seq = 0;
        std::string command;
        std::vector<std::string> fields;
        std::string key;
    };
    enum class Mode { Idle, Tcp, Pty };

    bool startServing(Mode mode);
    void serveLoop();
    void acceptConnection();
    void readLink();
    void closeLink();
    void processUnits();
    void handleUnit(const ReceivedUnit& unit);
    void handleRequest(const ReceivedUnit& unit);
    void handleBlock();
    void sendAnswer(const Answer& answer, bool repeat = false);
    std::vector<std::string> defaultFields(const std::string& command, const std::string& sub,
                                           const std::vector<std::string>& request);
    // A copy of the behaviour for key as it applies now: the counts of the given phase are 1 when
    // they apply to this request or answer (and are counted down) and 0 otherwise.
    enum class Phase { Request, Answer };
    CommandBehaviour takeBehaviour(const std::string& key, Phase phase);
    // Writes an answer whole: first the rest of a flood unit begun, then `bytes`.
    bool writeAll(const Bytes& bytes);
    bool writeRaw(const Bytes& bytes);
    // Serving thread: takes up a changed flood setting and writes what the link takes of it now.
    void refreshFlood();
    void writeFlood();
    bool flooding() const { return !floodUnit.empty() && linkFd >= 0; }
    // Drains the wake pipe; true when stop() asked the serving thread to end.
    bool woken();
    // Sleeps unless stop() comes first; false when stopping.
    bool pause(std::chrono::milliseconds duration);
    // pause for an answer's delay: repeats set aside go out meanwhile as they fall due.
    bool pauseServing(std::chrono::milliseconds duration);
    // Serving thread: writes the repeats set aside whose time has come.
    void writeDueRepeats();
    bool stopping() const;
    // Serving thread: waits while answers are held; false when stopped meanwhile.
    bool awaitRelease();

    const Bytes password;

    mutable std::mutex mutex;  // guards everything below but the serving thread's own state
    mutable std::condition_variable changed;
    std::map<std::string, CommandBehaviour> behaviours;
    std::vector<ReceivedUnit> received;
    uint8_t dleAnswer = 0x06;
    size_t silentRequests = 0;
    bool answersHeld = false;
    bool stopRequested = false;
    size_t accepted = 0;
    uint16_t listenPort = 0;
    std::string slavePath;
    Bytes floodSetUnit;
    Bytes floodSetLead;
    uint64_t floodGeneration = 0;

    // Serving thread's own state; set up before it starts and released after it is joined.
    Mode mode = Mode::Idle;
    std::thread server;
    int wakeRead = -1;
    int wakeWrite = -1;
    int listenFd = -1;
    int linkFd = -1;   // the accepted connection or the pty master
    int slaveFd = -1;  // held open so that the master never reads a hang-up between gateway opens
    Bytes rx;
    size_t blockScanned = 0;  // bytes at the front of rx searched for a block's ESC ESC already
    std::optional<Answer> lastAnswer;
    // Repeats set aside (repeatAside), each with the time it goes out, in that order.
    std::vector<std::pair<std::chrono::steady_clock::time_point, Bytes>> asideRepeats;
    uint32_t receiptNumber = 0;
    // The flood as the serving thread writes it: the setting of generation floodSeen, the lead
    // still to go on this connection, and the batch of whole units being written from floodOffset.
    uint64_t floodSeen = 0;
    Bytes floodUnit;
    Bytes floodLead;
    bool floodLeadDue = false;
    Bytes floodBatch;
    size_t floodOffset = 0;
};

}  // namespace qarn::test
