// A local API connection that streams a file and that the local server lends to the download
// engine: the engine takes it from the local server's transfer list and drives it on its own
// thread. The socket stays the local server's: the request never closes it; when the streaming
// ends the engine hands the socket back (ICLILocalServerTransfer::returnSocket) and deletes the
// request. Whoever holds the request deletes it.
#pragma once

struct QBNetTcpSocket;

class ICLICacheRequest {
public:
    virtual ~ICLICacheRequest() = default;
    // The lent socket.
    virtual QBNetTcpSocket* getSocket() const = 0;
};
