// The real service end to end, each call from a socket of the account it stands for: a download
// that one account placed at a path of its own is that account's. Its bytes are served from that
// file only to its owner's players and root's: another account's player is sent to the origin at
// once, whatever the owner wrote into its file; and only from a file that no account but the
// player's and root's may write (its mode, an access list, the accounts of its group), root's
// players as well. Only the owner and root reset it or learn where it lies. A challenge another
// account leaves unanswered holds nobody's download into the cache back, nor its player. The
// owner's own flows, root's and a cache download shared by two accounts stay as they were.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "QBTestAccount.h"
#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestCallingAs.h"
#include "QBTestChallenge.h"
#include "QBTestFileSnapshot.h"
#include "QBTestFiles.h"
#include "QBTestGroup.h"

namespace {
namespace placedowner {

using namespace std::chrono_literals;
using qbtest::CallingAs;
using qbtest::FileSnapshot;
using qbtest::isChallenge;
using qbtest::tokenOf;

constexpr const char* kAnotherAccounts = "Permission denied. The download is another account's.";
// A player is sent to the origin only at once: the wait for a download that never becomes
// servable is longer than any test.
constexpr const char* kNoLateRedirect = "StreamRedirTimeoutMS=600000\r\n";

// The status line of a player's answer ("HTTP/1.1 200 OK").
std::string statusOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// The body of a player's answer.
std::string bodyOf(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Other bytes of the same length written over the file in place by the account (the same inode),
// its times put back afterwards when keepTimes.
bool overwriteInPlace(const std::string& account, const std::string& path, bool keepTimes) {
    return qbtest::runAsUser(account, [&] {
        struct stat before {};
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0 || ::fstat(fd, &before) != 0) {
            return false;
        }
        const std::string other(static_cast<size_t>(before.st_size), 'X');
        bool done = ::pwrite(fd, other.data(), other.size(), 0) == static_cast<ssize_t>(other.size());
        if (keepTimes) {
            const struct timespec times[2] = {before.st_atim, before.st_mtim};
            done = done && ::futimens(fd, times) == 0;
        }
        return ::close(fd) == 0 && done;
    });
}

class CLIEndToEndPlacedOwnerTest : public qbtest::AccountsServiceTest {};

// daemon's download finished in daemon's own folder, then written over in place by daemon (with and
// without its times put back): the desktop user's page asks for the same URL without a path
// (answered null, changing nothing), and its player is sent to the origin at once, never served
// daemon's bytes; nobody may not open it either. Root's player is sent to the origin too (daemon may
// write the file). Before daemon writes, the owner's player gets the origin's bytes.
TEST_F(CLIEndToEndPlacedOwnerTest, AnotherAccountsPlayerIsSentToTheOriginNeverServedThePlacedFile) {
    ASSERT_NO_FATAL_FAILURE(startService({.extraIni = kNoLateRedirect}));
    for (const bool keepTimes : {false, true}) {
        SCOPED_TRACE(keepTimes ? "times put back" : "times left");
        const std::string name = std::string("placed-") + (keepTimes ? "kept" : "left") + ".bin";
        const std::string url = originUrl(name);
        const std::string path = ownFolder("daemon") + "/" + name;
        {
            const CallingAs daemon(*service, "daemon");
            ASSERT_NO_FATAL_FAILURE(downloadFinished(url, path));
        }
        if (!keepTimes) {
            const std::string owners = play(url, "daemon");
            EXPECT_EQ(statusOf(owners), "HTTP/1.1 200 OK") << diagnostics();
            EXPECT_TRUE(bodyOf(owners) == originBytes()) << "the owner's player got other bytes";
        }
        ASSERT_TRUE(overwriteInPlace("daemon", path, keepTimes));

        {
            const CallingAs nobody(*service, "nobody");
            EXPECT_EQ(service->downloadFile(url), "null") << diagnostics();
            EXPECT_EQ(service->api("function=openFile&cid=0&url=" + qbtest::Service::encode(url)),
                      std::string(R"({")") + url + R"(":")" + kAnotherAccounts + R"("})");
        }
        const std::string players = play(url, "nobody");
        EXPECT_EQ(statusOf(players), "HTTP/1.1 302 Found") << players.substr(0, 400) << diagnostics();
        EXPECT_NE(players.find("Location: " + url), std::string::npos) << players.substr(0, 400);
        EXPECT_EQ(players.find("XXXXXXXX"), std::string::npos) << "daemon's bytes were served to nobody";
    }
    // Root's player is sent to the origin as well: daemon may write its file.
    const std::string url = originUrl("placed-root-plays.bin");
    {
        const CallingAs daemon(*service, "daemon");
        ASSERT_NO_FATAL_FAILURE(downloadFinished(url, ownFolder("daemon") + "/placed-root-plays.bin"));
    }
    const std::string roots = play(url, "root");
    EXPECT_EQ(statusOf(roots), "HTTP/1.1 302 Found") << roots.substr(0, 400) << diagnostics();
    EXPECT_NE(roots.find("Location: " + url), std::string::npos) << roots.substr(0, 400);
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// Downloads finished in their owners' own folders, each file then given writers besides its owner:
// nobody's with an access-list entry for daemon (the mode then reads 0664; daemon writes its bytes
// in place), one account's whose own primary group daemon is a member of (0664), nobody's in a
// group daemon belongs to (0664). Each owner's player is sent to the origin from those, never
// served daemon's bytes, and served nobody's plain file, the file of an account whose primary
// group is its alone (0664), and nobody's files whose access lists give no other account write:
// an entry that names nobody itself, and one for daemon whose write the mask takes (daemon cannot
// write it). Root's player is sent to the origin from nobody's plain file (nobody may write it)
// and served root's own download.
TEST_F(CLIEndToEndPlacedOwnerTest, APlayerIsServedOnlyAFileNoOtherAccountMayWrite) {
    qbtest::TestAccount alone("qbtalone");
    qbtest::TestAccount sharing("qbtsharing");
    if (!alone.ready() || !sharing.ready()) {
        GTEST_SKIP() << "useradd failed";
    }
    qbtest::TestGroup group("qbtwriters");
    ASSERT_TRUE(group.ready() && group.add("nobody") && group.add("daemon"));
    // (useradd made each account's primary group under its own name.)
    qbtest::TestGroup sharingsOwn = qbtest::TestGroup::existing(sharing.name());
    ASSERT_TRUE(sharingsOwn.add("daemon"));
    ASSERT_NO_FATAL_FAILURE(startService({.extraIni = kNoLateRedirect}));
    enum class Writers { NONE, ACCESS_ENTRY, OWNERS_OWN_ENTRY, MASKED_ENTRY, PRIMARY_GROUP, OTHER_GROUP };
    const struct {
        const char* name;
        std::string owner;
        Writers writers;
        bool served;
    } cases[] = {
        {"a plain file", "nobody", Writers::NONE, true},
        {"an access-list entry for daemon", "nobody", Writers::ACCESS_ENTRY, false},
        {"an access-list entry for its owner itself", "nobody", Writers::OWNERS_OWN_ENTRY, true},
        {"an entry for daemon whose write the mask takes", "nobody", Writers::MASKED_ENTRY, true},
        {"a primary group of its own alone", alone.name(), Writers::PRIMARY_GROUP, true},
        {"a primary group daemon is a member of", sharing.name(), Writers::PRIMARY_GROUP, false},
        {"a group daemon belongs to", "nobody", Writers::OTHER_GROUP, false},
    };
    std::string plainUrl;
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "writers-" + std::to_string(made++) + ".bin";
        const std::string url = originUrl(name);
        const std::string path = ownFolder(c.owner) + "/" + name;
        {
            const CallingAs owner(*service, c.owner);
            ASSERT_NO_FATAL_FAILURE(downloadFinished(url, path));
        }
        switch (c.writers) {
            case Writers::NONE:
                plainUrl = url;
                break;
            case Writers::ACCESS_ENTRY:
                ASSERT_EQ(std::system(("setfacl -m u:daemon:rw- '" + path + "'").c_str()), 0);
                ASSERT_EQ(FileSnapshot::of(path).mode & 0777, 0664u);
                ASSERT_TRUE(overwriteInPlace("daemon", path, false)) << "daemon may not write it";
                break;
            case Writers::OWNERS_OWN_ENTRY:
                ASSERT_EQ(std::system(("setfacl -m u:" + c.owner + ":rw- '" + path + "'").c_str()), 0);
                ASSERT_EQ(FileSnapshot::of(path).mode & 0777, 0664u);
                break;
            case Writers::MASKED_ENTRY:
                ASSERT_EQ(std::system(("setfacl -m u:daemon:rw-,m::r-- '" + path + "'").c_str()), 0);
                ASSERT_EQ(FileSnapshot::of(path).mode & 0777, 0644u);
                ASSERT_FALSE(overwriteInPlace("daemon", path, false)) << "daemon may write it";
                break;
            case Writers::PRIMARY_GROUP:
                ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
                break;
            case Writers::OTHER_GROUP:
                ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), group.gid()), 0);
                ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
                break;
        }
        const std::string players = play(url, c.owner);
        if (c.served) {
            EXPECT_EQ(statusOf(players), "HTTP/1.1 200 OK") << players.substr(0, 400) << diagnostics();
            EXPECT_TRUE(bodyOf(players) == originBytes()) << "other bytes";
        } else {
            EXPECT_EQ(statusOf(players), "HTTP/1.1 302 Found") << players.substr(0, 400) << diagnostics();
            EXPECT_NE(players.find("Location: " + url), std::string::npos) << players.substr(0, 400);
            EXPECT_EQ(players.find("XXXXXXXX"), std::string::npos) << "daemon's bytes were served";
        }
    }
    const std::string roots = play(plainUrl, "root");
    EXPECT_EQ(statusOf(roots), "HTTP/1.1 302 Found") << roots.substr(0, 400) << diagnostics();
    EXPECT_NE(roots.find("Location: " + plainUrl), std::string::npos) << roots.substr(0, 400);
    const std::string rootsUrl = originUrl("writers-roots.bin");
    ASSERT_NO_FATAL_FAILURE(downloadFinished(rootsUrl, ownFolder("root") + "/writers-roots.bin"));
    const std::string rootsOwn = play(rootsUrl, "root");
    EXPECT_EQ(statusOf(rootsOwn), "HTTP/1.1 200 OK") << rootsOwn.substr(0, 400) << diagnostics();
    EXPECT_TRUE(bodyOf(rootsOwn) == originBytes()) << "other bytes";
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// nobody's download COMPLETE in nobody's own folder; daemon resets it with a path of its own, and
// without one, through downloadFile and registerUrl: each refused, nothing changes. nobody still
// finds its download where it was, its player is served the origin's bytes, and nobody's own call
// with its path is answered null. nobody's own reset starts it over, as before.
TEST_F(CLIEndToEndPlacedOwnerTest, OnlyTheOwnerAndRootResetAPlacedDownload) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string url = originUrl("reset.bin");
    const std::string path = ownFolder("nobody") + "/reset.bin";
    {
        const CallingAs nobody(*service, "nobody");
        ASSERT_NO_FATAL_FAILURE(downloadFinished(url, path));
    }
    const FileSnapshot finished = FileSnapshot::of(path);
    {
        const CallingAs daemon(*service, "daemon");
        const std::string daemons = ownFolder("daemon") + "/reset.bin";
        const qbtest::Service::Caller reset{0, "&resetdownload=1", {}};
        EXPECT_EQ(service->downloadFile(url, daemons, reset), kAnotherAccounts) << diagnostics();
        EXPECT_EQ(service->downloadFile(url, "", reset), kAnotherAccounts) << diagnostics();
        EXPECT_EQ(service->api("function=registerUrl&cid=0&urlSetId=7&resetdownload=1&url=" +
                               qbtest::Service::encode(url)),
                  std::string(R"({"result":")") + kAnotherAccounts + R"("})");
        EXPECT_FALSE(qbtest::exists(daemons)) << "daemon's path was used";
    }
    const CallingAs nobody(*service, "nobody");
    const std::map<std::string, std::string> attributes = service->fileAttributes(url);
    EXPECT_EQ(attributes.at("status"), "COMPLETE") << diagnostics();
    EXPECT_EQ(attributes.at("path"), path);
    EXPECT_EQ(FileSnapshot::of(path), finished);
    const std::string players = play(url, "nobody");
    EXPECT_EQ(statusOf(players), "HTTP/1.1 200 OK") << diagnostics();
    EXPECT_TRUE(bodyOf(players) == originBytes()) << "other bytes";
    EXPECT_EQ(service->downloadFile(url, path), "null") << diagnostics();

    const qbtest::Service::Caller reset{0, "&resetdownload=1", {}};
    const std::string again = service->downloadFile(url, path, reset);
    EXPECT_TRUE(isChallenge(again)) << "the owner's own reset: " << again << diagnostics();
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// daemon asks for a download at a path of its own and never writes the token. Once that challenge
// is older than the wait for a proof in the making (PendingProofWaitSec, here 1 s), the desktop
// user's page asks for the same URL without a path: the download goes into the cache at once and
// ends COMPLETE there, and the desktop user's player plays it at once. daemon's token written later
// is told its challenge was void (the download stays in the cache), and daemon's player plays it as
// well. A player that comes first, with daemon's challenge pending, plays at once too.
TEST_F(CLIEndToEndPlacedOwnerTest, AnotherAccountsUnansweredChallengeHoldsNoDownloadIntoTheCacheBack) {
    ASSERT_NO_FATAL_FAILURE(startService({.extraIni = std::string(kNoLateRedirect) + "PendingProofWaitSec=1\r\n"}));
    const std::string pageUrl = originUrl("pending-page.bin");
    const std::string playerUrl = originUrl("pending-player.bin");
    std::map<std::string, std::string> tokens;
    {
        const CallingAs daemon(*service, "daemon");
        for (const std::string& url : {pageUrl, playerUrl}) {
            const std::string challenge = service->downloadFile(url, ownFolder("daemon") + url.substr(url.rfind('/')));
            ASSERT_TRUE(isChallenge(challenge)) << challenge << diagnostics();
            tokens[url] = tokenOf(challenge);
        }
    }
    // Checks are timed in whole seconds: two of them lie past a wait of one.
    std::this_thread::sleep_for(2100ms);
    {
        const CallingAs nobody(*service, "nobody");
        EXPECT_EQ(service->downloadFile(pageUrl), "null") << diagnostics();
        const std::map<std::string, std::string> attributes = service->waitForEnd(pageUrl, 60s);
        EXPECT_EQ(attributes.at("status"), "COMPLETE") << attributes.at("errorstring") << diagnostics();
    }
    for (const std::string& url : {pageUrl, playerUrl}) {
        SCOPED_TRACE(url);
        const std::string players = play(url, "nobody");
        EXPECT_EQ(statusOf(players), "HTTP/1.1 200 OK") << players.substr(0, 400) << diagnostics();
        EXPECT_TRUE(bodyOf(players) == originBytes()) << "other bytes";
    }
    const CallingAs daemon(*service, "daemon");
    for (const std::string& url : {pageUrl, playerUrl}) {
        SCOPED_TRACE(url);
        const std::string path = ownFolder("daemon") + url.substr(url.rfind('/'));
        ASSERT_TRUE(qbtest::writeFileAsUser("daemon", path, tokens[url]));
        EXPECT_EQ(service->downloadFile(url, path),
                  "Challenge void: another account's call took the download into the cache; the path was not used.")
            << diagnostics();
        EXPECT_EQ(qbtest::readFile(path), tokens[url]) << "daemon's file was taken";
        const std::string placed = service->fileAttributes(url)["path"];
        EXPECT_EQ(placed.find(ownFolder("daemon")), std::string::npos) << placed;
    }
    // A cache download is every account's: daemon's player plays it too.
    const std::string daemons = play(pageUrl, "daemon");
    EXPECT_EQ(statusOf(daemons), "HTTP/1.1 200 OK") << daemons.substr(0, 400) << diagnostics();
    EXPECT_TRUE(bodyOf(daemons) == originBytes()) << "other bytes";
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// root's download finished in root's own 0700 folder: nobody's poll says nothing of where it lies
// (no "path"), root's does. nobody's own download's path is told to nobody and to root, not to
// daemon; a cache download's path to every account.
TEST_F(CLIEndToEndPlacedOwnerTest, APollNamesAPlacedDownloadsPathOnlyToItsOwnerAndRoot) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const std::string rootsUrl = originUrl("private.bin");
    const std::string rootsPath = ownFolder("root", 0700) + "/private.bin";
    ASSERT_NO_FATAL_FAILURE(downloadFinished(rootsUrl, rootsPath));
    const std::string nobodysUrl = originUrl("nobodys.bin");
    const std::string nobodysPath = ownFolder("nobody") + "/nobodys.bin";
    {
        const CallingAs nobody(*service, "nobody");
        ASSERT_NO_FATAL_FAILURE(downloadFinished(nobodysUrl, nobodysPath));
    }
    const std::string cacheUrl = originUrl("cached.bin");
    ASSERT_EQ(service->downloadFile(cacheUrl), "null");
    const std::string cachePath = service->waitForEnd(cacheUrl, 60s)["path"];
    ASSERT_FALSE(cachePath.empty()) << diagnostics();

    const struct {
        const char* account;
        std::string url;
        std::string path;  // "": none told
    } cases[] = {
        {"nobody", rootsUrl, ""},         {"daemon", rootsUrl, ""},           {"root", rootsUrl, rootsPath},
        {"nobody", nobodysUrl, nobodysPath}, {"daemon", nobodysUrl, ""},      {"root", nobodysUrl, nobodysPath},
        {"nobody", cacheUrl, cachePath},  {"daemon", cacheUrl, cachePath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.account) + " polls " + c.url);
        const CallingAs caller(*service, c.account);
        std::map<std::string, std::string> attributes = service->fileAttributes(c.url);
        EXPECT_EQ(attributes["status"], "COMPLETE") << diagnostics();
        EXPECT_EQ(attributes.count("path"), c.path.empty() ? 0u : 1u);
        EXPECT_EQ(attributes["path"], c.path);
        const std::string named = service->api("function=getFileAttributes&cid=0&name=path&url=" +
                                               qbtest::Service::encode(c.url));
        EXPECT_EQ(named.find(ownFolder("root", 0700)) != std::string::npos, c.path == rootsPath) << named;
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

}  // namespace placedowner
}  // namespace
