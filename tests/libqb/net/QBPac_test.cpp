#include "QBPac.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "PlatformOwnSockets.h"
#include "PlatformSpareIdentity.h"
#include "QBData.h"
#include "QBLibrary.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetRefusedPorts.h"
#include "QBNetTestPeers.h"
#include "QBPacEvaluator.h"
#include "QBPacKeepTime.h"
#include "QBPacQuery.h"
#include "QBPacWire.h"
#include "QBTestFiles.h"
#include "QBTestHttpServer.h"
#include "QBTestPacEvaluator.h"
#include "QBTestProgram.h"
#include "QBTestTempDir.h"
#include "QBTimeClock.h"
#include "QBTimeTestClock.h"

namespace {

[[maybe_unused]] const bool kPacTestsEvaluateScripts = qbtest::usePacEvaluator();

class VerbosePacLog {
public:
    VerbosePacLog() { QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_NET,*"); }
    ~VerbosePacLog() { QBLog::channelConfig().setFilterFromString(""); }
};

// The captured lines, one per line, for a failure's message.
std::string pacLogText(const QBLogCapture& capture) {
    std::string text;
    for (const QBLogCapture::Line& line : capture.lines()) {
        text += line.text + "\n";
    }
    return text;
}

std::string scriptReturning(const std::string& body) {
    return "function FindProxyForURL(url, host) {\n" + body + "\n}\n";
}

QBTestHttpServer::Reply scriptReply(const std::string& script) {
    QBTestHttpServer::Reply reply;
    reply.pieces.push_back(
        QBTestHttpServer::response(200, "OK", script, {"Content-Type: application/x-ns-proxy-autoconfig"}));
    return reply;
}

// Serves the script for every request.
class PacServer : public QBTestHttpServer {
public:
    explicit PacServer(const std::string& script) {
        setHandler([script](const std::string&) { return scriptReply(script); });
    }
};

TEST(QBPac, ShapeProxyTable) {
    struct Case {
        const char* text;
        const char* entry;
    };
    const Case cases[] = {
        {"proxy1:8080;proxy2:8080", "proxy1:8080"},
        {"socks://s:1080", "$s:1080"},
        {"SOCKS://s:1080;p:1", "$s:1080"},
        {"http=p:3128", "p:3128"},
        {"http=http://p:3128 https=q:1", "p:3128"},
        {"HTTPS://x:2", "x:2"},
        {"p:1 q:2", "p:1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QBNetPacShapeProxy(c.text), c.entry) << c.text;
    }
}

TEST(QBPac, AnswerToProxyTextTable) {
    struct Case {
        const char* answer;
        bool usable;
        bool direct;
        const char* text;
    };
    const Case cases[] = {
        {"PROXY p1:8080; PROXY p2:8080", true, false, "p1:8080;p2:8080"},
        {"SOCKS s:1080", true, false, "socks://s:1080"},
        {"socks4 s:1080;DIRECT", true, false, "socks://s:1080"},
        {"DIRECT", true, true, ""},
        {"  direct ; PROXY p:1", true, true, ""},
        {"PROXY a:1; DIRECT; PROXY b:2", true, false, "a:1"},
        {"SOCKS5 x:1; HTTPS y:2; PROXY b:2", true, false, "b:2"},
        {"HTTPS y:2", false, false, ""},
        {"", false, false, ""},
        {"PROXY", false, false, ""},
    };
    for (const Case& c : cases) {
        VerbosePacLog verbose;
        QBLogCapture capture;
        std::string text = "stale";
        bool direct = true;
        EXPECT_EQ(QBNetPacAnswerToProxyText(c.answer, text, direct), c.usable) << c.answer;
        EXPECT_EQ(direct, c.direct) << c.answer;
        EXPECT_EQ(text, c.text) << c.answer;
    }
}

// Real scripts served on loopback, evaluated for a destination.
TEST(QBPac, AnswersFromServedScripts) {
    struct Case {
        const char* name;
        std::string body;
        const char* destination;
        const char* entry;
    };
    const Case cases[] = {
        {"proxy list", "return 'PROXY proxy1:8080; PROXY proxy2:8080';", "http://d.example:80",
         "proxy1:8080"},
        {"socks", "return 'SOCKS s:1080';", "http://d.example:80", "$s:1080"},
        {"direct", "return 'DIRECT';", "http://d.example:80", "DIRECT"},
        {"by host",
         "if (dnsDomainIs(host, '.example.com')) return 'PROXY corp:3128';\n"
         "return 'DIRECT';",
         "http://files.example.com:80", "corp:3128"},
        {"by host, other host",
         "if (dnsDomainIs(host, '.example.com')) return 'PROXY corp:3128';\n"
         "return 'DIRECT';",
         "http://files.example.org:80", "DIRECT"},
        {"by scheme and port",
         "if (url.substring(0, 6) == 'https:' && url.indexOf(':443') > 0) return 'PROXY tls:1';\n"
         "return 'PROXY plain:2';",
         "https://d.example:443", "tls:1"},
        {"host without port", "return host == 'd.example' ? 'PROXY ok:1' : 'PROXY bad:1';",
         "http://d.example:8080", "ok:1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PacServer server(scriptReturning(c.body));
        std::vector<std::string> list = {"earlier"};
        ASSERT_TRUE(QBNet::retrievePacUrlList(list, c.destination, server.url("/proxy.pac"), 5));
        EXPECT_EQ(list, (std::vector<std::string>{"earlier", c.entry}));
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].rfind("GET /proxy.pac HTTP/1.0\r\n", 0), 0u) << server.requests()[0];
        EXPECT_NE(server.requests()[0].find("user-agent:Ovrane Marrowgate Interface\r\n"), std::string::npos);
    }
}

TEST(QBPac, FailuresLeaveTheListAlone) {
    const uint16_t closedPort = qbtest::closedLoopbackPort();
    struct Case {
        const char* name;
        std::string script;  // empty: the server answers 404
        std::string pacUrl;  // empty: the server's URL
        const char* reason;
    };
    const Case cases[] = {
        {"syntax error", "function FindProxyForURL(url, host) { return 'PROXY a:1' ", "",
         "ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT"},
        {"throws", scriptReturning("throw new Error('boom');"), "", "ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT"},
        {"no FindProxyForURL", "var x = 1;", "", "ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT"},
        {"nothing usable", scriptReturning("return 'SOCKS5 s:1';"), "",
         "ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT"},
        {"script not found", "", "", "ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT"},
        {"unreachable", "", "http://127.0.0.1:" + std::to_string(closedPort) + "/p.pac",
         "ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VerbosePacLog verbose;
        QBLogCapture capture;
        QBTestHttpServer server;
        if (!c.script.empty()) {
            server.setHandler([&c](const std::string&) { return scriptReply(c.script); });
        }
        const std::string pacUrl = c.pacUrl.empty() ? server.url("/p.pac") : c.pacUrl;
        std::vector<std::string> list = {"earlier"};
        EXPECT_FALSE(QBNet::retrievePacUrlList(list, "http://d.example:80", pacUrl, 5));
        EXPECT_EQ(list, std::vector<std::string>{"earlier"});
        EXPECT_TRUE(capture.contains("WinHttpGetProxyForUrl failed for pacUrl '" + pacUrl +
                                     "', destinationUrl 'http://d.example:80', reason '" + c.reason + "'"));
    }
}

TEST(QBPac, ArgumentsCheckedBeforeAnyFetch) {
    VerbosePacLog verbose;
    QBLogCapture capture;
    QBTestHttpServer server;
    std::vector<std::string> list;
    EXPECT_FALSE(QBNet::retrievePacUrlList(list, "http://d:80", "ftp://h/p.pac", 5));
    EXPECT_TRUE(capture.contains("URL 'ftp://h/p.pac' is not in a Proxy Auto-config URL format"));
    EXPECT_FALSE(QBNet::retrievePacUrlList(list, "", server.url("/p.pac"), 5));
    EXPECT_TRUE(capture.contains("Destination URL is empty"));
    EXPECT_TRUE(QBNet::retrievePacUrlList(list, "http://d:80", server.url("/p.pac"), 0));
    EXPECT_TRUE(capture.contains("Desired no proxy URLs, so returning none"));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(QBNet::retrievePacUrlList(list, "http://d:80", server.url("/" + std::string(1100, 'x')), 5));
    EXPECT_TRUE(capture.contains("Failed to prepare Unicode URLs"));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(QBPac, RedirectAndCloseDelimitedScript) {
    QBTestHttpServer server;
    server.addReply(QBTestHttpServer::response(302, "Found", "", {"Location: /real.pac"}));
    server.addReply("HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + scriptReturning("return 'PROXY r:1';"));
    std::vector<std::string> list;
    ASSERT_TRUE(QBNet::retrievePacUrlList(list, "http://d:80", server.url("/p.pac"), 5));
    EXPECT_EQ(list, std::vector<std::string>{"r:1"});
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].rfind("GET /real.pac HTTP/1.0\r\n", 0), 0u);
}

TEST(QBPac, SilentServerIsBoundedByTheDownloadTimeout) {
    QBTestHttpServer server;
    server.addReply(QBTestHttpServer::silent(20000));
    QBNetPacSetDownloadTimeout(300 * 1000);
    VerbosePacLog verbose;
    QBLogCapture capture;
    const int64_t start = QBGetTimeUsec();
    std::vector<std::string> list;
    EXPECT_FALSE(QBNet::retrievePacUrlList(list, "http://d:80", server.url("/p.pac"), 5));
    const int64_t elapsed = QBGetTimeUsec() - start;
    QBNetPacSetDownloadTimeout(30LL * 1000 * 1000);
    EXPECT_LT(elapsed, 10 * 1000 * 1000);  // the server would hold it 20 s
    EXPECT_TRUE(capture.contains("ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT"));
}

TEST(QBPac, ConcurrentFirstQueriesAllAnswer) {
    QBNetPacSessionClose();
    PacServer server(scriptReturning("return 'PROXY ' + host + ':1';"));
    constexpr int kThreads = 6;
    std::vector<std::vector<std::string>> lists(kThreads);
    std::vector<bool> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            const std::string destination = "http://h" + std::to_string(i) + ":80";
            for (int round = 0; round < 3; ++round) {
                std::vector<std::string> list;
                results[i] = QBNet::retrievePacUrlList(list, destination, server.url("/p.pac"), 5);
                lists[i] = list;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_TRUE(results[i]) << i;
        EXPECT_EQ(lists[i], std::vector<std::string>{"h" + std::to_string(i) + ":1"}) << i;
    }
    EXPECT_TRUE(QBNetPacSessionIsOpen());
}

TEST(QBPac, LibraryStopClosesTheSession) {
    PacServer server(scriptReturning("return 'DIRECT';"));
    QBLibraryStart();
    std::vector<std::string> list;
    ASSERT_TRUE(QBNet::retrievePacUrlList(list, "http://d:80", server.url("/p.pac"), 5));
    EXPECT_TRUE(QBNetPacSessionIsOpen());
    QBLibraryStop();
    EXPECT_FALSE(QBNetPacSessionIsOpen());
    // The next query opens a new one.
    ASSERT_TRUE(QBNet::retrievePacUrlList(list, "http://d:80", server.url("/p.pac"), 5));
    EXPECT_TRUE(QBNetPacSessionIsOpen());
}

// ---- Questions answered on the PAC thread ----

// Leaves the PAC thread stopped (a download it still makes, from a host the test left silent, ends
// with it) and the wait limit and refused ports as they were.
class QBPacThreadTest : public testing::Test {
protected:
    // No evaluator of an earlier test's kept script runs.
    QBPacThreadTest() { QBNetPacSessionClose(); }
    ~QBPacThreadTest() override {
        QBNetPacSessionClose();
        QBNetPacSetWaitLimit(QBNet::PAC_DEFAULT_WAIT_LIMIT_USEC);
        QBNetPacSetRefusedPorts(QBNetRefusedPorts());
    }
};

// A script server whose answers wait until the test lets them go (bounded).
class HeldPacServer : public PacServer {
public:
    explicit HeldPacServer(const std::string& script) : PacServer(script) {
        setPieceHook([this](size_t, size_t) {
            qbtest::waitUntil([this] { return m_released.load(); }, std::chrono::seconds(20));
        });
    }
    void release() { m_released.store(true); }

private:
    std::atomic<bool> m_released{false};
};

// The asker never waits for the script host; the questions that meet while it is fetched share the
// one download and are each evaluated for their own destination; a later question uses the script
// kept from that download.
TEST_F(QBPacThreadTest, QuestionsShareTheDownloadUnderWayAndEachIsEvaluated) {
    HeldPacServer server(scriptReturning("return 'PROXY ' + host + ':1';"));
    const std::string pacUrl = server.url("/p.pac");
    const std::shared_ptr<QBPacQuery> first = QBNet::askPacUrlList("http://a.example:80", pacUrl, 5);
    ASSERT_TRUE(qbtest::waitUntil([&] { return server.requests().size() == 1; }, std::chrono::seconds(10)));
    const std::shared_ptr<QBPacQuery> second = QBNet::askPacUrlList("http://b.example:80", pacUrl, 5);
    EXPECT_FALSE(first->answered());
    EXPECT_FALSE(second->answered());
    EXPECT_FALSE(first->waitFor(50 * 1000));

    server.release();
    first->wait();
    second->wait();
    EXPECT_TRUE(first->succeeded());
    EXPECT_EQ(first->entries(), std::vector<std::string>{"a.example:1"});
    EXPECT_TRUE(second->succeeded());
    EXPECT_EQ(second->entries(), std::vector<std::string>{"b.example:1"});
    EXPECT_EQ(server.requests().size(), 1u);

    std::vector<std::string> list;
    ASSERT_TRUE(QBNet::retrievePacUrlList(list, "http://c.example:80", pacUrl, 5));
    EXPECT_EQ(list, std::vector<std::string>{"c.example:1"});
    EXPECT_EQ(server.requests().size(), 1u);
}

// A script host that accepts and never answers: each question ends at its wait limit, failed and
// logged, while the download goes on; the library stop ends that download and the thread.
TEST_F(QBPacThreadTest, ASilentScriptHostEndsEachQuestionAtItsWaitLimit) {
    QBTestHttpServer server;
    server.setHandler([](const std::string&) { return QBTestHttpServer::silent(60000); });
    QBNetPacSetWaitLimit(200 * 1000);
    VerbosePacLog verbose;
    QBLogCapture capture;
    const std::string pacUrl = server.url("/p.pac");
    for (const char* destination : {"http://a.example:80", "https://b.example:443"}) {
        SCOPED_TRACE(destination);
        const std::shared_ptr<QBPacQuery> query = QBNet::askPacUrlList(destination, pacUrl, 5);
        query->wait();
        EXPECT_TRUE(query->timedOut());
        EXPECT_FALSE(query->succeeded());
        EXPECT_TRUE(query->entries().empty());
        EXPECT_TRUE(capture.contains("No answer from PAC script URL '" + pacUrl + "' for destination URL '" +
                                     destination + "' within the wait limit; going on without a proxy script"));
    }
    std::vector<std::string> list = {"earlier"};
    EXPECT_FALSE(QBNet::retrievePacUrlList(list, "http://c.example:80", pacUrl, 5));
    EXPECT_EQ(list, std::vector<std::string>{"earlier"});
    // One download for all of them, still held by the server.
    EXPECT_EQ(server.connectionCount(), 1u);
    EXPECT_TRUE(server.serving());

    // A question still open when the thread ends is answered as failed, not at its limit.
    QBNetPacSetWaitLimit(60LL * 1000 * 1000);
    const std::shared_ptr<QBPacQuery> open = QBNet::askPacUrlList("http://d.example:80", pacUrl, 5);
    QBNetPacSessionClose();
    EXPECT_TRUE(open->answered());
    EXPECT_FALSE(open->timedOut());
    EXPECT_FALSE(open->succeeded());
    EXPECT_TRUE(qbtest::waitUntil([&] { return !server.serving(); }, std::chrono::seconds(10)));
}

// A script on a refused port of this machine (the service's own API) is never fetched, by any name
// of the machine or through a redirect: the question fails as for a script that cannot be fetched.
TEST_F(QBPacThreadTest, AScriptOnARefusedPortIsNeverFetched) {
    PacServer refused(scriptReturning("return 'PROXY p:1';"));
    const std::string port = std::to_string(refused.port());
    QBNetPacSetRefusedPorts(QBNetRefusedPorts(refused.port() - 1, 3));
    QBTestHttpServer redirecting;
    redirecting.setHandler([&](const std::string&) {
        QBTestHttpServer::Reply reply;
        reply.pieces.push_back(QBTestHttpServer::response(302, "Found", "", {"Location: " + refused.url("/moved.pac")}));
        return reply;
    });
    const std::vector<std::string> urls = {
        refused.url("/p.pac"),
        "http://localhost:" + port + "/p.pac",
        "http://127.0.0.9:" + port + "/p.pac",
        redirecting.url("/p.pac"),
    };
    for (const std::string& pacUrl : urls) {
        SCOPED_TRACE(pacUrl);
        VerbosePacLog verbose;
        QBLogCapture capture;
        std::vector<std::string> list;
        EXPECT_FALSE(QBNet::retrievePacUrlList(list, "http://d.example:80", pacUrl, 5));
        EXPECT_TRUE(list.empty());
        EXPECT_TRUE(capture.contains("of this machine are refused to the script's download."));
        EXPECT_TRUE(capture.contains("reason 'ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT'"));
    }
    EXPECT_EQ(refused.connectionCount(), 0u);
    EXPECT_EQ(redirecting.requests().size(), 1u);
}

// ---- Scripts that never return or eat memory ----

// The evaluator processes this process started that still run.
std::vector<pid_t> runningEvaluators() {
    return qbtest::runningPacEvaluators(::getpid());
}

// The first line of /proc/<pid>/<file> that begins with the prefix; "" when there is none.
std::string procLine(pid_t pid, const std::string& file, const std::string& prefix) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            return line;
        }
    }
    return "";
}

