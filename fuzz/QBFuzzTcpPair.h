// A connected pair of sockets of the networking library on 127.0.0.1, for the fuzz targets that
// feed a connection object the bytes of the other side.
#pragma once

#include <chrono>
#include <thread>

#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"

namespace QBFuzz {

// near: the end handed to the object under test; far: the end the target writes to. Either is
// null when the connection could not be made (the target then skips the input). The pair closes
// what it still holds; a target that gives near away sets it to null.
struct TcpPair {
    QBNetTcpPort* port = nullptr;
    QBNetTcpSocket* near = nullptr;
    QBNetTcpSocket* far = nullptr;

    TcpPair() {
        port = QBNetTcpPortOpen("127.0.0.1:0");
        if (port == nullptr) {
            return;
        }
        near = QBNetTcpSocketOpen(nullptr, QBNetTcpPortGetLocalHost(port));
        for (int i = 0; near != nullptr && i < 2000 && far == nullptr; ++i) {
            far = QBNetTcpPortAccept(port);
            if (far == nullptr) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
        int wanted = QBNetWantWrite;
        for (int i = 0; near != nullptr && i < 2000 && wanted != QBNetWantNothing; ++i) {
            if (!QBNetTcpSocketOpenContinue(near, &wanted)) {
                break;
            }
            if (wanted != QBNetWantNothing) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    }
    ~TcpPair() {
        if (near != nullptr) {
            QBNetTcpSocketClose(near);
        }
        if (far != nullptr) {
            QBNetTcpSocketClose(far);
        }
        if (port != nullptr) {
            QBNetTcpPortClose(port);
        }
    }
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;

    bool ready() const { return near != nullptr && far != nullptr; }
};

}  // namespace QBFuzz
