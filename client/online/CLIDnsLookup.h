// Looks up the IPv4 addresses of a name by asking one DNS server directly over UDP (one
// recursive A query, answered within a bounded time), for the host resolver when a name server
// is set in place of the system resolver. Answers are outside input: parseAnswer checks every
// length against the datagram and takes only A records of class IN from the answer section of
// the reply to our own query id.
//
// Stateless; every call opens and closes its own UDP port and blocks the calling thread for at
// most ATTEMPTS × ATTEMPT_USEC. Messages go to the channel CLI_ITERATIVE_HOST_RESOLVER.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CLIDnsLookup {
public:
    static constexpr int ATTEMPTS = 2;
    static constexpr int64_t ATTEMPT_USEC = 1000000;

    CLIDnsLookup() = delete;

    // Appends every address (network byte order) the server gives for the name; a dotted
    // address stands for itself. Nothing when the server does not answer or the name is unknown.
    static void resolve(const std::string& nameServer, const std::string& name, std::vector<uint32_t>& out);

    // The query datagram for the name's A records; empty when the name cannot be encoded (an
    // empty label, a label above 63 bytes, a name above 253 bytes).
    static std::string buildQuery(const std::string& name, uint16_t id);
    // The A-record addresses of a reply to the query with this id; false when the datagram is
    // not such a reply (wrong id, not a response, an error code, truncated or malformed).
    static bool parseAnswer(const std::string& datagram, uint16_t id, std::vector<uint32_t>& out);
};
