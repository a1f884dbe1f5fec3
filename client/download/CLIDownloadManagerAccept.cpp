// Incoming peers and the control plane's help-connect commands: the QBP port's accept, the
// decisions on a peer's first message (CONNECT, HELPCONNECT) and the validation of
// CN_CLI_HELPCONNECT and CN_CLI_MEGAHELPCONNECT. The Mega connection statistics are in
// CLIDownloadManagerConnectivity.cpp.
//
// Everything that arrives here comes from outside (another client, the control plane): a bad
// value is logged and refused, never asserted on. An empty "Hash", "FileId" or "User" counts as
// missing, so that a request cannot name a file by an empty text.
#include <cstdint>
#include <memory>
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIProtocol.h"
#include "CLIUnauthenticatedPeer.h"
#include "ICLISourceEngine.h"
#include "QBCheck.h"
#include "QBData.h"
#include "QBFileAttributes.h"
#include "QBHex.h"
#include "QBLog.h"
#include "QBMegaUtils.h"
#include "QBNetAddress.h"
#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"
#include "QBString.h"

using namespace CLIProtocol::QbpSource;

namespace {

using Record = CLIFileAttributes;

// Used both as the command name in the log lines and as the name argument of validateHelpConnect.
constexpr const char* HELPCONNECT = "CN_CLI_HELPCONNECT";
constexpr const char* MEGAHELPCONNECT = "CN_CLI_MEGAHELPCONNECT";

// Headers of the help-connect commands.
constexpr const char* NO_QBMD_MODE = "NoQbmdMode";
constexpr const char* FRAGMENT_ID = "FragmentId";
constexpr const char* CUSTOMER_ID = "CustomerId";
constexpr const char* HASH = "Hash";
constexpr const char* USER = "User";
constexpr const char* ADDRESS = "Address";
constexpr const char* TOKEN = "Token";

// Inclusive upper end for a customer id; the lower end used with it is 1, so an id of 0 is
// refused.
constexpr int64_t MAX_CUSTOMER_ID = 1073741824;
// Inclusive, and small enough that the checked port can be cast to int without loss.
constexpr int64_t MAX_PORT = 65535;
// Inclusive; unlike ports and customer ids, a token may be 0. The bound also lets the value be
// cast to int32_t without loss.
constexpr int64_t MAX_TOKEN = 65535;

// Digits only (no sign, no blanks), within [low, high].
bool inRange(const std::string& text, int64_t low, int64_t high, int64_t& value) {
    // The comparison is done unsigned, so low and high must not be negative: a negative bound
    // would turn into a huge number. As high is an int64_t, a value that passes always fits the
    // cast back. For a port with range 1 to 65535, "65535" passes, while "0" and "65536" parse but
    // are refused. On failure the caller's value stays as it was.
    uint64_t parsed = 0;
    if (!QBParseDecimal(text, parsed) || parsed < static_cast<uint64_t>(low) ||
        parsed > static_cast<uint64_t>(high)) {
        return false;
    }
    value = static_cast<int64_t>(parsed);
    return true;
}

}  // namespace

// ---- Help-connect commands of the control plane ----

std::shared_ptr<CLIFileAttributes> CLIDownloadManager::validateHelpConnect(QBData& message,
                                                                           const std::string& name) {
    // Both helpers log their own reason for refusing, so a null result means the command is
    // already reported and the caller just returns. The record test must come first, because the
    // second helper takes the record by reference.
    std::shared_ptr<Record> record = _lookupHelpConnectRecord(message, name);
    if (!record || !_isHelpConnectShareable(message, name, *record)) {
        return nullptr;
    }
    return record;
}

