// Test helper: the web server of the pages that a browser test loads, on 127.0.0.1 (an ephemeral
// port; the browser may name it by any host that resolves to the loopback). It serves the pages
// set with servePage, takes the page's findings as GET "/report?name=<name>&value=<value>" and
// answers GET "/gate?name=<name>" with "open" once the test has opened that gate, else "closed"
// (a page waits at a gate while the test changes something). Every answer closes its connection.
//
// Each connection is served on a thread of its own, so a browser's idle or speculative
// connections never hold up the others; every read waits at most a few seconds, and the
// destructor stops and joins all threads. Reports and gates are guarded by one mutex: any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QBTestPageServer {
public:
    QBTestPageServer();
    ~QBTestPageServer();
    QBTestPageServer(const QBTestPageServer&) = delete;
    QBTestPageServer& operator=(const QBTestPageServer&) = delete;

    uint16_t port() const { return m_port; }
    // "http://" + host + ":" + port + path
    std::string url(const std::string& host, const std::string& path) const;

    // Serves the HTML at path (without query); a later call replaces it.
    void servePage(const std::string& path, const std::string& html);
    void openGate(const std::string& name);

    // The reports so far, in the order they came.
    std::vector<std::pair<std::string, std::string>> reports() const;
    // Waits until a report of that name came (its value in value, the first one if several) or
    // the limit passed (false).
    bool waitForReport(const std::string& name, std::string& value, std::chrono::milliseconds limit);

    // The script every page can include first: report(name, value) sends a finding (a promise),
    // jsonp(url, ms) loads url + "&wrapper=..." as a script and resolves with the object it
    // passes, or with {"loadError": "error"} or {"loadError": "timeout"}, and gate(name) resolves
    // once the test opened the gate.
    static const char* const PAGE_SCRIPT;

private:
    void _acceptLoop();
    void _serve(int fd);
    std::string _answer(const std::string& method, const std::string& target);

    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptThread;
    mutable std::mutex m_mutex;
    std::condition_variable m_reported;
    std::vector<std::thread> m_connectionThreads;
    std::map<std::string, std::string> m_pages;
    std::set<std::string> m_openGates;
    std::vector<std::pair<std::string, std::string>> m_reports;
};
