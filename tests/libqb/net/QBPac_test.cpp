#include "QBPac.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PlatformOwnSockets.h"
#include "QBLibrary.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetRefusedPorts.h"
#include "QBNetTestPeers.h"
#include "QBPacEvaluator.h"
#include "QBPacQuery.h"
#include "QBPacWire.h"
#include "QBTestHttpServer.h"
#include "QBTestPacEvaluator.h"
#include "QBTestProgram.h"
#include "QBTimeClock.h"

namespace {

[[maybe_unused]] const bool kPacTestsEvaluateScripts = qbtest::usePacEvaluator();

class VerbosePacLog {
public:
    VerbosePacLog() { QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_NET,*"); }
    ~VerbosePacLog() { QBLog::channelConfig().setFilterFromString(""); }
};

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
// one download and are each evaluated for their own destination; a later question fetches it again.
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
    EXPECT_EQ(server.requests().size(), 2u);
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

// Serves whatever script it was last given.
class ChangingPacServer : public QBTestHttpServer {
public:
    explicit ChangingPacServer(const std::string& script) : m_script(script) {
        setHandler([this](const std::string&) {
            std::lock_guard<std::mutex> guard(m_lock);
            return scriptReply(m_script);
        });
    }
    void serve(const std::string& script) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_script = script;
    }

private:
    std::mutex m_lock;
    std::string m_script;
};

// Each question gets a process of its own, confined before it reads the script: a script that
// never returns (in FindProxyForURL or at its top level) costs its question the wait and its
// process, which is killed; one that eats memory ends at the process's memory bound, before its
// wait, and this process does not grow. While the evaluation runs, no library call of this process
// runs (the caller look-up never lists its descriptors). The next question fetches the script again
// and gets a fresh evaluation: a good script then answers.
TEST_F(QBPacThreadTest, AScriptThatNeverReturnsOrEatsMemoryCostsOneQuestionItsWait) {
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
        if (c.endsAtTheWaitLimit) {
            ASSERT_TRUE(qbtest::waitUntil([] { return !runningEvaluators().empty(); }, std::chrono::seconds(10)));
            const pid_t child = runningEvaluators().front();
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

        // The script's host serves a good script again: the next question fetches and uses it.
        server.serve(scriptReturning("return 'PROXY good:1';"));
        std::vector<std::string> list;
        EXPECT_TRUE(QBNet::retrievePacUrlList(list, "http://d.example:80", pacUrl, 5));
        EXPECT_EQ(list, std::vector<std::string>{"good:1"});
    }
    EXPECT_LT(peakResidentKb() - peakBefore, 32 * 1024);
}

// The library stop ends an evaluation under way: its process is killed and reaped before the stop
// returns, and its question is answered as failed.
TEST_F(QBPacThreadTest, TheStopEndsAnEvaluationUnderWay) {
    PacServer server(scriptReturning("while (true) {}"));
    QBNetPacSetWaitLimit(60LL * 1000 * 1000);
    const std::shared_ptr<QBPacQuery> query = QBNet::askPacUrlList("http://d.example:80", server.url("/p.pac"), 5);
    ASSERT_TRUE(qbtest::waitUntil([] { return !runningEvaluators().empty(); }, std::chrono::seconds(10)));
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
// names it and why, when it is first looked at; each question then fails without a line of its own.
TEST(QBPac, AnEvaluatorThatMayNotRunIsOneErrorNotALinePerQuestion) {
    PacServer server(scriptReturning("return 'PROXY p:1';"));
    VerbosePacLog verbose;
    QBLogCapture capture;
    QBNetPacSetEvaluatorProgram("/nonexistent/marrowgate_pac");
    EXPECT_FALSE(QBNetPacOpenEvaluator());
    for (int question = 0; question < 3; ++question) {
        std::vector<std::string> list;
        EXPECT_FALSE(QBNet::retrievePacUrlList(list, "http://d.example:80", server.url("/p.pac"), 5));
        EXPECT_TRUE(list.empty());
    }
    qbtest::usePacEvaluator();
    const std::string error =
        "The proxy script evaluator '/nonexistent/marrowgate_pac' is not run: it does not exist. Proxy scripts are "
        "not evaluated; connections go on without them.";
    EXPECT_EQ(capture.count(error), 1u);
    size_t errorsAndWarnings = 0;
    for (const QBLogCapture::Line& line : capture.lines()) {
        errorsAndWarnings += line.severity >= QBLogSeverityId::WARN ? 1 : 0;
    }
    EXPECT_EQ(errorsAndWarnings, 1u);
    EXPECT_FALSE(capture.contains("WinHttpGetProxyForUrl failed"));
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
    otherOutcome[7] = 'Z';
    std::string tooLong = QBPacWire::encodeAnswer({QBPacWire::Outcome::ANSWERED, "", ""});
    tooLong.replace(8, 4, std::string("\x00\x01\x00\x00", 4));  // 65536 > the answer's bound
    const struct {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"empty", ""},
        {"cut short", good.substr(0, good.size() - 1)},
        {"trailing byte", good + "x"},
        {"other tag", "QBPAC2\n" + good.substr(7)},
        {"unknown outcome", otherOutcome},
        {"length past its bound", tooLong + std::string(65536, 'a')},
    };
    for (const auto& c : bad) {
        QBPacWire::Answer untouched{QBPacWire::Outcome::BAD_SCRIPT, "kept", ""};
        EXPECT_FALSE(QBPacWire::decodeAnswer(c.bytes, untouched)) << c.name;
        EXPECT_EQ(untouched.text, "kept") << c.name;
    }
}

}  // namespace
