/*
 * Defines the type names that are both written into and matched against first lines.
 */
#include "QBStunMessageType.h"

namespace QBStun {

const MessageType MessageType::STUN("STUN");
const MessageType MessageType::STUN_RESPONSE("STUN_RESPONSE");
const MessageType MessageType::FORWARD("FORWARD");
const MessageType MessageType::CALLBACK("CALLBACK");

}  // namespace QBStun