// This process's peak resident size (VmHWM), in kB.
long peakResidentKb() {
    return std::atol(procLine(::getpid(), "status", "VmHWM:").c_str() + 6);
}

// Serves whatever script it was last given, with the header lines given with it.
class ChangingPacServer : public QBTestHttpServer {
public:
    explicit ChangingPacServer(const std::string& script) : m_script(script) {
        setHandler([this](const std::string&) {
            std::lock_guard<std::mutex> guard(m_lock);
            QBTestHttpServer::Reply reply;
            reply.pieces.push_back(QBTestHttpServer::response(200, "OK", m_script, m_headers));
            return reply;
        });
    }
    void serve(const std::string& script, const std::vector<std::string>& headers = {}) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_script = script;
        m_headers = headers;
    }

private:
    std::mutex m_lock;
    std::string m_script;
    std::vector<std::string> m_headers;
};

// The one evaluator process this process runs; 0 when none or several run.
pid_t theEvaluator() {
    const std::vector<pid_t> running = runningEvaluators();
    return running.size() == 1 ? running.front() : 0;
}

// The evaluator is confined before it reads the script: a script that never returns (in
// FindProxyForURL or at its top level) costs its question the wait and its process, which is
// killed; one that eats memory ends at the process's memory bound, before its wait, and this
// process does not grow. While the evaluation runs, no library call of this process runs (the
// caller look-up never lists its descriptors). Though its headers would let it be kept, the script
// is then fetched again by the next question, which gets a fresh process: a good script served
// meanwhile answers, and its process serves the question after.
TEST_F(QBPacThreadTest, AScriptThatNeverReturnsOrEatsMemoryCostsOneQuestionItsWaitAndItsProcess) {
    struct Case {
        const char* name;
        std::string script;
        int64_t waitUsec;
        bool endsAtTheWaitLimit;
    };
    const Case cases[] = {
        {"loops in FindProxyForURL", scriptReturning("while (true) {}"), 1500 * 1000, true},
        {"loops at its top level", "while (true) {}\n" + scriptReturning("return 'PROXY never:1';"), 1500 * 1000,
         true},
        {"eats memory", scriptReturning("var s = 'xxxxxxxx'; while (true) { s = s + s; }"), 20 * 1000 * 1000,
         false},
    };
    ChangingPacServer server(scriptReturning("return 'DIRECT';"));
    const std::string pacUrl = server.url("/p.pac");
    const long peakBefore = peakResidentKb();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VerbosePacLog verbose;
        QBLogCapture capture;
        QBNetPacSetWaitLimit(c.waitUsec);
        server.serve(c.script);
        const size_t requestsBefore = server.requests().size();
        const std::shared_ptr<QBPacQuery> query = QBNet::askPacUrlList("http://d.example:80", pacUrl, 5);
        pid_t child = 0;
        if (c.endsAtTheWaitLimit) {
            ASSERT_TRUE(
                qbtest::waitUntil([&] { return (child = theEvaluator()) != 0; }, std::chrono::seconds(10)));
            // Confined before it reads the question (and so before the script runs).
            EXPECT_TRUE(qbtest::waitUntil([&] { return procLine(child, "status", "NoNewPrivs:") == "NoNewPrivs:\t1"; },
                                          std::chrono::seconds(10)));
            EXPECT_FALSE(PlatformOwnSockets::libraryCallRunning());
            EXPECT_EQ(procLine(child, "status", "CapEff:"), "CapEff:\t0000000000000000");
            EXPECT_EQ(procLine(child, "status", "CapBnd:"), "CapBnd:\t0000000000000000");
            if (::geteuid() == 0) {
                // An identity of its own (QBPacEvaluator_test shows no other account may signal it).
                const std::string uid = procLine(child, "status", "Uid:");
                const std::string id = uid.substr(uid.rfind('\t') + 1);
                EXPECT_EQ(uid, "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id);
                EXPECT_EQ(::getpwuid(static_cast<uid_t>(std::stoul(id))), nullptr) << uid;
                EXPECT_EQ(procLine(child, "status", "Groups:"), "Groups:\t ");  // none
            }
            EXPECT_NE(procLine(child, "limits", "Max address space").find(" 134217728 "), std::string::npos)
                << procLine(child, "limits", "Max address space");
        }
        query->wait();
        EXPECT_FALSE(query->succeeded());
        EXPECT_EQ(query->timedOut(), c.endsAtTheWaitLimit);
        EXPECT_EQ(server.requests().size(), requestsBefore + 1);
        EXPECT_TRUE(qbtest::waitUntil([] { return runningEvaluators().empty(); }, std::chrono::seconds(10)));
        if (c.endsAtTheWaitLimit) {
            EXPECT_TRUE(qbtest::waitUntil(
                [&] { return capture.contains("ended at the wait limit; its process was killed"); },
                std::chrono::seconds(10)));
        } else {
            EXPECT_TRUE(capture.contains("reason 'ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT'"));
        }

        // The script's host serves a good script again: the next question fetches it and a fresh
        // process answers; that process, and the script kept, serve the question after.
        server.serve(scriptReturning("return 'PROXY good:1';"));
        std::vector<std::string> list;
        EXPECT_TRUE(QBNet::retrievePacUrlList(list, "http://d.example:80", pacUrl, 5));
        EXPECT_EQ(list, std::vector<std::string>{"good:1"});
        EXPECT_EQ(server.requests().size(), requestsBefore + 2);
        const pid_t fresh = theEvaluator();
        EXPECT_NE(fresh, 0);
        EXPECT_NE(fresh, child);
        list.clear();
        EXPECT_TRUE(QBNet::retrievePacUrlList(list, "http://e.example:80", pacUrl, 5));
        EXPECT_EQ(list, std::vector<std::string>{"good:1"});
        EXPECT_EQ(server.requests().size(), requestsBefore + 2);
        EXPECT_EQ(theEvaluator(), fresh);

        // A change of the settings, so that the next case's script is fetched.
        QBNetPacForgetScripts();
        EXPECT_TRUE(qbtest::waitUntil([] { return runningEvaluators().empty(); }, std::chrono::seconds(10)));
    }
    EXPECT_LT(peakResidentKb() - peakBefore, 32 * 1024);
}

