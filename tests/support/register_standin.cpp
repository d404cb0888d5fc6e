/*
 * Plays the register end of the gateway's link, either as a loopback TCP listener that serves one
 * connection at a time or as the master side of a pseudo-terminal. One server thread, started by
 * startTcp or startPty from the idle mode and ended by stop, polls a wake pipe, the link and the
 * listener, cuts the bytes read into units, records each one for the test and answers requests.
 * The test thread changes behaviours, floods and holds through setters under `mutex`, while
 * descriptors, read buffers and pending repeats belong to the server thread. stop must run before
 * the object is started again.
 */
#include "support/register_standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "driver/link_frame.h"
#include "frame/codecs.h"
#include "frame/frame_field.h"

namespace qarn::test {

namespace {

// Error codes the stand-in answers on its own (low byte, little-endian in field 3).
constexpr uint16_t kBadFieldFormat = 0x02;
constexpr uint16_t kBadChecksum = 0x04;
constexpr uint16_t kBadPassword = 0x05;

// Request layout as handleRequest reads it: byte 0 is STX, bytes 1 to 4 the password, byte 5 the
// sequence byte, and the last kChecksumSize bytes the checksum.
constexpr size_t kPasswordOffset = 1;
constexpr size_t kPasswordSize = 4;
constexpr size_t kSeqOffset = 5;
constexpr size_t kChecksumSize = 4;
// Shortest request that has a sequence byte and room for ETX and checksum.
constexpr size_t kMinRequest = kSeqOffset + 1 + 1 + kChecksumSize;
// Bytes kept while no unit can be made of them; beyond this they are dropped. The longest units
// the gateway sends are a point-of-sale client's binary block of up to 1 MiB behind its 0x70
// frame, and the crypto requests (a B5 or B6 field of up to 65565 bytes as hexadecimal text,
// about 131 KB); 2 MiB holds them with room and still bounds a peer that sends bytes that never
// make a unit.
constexpr size_t kMaxPending = 2 * 1024 * 1024;
// Bytes read at a time: a frame of 131 KB arrives in a few reads, each of which scans the bytes
// pending for the end of a unit.
constexpr size_t kReadChunk = 64 * 1024;
// Bytes of flood units written at a time.
constexpr size_t kFloodBatch = 64 * 1024;
// The sequence byte of stray frames, and the filler bytes of a frame that never ends.
constexpr uint8_t kStraySeq = 0x7E;
// endlessFrameFlood repeats this many 'x' bytes after a single STX, so the frame that STX opens
// never ends.
constexpr size_t kFillerRun = 4096;
// A DLE unit whose second byte is this gets no answer byte at all.
constexpr uint8_t kDleNoAnswer = '6';
// Behaviour key used only when neither the full "command sub" key nor the command alone has a
// behaviour.
constexpr const char* kAnyCommand = "*";

// Crypto stand-in: the "ciphertext" of a B5 payload tree is kCipherMark followed by the tree's
// bytes XOR kCipherKey. B6 accepts only that form.
constexpr uint8_t kCipherMark = 0xC5;
constexpr uint8_t kCipherKey = 0x5A;
// Time bytes and the fixed record 2003 in front of the payload tree of a B5 field.
constexpr size_t kEncryptPrefix = 10;

// TLV tags of the crypto payloads.
constexpr uint16_t kTagEncryptRoot = 2120;
constexpr uint16_t kTagDecryptRoot = 2122;
constexpr uint16_t kTagControlled = 46100;
constexpr uint16_t kTagControlledIn = 46101;
constexpr uint16_t kTagControlledOut = 46102;
constexpr uint16_t kTagTrusted = 46110;
constexpr uint16_t kTagTrustedFirst = 46111;
constexpr uint16_t kTagTrustedSecond = 46112;
constexpr uint16_t kTagTrustedDigest = 46113;

// Two bytes, low byte first, then hexadecimal text: code 0x0105 gives the bytes 0x05, 0x01 before
// encoding.
std::string codeText(uint16_t code) {
    return bytesToHex(Bytes{static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>(code >> 8)});
}

// Four bytes, least significant first: 1 gives 01 00 00 00 before hexadecimal encoding.
std::string hex32(uint32_t value) {
    Bytes le(4);
    for (size_t i = 0; i < le.size(); ++i) le[i] = static_cast<uint8_t>(value >> (8 * i));
    return bytesToHex(le);
}

// Tag and length are each two bytes, low byte first: tag 46102 (0xB416) with a 3-byte value gives
// 16 B4 03 00 and then the value.
void appendTlv(Bytes& out, uint16_t tag, const Bytes& value) {
    const auto length = static_cast<uint16_t>(value.size());
    out.push_back(static_cast<uint8_t>(tag & 0xFF));
    out.push_back(static_cast<uint8_t>(tag >> 8));
    out.push_back(static_cast<uint8_t>(length & 0xFF));
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.insert(out.end(), value.begin(), value.end());
}

// Gives the first record with `tag`, as a pointer into `records`, so it is valid only while
// `records` lives.
const Tlv* findTlv(const std::vector<Tlv>& records, uint16_t tag) {
    for (const Tlv& record : records) {
        if (record.tag == tag) return &record;
    }
    return nullptr;
}

// The records inside the value of the first record with `tag`; empty when absent or malformed.
std::vector<Tlv> childrenOf(const std::vector<Tlv>& records, uint16_t tag) {
    std::vector<Tlv> children;
    const Tlv* record = findTlv(records, tag);
    // A failed parse may leave some records behind, so they are cleared and a malformed value
    // reads the same as an absent one.
    if (record == nullptr || !parseTlv(record->value, children)) children.clear();
    return children;
}

// XOR with a single key undoes itself, so decryptAnswer gets the original tree back by running the
// same function again.
Bytes xorCipher(const Bytes& in) {
    Bytes out = in;
    for (uint8_t& b : out) b ^= kCipherKey;
    return out;
}

// B5: field 5 is the stand-in ciphertext of the payload tree behind the 10-byte prefix.
std::optional<std::string> encryptAnswer(const std::vector<std::string>& request) {
    // request[2] is the third parsed field, the hexadecimal payload; nullopt makes defaultFields
    // answer kBadFieldFormat.
    if (request.size() < 3) return std::nullopt;
    const Bytes plain = hexToBytes(request[2]);
    if (plain.size() < kEncryptPrefix) return std::nullopt;
    // For example 10 prefix bytes followed by a tree of 01 02 give C5 5B 58.
    Bytes cipher{kCipherMark};
    const Bytes tree = xorCipher(Bytes(plain.begin() + kEncryptPrefix, plain.end()));
    cipher.insert(cipher.end(), tree.begin(), tree.end());
    return bytesToHex(cipher);
}

// B6: field 5 is one leading byte and the decrypted tree: record 2122 holding 46100 { 46102
// data } for a CONTROLLED payload, or 46110 { 46111 block, 46112 empty, 46113 digest } for a
// TRUSTED one, so that the gateway's unwrapping gives back what was encrypted.
std::optional<std::string> decryptAnswer(const std::vector<std::string>& request) {
    if (request.size() < 3) return std::nullopt;
    const Bytes cipher = hexToBytes(request[2]);
    // Only bytes produced by encryptAnswer begin with kCipherMark; anything else is refused.
    if (cipher.empty() || cipher[0] != kCipherMark) return std::nullopt;
    std::vector<Tlv> top;
    if (!parseTlv(xorCipher(Bytes(cipher.begin() + 1, cipher.end())), top)) return std::nullopt;
    // When record 2120 is absent or malformed, `payload` is empty, neither branch below matches
    // and the answer is nullopt.
    const std::vector<Tlv> payload = childrenOf(top, kTagEncryptRoot);

    Bytes inner;
    // The CONTROLLED input data of record 46101 comes back unchanged, re-tagged as 46102 inside
    // 46100.
    if (findTlv(payload, kTagControlled) != nullptr) {
        const std::vector<Tlv> controlled = childrenOf(payload, kTagControlled);
        const Tlv* data = findTlv(controlled, kTagControlledIn);
        if (data == nullptr) return std::nullopt;
        Bytes leaf;
        appendTlv(leaf, kTagControlledOut, data->value);
        appendTlv(inner, kTagControlled, leaf);
    } else if (findTlv(payload, kTagTrusted) != nullptr) {
        // 46111 and 46113 must both be present; 46112 is always written empty, whatever the
        // request held there.
        const std::vector<Tlv> trusted = childrenOf(payload, kTagTrusted);
        const Tlv* block = findTlv(trusted, kTagTrustedFirst);
        const Tlv* digest = findTlv(trusted, kTagTrustedDigest);
        if (block == nullptr || digest == nullptr) return std::nullopt;
        Bytes parts;
        appendTlv(parts, kTagTrustedFirst, block->value);
        appendTlv(parts, kTagTrustedSecond, {});
        appendTlv(parts, kTagTrustedDigest, digest->value);
        appendTlv(inner, kTagTrusted, parts);
    } else {
        return std::nullopt;
    }
    // The leading byte is 0x00, followed by the single root record 2122.
    Bytes decrypted{0x00};
    appendTlv(decrypted, kTagDecryptRoot, inner);
    return bytesToHex(decrypted);
}

// Gives the local date as ddmmyy and the time as HHMM. localtime_r is used because the server
// thread runs alongside the test thread.
std::vector<std::string> localDateTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char date[16];
    char time[16];
    std::strftime(date, sizeof(date), "%d%m%y", &local);
    std::strftime(time, sizeof(time), "%H%M", &local);
    return {date, time};
}

// Uses up one occurrence of a counted fault: false at zero or below, and a count equal to
// CommandBehaviour::kAlways is left as it is, so it stays in effect.
bool takeOne(int& count) {
    if (count <= 0) return false;
    if (count != CommandBehaviour::kAlways) --count;
    return true;
}

// "98 B5" gives "98"; a key without a space is returned whole.
std::string commandOfKey(const std::string& key) {
    return key.substr(0, key.find(' '));
}

}  // namespace