// Finds the record a command refers to in one of two ways: by version alone when NoQbmdMode is
// set, otherwise by a customer id and a SHA-1 hash that must both be well formed. Null covers
// malformed headers as well as a file that is not held here.
std::shared_ptr<CLIFileAttributes> CLIDownloadManager::_lookupHelpConnectRecord(QBData& message,
                                                                                const std::string& name) {
    std::shared_ptr<Record> record;
    std::string description;
    if (message.getBool(NO_QBMD_MODE)) {
        // In this mode the Hash header serves as a fallback for the version. If both are empty,
        // _lookupFileByVersion gets an empty text and returns null, so the command ends in the "no
        // CLIFileAttributes" log line below.
        std::string version = message.getValue(FRAGMENT_ID);
        if (version.empty()) {
            version = message.getValue(HASH);
        }
        record = _lookupFileByVersion(version);
        // The quote opened here is closed by the log line that prints the description; the hash
        // branch does the same.
        description = "version '" + version;
    } else {
        const std::string cidText = message.getValue(CUSTOMER_ID);
        int64_t cid = 0;
        // Checked before the hash, so a command with both values wrong is logged for its customer
        // id only.
        if (!inRange(cidText, 1, MAX_CUSTOMER_ID, cid)) {
            QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", name, " with invalid CID '", cidText,
                  "', ignoring: ", message.serialize());
            return nullptr;
        }
        const std::string hash = message.getValue(HASH);
        if (!QBIsValidSha1Hex(hash)) {
            QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", name, " with invalid hash '", hash,
                  "', ignoring: ", message.serialize());
            return nullptr;
        }
        record = _lookupFileByHash(hash, cid);
        description = "hash '" + hash;
    }
    if (!record) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received ", name, " for ", description,
              "', for which we have no CLIFileAttributes, ignoring.");
    }
    return record;
}

// Decides whether this client can serve the found file right now. The record is not const because
// the ratio check stores its outcome in it. The checks run in a fixed order and the first that
// fails is the one logged.
bool CLIDownloadManager::_isHelpConnectShareable(QBData& message, const std::string& name,
                                                 CLIFileAttributes& record) {
    const std::string url = record.getString(Record::URL);
    // A file of which nothing has been downloaded yet cannot help another peer, so the remaining
    // checks are skipped.
    if (!CLIEngineQueue::isFilePartiallyDownloaded(record)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", name, " for '", url,
              "' but we don't have anything to share, ignoring: ", message.serialize());
        return false;
    }
    if (_checkPeerRatioExceeded(record)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", name, " for '", url,
              "' but our peer UL/DL ratio is currently exceeded.");
        return false;
    }
    if (record.test(Record::DONT_SHARE)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", name, " for '", url, "' but 'dontshare' is set.");
        return false;
    }
    if (_globalData.checkIfUploadsPausedPerUserSetting() != 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", name, " for '", url,
              "' but uploads are paused per the user.");
        return false;
    }
    return true;
}

// Handles a request to connect to a peer over QBP. All header values are checked before _openFile,
// so a malformed command never causes a file to be opened.
void CLIDownloadManager::_onHELPCONNECT(QBData& message) {
    const std::shared_ptr<Record> record = validateHelpConnect(message, HELPCONNECT);
    if (!record) {
        return;
    }
    const std::string user = message.getValue(USER);
    if (!QBIsValidGuid(user)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", HELPCONNECT, " with invalid user '", user,
              "', ignoring.");
        return;
    }
    std::string prefix, firstClass, firstAddress, secondClass, secondAddress;
    // The address header has the connectivity format that can carry two class and address pairs.
    // Only the first address is used below; the other parts are parsed and dropped.
    QBMegaUtilsParseConnectivity(message.getValue(ADDRESS), prefix, firstClass, firstAddress, secondClass,
                                 secondAddress);
    // Splits at the last colon, so "host:8080" gives "host" and "8080". Without a colon the whole
    // text is the host and the port text stays empty, which the range check then refuses.
    const size_t colon = firstAddress.rfind(':');
    const std::string host = colon == std::string::npos ? firstAddress : firstAddress.substr(0, colon);
    const std::string portText = colon == std::string::npos ? std::string() : firstAddress.substr(colon + 1);
    int64_t port = 0;
    if (!inRange(portText, 1, MAX_PORT, port)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", HELPCONNECT, " with invalid port '", portText,
              "', ignoring: ", message.serialize());
        return;
    }
    if (!QBIsValidIp(host)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", HELPCONNECT, " with invalid IP '", host,
              "', ignoring: ", message.serialize());
        return;
    }
    const std::string url = record->getString(Record::URL);
    File* file = _openFile(record);
    if (file == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", HELPCONNECT, " for '", url,
              "' can't open file, ignoring: ", message.serialize());
        return;
    }
    // The cast cannot lose anything, as the port was limited to 65535 above. The peer name joins
    // the user GUID with host and port.
    const std::string peer = CLIMakePeer(user, QBMakeHostPort(host, static_cast<int>(port)));
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Successfully processed ", HELPCONNECT, " for '", url, "' from '", peer,
          "'.");
    // No socket exists for this peer here, hence the null pointer; acceptHELPCONNECT passes the
    // accepted socket to the same method. The last argument is true only where a late connection
    // is given to a replacement file.
    file->onHELPCONNECT(peer, nullptr, false);
}

