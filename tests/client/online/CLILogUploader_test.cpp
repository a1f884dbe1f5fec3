/*
 * Runs the log uploader against local HTTP servers and checks what it sends, where it sends it and
 * what it leaves on disk. A test writes client.ini and files below Logs, calls processLogFiles,
 * then compares the recorded requests and the file names: a pending file ends in .upload and
 * becomes .sent. The uploader works on relative paths, so the fixture first makes a temporary
 * folder the current directory. Up to the thread section the uploader runs on the test's own
 * thread with its sleeps recorded; the last two tests run CLILogUploadManager's thread instead.
 */
#include "CLILogUploader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <zlib.h>

#include <atomic>
#include <unistd.h>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../shell/CLIServiceTestSupport.h"
#include "CLILogUploadManager.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBNetSsl.h"
#include "QBTestCa.h"
#include "QBTestHttpServer.h"
#include "QBTestProxyTlsFront.h"
#include "QBTestTempDir.h"
#include "QBTimeTestClock.h"

namespace fs = std::filesystem;

namespace {

// Written to guid.ini by the fixture and expected back in the request targets: as the file name of
// a log and as the folder of a dump.
constexpr const char* kGuid = "0123456789abcdef0123456789abcdef";

// Distinct bytes per file, so that a tail can be told from a head.
std::string pattern(size_t size, int seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        // The letters shift by one after every 26 bytes, so the text repeats only every 676 bytes.
        // Seed 0 starts with 'a' and has 'b' at index 26. A tail is distinguishable from a head
        // only if its offset is not a multiple of 676; the offsets 200000 and 2758144 used below
        // are not.
        bytes[i] = static_cast<char>('a' + (i * 7 + i / 26 + static_cast<size_t>(seed)) % 26);
    }
    return bytes;
}

std::string headOf(const std::string& request) {
    // Without a blank line find returns npos, and substr then yields the whole request.
    return request.substr(0, request.find("\r\n\r\n"));
}

std::string bodyOf(const std::string& request) {
    const size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? "" : request.substr(end + 4);
}

std::string targetOf(const std::string& request) {
    const size_t first = request.find(' ');
    return request.substr(first + 1, request.find(' ', first + 1) - first - 1);
}

std::string inflateAll(const std::string& compressed) {
    // Zeroed fields make zlib use its default allocators; inflateInit reads them, so they must be
    // set before the call.
    z_stream stream{};
    inflateInit(&stream);
    std::string out;
    char buffer[65536];
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    // Z_OK means more output or input may follow, so the loop drains the stream in 64 KiB steps.
    // Truncated input ends it with an error code such as Z_BUF_ERROR once no progress is possible,
    // and the marker text returned then cannot match a file's bytes.
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        result = inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END ? out : "<inflate failed>";
}

QBTestHttpServer::Reply answer(int status, bool keepAlive = true, std::vector<std::string> headers = {}) {
    // The header announces what closeAfter then does. The two must agree, or the client would
    // reuse a connection that the server is about to drop.
    if (!keepAlive) {
        headers.push_back("Connection: close");
    }
    QBTestHttpServer::Reply reply;
    reply.pieces = {QBTestHttpServer::response(status, status == 200 ? "OK" : "Failed", "", headers)};
    reply.closeAfter = !keepAlive;
    return reply;
}

// A collector that answers every PUT with the status its table gives for that PUT (200 once
// the table runs out) and keeps the connection unless told to close after each answer.
class Collector {
public:
    explicit Collector(std::vector<int> statuses = {}, bool keepAlive = true)
        : m_statuses(std::move(statuses)), m_keepAlive(keepAlive) {
        server.setHandler([this](const std::string&) {
            // Counts every request, whatever its method, so the status table lines up with the
            // PUTs only while nothing else is sent here. The counter is atomic because the handler
            // need not run on the test's thread.
            size_t index = m_puts++;
            // Runs before the answer is returned, so the uploader is still in the middle of its
            // run while the hook acts. It has to be assigned before the first request arrives.
            if (onPut) {
                onPut(index);
            }
            const int status = index < m_statuses.size() ? m_statuses[index] : 200;
            return answer(status, m_keepAlive);
        });
    }
    std::vector<std::string> puts() const {
        std::vector<std::string> out;
        for (const std::string& request : server.requests()) {
            if (request.rfind("PUT ", 0) == 0) {
                out.push_back(request);
            }
        }
        return out;
    }

    QBTestHttpServer server;
    std::function<void(size_t)> onPut;

private:
    std::vector<int> m_statuses;
    bool m_keepAlive;
    std::atomic<size_t> m_puts{0};
};