// The password is kept as bytes so it can be compared directly with bytes 1 to 4 of a frame.
RegisterStandin::RegisterStandin(const std::string& password) : password(password.begin(), password.end()) {}

// stop joins the server thread before any member it uses is destroyed.
RegisterStandin::~RegisterStandin() {
    stop();
}

// Every answer starts with the same four fields, the result code as two-byte hexadecimal text in
// the third, followed by `data`.
std::vector<std::string> RegisterStandin::replyFields(uint16_t code, const std::vector<std::string>& data,
                                                      const std::string& status) {
    std::vector<std::string> fields{"88", status, codeText(code), "161212121A"};
    fields.insert(fields.end(), data.begin(), data.end());
    return fields;
}

// A complete, valid answer frame whose sequence byte (kStraySeq) matches no request, for a
// behaviour's `stray` bytes.
Bytes RegisterStandin::strayFrame(const std::vector<std::string>& data) {
    return buildReplyFrame(kStraySeq, "00", replyFields(0, data));
}

// The lead, a single STX, opens a frame, and the unit is filler that is repeated for as long as
// the link accepts bytes.
RegisterStandin::Flood RegisterStandin::endlessFrameFlood() {
    return Flood{Bytes(kFillerRun, 'x'), Bytes{STX}};
}

// Fails unless the object is idle. Port 0 lets the kernel choose the port, and getsockname below
// reads back the one it chose. SO_REUSEADDR lets it bind a port that freeLoopbackPort's socket
// still holds.
bool RegisterStandin::startTcp(uint16_t port) {
    if (mode != Mode::Idle) return false;
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd < 0) return false;
    const int on = 1;
    ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd, SOMAXCONN) != 0 ||
        ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listenFd);
        listenFd = -1;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Written under the mutex because port() is read from the test thread.
        listenPort = ntohs(address.sin_port);
    }
    return startServing(Mode::Tcp);
}

