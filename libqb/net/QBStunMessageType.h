// The four message types of the NAT discovery datagrams. Values are static objects,
// compared by address; the name is the type name written at the end of a datagram's
// first line.
#pragma once

#include <string>

#include "QBEnumeration.h"

namespace QBStun {

class MessageType : public QBEnumeration {
public:
    explicit MessageType(std::string name) : QBEnumeration(std::move(name)) {}

    static const MessageType STUN;           // mapping request, client to server
    static const MessageType STUN_RESPONSE;  // mapping response, server to client
    static const MessageType FORWARD;        // filtering request, client to a server
    static const MessageType CALLBACK;       // callback, to the client
};

}  // namespace QBStun
