// CLIDownloadManager::File: what a download does with the results of its peer searches and with
// the requests of peers and of the control plane to connect for it.
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "CLIAccountBounds.h"
#include "CLIDownloadManagerFile.h"
#include "CLIError.h"
#include "CLIFennicSource.h"
#include "CLIFileAttributes.h"
#include "CLIGlobalData.h"
#include "CLIIntegrityFileDownloader.h"
#include "CLIPauseReason.h"
#include "CLIProtocol.h"
#include "CLIQBPSource.h"
#include "QBCheck.h"
#include "QBControlPlaneProtocol.h"
#include "QBEscape.h"
#include "QBFileState.h"
#include "QBLog.h"
#include "QBMegaUtils.h"
#include "QBNetAddress.h"
#include "QBNetTcpSocket.h"
#include "QBString.h"

namespace {

using Record = CLIFileAttributes;
using Result = QBControlPlaneProtocol::CnCliSearchResultV2;
using AuthStatus = CLIProtocol::QbpSource::AuthStatus;

// The distinct non-empty items of an escaped list, in sorted order.
std::set<std::string> sortedList(const std::string& text) {
    // The set removes repeats and orders items as text, not as numbers: "10,9,10" becomes "10",
    // "9". Callers that compare sizes or walk two lists together see the list after this step.
    std::vector<std::string> items;
    QBSplitEscapedList(text, items);
    return std::set<std::string>(items.begin(), items.end());
}

// A token of a result as a number; -1 when it is not a plain decimal.
int64_t parseToken(const std::string& text) {
    // Eighteen digits at most stay below the int64_t limit of 9223372036854775807, which has
    // nineteen, so strtoll cannot overflow. The digit test also refuses signs and spaces, which
    // strtoll would accept: "-5" and " 5" both give -1, while "007" gives 7. As no accepted text
    // is negative, -1 is free to mean failure.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

// Entry point for results of the new mechanism; onSEARCHRESULT handles the old one, and each
// ignores results meant for the other. Results dropped for the wrong mechanism or for simple mode
// do not count as searches, but one that fails its integrity check does. Such a failure is
// recorded as an empty search, and none of its peers are looked at.
void CLIDownloadManager::File::processSearchResultV2(const QBData& result, bool reuse) {
    test();
    if (!_isNewMechanism()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN,
              "Got new-style search result for old download mechanism for URL '", _url, "', ignoring.");
    } else if (_simpleMode) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "File '", _url,
              "' is being downloaded in simple mode, dropping search result.");
    } else {
        ++_searchCount;
        if (result.getBool(Result::S_INTEGRITY_CHECK_FAILED)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Signature integrity check failed for URL '", _url,
                  "', declaring empty search.");
            _lastSearchEmpty = true;
        } else {
            processSearchResultHelper(result, reuse);
        }
    }
    test();
}

