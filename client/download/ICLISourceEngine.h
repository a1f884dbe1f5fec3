// What a source asks of the download manager: a place for its socket in the manager's event set
// (whose events reach the owner's update), and the shutdown list that writes a last message on a
// socket and then closes it. The download manager implements it; sources reach it through their
// File (ICLISourceFile::getDownloadManager) and call it on the download-manager thread only.
#pragma once

#include <string>

#include "CLIDownloadManager.h"

struct QBNetEventSetEntry;
struct QBNetTcpSocket;

class ICLISourceEngine {
public:
    virtual ~ICLISourceEngine() {}

    // The socket's entry in the manager's event set, its events delivered to owner; null when
    // the entry could not be made.
    virtual QBNetEventSetEntry* addTCPSocketEntry(QBNetTcpSocket* s, CLIDownloadManager::Peer* owner) = 0;
    // Removes and frees an entry made by addTCPSocketEntry.
    virtual void removeTCPSocketEntry(QBNetEventSetEntry* entry) = 0;
    // Takes the socket: the manager writes lastMessage on it (when not empty) and closes it.
    virtual void addShutdownSocket(const std::string& lastMessage, QBNetTcpSocket* s) = 0;
};