// The Mega counterpart of _onHELPCONNECT: it shares the record validation, but takes the address
// as one connectivity string and needs a token instead of a user GUID.
void CLIDownloadManager::_onMEGAHELPCONNECT(QBData& message) {
    const std::shared_ptr<Record> record = validateHelpConnect(message, MEGAHELPCONNECT);
    if (!record) {
        return;
    }
    const std::string address = message.getValue(ADDRESS);
    if (!QBMegaUtilsIsValidConnectivity(address)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", MEGAHELPCONNECT, " with invalid address '", address,
              "', ignoring: ", message.serialize());
        return;
    }
    const std::string tokenText = message.getValue(TOKEN);
    int64_t token = 0;
    if (!inRange(tokenText, 0, MAX_TOKEN, token)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", MEGAHELPCONNECT, " with invalid token '", tokenText,
              "', ignoring: ", message.serialize());
        return;
    }
    // The limit is tested before the file is opened, so a command over the limit costs no open.
    // With a maximum of 10, the command is accepted at 9 current sources and refused at 10.
    const int64_t current = _globalData.calc64(CLIGlobalData::CURRENT_FENNIC_SOURCES);
    const int64_t max = CLIConfig::MaxFennicShares.calc64(_config);
    if (current >= max) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Already have max number of Fennic sources: ", current,
              " max: ", max, ". Ignoring.");
        return;
    }
    const std::string url = record->getString(Record::URL);
    File* file = _openFile(record);
    if (file == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received ", MEGAHELPCONNECT, " for '", url,
              "' can't open file, ignoring: ", message.serialize());
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Processed ", MEGAHELPCONNECT, " for '", url, "' from '", address,
          "' with token#", token, " OK");
    file->onMEGAHELPCONNECT(address, static_cast<int32_t>(token));
}

// ---- The QBP port ----

void CLIDownloadManager::_accept() {
    // Each call takes at most one connection from the port, so several waiting peers need several
    // calls. Without a port there is nothing to do.
    if (_qbpPort == nullptr) {
        return;
    }
    // A dead port is released before accept is tried on it. The call then ends, and no new port is
    // opened here.
    if (!QBNetTcpPortIsAlive(_qbpPort)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Share port died prematurely, cleaning up.");
        _releaseQbpPort();
        return;
    }
    QBNetTcpSocket* s = QBNetTcpPortAccept(_qbpPort);
    // A null socket ends the call without creating a peer.
    if (s == nullptr) {
        return;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Accepted incoming connection from '", QBNetTcpSocketGetRemoteHost(s),
          "'");
    QBNetTcpSocketDisableNagle(s);
    // The peer is held by a raw pointer: until it is in the list, this method alone must delete
    // it.
    auto* peer = new UnauthenticatedPeer(&_sharedData, &_globalData, &getSourceEngine(), s);
    // A true result from update means the peer wants to be destroyed. It is not in the list yet,
    // so it can be deleted on the spot with no entry left pointing at it.
    if (peer->update(true, true)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO,
              "Unauthenticated peer requested destruction on first update, deleting.");
        delete peer;
        return;
    }
    // From here on the list refers to the peer, so whoever deletes it must also take it out of the
    // list.
    _unauthenticatedList.push_back(peer);
}

// ---- The first message of an incoming connection ----

bool CLIDownloadManager::validatePeerRequest(const QBData& request, std::string& status, bool& byFileId) {
    // Set before the fields are checked, so the caller gets a defined value even on failure. The
    // hash has priority: a request with both a hash and a file id is handled by hash.
    byFileId = !request.hasValue(CliCliConnect::HASH);
    // A null pointer means that all fields passed; otherwise it points to the status whose text
    // goes back to the caller.
    const AuthStatus::StatusValue* failed = checkRequestFields(request);
    if (failed != nullptr) {
        status = failed->toString();
        return false;
    }
    return true;
}

