// NAT discovery datagrams from anyone: a datagram gives a message or nothing, and a
// message's own bytes parse back to the same kind.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "QBFuzzSupport.h"
#include "QBStunFilteringMessage.h"
#include "QBStunFilteringResponse.h"
#include "QBStunMappingResponse.h"
#include "QBStunMessage.h"

namespace {

// Each parse and cast gets this same sender, so the two parses of a message cannot differ because
// of the address.
const char kFrom[] = "198.51.100.9:3478";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    using namespace QBStun;
    const std::string datagram = QBFuzz::text(data, size);
    const std::unique_ptr<Message> message = Message::createFromBuffer(kFrom, datagram);
    if (message == nullptr) {
        return 0;
    }
    const MessageType& type = message->getType();
    // Types are compared by address, here and below, which works only while each type is one
    // shared object. A response is cast with its own token, a callback with the token's lowest bit
    // flipped: 6 becomes 7.
    if (&type == &MessageType::STUN_RESPONSE) {
        (void)MappingResponse::castMessage(message.get(), message->getData().getInt("token"), kFrom);
    } else if (&type == &MessageType::CALLBACK) {
        (void)FilteringResponse::castMessage(message.get(), message->getData().getInt("token") ^ 1, kFrom);
    }
    const std::string wire = message->serialize();
    if (&type == &MessageType::FORWARD) {
        const auto* request = dynamic_cast<const FilteringMessage*>(message.get());
        QBFuzz::check(request != nullptr, "FORWARD of another class");
        // A bad request has no bytes to parse back, so it must end here; the checks below expect a
        // message from the written bytes.
        if (&request->getKind() == &FilteringMessage::MessageType::BAD_MESSAGE) {
            QBFuzz::check(wire.empty(), "a bad request wrote bytes");
            return 0;
        }
        const std::unique_ptr<Message> again = Message::createFromBuffer(kFrom, wire);
        // The null test comes first because the second half dereferences the new message.
        QBFuzz::check(again != nullptr && &again->getType() == &type, "request type changed", wire);
        const auto* back = dynamic_cast<const FilteringMessage*>(again.get());
        QBFuzz::check(&back->getKind() == &request->getKind(), "request kind changed", wire);
        QBFuzz::check(back->getCallbackData() == request->getCallbackData(), "callback block changed", wire);
        return 0;
    }
    // Types other than FORWARD come here, and their whole data block must survive; a request is
    // compared by its kind and callback block instead.
    const std::unique_ptr<Message> again = Message::createFromBuffer(kFrom, wire);
    QBFuzz::check(again != nullptr && &again->getType() == &type, "message type changed", wire);
    QBFuzz::check(again->getData() == message->getData(), "message block changed", wire);
    return 0;
}
