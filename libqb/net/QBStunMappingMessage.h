// The mapping request: a client asks a discovery server from which public address it sees
// the client. "token" is echoed by the response; "delay" (milliseconds) is the sender's
// keep-alive interval and is present only when greater than 0.
#pragma once

#include <cstdint>

#include "QBStunMessage.h"

namespace QBStun {

class MappingMessage : public Message {
public:
    MappingMessage(int token, int64_t delay);
    // A received request.
    explicit MappingMessage(QBData block);
};

}  // namespace QBStun