// Decides on a peer that wants to download from this client. On false, status holds the reason and
// the socket has not been given to a file; on true, the File has received it.
bool CLIDownloadManager::acceptCONNECT(const QBData& request, QBNetTcpSocket* s, std::string& status) {
    // These asserts cover what the calling code must supply, a socket and a parsed request. The
    // peer's own values are checked by validatePeerRequest and refused with a status.
    QBASSERT(CLI_DOWNLOAD_MANAGER, s);
    QBASSERT(CLI_DOWNLOAD_MANAGER, !request.isEmpty());
    bool byFileId = false;
    if (!validatePeerRequest(request, status, byFileId)) {
        return false;
    }
    // The cheap global limit comes before the lookups, which may walk over all records. A count
    // equal to the maximum is already refused.
    const int64_t current = _globalData.calc64(CLIGlobalData::CURRENT_QBP_SOURCES);
    const int64_t max = CLIConfig::maxqbpshares.calc64(_config);
    if (current >= max) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Already have max number of QBP sources: ", current, " max: ", max);
        status = AuthStatus::StatusValue::MAX_SHARES().toString();
        return false;
    }
    const int64_t customerId = request.getInt64(CliCliConnect::CUSTOMER_ID);
    const std::string user = request.getValue(CliCliConnect::USER);
    // This key is built from the peer's URL and serves the log lines only. The record is found by
    // hash or file id, so its own key may differ, which is why both are logged later.
    const std::string key = QBFileAttributes::makeFileKey(customerId, request.getValue(CliCliConnect::URL));
    const std::string peer = CLIMakePeer(user, QBNetTcpSocketGetRemoteHost(s));
    const bool wrapped =
        QBEndsWithI(request.getValue(CliCliConnect::FILE_SIZE), CliCliConnect::WRAPPED_SUFFIX);
    // The number logged is the one this share would get: with 4 current sources it reads "#5",
    // even if a later check refuses the request.
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received share request #", current + 1, " of ", max, " from '", peer,
          "' for '", key, "' from '", user, "' (wrapped=", QBBoolToYesNo(wrapped), ")");

    const std::shared_ptr<Record> record = _lookupShareRecord(request, byFileId, customerId, status);
    // Either step has already filled in status when it fails. The null test must stand first,
    // since the second step dereferences the record.
    if (!record || !_checkShareAllowed(*record, status)) {
        return false;
    }
    File* file = _openFile(record);
    if (file == nullptr) {
        status = AuthStatus::StatusValue::COULD_NOT_OPEN().toString();
        return false;
    }
    const std::string description = byFileId ? "file id '" + request.getValue(CliCliConnect::FILE_ID) + "'"
                                             : "hash '" + request.getValue(CliCliConnect::HASH) + "'";
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Found file '", record->getKey(), " ' with ", description,
          " to satisfy request for '", key, "' from '", user, "'");
    // The last use of the socket in this method; the file deals with it from now on.
    file->onShare(s, user);
    return true;
}

// Returns the record to share, or null with status set to a reason that names the file id or hash
// asked for.
std::shared_ptr<CLIFileAttributes> CLIDownloadManager::_lookupShareRecord(const QBData& request,
                                                                          bool byFileId, int64_t customerId,
                                                                          std::string& status) {
    if (byFileId) {
        const std::string fileId = request.getValue(CliCliConnect::FILE_ID);
        std::shared_ptr<Record> record = _lookupFileByVersion(fileId);
        if (!record) {
            status = Reason::noFile(true, fileId);
        }
        return record;
    }
    const std::string hash = request.getValue(CliCliConnect::HASH);
    std::shared_ptr<Record> record = _lookupFileByHash(hash, customerId);
    if (!record) {
        status = Reason::noFile(false, hash);
        return nullptr;
    }
    // The customer id was already given to the lookup, but the found record's own id still has to
    // match. A record of customer 12 for a request from customer 15 is refused with both numbers
    // in the status.
    const int64_t ours = record->calc64(Record::CID);
    if (ours != customerId) {
        status = Reason::cidMismatch(ours, customerId);
        return nullptr;
    }
    return record;
}

// Tests ratio, "dontshare" and paused uploads in the same order as _isHelpConnectShareable, but
// reports to the peer through status instead of logging. If several apply, the peer is told the
// first.
bool CLIDownloadManager::_checkShareAllowed(CLIFileAttributes& record, std::string& status) {
    if (_checkPeerRatioExceeded(record)) {
        status = AuthStatus::StatusValue::RATIO_EXCEEDED().toString();
        return false;
    }
    if (record.test(Record::DONT_SHARE)) {
        status = AuthStatus::StatusValue::DONT_SHARE().toString();
        return false;
    }
    if (_globalData.checkIfUploadsPausedPerUserSetting() != 0) {
        status = AuthStatus::StatusValue::UPLOADS_PAUSED().toString();
        return false;
    }
    return true;
}

