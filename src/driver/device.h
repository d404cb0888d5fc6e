// Device: the driver of one cash register. It owns the link to the register, sends every
// request through one queue and one sender thread, brings the register to Ready with its
// start-up requests, polls it, inspects every framed exchange and raises the device events,
// serves the point-of-sale proxy port, arbitrates the crypto module and runs the encrypt and
// decrypt chains. Declared once here and implemented by concern:
//   device_lifecycle.cpp     construction, setters, start, stop, destructor, log prefix
//   device_link.cpp          request frames of the device's own, traffic dumps
//   device_sender.cpp        queueing, sender thread, reply wait, receive callback, reconnection;
//                            which received frame answers which request is ReplyMatcher's
//                            (reply_matcher.h), pure and kept under rxMutex; the order in which
//                            queued requests are taken is RequestQueue's (request_queue.h)
//   device_startup.cpp       start-up requests, poll, internal reply dispatch
//   device_info.cpp          register information getters
//   device_inspector.cpp     exchange inspector and device events
//   device_proxy.cpp         point-of-sale proxy port and client threads
//   device_crypt.cpp         crypto-module ownership
//   device_crypto_chain.cpp  encrypt and decrypt chains
//   device_imc.cpp           marking-code records of the current receipt
//
// Threads of one device
//   main thread     construction, setters, start (under the registry lock), stop (destructor)
//   sender thread   senderLoop: the only writer to the register. Takes one item at a time,
//                   sends it, waits for its reply, inspects the exchange, dispatches the reply
//                   or writes it to the client, reconnects, and raises every device event
//   poll thread     pollLoop: queues the poll requests once per ismNoticeDelay
//   accept thread   proxyAcceptLoop: accepts point-of-sale clients on listenPort
//   client threads  handleClient, one per client: reads its units, answers some locally,
//                   queues the rest; while parked at its queue bounds (units and bytes of the
//                   connection, bytes of all the device's clients) or in the crypto-module
//                   wait it looks at its socket every so often and ends the connection when the
//                   client has left
//   reader thread   the transport's: hands every received chunk to onLinkData
//   gRPC threads    getters, slot setters, acquireCrypt and the gateway's give-backs
//                   (GatewayCall), the crypto chains (one blocking call per direction at a time)
//
// Locks, each guarding only what is listed
//   requests' own lock      the waiting requests (RequestQueue, with its two condition
//                           variables: the sender waits for an item, a client thread for room).
//                           Lanes taken in turns: one per client connection, one for the
//                           device's own requests (held while start-up requests wait), one for
//                           the crypto chains (a chain's two requests back to back)
//   rxMutex + replyCv       replies (the register's bytes and what they answer), replyReady
//   clientsMutex            clientThreads (a connection's own writeMutex is a leaf lock)
//   cryptMutex + cryptCv    crypt (CryptArbiter, crypt_arbiter.h: the holder, the line of
//                           attempts of both sides, the point-of-sale hold's takes, the
//                           gateway's running calls and its deferred give-back)
//   infoMutex               the register information, serial .. dateTime, unreadInfo
//   slotsMutex              the eleven callback slots, encryptionChain, decryptionChain
//   encryptCallTurn         nothing; held by a blocking encrypt call for its whole run, given
//                           to the waiting calls in the order they came, each waiting only until
//                           its crypto wait ends (a CallTurn, call_turn.h, whose own lock is a leaf)
//   decryptCallTurn         nothing; the same for a blocking decrypt call
//   pauseMutex + pauseCv    linkClosing's change to true; ends the poll period, the reconnect
//                           delay, a client thread's crypto-module wait and the reader's flood
//                           pause at stop, and the reader's flood pause when the sender is about
//                           to close the link (the close joins the reader)
// Order: the registry lock of DeviceManager before any device lock; the Logger's lock
// innermost. A call lock comes before every other device lock. Apart from it, no two device
// locks are ever held together (the requests' lock and rxMutex in particular). The sender thread holds no
// device lock while it sends, logs, inspects, dispatches, writes to a client or raises an event: a slot is
// copied under slotsMutex and the copy is called outside it. The sender thread holds infoMutex only while it
// stores converted values; getters copy under it, so a reader sees a whole value, old or new.
// Atomics: running, state, needReconnect, listenSocket, lastCryptoChain, replyReady, unreadInfo, linkClosing,
// and the requests' count of waiting items.
// Sender thread only: lastSeq, lastCommand, chainInFlight, lastItemFromClient, oismTimeout,
// fiscalInfoRefusals, pollsBeforeFiscalInfo, operatorName,
// operatorVatin, imcFrames, imcFramesFull, cryptoBuffer, recoveryPending, unansweredDumps; linkDown,
// startupOnLink, heardOnLink, startupOwed, startupAskedOnce (also start, before the sender runs).
// Reader thread only: inputAllowance, inputFilled, inputPaced.
//
// Stopping: stop clears running, wakes every condition variable, shuts the listening socket
// and the client sockets down and closes the link, then joins every thread. Every wait of a
// device thread is a condition-variable wait whose predicate includes !running, so a thread
// blocked in a reply wait, a reconnect delay or a poll period leaves it at once. No thread of
// a device outlives stop, and the destructor calls stop.
//
// DeviceState transitions
//   Stopped -> Initializing          start, whatever the first link open gave
//   Initializing -> Ready            first good reply to a start-up information request
//   Initializing -> Error            an internal reply that fails its frame or code test
//   any -> Error                     a reply to 97, 29 or 43 lacking the fields it needs;
//                                    a reconnection whose link open fails
//   Initializing or Error -> Ready   a reconnection whose open succeeds; the whole start-up set
//                                    is queued
//   Ready -> Ready                   a reconnection whose open succeeds queues 97, 29 and 43,
//                                    except the one whose silence closed the link (the poll asks
//                                    for it), and the start-up's 78 and 23 still owed
//                                    (startupOwed); or the whole start-up set when the register
//                                    sent nothing over the last link, which the set had been
//                                    queued for
//   Error -> Ready                   a good reply to the poll's 43 re-queues 97, 29 and 43
//                                    (one set at a time); once all three have been answered
//                                    correctly again
//   any -> Stopped                   stop
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver/call_turn.h"
#include "driver/client_connection.h"
#include "driver/client_stream.h"
#include "driver/crypt_arbiter.h"
#include "driver/crypto_payload.h"
#include "driver/imc_records.h"
#include "driver/link_frame.h"
#include "driver/reply_matcher.h"
#include "driver/request_queue.h"
#include "frame/codecs.h"
#include "frame/frame_field.h"
#include "frame/log_throttle.h"
#include "transport/communication.h"

