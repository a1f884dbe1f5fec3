// The engine's part when a benchmark pairs two QBP sources over 127.0.0.1: the downloading source
// dials the port, and the listener accepts it and reads its CONNECT, so that the accepted socket
// can be given to an uploading source. Header-only; one benchmark's thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"

namespace qbbench {

// Updates the downloader until the port has accepted its connection and read the whole CONNECT
// (at most 20000 passes); the accepted socket, or null when none came.
template <class Source>
QBNetTcpSocket* acceptConnect(Source& downloader, QBNetTcpPort* port) {
    QBNetTcpSocket* accepted = nullptr;
    std::string connect;
    for (int i = 0; i < 20000 && connect.find("\r\n\r\n") == std::string::npos; ++i) {
        downloader.update(true, true);
        accepted = accepted != nullptr ? accepted : QBNetTcpPortAccept(port);
        char buffer[4096];
        const int n = accepted != nullptr ? QBNetTcpSocketRecv(accepted, buffer, sizeof buffer) : 0;
        connect.append(buffer, static_cast<size_t>(std::max(n, 0)));
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    return accepted;
}

}  // namespace qbbench