// Shared last step of both search paths: turns the peer lists of a result into sources. It needs
// the scheduler to exist, which onSEARCHRESULT arranges once the file size is known. Only a result
// without addresses sets _lastSearchEmpty here; the other early returns leave that flag as it was.
void CLIDownloadManager::File::processSearchResultHelper(const QBData& result, bool reuse) {
    if (result.getValue(Result::S_ADDRESS_LIST).empty()) {
        if (!m_fileAttr->test(Record::ORIGIN_ONLY)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Received search result with no peers for '", _url, "'");
        }
        _lastSearchEmpty = true;
        return;
    }
    if (!_contigutronScheduler) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN,
              "Received non-empty search result but have no scheduler, ignoring (got peers but no size?)");
        return;
    }
    const std::set<std::string> addresses = sortedList(result.getValue(Result::S_ADDRESS_LIST));
    const std::set<std::string> tokens = sortedList(result.getValue(Result::S_TOKEN_LIST));
    const bool isMega = result.getBool(QBControlPlaneProtocol::S_MEGA);
    // The sizes are compared after repeats were removed. Three addresses with the tokens "5", "5"
    // and "8" count as 3 against 2, and the whole result is dropped. The check also protects the
    // loop below, which moves tokenIt forward without testing it against the end.
    if (addresses.size() != tokens.size()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Address list size '", addresses.size(),
              "' != token list size '", tokens.size(), "'.");
        return;
    }
    // The two lists are sorted each on its own, so an address meets the token of the same rank,
    // not necessarily the one the control plane sent beside it.
    bool added = false;
    auto tokenIt = tokens.begin();
    for (auto addressIt = addresses.begin(); addressIt != addresses.end(); ++addressIt, ++tokenIt) {
        const std::string& address = *addressIt;
        const std::string& tokenText = *tokenIt;
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "Considering connecting to peer '", address, "' (token #",
              tokenText, ")");
        std::string prefix;
        std::string lanType;
        std::string hostPort;
        std::string natClass;
        std::string natAddress;
        if (!QBMegaUtilsParseConnectivity(address, prefix, lanType, hostPort, natClass, natAddress)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Ignoring invalid mega address '", address, "'");
            // An entry that cannot be parsed is skipped alone. The loop header still advances both
            // iterators, so the following addresses keep the tokens of their own rank.
            continue;
        }
        if (QBEqualsI(lanType, "lan:qbp")) {
            const std::string peer = CLIMakePeer(prefix, hostPort);
            bool connected = false;
            // The list is read afresh for each address, so it includes sources added earlier in
            // this loop. Two entries that lead to the same peer string therefore do not give two
            // sources while the first is still listed. The comparison is exact, unlike the search
            // for a guid in onShare and onHELPCONNECT.
            for (QBPSource* source : _qbpSourceList) {
                connected = connected || source->getDescription() == peer;
            }
            if (connected) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Skipping QBP peer '", peer,
                      "' from search result for '", _url, "' because already connected.");
                continue;
            }
            // The call stands left of the || on purpose: with added first, the short circuit would
            // skip connecting to all peers after the first success. The token is not used for a
            // QBP peer.
            added = _addPeerQBPSource(peer, nullptr, false, false) || added;
            continue;
        }
        // Another type is only reported here; the entry goes on to the same checks as a "lan:udp"
        // one.
        if (!QBEqualsI(lanType, "lan:udp")) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Expected condition false. (",
                  "QBEqualsI( lanType, \"lan:udp\" )", ")");
        }
        bool connected = false;
        for (FennicSource* source : _fennicSourceList) {
            connected = connected || source->getDescription() == address;
        }
        if (connected) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "Skipping peer '", address, "' (token #", tokenText,
                  ") from search result for '", _url, "' because already connected.");
            continue;
        }
        const int64_t token = parseToken(tokenText);
        // The range test must come before the cast to int32_t, as a parsed token can have up to
        // eighteen digits. It also catches the -1 that parseToken returns for bad text, and
        // _addFennicSource asserts a token between 0 and 65535.
        if (isMega && QBMegaUtilsIsValidConnectivity(address) && _manager.hasMegaPort() && token >= 0 &&
            token <= MAX_FENNIC_TOKEN) {
            added = _addPeerFennicSource(address, static_cast<int32_t>(token), reuse) || added;
        } else {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Received Fennic address '", address,
                  "' but ignoring becuase not ready.");
        }
    }
    // Rescheduling waits until the whole list is done, so it runs once however many sources were
    // added, and not at all if there were none.
    if (added) {
        _reschedule();
    }
}