namespace qarn {

enum class DeviceState : int { Stopped = 0, Initializing = 1, Ready = 2, Error = 3 };

// What a reply to one of the device's own requests answers (QueuedCommand::step).
enum class RequestStep : uint8_t {
    FiscalInfo = 1,       // 97
    FnInfo = 2,           // 29
    DateTime = 3,         // 43
    IsmNotice = 4,        // 98 "FF", the poll
    OismTimeout = 5,      // 78 "06"
    Command23 = 6,        // 23
    EncryptPrepare = 16,  // 98 "B1"
    EncryptExecute = 17,  // 98 "B5"
    DecryptExecute = 18,  // 98 "B6"
    DecryptClear = 19,    // 98 "B2"
};

// The bit (1 << step) of a start-up step (1 to 6) in a set of steps.
constexpr uint8_t stepBit(RequestStep step) {
    return static_cast<uint8_t>(1u << static_cast<uint8_t>(step));
}

// Device events and crypto results. Every slot may be empty; an empty slot skips its event.
// All are called on the sender thread, except a crypto result for a device that is not Ready,
// which startEncryption/startDecryption report on the calling thread.
using ShiftEventCallback = std::function<void()>;
using CashierRegistrationCallback =
    std::function<void(const std::string& operatorName, const std::string& operatorVatin)>;
// ofdStatus and frames live for the call; frames is the receiver's own copy.
using ReceiptClosedCallback =
    std::function<void(uint32_t receiptId, const char* ofdStatus, std::vector<ImcDataFrame>& frames)>;
using ImcJsonCallback = std::function<void(const std::string& json)>;
using ErrorEventCallback =
    std::function<void(uint32_t code, const std::string& message, const std::string& module)>;
using IsmNoticeCallback =
    std::function<void(const std::string& issueDate, const std::string& sendDate, uint32_t noticeId)>;
using ImcCheckSettingsCallback = std::function<void(uint16_t, uint16_t)>;
// code 0 is success with the chain's bytes; any other code is a failure with no bytes.
using CryptoResultCallback = std::function<void(uint32_t code, const Bytes& data)>;

class Device : public std::enable_shared_from_this<Device> {
    // Tests only: drives the operations of the device's own threads on a device never started.
    friend struct DeviceTestAccess;

public:
    // Stores the arguments and the initial values; opens nothing, starts nothing (Stopped).
    Device(int id, std::string name, std::unique_ptr<ICommunication> transport, uint16_t listenPort);
    // Calls stop: no thread of the device runs and the link is closed before members go.
    ~Device();

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int getId() const { return id; }

    // Configuration, on the main thread before start; stored as given.
    void setResponseTimeout(std::chrono::milliseconds timeout);
    void setReconnectDelay(std::chrono::milliseconds delay);
    // A period of 0 or less is replaced by the default 5000 ms when the poll starts.
    void setIsmNoticeDelay(std::chrono::milliseconds delay);
    void setCryptCancelDelay(std::chrono::milliseconds delay);  // stored; nothing acts on it
    // Bytes a second that a register may send answering nothing before the reader pauses the
    // link (kInputRate unless set, above 0); tests lower it so that one pause outlasts their waits.
    void setInputRate(int64_t bytesPerSecond);
    void setSkipDummy(bool skip);
    // Exactly 4 printable ASCII characters (isValidLinkPassword); anything else is refused
    // (false) and the password kept, since a request frame holds exactly 4 password bytes.
    bool setLinkPassword(const std::string& password);
    static bool isValidLinkPassword(const std::string& password);

    // Main thread. start installs the receive callback, opens the link (a failure is logged
    // and left to the reconnection), queues the start-up requests and starts the sender,
    // accept and poll threads; a second start does nothing. stop ends every thread, closes
    // the link and the sockets and returns promptly; stop of a stopped device does nothing.
    void start();
    void stop();

    // Register information (gRPC threads): whole values, copied under infoMutex.
    DeviceState getState() const { return state.load(); }
    std::string getSerial() const;
    std::string getFnSerial() const;
    std::string getInn() const;
    std::string getRegNumber() const;
    std::string getFnVersion() const;
    std::string getFnValidityDate() const;
    uint32_t getFnFiscalDocumentNumber() const;
    uint32_t getFnFiscalDocumentCount() const;
    uint32_t getFnFreeMemory() const;
    std::string getModelName() const;
    std::string getFwVersion() const;
    std::string getGatewayVersion() const { return gatewayVersion; }
    std::string getDeveloper() const { return developer; }
    std::string getManufacturer() const { return manufacturer; }
    uint16_t getShiftState() const;
    std::string getDateTime() const;
    // The fiscal-drive serial last read from a reply to 97; none while no such reply has ever
    // been read. After a reconnection the serial read before serves until the re-read of 97
    // replaces it.
    std::optional<std::string> getKnownFnSerial() const;