class CLILogUploaderTest : public testing::Test {
protected:
    void SetUp() override {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_LOG_UPLOAD_MANAGER,*");
        // Everything after this writes to or reads from the temporary folder, so the test must not
        // go on if the change of directory failed.
        ASSERT_TRUE(m_cwd.entered());
        dir.write("guid.ini", kGuid);
        fs::create_directories(dir.path() + "/Logs/dump");
        // Records the requested sleeps instead of waiting, so retry intervals can be compared
        // exactly and cost no time.
        uploader.setSleepFunction([this](int64_t usec) { sleeps.push_back(usec); });
        uploader.setCrashHandlerInstaller([this] { ++crashHandlerInstalls; });
    }

    void TearDown() override { QBLog::channelConfig().setFilterFromString(""); }

    // client.ini naming the server as the only (legacy) collector, plus the extra lines.
    void writeLegacyIni(const QBTestHttpServer& server, const std::string& extra = "",
                        const std::string& path = "/=logs") {
        // Without the legacy flag the uploader would first ask this server for a collector list,
        // and that GET would use up the first status in the Collector's table. Lines in extra must
        // bring their own line ends.
        dir.write("client.ini", "LogfileUploadURL=http://" + server.endpoint() + path +
                                    "\r\nLegacyLogfileUploads=true\r\n" + extra);
    }

    // A file below the folder with the modification time now - ageSec.
    void writeFile(const std::string& relative, const std::string& bytes, int64_t ageSec) {
        dir.write(relative, bytes);
        setAge(relative, ageSec);
    }
    void setAge(const std::string& relative, int64_t ageSec) {
        // Ages count back from nowSec, which a derived fixture can replace, so that file times and
        // the uploader's clock agree. Times are whole seconds, and files whose order matters need
        // different ages.
        const int64_t when = nowSec() - ageSec;
        struct timeval times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
        ASSERT_EQ(::utimes(at(relative).c_str(), times), 0);
    }
    std::string dumpLog() const {
        std::string out;
        for (const QBLogCapture::Line& line : capture.lines()) {
            out += line.text + "\n";
        }
        return out;
    }
    virtual int64_t nowSec() const { return static_cast<int64_t>(std::time(nullptr)); }

    std::string at(const std::string& relative) const { return dir.path() + "/" + relative; }
    bool exists(const std::string& relative) const { return fs::exists(at(relative)); }

    std::vector<std::string> namesIn(const std::string& relative) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(at(relative))) {
            if (entry.is_regular_file()) {
                names.push_back(entry.path().filename().string());
            }
        }
        // Directory iteration has no defined order; sorting lets callers compare with a fixed
        // list. Subfolders are left out, so Logs/dump does not show up among the names in Logs.
        std::sort(names.begin(), names.end());
        return names;
    }

    QBTestTempDir dir;
    QBLogCapture capture;
    CLILogUploader uploader{nullptr};
    std::vector<int64_t> sleeps;
    int crashHandlerInstalls = 0;

private:
    // Declared after dir, because its initialiser uses dir.path(), and therefore destroyed before
    // it: the current directory is released before the folder object goes away.
    ScopedCurrentDirectory m_cwd{dir.path()};
};

// ---- Selection by size: which bytes of which files go out ----

