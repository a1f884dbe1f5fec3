// What a source or a pooled connection asks of the download manager: a place for its socket in
// the manager's event set (whose events reach the owner's update), the shutdown list that writes
// a last message on a socket and then closes it, and the moving of a connection to a source of
// another version of a file when the peer asks for it (SWITCH), the decision on the first message
// of an incoming peer connection (CONNECT, HELPCONNECT) and the re-announcement of all files. The
// download manager implements it; sources reach it through their File
// (ICLISourceFile::getDownloadManager), the connection pool and the incoming peer connections
// hold it, and all of them call it on the download-manager thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "CLIPeer.h"

class CLIFileAttributes;
class CLIMegaPort;
class CLIPersistentConnectionPool;
class ICLIMegaSocket;
class QBData;
class QBUrlCredentialsManager;
struct QBNetEventSetEntry;
struct QBNetTcpSocket;

class ICLISourceEngine {
public:
    virtual ~ICLISourceEngine() {}

    // The socket's entry in the manager's event set, its events delivered to owner; null when
    // the entry could not be made.
    virtual QBNetEventSetEntry* addTCPSocketEntry(QBNetTcpSocket* s, CLIPeer* owner) = 0;
    // Removes and frees an entry made by addTCPSocketEntry.
    virtual void removeTCPSocketEntry(QBNetEventSetEntry* entry) = 0;
    // Takes the socket: the manager writes lastMessage on it (when not empty) and closes it.
    virtual void addShutdownSocket(const std::string& lastMessage, QBNetTcpSocket* s) = 0;

    // May a connection that served master version masterVersion move to the file of version
    // newVersion (fennic: a Mega connection, otherwise a QBP one)?
    virtual bool validateSourceSwitch(const std::string& newVersion, bool fennic,
                                      const std::string& masterVersion) = 0;
    // Hands the socket to a new QBP source of the file of newVersion for the peer text peer;
    // true when the socket now belongs to that source, false when the caller keeps it.
    virtual bool switchQbpSource(const std::string& newVersion, const std::string& masterVersion,
                                 const std::string& peer, QBNetTcpSocket* s) = 0;
    // The same for a Mega connection and a new Fennic source.
    virtual bool switchFennicSource(const std::string& newVersion, const std::string& masterVersion,
                                    ICLIMegaSocket* s) = 0;
    // Sends a SWITCH packet of that type (0 request, 1 accept, 2 reject) for the version; the
    // socket's sequence number of the packet, or a negative value when nothing was sent.
    virtual int sendFennicSWITCH(const std::string& version, ICLIMegaSocket* s, int type) = 0;
    // Closes a Mega connection through the Mega port, which then owns it.
    virtual void closeMegaSocket(ICLIMegaSocket* s) = 0;

    // The checks of an incoming CLI_CLI_CONNECT, in their order. True: the socket belongs to a
    // new uploading QBP source, which sends the Authorized reply. False: reason holds the status
    // text with its detail and the caller keeps the socket. Must refuse, never end the process,
    // for any message; the field checks are CLIProtocol::QbpSource::checkRequestFields, which
    // refuses a User header that is present but empty as "missing User" and an empty Hash or
    // FileId as missing.
    virtual bool acceptCONNECT(const QBData& message, QBNetTcpSocket* s, std::string& reason) = 0;
    // The same for an incoming AUTH_STATUS (a HELPCONNECT); true: the socket belongs to a new
    // downloading QBP source.
    virtual bool acceptHELPCONNECT(const QBData& message, QBNetTcpSocket* s, std::string& reason) = 0;
    // Clears the added flag of every file, so that all files are announced again.
    virtual void clearAdded() = 0;
    // ---- What the HTTP sources ask of the download manager ----
    // The pool of idle connections; null when the manager keeps none.
    virtual CLIPersistentConnectionPool* getPersistentConnectionPool() = 0;
    // The proxy setting of the client's proxy manager (CLIProxyManager::getProxyServer; "" for a
    // direct connection) and that manager as the store of proxy credentials (may be null).
    virtual std::string getProxyServer() = 0;
    virtual QBUrlCredentialsManager* getProxyCredentials() = 0;
    // Appends the request-tracking header lines (name, value) for a request of the record's
    // download, in the order they are to be sent.
    virtual void addRequestTrackingHeaders(std::vector<std::pair<std::string, std::string>>& headers,
                                           CLIFileAttributes& record) = 0;
    // Stores what the response head tells about the request (edge address, request id) in the record.
    virtual void storeRequestTrackingHeadersResponse(const QBData& head, CLIFileAttributes& record) = 0;

    // ---- What the Fennic sources ask of the download manager ----
    // Until the manager provides them, these answer as a manager without a Mega port.
    // The Mega port; null when the manager has none.
    virtual CLIMegaPort* getMegaPort() { return nullptr; }
    // This client's own Mega connectivity descriptor (empty while unknown).
    virtual std::string getMegaConnectivity() { return std::string(); }
    // Counts the result of a Mega connection this client opened to peer.
    virtual void countMegaConnection(const std::string&, bool) {}
};