    // Event slots: any thread; each replaces its slot under slotsMutex. An event being raised
    // meanwhile runs either the old or the new callback.
    void setOnShiftOpened(ShiftEventCallback callback);
    void setOnShiftClosed(ShiftEventCallback callback);
    void setOnCashierRegistration(CashierRegistrationCallback callback);
    void setOnReceiptClosed(ReceiptClosedCallback callback);
    void setOnOnlineMethod(ImcJsonCallback callback);
    void setOnLocalMethod(ImcJsonCallback callback);
    void setOnError(ErrorEventCallback callback);
    void setOnIsmNotice(IsmNoticeCallback callback);
    void setOnImcCheckSettings(ImcCheckSettingsCallback callback);
    void setOnEncryptionResult(CryptoResultCallback callback);
    void setOnDecryptionResult(CryptoResultCallback callback);

    // Crypto module: any thread; the rules of its turns are CryptArbiter's (crypt_arbiter.h).
    // acquireCrypt waits up to about 5 s while the other side holds the module or its turn has
    // not come; true when the caller holds it afterwards. releaseCrypt frees it when owner is the
    // stored owner. command only names the request in the log (the gateway passes 0). A
    // point-of-sale take made here has no client: it counts as a command gone to the register,
    // so only a releasing reply (or releaseCrypt) ends its hold; the proxy's takes carry their
    // connection.
    bool acquireCrypt(CryptOwner owner, uint8_t command);
    void releaseCrypt(CryptOwner owner);

    // One EncryptData or DecryptData of the gateway running on this device, counted from
    // construction (the call has found its register; an EncryptData before its take) to
    // destruction; any thread. acquire is acquireCrypt(Gateway, 0) made in this call. giveBack is
    // releaseCrypt(Gateway), except while the gateway holds the module and another such call
    // runs: it is then deferred (an INFO line), and done, with the usual lines, once every call
    // that ran at that moment has ended (see CryptArbiter for what cancels it).
    class GatewayCall {
    public:
        explicit GatewayCall(std::shared_ptr<Device> register1);
        ~GatewayCall();
        GatewayCall(const GatewayCall&) = delete;
        GatewayCall& operator=(const GatewayCall&) = delete;

        bool acquire();
        void giveBack();
        Device& device() const { return *registerDevice; }

    private:
        const std::shared_ptr<Device> registerDevice;
        CryptArbiter::Call number = 0;  // the order in which the device's gateway calls began, from 1
    };

    // Encrypt and decrypt chains: gRPC threads. A call returns within cryptoWait: it waits for
    // the call of its direction that runs already and then for the result of its two requests,
    // both within that wait, and ends with ReceiveTimeout when the wait runs out. Empty result
    // and error set on failure; see device_crypto_chain.cpp.
    Bytes encryptDataSyncBlock(const Bytes& data, const Bytes& extra, CryptoProtocol type, uint32_t& error);
    Bytes decryptDataSyncBlock(const Bytes& data, const Bytes& extra, CryptoProtocol type, uint32_t& error);

    // Queues a request of the device's own behind the device's own requests queued before it; it
    // goes out in the device's turn (RequestQueue). Any thread. The reply, when it comes with the
    // right sequence byte, reaches handleReply with step and quiet.
    void enqueueRequest(RequestStep step, const Bytes& frame);
    void enqueueRequest(RequestStep step, bool quiet, const Bytes& frame);

    // A request frame with the device's link password; any thread after configuration.
    Bytes buildFrame(uint8_t seq, const std::string& command, const std::vector<std::string>& fields) const;

private:
    // One connected point-of-sale client. When its thread ends it sets `finished` and drops
    // `connection` under clientsMutex, takes that lock no more and wakes the accept thread
    // through clientsDoneFd; the accept thread joins finished threads at once, stop the rest.
    struct ClientEntry {
        std::shared_ptr<ClientConnection> connection;
        std::thread thread;
        bool finished = false;
        std::string peer;  // the client's address (peer_address.h), counted against its share
    };

    // --- lifecycle (device_lifecycle.cpp)
    std::string devicePrefix() const;  // "[Device <id>"; texts that follow begin with "] "
    void logInfo(const std::string& text) const;
    void logWarn(const std::string& text) const;
    void logError(const std::string& text) const;
    void wakeAllWaiters();
    // Sleeps up to `duration`, returning early (false) once running is cleared.
    bool pauseWhileRunning(std::chrono::milliseconds duration);
    template <typename Callback>
    Callback copySlot(const Callback& slot) const {
        std::lock_guard<std::mutex> lock(slotsMutex);
        return slot;
    }
    template <typename Callback>
    void replaceSlot(Callback& slot, Callback callback) {
        std::lock_guard<std::mutex> lock(slotsMutex);
        slot = std::move(callback);
    }