// Fails unless idle. The gateway opens ptyPath(); the slave descriptor stays open here until stop.
bool RegisterStandin::startPty() {
    if (mode != Mode::Idle) return false;
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
    char name[128];
    termios raw{};
    if (::ptsname_r(master, name, sizeof(name)) != 0 || ::tcgetattr(slave, &raw) != 0) {
        ::close(master);
        ::close(slave);
        return false;
    }
    // A serial line carries bytes unchanged: no echo, no translation, until the gateway sets it up.
    ::cfmakeraw(&raw);
    ::tcsetattr(slave, TCSANOW, &raw);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    linkFd = master;
    slaveFd = slave;
    {
        std::lock_guard<std::mutex> lock(mutex);
        slavePath = name;
    }
    return startServing(Mode::Pty);
}

// The wake pipe lets stop and setFlood interrupt a poll in serveLoop or writeRaw. If the pipe
// cannot be made, the mode is set anyway so that stop closes the descriptors the caller opened.
bool RegisterStandin::startServing(Mode newMode) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        mode = newMode;
        stop();
        return false;
    }
    wakeRead = wake[0];
    wakeWrite = wake[1];
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A previous stop left this true; it must be cleared before the thread starts, or
        // serveLoop would end at once.
        stopRequested = false;
    }
    mode = newMode;
    server = std::thread(&RegisterStandin::serveLoop, this);
    return true;
}

