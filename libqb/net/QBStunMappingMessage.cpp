/*
 * Fills the base class's block with the token and a positive delay, or takes over a parsed block
 * as it is.
 */
#include "QBStunMappingMessage.h"

namespace QBStun {

MappingMessage::MappingMessage(int token, int64_t delay) : Message(MessageType::STUN) {
    data().setValue("Token", token);
    if (delay > 0) {
        data().setValue("Delay", delay);
    }
}

MappingMessage::MappingMessage(QBData block) : Message(MessageType::STUN, std::move(block)) {}

}  // namespace QBStun