// Handles a peer that connects to this client to help with a download. Unlike acceptCONNECT it
// opens no file: the connection must belong to a File that exists already, or be taken as a late
// one.
bool CLIDownloadManager::acceptHELPCONNECT(const QBData& request, QBNetTcpSocket* s, std::string& status) {
    QBASSERT(CLI_DOWNLOAD_MANAGER, s);
    QBASSERT(CLI_DOWNLOAD_MANAGER, !request.isEmpty());
    bool byFileId = false;
    if (!validatePeerRequest(request, status, byFileId)) {
        return false;
    }
    const int64_t customerId = request.getInt64(AuthStatus::CUSTOMER_ID);
    const std::string peer = CLIMakePeer(request.getValue(AuthStatus::USER), QBNetTcpSocketGetRemoteHost(s));
    const std::string key = QBFileAttributes::makeFileKey(customerId, request.getValue(AuthStatus::URL));
    File* file = findFileByKey(key);
    if (file == nullptr) {
        // True means the socket has found a new place, so no status is needed. Only when that
        // fails too is the peer told that no help was expected.
        if (_acceptLateHELPCONNECT(key, peer, s)) {
            return true;
        }
        status = AuthStatus::StatusValue::NO_HELPCONNECT().toString();
        return false;
    }
    // A File can exist while its attributes cannot be obtained, for example without a file
    // collection. The request is then refused, since there is nothing to compare its id or hash
    // with.
    const std::shared_ptr<Record> record =
        _fileCollection != nullptr ? _fileCollection->getFileAttributes(key) : nullptr;
    if (!record) {
        status = Reason::noFileAttributes(key);
        return false;
    }
    // The key only ties the request to a customer and URL, whose content may have changed.
    // Comparing the file id or hash ensures that both sides mean the same content; letter case is
    // ignored.
    if (byFileId) {
        const std::string ours = record->getString(Record::INTEGRITY_VERSION);
        const std::string supplied = request.getValue(AuthStatus::FILE_ID);
        if (!QBEqualsI(ours, supplied)) {
            status = Reason::fileIdMismatch(ours, supplied);
            return false;
        }
    } else {
        const std::string ours = record->getString(Record::HASH);
        const std::string supplied = request.getValue(AuthStatus::HASH);
        if (!QBEqualsI(ours, supplied)) {
            status = Reason::hashMismatch(ours, supplied);
            return false;
        }
    }
    QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received HELPCONNECT from '", peer, "', adding to file for '", key,
          "'");
    file->onHELPCONNECT(peer, s, false);
    return true;
}

// Finds a use for a helper whose file is no longer open: first another fragment of the same stream
// that is downloading, then the connection pool. On false the socket has not been taken over, and
// the caller answers the peer.
bool CLIDownloadManager::_acceptLateHELPCONNECT(const std::string& key, const std::string& peer,
                                                QBNetTcpSocket* s) {
    if (CLIConfig::DisableLateHelpConnect.test(_config) || _fileCollection == nullptr) {
        return false;
    }
    const std::shared_ptr<Record> record = _fileCollection->getFileAttributes(key);
    // The master version links the fragments of one stream. Without it neither a replacement nor a
    // pool entry could be matched, so the attempt ends here.
    const std::string master = record ? record->getString(Record::INTEGRITY_MASTER_VERSION) : std::string();
    if (master.empty()) {
        return false;
    }
    const std::shared_ptr<Record> replacement = _lookupDownloadingFileByMasterVersion(master);
    if (replacement) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Received HELPCONNECT from '", peer,
              "', found replacement file for master version '", master, "'.");
        // The record says it is downloading, yet its File may be missing. The call then fails
        // without trying the pool.
        File* file = findFile(*replacement);
        if (file == nullptr) {
            QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Strange - File not found.");
            return false;
        }
        // The true flag marks a connection meant for another file than the one now receiving it;
        // the other calls pass false.
        file->onHELPCONNECT(peer, s, true);
        return true;
    }
    // Pooled under the master version rather than the file key, so that it is tied to the stream
    // and not to the fragment that has gone. Without a pool, or if the pool declines, the method
    // returns false.
    if (_pool && _pool->saveQbp(peer, master, s, 0)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO,
              "Pooled late coming helpconnect QBP connection for master version '", master, "'");
        return true;
    }
    return false;
}
