// Test helper: nginx as the origin of a test, serving a folder on a free 127.0.0.1 port (or on
// another loopback address, a second origin on another host) through scripts/nginx-serve (whole
// files, byte ranges, keep-alive). Its configuration, pid file and logs live in a temporary folder
// of its own, removed with it. It may serve as an origin of the content network (integrity
// headers and hash-block hashes generated at start). The constructor returns once nginx answers
// (or failed: started() is false and error() says why); stop() and the destructor return once its
// master process has exited. A port chosen for it is never one that an earlier origin of the
// process had on its address: a service that outlives an origin keeps the downloads of its URLs,
// and the same URL on a new origin would name those (finished over the old origin's bytes).
// Owned by one test, on its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "QBTestTempDir.h"

class QBTestNginx {
public:
    struct Options {
        uint16_t port = 0;                        // 0: a free one, of no earlier origin
        std::string address = "127.0.0.1";        // the loopback address it listens on
        int workers = 2;
        std::vector<std::string> httpIncludes;    // configuration files read in the http block
        std::vector<std::string> serverIncludes;  // ... and in the origin's server block
        // Further configuration lines for the http block and for the origin's server block
        // ("limit_rate 64k;\n", slowLocation's), written into a file of its own folder and read
        // after the includes above.
        std::string httpLines;
        std::string serverLines;
        // Above 0: an origin of the content network, which sends the integrity headers and hash
        // blocks of this size for every file of the root folder at start (nginx-serve --integrity).
        int64_t integrityHashBlockSize = 0;
        // The bound on each run of the start script (nginx's own wait for a busy port and the
        // script's readiness wait fit well inside the default); the integrity data of large
        // files (a benchmark's hundreds of MiB) takes the script longer.
        std::chrono::seconds scriptLimit{60};
    };

    explicit QBTestNginx(const std::string& root);
    QBTestNginx(const std::string& root, const Options& options);
    ~QBTestNginx();
    QBTestNginx(const QBTestNginx&) = delete;
    QBTestNginx& operator=(const QBTestNginx&) = delete;

    bool started() const { return m_port != 0; }
    // What the start script reported when nginx did not start.
    const std::string& error() const { return m_error; }

    uint16_t port() const { return m_port; }
    // "address:port" ("127.0.0.1:port" unless the options named another address)
    std::string endpoint() const;
    // "http://address:port" + path
    std::string url(const std::string& path) const;
    // The requests of the access log whose path is not the start script's readiness check.
    size_t requestCount() const;

    // The folder of its configuration, pid file, access.log and error.log.
    std::string stateDir() const { return m_dir.path() + "/state"; }
    std::string accessLog() const;
    std::string errorLog() const;

    // Stops nginx; true once its master has exited (also when it was not running).
    bool stop();

    // The start script of this checkout.
    static std::string scriptPath();
    // A server-block include that serves the folder again at "/slow/", at rate bytes per second
    // per connection (nginx's limit_rate: "512k", "1m").
    static std::string slowLocation(const std::string& root, const std::string& rate);
    // A server-block include that sends, with the file at the path ("/big.bin"), the integrity
    // headers of the content network as --integrity does (SHA-1 with the version given, hash
    // blocks of that size, a signature), without hashing the file and without the hash of any
    // hash block: for a file too large to hash at every start whose hash blocks the service is not
    // to ask for (a download that goes to a single GET).
    static std::string integrityHeadersLocation(const std::string& path, const std::string& version,
                                                int64_t hashBlockSize);

private:
    // Runs the script with the arguments; its exit status, with its standard output in out and
    // its standard error in err.
    int _runScript(const std::vector<std::string>& arguments, std::string& out, std::string& err) const;

    QBTestTempDir m_dir;
    std::chrono::seconds m_scriptLimit{60};
    std::string m_address;
    uint16_t m_port = 0;
    std::string m_error;
};
