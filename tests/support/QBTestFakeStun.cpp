/*
 * Plays the server without a thread: serve() takes datagrams from the socket, _handle() turns each
 * into one entry in m_requests, and _sendDue() sends the mapping answers whose time has come.
 * Mapping answers wait in m_pending, while relayed requests and callbacks leave straight from
 * _handle(). Both ways out pass through sendTo(), which refuses an endpoint that does not start
 * with "127.".
 */
#include "QBTestFakeStun.h"

#include <memory>

#include "QBNetAddress.h"
#include "QBStunFilteringMessage.h"
#include "QBStunMappingResponse.h"
#include "QBStunMessage.h"
#include "QBTimeClock.h"

namespace qbtest {

namespace {

bool onLoopback(const std::string& endpoint) {
    return endpoint.rfind("127.", 0) == 0;
}

}  // namespace

FakeStun::FakeStun(const std::string& address) : m_peer(address) {}

size_t FakeStun::serve(size_t expected, int timeoutMs) {
    size_t got = 0;
    std::string datagram;
    std::string sender;
    uint16_t senderPort = 0;
    // The timeout applies to each receive. With expected = 2, the first two calls get timeoutMs
    // and the later ones 0, which picks up what has already arrived.
    while (m_peer.receive(datagram, sender, senderPort, got < expected ? timeoutMs : 0)) {
        ++got;
        _handle(sender, datagram);
    }
    // Runs after the reading, so a request without any delay is answered in the same call. A
    // delayed answer needs a further serve() once the clock has moved on.
    _sendDue();
    return got;
}

size_t FakeStun::countOf(const std::string& type) const {
    size_t n = 0;
    for (const Request& r : m_requests) {
        n += r.type == type ? 1 : 0;
    }
    return n;
}

bool FakeStun::sendTo(const std::string& endpoint, const std::string& datagram) {
    std::string host;
    int port = 0;
    if (!onLoopback(endpoint) || !QBSplitHost(endpoint, host, port)) {
        return false;
    }
    return m_peer.sendTo(static_cast<uint16_t>(port), datagram, host);
}

void FakeStun::_handle(const std::string& sender, const std::string& datagram) {
    Request request;
    request.sender = sender;
    request.type = "OTHER";
    const std::unique_ptr<QBStun::Message> message = QBStun::Message::createFromBuffer(sender, datagram);
    if (message == nullptr) {
        m_requests.push_back(request);
        return;
    }
    if (&message->getType() == &QBStun::MessageType::STUN) {
        request.type = "STUN";
        request.token = message->getData().getInt("Token");
        request.delayMs = message->getData().getInt64("Delay");
        m_requests.push_back(request);
        // The request is already recorded here, so one left unanswered still counts. The limit is
        // inclusive: with 3000, a delay of 3000 is answered and 3001 is not.
        if (m_answering && (m_longestDelayMs < 0 || request.delayMs <= m_longestDelayMs)) {
            const std::string answer =
                QBStun::MappingResponse(request.token, m_mapping.empty() ? sender : m_mapping).serialize();
            // Milliseconds become microseconds: a delay of 200 plus 50 extra is due 250000 later.
            const int64_t due = QBGetTimeUsec() + (request.delayMs + m_extraDelayMs) * 1000;
            for (int i = 0; i < m_copies; ++i) {
                m_pending.push_back({due, sender, answer});
            }
        }
        return;
    }
    const auto* filtering = dynamic_cast<const QBStun::FilteringMessage*>(message.get());
    if (filtering == nullptr) {
        m_requests.push_back(request);
        return;
    }
    request.token = filtering->getCallbackData().getInt("Token");
    request.to = filtering->getData().getValue("To");
    if (&filtering->getKind() == &QBStun::FilteringMessage::MessageType::FORWARD) {
        request.type = "FORWARD";
        m_requests.push_back(request);
        sendTo(request.to, filtering->getForwardData().serialize() + filtering->getCallbackData().serialize());
    } else if (&filtering->getKind() == &QBStun::FilteringMessage::MessageType::CALLBACK) {
        request.type = "RELAYED";
        m_requests.push_back(request);
        if (m_callbacks) {
            // An empty route fails the loopback check in sendTo(), so no callback leaves then.
            const std::string& target = onLoopback(request.to) ? request.to : m_callbackRoute;
            sendTo(target, filtering->getCallbackData().serialize());
        }
    } else {
        m_requests.push_back(request);
    }
}

void FakeStun::_sendDue() {
    const int64_t now = QBGetTimeUsec();
    // Answers not yet due keep their order. A due one leaves the queue whether or not its send
    // succeeded.
    std::vector<Pending> later;
    for (Pending& p : m_pending) {
        if (p.dueUsec <= now) {
            sendTo(p.to, p.datagram);
        } else {
            later.push_back(std::move(p));
        }
    }
    m_pending.swap(later);
}

}  // namespace qbtest