TEST_F(CLILogUploaderTest, SendsTheNewestFilesWithinTheSizeLimitAndTheTailOfLongLogs) {
    struct File {
        const char* name;
        size_t size;
        int64_t ageSec;
    };
    struct Sent {
        size_t file;
        size_t offset;  // the body is the file's bytes from here to its end
    };
    struct Case {
        const char* name;
        std::string extra;
        std::vector<File> files;
        std::vector<Sent> sent;  // oldest first
    };
    // The default budget for logs is 1,000,000 bytes and is spent from the newest file back: c and
    // b take 400000 each, so a gets its last 200000, sent from offset 200000. The second case
    // raises the budget above the file size to show the separate limit per log. The dump of
    // 8,000,000 bytes exceeds both and still goes out whole.
    const Case cases[] = {
        {"three logs: the oldest only up to the limit", "",
         {{"Logs/a.upload", 400000, 30}, {"Logs/b.upload", 400000, 20}, {"Logs/c.upload", 400000, 10}},
         {{0, 200000}, {1, 0}, {2, 0}}},
        {"a long log: its last 5,241,856 bytes", "MaxTotalLogUploadSize=10000000\r\n",
         {{"Logs/big.upload", 8000000, 10}},
         {{0, 8000000 - 5241856}}},
        {"a long dump: whole", "", {{"Logs/dump/d.dmp.upload", 8000000, 10}}, {{0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector collector;
        writeLegacyIni(collector.server, c.extra);
        std::vector<std::string> contents;
        for (size_t i = 0; i < c.files.size(); ++i) {
            contents.push_back(pattern(c.files[i].size, static_cast<int>(i)));
            writeFile(c.files[i].name, contents.back(), c.files[i].ageSec);
        }

        uploader.processLogFiles();

        const std::vector<std::string> puts = collector.puts();
        ASSERT_EQ(puts.size(), c.sent.size()) << dumpLog();
        for (size_t i = 0; i < puts.size(); ++i) {
            // Budget is given out newest first, but the requests arrive oldest first, so puts[i]
            // is matched through the file index in the table. Comparing inside EXPECT_TRUE keeps a
            // mismatch from printing megabytes of text.
            const std::string& bytes = contents[c.sent[i].file];
            EXPECT_TRUE(bodyOf(puts[i]) == bytes.substr(c.sent[i].offset)) << "PUT " << i;
        }
        // Every listed file moved to its ".sent" name.
        for (const File& f : c.files) {
            std::string sentName = f.name;
            // 7 is the length of ".upload". Only the last suffix changes, so d.dmp.upload becomes
            // d.dmp.sent.
            sentName.replace(sentName.rfind(".upload"), 7, ".sent");
            EXPECT_TRUE(exists(sentName)) << sentName;
            EXPECT_FALSE(exists(f.name)) << f.name;
            dir.remove(sentName);
        }
    }
}

TEST_F(CLILogUploaderTest, ALogWithoutBudgetLeftCountsAsSentWithoutARequest) {
    Collector collector;
    writeFile("Logs/a.upload", "some log", 10);
    for (int64_t budget : {0, -5}) {
        // Starts as true so that the check below proves the call itself cleared it: no request was
        // made, so no connection was created.
        bool created = true;
        // The listed size of 8 matches the file, so the skip comes from the budget alone. A budget
        // of 0 and a negative one are treated alike. Returning true lets the caller count the file
        // as done rather than as a failure of the collector.
        EXPECT_TRUE(uploader.uploadLogFile({0, "Logs/a.upload", 8}, CLILogUploader::Rules::Log, budget, false,
                                           "http://" + collector.server.endpoint(), "/=logs", "", "ua", true,
                                           created));
        EXPECT_FALSE(created);
    }
    EXPECT_TRUE(capture.contains("Skipping file 'Logs/a.upload', because upload file size is 0"));
    EXPECT_TRUE(collector.server.requests().empty());

    // A file that cannot be opened counts as sent as well.
    bool created = false;
    // std::nullopt stands for no budget at all, which rules out the zero-size skip tested above
    // and leaves the failed open as the reason.
    EXPECT_TRUE(uploader.uploadLogFile({0, "Logs/missing.upload", 8}, CLILogUploader::Rules::Log, std::nullopt,
                                       false, "http://" + collector.server.endpoint(), "/=logs", "", "ua", true,
                                       created));
    EXPECT_TRUE(capture.contains("Can't open file 'Logs/missing.upload' for upload. "));
}

// ---- The request: target, headers, compression ----

TEST_F(CLILogUploaderTest, PutsEachFileAtItsTargetAndDeflatesOnlyWhenThatIsSmaller) {
    const std::string text = pattern(100000, 3);  // compresses well
    std::string noise(2000, '\0');
    uint32_t state = 12345;
    // A linear congruential generator, of which only the top byte of each state is used because
    // the low bits follow short cycles. The 2000 bytes are the same on every run and do not shrink
    // under deflate, which forces the fallback to the plain file.
    for (char& ch : noise) {
        state = state * 1103515245 + 12345;
        ch = static_cast<char>(state >> 24);
    }
    struct Case {
        const char* name;
        const char* path;
        const char* file;
        const std::string* bytes;
        bool deflate;
        std::string target;
        bool compressed;
    };
    const std::string guid = kGuid;
    // A log's target drops the local file name in favour of the GUID, while a dump keeps its name,
    // including .upload, below a GUID folder. A prefix that already ends in a slash must not
    // produce a double one.
    const Case cases[] = {
        {"log, prefix without slash", "/=logs", "Logs/a.upload", &text, false, "/=logs/" + guid + ".log", false},
        {"log, prefix with slash", "/=logs/", "Logs/a.upload", &text, false, "/=logs/" + guid + ".log", false},
        {"dump", "/x/=up", "Logs/dump/d.dmp.upload", &text, false, "/x/=up/" + guid + "/d.dmp.upload", false},
        {"deflate, smaller", "/=logs", "Logs/a.upload", &text, true, "/=logs/" + guid + ".log", true},
        {"deflate, not smaller", "/=logs", "Logs/a.upload", &noise, true, "/=logs/" + guid + ".log", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Collector collector;
        writeLegacyIni(collector.server, std::string("ClientBinId=77\r\nEnableLogDeflate=") +
                                             (c.deflate ? "True" : "false") + "\r\n",
                       c.path);
        writeFile(c.file, *c.bytes, 10);

        uploader.processLogFiles();

        const std::vector<std::string> puts = collector.puts();
        ASSERT_EQ(puts.size(), 1u);
        const std::string head = headOf(puts[0]);
        EXPECT_EQ(targetOf(puts[0]), c.target);
        EXPECT_NE(head.find("HTTP/1.1\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Ovrane Marrowgate Interface (77) win"), std::string::npos) << head;
        EXPECT_NE(head.find("keep-alive"), std::string::npos) << head;
        // Deflate has to be named in the head exactly when the body is compressed. The noise case
        // has it enabled but sends raw bytes, and a header there would make the receiver inflate
        // plain data.
        EXPECT_EQ(head.find("deflate") != std::string::npos, c.compressed) << head;
        EXPECT_TRUE((c.compressed ? inflateAll(bodyOf(puts[0])) : bodyOf(puts[0])) == *c.bytes);
        // No compressed copy is left behind.
        for (const char* folder : {"Logs", "Logs/dump"}) {
            for (const std::string& name : namesIn(folder)) {
                // A compressed copy carries .zzz in its name. The loop also removes the sent
                // files, so the next case starts with empty folders and again expects a single
                // PUT.
                EXPECT_EQ(name.find(".zzz"), std::string::npos) << name;
                dir.remove(std::string(folder) + "/" + name);
            }
        }
    }
}

TEST_F(CLILogUploaderTest, CollectorBaseTakesTheSchemesPortWhenTheEntryNamesNone) {
    struct Case {
        bool https;
        const char* entry;
        const char* base;  // null: refused
    };
    // An entry needs a host, so ":443" is refused although its port is valid, and a port that is
    // not a number is refused instead of being replaced by the default.
    const Case cases[] = {
        {true, "h", "https://h:443"},      {false, "h", "http://h:80"},
        {true, "h:8443", "https://h:8443"}, {false, "h:8080", "http://h:8080"},
        {false, "", nullptr},              {true, ":443", nullptr},
        {false, "h:port", nullptr},
    };
    for (const Case& c : cases) {
        std::string base;
        const bool ok = CLILogUploader::makeCollectorBase(c.entry, c.https, base);
        EXPECT_EQ(ok, c.base != nullptr) << c.entry;
        if (c.base != nullptr) {
            EXPECT_EQ(base, c.base);
        }
    }
}

TEST_F(CLILogUploaderTest, UploadsToATlsCollector) {
    qbtest::TestCaFiles ca;
    fs::create_directories(at("ca"));
    ASSERT_TRUE(qbtest::writeTestCa(at("ca"), ca));
    // Has to be in place before QBNetSslInit and the first handshake, so that the test certificate
    // authority is accepted for the front's server certificate.
    ScopedEnvironment roots("QZE_OVERRIDE_ROOT_CERTS_FILE", ca.caPem);
    QBNetSslInit();
    Collector collector;
    // The front ends TLS and passes the bytes on to the plain collector, so the request can be
    // read back there as in the other tests.
    QBTestProxyTlsFront front(ca.serverPem, collector.server.endpoint());
    dir.write("client.ini", "LogfileUploadURL=https://" + front.endpoint() + "/=logs\r\nLegacyLogfileUploads=true\r\n");
    writeFile("Logs/a.upload", "over TLS", 10);

    uploader.processLogFiles();

    ASSERT_EQ(collector.puts().size(), 1u);
    EXPECT_EQ(bodyOf(collector.puts()[0]), "over TLS");
    // A single handshake shows that the file went out over one TLS connection.
    EXPECT_EQ(front.handshakeCount(), 1u);
    EXPECT_TRUE(exists("Logs/a.sent"));
}

// ---- The collector list ----

TEST_F(CLILogUploaderTest, AsksForTheCollectorListAndUploadsToTheFirstEntry) {
    Collector first;
    Collector second;
    QBTestHttpServer lists;
    // The list comes in the CL-List response header, not in the body. The doubled comma gives an
    // empty entry between the two endpoints, which must not upset the parsing.
    lists.setHandler([&](const std::string&) {
        return answer(200, false,
                      {"CL-List: " + first.server.endpoint() + ",," + second.server.endpoint()});
    });
    dir.write("client.ini", "LogfileUploadURL=http://" + lists.endpoint() + "/=logs\r\nClientBinId=9\r\n");
    writeFile("Logs/a.upload", "log", 10);

    uploader.processLogFiles();

    ASSERT_EQ(lists.requests().size(), 1u);
    const std::string head = headOf(lists.requests()[0]);
    EXPECT_EQ(head.substr(0, head.find("\r\n")), std::string("GET /cl/") + kGuid + " HTTP/1.1");
    EXPECT_NE(head.find("Ovrane Marrowgate Interface (9) win"), std::string::npos) << head;
    EXPECT_EQ(first.puts().size(), 1u);
    EXPECT_TRUE(second.puts().empty());
    // The crash handler is installed once a collector list has been obtained; the failure test
    // below expects no installation at all.
    EXPECT_EQ(crashHandlerInstalls, 1);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_TRUE(capture.contains("CL " + lists.endpoint() + " returned CL list '" + first.server.endpoint()));
}

TEST_F(CLILogUploaderTest, GivesUpOnTheCollectorListAfterTheFailureLimit) {
    using Ini = std::function<std::string(const QBTestHttpServer&)>;
    struct Case {
        const char* name;
        Ini ini;
        size_t requests;      // to the list server
        const char* warning;  // logged once per attempt
        // One more than the limit, because the uploader gives up only when the failures exceed it:
        // limit 3 allows 4 attempts and limit 1 allows 2.
        size_t attempts;
        int64_t sleepUsec;    // after each failed attempt
        const char* limit;
    };
    // The cases keep pointers into this string, so it must be declared before them and stay
    // unchanged.
    const std::string gaveUp3 = "Failure limit 3 reached getting CL list, giving up";
    // A missing URL and one without "/=" count as failed attempts too, with the same sleeps and
    // the same limit, although no request leaves the machine.
    const Case cases[] = {
        {"list server fails",
         [](const QBTestHttpServer& s) { return "LogfileUploadURL=http://" + s.endpoint() + "/=l\r\n"; }, 4,
         "Request failed when getting CL list at URL", 4, 1000000, gaveUp3.c_str()},
        {"no URL", [](const QBTestHttpServer&) { return std::string("ClientBinId=1\r\n"); }, 0,
         "No log upload URL specified in config", 4, 1000000, gaveUp3.c_str()},
        {"URL without /=",
         [](const QBTestHttpServer& s) { return "LogfileUploadURL=http://" + s.endpoint() + "/logs\r\n"; }, 0,
         "Could not parse log upload URL", 4, 1000000, gaveUp3.c_str()},
        {"fewer attempts, longer sleeps",
         [](const QBTestHttpServer& s) {
             return "LogfileUploadURL=http://" + s.endpoint() +
                    "/=l\r\nMaxGetClListFailures=1\r\nGetClListRetryIntervalSec=2\r\n";
         },
         2, "Request failed when getting CL list at URL", 2, 2000000,
         "Failure limit 1 reached getting CL list, giving up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QBTestHttpServer lists;
        lists.setHandler([](const std::string&) { return answer(500, false); });
        dir.write("client.ini", c.ini(lists));
        sleeps.clear();
        capture.clear();

        uploader.processLogFiles();

        EXPECT_EQ(lists.requests().size(), c.requests);
        EXPECT_EQ(capture.count(c.warning), c.attempts);
        // One entry per attempt: the sleep also follows the last failure, before the limit ends
        // the loop. With an interval of 2 s and limit 1 that makes two entries of 2000000.
        EXPECT_EQ(sleeps, std::vector<int64_t>(c.attempts, c.sleepUsec));
        EXPECT_TRUE(capture.contains(c.limit));
        EXPECT_EQ(crashHandlerInstalls, 0);
    }
}

TEST_F(CLILogUploaderTest, LegacyModeUsesTheUrlsOwnHostWithoutAList) {
    Collector collector;
    writeLegacyIni(collector.server);
    writeFile("Logs/a.upload", "log", 10);

    uploader.processLogFiles();

    // Counting all requests, not just PUTs, proves that the URL's host was not asked for a list
    // first.
    ASSERT_EQ(collector.server.requests().size(), 1u);  // the PUT, no list request
    EXPECT_EQ(targetOf(collector.server.requests()[0]), std::string("/=logs/") + kGuid + ".log");
    EXPECT_TRUE(capture.contains("Using legacy log upload URL '" + collector.server.endpoint() + "'"));
    EXPECT_EQ(crashHandlerInstalls, 1);
}

// ---- Connections and failures across collectors ----

TEST_F(CLILogUploaderTest, KeepsOneConnectionAndLeavesACollectorOnItsLimits) {
    struct Case {
        const char* name;
        std::string extra;
        std::vector<int> firstStatuses;
        bool firstKeepsAlive;
        size_t firstPuts;
        size_t firstConnections;
        size_t secondPuts;
        bool allSent;           // every file ends ".sent"
        const char* warning;    // "" for none; the first collector's endpoint follows it
    };
    // The default tolerates 0 consecutive failures, so a single 500 ends work with a collector.
    // The next one is tried only if the first took no file at all; after one success the run
    // counts as done and the remaining files are renamed as well. With limit 1, the statuses 500,
    // 200, 500 pass because the 200 resets the count.
    const Case cases[] = {
        {"one connection for all files", "", {}, true, 3, 1, 0, true, ""},
        {"connection limit", "MaxTotalLogUploadConnections=1\r\n", {}, false, 1, 1, 0, true,
         "Connection creation limit 1 reached for CL "},
        {"first failure: the next collector takes all", "", {500}, true, 1, 1, 3, true,
         "Consecutive failures 1 > max consecutive failures 0, aborting log uploads to "},
        {"a failure after a success: no next collector", "", {200, 500}, true, 2, 1, 0, true,
         "Consecutive failures 1 > max consecutive failures 0, aborting log uploads to "},
        {"failures tolerated", "MaxConsecutiveLogUploadFailures=1\r\n", {500, 200, 500}, true, 3, 1, 0, true, ""},
        {"every collector fails", "", {500}, true, 1, 1, 1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        Collector first(c.firstStatuses, c.firstKeepsAlive);
        // The second collector fails only in the case where no file may end up as sent.
        Collector second(c.allSent ? std::vector<int>{} : std::vector<int>{500});
        QBTestHttpServer lists;
        lists.setHandler([&](const std::string&) {
            return answer(200, false, {"CL-List: " + first.server.endpoint() + "," + second.server.endpoint()});
        });
        dir.write("client.ini", "LogfileUploadURL=http://" + lists.endpoint() + "/=logs\r\n" + c.extra);
        // Different ages fix the sending order a, b, c, which the status tables depend on.
        writeFile("Logs/a.upload", "a", 30);
        writeFile("Logs/b.upload", "b", 20);
        writeFile("Logs/c.upload", "c", 10);

        uploader.processLogFiles();

        EXPECT_EQ(first.puts().size(), c.firstPuts);
        EXPECT_EQ(first.server.connectionCount(), c.firstConnections);
        EXPECT_EQ(second.puts().size(), c.secondPuts);
        const std::vector<std::string> expected =
            c.allSent ? std::vector<std::string>{"a.sent", "b.sent", "c.sent"}
                      : std::vector<std::string>{"a.upload", "b.upload", "c.upload"};
        // When every collector fails, the files keep .upload, which leaves them pending for a
        // later run.
        EXPECT_EQ(namesIn("Logs"), expected);
        if (*c.warning != '\0') {
            EXPECT_TRUE(capture.contains(c.warning + first.server.endpoint())) << c.warning;
        }
        for (const std::string& name : namesIn("Logs")) {
            dir.remove("Logs/" + name);
        }
    }
}

// ---- Dumps ----

TEST_F(CLILogUploaderTest, RenamesNewDumpsAndSendsThemUnderTheGuidFolder) {
    Collector collector;
    writeLegacyIni(collector.server);
    // Dumps arrive as plain .dmp files. The uploader renames them to a digit-stamped name with a
    // running number and .upload before sending, then to .sent afterwards.
    writeFile("Logs/dump/first.dmp", "dump one", 20);
    writeFile("Logs/dump/second.dmp", "dump two", 10);

    uploader.processLogFiles();

    const std::vector<std::string> puts = collector.puts();
    ASSERT_EQ(puts.size(), 2u);
    const std::regex target(std::string("/=logs/") + kGuid + "/\\d{6}_\\d{6}_([01])\\.dmp\\.upload");
    std::smatch match;
    const std::string firstTarget = targetOf(puts[0]);
    ASSERT_TRUE(std::regex_match(firstTarget, match, target)) << firstTarget;
    // The numbering follows age, so the older dump gets 0 and is also the first to be sent.
    EXPECT_EQ(match[1], "0");
    EXPECT_EQ(bodyOf(puts[0]), "dump one");
    const std::vector<std::string> names = namesIn("Logs/dump");
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
        EXPECT_TRUE(std::regex_match(name, std::regex("\\d{6}_\\d{6}_[01]\\.dmp\\.sent"))) << name;
    }
}

// ---- Listings and stale files ----

class CLILogUploaderStaleTest : public CLILogUploaderTest {
protected:
    static constexpr int64_t kNow = 1800000000;
    // Fixes file ages against the same instant that the test clock shows the uploader. Real time
    // would make the age limit and the epoch value in the expected message change from run to run.
    int64_t nowSec() const override { return kNow; }
    QBTimeTestClock clock{kNow * 1000000};
};

TEST_F(CLILogUploaderStaleTest, DeletesTheOldestFilesBeyondCountSizeAndAge) {
    struct Case {
        const char* name;
        std::string ini;
        size_t files;        // "f<index>.upload" and ".sent" alternately, the higher index the newer
        size_t size;         // bytes each
        size_t survivors;    // the newest survive
        std::string message;
    };
    // Count: of 250 files the default keeps 200. Size: 100 + 100 fits into 250, while a third file
    // would make 300. Age: the files are 30, 90 and 150 s old, and with a limit of 100 s the
    // cutoff is 1800000000 - 100 = 1799999900, so only the oldest goes. In the last case the
    // prefixed line would leave 5 of the 6 files if it were taken for MaxLogFiles.
    const Case cases[] = {
        {"count", "", 250, 20000, 200, "Max files 200 exceeded; deleting the remaining 50 files"},
        {"total size", "MaxTotalLogFileSize=250\r\n", 3, 100, 2,
         "Max total file size 250 exceeded; deleting the remaining 1 files"},
        {"age", "MaxLogFileAgeSec=100\r\n", 3, 10, 2,
         "Min epoch time 1799999900, max file age 100s exceeded; deleting the remaining 1 files"},
        {"within every limit", "", 5, 10, 5, ""},
        {"a customer's line does not count", "5_MaxLogFiles=5\r\nMaxLogFiles=300\r\n", 6, 10, 6, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        std::vector<std::string> names;
        for (size_t i = 0; i < c.files; ++i) {
            char name[32];
            // Zero padding to three digits makes the alphabetical order of the names equal their
            // order by age, which the comparison with the sorted listing relies on; it holds for
            // up to 1000 files. The alternating suffixes show that sent files count towards the
            // limits as well.
            std::snprintf(name, sizeof name, "f%03zu.%s", i, i % 2 == 0 ? "upload" : "sent");
            names.push_back(name);
            // Ages 60 s apart, the newest 30 s old.
            writeFile(std::string("Logs/") + name, std::string(c.size, 'x'),
                      30 + 60 * static_cast<int64_t>(c.files - 1 - i));
        }

        uploader.deleteStaleLogFiles("Logs", c.ini);

        // The last names in the list are the newest files, so the expected survivors are its tail.
        const std::vector<std::string> expected(names.end() - static_cast<ptrdiff_t>(c.survivors), names.end());
        EXPECT_EQ(namesIn("Logs"), expected);
        if (!c.message.empty()) {
            EXPECT_TRUE(capture.contains(c.message));
        } else {
            EXPECT_FALSE(capture.contains("exceeded; deleting"));
        }
        for (const std::string& name : namesIn("Logs")) {
            dir.remove("Logs/" + name);
        }
    }
}

TEST_F(CLILogUploaderTest, DeletesEmptyFilesWhenListedAndEverythingWithDeleteLogFiles) {
    Collector collector;
    writeFile("Logs/empty.upload", "", 10);
    writeFile("Logs/full.upload", "bytes", 10);
    writeLegacyIni(collector.server);
    // The empty file is deleted while the folder is listed, so it neither reaches the collector
    // nor gets a .sent name.
    uploader.processLogFiles();
    EXPECT_TRUE(capture.contains(
        "Deleting file 'Logs/empty.upload' with either zero or undetermined size, delete all log files 0"));
    EXPECT_EQ(namesIn("Logs"), std::vector<std::string>{"full.sent"});

    writeFile("Logs/more.upload", "bytes", 10);
    writeLegacyIni(collector.server, "DeleteLogFiles=true\r\n");
    uploader.processLogFiles();
    // The collector keeps its requests across both runs, so the total of 1 is the PUT of
    // full.upload from the first run. With DeleteLogFiles the pending and the already sent file
    // both disappear.
    EXPECT_EQ(collector.puts().size(), 1u);  // nothing more went out
    EXPECT_TRUE(namesIn("Logs").empty());
}

// ---- The thread ----

TEST_F(CLILogUploaderTest, AResendDuringARunSendsEverythingAgainAndAPlainRequestIsDropped) {
    Collector collector;
    writeLegacyIni(collector.server);
    writeFile("Logs/a.upload", "log a", 10);
    CLILogUploadManager manager(nullptr);
    // The manager owns an uploader of its own, so the replacements made in SetUp do not apply to
    // it. Its sleep function is left as it is.
    manager.uploader().setCrashHandlerInstaller([] {});
    // Requests that come in while the first run is sending.
    collector.onPut = [&](size_t index) {
        // Only the first PUT triggers the requests; the second run would otherwise ask for yet
        // another resend and the runs would not end. Both calls come while the first PUT is
        // unanswered, so a session is certainly in progress.
        if (index == 0) {
            manager.requestUpload(false);
            manager.requestUpload(true);
        }
    };

    // Requested before the thread starts, so the first run finds its work waiting.
    manager.requestUpload(false);
    manager.start(CLILogUploadManager::kThreadName);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The second PUT has to be awaited before looking for a.sent, because the first run leaves a
    // file of that name too. Both waits share one deadline, so a failure costs 10 s at most.
    while (collector.puts().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Wait for the second run to finish its renames.
    while (!exists("Logs/a.sent") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    manager.stop(true);

    EXPECT_EQ(collector.puts().size(), 2u);
    EXPECT_EQ(namesIn("Logs"), std::vector<std::string>{"a.sent"});
    // Both requests made during the run log this line, yet only the plain one is dropped: the
    // resend is carried out after the run, as the second PUT and the next count show.
    EXPECT_EQ(capture.count("There is a log uploading session on going, new uploading request is ignored"), 2u);
    EXPECT_EQ(capture.count("Resending log and dump files"), 1u);
}

// A stop of the thread during a run ends the run at once: neither the sleeps between attempts
// at the collector list (a minute each here) nor a list server that never answers hold it up.
// The stop comes once the run is in the sleep (its failure is logged right before it) or waits
// for the answer (the request has arrived), and must be over within 2 s: the exchange waits in
// short slices, and a stop wakes the sleep.
TEST_F(CLILogUploaderTest, AStopDuringARunDoesNotWaitOutItsSleepsOrASilentServer) {
    // Accepts connections (the kernel's backlog) and never answers them.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so the kernel picks a free one; getsockname below reads it
    // back for the URL.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here on the kernel completes connections by itself, so the uploader can connect and
    // send its request although nothing has called accept yet.
    ASSERT_EQ(::listen(silent, 8), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string silentEndpoint = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // The whole request head of the uploader's connection to the silent server, or "" after 30 s.
    const auto readRequestHead = [silent](int& connection) {
        std::string head;
        pollfd pending{silent, POLLIN, 0};
        // Each poll has its own 30 s, so a request that arrives in pieces may take longer in
        // total. Failures are reported as an empty string because ASSERT macros cannot be used in
        // a lambda that returns a value.
        if (::poll(&pending, 1, 30000) != 1) {
            return head;
        }
        // Handed out through the parameter and left open and unanswered, so that the uploader
        // keeps waiting; the caller closes it.
        connection = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
        pollfd readable{connection, POLLIN, 0};
        char buffer[4096];
        while (connection >= 0 && head.find("\r\n\r\n") == std::string::npos &&
               ::poll(&readable, 1, 30000) == 1) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            head.append(buffer, static_cast<size_t>(got));
        }
        return head.find("\r\n\r\n") == std::string::npos ? std::string() : head;
    };

    QBTestHttpServer failing;
    failing.setHandler([](const std::string&) { return answer(500, false); });
    const struct {
        const char* name;
        std::string endpoint;
        // Logged right before the sleep between attempts; null: wait for the request instead.
        const char* beforeTheSleep;
    } cases[] = {
        {"between attempts", failing.endpoint(), "Request failed when getting CL list at URL"},
        {"waiting for an answer", silentEndpoint, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.clear();
        // The limits are chosen so that a run cannot end by itself during the test: 1000 tolerated
        // failures, 60 s between attempts and a socket timeout of 600 s. Stopping within 2 s can
        // then only be the effect of the stop.
        dir.write("client.ini", "LogfileUploadURL=http://" + c.endpoint +
                                    "/=logs\r\nMaxGetClListFailures=1000\r\nGetClListRetryIntervalSec=60\r\n"
                                    "MaxLogSocketTimeoutSec=600\r\n");
        CLILogUploadManager manager(nullptr);
        manager.uploader().setCrashHandlerInstaller([] {});
        manager.requestUpload(false);
        manager.start(CLILogUploadManager::kThreadName);
        int connection = -1;
        if (c.beforeTheSleep != nullptr) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // The failure is logged just before the sleep, so seeing it means the thread is in the
            // sleep or about to enter it.
            while (!capture.contains(c.beforeTheSleep) && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            ASSERT_TRUE(capture.contains(c.beforeTheSleep)) << dumpLog();
        } else {
            // A complete request head proves that the uploader has finished sending and is now
            // waiting for the answer.
            ASSERT_NE(readRequestHead(connection), "") << "the uploader never asked";
        }

        const auto stopAt = std::chrono::steady_clock::now();
        manager.stop(true);
        EXPECT_LT(std::chrono::steady_clock::now() - stopAt, std::chrono::seconds(2));
        // A stop must end the retry loop and not merely cut its sleeps short; otherwise the
        // remaining attempts would race through to the limit and log this line.
        EXPECT_EQ(capture.count("Failure limit 1000 reached getting CL list"), 0u);
        // Closed only after the stop has been measured, since closing it earlier would itself end
        // the uploader's wait for an answer.
        if (connection >= 0) {
            ::close(connection);
        }
    }
    ::close(silent);
}

}  // namespace
