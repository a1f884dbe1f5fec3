// The NAT discovery datagrams (the system's own protocol, not the IETF's STUN).
//
// Every message is one UDP datagram made of QBData blocks whose first line is "QBP/2.0",
// one blank and the type name:
//
//   mapping request   "STUN"           token, optional delay   QBStun::MappingMessage
//   mapping response  "STUN_RESPONSE"  token, "to"             QBStun::MappingResponse
//   filtering request "FORWARD"        three blocks            QBStun::FilteringMessage
//   callback          "CALLBACK"       token                   QBStun::FilteringResponse
//
// Datagrams come from anyone: parsing never throws, and what cannot be parsed is dropped
// with one warning on CLI_NAT.
#pragma once

#include <memory>
#include <string>

#include "QBData.h"
#include "QBStunMessageType.h"

namespace QBStun {

class Message {
public:
    virtual ~Message();
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    // The datagram's bytes.
    virtual std::string serialize() const;

    // Callers compare the type with the MessageType values before they call a castMessage.
    const MessageType& getType() const { return *m_type; }
    // The first block of the datagram.
    const QBData& getData() const { return m_data; }

    // Parses a received datagram; `from` is the sender's "ip:port", used in log lines only.
    // The type is chosen by the end of the first line, ignoring case; the text in front of
    // it is not examined. Null (and a warning) for a datagram without a complete first
    // block or of an unknown type. A malformed filtering request still gives a message, of
    // kind BAD_MESSAGE.
    static std::unique_ptr<Message> createFromBuffer(const std::string& from, const std::string& datagram);

protected:
    // A new message whose first line is "QBP/2.0 " and the type name, without headers.
    explicit Message(const MessageType& type);
    // A received message: the block as parsed.
    Message(const MessageType& type, QBData block);

    QBData& data() { return m_data; }

    // "QBP/2.0 " and the type name: the first line of every block built here.
    static std::string firstLine(const MessageType& type);

private:
    const MessageType* m_type;
    QBData m_data;
};

}  // namespace QBStun