    // --- link frames and dumps (device_link.cpp)
    // "[Serial <socket>] ->" + the unit sent and "[Serial <socket>] <-" + the reply to `request`,
    // with the password and the crypto module's plaintext hidden; nothing for a quiet item
    // while skipDummy is set.
    void dumpSent(const QueuedCommand& item, const Bytes& bytes) const;
    // "[Serial <socket>] ->" + the length of a client's binary block (the item's second frame).
    void dumpSentBlock(const QueuedCommand& item) const;
    void dumpReceived(const QueuedCommand& item, const Bytes& request, const Bytes& reply) const;
    // Sender thread: the dump of a received frame that answers nothing (a stray frame, a repeat,
    // one dropped while the link settles), showing at most its first 256 bytes. At most
    // kUnansweredDumps such dumps a second; the rest are counted in one line a second.
    void dumpUnanswered(const QueuedCommand& item, const Bytes& request, const Bytes& frame);
    // Sender thread: the line counting the dumps left out, once their second has passed.
    void reportUnansweredLeftOut();
    // Records lastSeq and lastCommand of the unit just sent: 0 and 0 for a control unit or an
    // STX frame too short to hold a sequence byte and two command characters.
    void noteUnitInFlight(const Bytes& unit);

    // --- sender (device_sender.cpp)
    // Queues the two requests of one crypto chain back to back (no other item can run between
    // them), each carrying the chain's number.
    void enqueueChain(uint64_t chain, RequestStep firstStep, const Bytes& firstFrame, RequestStep secondStep,
                      const Bytes& secondFrame);
    void enqueue(QueuedCommand item);
    // Queues a request of the device's own (not quiet; a start-up request when `startup`) unless
    // one of the same step still waits; the test and the push are one hold of the requests' lock.
    // False when one waits.
    bool enqueueOwnOnce(RequestStep step, const Bytes& frame, bool startup);
    void senderLoop();
    // The next item, or none when the idle wait (5 s while reconnecting or Initializing, else
    // unbounded) ran out or the device is stopping.
    std::optional<QueuedCommand> takeNextItem();
    void sendItem(const QueuedCommand& item);
    // Sets the reply type awaited for `request` and drops whatever was received before it is sent.
    void armReplyWait(ReplyType type, const Bytes& request);
    // Waits for, takes, checks and routes the reply to the first or second frame of `item`,
    // at most five rounds; false when the last wait ended without a reply or on stop.
    bool waitReply(const QueuedCommand& item, bool secondFrame);
    // The complete reply awaited, taken off the front of the received bytes; none on timeout or stop.
    // A frame the matcher holds back as a possible late repeat is waited out (at most its hold,
    // which may end after the reply wait) before it is taken.
    std::optional<ReplyMatcher::Taken> takeReply();
    void sendNak();
    // Ends the exchange of `request`; when a NAK went out during it, waits until the repeats it
    // asked for have come (and drops them with their dumps) or the link has been quiet, so that
    // none of them is taken as the answer to the next request. Returns early on stop.
    void settleLink(const QueuedCommand& item, const Bytes& request);
    bool acceptsReply(const Bytes& request, const Bytes& reply) const;
    void routeReply(const QueuedCommand& item, const Bytes& reply, bool secondFrame);
    // `silentStep`: the step of the device's own request whose reply wait ran out and closed the
    // link (0 for any other cause). A reconnection from Ready leaves that request out of its
    // re-read: asked again at once, a request the register never answers would close the link
    // again and again, each time within one reply wait. The poll asks for it at its next cycle
    // (requestUnreadInfo). A start-up 78 or 23 as `silentStep` has been asked
    // (noteStartupUnanswered).
    void reconnect(uint8_t silentStep = 0);
    // The link's WARN and INFO lines, one each per outage: the first time the link is found lost
    // (the transport's lossReason) or cannot be opened (`error`, an errno), and the first time a
    // frame arrives over it again. noteLinkWorks also notes that the register has been heard over
    // the link (heardOnLink). Sender thread, and start before the sender runs.
    void noteLinkLost();
    void noteLinkUnavailable(int error);
    void noteLinkWorks();
    // The receive callback: the transport's reader thread, one chunk at a time.
    void onLinkData(const Bytes& chunk);
    // Reader thread, after each chunk: pauses while the register has sent more than kInputBurst
    // beyond inputRate of bytes that answer nothing (ReplyMatcher::Arrival::unanswered); returns
    // early on stop and when the link is being closed.
    void paceLinkInput(size_t unanswered);