// Handles a result of the old mechanism: authorisation first, then file metadata, then the state
// change, and the peers last. It returns true when the download was finished here or its state
// stopped further processing, and false when the result was ignored or handled to the end. The
// order matters, because the peers need a scheduler, which needs the size taken from this same
// result.
bool CLIDownloadManager::File::onSEARCHRESULT(const QBData& result) {
    if (_isNewMechanism()) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN,
              "Got old-style search result for new download mechanism for URL '", _url, "', ignoring.");
        return false;
    }
    if (result.getBool("AuthFailure")) {
        // The twentieth counted search is the limit: with _searchCount at 19 an AuthFailure still
        // leads to another search, at 20 it ends the download. A file in the COMPLETE state is
        // exempt. States are compared by address, as each is a single shared object.
        if (_searchCount >= 20 && &m_fileAttr->getState() != &QBFileState::S_COMPLETE) {
            const std::string token = m_fileAttr->getString(Record::AUTH_TOKEN);
            if (!token.empty()) {
                _sendCheckModified(true);
            }
            QBLOG(
                CLI_DOWNLOAD_MANAGER_FILE, WARN, "File '", _url,
                "' going to FORBIDDEN state because we got AuthFailure reported from CN too many times. Our "
                "token is ",
                token, "'.");
            // The sub-error is put on the record before the state changes, so that whoever reacts
            // to FORBIDDEN can already read the reason.
            CLIErrorForbidden::set(CLIErrorForbidden::SubError::AUTHENTICATION_FAILURE, *m_fileAttr);
            _finishDownload(QBFileState::S_FORBIDDEN, PauseReason::NONE);
            return true;
        }
        // The file has to open before another search is worth starting. On failure the pending
        // state transitions are completed instead, and the result is not used.
        if (!_openFile(true)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO,
                  "Encountered error in _openFile() when receiving auth failure in search result");
            _completePendingStateTransitions();
            return true;
        }
        _searchAgain(0, _searchCount <= 2);
    }
    const bool creationInProgress = result.getBool("QBMDCreationInProgress");
    // Set from each result that gets this far, in both directions: a later result without the
    // in-progress flag takes the unlimited retries away again.
    if (m_integrityFileDownloader != nullptr) {
        m_integrityFileDownloader->setUnlimitedRetries(creationInProgress);
    }
    const std::string lastModified = result.getValue("LastModified");
    const std::string invalidLastModified = m_fileAttr->getString(Record::INVALID_LAST_MODIFIED);
    // The test for an empty value is needed: without it, a record with no known bad time would
    // match any result that lacks LastModified, and such results would all be discarded.
    if (!invalidLastModified.empty() && invalidLastModified == lastModified) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "'", lastModified,
              "' is the same as known bad modified time '", invalidLastModified,
              "', so discarding this search result");
        _sendCheckModified(true);
        _searchAgain(0, false);
        return false;
    }
    const int64_t fileSize = result.getInt64("FileSize");
    // The size is taken once, while the record still has 0. A different size in a later result
    // does not replace it.
    if (m_fileAttr->calc64(Record::SIZE) == 0 && fileSize != 0) {
        // With its size the record holds its integrity data (its hash-block size it has): the
        // room is asked for first, and without it the record never holds both.
        if (!_simpleMode && !_integrityDataFits(fileSize, m_hashBlockSize)) {
            _requestSimpleMode();
        }
        m_fileAttr->setInt64(Record::SIZE, fileSize);
        // Runs once the size is on the record. If the check fails, the download ends as FORBIDDEN
        // and the metadata and peers of this result are not used.
        if (!_checkHashBlocks()) {
            _finishDownload(QBFileState::S_FORBIDDEN, PauseReason::NONE);
            return true;
        }
    }
    // Metadata the record already holds is kept: a different value from the control plane is only
    // reported.
    static const struct {
        const char* header;
        // A reference to the record's own key, not a copy. The table is static and built on the
        // first call, so the keys must live as long as the program does.
        const QBFileAttributes::StringKey& key;
    } METADATA[] = {
        {"Hash", Record::HASH},
        {"MetadataHash", Record::METADATA_HASH},
        {"ContentType", Record::CONTENT_TYPE},
        {"ContentDisposition", Record::CONTENT_DISPOSITION},
        {"LastModified", Record::LAST_MODIFIED},
    };
    for (const auto& item : METADATA) {
        const std::string value = result.getValue(item.header);
        // A header missing from the result says nothing about the stored value, so it is neither
        // kept nor reported as a change.
        if (value.empty()) {
            continue;
        }
        // Each is kept as an origin's texts are: within its bound.
        switch (m_fileAttr->keepOriginText(item.key, value)) {
            case Record::OriginText::TOO_LONG:
                QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Not keeping the ", item.header, " of '", _url,
                      "': ", value.size(), " bytes, longer than any real one (at most ",
                      CLIAccountBounds::originTextBound(item.key.toString()), ").");
                break;
            case Record::OriginText::NO_ROOM:
                QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Not keeping the ", item.header, " of '", _url,
                      "': ", value.size(), " bytes, more than the download's account has room for.");
                break;
            case Record::OriginText::CHANGED:
                QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Warning, ", item.header, " has changed from ",
                      m_fileAttr->getString(item.key), " to ", value, ". Not overwriting.");
                break;
            // The remaining outcomes need no message.
            default:
                break;
        }
    }
    // Counted this late, so results discarded for a known bad modified time, or that ended the
    // download above, do not add to the count. An AuthFailure result that continues to this point
    // does, which is how the limit of 20 is approached.
    ++_searchCount;
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Received SEARCHRESULT for '", _url, "' in state '",
          m_fileAttr->getState().toString(), "', DOWNLOADING.");
    if (!setDownloading()) {
        return true;
    }
    if (m_integrityFileDownloader != nullptr) {
        // Without a metadata hash there is nothing to fetch yet, so the two messages only tell
        // apart metadata still being created from metadata not offered.
        if (m_fileAttr->getString(Record::METADATA_HASH).empty()) {
            if (creationInProgress) {
                QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Control Plane still creating metadata for '", _url,
                      "'");
            } else {
                QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Received search result with no metadata for '", _url,
                      "'");
            }
        } else if (m_integrityChecker &&
                   !m_integrityFileDownloader->processIntegrityFile(*m_integrityChecker)) {
            // Reached only if there is a checker and processing the integrity file returned false;
            // a true result makes the download unnecessary.
            m_integrityFileDownloader->download();
        }
    }
    // With the size still unknown, no file is opened and no scheduler is made. The helper below
    // then ignores any peers unless a scheduler already exists.
    if (m_fileAttr->calc64(Record::SIZE) > 0) {
        if (!_openFile(false)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO,
                  "Encountered error in _openFile() when determining size from search result");
            _completePendingStateTransitions();
            return true;
        }
        // The content is complete and only its metadata is awaited, so the peers in this result
        // are left unused and the search is recorded as empty.
        if (m_fileAttr->test(Record::COMPLETE_WAITING_FOR_QBMD)) {
            _lastSearchEmpty = true;
            return false;
        }
        // An existing scheduler is kept, so repeated results do not replace it.
        if (!_contigutronScheduler) {
            createContigutron();
        }
    }
    processSearchResultHelper(result, false);
    return false;
}