// A script is kept for its URL as long as its headers allow (QBPacKeepTime; the clock driven
// here), and the one process that evaluates it serves every question meanwhile; a script fetched
// again unchanged keeps that process, a changed one gets a fresh process.
TEST_F(QBPacThreadTest, AScriptIsKeptAsItsHeadersAllowAndOneProcessServesIt) {
    struct Case {
        const char* name;
        std::vector<std::string> headers;
        int64_t laterSeconds;  // the clock moved on this much before the second question
        bool fetchedAgain;
    };
    const Case cases[] = {
        {"no caching headers", {}, 14 * 60, false},
        {"no caching headers, past the bound", {}, 15 * 60 + 1, true},
        {"max-age", {"Cache-Control: max-age=60"}, 59, false},
        {"max-age passed", {"Cache-Control: max-age=60"}, 61, true},
        {"max-age past the bound", {"Cache-Control: public, max-age=86400"}, 15 * 60 + 1, true},
        {"no-store", {"Cache-Control: no-store"}, 0, true},
        {"Expires passed", {"Expires: Thu, 01 Jan 1970 00:00:00 GMT"}, 0, true},
    };
    QBTimeTestClock clock(QBGetTimeUsec());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChangingPacServer server(scriptReturning("return 'PROXY ' + host + ':1';"));
        server.serve(scriptReturning("return 'PROXY ' + host + ':1';"), c.headers);
        const std::string pacUrl = server.url("/p.pac");
        std::vector<std::string> list;
        ASSERT_TRUE(QBNet::retrievePacUrlList(list, "http://a.example:80", pacUrl, 5));
        const pid_t evaluator = theEvaluator();
        EXPECT_NE(evaluator, 0);
        clock.advanceSeconds(c.laterSeconds);
        ASSERT_TRUE(QBNet::retrievePacUrlList(list, "http://b.example:80", pacUrl, 5));
        EXPECT_EQ(list, (std::vector<std::string>{"a.example:1", "b.example:1"}));
        EXPECT_EQ(server.requests().size(), c.fetchedAgain ? 2u : 1u);
        EXPECT_EQ(theEvaluator(), evaluator);

        // The script changes at its host: once fetched, a fresh process evaluates it.
        server.serve(scriptReturning("return 'PROXY changed:1';"), c.headers);
        clock.advanceSeconds(QBPacKeepTime::MAX_SECONDS);
        list.clear();
        ASSERT_TRUE(QBNet::retrievePacUrlList(list, "http://c.example:80", pacUrl, 5));
        EXPECT_EQ(list, std::vector<std::string>{"changed:1"});
        EXPECT_NE(theEvaluator(), evaluator);
        EXPECT_NE(theEvaluator(), 0);
        QBNetPacSessionClose();
    }
}

