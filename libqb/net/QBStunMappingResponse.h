// The mapping response: the server echoes the request's "token" and gives the client's
// address as the server saw it in "to" ("ip:port").
#pragma once

#include <string>

#include "QBStunMessage.h"

namespace QBStun {

class MappingResponse : public Message {
public:
    MappingResponse(int token, const std::string& to);
    // A received response.
    explicit MappingResponse(QBData block);

    // The same message when it is a mapping response carrying the expected token and a
    // non-empty "to"; otherwise null with a warning. The message stays the caller's.
    static const MappingResponse* castMessage(const Message* message, int expectedToken,
                                              const std::string& from);
};

}  // namespace QBStun