// Does nothing when idle. The notify wakes waits in awaitRelease, pause and pauseServing, and the
// pipe byte wakes poll. The thread is joined before the descriptors are closed because it still
// uses them, and the per-link state is cleared so that a later start begins afresh.
void RegisterStandin::stop() {
    if (mode == Mode::Idle) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
    }
    changed.notify_all();
    if (wakeWrite >= 0) {
        const uint8_t one = 1;
        (void)!::write(wakeWrite, &one, 1);
    }
    if (server.joinable()) server.join();
    for (int* fd : {&wakeRead, &wakeWrite, &listenFd, &linkFd, &slaveFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    rx.clear();
    blockScanned = 0;
    lastAnswer.reset();
    floodSeen = 0;
    floodUnit.clear();
    floodBatch.clear();
    floodOffset = 0;
    mode = Mode::Idle;
}

// These getters take the mutex so any thread can call them while the server runs.
uint16_t RegisterStandin::port() const {
    std::lock_guard<std::mutex> lock(mutex);
    return listenPort;
}

std::string RegisterStandin::ptyPath() const {
    std::lock_guard<std::mutex> lock(mutex);
    return slavePath;
}

// The number of TCP connections accepted so far; each new one replaces the link before it.
size_t RegisterStandin::connections() const {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted;
}

// The key is "command sub", "command" or "*"; setting a key again replaces its counts.
void RegisterStandin::setBehaviour(const std::string& key, const CommandBehaviour& behaviour) {
    std::lock_guard<std::mutex> lock(mutex);
    behaviours[key] = behaviour;
}

void RegisterStandin::clearBehaviour(const std::string& key) {
    std::lock_guard<std::mutex> lock(mutex);
    behaviours.erase(key);
}

// The next `count` requests long enough to parse get no answer, before checksum, password or
// behaviours are looked at.
void RegisterStandin::setSilentRequests(size_t count) {
    std::lock_guard<std::mutex> lock(mutex);
    silentRequests = count;
}

void RegisterStandin::setDleAnswer(uint8_t byte) {
    std::lock_guard<std::mutex> lock(mutex);
    dleAnswer = byte;
}

// Publishes the flood under a generation number that refreshFlood compares. The pipe byte makes
// serveLoop rebuild its poll set with POLLOUT; woken() returns false because no stop is requested,
// so serving goes on.
void RegisterStandin::setFlood(const Bytes& unit, const Bytes& lead) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        floodSetUnit = unit;
        floodSetLead = lead;
        ++floodGeneration;
    }
    if (wakeWrite >= 0) {
        const uint8_t one = 1;
        (void)!::write(wakeWrite, &one, 1);
    }
}

std::vector<ReceivedUnit> RegisterStandin::units() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

size_t RegisterStandin::unitCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received.size();
}

// Counts STX units whose field 0 is `command` and, when `firstField` is not empty, whose field 1
// is `firstField`.
size_t RegisterStandin::requestsWith(const std::string& command, const std::string& firstField) const {
    size_t count = 0;
    std::lock_guard<std::mutex> lock(mutex);  // no copy of the units: blocks may be megabytes
    for (const ReceivedUnit& unit : received) {
        const std::vector<std::string>& fields = unit.fields;
        if (fields.empty() || fields[0] != command) continue;
        if (firstField.empty() || (fields.size() > 1 && fields[1] == firstField)) ++count;
    }
    return count;
}

// processUnits notifies after recording each unit; the result is false when `deadline` passes
// before `count` units are there.
bool RegisterStandin::waitForUnits(size_t count, std::chrono::milliseconds deadline) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, deadline, [&] { return received.size() >= count; });
}

// Only the record is cleared; bytes pending in `rx` and the last answer stay.
void RegisterStandin::clearUnits() {
    std::lock_guard<std::mutex> lock(mutex);
    received.clear();
}

// While held, sendAnswer waits in awaitRelease before writing, so the server thread reads nothing
// more until releaseAnswers or stop.
void RegisterStandin::holdAnswers() {
    std::lock_guard<std::mutex> lock(mutex);
    answersHeld = true;
}

void RegisterStandin::releaseAnswers() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        answersHeld = false;
    }
    changed.notify_all();
}

// Returns false when a stop ends the wait, so the caller writes nothing.
bool RegisterStandin::awaitRelease() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !answersHeld || stopRequested; });
    return !stopRequested;
}

bool RegisterStandin::stopping() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopRequested;
}

// True after the full duration, false when stop interrupts it. Repeats set aside are not written
// during this wait.
bool RegisterStandin::pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex);
    return !changed.wait_for(lock, duration, [this] { return stopRequested; });
}

