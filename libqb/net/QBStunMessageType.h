// The four message types of the NAT discovery datagrams. Values are static objects,
// compared by address; the name is the type name written at the end of a datagram's
// first line.
#pragma once

#include <string>

namespace QBStun {

class MessageType {
public:
    explicit MessageType(std::string name) : m_name(std::move(name)) {}
    MessageType(const MessageType&) = delete;
    MessageType& operator=(const MessageType&) = delete;

    const std::string& toString() const { return m_name; }

    static const MessageType STUN;           // mapping request, client to server
    static const MessageType STUN_RESPONSE;  // mapping response, server to client
    static const MessageType FORWARD;        // filtering request, client to a server
    static const MessageType CALLBACK;       // callback, to the client

private:
    const std::string m_name;
};

}  // namespace QBStun
