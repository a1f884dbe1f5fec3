// Test helper: a NAT-discovery server on a UDP port of a loopback address that speaks the
// "QBP/2.0" messages of the client's NAT detection:
//   - "STUN" (mapping request): answered with "STUN_RESPONSE", the request's token and, in
//     "To", the mapping chosen by the test (by default the sender's address as seen), once the
//     requested "Delay" (plus an extra lateness the test may set) has passed on the service
//     clock, so a test that drives a QBTimeTestClock decides when answers leave;
//   - "FORWARD" from a client: the inner request (forward and callback blocks) is relayed to
//     the server named in the outer "To";
//   - a relayed request: when callbacks are on, the callback block goes to the inner "To", or,
//     when that is no loopback address (a mapping chosen by the test), to the callback route.
// Nothing is ever sent off loopback. Every datagram received is recorded.
//
// Driven by the test, never by a thread of its own: serve() reads what arrived, answers what is
// due and returns. Owned and used by one test thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QBTestUdpPeer.h"

namespace qbtest {

class FakeStun {
public:
    struct Request {
        std::string sender;    // "ip:port" as seen
        std::string type;      // "STUN", "FORWARD", "RELAYED" (a forwarded request) or "OTHER"
        int token = 0;         // "Token" of a mapping request, callback token of the others
        int64_t delayMs = 0;   // "Delay" of a mapping request
        std::string to;        // outer "To" of a FORWARD, inner "To" of a relayed request
    };

    explicit FakeStun(const std::string& address = "127.0.0.1");

    bool bound() const { return m_peer.bound(); }
    uint16_t port() const { return m_peer.port(); }
    std::string endpoint() const { return m_peer.endpoint(); }

    // The "To" of every answer; empty: the sender's address as seen.
    void setMapping(const std::string& to) { m_mapping = to; }
    // Whether mapping requests are answered at all (on by default).
    void setAnswering(bool on) { m_answering = on; }
    // Requests that ask for a longer delay go unanswered (a server that does not keep long
    // delays); negative (the default): no limit.
    void setLongestDelayMs(int64_t ms) { m_longestDelayMs = ms; }
    // How many copies of each answer leave (1 by default).
    void setAnswerCopies(int copies) { m_copies = copies; }
    // Answers leave this much later than the request asked for.
    void setExtraDelayMs(int64_t ms) { m_extraDelayMs = ms; }
    // Whether relayed requests are called back (off by default), and where callbacks to an
    // address off loopback go instead ("127.0.0.1:port" of the client under test).
    void setCallbacks(bool on) { m_callbacks = on; }
    void setCallbackRoute(const std::string& endpoint) { m_callbackRoute = endpoint; }

    // Reads what arrived, waiting up to timeoutMs until at least `expected` datagrams came,
    // handles each and sends every answer that is due. Returns the number read.
    size_t serve(size_t expected = 0, int timeoutMs = 2000);
    // Every datagram received so far, oldest first.
    const std::vector<Request>& requests() const { return m_requests; }
    size_t countOf(const std::string& type) const;
    void clearRequests() { m_requests.clear(); }
    // Answers waiting for their time.
    size_t pendingAnswers() const { return m_pending.size(); }

    // One datagram to a loopback endpoint "127.x.y.z:port"; false when refused or not sent.
    bool sendTo(const std::string& endpoint, const std::string& datagram);

private:
    struct Pending {
        int64_t dueUsec;
        std::string to;
        std::string datagram;
    };

    void _handle(const std::string& sender, const std::string& datagram);
    void _sendDue();

    QBTestUdpPeer m_peer;
    std::string m_mapping;
    bool m_answering = true;
    int64_t m_longestDelayMs = -1;
    int m_copies = 1;
    int64_t m_extraDelayMs = 0;
    bool m_callbacks = false;
    std::string m_callbackRoute;
    std::vector<Request> m_requests;
    std::vector<Pending> m_pending;
};

}  // namespace qbtest