// Unlike pause, it wakes at the end or at the time of the first queued repeat, writes any repeats
// that are due and waits again, so NAK repeats go out while an answer is delayed. False on stop.
bool RegisterStandin::pauseServing(std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    for (;;) {
        writeDueRepeats();
        auto until = end;
        if (!asideRepeats.empty()) until = std::min(until, asideRepeats.front().first);
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (changed.wait_until(lock, until, [this] { return stopRequested; })) return false;
        }
        if (std::chrono::steady_clock::now() >= end) return true;
    }
}

// Writes queued repeats from the front as long as their time has come, and stops at the first that
// is not yet due.
void RegisterStandin::writeDueRepeats() {
    while (!asideRepeats.empty() && asideRepeats.front().first <= std::chrono::steady_clock::now()) {
        const Bytes wire = std::move(asideRepeats.front().second);
        asideRepeats.erase(asideRepeats.begin());
        writeAll(wire);
    }
}

// Looks up the full key, then the command, then "*"; with no match a default CommandBehaviour is
// returned. The returned copy has 1 or 0 for each fault of this phase, takes one use from the
// stored count, and has the other phase's faults at 0. Drop is only used up when the request is
// not silent: stored silent 1 and drop 2 (neither kAlways) make the first request silent and the
// next two dropped.
CommandBehaviour RegisterStandin::takeBehaviour(const std::string& key, Phase phase) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = behaviours.find(key);
    if (it == behaviours.end()) it = behaviours.find(commandOfKey(key));
    if (it == behaviours.end()) it = behaviours.find(kAnyCommand);
    if (it == behaviours.end()) return {};
    CommandBehaviour& stored = it->second;
    CommandBehaviour now = stored;
    if (phase == Phase::Request) {
        now.silent = takeOne(stored.silent) ? 1 : 0;
        now.drop = now.silent == 0 && takeOne(stored.drop) ? 1 : 0;
        now.wrongSeq = now.badChecksum = now.cutMidReply = 0;
    } else {
        now.wrongSeq = takeOne(stored.wrongSeq) ? 1 : 0;
        now.badChecksum = takeOne(stored.badChecksum) ? 1 : 0;
        now.cutMidReply = takeOne(stored.cutMidReply) ? 1 : 0;
        now.silent = now.drop = 0;
    }
    return now;
}

// The poll set is rebuilt on every turn because accept, closeLink and flooding change it. Index 0
// is always the wake pipe, so an index of 0 means the link or listener is absent. The timeout runs
// until the first repeat set aside is due; with none it waits without limit.
void RegisterStandin::serveLoop() {
    while (!stopping()) {
        refreshFlood();
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = {wakeRead, POLLIN, 0};
        const nfds_t linkIndex = linkFd >= 0 ? count : 0;
        if (linkFd >= 0) fds[count++] = {linkFd, static_cast<short>(POLLIN | (flooding() ? POLLOUT : 0)), 0};
        const nfds_t listenIndex = listenFd >= 0 ? count : 0;
        if (listenFd >= 0) fds[count++] = {listenFd, POLLIN, 0};
        int timeout = -1;
        if (!asideRepeats.empty()) {
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(asideRepeats.front().first -
                                                                           std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<int64_t>(0, wait.count()));
        }
        // Any poll error other than EINTR ends the server thread.
        if (::poll(fds, count, timeout) < 0 && errno != EINTR) return;
        if (fds[0].revents != 0 && woken()) return;
        writeDueRepeats();
        const short linkEvents = linkIndex != 0 ? fds[linkIndex].revents : 0;
        // The link first: an accept below may replace it.
        if ((linkEvents & ~POLLOUT) != 0) readLink();
        if ((linkEvents & POLLOUT) != 0 && flooding()) writeFlood();
        if (listenIndex != 0 && fds[listenIndex].revents != 0) acceptConnection();
    }
}

// Empties the non-blocking pipe so the next poll does not return at once for the same byte.
bool RegisterStandin::woken() {
    uint8_t drain[64];
    while (::read(wakeRead, drain, sizeof(drain)) > 0) {
    }
    return stopping();
}

// Runs only when setFlood has changed the generation. writeAll with no bytes first finishes the
// unit half written, so the new unit starts on a unit boundary; the lead is written before it.
void RegisterStandin::refreshFlood() {
    Bytes unit;
    Bytes lead;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (floodGeneration == floodSeen) return;
        floodSeen = floodGeneration;
        unit = floodSetUnit;
        lead = floodSetLead;
    }
    writeAll({});  // the unit begun goes out whole
    floodUnit = std::move(unit);
    floodLead = std::move(lead);
    floodLeadDue = true;
}

