// The peer sources of a File: QBP sources (peers over TCP) and Fennic sources (peers over a Mega
// connection), created for search results and peer commands, on pooled connections of the same
// master version, and on connections the engine moved to this File.
#include <cstdint>
#include <string>

#include "CLIDownloadManagerFile.h"
#include "CLIFennicSource.h"
#include "CLIFileAttributes.h"
#include "CLIMegaSocket.h"
#include "CLIPersistentConnectionPool.h"
#include "CLIQBPSource.h"
#include "ICLISourceEngine.h"
#include "QBCheck.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBNetTcpSocket.h"
#include "QBString.h"
#include "QBUrl.h"

// Returns false in one case, when there is neither a socket nor a port to connect to. Otherwise it
// returns true, even if the new source was already closed again by the end of this call, so true
// does not promise that the source is still in the lists.
bool CLIDownloadManager::File::_addQBPSource(const std::string& peer, QBNetTcpSocket* s, bool upload,
                                             bool switching, int32_t speedHint) {
    // A switch brings its pooled socket. A help-connect for a replacement File comes without one
    // and is passed on as a switch: it opens a new connection, which has nothing to switch.
    if (switching && s == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "QBP source '", peer, "' for '", _url,
              "' asked to switch without a socket; opening a new connection instead.");
        switching = false;
    }
    std::string address;
    std::string guid;
    CLIParsePeer(peer, address, guid);
    // The port matters only when a connection has to be opened. With a supplied socket, a peer
    // whose address has no port is accepted, since nothing will be dialled.
    if (s == nullptr && QBGetPortFromHostPort(address) <= 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO,
              "Called with no socket and no port to connect to for address: ", address);
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, switching ? "Switching" : "Creating", " QBP source '", peer,
          "' for '", _url, "' ", s ? "with pre-supplied socket" : "will open new socket", ".");
    // Past the check at the top, switching implies a socket, so s is not null here. Clearing its
    // statistics keeps traffic counted during the previous use out of this source's figures.
    if (switching) {
        QBNetTcpSocketClearStats(s);
    }
    auto* source =
        new QBPSource(&_globalData, this, &_config, speedHint, m_fileAttr, peer, s, upload, switching);
    // The source goes into both lists before its first update, so code reached from that update or
    // from closeSource finds it there like any other source.
    _qbpSourceList.push_back(source);
    _allSourcesList.push_back(source);
    // A true result from update is the source's request to be closed. Its description is logged
    // before closeSource, and the pointer must not be used after it.
    if (source->update(true, true)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "QBP source '", source->getDescription(),
              "' requested destruction on first update, closing.");
        closeSource(false, source);
    }
    return true;
}

// Takes over s whatever the outcome: on success the source gets it, on refusal it is closed here.
// A caller must not touch or close s after a false result. A null s is valid and makes the source
// start without an existing connection.
bool CLIDownloadManager::File::_addFennicSource(const std::string& address, int32_t megaToken,
                                                ICLIMegaSocket* s, bool reuse, int32_t speedHint) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, QBInRange(0, megaToken, 65535));
    ICLISourceEngine& engine = getDownloadManager();
    // A Fennic source runs only on the engine's own Mega connections.
    auto* mega = dynamic_cast<CLIMegaSocket*>(s);
    // The cast of a null s is null too, so both pointers are tested: a null s passes, while a
    // socket of another class is refused.
    if (engine.getMegaPort() == nullptr || (s != nullptr && mega == nullptr)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, WARN, "Not creating Fennic source '", address, "' for '", _url,
              "': no Mega port to drive it.");
        if (s != nullptr) {
            // The owner is cleared first, so the socket no longer refers to one while the engine
            // closes it.
            s->setOwner(nullptr);
            engine.closeMegaSocket(s);
        }
        return false;
    }
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Creating Fennic source '", address, "' for '", _url, "'.",
          s ? " Reusing Mega socket." : "");
    auto* source = new FennicSource(&_sharedData, &_globalData, this, &_config, m_fileAttr, address,
                                    megaToken, mega, reuse, speedHint);
    _fennicSourceList.push_back(source);
    _allSourcesList.push_back(source);
    if (source->update(true, true)) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Fennic source '", source->getDescription(),
              "' requested destruction on first update, closing.");
        closeSource(false, source);
    }
    return true;
}

// Takes Mega connections first and fills the remainder with QBP ones, returning how many sources
// were made. With wanted 5 and two usable Mega connections, the second loop may add up to three;
// if the pool yields one, the result is 3.
uint32_t CLIDownloadManager::File::reusePooledConnections(const std::string& masterVersion, uint32_t wanted) {
    uint32_t reused = 0;
    if (masterVersion.empty() || wanted == 0) {
        return reused;
    }
    CLIPersistentConnectionPool* pool = getDownloadManager().getPersistentConnectionPool();
    while (pool != nullptr && reused < wanted) {
        int32_t speed = 0;
        ICLIMegaSocket* s = pool->lookupMega(masterVersion, speed);
        if (s == nullptr) {
            break;
        }
        auto* mega = dynamic_cast<CLIMegaSocket*>(s);
        // The address is copied before the hand-over because the log below needs it when the
        // source may already have closed the connection.
        const std::string address = mega ? mega->getAddress() : std::string();
        // A refused connection has been closed by _addFennicSource, so it is left uncounted and
        // the next one is looked up.
        if (!_addFennicSource(address, mega ? mega->getToken() : 0, s, true, speed)) {
            continue;
        }
        ++reused;
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Created Fennic source from a reused Mega connection to '",
              address, "' for master version '", masterVersion, "' with speed '", QBBytesToString(speed),
              "ps'");
    }
    while (reused < wanted) {
        // Reset in each round, so a lookup that finds nothing leaves null and ends the loop.
        QBNetTcpSocket* s = nullptr;
        int32_t speed = 0;
        const std::string peer = _manager.lookupPooledQbp(masterVersion, s, speed);
        if (s == nullptr) {
            break;
        }
        // The result needs no check: _addQBPSource refuses only calls without a socket, and s is
        // not null here.
        _addQBPSource(peer, s, false, true, speed);
        ++reused;
        QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Created QBP source from a reused QBP connection to '", peer,
              "' for master version '", masterVersion, "' with speed '", QBBytesToString(speed), "ps'");
    }
    return reused;
}

// The connection is taken over in any case, by a new source or by being closed, so the answer is
// true either way.
bool CLIDownloadManager::File::switchFennicSource(ICLIMegaSocket* s) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, s);
    auto* mega = dynamic_cast<CLIMegaSocket*>(s);
    const std::string address = mega ? mega->getAddress() : std::string();
    _addFennicSource(address, mega ? mega->getToken() : 0, s, false, 0);
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Switched Fennic source with Mega connection to '", address, "'");
    return true;
}

// Differs from the pooled case above in passing upload as true and no speed hint.
bool CLIDownloadManager::File::switchQbpSource(QBNetTcpSocket* s, const std::string& peer) {
    QBASSERT(CLI_DOWNLOAD_MANAGER_FILE, s);
    _addQBPSource(peer, s, true, true, 0);
    QBLOG(CLI_DOWNLOAD_MANAGER_FILE, INFO, "Switched QBP source with TCP connection to '", peer, "'");
    return true;
}