// A change of the settings: no question put after it uses the script kept before (even one put at
// once, while the thread may not have dropped it yet), and the kept script's process ends.
TEST_F(QBPacThreadTest, ASettingsChangeForgetsTheKeptScripts) {
    ChangingPacServer server(scriptReturning("return 'PROXY before:1';"));
    const std::string pacUrl = server.url("/p.pac");
    std::vector<std::string> list;
    ASSERT_TRUE(QBNet::retrievePacUrlList(list, "http://d.example:80", pacUrl, 5));
    const pid_t evaluator = theEvaluator();
    ASSERT_NE(evaluator, 0);
    server.serve(scriptReturning("return 'PROXY after:1';"));
    QBNetPacForgetScripts();
    list.clear();
    ASSERT_TRUE(QBNet::retrievePacUrlList(list, "http://d.example:80", pacUrl, 5));
    EXPECT_EQ(list, std::vector<std::string>{"after:1"});
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_NE(::kill(evaluator, 0), 0);
    EXPECT_NE(theEvaluator(), evaluator);
}

// The library stop ends an evaluation under way and the processes of the kept scripts: each is
// killed and reaped before the stop returns, and the question under way is answered as failed.
TEST_F(QBPacThreadTest, TheStopEndsAnEvaluationUnderWay) {
    PacServer kept(scriptReturning("return 'DIRECT';"));
    std::vector<std::string> list;
    ASSERT_TRUE(QBNet::retrievePacUrlList(list, "http://d.example:80", kept.url("/p.pac"), 5));
    PacServer server(scriptReturning("while (true) {}"));
    QBNetPacSetWaitLimit(60LL * 1000 * 1000);
    const std::shared_ptr<QBPacQuery> query = QBNet::askPacUrlList("http://d.example:80", server.url("/p.pac"), 5);
    ASSERT_TRUE(qbtest::waitUntil([] { return runningEvaluators().size() == 2; }, std::chrono::seconds(10)));
    QBNetPacSessionClose();
    EXPECT_TRUE(runningEvaluators().empty());
    EXPECT_TRUE(query->answered());
    EXPECT_FALSE(query->timedOut());
    EXPECT_FALSE(query->succeeded());
}

