// The real service end to end (through the service host, nginx on loopback as origins of the
// content network in 1 KiB hash blocks; qbtest::AccountsServiceTest, each call as the account it
// models) for finished downloads made unfinished again. A finished download weighs its hash
// blocks' states alone; taken back because its file changed, it would weigh its whole integrity
// data again. The account daemon's finished downloads, each edited by daemon (a byte appended)
// and asked for again, while the accounts together are near their bound (mail's download in 1 KiB
// hash blocks running, room left for one more ordinary download): daemon's downloads find no room
// for their integrity data and are fetched again with a single GET, ending COMPLETE with the
// origin's bytes; nobody else is refused (uucp, which holds nothing, gets its download), mail's
// running download is never sent to a single GET, the accounts' figures stay within their bound
// (weighed as a start weighs the saved records) and a restart sets nothing aside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CLIAccountBounds.h"
#include "QBJsonObject.h"
#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestCallingAs.h"
#include "QBTestFileSnapshot.h"
#include "QBTestFiles.h"
#include "QBTestNginx.h"
#include "QBTestScopedEnvironment.h"
#include "QBTestService.h"

namespace {
namespace unfinishedagain {

using namespace std::chrono_literals;

constexpr const char* kOwner = "daemon";
constexpr const char* kRunning = "mail";
constexpr const char* kBystander = "uucp";
constexpr int kFinished = 4;
// daemon's files: 1,024 hash blocks of 1 KiB, whose integrity data weighs some 22 KB while a
// download is not finished, 384 bytes once it is.
constexpr size_t kFinishedSize = 1u << 20;
// mail's file, sent slowly (32 KiB a second on each connection): 4,096 hash blocks, some 88 KB of
// integrity data while it runs.
constexpr size_t kRunningSize = 4u << 20;
// The room left to the accounts together: one more ordinary download, far less than what one of
// daemon's downloads weighs again once it is not finished.
constexpr int64_t kRoomLeft = 8000;

class CLIEndToEndUnfinishedAgainAsksRoomTest : public qbtest::AccountsServiceTest {
protected:
    CLIEndToEndUnfinishedAgainAsksRoomTest()
        : AccountsServiceTest({.accounts = {"nobody", kOwner, kRunning, kBystander}, .originSize = 4096}) {}

    // What a start weighs of the download's saved record (0 when none is saved).
    int64_t savedWeight(const std::string& url) const {
        std::unique_ptr<QBJsonObject> record = service->storedRecord(url);
        if (!record) {
            return 0;
        }
        // The record keeps its URL once; the saved text writes it again as its origin's.
        record->erase("originurl");
        return CLIAccountBounds::recordWeight(*record);
    }

