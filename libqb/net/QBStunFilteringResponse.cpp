/*
 * Makes a callback that carries a token, or wraps a received one, and lets the waiting side accept
 * only the callback that answers its own request. castMessage checks for null, then the class,
 * then the token.
 */
#include "QBStunFilteringResponse.h"

#include "QBCheck.h"
#include "QBLog.h"
#include "QBString.h"

namespace QBStun {

FilteringResponse::FilteringResponse(int token) : Message(MessageType::CALLBACK) {
    data().setValue("Token", token);
}

FilteringResponse::FilteringResponse(QBData block) : Message(MessageType::CALLBACK, std::move(block)) {}

const FilteringResponse* FilteringResponse::castMessage(const Message* message, int expectedToken,
                                                        const std::string& from) {
    // No message gives null without a log line.
    if (message == nullptr) {
        return nullptr;
    }
    const auto* response = dynamic_cast<const FilteringResponse*>(message);
    QBEXPECT(CLI_NAT, response != nullptr);  // the caller compares the type first
    if (response == nullptr) {
        return nullptr;
    }
    // Headers hold text, so the token is turned back into a number before it is compared.
    const int token = QBStringToInt(response->getData().getValue("Token"));
    if (token != expectedToken) {
        QBLOG(CLI_NAT, WARN, "Received CALLBACK from '", from, "' with incorrect token #", token,
              " (expecting #", expectedToken, "), ignoring.");
        return nullptr;
    }
    return response;
}

}  // namespace QBStun