// The lead goes out first through the blocking writeRaw. The batch is refilled with whole copies
// until it reaches kFloodBatch: a 5000-byte unit gives 14 copies, 70000 bytes. A non-blocking send
// then writes what fits, and floodOffset remembers the partial write until the next POLLOUT; a
// failed send is only retried then.
void RegisterStandin::writeFlood() {
    if (floodLeadDue) {
        floodLeadDue = false;
        if (!writeRaw(floodLead)) return;
    }
    if (floodOffset == floodBatch.size()) {
        floodBatch.clear();
        while (floodBatch.size() < kFloodBatch)
            floodBatch.insert(floodBatch.end(), floodUnit.begin(), floodUnit.end());
        floodOffset = 0;
    }
    const uint8_t* data = floodBatch.data() + floodOffset;
    const size_t size = floodBatch.size() - floodOffset;
    const ssize_t n = mode == Mode::Tcp ? ::send(linkFd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT)
                                        : ::write(linkFd, data, size);
    if (n > 0) floodOffset += static_cast<size_t>(n);
}

// A new connection replaces the old link and its state, and the flood lead is due again on it.
void RegisterStandin::acceptConnection() {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    closeLink();
    linkFd = fd;
    floodLeadDue = true;
    std::lock_guard<std::mutex> lock(mutex);
    ++accepted;
}

// Only a TCP link is closed; on a pty this does nothing, which also makes drop and cutMidReply
// leave a pty link open.
void RegisterStandin::closeLink() {
    if (mode != Mode::Tcp || linkFd < 0) return;
    ::close(linkFd);
    linkFd = -1;
    rx.clear();
    blockScanned = 0;
    lastAnswer.reset();
    floodBatch.clear();
    floodOffset = 0;
    asideRepeats.clear();
}

// Appends up to kReadChunk bytes to `rx` and shrinks it back to what arrived, which on an error
// means its old size. n == 0 is the end of the stream; EAGAIN and EINTR leave the link open.
void RegisterStandin::readLink() {
    const size_t before = rx.size();
    rx.resize(before + kReadChunk);
    const ssize_t n = ::read(linkFd, rx.data() + before, kReadChunk);
    rx.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
        processUnits();
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (mode == Mode::Tcp) {
            closeLink();
        } else {
            ::close(linkFd);  // a pty master that fails although the slave is held: nothing to serve
            linkFd = -1;
        }
    }
}

// The loop stops when a behaviour has closed the link or a stop is requested. A unit starting with
// STX, ENQ, NAK or DLE is measured by frameLength, where 0 means not yet complete. Any other first
// byte starts a block that ends with ESC ESC, both included.
void RegisterStandin::processUnits() {
    while (!rx.empty() && linkFd >= 0 && !stopping()) {
        const uint8_t first = rx[0];
        const bool unitStart = first == STX || first == ENQ || first == NAK || first == DLE;
        size_t length = 0;
        if (unitStart) {
            length = frameLength(rx);
        } else {
            // Searched from where the last read's search ended (less one byte, an ESC that may
            // begin the pair): a block of a megabyte arrives in hundreds of reads.
            const Bytes escEsc{ESC, ESC};
            // With blockScanned at 1000 the search starts at 999, so an ESC at 999 followed by one
            // at 1000 is still found.
            const auto from = rx.begin() + static_cast<long>(blockScanned == 0 ? 0 : blockScanned - 1);
            const auto end = std::search(from, rx.end(), escEsc.begin(), escEsc.end());
            if (end != rx.end()) length = static_cast<size_t>(end - rx.begin()) + escEsc.size();
        }
        if (length == 0) {
            // An incomplete block remembers how far it has been searched. Pending bytes beyond
            // kMaxPending are dropped whole, with no unit recorded for them.
            blockScanned = unitStart ? 0 : rx.size();
            if (rx.size() > kMaxPending) {
                rx.clear();
                blockScanned = 0;
            }
            return;
        }
        blockScanned = 0;
        // The unit is recorded before it is answered, so a test sees a request even when it gets
        // no answer. Fields are parsed only for STX frames.
        ReceivedUnit unit{
            std::chrono::steady_clock::now(), Bytes(rx.begin(), rx.begin() + static_cast<long>(length)), {}};
        rx.erase(rx.begin(), rx.begin() + static_cast<long>(length));
        if (first == STX) {
            for (const FrameField& field : parseFields(unit.bytes)) unit.fields.push_back(field.str());
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(unit);
        }
        changed.notify_all();
        if (unitStart) {
            handleUnit(unit);
        } else {
            handleBlock();
        }
    }
}

