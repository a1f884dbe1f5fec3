/*
 * Builds the answer to a mapping request, or wraps a received one, and filters received answers in
 * castMessage. The checks run from null through class and token to the address, and the first that
 * fails decides the result.
 */
#include "QBStunMappingResponse.h"

#include "QBCheck.h"
#include "QBLog.h"
#include "QBString.h"

namespace QBStun {

MappingResponse::MappingResponse(int token, const std::string& to) : Message(MessageType::STUN_RESPONSE) {
    data().setValue("Token", token);
    data().setValue("To", to);
}

MappingResponse::MappingResponse(QBData block) : Message(MessageType::STUN_RESPONSE, std::move(block)) {}

const MappingResponse* MappingResponse::castMessage(const Message* message, int expectedToken,
                                                    const std::string& from) {
    if (message == nullptr) {
        return nullptr;
    }
    const auto* response = dynamic_cast<const MappingResponse*>(message);
    QBEXPECT(CLI_NAT, response != nullptr);  // the caller compares the type first
    if (response == nullptr) {
        return nullptr;
    }
    // The token ties the answer to one request: a late answer to an earlier request with another
    // token is dropped here.
    const int token = QBStringToInt(response->getData().getValue("Token"));
    if (token != expectedToken) {
        QBLOG(CLI_NAT, WARN, "Received STUN_RESPONSE from '", from, "' with incorrect token #", token,
              " (expecting #", expectedToken, "), ignoring.");
        return nullptr;
    }
    // Looked at only once the token fits, so a foreign answer without an address is logged as a
    // wrong token.
    const std::string& to = response->getData().getValue("To");
    if (to.empty()) {
        QBLOG(CLI_NAT, WARN, "Received STUN_RESPONSE from '", from, "' to invalid host '", to,
              "', ignoring.");
        return nullptr;
    }
    return response;
}

}  // namespace QBStun
