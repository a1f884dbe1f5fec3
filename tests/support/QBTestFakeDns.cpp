/*
 * Runs a small UDP name server for tests on one background thread. The thread polls the socket,
 * passes each datagram to answer and sends the result back to the sender; an empty result means
 * that nothing is sent. Tests change the table and the silent flag and read the counts while it
 * runs, so these are touched only under the mutex. Names are lowered both when stored and when
 * looked up, so spellings that differ in case match.
 */
#include "QBTestFakeDns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QBTestLoopback.h"

#include <algorithm>
#include <cctype>

namespace qbtest {

namespace {

void putUint16(std::string& out, unsigned value) {
    // Network order, high byte first: 0x8183 is written as 0x81, 0x83.
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

std::string lower(std::string text) {
    // Taking unsigned char keeps bytes above 127 from reaching tolower as negative values, which
    // is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

FakeDns::FakeDns() {
    m_fd = bindLoopback(m_port, SOCK_DGRAM);
    if (m_fd >= 0) {
        m_thread = std::thread([this] { _run(); });
    }
}

FakeDns::~FakeDns() {
    // The thread must be joined before the socket is closed, since it may still be using it; it
    // notices the flag after at most one poll timeout.
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string FakeDns::endpoint() const {
    return "127.0.0.1:" + std::to_string(m_port);
}

void FakeDns::setAddresses(const std::string& name, const std::vector<std::string>& addresses) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_table[lower(name)] = addresses;
}

void FakeDns::setSilent(bool silent) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_silent = silent;
}

size_t FakeDns::queryCount(const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_queries.find(lower(name));
    return found == m_queries.end() ? 0 : found->second;
}

std::string FakeDns::answer(const std::string& query) {
    // A DNS header has 12 bytes, and the top bit of the third marks a response, which is ignored.
    if (query.size() < 12 || (static_cast<unsigned char>(query[2]) & 0x80) != 0) {
        return std::string();
    }
    // The question: labels up to the zero byte, then type and class.
    std::string name;
    size_t at = 12;
    while (at < query.size() && query[at] != 0) {
        const size_t length = static_cast<unsigned char>(query[at]);
        // Labels have at most 63 bytes, so this also turns away compression pointers; the second
        // test keeps the label inside the datagram.
        if (length > 63 || at + 1 + length > query.size()) {
            return std::string();
        }
        if (!name.empty()) {
            name += '.';
        }
        name.append(query, at + 1, length);
        at += 1 + length;
    }
    // Five bytes must remain: the zero byte, two of type and two of class. A name that ran out
    // without its zero byte fails here too.
    if (at + 5 > query.size()) {
        return std::string();
    }
    const std::string question = query.substr(12, at + 5 - 12);
    std::vector<std::string> addresses;
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Counted before the silent check, so unanswered queries show up in queryCount.
        ++m_queries[lower(name)];
        if (m_silent) {
            return std::string();
        }
        const auto found = m_table.find(lower(name));
        known = found != m_table.end();
        if (known) {
            addresses = found->second;
        }
    }
    std::string reply = query.substr(0, 2);
    putUint16(reply, known ? 0x8180 : 0x8183);  // response, recursion available; NXDOMAIN when unknown
    putUint16(reply, 1);
    // A known name with an empty list gives a successful reply with zero answers, unlike NXDOMAIN.
    putUint16(reply, addresses.size());
    putUint16(reply, 0);
    putUint16(reply, 0);
    reply += question;
    for (const std::string& text : addresses) {
        in_addr address{};
        ::inet_pton(AF_INET, text.c_str(), &address);
        // The pointer is 0xc000 plus offset 12, where the question starts after the header.
        putUint16(reply, 0xc00c);  // the name of the question
        putUint16(reply, 1);       // A
        putUint16(reply, 1);       // IN
        putUint16(reply, 0);
        putUint16(reply, 60);  // TTL
        putUint16(reply, 4);
        reply.append(reinterpret_cast<const char*>(&address), 4);
    }
    return reply;
}

void FakeDns::_run() {
    while (!m_stop) {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) {
            continue;
        }
        char buffer[1500];
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got =
            ::recvfrom(m_fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got <= 0) {
            continue;
        }
        const std::string reply = answer(std::string(buffer, static_cast<size_t>(got)));
        if (!reply.empty()) {
            ::sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
        }
    }
}

}  // namespace qbtest