// NAK sends the last answer again as a repeat: without stray bytes and with the repeat delay. ENQ
// gets nothing back.
void RegisterStandin::handleUnit(const ReceivedUnit& unit) {
    switch (unit.bytes[0]) {
        case STX:
            handleRequest(unit);
            break;
        case NAK:
            if (lastAnswer) sendAnswer(*lastAnswer, true);
            break;
        case DLE:
            if (unit.bytes[1] != kDleNoAnswer) {
                uint8_t answer = 0;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    answer = dleAnswer;
                }
                writeAll(Bytes{answer});
            }
            break;
        default:  // ENQ: nothing is awaited
            break;
    }
}

// A block is acknowledged only after some request has been answered: with that answer's sequence
// and command and plain success fields. lastAnswer is replaced so a NAK repeats this
// acknowledgement.
void RegisterStandin::handleBlock() {
    if (!lastAnswer) return;
    Answer answer = *lastAnswer;
    answer.fields = replyFields(0);
    lastAnswer = answer;
    sendAnswer(answer);
}

// A frame shorter than kMinRequest stays recorded but gets no answer. The key joins the first two
// fields: "98" and "B5" give "98 B5". The checksum is checked before the password, and behaviours
// apply only when both pass. A password that is not exactly four bytes makes every request fail
// with kBadPassword.
void RegisterStandin::handleRequest(const ReceivedUnit& unit) {
    const Bytes& frame = unit.bytes;
    if (frame.size() < kMinRequest) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (silentRequests > 0) {
            --silentRequests;
            return;
        }
    }
    Answer answer;
    answer.seq = frame[kSeqOffset];
    const std::vector<std::string>& request = unit.fields;
    answer.command = request.empty() ? std::string() : request[0];
    const std::string sub = request.size() > 1 ? request[1] : std::string();
    answer.key = sub.empty() ? answer.command : answer.command + " " + sub;

    const size_t bodyEnd = frame.size() - kChecksumSize;
    const Bytes expected =
        bccToHex(byteSum(Bytes(frame.begin(), frame.begin() + static_cast<long>(bodyEnd))));
    const bool checksumOk =
        std::equal(expected.begin(), expected.end(), frame.begin() + static_cast<long>(bodyEnd));
    const bool passwordOk = password.size() == kPasswordSize &&
                            std::equal(password.begin(), password.end(), frame.begin() + kPasswordOffset);

    if (!checksumOk) {
        answer.fields = replyFields(kBadChecksum);
    } else if (!passwordOk) {
        answer.fields = replyFields(kBadPassword);
    } else {
        const CommandBehaviour behaviour = takeBehaviour(answer.key, Phase::Request);
        if (behaviour.silent != 0) return;
        if (behaviour.drop != 0) {
            closeLink();
            return;
        }
        // Precedence: error code, then echo of the second field, then fixed fields, then the
        // default answer.
        if (behaviour.errorCode) {
            answer.fields = replyFields(*behaviour.errorCode);
        } else if (behaviour.echo) {
            answer.fields = replyFields(0, {sub});
        } else if (behaviour.fields) {
            answer.fields = *behaviour.fields;
        } else {
            answer.fields = defaultFields(answer.command, sub, request);
        }
    }
    // Kept before sending, so a NAK can repeat it even when this send is held, cut or delayed.
    lastAnswer = answer;
    sendAnswer(answer);
}

// Fixed answers per command and sub-command; all others get plain success. receiptNumber grows by
// one for each "14" request, across links.
std::vector<std::string> RegisterStandin::defaultFields(const std::string& command, const std::string& sub,
                                                        const std::vector<std::string>& request) {
    if (command == "97") {
        return replyFields(
            0, {"Standin-01", "1.0.0", "0000000000000777", "0000000001012345", "7700000000", "", kFnSerial});
    }
    if (command == "29") {
        // Index n - 5 holds protocol field n, so field 12 is data[7].
        std::vector<std::string> data(17);  // fields 5 to 21
        data[12 - 5] = "0100";              // document number
        data[13 - 5] = "311227";            // validity date
        data[14 - 5] = "fn-1.2";            // fiscal-drive version
        data[20 - 5] = "0A00";              // document count
        data[21 - 5] = "E803";              // free memory
        return replyFields(0, data);
    }
    if (command == "43") return replyFields(0, localDateTime());
    if (command == "78" && sub == "06") return replyFields(0, {"", "", "D007"});
    if (command == "98" && sub == "FF") return replyFields(0, {"", "01000000", "00000065", "80F7FF66"});
    if (command == "98" && (sub == "B5" || sub == "B6")) {
        const std::optional<std::string> data = sub == "B5" ? encryptAnswer(request) : decryptAnswer(request);
        // A B5 or B6 request that cannot be handled is answered with kBadFieldFormat instead.
        return data ? replyFields(0, {*data}) : replyFields(kBadFieldFormat);
    }
    if (command == "14") return replyFields(0, {hex32(++receiptNumber)});
    if (command == "24" || command == "25") return replyFields(0, {"0B", "", "", "00", "01", "00", "0A"});
    if (command == "26") return replyFields(0, {"03", "00"});
    return replyFields(0);
}

