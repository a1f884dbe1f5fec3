// The callback: the datagram that a server sends to the client on behalf of a filtering
// request. It carries the request's "token".
#pragma once

#include <string>

#include "QBStunMessage.h"

namespace QBStun {

class FilteringResponse : public Message {
public:
    explicit FilteringResponse(int token);
    // A received callback.
    explicit FilteringResponse(QBData block);

    // The same message when it is a callback carrying the expected token; otherwise null
    // with a warning. The message stays the caller's.
    static const FilteringResponse* castMessage(const Message* message, int expectedToken,
                                                const std::string& from);
};

}  // namespace QBStun
