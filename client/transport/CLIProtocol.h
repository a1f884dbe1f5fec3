// The names and messages of QBP/1.0, the text protocol that two clients speak over one TCP
// connection to move the bytes of one download between them, and of the reachability probe that
// arrives on the same port.
//
// Every message is one QBData head: "QBP/1.0 " and the message name, then the header lines
// (lower-cased and sorted by the serializer, no blank after the colon), then an empty line. Only
// CLI_CLI_DATA is followed by bytes of its own (exactly Length bytes of the file). A receiver
// recognizes a message by the end of its first line without regard to case (isMessage) and
// reads numbers with QBData::getInt / getInt64 (0 when a value is no number).
//
// The scope holds one class per message with its name, its header names and its builder; the
// builders return the serialized head, ready to be appended to a send buffer. AuthStatus carries
// the status enumeration (the texts go on the wire as they stand), and Reason the refusal and
// disconnect texts that are not in it, so that every end of a connection uses one text each.
// isValidRange is the one range check of GETDATA and DATA.
//
// Everything here is constant or a pure function: any thread may use it. The status values are
// made on first use and live until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QBEnumeration.h"

class QBData;

namespace CLIProtocol {

// The first-line tag of every QBP/1.0 message, with its trailing blank.
inline constexpr const char* TAG = "QBP/1.0 ";

// A message head must be complete within this many bytes (a QBP connection, pooled or a source).
inline constexpr size_t HEAD_LIMIT = 16384;

// True when the first line of a message ends with the name, compared without regard to case.
bool isMessage(const std::string& firstLine, const char* name);

namespace QbpSource {

// AUTH_STATUS: the answer to a CONNECT or a SWITCH, and the first message of a HELPCONNECT.
class AuthStatus {
public:
    static constexpr const char* NAME = "AUTH_STATUS";
    static constexpr const char* STATUS = "Status";
    static constexpr const char* WRAPPED_DATA = "WrappedData";
    static constexpr const char* USER = "User";
    static constexpr const char* CUSTOMER_ID = "CustomerId";
    static constexpr const char* URL = "Url";
    static constexpr const char* FILE_ID = "FileId";
    static constexpr const char* HASH = "Hash";

    // The status texts, in their order. Texts ending in a blank or ": " are sent with a detail
    // appended (the builders of Reason make those).
    class StatusValue : public QBEnumeration {
    public:
        static const StatusValue& AUTHORIZED();
        static const StatusValue& DECLINED();
        static const StatusValue& ALREADY_CONNECTED();
        static const StatusValue& MAX_SHARES();
        static const StatusValue& NO_FILE();
        static const StatusValue& CID_MISMATCH();
        static const StatusValue& RATIO_EXCEEDED();
        static const StatusValue& DONT_SHARE();
        static const StatusValue& UPLOADS_PAUSED();
        static const StatusValue& COULD_NOT_OPEN();
        static const StatusValue& MISSING_USER();
        static const StatusValue& MISSING_CUSTOMER_ID();
        static const StatusValue& MISSING_URL();
        static const StatusValue& MISSING_HASH_OR_FILE_ID();
        static const StatusValue& BOTH_HASH_AND_FILE_ID();
        static const StatusValue& NO_HELPCONNECT();
        static const StatusValue& NO_FILE_ATTRIBUTES();
        static const StatusValue& FILE_ID_MISMATCH();
        static const StatusValue& HASH_MISMATCH();
        static const StatusValue& SIMPLE_MODE();

        // All 20 values in their order (AUTHORIZED first, SIMPLE_MODE last).
        static const std::vector<const StatusValue*>& values();

        explicit StatusValue(std::string text) : QBEnumeration(std::move(text)) {}
    };

    // AUTH_STATUS with Status only.
    static std::string makeReply(const std::string& status);
    static std::string makeReply(const StatusValue& status);
    static std::string makeAlreadyConnectedReply();
    static std::string makeSimpleModeReply();
    static std::string makeDeclinedReply();
    // "Authorized" with WrappedData 1, User, CustomerId, Url and FileId (byFileId) or Hash.
    static std::string makeAuthorizedReply(const std::string& user, int32_t customerId, const std::string& url,
                                           bool byFileId, const std::string& fileIdOrHash);
};

// CLI_CLI_CONNECT: the downloader's first message on a connection it opened.
class CliCliConnect {
public:
    static constexpr const char* NAME = "CLI_CLI_CONNECT";
    static constexpr const char* USER = "User";
    static constexpr const char* CUSTOMER_ID = "CustomerId";
    static constexpr const char* URL = "Url";
    static constexpr const char* FILE_SIZE = "FileSize";
    static constexpr const char* FILE_ID = "FileId";
    static constexpr const char* HASH = "Hash";
    // The suffix of FileSize: ranges come wrapped in DATA heads.
    static constexpr const char* WRAPPED_SUFFIX = "WD";

