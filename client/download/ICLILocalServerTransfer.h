// What the download engine asks of the local server (which lives in a higher layer) to take
// over streaming connections and give their sockets back. Both calls may come from any thread;
// the local server guards each list with its own lock.
#pragma once

#include <list>

class ICLICacheRequest;
struct QBNetTcpSocket;

class ICLILocalServerTransfer {
public:
    virtual ~ICLILocalServerTransfer() = default;
    // Moves every cache request waiting for the engine into out (in order); the engine owns
    // them afterwards.
    virtual void takeCacheRequests(std::list<ICLICacheRequest*>& out) = 0;
    // Takes the oldest cache request waiting for the engine (which owns it afterwards); null
    // when none waits.
    virtual ICLICacheRequest* takeCacheRequest() = 0;
    // Gives back the socket of a finished cache request; the engine then wakes the local server
    // (one datagram to localhostManagerSignalHost), whose connection resumes on the socket.
    virtual void returnSocket(QBNetTcpSocket* socket) = 0;
};
