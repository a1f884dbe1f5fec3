// The filtering request: the client asks a server (outer block, "to" = the server that
// shall forward) to forward a callback request (forward block, "to" = the client's mapped
// address) holding a callback (callback block, "token"). The three blocks follow each other
// in one datagram, each ended by its empty line.
//
// A received request whose second block is already the callback is of kind CALLBACK; the
// message then keeps that block both as its forward and as its callback block. A request
// whose inner blocks cannot be parsed is of kind BAD_MESSAGE and serializes to nothing.
#pragma once

#include <string>

#include "QBData.h"
#include "QBEnumeration.h"
#include "QBStunMessage.h"

namespace QBStun {

class FilteringMessage : public Message {
public:
    // The kind of a filtering request.
    class MessageType : public QBEnumeration {
    public:
        explicit MessageType(std::string name) : QBEnumeration(std::move(name)) {}

        static const MessageType CALLBACK;
        static const MessageType FORWARD;
        static const MessageType BAD_MESSAGE;
    };

    // A new request of kind FORWARD: outer "to" = to, forward "to" = callbackTo,
    // callback "token" = token.
    FilteringMessage(const std::string& to, const std::string& callbackTo, int token);
    // A received request: `outer` is its parsed first block and `remaining` the bytes
    // behind it. `from` is the sender's "ip:port", used in log lines only.
    FilteringMessage(const std::string& from, QBData outer, const std::string& remaining);
    ~FilteringMessage() override;

    // Kind FORWARD: the three blocks back to back. Kind CALLBACK: the outer block and the
    // callback block, as received. Kind BAD_MESSAGE: an empty text and a warning.
    std::string serialize() const override;

    const QBData& getForwardData() const { return m_forward; }
    const QBData& getCallbackData() const { return m_callback; }
    const MessageType& getKind() const { return *m_kind; }

private:
    QBData m_forward;
    QBData m_callback;
    const MessageType* m_kind;
};

}  // namespace QBStun