    // --- start-up, poll and internal replies (device_startup.cpp)
    // Each request of the start-up set (97, 29, 43, 78 "06", 23) or of the information set (97,
    // 29, 43) is queued unless one of its step still waits: one set at a time. The start-up set's
    // requests, those already waiting included, are marked `startup`: the device's lane keeps the
    // turn while they wait, until the link they were queued for closes (RequestQueue::endStartup);
    // the 78 and 23 still owed are marked again at the next opening (queueStartupOnly).
    // Queued once per link opening at most (start, reconnect), so 23 reaches the register at most
    // once over one link.
    void initialize();
    // `except`: a step left out (0: none).
    void requestInfo(uint8_t except = 0);
    // Queues the 78 and 23 whose bits (1 << step) are set in `steps`, as start-up requests.
    void queueStartupOnly(uint8_t steps);
    // Sender thread, at a reconnection: the request of `silentStep`, when it is the start-up's 78 or
    // 23, went out and its reply wait ran out. Asked once so, it is asked once more over the next
    // link (startupAskedOnce); asked twice, it is owed no more (startupOwed).
    void noteStartupUnanswered(uint8_t silentStep);
    void queueInfoRequests(bool startup, uint8_t except = 0);
    // A link opened anew: 97 and 29 count as unread until their replies pass again.
    void markInfoUnread();
    // Sender thread, at every poll cycle's reply to 98 "FF": 97 and 29 that have not passed since
    // the link was opened are queued again (unless they wait already), except in Error, whose
    // recovery queues the set.
    void requestUnreadInfo();
    void pollLoop();
    bool pollQueued();
    // A start-up request (steps 1 to 6, not quiet) waits in the queue.
    bool startupQueued();
    // A request of the device's own that `matches` waits in the queue; takes the requests' lock.
    bool ownRequestQueued(bool (*matches)(const QueuedCommand&));
    void queueOwn(uint8_t seq, const std::string& command, const std::vector<std::string>& fields,
                  RequestStep step, bool quiet);
    void queueOwnOnce(uint8_t seq, const std::string& command, const std::vector<std::string>& fields,
                      RequestStep step, bool startup);
    void handleReply(uint8_t step, bool quiet, const Bytes& reply);
    void dispatchReply(uint8_t step, bool quiet, const Bytes& reply);
    // A reply that is no usable frame: the critical line, then Error while Initializing, else
    // failCryptoStep with BadReply.
    void failFrame(uint8_t step);
    void failStep(uint8_t step, uint32_t code);
    void handleFiscalInfo(const std::vector<FrameField>& fields);
    void handleFnInfo(const std::vector<FrameField>& fields);
    void handleDateTime(const std::vector<FrameField>& fields, bool quiet);
    void handleIsmNotice(const std::vector<FrameField>& fields);
    void handleOismTimeout(const std::vector<FrameField>& fields);
    // A reply to 97 with an error code: the poll and the recovery from Error ask for 97 again only
    // after fiscalInfoRetryPolls poll cycles. resetFiscalInfoRetry: 97 passed or the link opened.
    void deferFiscalInfo();
    void resetFiscalInfoRetry();
    // Poll cycles before 97 is asked again after `refusals` earlier refusals in a row: 1, 2, 4, ...
    // up to kFiscalInfoRetryMost worth of poll periods (at least 1).
    static uint32_t fiscalInfoRetryPolls(uint32_t refusals, std::chrono::milliseconds period);
    std::chrono::milliseconds pollPeriod() const;
    // A device in Error whose register answers the poll's 43 again: 97, 29 and 43 are queued once
    // more (unless some still wait) and recoveryPending marks them. Not 78 and 23: they go with a
    // link opening's start-up set, and a 23 over a working link would free a crypto module the
    // point-of-sale client may hold and clear the marking-code records of its receipt.
    void restartInitialization();
    // A good reply to step 1, 2 or 3: Initializing to Ready with the READY line; in Error, the
    // step is struck off recoveryPending, and the last of the three brings Ready.
    void applyReadyRule(RequestStep step);
    // A reply to 97, 29 or 43 too short for its fields: the line, Error, and no recovery.
    void failStartupReply(const std::string& line);

    // --- exchange inspector and events (device_inspector.cpp)
    // Every accepted exchange of an STX request, on the sender thread, before the reply is
    // dispatched or written to its client.
    void processExchange(const Bytes& request, const Bytes& reply);
    // Its steps; a converter's invalid_argument thrown in them is caught by processExchange.
    void inspectErrorReply(uint8_t command, uint16_t code);
    void inspectSuccessReply(uint8_t command, const std::vector<FrameField>& req,
                             const std::vector<FrameField>& rep);
    void inspectCashierAndShift(uint8_t command, const std::vector<FrameField>& req);
    void inspectReceiptClosed(const std::vector<FrameField>& rep);
    void inspectImcCheck(const std::vector<FrameField>& req, const std::vector<FrameField>& rep);
    void inspectImcLocalCheck(const std::vector<FrameField>& req, const std::vector<FrameField>& rep);
    // 0x11, 0x12, 0x22 and 0x23: a successful reply gives the point-of-sale side's crypto module
    // back.
    static bool releasesCryptOnSuccess(uint8_t command);
    std::string getOperatorName() const;
    void setOperatorName(const std::string& value);
    std::string getOperatorVatin() const;
    void setOperatorVatin(const std::string& value);