// A script of up to 1 MiB is evaluated; a longer one is not, as one that cannot be fetched.
TEST(QBPac, ScriptsAreBoundedToOneMebibyte) {
    const std::string body = scriptReturning("return 'PROXY big:1';") + "//";
    for (const size_t size : {QBPacWire::MAX_SCRIPT_BYTES, QBPacWire::MAX_SCRIPT_BYTES + 1}) {
        SCOPED_TRACE(size);
        VerbosePacLog verbose;
        QBLogCapture capture;
        PacServer server(body + std::string(size - body.size() - 1, 'x') + "\n");
        std::vector<std::string> list;
        const bool fits = size <= QBPacWire::MAX_SCRIPT_BYTES;
        EXPECT_EQ(QBNet::retrievePacUrlList(list, "http://d.example:80", server.url("/p.pac"), 5), fits);
        EXPECT_EQ(list, fits ? std::vector<std::string>{"big:1"} : std::vector<std::string>{});
        EXPECT_EQ(capture.contains("reason 'ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT'"), !fits);
    }
}

// An evaluator that may not be run (here: none at its path) is said once, in one ERROR line that
// names it and why, when it is first looked at (at the service's start, or by the first question
// when nothing looked before); each question then fails without a line of its own, and no script
// is fetched that nothing could evaluate. Once it was looked at, a question is answered at once.
TEST(QBPac, AnEvaluatorThatMayNotRunIsOneErrorNotALinePerQuestionAndNoFetch) {
    for (const bool openedAtStart : {true, false}) {
        SCOPED_TRACE(openedAtStart ? "opened at the start" : "looked at by the first question");
        PacServer server(scriptReturning("return 'PROXY p:1';"));
        VerbosePacLog verbose;
        QBLogCapture capture;
        QBNetPacSetEvaluatorProgram("/nonexistent/marrowgate_pac");
        if (openedAtStart) {
            EXPECT_FALSE(QBNetPacOpenEvaluator());
        }
        for (int question = 0; question < 3; ++question) {
            std::vector<std::string> list;
            EXPECT_FALSE(QBNet::retrievePacUrlList(list, "http://d.example:80", server.url("/p.pac"), 5));
            EXPECT_TRUE(list.empty());
        }
        const std::shared_ptr<QBPacQuery> query =
            QBNet::askPacUrlList("http://e.example:80", server.url("/p.pac"), 5);
        EXPECT_TRUE(query->answered());
        EXPECT_FALSE(query->succeeded());
        qbtest::usePacEvaluator();
        EXPECT_EQ(server.requests().size(), 0u);
        const std::string error =
            "The proxy script evaluator '/nonexistent/marrowgate_pac' is not run: it does not exist. "
            "Proxy scripts are not evaluated; connections go on without them.";
        EXPECT_EQ(capture.count(error), 1u);
        size_t errorsAndWarnings = 0;
        for (const QBLogCapture::Line& line : capture.lines()) {
            errorsAndWarnings += line.severity >= QBLogSeverityId::WARN ? 1 : 0;
        }
        EXPECT_EQ(errorsAndWarnings, 1u);
        EXPECT_FALSE(capture.contains("WinHttpGetProxyForUrl failed"));
    }
}

// The evaluator's answer frame: what it encodes reads back; anything else is no answer.
TEST(QBPac, AnswerFramesTable) {
    const std::string good = QBPacWire::encodeAnswer({QBPacWire::Outcome::ANSWERED, "PROXY a:1", "warning"});
    QBPacWire::Answer answer;
    ASSERT_TRUE(QBPacWire::decodeAnswer(good, answer));
    EXPECT_EQ(answer.outcome, QBPacWire::Outcome::ANSWERED);
    EXPECT_EQ(answer.text, "PROXY a:1");
    EXPECT_EQ(answer.messages, "warning");

    std::string otherOutcome = good;
    otherOutcome[QBPacWire::HEAD_BYTES] = 'Z';
    std::string tooLong = QBPacWire::encodeAnswer({QBPacWire::Outcome::ANSWERED, "", ""});
    tooLong.replace(QBPacWire::HEAD_BYTES + 1, 4,
                    std::string("\x00\x01\x00\x00", 4));  // 65536 > the text's bound
    std::string lengthShort = good;
    lengthShort[QBPacWire::HEAD_BYTES - 1] = static_cast<char>(lengthShort[QBPacWire::HEAD_BYTES - 1] - 1);
    const struct {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() - 1)},
        {"trailing byte", good + "x"},
        {"frame length one short", lengthShort},
        {"a later version", "QBPAC4\n" + good.substr(7)},
        {"the version before", "QBPAC2\n" + good.substr(7)},
        {"the first version", "QBPAC1\nA" + good.substr(QBPacWire::HEAD_BYTES + 1)},
        {"unknown outcome", otherOutcome},
        {"text length past its bound", tooLong + std::string(65536, 'a')},
    };
    for (const auto& c : bad) {
        QBPacWire::Answer untouched{QBPacWire::Outcome::BAD_SCRIPT, "kept", ""};
        EXPECT_FALSE(QBPacWire::decodeAnswer(c.bytes, untouched)) << c.name;
        EXPECT_EQ(untouched.text, "kept") << c.name;
    }
}

