/*
 * Asks one name server over UDP for the IPv4 addresses of a name. resolve sends the query from
 * buildQuery, waits for datagrams and sends the same query again when an attempt runs out of time;
 * parseAnswer judges each datagram that came from the server, reading it through Reader so that a
 * short or broken one is refused. Addresses are appended to the caller's list, and a lookup that
 * fails leaves the list as it was.
 */
#include "CLIDnsLookup.h"

#include <chrono>
#include <cstring>
#include <list>

#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBNetUdpPort.h"
#include "QBNetWait.h"
#include "QBString.h"

namespace {

constexpr size_t HEADER_BYTES = 12;
constexpr uint16_t TYPE_A = 1;
constexpr uint16_t CLASS_IN = 1;
constexpr size_t MAX_NAME_BYTES = 253;
constexpr size_t MAX_LABEL_BYTES = 63;

void putUint16(std::string& out, uint16_t value) {
    // High byte first, the order DNS uses on the wire: 300 goes out as 0x01 0x2c.
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

// A bounds-checked reader over one datagram.
class Reader {
public:
    explicit Reader(const std::string& data) : m_data(data) {}

    bool uint16(uint16_t& value) {
        if (m_data.size() - m_at < 2) {
            return false;
        }
        value = static_cast<uint16_t>((byte(m_at) << 8) | byte(m_at + 1));
        m_at += 2;
        return true;
    }
    bool skip(size_t count) {
        if (m_data.size() - m_at < count) {
            return false;
        }
        m_at += count;
        return true;
    }
    bool bytes(void* out, size_t count) {
        if (m_data.size() - m_at < count) {
            return false;
        }
        std::memcpy(out, m_data.data() + m_at, count);
        m_at += count;
        return true;
    }
    // Steps over a name: labels up to a zero byte or a compression pointer (which ends it).
    bool skipName() {
        while (m_at < m_data.size()) {
            const unsigned length = byte(m_at);
            // A pointer takes two bytes and is not followed, so pointers that refer to each other
            // cannot cause a loop.
            if ((length & 0xc0) == 0xc0) {
                return skip(2);
            }
            if ((length & 0xc0) != 0) {
                return false;
            }
            // Covers the length byte and the label. For the closing zero byte that is a single
            // step, after which the name is done.
            if (!skip(1 + length)) {
                return false;
            }
            if (length == 0) {
                return true;
            }
        }
        return false;
    }

private:
    unsigned byte(size_t at) const { return static_cast<unsigned char>(m_data[at]); }

    // Only a reference, so the datagram must outlive the reader.
    const std::string& m_data;
    // Never passes the end, because each method checks before it advances; that is why the
    // unsigned m_data.size() - m_at in the checks cannot wrap.
    size_t m_at = 0;
};

}  // namespace

std::string CLIDnsLookup::buildQuery(const std::string& name, uint16_t id) {
    std::string body;
    std::string trimmed = name;
    // One closing dot is allowed: "a.b." and "a.b" give the same query.
    if (!trimmed.empty() && trimmed.back() == '.') {
        trimmed.pop_back();
    }
    if (trimmed.empty() || trimmed.size() > MAX_NAME_BYTES) {
        return std::string();
    }
    size_t begin = 0;
    // "ab.c" becomes 2, "ab", 1, "c", and begin then stands at 5, past the size of 4. The "<="
    // gives an empty last label its own pass, so "a.b.." is refused just like "a..b".
    while (begin <= trimmed.size()) {
        size_t end = trimmed.find('.', begin);
        if (end == std::string::npos) {
            end = trimmed.size();
        }
        const size_t length = end - begin;
        if (length == 0 || length > MAX_LABEL_BYTES) {
            return std::string();
        }
        body += static_cast<char>(length);
        body.append(trimmed, begin, length);
        begin = end + 1;
    }
    body += '\0';

    std::string query;
    putUint16(query, id);
    putUint16(query, 0x0100);  // a standard query, recursion desired
    putUint16(query, 1);       // one question
    putUint16(query, 0);
    putUint16(query, 0);
    putUint16(query, 0);
    query += body;
    putUint16(query, TYPE_A);
    putUint16(query, CLASS_IN);
    return query;
}

bool CLIDnsLookup::parseAnswer(const std::string& datagram, uint16_t id, std::vector<uint32_t>& out) {
    Reader reader(datagram);
    uint16_t answerId = 0;
    uint16_t flags = 0;
    uint16_t questions = 0;
    uint16_t answers = 0;
    // The four fields read here take 8 of the 12 header bytes; the two remaining counts are
    // skipped.
    if (!reader.uint16(answerId) || !reader.uint16(flags) || !reader.uint16(questions) ||
        !reader.uint16(answers) || !reader.skip(HEADER_BYTES - 8)) {
        return false;
    }
    const bool isResponse = (flags & 0x8000) != 0;
    const unsigned responseCode = flags & 0x000f;
    // An error code, such as the one for an unknown name, is treated like no answer, so resolve
    // goes on waiting and asking.
    if (answerId != id || !isResponse || responseCode != 0) {
        return false;
    }
    for (uint16_t i = 0; i < questions; ++i) {
        if (!reader.skipName() || !reader.skip(4)) {
            return false;
        }
    }
    // Gathered apart so that a datagram that breaks off halfway adds nothing to the caller's list.
    std::vector<uint32_t> found;
    for (uint16_t i = 0; i < answers; ++i) {
        uint16_t type = 0;
        uint16_t klass = 0;
        uint16_t dataLength = 0;
        if (!reader.skipName() || !reader.uint16(type) || !reader.uint16(klass) || !reader.skip(4) ||
            !reader.uint16(dataLength)) {
            return false;
        }
        if (type == TYPE_A && klass == CLASS_IN && dataLength == 4) {
            uint32_t address = 0;  // stays in network byte order
            if (!reader.bytes(&address, 4)) {
                return false;
            }
            found.push_back(address);
        } else if (!reader.skip(dataLength)) {
            return false;
        }
    }
    out.insert(out.end(), found.begin(), found.end());
    // A well-formed answer without addresses is also a success: it adds nothing, and resolve stops
    // asking.
    return true;
}

void CLIDnsLookup::resolve(const std::string& nameServer, const std::string& name,
                           std::vector<uint32_t>& out) {
    if (QBIsValidIp(name)) {
        out.push_back(QBNetStringToIp(name));
        return;
    }
    // All attempts share this id, so a late answer to the first is still accepted during the
    // second.
    const uint16_t id = static_cast<uint16_t>(QBRandom());
    const std::string query = buildQuery(name, id);
    if (query.empty()) {
        QBLOG(CLI_ITERATIVE_HOST_RESOLVER, WARN, "Not a name that DNS can look up: '", name, "'.");
        return;
    }
    QBNetUdpPort* port = QBNetUdpPortOpen("0.0.0.0:0", false);
    if (port == nullptr) {
        QBLOG(CLI_ITERATIVE_HOST_RESOLVER, WARN, "Unable to open a UDP port to ask ", nameServer, " for ",
              name, ".");
        return;
    }
    const std::list<QBNetUdpPort*> ports{port};
    bool answered = false;
    for (int attempt = 0; attempt < ATTEMPTS && !answered && QBNetUdpPortIsAlive(port); ++attempt) {
        QBNetUdpPortSend(nameServer, port, query.data(), static_cast<int32_t>(query.size()));
        // Real time, not the service clock: the wait is for the network.
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(ATTEMPT_USEC);
        while (!answered && QBNetUdpPortIsAlive(port)) {
            const int64_t left =
                std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) {
                break;
            }
            QBNetWait(ports, {}, {}, {}, left);
            std::string datagram;
            std::string sender;
            while (!answered && QBNetUdpPortRecv(datagram, port, sender)) {
                // A datagram from another sender, or one that does not parse, is dropped without
                // ending the wait. The senders are compared as text, so nameServer must be written
                // the way QBNetUdpPortRecv reports addresses.
                answered = sender == nameServer && parseAnswer(datagram, id, out);
            }
        }
    }
    // No path returns between opening the port and this line; an early return added there would
    // have to close it.
    QBNetUdpPortClose(port);
    if (!answered) {
        QBLOG(CLI_ITERATIVE_HOST_RESOLVER, WARN, "No answer from name server ", nameServer, " for ", name,
              ".");
    }
}
