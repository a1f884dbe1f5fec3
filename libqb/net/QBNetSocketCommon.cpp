/*
 * Sorts socket errors into failures and tolerable waits, and builds the record of a connection
 * that exists already. The result of a socket call goes to _QBNetCallFailed straight away, since
 * the last error belongs to the thread's latest call; the code it stores can then be judged or
 * turned into text.
 */
#include "QBNetSocketCommon.h"

#include "QBLog.h"

bool _QBNetIsFatalError(int code) {
    switch (PlatformSocketClassifyError(code)) {
        case PlatformSocketErrorClass::WOULD_BLOCK:
        case PlatformSocketErrorClass::NOT_CONNECTED:
        case PlatformSocketErrorClass::BENIGN:
            return false;
        case PlatformSocketErrorClass::FATAL:
            break;
    }
    return true;
}

bool _QBNetCallFailed(long long result, int tolerance, int* code) {
    *code = PlatformSocketLastError();
    // The code stored above may be left over from an earlier call; only the result tells whether
    // this one failed.
    if (result != PLATFORM_SOCKET_ERROR) {
        return false;
    }
    PlatformSocketErrorClass errorClass = PlatformSocketClassifyError(*code);
    if (errorClass == PlatformSocketErrorClass::WOULD_BLOCK) {
        return false;
    }
    // While CONNECTING (0) this code is no failure; with CONNECTED (1) the same code is one.
    if (errorClass == PlatformSocketErrorClass::NOT_CONNECTED && tolerance == 0) {
        return false;
    }
    return true;
}

bool _QBNetSetNonBlocking(PlatformSocket s) {
    return !PlatformSocketSetNonBlocking(s);
}

std::string _QBNetErrorText(int code) {
    std::string text = " [";
    text += QBLog::errorMessageWin32(static_cast<uint32_t>(code));
    text += "]";
    return text;
}

QBNetTcpSocket* _QBNetTcpSocketCreate(PlatformSocket sock, int32_t state, const std::string& remoteHost,
                                      const std::string& status, bool isBlocking, uint32_t peerAddressNet) {
    QBNetTcpSocket* ns = new QBNetTcpSocket;
    ns->sock = sock;
    ns->state = state;
    ns->remoteHost = remoteHost;
    ns->status = status;
    ns->isBlocking = isBlocking;
    ns->countedInMonitor = !PlatformIsLoopbackAddress(peerAddressNet);
    return ns;
}