// The question frame: a question with the script's text and one that names it by its digest
// alone read back; a frame that breaks the rules of either is no question, and none is encoded.
TEST(QBPac, QuestionFramesTable) {
    const std::string script = scriptReturning("return 'DIRECT';");
    const std::string digest = QBPacEvaluator::digestOf(script);
    ASSERT_EQ(digest.size(), QBPacWire::DIGEST_BYTES);
    for (const bool byDigest : {false, true}) {
        const QBPacWire::Question question{byDigest ? "" : script, "http://d:80/f", "d", 3, digest, byDigest};
        std::string frame;
        ASSERT_TRUE(QBPacWire::encodeQuestion(question, frame));
        QBPacWire::Question read;
        ASSERT_TRUE(QBPacWire::decodeQuestion(frame, read)) << byDigest;
        EXPECT_EQ(read.script, question.script);
        EXPECT_EQ(read.url, question.url);
        EXPECT_EQ(read.host, question.host);
        EXPECT_EQ(read.cpuSeconds, 3u);
        EXPECT_EQ(read.scriptDigest, digest);
        EXPECT_EQ(read.byDigest, byDigest);
    }

    std::string withText;
    ASSERT_TRUE(QBPacWire::encodeQuestion({script, "http://d:80/f", "d", 3, digest}, withText));
    // The byte after the CPU seconds and the digest says whether the text comes.
    const size_t kindAt = QBPacWire::HEAD_BYTES + 4 + QBPacWire::DIGEST_BYTES;
    ASSERT_EQ(withText[kindAt], 'S');
    std::string textByDigest = withText;
    textByDigest[kindAt] = 'D';
    std::string unknownKind = withText;
    unknownKind[kindAt] = 'X';
    const struct {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"a text with a question by digest", textByDigest},
        {"neither text nor digest alone", unknownKind},
        {"cut within the digest", withText.substr(0, QBPacWire::HEAD_BYTES + 4 + 16)},
        {"trailing byte", withText + "x"},
    };
    for (const auto& c : bad) {
        QBPacWire::Question untouched{"kept", "", "", 1};
        EXPECT_FALSE(QBPacWire::decodeQuestion(c.bytes, untouched)) << c.name;
        EXPECT_EQ(untouched.script, "kept") << c.name;
    }
    const struct {
        const char* name;
        QBPacWire::Question question;
    } refused[] = {
        {"no digest", {script, "http://d:80/f", "d", 3}},
        {"a digest one byte short", {script, "http://d:80/f", "d", 3, digest.substr(1)}},
        {"a text with a question by digest", {script, "http://d:80/f", "d", 3, digest, true}},
        {"a script past its bound",
         {std::string(QBPacWire::MAX_SCRIPT_BYTES + 1, ' '), "http://d:80/f", "d", 3, digest}},
    };
    for (const auto& c : refused) {
        std::string frame = "unchanged";
        EXPECT_FALSE(QBPacWire::encodeQuestion(c.question, frame)) << c.name;
        EXPECT_EQ(frame, "unchanged") << c.name;
    }
}

// What the front of the bytes received so far says, as they come: a frame of this version is
// known by its length once its head is whole (never taken for no frame before), another version
// by its number as soon as that ends, anything else as soon as it differs.
TEST(QBPac, FrameHeadsTable) {
    std::string question;
    const std::string script = scriptReturning("return 'DIRECT';");
    ASSERT_TRUE(QBPacWire::encodeQuestion({script, "http://d:80", "d", 7, QBPacEvaluator::digestOf(script)},
                                          question));
    for (size_t size = 0; size < question.size(); ++size) {
        unsigned version = 0;
        size_t frameBytes = 0;
        EXPECT_EQ(QBPacWire::readHead(question.substr(0, size), QBPacWire::MAX_QUESTION_FRAME_BYTES, version,
                                      frameBytes),
                  size < QBPacWire::HEAD_BYTES ? QBPacWire::Head::MORE : QBPacWire::Head::FRAME)
            << size;
        if (size >= QBPacWire::HEAD_BYTES) {
            EXPECT_EQ(frameBytes, question.size());
        }
    }
    using namespace std::string_literals;
    const struct {
        std::string bytes;
        QBPacWire::Head head;
        unsigned version;
    } cases[] = {
        {"QBPAC4\n"s, QBPacWire::Head::OTHER_VERSION, 4},
        {"QBPAC2\n\0\0\0\1I"s, QBPacWire::Head::OTHER_VERSION, 2},
        {"QBPAC1\nA\0\0\0\6DIRECT"s, QBPacWire::Head::OTHER_VERSION, 1},
        {"QBPAC12\n\0\0\0\1I"s, QBPacWire::Head::OTHER_VERSION, 12},
        {"QBPAC12"s, QBPacWire::Head::MORE, 0},
        {"QBPAC03\n"s, QBPacWire::Head::NOT_A_FRAME, 0},
        {"QBPAC\n"s, QBPacWire::Head::NOT_A_FRAME, 0},
        {"QBPAC12345\n"s, QBPacWire::Head::NOT_A_FRAME, 0},
        {"QBPAC3x"s, QBPacWire::Head::NOT_A_FRAME, 0},
        {"PROXY a:1"s, QBPacWire::Head::NOT_A_FRAME, 0},
        {"QBPAC3\n\x7f\0\0\0"s, QBPacWire::Head::NOT_A_FRAME, 0},  // longer than any question
    };
    for (const auto& c : cases) {
        unsigned version = 0;
        size_t frameBytes = 0;
        EXPECT_EQ(QBPacWire::readHead(c.bytes, QBPacWire::MAX_QUESTION_FRAME_BYTES, version, frameBytes),
                  c.head)
            << c.bytes;
        EXPECT_EQ(version, c.version) << c.bytes;
    }
}

