// Names of the control plane's protocol: the messages that travel between the client and a
// control-plane node (CN), each with its name in S_METHOD and the names of its headers, and
// the names every message shares. Header names are compared without regard to case.
// Constants only; any thread.
#pragma once

#include "QBEnumeration.h"

namespace QBControlPlaneProtocol {

// Names shared by every message.
inline constexpr const char* S_PREFIX = "QBP/1.0 ";
// Unlike S_PREFIX, whose trailing blank belongs to its text, these are bare names. Because names
// match without regard to case, two headers of one message must differ in more than case.
inline constexpr const char* S_CID = "Cid";
inline constexpr const char* S_ADDRESS = "Address";
inline constexpr const char* S_CP_CODE = "CpCode";
inline constexpr const char* S_FW4 = "Fw4";
inline constexpr const char* S_GUID = "Guid";
inline constexpr const char* S_IP4 = "Ip4";
inline constexpr const char* S_PORT4 = "Port4";
inline constexpr const char* S_REGION = "Region";
inline constexpr const char* S_URL = "Url";
inline constexpr const char* S_MEGA = "Mega";
inline constexpr const char* S_API_VERSION = "ApiVersion";

// The install time stamp the CN hands out.
struct CnCliTimeStamp {
    // The text puts the sender first and the receiver second, here the CN and then the client.
    static constexpr const char* S_METHOD = "CN_CLI_TIME_STAMP";
    // CliCnLogin's time stamp header has "Install" in front, so the two constants are not
    // interchangeable.
    static constexpr const char* S_TIME_STAMP_SEC = "TimeStampSec";
};

struct CliCnInstall {
    static constexpr const char* S_METHOD = "CLI_CN_INSTALL";
    // CliCnLogin defines the same text in a constant of its own, so editing one leaves the other
    // as it was.
    static constexpr const char* S_INSTALL_CP_CODE = "InstallCpCode";
};

struct CliCnLogin {
    static constexpr const char* S_METHOD = "CLI_CN_LOGIN";
    static constexpr const char* S_INSTALL_CP_CODE = "InstallCpCode";
    static constexpr const char* S_CLIENT_TYPE = "ClientType";
    static constexpr const char* S_CLIENT_OS = "ClientOs";
    static constexpr const char* S_PLATFORM = "Platform";
    static constexpr const char* S_COMPONENT_VERSION = "ComponentVersion";
    static constexpr const char* S_DEPLOY_ID = "DeployId";
    static constexpr const char* S_CLIENT_BIN_ID = "ClientBinId";
    static constexpr const char* S_UPLOAD_STATUS = "UploadStatus";
    static constexpr const char* S_INSTALL_TIME_STAMP_SEC = "InstallTimeStampSec";
};

// Both headers here repeat texts of CliCnLogin; a change of spelling has to be considered in both
// places.
struct CliCnConfigUpdate {
    static constexpr const char* S_METHOD = "CLI_CN_CONFIG_UPDATE";
    static constexpr const char* S_DEPLOY_ID = "DeployId";
    static constexpr const char* S_UPLOAD_STATUS = "UploadStatus";
};

// This message and the two after it define only their method names; their headers are in
// SearchAddRemove, which has no S_METHOD.
struct CliCnSearch2 {
    static constexpr const char* S_METHOD = "CLI_CN_SEARCH2";
};
struct CliCnAdd2 {
    static constexpr const char* S_METHOD = "CLI_CN_ADD2";
};
struct CliCnRemove2 {
    static constexpr const char* S_METHOD = "CLI_CN_REMOVE2";
};

// The download-statistics report.
namespace CliCnDlStat {

// The text ends in 2 although the namespace name does not. At namespace level inline makes each
// constant one object for all sources that include this header; the static constexpr members of
// the structs are inline already.
inline constexpr const char* S_METHOD = "CLI_CN_DLSTAT2";
inline constexpr const char* S_TIME_STAMP_OFFSET_MSEC = "TimeStampOffsetMsec";
inline constexpr const char* S_APP_NEW = "AppNew";
inline constexpr const char* S_APP_VERSION = "AppVersion";
inline constexpr const char* S_APP_NAME = "AppName";
// All upper case, unlike the mixed-case texts around it; code that compares it exactly depends on
// this spelling.
inline constexpr const char* S_INITIATED = "INITIATED";
inline constexpr const char* S_INTEGRITY_SIG = "IntegritySig";
inline constexpr const char* S_FILE_ID = "FileId";
inline constexpr const char* S_FILE_SUB_ID = "FileSubId";
inline constexpr const char* S_FILE_SIZE = "FileSize";
inline constexpr const char* S_TRANS_ID = "TransId";
inline constexpr const char* S_STATUS = "Status";
inline constexpr const char* S_DELTAS_ONLY = "DeltasOnly";
inline constexpr const char* S_CONTENT_TYPE = "ContentType";

// The status that a file carries in the download-statistics report.
class StatusValue : public QBEnumeration {
public:
    // Explicit, so that a plain string does not silently become a new status, which would match
    // none of the defined ones by address.
    explicit StatusValue(std::string name) : QBEnumeration(std::move(name)) {}