    // The service's client.ini with the lines added, for its next start.
    void addToIni(const std::string& lines) {
        const std::string ini = service->machine().install() + "/client.ini";
        qbtest::writeFile(ini, qbtest::readFile(ini) + lines);
    }
};

TEST_F(CLIEndToEndUnfinishedAgainAsksRoomTest, EditedFinishedDownloadsAskedForAgainTakeNobodyElsesRoom) {
    std::vector<std::string> names;
    std::vector<std::string> bytes;
    for (int i = 0; i < kFinished; ++i) {
        names.push_back("d" + std::to_string(i) + ".bin");
        bytes.push_back(folderFile("finished", names.back(), kFinishedSize));
    }
    folderFile("finished", "small.bin", 4096);
    folderFile("running", "running.bin", kRunningSize);
    QBTestNginx* fast = nullptr;
    QBTestNginx* slow = nullptr;
    ASSERT_NO_FATAL_FAILURE(startOrigin("finished", 1024, "", fast));
    ASSERT_NO_FATAL_FAILURE(startOrigin("running", 1024, "limit_rate 32k;\n", slow));
    ASSERT_NO_FATAL_FAILURE(startService(
        {.extraIni = "FileHttpLimit=1\r\nLogFilterString=*,WARN+ ; CLI_DOWNLOAD_MANAGER_FILE,INFO+\r\n"}));

    // daemon's downloads, finished at paths of its own; mail's, started and paused.
    const std::string folder = ownFolder(kOwner);
    std::vector<std::string> finished;
    {
        qbtest::CallingAs owner(*service, kOwner);
        for (const std::string& name : names) {
            finished.push_back(fast->url("/" + name));
            ASSERT_NO_FATAL_FAILURE(downloadFinished(finished.back(), folder + "/" + name));
        }
    }
    const std::string running = slow->url("/running.bin");
    {
        qbtest::CallingAs mail(*service, kRunning);
        ASSERT_EQ(service->downloadFile(running), "null") << diagnostics();
        ASSERT_EQ(service->waitForProgress(running, 60s)["status"], "DOWNLOADING") << diagnostics();
        ASSERT_NO_FATAL_FAILURE(pause(running));
    }
    // The accounts together bounded at what they hold now, and room for one more download.
    ASSERT_EQ(service->stop(), 0) << diagnostics();
    int64_t held = savedWeight(running);
    for (const std::string& url : finished) {
        held += savedWeight(url);
    }
    ASSERT_GT(CLIAccountBounds::integrityWeight(kFinishedSize, 1024, false), 2 * kRoomLeft);
    const int64_t bound = held + kRoomLeft;
    addToIni("MaxStateBytesOfOtherAccounts=" + std::to_string(bound) + "\r\n");
    ASSERT_TRUE(service->start()) << diagnostics();

    // mail's download runs again, asking its integrity data's room at each answer.
    {
        qbtest::CallingAs mail(*service, kRunning);
        ASSERT_EQ(service->downloadFile(running), "null") << diagnostics();
        ASSERT_EQ(service->waitForProgress(running, 60s)["status"], "DOWNLOADING") << diagnostics();
    }
    // daemon edits each finished file and asks for its download again (proving its path again).
    {
        qbtest::CallingAs owner(*service, kOwner);
        for (size_t i = 0; i < finished.size(); ++i) {
            const std::string path = folder + "/" + names[i];
            ASSERT_TRUE(qbtest::runAsUser(kOwner, [&] {
                const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
                const bool written = fd >= 0 && ::write(fd, "x", 1) == 1;
                return fd >= 0 && ::close(fd) == 0 && written;
            }));
            ASSERT_EQ(service->downloadFileProved(finished[i], path, kOwner), "null") << diagnostics();
        }
    }
    // Nobody else is refused meanwhile.
    const std::string bystanders = fast->url("/small.bin");
    {
        qbtest::CallingAs uucp(*service, kBystander);
        EXPECT_EQ(service->downloadFile(bystanders), "null") << diagnostics();
        EXPECT_EQ(service->waitForEnd(bystanders, 60s)["status"], "COMPLETE") << diagnostics();
    }
    // daemon's downloads are fetched again, with a single GET, and hold the origin's bytes.
    {
        qbtest::CallingAs owner(*service, kOwner);
        for (size_t i = 0; i < finished.size(); ++i) {
            std::map<std::string, std::string> attributes = service->waitForEnd(finished[i], 60s);
            EXPECT_EQ(attributes["status"], "COMPLETE") << attributes["errorstring"] << diagnostics();
            EXPECT_EQ(attributes["path"], folder + "/" + names[i]);
            EXPECT_TRUE(qbtest::readFile(folder + "/" + names[i]) == bytes[i]) << names[i];
            EXPECT_EQ(qbtest::FileSnapshot::of(folder + "/" + names[i]).owner, qbtest::uidOf(kOwner));
        }
    }
    const std::string log = service->log();
    for (const std::string& url : finished) {
        EXPECT_NE(log.find("Excessive hash blocks for the account's room: 1024 of 1024 bytes for '" + url +
                           "' would hold"),
                  std::string::npos)
            << url << diagnostics();
    }
    // mail's download was never sent to a single GET, and runs on.
    EXPECT_EQ(log.find("Excessive hash blocks for the account's room: 4096 of 1024 bytes for '" + running + "'"),
              std::string::npos)
        << diagnostics();
    EXPECT_EQ(log.find("Removing '" + running + "' because it is being downloaded in simple mode."),
              std::string::npos)
        << diagnostics();
    {
        // (Running on, or finished by now where the engine opened many connections to the origin:
        // in its hash blocks either way.)
        qbtest::CallingAs mail(*service, kRunning);
        const std::string status = service->fileAttributes(running)["status"];
        EXPECT_TRUE(status == "DOWNLOADING" || status == "COMPLETE") << status << diagnostics();
        if (status == "DOWNLOADING") {
            ASSERT_NO_FATAL_FAILURE(pause(running));
        }
    }

    // Within the bound, as a start weighs the saved records; and a start keeps them all.
    ASSERT_EQ(service->stop(), 0) << diagnostics();
    EXPECT_NE(service->storedMember(running, "simpleDownloadMechanism"), "true");
    int64_t now = savedWeight(running) + savedWeight(bystanders);
    for (const std::string& url : finished) {
        now += savedWeight(url);
    }
    EXPECT_LE(now, bound);
    ASSERT_TRUE(service->start()) << diagnostics();
    EXPECT_EQ(service->log().find("Set aside"), std::string::npos) << diagnostics();
    for (const std::string& url : finished) {
        EXPECT_EQ(service->fileAttributes(url)["status"], "COMPLETE") << url << diagnostics();
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// daemon's finished cache download whose origin keeps its first 4 KiB in memory only (an HTTP-only
// prefix), in 4,096 hash blocks of 1 KiB, daemon bounded at what it holds but for one more ordinary
// download. Another account's player asks for it (serveFile): streamed again, the download would
// weigh its whole integrity data again, for which daemon has no room. It streams again with a
// single GET instead, never weighing that data, and no serve takes its file for a cut. The player gets the origin's bytes, daemon's next download (asked for while the
// player waits) is accepted, what daemon holds stays within its bound, and a restart sets nothing
// aside.
TEST_F(CLIEndToEndUnfinishedAgainAsksRoomTest, AnotherAccountsPlayerTakesNoRoomOfTheFinishedDownloadsOwner) {
    // Once the switch file is there the origin answers ranged requests (what a download streamed
    // again in hash blocks asks for) one each 10 s, the first one at once; whole files (a single
    // GET) at once. The test takes that first one itself: a download streamed again then waits
    // for its first answer for seconds, and daemon's next download is asked for meanwhile.
    const std::string slowNow = originFolder() + "/prefix-slow-now";
    QBTestNginx* origin = nullptr;
    std::string bytes;
    {
        const ScopedEnvironment settings("NGINX_SERVE_SETTINGS", "peer httponly_4096");
        bytes = folderFile("prefix", "first.bin", kRunningSize);
        ASSERT_NO_FATAL_FAILURE(startOrigin(
            "prefix", 1024,
            "set $prefix_held \"\";\nif (-e \"" + slowNow + "\") {\n    set $prefix_held on;\n}\n"
            "if ($http_range = \"\") {\n    set $prefix_held \"\";\n}\nlimit_req zone=prefix burst=100;\n",
            origin, "limit_req_zone $prefix_held zone=prefix:1m rate=6r/m;\n"));
    }
    ASSERT_NO_FATAL_FAILURE(startService(
        {.extraIni = "LogFilterString=*,WARN+ ; CLI_DOWNLOAD_MANAGER_FILE,INFO+ ; QB_JSON_DICTIONARY,INFO+\r\n"}));
    const std::string first = origin->url("/first.bin");
    const std::string next = originUrl("next.bin");
    {
        qbtest::CallingAs owner(*service, kOwner);
        ASSERT_EQ(service->downloadFile(first), "null") << diagnostics();
        ASSERT_EQ(service->waitForEnd(first, 60s)["status"], "COMPLETE") << diagnostics();
    }
    ASSERT_EQ(service->stop(), 0) << diagnostics();
    ASSERT_NE(service->storedMember(first, "httpOnlyBytes"), "") << "the origin kept no prefix in memory";
    const int64_t bound = savedWeight(first) + kRoomLeft;
    ASSERT_GT(CLIAccountBounds::integrityWeight(kRunningSize, 1024, false), 2 * kRoomLeft);
    addToIni("MaxStateBytesPerAccount=" + std::to_string(bound) + "\r\n");
    ASSERT_TRUE(service->start()) << diagnostics();

    // uucp's player; daemon's next download asked for once the player's call was taken (the
    // download streamed again, or not).
    qbtest::writeFile(slowNow, "");
    ASSERT_EQ(qbtest::commandOutput("curl -s -o /dev/null -w '%{http_code}' -r 0-0 " + first), "206");
    const std::string notStreamed = "Not re-streaming '" + first + "' in hash blocks: its integrity data, 4096 hash blocks of 1024 bytes";
    const std::string folder = playerFolder(kBystander, kBystander);
    const pid_t player = service->startPlayerAs(first, folder, kBystander);
    ASSERT_GT(player, 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (service->log().find(notStreamed) == std::string::npos &&
           service->fileAttributes(first)["status"] == "COMPLETE" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    {
        qbtest::CallingAs owner(*service, kOwner);
        EXPECT_EQ(service->downloadFile(next), "null") << diagnostics();
    }
    const std::string answer = qbtest::Service::playerAnswer(player, folder);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 300) << diagnostics();
    const size_t body = answer.find("\r\n\r\n");
    EXPECT_TRUE(body != std::string::npos && answer.substr(body + 4) == bytes)
        << answer.size() << " bytes of answer" << diagnostics();
    {
        qbtest::CallingAs owner(*service, kOwner);
        EXPECT_EQ(service->waitForEnd(next, 60s)["status"], "COMPLETE") << diagnostics();
        EXPECT_EQ(service->waitForEnd(first, 60s)["status"], "COMPLETE") << diagnostics();
    }
    EXPECT_NE(service->log().find(notStreamed), std::string::npos) << diagnostics();
    EXPECT_EQ(service->log().find("another program cut it"), std::string::npos) << diagnostics();

    ASSERT_EQ(service->stop(), 0) << diagnostics();
    EXPECT_LE(savedWeight(first) + savedWeight(next), bound);
    ASSERT_TRUE(service->start()) << diagnostics();
    EXPECT_EQ(service->log().find("Set aside"), std::string::npos) << diagnostics();
    EXPECT_EQ(service->fileAttributes(first)["status"], "COMPLETE") << diagnostics();
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

}  // namespace unfinishedagain
}  // namespace
