// Test fixture: the real service end to end (qbtest::Service, through the service host) with nginx
// on loopback as the origin, for whole-service tests of what each account's calls may do. SetUp
// skips the test unless it runs as root and the accounts it names exist (nobody and daemon by
// default); it writes the origin's one file (random bytes; every download is a link to it under a
// fresh name of its own, so each case has a record of its own and every download the same bytes),
// makes the reachable home below /tmp (TMPDIR may be a folder only root may enter) with a shared
// sticky folder of root's in it (01777, like /tmp), and starts nginx with the slow location and
// any further locations of the origin's folder the suite names. The service itself is started by
// the test (startService), for a desktop user, with the calls coming from one account until the
// test names another (qbtest::CallingAs).
//
// A suite derives from it, passing its Setup to the constructor when it needs another file size,
// rate or further locations:
//
//   class CLIEndToEndSomethingTest : public qbtest::AccountsServiceTest {
//   protected:
//       CLIEndToEndSomethingTest() : AccountsServiceTest({.locations = {{"open", "add_header X open;"}}}) {}
//   };
//
// A suite that makes more in its own SetUp calls this one first, and returns when it skipped the
// test or failed (IsSkipped(), HasFatalFailure()).
//
// Owned by GoogleTest for one test, on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QBTestNginx.h"
#include "QBTestReachableDir.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace qbtest {

class AccountsServiceTest : public testing::Test {
public:
    struct Setup {
        // The accounts the suite calls as besides root; the test is skipped when one is missing.
        std::vector<std::string> accounts = {"nobody", "daemon"};
        // The origin's one file, and the rate of its "slow" location (nginx's limit_rate).
        size_t originSize = 3u << 20;
        std::string slowRate = "512k";
        // Further locations of the origin's folder, by name ("open" serves at /open/<name>), each
        // with its further lines ("add_header X-Marrowgate-Settings open;").
        std::vector<std::pair<std::string, std::string>> locations = {};
    };

    // How the test starts the service. (Every member has its initializer: a test's designated
    // initializer names only what it changes.)
    struct ServiceStart {
        // Further client.ini lines ("Key=value\r\n" each).
        std::string extraIni = "";
        // QB_DESKTOP_USER: who is logged on.
        std::string desktopUser = "nobody";
        // The account whose calls the service gets until a test names another.
        std::string callingAccount = "root";
        // The control-plane node the service logs in to (Service::Options); "": none, offline.
        std::string controlPlane = "";
        // Runs once the service is made and before it starts (the machine's registry store, its
        // API port): the desktop user's Internet settings, say.
        std::function<void(Service&)> beforeStart = nullptr;
        // The earlier product's data.dat imported at the first start (Service::Options), e.g.
        // "global_cachefolderpath=<folder>\n\n" for a cache folder a setting names; "": none.
        std::string dataDat = "";
        // The service's folders below /tmp, where every account may reach them, as an installation
        // below /opt (Service::Options).
        bool reachableByEveryAccount = false;
    };

    // How often the fragment stands in the text (a log, an answer); occurrences do not overlap.
    static size_t countOf(const std::string& text, const std::string& fragment);

protected:
    AccountsServiceTest();
    explicit AccountsServiceTest(Setup setup);

    void SetUp() override;

    // The service for the desktop user, its calls from the calling account (without a start:
    // nobody's, calls from root). Call it under ASSERT_NO_FATAL_FAILURE.
    void startService();
    void startService(const ServiceStart& start);

    // The reachable home below /tmp (0755, root's): the folders callers name lie in it.
    std::string home() const { return m_home.path(); }
    // The shared sticky folder of root's in the home (01777), like /tmp.
    std::string sticky() const { return m_home.path() + "/sticky"; }
    // The account's own folder in the home ("own-<account>", the account's), made on first use
    // with this mode (a later call's mode does not change it).
    std::string ownFolder(const std::string& account, mode_t mode = 0755);