    // --- point-of-sale proxy (device_proxy.cpp)
    // One connection's accumulator, saved 0x70 frame and binary block; its client thread only.
    struct ClientSession;
    // start, before the accept thread: opens the listening socket into listenSocket, or logs
    // why there is none (listenPort 0: INFO; a port that cannot be opened: ERROR).
    void openProxyPort();
    // listenSocket contract: start stores the socket before the accept thread starts, which then
    // tests running before every wait; stop shuts it down (waking the wait) and closes it only
    // after the accept thread has been joined. No listening port when listenPort is 0 or the port
    // cannot be opened; the accept thread then ends at once.
    void proxyAcceptLoop();
    // Accept thread: waits until a client connects, a client thread has finished, or stop.
    void waitForClientOrFinish(int listening);
    // Accept thread: accepts one connection, if one is waiting; pauses while descriptors are short.
    void acceptClient(int listening);
    // Accept thread: stores an entry for the socket accepted from `peer` and starts its client
    // thread, or closes the socket at once beyond the connection bounds or the peer's shares.
    void startClient(int socket, const std::string& peer);
    // Accept thread: the WARN line of a connection refused at a bound, or at a peer's share,
    // each kind at most once a second.
    void logRefusedClient(bool atPeerShare, const std::string& peer);
    // Under clientsMutex: joins and erases the entries of finished client threads.
    void reapFinishedClients();
    // stop: shuts every client connection down and joins every client thread.
    void stopClients();
    // Body of a client thread: serves the connection, then ends it (endClient).
    void handleClient(std::shared_ptr<ClientConnection> client);
    // Reads and handles the client's bytes until the connection or the device ends; true when
    // the connection ended (read of 0 or less, a bound passed), false when the device stops.
    bool serveClient(const std::shared_ptr<ClientConnection>& client);
    // Closes the connection (its units still queued are dropped) and marks its entry finished,
    // dropping the entry's hold.
    void endClient(const std::shared_ptr<ClientConnection>& client);
    // The bytes of one read, taken off by the session's ClientStream; false when the client
    // passed a buffer bound.
    bool takeClientBytes(ClientSession& session, Bytes data);
    // What is done with one STX frame of the client: the local answers to 0x70 and 0x93, the
    // refusal of a gated command. May block up to about 5 s in acquireCrypt; a gated command that
    // took the module leaves its take in the session for the item that carries it.
    ClientFrameAction takeClientFrame(ClientSession& session, const Bytes& frame);
    // Field 0 as a hexadecimal byte; none (with an ERROR line for non-hexadecimal text) when
    // the frame has no fields or its command cannot be read.
    std::optional<uint8_t> clientCommand(const ClientSession& session, const Bytes& frame) const;
    // One send to the client, and its "serial<-" dump.
    void answerLocally(const ClientSession& session, const Bytes& answer);
    bool withinBounds(const ClientSession& session) const;
    // Queues the first `length` bytes of `buffer` as one client item and erases them. Blocks as
    // long as the connection's units or bytes waiting in the queue, or the bytes of all the
    // device's clients, are at their bound (until the sender takes a client unit, the client has
    // gone, or stop), looking at the socket every kPeerCheckPeriod meanwhile. Nothing is queued
    // for a connection that has ended (a crypto-module take it carries, `cryptTake`, is then
    // given back), nor a NAK right behind a waiting NAK of the same connection.
    void enqueueClientRequest(const std::shared_ptr<ClientConnection>& client, size_t length, Bytes& buffer,
                              Bytes secondFrame, uint64_t cryptTake);
    // The gone handler of every connection: takes the client's items out of the queue, with one
    // WARN line giving their count when there were any, except its units that give the crypto
    // module back (givesCryptBack), which still go out; a crypto-module take that a dropped item
    // carried is given back (giveBackUnsentTake). Any thread holding no device lock.
    void dropClientItems(ClientConnection& client);
    // A client's STX frame with a command after whose successful reply the exchange inspector
    // gives the crypto module back (releasesCryptOnSuccess).
    static bool givesCryptBack(const QueuedCommand& item);
    // Sender thread, before a unit goes out: the client is still there (its socket is looked at),
    // or the unit gives the crypto module back and goes out for the inspector's sake, its reply
    // discarded. A unit that does not go gives back the crypto-module take it carries. Device
    // units go, except a crypto chain's request that its call no longer waits for
    // (chainRequestWanted).
    bool stillWanted(const QueuedCommand& item);
    // Sender thread, first thing for every item: a client's NAK is answered from that client's
    // own last reply (nothing when it has none) and never sent to the register. True when the
    // item has been handled so.
    bool answerClientNak(const QueuedCommand& item);

    // --- crypto-module ownership (device_crypt.cpp)
    static std::string cryptOwnerName(CryptOwner owner);
    bool isCryptBusyFor(CryptOwner owner);
    // acquireCrypt for a point-of-sale connection (`client`) or a gateway call (`call`), either
    // of which may be none. The wait ends early, without the module and without the FAIL line,
    // once the device stops or `callerLeft` holds, which is asked every kCryptCheckPeriod outside
    // cryptMutex. The take's number when the caller holds the module, else 0.
    uint64_t acquireCrypt(CryptOwner owner, uint8_t command, const ClientConnection* client,
                          CryptArbiter::Call call, const std::function<bool()>& callerLeft);
    // Under cryptMutex: the release of releaseCrypt, with its two lines (logRelease).
    void releaseCryptLocked(CryptOwner owner);
    void logRelease(CryptOwner owner, bool released);
    // Under cryptMutex, after a change that may have ended a hold or a waiter's turn.
    void cryptChanged();
    // Sender thread, before a client's command that took the module (cryptTake) goes out: true
    // when it goes (its client is still there, or it gives the module back), its take settled as
    // sent; false when its client has gone, with the take given up as giveBackUnsentTake does.
    bool sendsTakenCommand(const QueuedCommand& item);
    // A point-of-sale take whose command never reached the register and never will because its
    // client left (dropped from the queue, skipped by the sender, never queued): the module goes
    // back when nothing of the hold needs it (CryptArbiter::takeGivenUp). Nothing for take 0. Any
    // thread holding no device lock; `socket` names the client in the log.
    void giveBackUnsentTake(uint64_t take, int socket);
    // Under cryptMutex: the two lines of a point-of-sale hold given back because a client left.
    void logUnneededHoldGivenBack(int socket);
    // Sender thread: an item taken off the queue and dropped unsent at a reconnection. A take it
    // carries is given up: as giveBackUnsentTake does when its client has left, else only settled.
    void settleDroppedItem(const QueuedCommand& item);
    // The connection's gone handler, once its items are dropped: a hold it took in, whose
    // commands were all given up before, may now be given back.
    void cryptClientLeft(const ClientConnection& client);

