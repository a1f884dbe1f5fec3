/*
 * Builds a filtering request from two addresses and a token, or reads one back from a received
 * datagram, and turns it into bytes again. The outer block sits in the base class and the two
 * inner ones here. The constructor settles m_kind, which then decides what serialize writes.
 */
#include "QBStunFilteringMessage.h"

#include "QBLog.h"
#include "QBString.h"

namespace QBStun {

const FilteringMessage::MessageType FilteringMessage::MessageType::CALLBACK("CALLBACK");
const FilteringMessage::MessageType FilteringMessage::MessageType::FORWARD("FORWARD");
const FilteringMessage::MessageType FilteringMessage::MessageType::BAD_MESSAGE("BAD_MESSAGE");

// Inside this class MessageType means the nested kind, so the type names for the wire are written
// QBStun::MessageType.
FilteringMessage::FilteringMessage(const std::string& to, const std::string& callbackTo, int token)
    : Message(QBStun::MessageType::FORWARD),
      m_forward(firstLine(QBStun::MessageType::FORWARD)),
      m_callback(firstLine(QBStun::MessageType::CALLBACK)),
      m_kind(&MessageType::FORWARD) {
    data().setValue("To", to);
    m_forward.setValue("To", callbackTo);
    m_callback.setValue("Token", token);
}

// The kind starts as BAD_MESSAGE, so every early return below leaves the object valid but marked
// as unusable.
FilteringMessage::FilteringMessage(const std::string& from, QBData outer, const std::string& remaining)
    : Message(QBStun::MessageType::FORWARD, std::move(outer)), m_kind(&MessageType::BAD_MESSAGE) {
    // The result is the number of bytes the block took, 0 when none could be read; the callback
    // block starts at that offset.
    const size_t used = m_forward.deserialize(remaining, false);
    if (used == 0) {
        QBLOG(CLI_NAT, WARN, "FORWARD STUN request from '", from,
              "' failed first deserialization. Ignoring.");
        return;
    }
    const std::string& line = m_forward.getMethod();
    if (QBEndsWithI(line, QBStun::MessageType::FORWARD.toString())) {
        if (m_callback.deserialize(remaining.substr(used), false) == 0) {
            QBLOG(CLI_NAT, WARN, "Malformed FORWARD STUN request from '", from,
                  "', encapsulated callback request failed deserialization. Ignoring.");
            return;
        }
        m_kind = &MessageType::FORWARD;
    } else if (QBEndsWithI(line, QBStun::MessageType::CALLBACK.toString())) {
        // With the block in both places, getCallbackData gives the token's block for either good
        // kind, while serialize still writes it once.
        m_callback = m_forward;
        m_kind = &MessageType::CALLBACK;
    } else {
        QBLOG(CLI_NAT, WARN, "Malformed FORWARD STUN request from '", from,
              "', encapsulated request getMethod wasn't recognized. Ignoring.");
    }
}

FilteringMessage::~FilteringMessage() = default;

std::string FilteringMessage::serialize() const {
    if (m_kind == &MessageType::FORWARD) {
        return getData().serialize() + m_forward.serialize() + m_callback.serialize();
    }
    if (m_kind == &MessageType::CALLBACK) {
        return getData().serialize() + m_callback.serialize();
    }
    QBLOG(CLI_NAT, WARN, "Malformed FORWARD STUN request processed!");
    return std::string();
}

}  // namespace QBStun