// How long a fetched script may be kept, by its response's headers.
TEST(QBPac, KeepTimeTable) {
    const int64_t now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        int64_t seconds;
    };
    const Case cases[] = {
        {"none", {}, QBPacKeepTime::DEFAULT_SECONDS},
        {"other directives", {{"Cache-Control", "public, must-revalidate"}}, QBPacKeepTime::DEFAULT_SECONDS},
        {"no-store", {{"Cache-Control", "no-store"}}, 0},
        {"no-cache among others, any case", {{"Cache-Control", "public, No-Cache, max-age=600"}}, 0},
        {"no-store on a later line", {{"Cache-Control", "max-age=600"}, {"Cache-Control", "no-store"}}, 0},
        {"max-age", {{"Cache-Control", "max-age=600"}}, 600},
        {"max-age quoted, any case", {{"Cache-Control", "public, Max-Age=\"600\""}}, 600},
        {"max-age less its age", {{"Cache-Control", "max-age=600"}, {"Age", "100"}}, 500},
        {"older than its max-age", {{"Cache-Control", "max-age=600"}, {"Age", "700"}}, 0},
        {"max-age past the bound",
         {{"Cache-Control", "max-age=99999999999999999999"}},
         QBPacKeepTime::MAX_SECONDS},
        {"max-age that is no number", {{"Cache-Control", "max-age=soon"}}, 0},
        {"the smaller of two max-ages", {{"Cache-Control", "max-age=600, max-age=60"}}, 60},
        {"max-age before Expires",
         {{"Cache-Control", "max-age=60"}, {"Expires", "Tue, 14 Nov 2023 23:13:20 GMT"}},
         60},
        {"Expires from Date",
         {{"Date", "Tue, 14 Nov 2023 20:00:00 GMT"}, {"Expires", "Tue, 14 Nov 2023 20:02:00 GMT"}},
         120},
        {"Expires from now", {{"Expires", "Tue, 14 Nov 2023 22:15:20 GMT"}}, 120},
        {"Expires passed", {{"Expires", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 0},
        {"Expires 0", {{"Expires", "0"}}, 0},
        {"Expires that is no date", {{"Expires", "tomorrow"}}, 0},
        {"Expires past the bound",
         {{"Expires", "Wed, 15 Nov 2023 22:13:20 GMT"}},
         QBPacKeepTime::MAX_SECONDS},
    };
    for (const Case& c : cases) {
        QBData head("HTTP/1.1 200 OK");
        for (const auto& [name, value] : c.headers) {
            head.addValue(name, value);
        }
        EXPECT_EQ(QBPacKeepTime::seconds(head, now), c.seconds) << c.name;
    }
}

// The evaluator program as the service starts it, but by a shell (its parent, whose pid it is
// given), with the input given: its answers' texts, in order, and the rest of its output (its exit
// status).
struct EvaluatorProgramRun {
    std::vector<std::string> answers;
    std::string rest;
};

EvaluatorProgramRun runEvaluatorProgram(const std::string& input) {
    EvaluatorProgramRun run;
    QBPacEvaluator::Program program;
    std::string error;
    EXPECT_TRUE(qbtest::openPacEvaluator(program, error)) << error;
    const std::string options = " --memory-bytes=134217728 --cpu-seconds=5 --service-pid=$$ --user-id=" +
                                std::to_string(program.userId) +
                                " --group-id=" + std::to_string(program.groupId);
    QBTestTempDir dir;
    dir.write("input", input);
    const std::string out = qbtest::commandOutput("'" + qbtest::pacEvaluatorProgram() + "'" + options +
                                                  " <'" + dir.path() + "/input'; printf '%s' \"$?\"");
    std::string_view rest = out;
    for (;;) {
        unsigned version = 0;
        size_t frameBytes = 0;
        QBPacWire::Answer answer;
        if (QBPacWire::readHead(rest, QBPacWire::MAX_ANSWER_FRAME_BYTES, version, frameBytes) !=
                QBPacWire::Head::FRAME ||
            frameBytes > rest.size() || !QBPacWire::decodeAnswer(rest.substr(0, frameBytes), answer)) {
            break;
        }
        run.answers.push_back(answer.text);
        rest.remove_prefix(frameBytes);
    }
    run.rest = rest;
    return run;
}

// A question frame of the script (its text, or its digest alone) for the host.
std::string questionFrame(const std::string& script, const std::string& host, bool byDigest,
                          const std::string& digest = "") {
    QBPacWire::Question question{byDigest ? "" : script,
                                 "http://" + host + ":80",
                                 host,
                                 5,
                                 digest.empty() ? QBPacEvaluator::digestOf(script) : digest,
                                 byDigest};
    std::string frame;
    EXPECT_TRUE(QBPacWire::encodeQuestion(question, frame));
    return frame;
}

// The evaluator program refuses a question of a wire version it does not speak, in its own
// version, and answers one question after another of its own.
TEST(QBPac, TheEvaluatorProgramRefusesAnotherWireVersion) {
    const std::string script = scriptReturning("return 'PROXY ' + host + ':1';");
    const std::string question = questionFrame(script, "a", false);
    const std::string second = questionFrame(script, "b", true);
    const std::string firstVersion = "QBPAC1\n" + question.substr(QBPacWire::HEAD_BYTES + 4);
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> answers;  // the texts, in order
        const char* status;
    };
    const Case cases[] = {
        {"two questions", question + second, {"PROXY a:1", "PROXY b:1"}, "0"},
        {"a later version",
         "QBPAC4\n" + question.substr(7),
         {"a question of wire version 4; this evaluator speaks version 3"},
         "2"},
        {"the version before",
         "QBPAC2\n" + question.substr(7),
         {"a question of wire version 2; this evaluator speaks version 3"},
         "2"},
        {"the first version",
         firstVersion,
         {"a question of wire version 1; this evaluator speaks version 3"},
         "2"},
        {"a question, then another version",
         question + "QBPAC4\n",
         {"PROXY a:1", "a question of wire version 4; this evaluator speaks version 3"},
         "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EvaluatorProgramRun run = runEvaluatorProgram(c.input);
        EXPECT_EQ(run.answers, c.answers);
        EXPECT_EQ(run.rest, c.status);
    }
}

// The program is given its script once, with the digest that names it, and evaluates later
// questions that name that script by its digest (or bring the same text again); a question that
// names another script, or a first one that names a script it was not given, is answered INTERNAL
// and not evaluated.
TEST(QBPac, TheEvaluatorProgramAnswersOnlyForTheScriptItWasGiven) {
    const std::string script = scriptReturning("return 'PROXY ' + host + ':1';");
    const std::string other = scriptReturning("return 'PROXY other:2';");
    const std::string another = "a question about another script than the one this evaluator serves";
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> answers;
        const char* status;
    };
    const Case cases[] = {
        {"the text, then its digest, then the text again",
         questionFrame(script, "a", false) + questionFrame(script, "b", true) +
             questionFrame(script, "c", false),
         {"PROXY a:1", "PROXY b:1", "PROXY c:1"},
         "0"},
        {"then another script's digest",
         questionFrame(script, "a", false) + questionFrame(other, "b", true),
         {"PROXY a:1", another},
         "1"},
        {"then another script's text",
         questionFrame(script, "a", false) + questionFrame(other, "b", false),
         {"PROXY a:1", another},
         "1"},
        {"then another text with the script's digest",
         questionFrame(script, "a", false) +
             questionFrame(other, "b", false, QBPacEvaluator::digestOf(script)),
         {"PROXY a:1", another},
         "1"},
        {"a digest alone first",
         questionFrame(script, "a", true),
         {"a question that names its script by digest alone, and no script was given"},
         "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EvaluatorProgramRun run = runEvaluatorProgram(c.input);
        EXPECT_EQ(run.answers, c.answers);
        EXPECT_EQ(run.rest, c.status);
    }
}

// An evaluator that answers in another wire version (or with no answer frame) fails each question,
// and the log says what it speaks; the script is not fetched again for that (its next question
// gets a fresh process of the same program). The stand-ins are checked as the service checks its
// evaluator: their folder is root's and written by no other account.
TEST_F(QBPacThreadTest, AnEvaluatorOfAnotherWireVersionIsSaidOnceAndNotRunAgain) {
    // A program of another wire version can answer no question: it is said once, as an ERROR, and
    // no process of it is started again (the second question fails at once, without a line). A
    // program that answers no frame at all is a failure of that one process.
    struct Case {
        const char* name;  // the stand-in's, which says what it answers
        const char* detail;
        bool otherVersion;
    };
    const Case cases[] = {
        {"speaks-4", "it speaks wire version 4, this service version 3", true},
        {"speaks-2", "it speaks wire version 2, this service version 3", true},
        {"speaks-1", "it speaks wire version 1, this service version 3", true},
        {"no-frame", "an answer that is no answer frame", false},
    };
    QBTestTempDir dir;
    PacServer server(scriptReturning("return 'PROXY p:1';"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = dir.path() + "/evaluator-" + c.name;
        std::filesystem::copy_file(qbtest::fakePacEvaluatorProgram(), program);
        VerbosePacLog verbose;
        QBLogCapture capture;
        QBNetPacSetEvaluatorProgram(program);
        ASSERT_TRUE(QBNetPacOpenEvaluator()) << pacLogText(capture);
        const size_t fetchesBefore = server.requests().size();
        for (const char* destination : {"http://d.example:80", "http://e.example:80"}) {
            std::vector<std::string> list;
            EXPECT_FALSE(QBNet::retrievePacUrlList(list, destination, server.url("/p.pac"), 5));
            EXPECT_TRUE(list.empty());
        }
        const std::string checked = std::filesystem::canonical(program).string();
        if (c.otherVersion) {
            EXPECT_EQ(capture.count("The proxy script evaluator '" + checked + "' is not run: " + c.detail +
                                    ". Proxy scripts are not evaluated; connections go on without them."),
                      1u)
                << pacLogText(capture);
            EXPECT_EQ(capture.count("PAC script evaluator '" + checked + "' failed"), 0u);
            EXPECT_EQ(capture.count("reason 'Error #12004'"), 1u);
            EXPECT_FALSE(QBNetPacOpenEvaluator()) << "a program of another version is not run again";
        } else {
            EXPECT_EQ(capture.count("PAC script evaluator '" + checked + "' failed: " + c.detail), 2u)
                << pacLogText(capture);
            EXPECT_EQ(capture.count("reason 'Error #12004'"), 2u);
        }
        EXPECT_EQ(server.requests().size(), fetchesBefore + 1);
    }
    qbtest::usePacEvaluator();
}

// The evaluator's identity was chosen once, at the start, and a look-up that failed counted as an
// account's: with the account directory out of reach then, all 4,096 candidates were looked up
// and proxy scripts stayed off until the next start. Now the start looks up no account; the
// first question that needs a process chooses the identity on the thread "QBPac", one look-up per
// try while the directory fails, one ERROR line per try; the questions of the following minute
// fail at once, without a fetch; the first question after it tries again, and once the
// directory answers scripts are evaluated without a restart. The minute runs from the refusal: a
// directory that fails only after a minute's time-out was asked again by the very next question,
// its minute counted from the start of the look-up.
TEST_F(QBPacThreadTest, AnIdentityRefusedWhileTheAccountDirectoryFailsIsChosenAgainAMinuteLater) {
    struct RestoredIdentity {
        ~RestoredIdentity() { QBNetPacSetSpareIdentity(PlatformSpareIdentity()); }
    } restored;
    struct Directory {
        const char* name;
        int64_t failsAfterSeconds;  // a failing look-up's time (its time-out)
    };
    for (const Directory directory : {Directory{"failing at once", 0}, Directory{"timing out", 61}}) {
        SCOPED_TRACE(directory.name);
        QBTimeTestClock clock(QBGetTimeUsec());
        std::atomic<bool> failing{true};
        std::atomic<int> lookUps{0};
        const auto lookUp = [&](unsigned id, bool& taken, int (*answer)(unsigned, bool&)) {
            ++lookUps;
            if (!failing.load()) {
                return answer(id, taken);
            }
            clock.advanceSeconds(directory.failsAfterSeconds);
            return EIO;
        };
        PlatformSpareIdentity::Places places;
        places.user = [&](unsigned id, bool& taken) {
            return lookUp(id, taken, PlatformSpareIdentity::lookUpUser);
        };
        places.group = [&](unsigned id, bool& taken) {
            return lookUp(id, taken, PlatformSpareIdentity::lookUpGroup);
        };
        PacServer server(scriptReturning("return 'PROXY p:1';"));
        VerbosePacLog verbose;
        QBLogCapture capture;
        qbtest::usePacEvaluator();
        QBNetPacSetSpareIdentity(PlatformSpareIdentity(places));
        ASSERT_TRUE(QBNetPacOpenEvaluator()) << pacLogText(capture);
        EXPECT_EQ(lookUps.load(), 0) << "the start looks up no account";

        const auto ask = [&server] {
            std::vector<std::string> list;
            return QBNet::retrievePacUrlList(list, "http://d.example:80", server.url("/p.pac"), 5)
                       ? list
                       : std::vector<std::string>{};
        };
        const std::string refusal =
            "' is not run: no user id of its own (the account database did not answer for user id ";
        const std::string chosen = "Proxy scripts are evaluated by '" +
                                   std::filesystem::canonical(qbtest::pacEvaluatorProgram()).string() +
                                   "' as user and group ";
        struct Step {
            const char* name;
            int64_t laterSeconds;  // from the end of the step before
            bool directoryAnswers;
            bool answered;
            int lookUps;      // in all, so far (-1: more than the refused tries')
            size_t refusals;  // ERROR lines so far
        };
        const Step steps[] = {
            {"the first question tries", 0, false, false, 1, 1},
            {"right after the refusal", 0, false, false, 1, 1},
            {"half a minute later", 30, false, false, 1, 1},
            {"a minute after the try", 30, false, false, 2, 2},
            {"the directory answers, within the minute", 1, true, false, 2, 2},
            {"a minute after the second try", 59, true, true, -1, 2},
            {"the next question uses the identity chosen", 0, true, true, -1, 2},
        };
        int lookUpsWhenChosen = 0;
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            clock.advanceSeconds(step.laterSeconds);
            failing.store(!step.directoryAnswers);
            EXPECT_EQ(ask(), step.answered ? std::vector<std::string>{"p:1"} : std::vector<std::string>{})
                << pacLogText(capture);
            if (step.lookUps >= 0) {
                EXPECT_EQ(lookUps.load(), step.lookUps);
            } else if (lookUpsWhenChosen == 0) {
                lookUpsWhenChosen = lookUps.load();
                EXPECT_GT(lookUpsWhenChosen, 2);
            } else {
                EXPECT_EQ(lookUps.load(), lookUpsWhenChosen) << "chosen once";
            }
            EXPECT_EQ(capture.count(refusal), step.refusals) << pacLogText(capture);
            EXPECT_EQ(capture.count(chosen), step.answered ? 1u : 0u) << pacLogText(capture);
            // No script is fetched that nothing could evaluate.
            EXPECT_EQ(server.requests().size(), step.answered ? 1u : 0u);
        }
    }
}

// A process that serves many questions is never killed by their sum: it bounds each question's CPU
// time to what it used and that question's seconds (not to its whole bound), and the evaluator
// starts a fresh process before the questions so far and the next could reach the process's bound.
TEST(QBPac, AProcessIsReplacedBeforeItsQuestionsReachItsCpuBound) {
    const std::atomic<bool> stopping{false};
    const QBPacWire::Question question{scriptReturning("return 'DIRECT';"), "http://d:80", "d", 1};
    struct Case {
        int64_t sessionCpuSeconds;
        bool sameProcess;
    };
    for (const Case c : {Case{60, true}, Case{1, false}}) {
        SCOPED_TRACE(c.sessionCpuSeconds);
        QBPacEvaluator::Program program;
        std::string error;
        ASSERT_TRUE(qbtest::openPacEvaluator(program, error)) << error;
        QBPacEvaluator evaluator(program, c.sessionCpuSeconds);
        ASSERT_EQ(evaluator.evaluate(question, 500 * 1000, stopping).status,
                  QBPacEvaluator::Status::ANSWERED);
        const pid_t first = evaluator.pid();
        ASSERT_NE(first, 0);
        // "Max cpu time  <soft> <hard> seconds": the question's 2 seconds beyond what it used; the
        // process's bound is those 2, the session's and 1.
        std::istringstream limits(
            procLine(first, "limits", "Max cpu time").substr(std::strlen("Max cpu time")));
        int64_t soft = 0;
        int64_t hard = 0;
        limits >> soft >> hard;
        EXPECT_GE(soft, 3);
        EXPECT_LE(soft, 4);
        EXPECT_EQ(hard, 2 + c.sessionCpuSeconds + 1);
        ASSERT_EQ(evaluator.evaluate(question, 500 * 1000, stopping).status,
                  QBPacEvaluator::Status::ANSWERED);
        EXPECT_EQ(evaluator.pid() == first, c.sameProcess);
        EXPECT_EQ(::kill(first, 0) == 0, c.sameProcess);
    }
}

}  // namespace
