// Source switching: moving a pooled peer connection (QBP over TCP, Fennic over a Mega
// connection) to another fragment of the same stream, the SWITCH packet that tells a Fennic peer,
// and the taking of pooled QBP connections for a File.
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIFileAttributes.h"
#include "CLIFennicPacket.h"
#include "CLIMegaSocket.h"
#include "CLIPersistentConnectionPool.h"
#include "QBCheck.h"
#include "QBLog.h"
#include "QBNetTcpSocket.h"

namespace {

// Begins the log lines of validateSourceSwitch, which serves both protocols.
std::string switchPrefix(bool fennic) { return std::string(fennic ? "Fennic" : "QBP") + " source switch "; }

}  // namespace

// Tells whether a pooled connection may move to newVersion. It only looks things up and logs, so a
// refusal leaves the connection, the record and the Files as they were.
bool CLIDownloadManager::validateSourceSwitch(const std::string& newVersion, bool fennic,
                                              const std::string& masterVersion) {
    const std::string prefix = switchPrefix(fennic);
    if (newVersion.empty() || masterVersion.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, prefix, "rejected due to invalid hashes '", newVersion, "', '",
              masterVersion, "'");
        return false;
    }
    // Each protocol has its own switch, so one can be turned off while the other goes on.
    const bool disabled = fennic ? CLIConfig::DisableFennicSourceSwitch.test(_config)
                                 : CLIConfig::DisableQbpSourceSwitch.test(_config);
    if (disabled) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, prefix, "is disabled.");
        return false;
    }
    const std::shared_ptr<CLIFileAttributes> record = _lookupFileByVersion(newVersion);
    if (!record) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, prefix, "rejected because no file found for version '", newVersion,
              "'.");
        return false;
    }
    if (record->test(CLIFileAttributes::SIMPLE_DOWNLOAD_MECHANISM)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, prefix, "rejected because file '", newVersion,
              "' is using simple download mechanism");
        return false;
    }
    const std::string recordMaster = record->getString(CLIFileAttributes::INTEGRITY_MASTER_VERSION);
    // The connection belongs to a peer of one stream, so the new fragment must have the same
    // master version. Otherwise the peer would be asked for content of a different stream.
    if (recordMaster != masterVersion) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, prefix,
              "rejected because master version hashes do NOT match for file version '", newVersion,
              "', master versions '", recordMaster, "', '", masterVersion, "'");
        return false;
    }
    return true;
}

// Checks the request, then the connection, and only then opens the File, so a refused switch does
// not open one needlessly. On a false result from the checks here the socket has not been altered.
bool CLIDownloadManager::switchFennicSource(const std::string& newVersion, const std::string& masterVersion,
                                            ICLIMegaSocket* s) {
    if (!validateSourceSwitch(newVersion, true, masterVersion)) {
        return false;
    }
    QBASSERT(CLI_DOWNLOAD_MANAGER, s);
    // A connection beyond its established state can't carry another fragment.
    if (s->isPastEstab()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not switching Fennic source due to a broken Mega connection.");
        return false;
    }
    // Looked up again because validateSourceSwitch returns just a yes or no. The null check covers
    // a record that is gone by now.
    const std::shared_ptr<CLIFileAttributes> record = _lookupFileByVersion(newVersion);
    if (!record) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "FennicSource switch failed because no file found for version '",
              newVersion, "'.");
        return false;
    }
    File* file = _openFile(record);
    if (file == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "FennicSource switch failed because file couldn't be opened for version '",
              newVersion, "'.");
        return false;
    }
    // The File has the last word: its answer is the result of the whole switch.
    return file->switchFennicSource(s);
}

// Same order of steps as switchFennicSource, with a liveness test of the TCP socket in place of
// the Mega state. The File also receives the peer text, which is not examined here.
bool CLIDownloadManager::switchQbpSource(const std::string& newVersion, const std::string& masterVersion,
                                         const std::string& peer, QBNetTcpSocket* s) {
    if (!validateSourceSwitch(newVersion, false, masterVersion)) {
        return false;
    }
    QBASSERT(CLI_DOWNLOAD_MANAGER, s);
    if (!QBNetTcpSocketIsAlive(s)) {
        QBLOG(CLI_DOWNLOAD_MANAGER, INFO, "Not switching QBP source due to a broken TCP connection.");
        return false;
    }
    const std::shared_ptr<CLIFileAttributes> record = _lookupFileByVersion(newVersion);
    if (!record) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "QBP source switch failed because no file found for version '", newVersion,
              "'.");
        return false;
    }
    File* file = _openFile(record);
    if (file == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "QBP source switch failed because file couldn't be opened for version '",
              newVersion, "'.");
        return false;
    }
    return file->switchQbpSource(s, peer);
}

// Mind the order of the arguments: the packet builder takes the type first, this method the
// version.
std::string CLIDownloadManager::buildSWITCH(const std::string& version, int type) {
    return CLIFennicPacket::buildSWITCH(type, version);
}

// Queues a SWITCH on an established Mega connection and returns its sequence number, where 0 is a
// valid one. A negative result means that it was not sent; the refusals made here give -1.
int CLIDownloadManager::sendFennicSWITCH(const std::string& version, ICLIMegaSocket* s, int type) {
    QBASSERT(CLI_DOWNLOAD_MANAGER, s);
    // The state and the queued send are used through the concrete class, so another implementation
    // of the interface is refused instead of being cast blindly.
    CLIMegaSocket* mega = dynamic_cast<CLIMegaSocket*>(s);
    if (mega == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Can't send a SWITCH packet for '", version, "' on a connection that is not a Mega socket.");
        return -1;
    }
    const std::string address = mega->getAddress();
    if (mega->getState() != CLIMegaSocket::ESTAB) {
        QBLOG(CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE, TRACE, "Not sending a SWITCH to '", address, "' for '", version,
              "'");
        return -1;
    }
    if (version.empty()) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Can't send a SWITCH packet to '", address, "' with no version.");
        return -1;
    }
    // A version of exactly MAX_SWITCH_VERSION characters still passes. A longer one is refused
    // whole, since a shortened hash would name a different version.
    if (version.size() > CLIFennicPacket::MAX_SWITCH_VERSION) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Version hash too long '", version, "' to send to '", address, "'");
        return -1;
    }
    const std::string packet = buildSWITCH(version, type);
    const int seq = mega->queuedSend(packet.size(), packet.data());
    // A result of -1 is returned without a log line; other negative numbers are unexpected and
    // give a warning. The caller receives the number unchanged in each case.
    if (seq >= 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER, TRACE, "Sent SWITCH (type ", type, ") seqNum #", seq, " to '", address,
              "', version '", version, "'");
    } else if (seq != -1) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "CLIMegaSocket - Send returned negative sequence number other than -1. (",
              seq, ")");
    }
    return seq;
}

// Asks the pool for a QBP connection of the given master version. The socket and the speed come
// back through the reference parameters, the text as the return value.
std::string CLIDownloadManager::lookupPooledQbp(const std::string& masterVersion, QBNetTcpSocket*& s,
                                                int32_t& speed) {
    // Reset before the pool is tested, so without a pool the caller gets a null socket, speed 0
    // and an empty text rather than its own old values.
    s = nullptr;
    speed = 0;
    if (!_pool) {
        return std::string();
    }
    return _pool->lookupQbp(masterVersion, s, speed);
}
