// What the other side sends on a connection waiting in the connection pool. Input: one byte
// choosing the kind (even: a Mega connection, odd: a QBP connection), one byte answering the
// engine's switch validation (bit 0), then the data: for Mega, packets separated by the byte
// 0x0a; for QBP, the byte stream, sent in segments of 997 bytes.
//
// Properties: a Mega peer answers only with rejects (type 2), only for the version of a packet it
// read, and leaves the pool exactly when it asked for a switch; a QBP peer asks for a switch only
// after the validation accepted, and while pooled a lookup either hands over the whole connection
// or leaves it pooled as busy.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "../tests/client/download/CLISourceTestSupport.h"
#include "CLIConfig.h"
#include "CLIPersistentConnectionPool.h"
#include "ICLIMegaSocket.h"
#include "QBFuzzSupport.h"
#include "QBJsonLockingData.h"
#include "QBNetTcpPort.h"
#include "QBNetTcpSocket.h"

namespace {

class ScriptedMegaSocket : public ICLIMegaSocket {
public:
    bool recv(std::string& packet) override {
        if (next >= packets.size()) {
            return false;
        }
        packet = packets[next++];
        return true;
    }
    bool isPastEstab() const override { return false; }
    void takeEvents() override {}
    void setOwner(CLIDownloadManager::Peer* peer) override { owner = peer; }

    std::vector<std::string> packets;
    size_t next = 0;
    CLIDownloadManager::Peer* owner = nullptr;
};

void fuzzMega(CLIFakeSourceEngine& engine, QBJsonLockingData& config, const std::string& data) {
    ScriptedMegaSocket socket;
    socket.packets = QBFuzz::split(data, '\n');
    CLIPersistentConnectionPool pool(&engine, config);
    QBFuzz::check(pool.saveMega("m", &socket, 0), "save refused");
    const bool ended = socket.owner->update(true, false);
    bool switched = false;
    for (const CLIFakeSourceEngine::SwitchCall& call : engine.switchCalls) {
        if (call.operation == "send SWITCH") {
            QBFuzz::check(call.type == 2, "answer other than a reject", std::to_string(call.type));
            bool read = false;
            for (size_t i = 0; i < socket.next; ++i) {
                read = read || socket.packets[i].find(call.version) != std::string::npos;
            }
            QBFuzz::check(read, "answer for a version never received", call.version);
        }
        switched = switched || call.operation == "switch Fennic";
    }
    QBFuzz::check(ended == switched, "left the pool without switching");
    QBFuzz::check(pool.megaCount() == (ended ? 0u : 1u), "pool count");
}

void fuzzQbp(CLIFakeSourceEngine& engine, QBJsonLockingData& config, const std::string& data) {
    QBNetTcpPort* port = QBNetTcpPortOpen("127.0.0.1:0");
    if (port == nullptr) {
        return;
    }
    QBNetTcpSocket* client = QBNetTcpSocketOpen(nullptr, QBNetTcpPortGetLocalHost(port));
    QBNetTcpSocket* remote = nullptr;
    for (int i = 0; client != nullptr && i < 2000 && remote == nullptr; ++i) {
        remote = QBNetTcpPortAccept(port);
        if (remote == nullptr) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    int wanted = QBNetWantWrite;
    for (int i = 0; client != nullptr && i < 2000 && wanted != QBNetWantNothing; ++i) {
        if (!QBNetTcpSocketOpenContinue(client, &wanted)) {
            break;
        }
        if (wanted != QBNetWantNothing) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    if (remote != nullptr && client != nullptr) {
        CLIPersistentConnectionPool pool(&engine, config);
        QBFuzz::check(pool.saveQbp("peer", "m", client, 0), "save refused");
        client = nullptr;
        size_t sent = 0;
        int idle = 0;
        for (int i = 0; i < 5000 && pool.qbpCount() == 1 && idle < 50; ++i) {
            if (sent < data.size()) {
                const size_t n = std::min<size_t>(997, data.size() - sent);
                sent += static_cast<size_t>(std::max(QBNetTcpSocketSend(remote, data.data() + sent, int(n)), 0));
            }
            const bool active = engine.dispatch(sent < data.size() ? 1000 : 0);
            idle = active || sent < data.size() ? 0 : idle + 1;
        }
        bool switched = false;
        for (const CLIFakeSourceEngine::SwitchCall& call : engine.switchCalls) {
            switched = switched || call.operation == "switch QBP";
        }
        QBFuzz::check(!switched || engine.switchAccepted, "switched without validation");
        if (pool.qbpCount() == 1) {
            // Still pooled: a lookup hands it on, or finds it partway through a message.
            QBNetTcpSocket* s = nullptr;
            int32_t speed = 0;
            const std::string peer = pool.lookupQbp("m", s, speed);
            QBFuzz::check(peer.empty() == (s == nullptr), "lookup gave half a connection");
            QBFuzz::check(!peer.empty() || pool.qbpCount() == 1, "busy connection left the pool");
            client = s;
        }
    }
    if (client != nullptr) {
        QBNetTcpSocketClose(client);
    }
    if (remote != nullptr) {
        QBNetTcpSocketClose(remote);
    }
    QBNetTcpPortClose(port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    static QBJsonLockingData config;
    static const bool defaults = [] {
        CLIConfig::setDefaults(config);
        return true;
    }();
    (void)defaults;
    if (size < 2 || size > 64 * 1024) {
        return 0;
    }
    CLIFakeSourceEngine engine;
    engine.switchAccepted = (data[1] & 1) != 0;
    engine.switchTaken = false;
    const std::string rest = QBFuzz::text(data + 2, size - 2);
    if (data[0] % 2 == 0) {
        fuzzMega(engine, config, rest);
    } else {
        fuzzQbp(engine, config, rest);
    }
    return 0;
}
