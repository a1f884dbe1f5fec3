// The control-plane connection's reader: bytes from a control-plane node arrive in pieces
// (separated by NUL in the input) and are cut into messages. Whatever arrives, every receive
// either consumes bytes or leaves the buffer as it was, and the buffer stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CLIControlPlaneConnection.h"
#include "QBData.h"
#include "QBFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    // Nobody listens on port 1: the socket exists until the first update, which never comes.
    CLIControlPlaneConnection connection("127.0.0.1:1", nullptr, nullptr);
    if (connection.getSocket() == nullptr) {
        return 0;
    }
    for (const std::string& piece : QBFuzz::split(QBFuzz::text(data, size), '\0')) {
        connection.appendReceived(piece);
        QBData message;
        for (int i = 0; i < 1000; ++i) {
            const size_t before = connection.getReceiveBufferSize();
            const bool received = connection.receive(message);
            const size_t after = connection.getReceiveBufferSize();
            QBFuzz::check(after <= before, "receive grew the buffer");
            if (!received) {
                break;
            }
            QBFuzz::check(after < before, "a message consumed nothing");
            QBFuzz::check(!message.isEmpty(), "an empty message was returned");
        }
        QBFuzz::check(connection.getReceiveBufferSize() <= CLIControlPlaneConnection::MAX_HEAD_BYTES +
                                                               CLIControlPlaneConnection::MAX_BODY_BYTES,
                      "buffer beyond its bounds");
        if (connection.getSocket() == nullptr) {
            QBFuzz::check(connection.getReceiveBufferSize() == 0, "a reset kept bytes");
            break;
        }
    }
    return 0;
}