// Takes over s on each path: it goes to a new upload source, or to the manager with a reply that
// tells the peer why it was turned down. Any return added here must also dispose of the socket and
// call test(), as the present ones do.
void CLIDownloadManager::File::onShare(QBNetTcpSocket* s, const std::string& guid) {
    test();
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, s);
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, !guid.empty());
    if (_simpleMode) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Dropping CONNECT for '", _url,
              "' because it is in simple download mode.");
        _manager.addShutdownSocket(AuthStatus::makeSimpleModeReply(), s);
        test();
        return;
    }
    bool connected = false;
    for (QBPSource* source : _qbpSourceList) {
        // Looks for the guid anywhere in the description, ignoring case, so a peer already
        // connected under another address is recognised. The guid must not be empty, since an
        // empty text is found in any description; the assertion above covers that.
        connected = connected || QBContainsI(source->getDescription(), guid);
    }
    if (connected) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Received share request from '", guid,
              "' but already connected, ignoring.");
        _manager.addShutdownSocket(AuthStatus::makeAlreadyConnectedReply(), s);
        test();
        return;
    }
    // The address is the one seen on the connection, but the port comes from the global data: the
    // remote port of an incoming connection is normally a temporary one, on which the peer does
    // not listen.
    const std::string peer =
        CLIMakePeer(guid, QBMakeHostPort(QBNetTcpSocketGetRemoteIpAddress(s),
                                         static_cast<int>(_globalData.calc64(CLIGlobalData::QBP_PORT))));
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Adding new peer '", peer,
          "' to handle incoming share request for url: ", _url);
    _addPeerQBPSource(peer, s, true, false);
    test();
}

