/*
 * Composes the texts two clients exchange over QBP/1.0 and checks parts of what they receive. The
 * message builders start from one shared helper that writes the first line, set their headers on
 * the resulting QBData and return it serialized; the firewall report alone is assembled by hand.
 * Status texts sit in one static table that the named accessors reach by position, and the refusal
 * texts that need a detail start from a table entry and append to it. The request check returns
 * pointers into that same table, so a failed check can go straight into a status reply. Nothing
 * here keeps state between calls except that table, which is built on first use.
 */
#include "CLIProtocol.h"


#include "QBData.h"
#include "QBString.h"

namespace CLIProtocol {

namespace {

// Begins a head whose first line is the tag plus the name; the tag already ends in a blank, so the
// two join directly. The std::string conversion is needed because two character pointers cannot be
// added.
QBData message(const char* name) {
    return QBData(std::string(TAG) + name);
}

}  // namespace

// Only the end of the line is compared, so a name must not be the tail of another message's name.
// The shared prefix keeps the present ones apart: a line ending in CLI_CLI_DISCONNECT does not end
// in CLI_CLI_CONNECT, nor CLI_CLI_GETDATA in CLI_CLI_DATA.
bool isMessage(const std::string& firstLine, const char* name) {
    return QBEndsWithI(firstLine, name);
}

namespace QbpSource {

// ---- AuthStatus::StatusValue ----

const std::vector<const AuthStatus::StatusValue*>& AuthStatus::StatusValue::values() {
    // The position of a text is its identity: the accessors below pick entries by index. Being
    // static, the table outlives all callers, so references and pointers to its entries stay
    // valid.
    static const StatusValue all[] = {
        StatusValue("Authorized"),
        StatusValue("Declined"),
        StatusValue("Already connected"),
        StatusValue("have max number of active shares already"),
        StatusValue("we don't have a file with "),
        StatusValue("we have a file, but expected cid "),
        StatusValue("peer UL/DL ratio exceeded"),
        StatusValue("dontshare is set"),
        StatusValue("uploads paused by user"),
        StatusValue("could not open file"),
        StatusValue("missing User"),
        StatusValue("missing CustomerId"),
        StatusValue("missing URL"),
        StatusValue("missing Hash or FileId"),
        StatusValue("both Hash and FileId set"),
        StatusValue("didn't request HELPCONNECT"),
        StatusValue("Couldn't get FileAttributes for "),
        StatusValue("fileId mismatch: "),
        StatusValue("hash mismatch: "),
        StatusValue("in simple download mode"),
    };
    // Runs once, on the first call. The lambda needs no capture because the table is static.
    static const std::vector<const StatusValue*> list = [] {
        std::vector<const StatusValue*> pointers;
        // Iterates by reference; a copy here would leave pointers to a loop variable that is gone
        // after each pass.
        for (const StatusValue& value : all) {
            pointers.push_back(&value);
        }
        return pointers;
    }();
    return list;
}

// The indexes must match the table: MAX_SHARES takes entry 3, the fourth text. Inserting a text in
// the middle shifts all later ones, so either append at the end or renumber the accessors after
// it.
const AuthStatus::StatusValue& AuthStatus::StatusValue::AUTHORIZED() { return *values()[0]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::DECLINED() { return *values()[1]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::ALREADY_CONNECTED() { return *values()[2]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::MAX_SHARES() { return *values()[3]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::NO_FILE() { return *values()[4]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::CID_MISMATCH() { return *values()[5]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::RATIO_EXCEEDED() { return *values()[6]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::DONT_SHARE() { return *values()[7]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::UPLOADS_PAUSED() { return *values()[8]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::COULD_NOT_OPEN() { return *values()[9]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::MISSING_USER() { return *values()[10]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::MISSING_CUSTOMER_ID() { return *values()[11]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::MISSING_URL() { return *values()[12]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::MISSING_HASH_OR_FILE_ID() { return *values()[13]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::BOTH_HASH_AND_FILE_ID() { return *values()[14]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::NO_HELPCONNECT() { return *values()[15]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::NO_FILE_ATTRIBUTES() { return *values()[16]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::FILE_ID_MISMATCH() { return *values()[17]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::HASH_MISMATCH() { return *values()[18]; }
const AuthStatus::StatusValue& AuthStatus::StatusValue::SIMPLE_MODE() { return *values()[19]; }

// ---- Builders ----

std::string AuthStatus::makeReply(const std::string& status) {
    // Takes free text so that a status with its detail already appended, such as the result of
    // Reason::noFile, can be sent as well as a bare table value.
    QBData reply = message(NAME);
    reply.setValue(STATUS, status);
    return reply.serialize();
}

std::string AuthStatus::makeReply(const StatusValue& status) {
    return makeReply(status.toString());
}

std::string AuthStatus::makeAlreadyConnectedReply() {
    return makeReply(StatusValue::ALREADY_CONNECTED());
}

std::string AuthStatus::makeSimpleModeReply() {
    return makeReply(StatusValue::SIMPLE_MODE());
}

std::string AuthStatus::makeDeclinedReply() {
    return makeReply(StatusValue::DECLINED());
}

std::string AuthStatus::makeAuthorizedReply(const std::string& user, int32_t customerId, const std::string& url,
                                            bool byFileId, const std::string& fileIdOrHash) {
    QBData reply = message(NAME);
    reply.setValue(STATUS, StatusValue::AUTHORIZED().toString());
    // Tells the downloader that ranges will arrive behind DATA heads; it has a separate failure
    // text, noWrappedData, for an Authorized reply that lacks this header.
    reply.setValue(WRAPPED_DATA, 1);
    reply.setValue(USER, user);
    reply.setValue(CUSTOMER_ID, customerId);
    reply.setValue(URL, url);
    // Sets one of the two headers and not both, which is the rule checkRequestFields enforces on
    // requests.
    reply.setValue(byFileId ? FILE_ID : HASH, fileIdOrHash);
    return reply.serialize();
}

std::string CliCliConnect::make(const std::string& user, int32_t customerId, const std::string& url, bool byFileId,
                                const std::string& fileIdOrHash, int64_t size) {
    QBData connect = message(NAME);
    connect.setValue(USER, user);
    connect.setValue(CUSTOMER_ID, customerId);
    connect.setValue(URL, url);
    // The suffix is glued to the number: a size of 5000 goes out as "5000WD", so the header is
    // text and not a plain number.
    connect.setValue(FILE_SIZE, QBToString(static_cast<long long>(size)) + WRAPPED_SUFFIX);
    connect.setValue(byFileId ? FILE_ID : HASH, fileIdOrHash);
    return connect.serialize();
}

std::string CliCliSwitch::make(const std::string& fileId) {
    QBData request = message(NAME);
    request.setValue(FILE_ID, fileId);
    return request.serialize();
}

std::string CliCliDisconnect::make(const std::string& reason) {
    QBData disconnect = message(NAME);
    disconnect.setValue(REASON, reason);
    return disconnect.serialize();
}

// Builds the head only; the caller must send exactly length bytes of the file right after it. For
// (0, 65536) the serializer's sorting puts length:65536 before offset:0, whatever the order of the
// calls here.
std::string CliCliData::make(int64_t offset, int64_t length) {
    QBData head = message(NAME);
    head.setValue(OFFSET, offset);
    head.setValue(LENGTH, length);
    return head.serialize();
}

std::string CliCliGetData::make(int64_t offset, int64_t length, int64_t shareableProgress) {
    QBData request = message(NAME);
    request.setValue(OFFSET, offset);
    request.setValue(LENGTH, length);
    request.setValue(SHAREABLE_PROGRESS, shareableProgress);
    return request.serialize();
}

// ---- Reasons ----

std::string Reason::noFile(bool byFileId, const std::string& fileIdOrHash) {
    // Works on a copy, since the table entry must stay unchanged. The entry ends in a blank, the
    // chosen label brings the opening quote and the last argument closes it.
    std::string text = AuthStatus::StatusValue::NO_FILE().toString();
    return QBStringAppendAll(text, byFileId ? "file id '" : "hash '", fileIdOrHash, "'");
}

// Our own id comes first: (7, 9) gives "we have a file, but expected cid 7 and got 9".
std::string Reason::cidMismatch(int64_t ours, int64_t requested) {
    std::string text = AuthStatus::StatusValue::CID_MISMATCH().toString();
    return QBStringAppendAll(text, static_cast<long long>(ours), " and got ", static_cast<long long>(requested));
}

std::string Reason::noFileAttributes(const std::string& fileKey) {
    return AuthStatus::StatusValue::NO_FILE_ATTRIBUTES().toString() + fileKey;
}

// For ours "A1" and supplied "B2" the text is "fileId mismatch: expecting 'A1', supplied 'B2'".
// Swapping the arguments would still compile and would blame the wrong side.
std::string Reason::fileIdMismatch(const std::string& ours, const std::string& supplied) {
    std::string text = AuthStatus::StatusValue::FILE_ID_MISMATCH().toString();
    return QBStringAppendAll(text, "expecting '", ours, "', supplied '", supplied, "'");
}

std::string Reason::hashMismatch(const std::string& ours, const std::string& supplied) {
    std::string text = AuthStatus::StatusValue::HASH_MISMATCH().toString();
    return QBStringAppendAll(text, "expecting '", ours, "', supplied '", supplied, "'");
}

// Shows the numbers as received, negative ones included: (-1, 10) gives "invalid offset/length
// (-1, 10)".
std::string Reason::invalidRange(int64_t offset, int64_t length) {
    std::string text;
    return QBStringAppendAll(text, "invalid offset/length (", static_cast<long long>(offset), ", ",
                             static_cast<long long>(length), ")");
}

std::string Reason::unexpectedRange(int64_t offset, int64_t length) {
    std::string text;
    return QBStringAppendAll(text, "unexpected offset/length (", static_cast<long long>(offset), ", ",
                             static_cast<long long>(length), ")");
}

// The first argument is where the requested range ends, not its length: (3000, 2000) reads
// "requesting up to 3000 but progress only 2000".
std::string Reason::neckAndNeck(int64_t end, int64_t progress) {
    std::string text;
    return QBStringAppendAll(text, "32 neck and neck: requesting up to ", static_cast<long long>(end),
                             " but progress only ", static_cast<long long>(progress));
}

std::string Reason::reverseDeclined(int64_t end, int64_t progress, const std::string& stateName) {
    std::string text;
    return QBStringAppendAll(text, "33 reverse declined: requesting up to ", static_cast<long long>(end),
                             " but progress only ", static_cast<long long>(progress), " and we're '", stateName,
                             "'");
}

// Covers a case where progress may already lie past the requested end, yet not at the end of the
// block: with (3000, 3500, 4096) the text names all three numbers.
std::string Reason::incompleteHashBlock(int64_t end, int64_t progress, int64_t hashBlockEnd) {
    std::string text;
    return QBStringAppendAll(text, "34 incomplete hash block: requesting up to ", static_cast<long long>(end),
                             " and progress ", static_cast<long long>(progress), " but end of hash block is ",
                             static_cast<long long>(hashBlockEnd));
}

std::string Reason::noQbmdFile() {
    return "74 don't have the QBMD file yet.";
}

std::string Reason::hashBlockFailed(int64_t block) {
    std::string text;
    return QBStringAppendAll(text, "75 hashblock #", static_cast<long long>(block), " failed hash verify.");
}

std::string Reason::noWrappedData() {
    return "no wrapped data";
}

std::string Reason::reset(const std::string& stateName) {
    return "reset in '" + stateName + "'";
}

std::string Reason::liveOnDestruction(bool emptyRecv, bool sockAlive, bool timeoutRinging) {
    std::string text;
    return QBStringAppendAll(text, "live on destruction (emptyrecv=", QBBoolToYesNo(emptyRecv),
                             ", sockAlive=", QBBoolToYesNo(sockAlive), ", timeoutringing=",
                             QBBoolToYesNo(timeoutRinging), ")");
}

// Wraps the reason the other side gave, so that a log or message shows both that the disconnect
// came early and why.
std::string Reason::prematureDisconnect(const std::string& peerReason) {
    return "premature disconnect (" + peerReason + ")";
}

std::string Reason::unrecognizedRequest(const std::string& firstLine) {
    return "unrecognized request (" + firstLine + ")";
}

bool isValidRange(int64_t offset, int64_t length, int64_t size) {
    // These tests must come before the subtraction below. A negative length would otherwise pass
    // it, and an offset at or past the end is refused even for zero bytes, so a file of size 0 has
    // no valid range.
    if (offset < 0 || offset >= size || length < 0) {
        return false;
    }
    // offset < size here, so size - offset is positive and cannot overflow; the sum
    // offset + length could.
    return length <= size - offset;
}

// Stops at the first failure, so a request lacking both User and Url is answered with "missing
// User". The pointer refers to the static status table; the caller must not delete it.
const AuthStatus::StatusValue* checkRequestFields(const QBData& request) {
    // CONNECT and the Authorized reply share the names of these headers.
    if (!request.hasValue(CliCliConnect::USER)) {
        return &AuthStatus::StatusValue::MISSING_USER();
    }
    if (!request.hasKey(CliCliConnect::CUSTOMER_ID)) {
        return &AuthStatus::StatusValue::MISSING_CUSTOMER_ID();
    }
    if (!request.hasKey(CliCliConnect::URL)) {
        return &AuthStatus::StatusValue::MISSING_URL();
    }
    // Because an empty value counts as missing, a request with an empty Hash and a filled FileId
    // passes as having exactly one, while two empty ones fail as having neither.
    const bool hasHash = request.hasValue(CliCliConnect::HASH);
    const bool hasFileId = request.hasValue(CliCliConnect::FILE_ID);
    if (!hasHash && !hasFileId) {
        return &AuthStatus::StatusValue::MISSING_HASH_OR_FILE_ID();
    }
    if (hasHash && hasFileId) {
        return &AuthStatus::StatusValue::BOTH_HASH_AND_FILE_ID();
    }
    return nullptr;
}

}  // namespace QbpSource

std::string CliCnFirewallStatus::make(int64_t qbpPort) {
    std::string text = std::string(TAG) + "CLI_CN_FIREWALLSTATUS\r\nPort4:";
    // The line ends are written by hand here: the last pair closes the FW4 line and then adds the
    // empty line that ends the head. Port 4000 gives the lines "Port4:4000" and "FW4:false"; the
    // latter is fixed.
    return QBStringAppendAll(text, static_cast<long long>(qbpPort), "\r\nFW4:false\r\n\r\n");
}

}  // namespace CLIProtocol