    // Only declared here, because the class is still incomplete inside its own body. The objects
    // are constructed at run time during startup, so static initializers in other source files
    // must not rely on them being ready.
    static const StatusValue COMPLETE;
    static const StatusValue DISCONNECTED;
    static const StatusValue DOWNLOADING;
    static const StatusValue PAUSED;
};

}  // namespace CliCnDlStat

// Headers of the search, add and remove messages.
struct SearchAddRemove {
    static constexpr const char* S_COMPLETED = "Completed";
    static constexpr const char* S_ADD_REASON = "AddReason";
    static constexpr const char* S_NUM_RESULTS = "NumResults";
    static constexpr const char* S_TRANS_ID = "TransId";
};

struct CnDnAdd2 {
    static constexpr const char* S_METHOD = "CN_DN_ADD2";
    // The same text as in SearchAddRemove, held separately for this message.
    static constexpr const char* S_COMPLETED = "Completed";
};

struct CnDnSearch3 {
    static constexpr const char* S_METHOD = "CN_DN_SEARCH3";
    static constexpr const char* S_REQUEST_ID = "RequestId";
    static constexpr const char* S_NUM_RESULTS = "NumResults";
    static constexpr const char* S_FRAGMENT_ID = "FragmentId";
    static constexpr const char* S_NO_QBMD_MODE = "NoQbmdMode";
};

struct CnDnRemove2 {
    static constexpr const char* S_METHOD = "CN_DN_REMOVE2";
    static constexpr const char* S_HASH = "Hash";
    static constexpr const char* S_PROTOCOL_VERSION = "ProtocolVersion";
};

struct DnCnSearchResult {
    static constexpr const char* S_METHOD = "DN_CN_SEARCHRESULT";
    // Spelled as in CnDnSearch3, so a search and its result name the request by the same header.
    static constexpr const char* S_REQUEST_ID = "RequestId";
    static constexpr const char* S_RESULT_LIST = "ResultList";
    static constexpr const char* S_TOKEN_LIST = "TokenList";
};

// Search results the client forwards to the download engine.
struct CnCliSearchResultV2 {
    // The struct name has V2 where the text has only 2, so a search for one does not find the
    // other.
    static constexpr const char* S_METHOD = "CN_CLI_SEARCHRESULT2";
    static constexpr const char* S_FILE_ID = "FileId";
    static constexpr const char* S_FILE_SUB_ID = "FileSubId";
    static constexpr const char* S_INTEGRITY_CHECK_FAILED = "IntegrityCheckFailed";
    static constexpr const char* S_ADDRESS_LIST = "AddressList";
    static constexpr const char* S_TOKEN_LIST = "TokenList";
};

// Shares no header with CnCliHelpConnect, despite the similar name.
struct DnCnHelpConnect {
    static constexpr const char* S_METHOD = "DN_CN_HELPCONNECT";
    static constexpr const char* S_TO_USER = "ToUser";
    static constexpr const char* S_USER = "User";
    static constexpr const char* S_CUSTOMER_ID = "CustomerId";
};

// Its headers have the same texts as those of CnCliHelpConnect, so only the method name tells the
// two messages apart.
struct CnCliMegaHelpConnect {
    static constexpr const char* S_METHOD = "CN_CLI_MEGAHELPCONNECT";
    static constexpr const char* S_HASH = "Hash";
    static constexpr const char* S_FRAGMENT_ID = "FragmentId";
    static constexpr const char* S_TOKEN = "Token";
    static constexpr const char* S_NO_QBMD_MODE = "NoQbmdMode";
};

struct CnCliHelpConnect {
    static constexpr const char* S_METHOD = "CN_CLI_HELPCONNECT";
    static constexpr const char* S_HASH = "Hash";
    static constexpr const char* S_FRAGMENT_ID = "FragmentId";
    static constexpr const char* S_TOKEN = "Token";
    static constexpr const char* S_NO_QBMD_MODE = "NoQbmdMode";
};

// Like CnFpAck below, this defines a method name and no headers.
struct FpCnStat {
    static constexpr const char* S_METHOD = "FP_CN_STAT";
};
struct CnFpAck {
    static constexpr const char* S_METHOD = "CN_FP_ACK";
};

}  // namespace QBControlPlaneProtocol