// The socket decides the direction. With one, the peer has connected to us and the new source
// downloads; without one, we open the connection and the source uploads. A socket passed in is
// taken over on each path.
void CLIDownloadManager::File::onHELPCONNECT(const std::string& peer, QBNetTcpSocket* s, bool replacement) {
    test();
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, !peer.empty());
    if (_simpleMode) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Dropping HELPCONNECT for '", _url,
              "' because it is in simple download mode.");
        // The caller has handed the connection over: nobody else would close it.
        _manager.addShutdownSocket(std::string(), s);
        test();
        return;
    }
    std::string address;
    std::string guid;
    CLIParsePeer(peer, address, guid);
    bool connected = false;
    for (QBPSource* source : _qbpSourceList) {
        // An empty guid is contained in any description, so without this guard a peer string
        // lacking one would seem connected as soon as a single source exists.
        connected = connected || (!guid.empty() && QBContainsI(source->getDescription(), guid));
    }
    if (connected) {
        if (s != nullptr) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Received HELPCONNECT from '", guid,
                  "' but already connected, closing socket.");
            // Closed directly, with no reply, unlike the duplicate case in onShare.
            QBNetTcpSocketClose(s);
        } else {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Received CN_CLI_HELPCONNECT to '", guid,
                  "' but already connected, ignoring.");
        }
    } else if (s != nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Acceptng HELPCONNECT from '", peer, "' to download '", _url,
              "'");
        // Downloading from a peer needs the scheduler, so the connection is refused without it.
        // The uploading branch below has no such condition.
        if (!_contigutronScheduler) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Received HELPCONNECT from '", peer,
                  "', but we have no zipper so are refusing.");
            // The caller has handed the connection over: nobody else would close it.
            _manager.addShutdownSocket(std::string(), s);
        } else {
            _addPeerQBPSource(peer, s, false, replacement);
        }
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Opening HELPCONNECT to '", peer, "' to upload '", _url, "'");
        // If replacement is true, this is the call in which _addQBPSource finds a switch without a
        // socket and clears the flag.
        _addPeerQBPSource(peer, nullptr, true, replacement);
    }
    test();
}

// Starts an upload-or-download neutral Fennic source on request, with no socket to dispose of on
// the early return. Whether a Mega port exists is not checked here but in _addFennicSource, which
// then creates nothing.
void CLIDownloadManager::File::onMEGAHELPCONNECT(const std::string& address, int32_t token) {
    test();
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, !address.empty());
    if (_simpleMode) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Dropping MEGAHELPCONNECT for '", _url,
              "' because it is in simple download mode.");
        test();
        return;
    }
    bool connected = false;
    for (FennicSource* source : _fennicSourceList) {
        // A case-sensitive search for the address within the description, looser than the equality
        // test used for search results.
        connected = connected || source->getDescription().find(address) != std::string::npos;
    }
    if (connected) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "Received MEGAHELPCONNECT from '", address, "' (token #",
              token, ") but already connected, ignoring.");
    } else {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, TRACE, "Received MEGAHELPCONNECT for '", address, " (#", token, ")");
        if (!QBMegaUtilsIsValidConnectivity(address)) {
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Ignoring MEGAHELPCONNECT to '", address,
                  "' because address is invalid");
        } else if (token < 0 || token > MAX_FENNIC_TOKEN) {
            // The same token range as for search results, but the token arrives as a number, so no
            // text has to be parsed.
            QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Ignoring MEGAHELPCONNECT to '", address,
                  "' because invalid token #", token);
        } else {
            _addPeerFennicSource(address, token, false);
        }
    }
    test();
}

// Gives sources that come from searches and peer requests a speed hint of 0; the pooled
// connections pass a measured speed to _addQBPSource directly.
bool CLIDownloadManager::File::_addPeerQBPSource(const std::string& peer, QBNetTcpSocket* s, bool upload,
                                                 bool switching) {
    return _addQBPSource(peer, s, upload, switching, 0);
}

// Passes no socket, so a refusal by _addFennicSource leaves nothing to close.
bool CLIDownloadManager::File::_addPeerFennicSource(const std::string& address, int32_t token, bool reuse) {
    return _addFennicSource(address, token, nullptr, reuse, 0);
}
