/*
 * Holds what all the datagrams share, their type and first block, and turns received bytes into
 * the matching message class. createFromBuffer parses the first block, compares the end of its
 * first line with the type names and hands the block to that class; only a filtering request also
 * gets the bytes behind it.
 */
#include "QBStunMessage.h"

#include "QBEscape.h"
#include "QBLog.h"
#include "QBStunFilteringMessage.h"
#include "QBStunFilteringResponse.h"
#include "QBStunMappingMessage.h"
#include "QBStunMappingResponse.h"
#include "QBString.h"

namespace QBStun {

namespace {

// Received bytes go into a log line: line breaks and other control bytes are escaped so that
// one datagram stays one line and cannot pose as further log lines.
std::string loggable(const std::string& received) {
    return QBEscapeForLog(received);
}

}  // namespace

// Only the address of the type is kept, so it must outlive the message, as the static MessageType
// values do.
Message::Message(const MessageType& type) : m_type(&type), m_data(firstLine(type)) {}

Message::Message(const MessageType& type, QBData block) : m_type(&type), m_data(std::move(block)) {}

Message::~Message() = default;

std::string Message::firstLine(const MessageType& type) {
    return "QBP/2.0 " + type.toString();
}

std::string Message::serialize() const {
    return m_data.serialize();
}

std::unique_ptr<Message> Message::createFromBuffer(const std::string& from, const std::string& datagram) {
    QBData block;
    const size_t used = block.deserialize(datagram, false);
    if (used == 0) {
        QBLOG(CLI_NAT, WARN, "Received malformed packet from '", from, "', ignoring: ", loggable(datagram));
        return nullptr;
    }
    const std::string& line = block.getMethod();
    // Testing the shorter name first is harmless, because only the end of the line counts:
    // "QBP/2.0 STUN_RESPONSE" does not end with "STUN" and falls through to the next test.
    if (QBEndsWithI(line, MessageType::STUN.toString())) {
        return std::make_unique<MappingMessage>(std::move(block));
    }
    if (QBEndsWithI(line, MessageType::STUN_RESPONSE.toString())) {
        return std::make_unique<MappingResponse>(std::move(block));
    }
    if (QBEndsWithI(line, MessageType::FORWARD.toString())) {
        return std::make_unique<FilteringMessage>(from, std::move(block), datagram.substr(used));
    }
    if (QBEndsWithI(line, MessageType::CALLBACK.toString())) {
        return std::make_unique<FilteringResponse>(std::move(block));
    }
    QBLOG(CLI_NAT, WARN, "Received unrecognized message '", loggable(line), "' from '", from, "', ignoring");
    return nullptr;
}

}  // namespace QBStun
