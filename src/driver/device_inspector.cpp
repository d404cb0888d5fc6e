// Device exchange inspector: looks at every accepted exchange of a framed request with the
// register, the gateway's own and the point-of-sale client's alike, and turns it into
// bookkeeping and device events: the crypto module given back after the commands that end its
// use, the marking-code records made, updated and cleared, the cashier and the marking-code
// server timeout remembered, and the shift, cashier, receipt, marking-code and error events
// raised. Runs only on the sender thread, so operatorName, operatorVatin, oismTimeout and
// imcFrames need no lock; each event runs a copy of its slot, outside every device lock.
//
// Field numbers are those of parseFields, of the request or of the reply; field 0 is the
// command, reply field 3 the error code ("6E00" is 0x6E).
#include <exception>
#include <string>
#include <vector>

#include "driver/device.h"
#include "driver/imc_records.h"
#include "driver/kkt_errors.h"
#include "frame/codecs.h"

namespace qarn {

namespace {

constexpr size_t kCommandField = 0;
constexpr size_t kErrorCodeField = 3;
constexpr size_t kReceiptNumberField = 5;    // reply field 5 of 0x14
constexpr size_t kCheckFlagsField = 5;       // reply field 5 of 0x26
constexpr size_t kCheckReasonField = 6;      // reply field 6 of 0x26
constexpr size_t kKiField = 2;               // request field 2 of 0x21 and 0x26: the marking code as hex text
constexpr size_t kEstimatedStatusField = 1;  // request field 1 of 0x24
constexpr size_t kCheckOnlineField = 5;      // request field 5 of 0x24: not 0 asks for the online check
constexpr size_t kAcceptField = 1;           // request field 1 of 0x20
constexpr size_t kOismTimeoutField = 4;      // request field 4 of 0x79
// The cashier steps need a request of more than this many fields.
constexpr size_t kCashierMinFields = 4;
constexpr size_t kCashierField = 3;      // request field 3 of 0x02 and 0x31
constexpr size_t kCashierFieldOf10 = 4;  // request field 4 of 0x10
constexpr char kCashierSeparator = '|';  // "name" or "name|taxpayer number"

// Register error codes from 0x70 up are its fiscal drive's, reported relative to 0x70.
constexpr uint16_t kFnCodeBase = 0x70;
// "No requested data": the usual answer of command 0x98 when there is nothing to give.
constexpr uint16_t kNoRequestedData = 0x78;

constexpr const char* kModuleKkt = "ККТ";
constexpr const char* kModuleFn = "ФН";

// Status values of the first marking-code record.
constexpr int kStatusRejected = 0;
constexpr int kStatusAccepted = 1;
constexpr int kStatusKiConfirmed = 2;

namespace cmd {
constexpr uint8_t kShiftOpen = 0x02;
constexpr uint8_t kCashier = 0x10;
constexpr uint8_t kCryptEnd11 = 0x11;
constexpr uint8_t kCryptEnd12 = 0x12;
constexpr uint8_t kReceiptClose = 0x14;
constexpr uint8_t kImcClear = 0x17;
constexpr uint8_t kImcAccept = 0x20;
constexpr uint8_t kImcKi = 0x21;
constexpr uint8_t kCryptEnd22 = 0x22;
constexpr uint8_t kImcReset = 0x23;
constexpr uint8_t kImcCheck = 0x24;
constexpr uint8_t kImcCheckResult = 0x25;
constexpr uint8_t kImcLocalCheck = 0x26;
constexpr uint8_t kShiftClose = 0x31;
constexpr uint8_t kOismTimeout = 0x79;
constexpr uint8_t kCryptoData = 0x98;
}  // namespace cmd

// An error reply to one of these ends the point-of-sale client's use of the crypto module.
bool releasesCryptOnError(uint8_t command) {
    switch (command) {
        case cmd::kCryptEnd11:
        case cmd::kCryptEnd12:
        case cmd::kCryptEnd22:
        case cmd::kImcReset:
        case cmd::kImcCheck:
        case cmd::kImcLocalCheck:
            return true;
        default:
            return false;
    }
}

bool hasField(const std::vector<FrameField>& fields, size_t n) {
    return fields.size() > n;
}

}  // namespace

void Device::processExchange(const Bytes& request, const Bytes& reply) {
    try {
        const std::vector<FrameField> req = parseFields(request);
        const std::vector<FrameField> rep = parseFields(reply);
        if (!hasField(rep, kErrorCodeField)) {
            return;
        }
        // A request without fields has no command: it reads as 0, which no step handles.
        const uint8_t command = hasField(req, kCommandField) ? req[kCommandField].toU8() : 0;
        const uint16_t code = rep[kErrorCodeField].toU16();
        if (code != 0) {
            inspectErrorReply(command, code);
        } else {
            inspectSuccessReply(command, req, rep);
        }
    } catch (const std::exception& e) {
        // A field that is not hexadecimal ends the inspection of this exchange only; the
        // caller passes the reply on as usual.
        logError("] Ошибка разбора обмена с ККТ: " + std::string(e.what()));
    }
}

void Device::inspectErrorReply(uint8_t command, uint16_t code) {
    if (releasesCryptOnError(command)) {
        releaseCrypt(CryptOwner::Ecr);
    }
    const ErrorEventCallback callback = copySlot(onError);
    if (code < kFnCodeBase) {
        if (callback) {
            callback(code, kktErrorText(code), kModuleKkt);
        }
        return;
    }
    if (command == cmd::kCryptoData && code == kNoRequestedData) {
        return;
    }
    if (callback) {
        callback(code - kFnCodeBase, kktErrorText(code), kModuleFn);
    }
}

bool Device::releasesCryptOnSuccess(uint8_t command) {
    return command == cmd::kCryptEnd11 || command == cmd::kCryptEnd12 || command == cmd::kCryptEnd22 ||
           command == cmd::kImcReset;
}

void Device::inspectSuccessReply(uint8_t command, const std::vector<FrameField>& req,
                                 const std::vector<FrameField>& rep) {
    switch (command) {
        case cmd::kShiftOpen:
        case cmd::kCashier:
        case cmd::kShiftClose:
            inspectCashierAndShift(command, req);
            requestInfo();
            break;
        case cmd::kCryptEnd11:
        case cmd::kCryptEnd12:
        case cmd::kCryptEnd22:
            releaseCrypt(CryptOwner::Ecr);
            break;
        case cmd::kReceiptClose:
            inspectReceiptClosed(rep);
            break;
        case cmd::kImcClear:
            clearImcDataFrames();
            break;
        case cmd::kImcAccept:
            setFirstFrameStatus(hasField(req, kAcceptField) && req[kAcceptField].toU8() != 0
                                    ? kStatusAccepted
                                    : kStatusRejected);
            break;
        case cmd::kImcKi:
            if (hasField(req, kKiField) && containsKi(hexToString(req[kKiField].str()))) {
                setFirstFrameStatus(kStatusKiConfirmed);
            }
            break;
        case cmd::kImcReset:
            releaseCrypt(CryptOwner::Ecr);
            clearImcDataFrames();
            break;
        case cmd::kImcCheck:
            inspectImcCheck(req, rep);
            break;
        case cmd::kImcCheckResult:
            processImcCheckReply(rep);
            break;
        case cmd::kImcLocalCheck:
            inspectImcLocalCheck(req, rep);
            break;
        case cmd::kOismTimeout:
            if (hasField(req, kOismTimeoutField)) {
                oismTimeout = req[kOismTimeoutField].toU16();
            }
            break;
        default:
            break;
    }
}

// Order: taxpayer number stored, cashier event, shift event. A new taxpayer number with the
// stored name raises nothing; the next cashier event carries it.
void Device::inspectCashierAndShift(uint8_t command, const std::vector<FrameField>& req) {
    if (!hasField(req, kCashierMinFields)) {
        return;
    }
    const size_t field = command == cmd::kCashier ? kCashierFieldOf10 : kCashierField;
    const std::vector<std::string> parts = splitString(req[field].str(), kCashierSeparator);
    if (!parts.empty()) {
        if (parts.size() >= 2 && parts[1] != getOperatorVatin()) {
            setOperatorVatin(parts[1]);
        }
        if (parts[0] != getOperatorName()) {
            setOperatorName(parts[0]);
            if (const CashierRegistrationCallback callback = copySlot(onCashierRegistration)) {
                callback(getOperatorName(), getOperatorVatin());
            }
        }
    }
    if (command == cmd::kShiftOpen) {
        if (const ShiftEventCallback callback = copySlot(onShiftOpened)) {
            callback();
        }
    } else if (command == cmd::kShiftClose) {
        if (const ShiftEventCallback callback = copySlot(onShiftClosed)) {
            callback();
        }
    }
}

// The records stay in the list: only 0x17 and 0x23 clear it.
void Device::inspectReceiptClosed(const std::vector<FrameField>& rep) {
    if (!hasField(rep, kReceiptNumberField)) {
        return;
    }
    const uint32_t receiptId = rep[kReceiptNumberField].as<uint32_t>();
    const char* ofdStatus = hasFrameNeedingOnlineCheck() ? "1" : "0";
    std::vector<ImcDataFrame> frames = imcDataFrames();
    if (const ReceiptClosedCallback callback = copySlot(onReceiptClosed)) {
        callback(receiptId, ofdStatus, frames);
    }
}

// The estimated status is stored before the check reply is decoded.
void Device::inspectImcCheck(const std::vector<FrameField>& req, const std::vector<FrameField>& rep) {
    if (hasField(req, kEstimatedStatusField)) {
        ImcParams params = firstFrameData();
        params.itemEstimatedStatus = req[kEstimatedStatusField].toU8();
        setFirstFrameParams(params);
    }
    if (hasField(req, kCheckOnlineField) && req[kCheckOnlineField].toU8() != 0) {
        processImcCheckReply(rep);
    }
}

// The record is appended before the local-method event, which describes the first record; a
// record refused at the list's bound leaves that record as it was, so the event goes out as
// usual.
void Device::inspectImcLocalCheck(const std::vector<FrameField>& req, const std::vector<FrameField>& rep) {
    if (!hasField(rep, kCheckReasonField) || !hasField(req, kKiField)) {
        return;
    }
    addImcDataFrame(makeImcDataFrame(hexToString(req[kKiField].str()), rep[kCheckFlagsField].toU8(),
                                     rep[kCheckReasonField].toU8()));
    if (const ImcJsonCallback callback = copySlot(onLocalMethod)) {
        callback(imcLocalJson());
    }
}

std::string Device::getOperatorName() const {
    return operatorName;
}
void Device::setOperatorName(const std::string& value) {
    operatorName = value;
}
std::string Device::getOperatorVatin() const {
    return operatorVatin;
}
void Device::setOperatorVatin(const std::string& value) {
    operatorVatin = value;
}

}  // namespace qarn