    // FileSize is the size followed by "WD".
    static std::string make(const std::string& user, int32_t customerId, const std::string& url, bool byFileId,
                            const std::string& fileIdOrHash, int64_t size);
};

// CLI_CLI_SWITCH: moves a pooled connection to another version of the same master version.
class CliCliSwitch {
public:
    static constexpr const char* NAME = "CLI_CLI_SWITCH";
    static constexpr const char* FILE_ID = "FileId";

    static std::string make(const std::string& fileId);
};

// CLI_CLI_DISCONNECT: the connection is about to be closed, with a reason.
class CliCliDisconnect {
public:
    static constexpr const char* NAME = "CLI_CLI_DISCONNECT";
    static constexpr const char* REASON = "Reason";

    static std::string make(const std::string& reason);
};

// CLI_CLI_DATA: the head in front of the Length bytes that answer one GETDATA.
class CliCliData {
public:
    static constexpr const char* NAME = "CLI_CLI_DATA";
    static constexpr const char* OFFSET = "Offset";
    static constexpr const char* LENGTH = "Length";

    static std::string make(int64_t offset, int64_t length);
};

// CLI_CLI_GETDATA: a request for Length bytes at Offset.
class CliCliGetData {
public:
    static constexpr const char* NAME = "CLI_CLI_GETDATA";
    static constexpr const char* OFFSET = "Offset";
    static constexpr const char* LENGTH = "Length";
    static constexpr const char* SHAREABLE_PROGRESS = "ShareableProgress";

    static std::string make(int64_t offset, int64_t length, int64_t shareableProgress);
};

// Texts of refusals and disconnects that are not status values, and the details of the status
// values that take one.
class Reason {
public:
    // "we don't have a file with file id '<id>'" or "... hash '<hash>'".
    static std::string noFile(bool byFileId, const std::string& fileIdOrHash);
    // "we have a file, but expected cid <ours> and got <requested>".
    static std::string cidMismatch(int64_t ours, int64_t requested);
    static std::string noFileAttributes(const std::string& fileKey);
    static std::string fileIdMismatch(const std::string& ours, const std::string& supplied);
    static std::string hashMismatch(const std::string& ours, const std::string& supplied);

    static std::string invalidRange(int64_t offset, int64_t length);
    static std::string unexpectedRange(int64_t offset, int64_t length);
    static std::string neckAndNeck(int64_t end, int64_t progress);
    static std::string reverseDeclined(int64_t end, int64_t progress, const std::string& stateName);
    static std::string incompleteHashBlock(int64_t end, int64_t progress, int64_t hashBlockEnd);
    static std::string noQbmdFile();
    // One sentence per failing block; several run together without separator.
    static std::string hashBlockFailed(int64_t block);
    // The downloader's own name for an Authorized reply without WrappedData; never sent.
    static std::string noWrappedData();
    static std::string reset(const std::string& stateName);
    static std::string liveOnDestruction(bool emptyRecv, bool sockAlive, bool timeoutRinging);
    static std::string prematureDisconnect(const std::string& peerReason);
    static std::string unrecognizedRequest(const std::string& firstLine);
};

// Whether Length bytes at Offset lie inside a file of size bytes: 0 <= offset < size,
// 0 <= length <= size - offset. Written so that no sum can overflow: a length near 2^63 is
// refused, not wrapped around into a small end.
bool isValidRange(int64_t offset, int64_t length, int64_t size);

// The field checks of a CONNECT or HELPCONNECT, in their order: User, CustomerId and Url present,
// exactly one of Hash and FileId. Presence is what counts for CustomerId and Url (an empty value
// is present); an empty User, Hash or FileId counts as missing: the accepting end names the peer
// by the User, and an empty Hash or FileId would name no file (a lookup by an empty file id would
// also skip the customer check that a lookup by hash makes). The status of the first check that
// fails, or null when all pass.
const AuthStatus::StatusValue* checkRequestFields(const QBData& request);

}  // namespace QbpSource

// STUN_CLI_FIREWALLPING: the control plane's reachability probe on the QBP port.
class StunCliFirewallPing {
public:
    static constexpr const char* NAME = "STUN_CLI_FIREWALLPING";
    static constexpr const char* GUID = "guid";
};

// CLI_CN_FIREWALLSTATUS: the report to the control plane that the probe came through.
class CliCnFirewallStatus {
public:
    // Built as text so that the header names keep their case ("Port4", "FW4").
    static std::string make(int64_t qbpPort);
};

}  // namespace CLIProtocol
