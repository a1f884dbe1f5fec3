/*
 * Runs a small HTTP server for browser pages: one thread accepts connections, and each connection
 * gets a thread that reads one request head, writes one answer and closes. _serve cuts the method
 * and target out of the request line, and _answer picks the reply from the pages, gates and
 * reports that the test's own calls share with it under m_mutex. A report that arrives wakes
 * waitForReport through m_reported.
 */
#include "QBTestPageServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QBTestLoopback.h"
#include "QBUrl.h"

namespace {

constexpr int kReadLimitMs = 5000;
// Checked before each read of at most 4096 bytes, so a head can end up slightly larger than this.
constexpr size_t kMaxHeadBytes = 16384;

std::string answer(int status, const char* reason, const char* type, const std::string& body) {
    return qbtest::httpResponse(status, reason,
                                {std::string("Content-Type: ") + type, "Cache-Control: no-store", "Connection: close"},
                                body);
}

}  // namespace

// jsonp gives each call a global callback of its own (the first asks for "qbCallback1(*)") and
// leaves an empty function under that name afterwards, so that an answer arriving after the
// timeout calls something harmless. The url must already have a query, because "&wrapper=" is
// appended to it. gate asks again every 50 ms and takes a failed fetch as closed; report swallows
// network errors, so its promise does not reject.
const char* const QBTestPageServer::PAGE_SCRIPT = R"JS(
let qbSerial = 0;
function report(name, value) {
  const text = typeof value === 'string' ? value : JSON.stringify(value);
  return fetch('/report?name=' + encodeURIComponent(name) + '&value=' + encodeURIComponent(text),
               {cache: 'no-store'}).catch(() => {});
}
function jsonp(url, ms) {
  return new Promise((resolve) => {
    const name = 'qbCallback' + (++qbSerial);
    const script = document.createElement('script');
    let timer = 0;
    const finish = (value) => {
      clearTimeout(timer);
      window[name] = () => {};
      script.remove();
      resolve(value);
    };
    timer = setTimeout(() => finish({loadError: 'timeout'}), ms);
    window[name] = (value) => finish(value);
    script.onerror = () => finish({loadError: 'error'});
    script.src = url + '&wrapper=' + encodeURIComponent(name + '(*)');
    document.head.appendChild(script);
  });
}
async function gate(name) {
  for (;;) {
    const answer = await fetch('/gate?name=' + encodeURIComponent(name), {cache: 'no-store'})
                       .then((r) => r.text()).catch(() => '');
    if (answer === 'open') return;
    await new Promise((r) => setTimeout(r, 50));
  }
}
)JS";

QBTestPageServer::QBTestPageServer() {
    m_listenFd = qbtest::listenLoopback(m_port, 64);
    if (m_listenFd >= 0) {
        // Started in the constructor's body, when all members exist: the loop uses m_mutex and
        // m_connectionThreads, which are declared after the thread. Without a listening socket no
        // thread starts.
        m_acceptThread = std::thread([this] { _acceptLoop(); });
    }
}

QBTestPageServer::~QBTestPageServer() {
    // The accept thread is joined first, so that no connection thread can be added after the list
    // is taken below. The listening socket is closed last, when nothing polls it any more.
    m_stop = true;
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taken out under the lock but joined without it: a connection thread may still need
        // m_mutex in _answer, and joining while holding it would deadlock.
        threads.swap(m_connectionThreads);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
    }
}

std::string QBTestPageServer::url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(m_port) + path;
}

void QBTestPageServer::servePage(const std::string& path, const std::string& html) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pages[path] = html;
}

void QBTestPageServer::openGate(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openGates.insert(name);
}

std::vector<std::pair<std::string, std::string>> QBTestPageServer::reports() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

bool QBTestPageServer::waitForReport(const std::string& name, std::string& value, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is checked before the first wait, so a report that came earlier returns at
    // once. On a timeout value keeps what it had.
    return m_reported.wait_for(lock, limit, [&] {
        for (const auto& report : m_reports) {
            if (report.first == name) {
                value = report.second;
                return true;
            }
        }
        return false;
    });
}

void QBTestPageServer::_acceptLoop() {
    while (!m_stop) {
        // The short wait lets the loop look at m_stop about ten times a second, which bounds how
        // long the destructor waits for this thread.
        if (!qbtest::waitReadable(m_listenFd, 100, m_stop)) {
            continue;
        }
        const int fd = ::accept(m_listenFd, nullptr, nullptr);
        if (fd < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        // The thread owns fd and closes it when _serve returns, whichever way it does. Finished
        // threads stay in the list until the destructor joins them.
        m_connectionThreads.emplace_back([this, fd] {
            _serve(fd);
            ::close(fd);
        });
    }
}

void QBTestPageServer::_serve(int fd) {
    std::string bytes;
    char buffer[4096];
    // Reads up to the blank line that ends the head; a request body is not waited for. A head that
    // reaches the limit without a blank line is still answered from its request line.
    while (bytes.find("\r\n\r\n") == std::string::npos && bytes.size() < kMaxHeadBytes) {
        if (!qbtest::waitReadable(fd, kReadLimitMs, m_stop)) {
            return;
        }
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    const size_t lineEnd = bytes.find("\r\n");
    const std::string line = bytes.substr(0, lineEnd);
    const size_t firstSpace = line.find(' ');
    const size_t secondSpace = line.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) {
        qbtest::writeAll(fd, answer(400, "Bad Request", "text/plain", "bad request line"));
        return;
    }
    // For "GET /gate?name=a HTTP/1.1" the spaces are at 3 and 16, so the target is the 12
    // characters from 4 on.
    qbtest::writeAll(fd, _answer(line.substr(0, firstSpace), line.substr(firstSpace + 1, secondSpace - firstSpace - 1)));
}

std::string QBTestPageServer::_answer(const std::string& method, const std::string& target) {
    if (method != "GET") {
        return answer(405, "Method Not Allowed", "text/plain", "GET only");
    }
    const size_t question = target.find('?');
    // Without a "?" question is npos, and substr then takes the whole target.
    const std::string path = target.substr(0, question);
    QBUrlParameterMap query;
    std::string version;
    std::string ignoredMethod;
    std::string ignoredPath;
    // The target is wrapped in a request line again because the parser takes a whole one; only the
    // query is used from its results.
    QBParseHTTPMethodLine("GET " + target + " HTTP/1.1", query, version, ignoredMethod, ignoredPath);
    auto first = [&](const char* name) {
        auto it = query.find(name);
        return it == query.end() || it->second.empty() ? std::string() : it->second.front();
    };
    std::lock_guard<std::mutex> lock(m_mutex);
    // The fixed paths are tested before the page table, so a page set at "/report" or "/gate" is
    // not reached.
    if (path == "/report") {
        m_reports.emplace_back(first("name"), first("value"));
        m_reported.notify_all();
        return answer(200, "OK", "text/plain", "ok");
    }
    if (path == "/gate") {
        return answer(200, "OK", "text/plain", m_openGates.count(first("name")) != 0 ? "open" : "closed");
    }
    auto page = m_pages.find(path);
    if (page == m_pages.end()) {
        return answer(404, "Not Found", "text/plain", "no such page");
    }
    return answer(200, "OK", "text/html; charset=utf-8", page->second);
}