    // --- encrypt and decrypt chains (device_crypto_chain.cpp)
    enum class CryptoDirection { Encryption, Decryption };
    using CryptoResult = std::pair<uint32_t, Bytes>;
    // The caller holds the direction's call lock. Binds the direction's slot to `chain`,
    // installs a one-shot result callback, runs `start` (which queues the chain or reports at
    // once) and waits until `deadline`, the end of the call's crypto wait; empties the slot.
    // None when the wait ran out.
    std::optional<CryptoResult> runCryptoChain(CryptoDirection direction, uint64_t chain,
                                               std::chrono::steady_clock::time_point deadline,
                                               const std::function<void()>& start);
    // A call that gave up: its chain is not sent when neither request has gone out yet (nobody
    // takes its result, and calls timing out against a register that does not answer would pile
    // chains up in the queue); once the first has gone out the second follows as the register
    // expects. A first request the sender has taken but not yet sent is not sent either
    // (chainRequestWanted).
    void dropUnsentChain(CryptoDirection direction, uint64_t chain);
    // Sender thread, before a request of a crypto chain goes out: its call still waits for the
    // chain (the slot of its direction is bound to it), or it is the second request right behind
    // its first. Decided under slotsMutex, which the call empties its slot under before it gives
    // up its chain and ends. The call may end between this decision and the send; the pair then
    // still goes out before any item queued after it, so none of it comes behind a command of a
    // point-of-sale hold taken after a give-back that followed that end.
    bool chainRequestWanted(const QueuedCommand& item);
    // Queue the chain's two requests, or report NotConnected (not Ready, or for an encryption
    // no fiscal-drive serial read yet) or TransmitTimeout (data too long) to the slot at once,
    // with nothing queued.
    void startEncryption(const Bytes& data, CryptoProtocol type, uint64_t chain);
    void startDecryption(const Bytes& data, uint64_t chain);
    // Sender thread: a failed reply of any step (BadReply or the register's code).
    void failCryptoStep(uint8_t step, uint32_t code);
    // Sender thread: a reply of steps 16 to 19 that passed the frame and code tests.
    void handleCryptoReply(uint8_t step, const std::vector<FrameField>& fields);
    // Hands (code, data) to the slot of the step's direction if that slot is bound to `chain`;
    // a result of another chain is only logged. Nothing for steps outside 16 to 19.
    void deliverCryptoResult(uint8_t step, uint64_t chain, uint32_t code, const Bytes& data);

    // --- marking-code records (device_imc.cpp), sender thread only
    ImcParams firstFrameData() const;
    void setFirstFrameStatus(int status);
    void setFirstFrameParams(const ImcParams& params);
    void setFirstFrameOnlineValidation(const OnlineValidation& validation);
    // Appends the record unless the list is full (imc_records.h); the first record refused
    // since the list was last cleared writes one WARN line, and none is kept until then.
    void addImcDataFrame(const ImcDataFrame& frame);
    std::vector<ImcDataFrame> imcDataFrames() const;
    void clearImcDataFrames();
    bool containsKi(const std::string& ki) const;
    bool hasFrameNeedingOnlineCheck() const;
    std::string imcOnlineJson() const;
    std::string imcLocalJson() const;
    // Decodes a check reply into the first record and raises onOnlineMethod as it says.
    void processImcCheckReply(const std::vector<FrameField>& replyFields);

    // --- data, in the order of the device's member table
    std::vector<ImcDataFrame> imcFrames;
    // A record was refused at the list's bound; cleared with the list.
    bool imcFramesFull = false;
    const int id;
    const std::string name;
    const std::unique_ptr<ICommunication> transport;
    const uint16_t listenPort;
    Bytes protocolPassword{'K', 'M', 'T', 'Z'};

    mutable std::mutex infoMutex;
    // The text of a value the register has not reported yet.
    static constexpr const char* kNotRead = "Unknown";
    std::string serial = kNotRead;
    std::string fnSerial = kNotRead;
    std::string inn = kNotRead;
    std::string regNumber = kNotRead;
    std::string fnVersion = kNotRead;
    std::string fnValidityDate = kNotRead;
    uint32_t fnFiscalDocumentNumber = 0;
    uint32_t fnFiscalDocumentCount = 0;
    uint32_t fnFreeMemory = 0;
    std::string modelName = kNotRead;
    std::string fwVersion = kNotRead;
    const std::string gatewayVersion = "1.0";
    const std::string developer = "АО ТОРВЕЛ";
    const std::string manufacturer = "АО ТОРВЕЛ";
    uint16_t shiftState = 0;
    std::string dateTime = kNotRead;
    // Bits (1 << step) of 97 and 29 whose replies have not passed since the link was last
    // opened. Written under infoMutex (with the values a reply stores); atomic for the poll
    // thread, which reads it alone.
    static constexpr uint8_t kInfoReadOnOpen =
        stepBit(RequestStep::FiscalInfo) | stepBit(RequestStep::FnInfo);
    std::atomic<uint8_t> unreadInfo{kInfoReadOnOpen};