    // The origin's file under a fresh name of its own: its URL, plain (location ""), at the slow
    // rate ("slow") or through a location the suite named ("open").
    std::string originUrl(const std::string& name, const std::string& location = "");
    // A file of the origin's own under the name, of that size with random bytes: its URL, as above.
    std::string originFile(const std::string& name, size_t size, const std::string& location = "");
    // The origin's bytes: what every download of its one file must hold; with a name, what the
    // download of that name must hold (originFile's bytes, else the one file's).
    const std::string& originBytes() const { return m_content; }
    const std::string& originBytes(const std::string& name) const;
    std::string originFolder() const { return m_origin.path(); }
    QBTestNginx& nginx() { return *m_nginx; }
    const QBTestNginx& nginx() const { return *m_nginx; }

    // Further origins, each a further nginx over a folder of its own in the origin's folder (for a
    // suite that needs a content-network origin beside the plain one, or a whole origin at a
    // rate). folderFile writes a file of that size with random bytes into the folder (made on
    // first use) and gives its bytes; startOrigin then starts nginx over the folder with its files
    // (hash blocks of that size when above 0, for a content-network origin; further server lines
    // such as "limit_rate 512k;\n"; further http-block lines, a limit_req_zone say). The origins stop
    // with the test. Call startOrigin under ASSERT_NO_FATAL_FAILURE.
    const std::string& folderFile(const std::string& folder, const std::string& name, size_t size);
    // A file of that many zeros in such a folder, made sparse (it takes no room and no time to
    // write, however large): its path.
    std::string zerosFile(const std::string& folder, const std::string& name, int64_t size);
    void startOrigin(const std::string& folder, int64_t hashBlockSize, const std::string& serverLines,
                     QBTestNginx*& origin, const std::string& httpLines = "");
    // The path of such a folder in the origin's folder.
    std::string originFolder(const std::string& folder) const { return m_origin.path() + "/" + folder; }

    // The download proved by the calling account at the path and finished there (COMPLETE, at
    // that path). Call it under ASSERT_NO_FATAL_FAILURE.
    void downloadFinished(const std::string& url, const std::string& path);
    // The download proved by the calling account at the path and running there, with bytes
    // received. Call it under ASSERT_NO_FATAL_FAILURE.
    void downloadRunning(const std::string& url, const std::string& path);
    // The download paused (pauseFile) and PAUSED. Call it under ASSERT_NO_FATAL_FAILURE.
    void pause(const std::string& url);
    // The download ends COMPLETE at the path with the origin's bytes for the URL's name
    // (originBytes(name)), in a file of the account's.
    // Call it under ASSERT_NO_FATAL_FAILURE where the test cannot go on without it.
    void expectCompleteAt(const std::string& url, const std::string& path, const std::string& account);
    // The whole answer (status line, head and body) that a player run as the account gets from
    // serveFile for the URL; "" when it got none. The player's files lie in the account's folder
    // "player-<account>" of the home.
    std::string play(const std::string& url, const std::string& account);
    // A folder "player-<name>" of the home for the files of a player run as the account (one that
    // a test starts itself, Service::startPlayerAs), the account's, made on first use.
    std::string playerFolder(const std::string& name, const std::string& account = "root");

    // What a failure message shows of the service ("" before it was made).
    std::string diagnostics() const { return service ? service->diagnostics() : ""; }

    // Made by startService; a test may stop and start it again.
    std::unique_ptr<Service> service;

private:
    // The origin's server lines: the slow location and the suite's own.
    std::string _serverLines() const;
    // The further origin's folder of that name, made (0755) when it is not there yet.
    void _makeOriginFolder(const std::string& folder);
    // The URL of the origin's name through the location ("": the plain one).
    std::string _url(const std::string& name, const std::string& location) const;

    Setup m_setup;
    QBTestTempDir m_origin;
    QBTestReachableDir m_home{0755};
    std::unique_ptr<QBTestNginx> m_nginx;
    std::vector<std::unique_ptr<QBTestNginx>> m_furtherOrigins;
    std::string m_content;
    std::map<std::string, std::string> m_files;  // originFile's bytes by name, folderFile's by "folder/name"
};

}  // namespace qbtest
