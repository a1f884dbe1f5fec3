// What another client sends first on a connection to our QBP port. Input: one byte of choices
// (bit 0: the engine accepts CONNECT and HELPCONNECT; bit 1: our GUID is known), then the byte
// stream of the other side, sent in segments of 1021 bytes.
//
// Properties: the peer asks the engine at most once, and only for a message whose first line ends
// in CLI_CLI_CONNECT or AUTH_STATUS; it holds no more than the head limit and one read besides;
// a socket it gives up goes either to the engine's decision or to the shutdown list, once; a last
// message is one complete QBP head and nothing else (a quoted text cannot add a second message);
// the only queued report is the firewall status.
#include <poll.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "../tests/client/download/CLISourceTestSupport.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "CLIUnauthenticatedPeer.h"
#include "QBData.h"
#include "QBFuzzSupport.h"
#include "QBFuzzTcpPair.h"
#include "QBJsonLockingData.h"
#include "QBNetTcpSocket.h"
#include "QBString.h"

namespace {

const std::string OWN_GUID = "0123456789abcdef0123456789abcdef";

void checkLastMessage(const std::string& message) {
    if (message.empty()) {
        return;
    }
    QBData head;
    QBFuzz::check(head.deserialize(message, false) == message.size(), "last message is not one head", message);
    QBFuzz::check(QBStartsWithI(head.getMethod(), "QBP/1.0 "), "last message without the tag", message);
    QBFuzz::check(QBEndsWithI(head.getMethod(), "AUTH_STATUS") || QBEndsWithI(head.getMethod(), "CLI_CLI_DISCONNECT"),
                  "last message of another kind", message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    static QBJsonLockingData config;
    if (size < 1 || size > 160 * 1024) {
        return 0;
    }
    const std::string stream = QBFuzz::text(data + 1, size - 1);
    CLIGlobalData global(config);
    if ((data[0] & 2) != 0) {
        global.setString(CLIGlobalData::GUID, OWN_GUID);
    }
    global.setInt64(CLIGlobalData::QBP_PORT, 4321);
    CLISharedData shared("/nonexistent", "data.dat", config);
    CLIFakeSourceEngine engine;
    engine.acceptIncoming = (data[0] & 1) != 0;

    QBFuzz::TcpPair pair;
    if (!pair.ready()) {
        return 0;
    }
    QBNetTcpSocket* s = pair.near;
    pair.near = nullptr;
    auto* peer = new CLIDownloadManager::UnauthenticatedPeer(&shared, &global, &engine, s);
    bool finished = peer->update(true, true);
    size_t sent = 0;
    int idle = 0;
    for (int i = 0; i < 5000 && !finished && idle < 20; ++i) {
        if (sent < stream.size()) {
            const size_t n = std::min<size_t>(1021, stream.size() - sent);
            sent += static_cast<size_t>(std::max(QBNetTcpSocketSend(pair.far, stream.data() + sent, int(n)), 0));
        }
        pollfd readable{s->sock, POLLIN, 0};
        ::poll(&readable, 1, 1);
        const size_t before = peer->getBufferedBytes();
        finished = peer->update(true, false);
        if (!finished) {
            QBFuzz::check(peer->getBufferedBytes() <= CLIDownloadManager::UnauthenticatedPeer::HEAD_LIMIT, "buffer over the limit",
                          std::to_string(peer->getBufferedBytes()));
        }
        idle = sent < stream.size() || peer->getBufferedBytes() != before ? 0 : idle + 1;
    }
    delete peer;

    QBFuzz::check(engine.incomingCalls.size() <= 1, "asked the engine twice");
    size_t handedOn = engine.shutdownSockets.size();
    for (const CLIFakeSourceEngine::IncomingCall& call : engine.incomingCalls) {
        QBData message;
        message.deserialize(call.message, false);
        QBFuzz::check(QBEndsWithI(message.getMethod(), "CLI_CLI_CONNECT") ||
                          QBEndsWithI(message.getMethod(), "AUTH_STATUS"),
                      "engine asked about another message", call.message);
        QBFuzz::check(call.socket == s, "engine asked about another socket");
        handedOn += call.accepted ? 1 : 0;
    }
    QBFuzz::check(handedOn == 1, "socket handed on other than once", std::to_string(handedOn));
    for (const auto& shutdown : engine.shutdownSockets) {
        QBFuzz::check(shutdown.second == s, "another socket shut down");
        checkLastMessage(shutdown.first);
    }
    std::string entry;
    if (shared.dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, entry)) {
        QBFuzz::check(entry == "QBP/1.0 CLI_CN_FIREWALLSTATUS\r\nPort4:4321\r\nFW4:false\r\n\r\n", "queued", entry);
        QBFuzz::check(global.test(CLIGlobalData::QBP_OPEN), "reported without the flag");
    }
    QBFuzz::check(!shared.dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, entry), "queued twice");
    return 0;
}