    std::atomic<DeviceState> state{DeviceState::Stopped};
    std::atomic<int> listenSocket{-1};
    std::map<int, ClientEntry> clientThreads;  // by socket number
    std::mutex clientsMutex;
    // An eventfd a finishing client thread writes to, waking the accept thread; -1 when none.
    // Set by start with listenSocket, closed by stop.
    int clientsDoneFd = -1;
    // Accept thread only: the WARN lines of refused connections and of accepts that failed
    // for want of descriptors, each at most once a second.
    LogThrottle refusedClients{std::chrono::seconds(1)};
    LogThrottle refusedPeerClients{std::chrono::seconds(1)};
    LogThrottle descriptorShortage{std::chrono::seconds(1)};
    // Who holds the crypto module and who waits for it; waiters sleep on cryptCv.
    CryptArbiter crypt;
    std::mutex cryptMutex;
    std::condition_variable cryptCv;
    RequestQueue requests;
    // Sender thread only: the item just handled came from a point-of-sale client.
    bool lastItemFromClient = false;
    static constexpr size_t kUnansweredDumps = 5;
    LogBudget unansweredDumps{kUnansweredDumps, std::chrono::seconds(1)};
    // Reader thread only: what the register may still send at once of bytes that answer nothing
    // (a token bucket filled at inputRate up to kInputBurst) and when it was last filled; a chunk
    // that takes it below 0 pauses the reader until it is back at 0 (a register flooding the link).
    static constexpr int64_t kInputRate = 1024 * 1024;  // bytes a second
    static constexpr int64_t kInputBurst = 256 * 1024;
    int64_t inputAllowance = kInputBurst;
    std::chrono::steady_clock::time_point inputFilled{};
    LogThrottle inputPaced{std::chrono::seconds(60)};
    std::thread acceptThread;
    std::thread senderThread;
    std::thread pollThread;
    std::atomic<bool> running{false};
    // Set by stop only (a never-started device is not stopping): ends a crypto-module wait.
    std::atomic<bool> stopping{false};
    std::mutex pauseMutex;
    std::condition_variable pauseCv;
    // Set by the sender thread (under pauseMutex) while it closes the link in a reconnection.
    std::atomic<bool> linkClosing{false};
    // The register's bytes never take more than this: past it only a complete unit at the front is kept.
    static constexpr size_t kRxBufferLimit = 1024 * 1024;
    ReplyMatcher replies{kRxBufferLimit};
    std::mutex rxMutex;
    std::condition_variable replyCv;
    // Written under rxMutex; atomic so that the sender thread can watch it without the lock.
    std::atomic<bool> replyReady{false};
    std::chrono::milliseconds responseTimeout{2000};
    std::chrono::milliseconds reconnectDelay{1000};
    std::chrono::milliseconds ismNoticeDelay{5000};
    std::chrono::milliseconds cryptCancelDelay{10000};
    int64_t inputRate = kInputRate;
    bool skipDummy = false;
    uint8_t lastSeq = 0;
    uint8_t lastCommand = 0;
    uint16_t oismTimeout = 0;
    // Bits (1 << step) of the start-up information replies that must still pass before a device
    // in Error is Ready again; 0 when no such recovery is under way.
    uint8_t recoveryPending = 0;
    // The start-up set was queued when the current link was opened, and a frame has arrived over
    // it since. A reconnection from Ready queues the whole set again only when the link just
    // closed had the set and carried nothing back: a register switched on late. One that answers
    // the rest and never one request gets 97, 29 and 43, as any reconnection from Ready.
    bool startupOnLink = false;
    bool heardOnLink = false;
    // Bits (1 << step) of the start-up's 78 and 23 still owed: queued with the last start-up set and
    // neither answered (any reply, or five NAKs without a matching one) nor asked twice. Every
    // reconnection from Ready queues them again, with the start-up's precedence, whatever closed the
    // links before: one that never went out keeps its place before the clients' requests until it
    // has. Askings are counted, not links: one whose reply wait ran out is asked once more
    // (startupAskedOnce), so a register that never answers one of them is asked twice, and one
    // that answers is never asked again. A start-up set queued anew owes both afresh.
    static constexpr uint8_t kStartupOnlySteps =
        stepBit(RequestStep::OismTimeout) | stepBit(RequestStep::Command23);
    uint8_t startupOwed = 0;
    // Bits of the 78 and 23 that have gone out once since the last start-up set without a reply.
    uint8_t startupAskedOnce = 0;
    // 97 answered with an error code: refusals in a row, and poll cycles still to pass before it
    // is asked again (deferFiscalInfo).
    uint32_t fiscalInfoRefusals = 0;
    uint32_t pollsBeforeFiscalInfo = 0;
    std::string operatorName;
    std::string operatorVatin;
    std::atomic<bool> needReconnect{false};
    // The link's loss has been logged and no frame has arrived over it since.
    bool linkDown = false;
    const Bytes resultPrefix = kResultPrefix;

    mutable std::mutex slotsMutex;
    CryptoResultCallback onEncryptionResult;
    CryptoResultCallback onDecryptionResult;
    ShiftEventCallback onShiftOpened;
    ShiftEventCallback onShiftClosed;
    CashierRegistrationCallback onCashierRegistration;
    ReceiptClosedCallback onReceiptClosed;
    ImcJsonCallback onOnlineMethod;
    ImcJsonCallback onLocalMethod;
    ErrorEventCallback onError;
    IsmNoticeCallback onIsmNotice;
    ImcCheckSettingsCallback onImcCheckSettings;
    const std::chrono::milliseconds cryptoWait{5000};
    Bytes cryptoBuffer;
    CallTurn encryptCallTurn;
    CallTurn decryptCallTurn;
    std::atomic<uint64_t> lastCryptoChain{0};  // the last chain number drawn; numbers start at 1
    uint64_t encryptionChain = 0;              // the chain onEncryptionResult belongs to
    uint64_t decryptionChain = 0;              // the chain onDecryptionResult belongs to
    uint64_t chainInFlight = 0;                // the chain of the item in flight
};

}  // namespace qarn