// The faults of the answer phase are taken first. The wrong sequence byte defaults to seq + 1,
// which wraps, so 0xFF becomes 0x00. Garbage comes first, stray bytes only on the first send, and
// then the frame. A bad checksum changes the last byte to '1' when it is '0' and to '0' otherwise.
void RegisterStandin::sendAnswer(const Answer& answer, bool repeat) {
    const CommandBehaviour behaviour = takeBehaviour(answer.key, Phase::Answer);
    const uint8_t wrongSeq = behaviour.wrongSeqValue.value_or(static_cast<uint8_t>(answer.seq + 1));
    const uint8_t seq = behaviour.wrongSeq != 0 ? wrongSeq : answer.seq;
    Bytes wire = behaviour.garbage;
    if (!repeat) wire.insert(wire.end(), behaviour.stray.begin(), behaviour.stray.end());
    const Bytes reply = buildReplyFrame(seq, answer.command, answer.fields);
    wire.insert(wire.end(), reply.begin(), reply.end());
    if (behaviour.badChecksum != 0) wire.back() = wire.back() == '0' ? '1' : '0';
    // A repeat set aside is queued with its delay and returns at once, so serving goes on and a
    // hold does not apply to it.
    if (repeat && behaviour.repeatAside && behaviour.repeatDelay) {
        asideRepeats.emplace_back(std::chrono::steady_clock::now() + *behaviour.repeatDelay, wire);
        return;
    }
    const std::chrono::milliseconds delay =
        repeat ? behaviour.repeatDelay.value_or(behaviour.delay) : behaviour.delay;
    if (delay.count() > 0 && !pauseServing(delay)) return;
    if (!awaitRelease()) return;
    // Writes the first half of the bytes (20 of 41) and closes the link.
    if (behaviour.cutMidReply != 0) {
        writeAll(Bytes(wire.begin(), wire.begin() + static_cast<long>(wire.size() / 2)));
        closeLink();
        return;
    }

    size_t from = 0;
    // Cuts must rise and lie inside the wire bytes; any other cut is skipped. A stop during a
    // pause leaves the rest unwritten.
    for (const size_t cut : behaviour.splitAt) {
        if (cut <= from || cut >= wire.size()) continue;
        if (!writeAll(Bytes(wire.begin() + static_cast<long>(from), wire.begin() + static_cast<long>(cut))))
            return;
        if (!pause(behaviour.splitPause)) return;
        from = cut;
    }
    writeAll(Bytes(wire.begin() + static_cast<long>(from), wire.end()));
}

// When a flood batch is partly written, the current unit is finished first so the peer never sees
// a unit cut by an answer. With a 100-byte unit at offset 250, rest is 50; at offset 300 it is 0.
// The rest of the batch is dropped and writeFlood refills it.
bool RegisterStandin::writeAll(const Bytes& bytes) {
    if (floodOffset < floodBatch.size() && !floodUnit.empty()) {
        const size_t rest = (floodUnit.size() - floodOffset % floodUnit.size()) % floodUnit.size();
        const Bytes unitEnd(floodBatch.begin() + static_cast<long>(floodOffset),
                            floodBatch.begin() + static_cast<long>(floodOffset + rest));
        floodBatch.clear();
        floodOffset = 0;
        if (!writeRaw(unitEnd)) return false;
    }
    return writeRaw(bytes);
}

// Writes all bytes, waiting in poll on EAGAIN. The result is false on a write error, on a stop
// seen through the wake pipe, or when the link is closed part way. MSG_NOSIGNAL turns a closed TCP
// peer into an error instead of SIGPIPE.
bool RegisterStandin::writeRaw(const Bytes& bytes) {
    size_t offset = 0;
    while (offset < bytes.size() && linkFd >= 0) {
        const ssize_t n = mode == Mode::Tcp
                              ? ::send(linkFd, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL)
                              : ::write(linkFd, bytes.data() + offset, bytes.size() - offset);
        if (n > 0) {
            offset += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd fds[2] = {{wakeRead, POLLIN, 0}, {linkFd, POLLOUT, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[0].revents != 0 && woken()) return false;
    }
    return offset == bytes.size();
}

}  // namespace qarn::test
