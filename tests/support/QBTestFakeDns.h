// Test helper: a DNS server on a UDP port of 127.0.0.1 that answers A queries from a table
// (name -> addresses, compared without case). Each query of a known name is answered with the
// name's addresses; an unknown name gets NXDOMAIN; a silent server answers nothing. Every
// queried name is counted. Plain POSIX sockets; the wire format is written here, not borrowed.
//
// Ownership: the test owns it; the destructor stops and joins the thread. Threads: the public
// calls may come from any thread; the table and counts are under one mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qbtest {

class FakeDns {
public:
    FakeDns();
    ~FakeDns();
    FakeDns(const FakeDns&) = delete;
    FakeDns& operator=(const FakeDns&) = delete;

    bool ok() const { return m_fd >= 0; }
    // "127.0.0.1:port"
    std::string endpoint() const;

    // The dotted addresses answered for the name (replaces earlier ones).
    void setAddresses(const std::string& name, const std::vector<std::string>& addresses);
    // Queries are read and counted but not answered.
    void setSilent(bool silent);
    // How many queries named the name.
    size_t queryCount(const std::string& name) const;

    // The reply to one query datagram; empty when it is not a query we answer.
    std::string answer(const std::string& query);

private:
    void _run();

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::map<std::string, std::vector<std::string>> m_table;
    std::map<std::string, size_t> m_queries;
    bool m_silent = false;
    std::thread m_thread;
};

}  // namespace qbtest
