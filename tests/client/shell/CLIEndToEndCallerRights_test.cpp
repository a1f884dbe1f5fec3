// The real service end to end (through the service host, nginx on loopback as the origin) acting
// for the account that called: each call comes from a socket of one account (nobody, daemon, an
// account made for the test with a supplementary group, root, or a user id with no account), and
// the service answers and acts with exactly that account's rights, whoever the desktop user or the
// download's owner is. Another account's call removes no file it may not remove and writes none it
// may not write; the validation tells a caller nothing about a folder it cannot enter and never
// takes a path in the service's own folders; a download without an owner acts on no path until a
// caller asks for it again; and every caller's own downloads land, delete, reset and play.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "QBTestAccount.h"
#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestCallingAs.h"
#include "QBTestChallenge.h"
#include "QBTestFileSnapshot.h"
#include "QBTestFiles.h"
#include "QBTestProgram.h"
#include "QBTestService.h"

namespace {

using namespace std::chrono_literals;
using qbtest::CallingAs;
using qbtest::FileSnapshot;
using qbtest::isChallenge;
using qbtest::uidOf;

constexpr const char* kServiceFolder = "Permission denied, the service's own folder.";
constexpr const char* kNoFolder = "Target directory doesn't exist.";
constexpr const char* kUnknownCaller = "Permission denied. The calling account is not known.";
constexpr const char* kAnotherAccounts = "Permission denied. The download is another account's.";

// Calls come from root until a test names another account. The origin's one file (3 MiB) is
// served slowly (512 KB/s, about six seconds) at "slow" for a download that must still run when
// it is paused.
class CLIEndToEndCallerRightsTest : public qbtest::AccountsServiceTest {};

// The same, once with each desktop user: who is logged on gives no call more rights.
class CLIEndToEndCallerRightsDesktopTest : public CLIEndToEndCallerRightsTest,
                                           public testing::WithParamInterface<const char*> {};

// One account's download in a shared sticky folder, its file made writable for everyone (0666),
// and another account that would write the deletion's token into that file and call deleteFile:
// the download is its owner's, so the deletion is refused at once (no challenge, nothing written),
// the record stays COMPLETE and the file as it was, the owner's. That holds whether the download's
// owner is nobody, daemon or root. And a caller that may not write a file of another account's standing at a path
// never gets its download there: the challenge cannot be answered, and the file stays as it was.
TEST_P(CLIEndToEndCallerRightsDesktopTest, AnotherAccountsCallRemovesAndWritesNothingItMayNot) {
    const std::string desktopUser = GetParam();
    ASSERT_NO_FATAL_FAILURE(startService({.desktopUser = desktopUser}));
    struct DeleteCase {
        const char* name;
        const char* owner;   // proves the download and makes its file 0666
        const char* caller;  // writes the token into it and deletes
    };
    const DeleteCase deletions[] = {
        {"daemon deletes nobody's download", "nobody", "daemon"},
        {"nobody deletes daemon's download", "daemon", "nobody"},
        {"nobody deletes root's download", "root", "nobody"},
    };
    for (size_t i = 0; i < std::size(deletions); ++i) {
        const DeleteCase& c = deletions[i];
        SCOPED_TRACE(std::string(c.name) + ", desktop user " + desktopUser);
        const std::string name = "deleted" + std::to_string(i) + ".bin";
        const std::string target = sticky() + "/" + name;
        const std::string url = originUrl(name);
        {
            const CallingAs owner(*service, c.owner);
            ASSERT_NO_FATAL_FAILURE(downloadFinished(url, target));
            ASSERT_TRUE(qbtest::runAsUser(c.owner, [&] { return ::chmod(target.c_str(), 0666) == 0; }));
        }
        const FileSnapshot before = FileSnapshot::of(target);
        ASSERT_EQ(before.owner, uidOf(c.owner));
        ASSERT_TRUE(before.bytes == originBytes()) << "other bytes";

        const CallingAs caller(*service, c.caller);
        EXPECT_EQ(service->deleteFileProved(url, c.caller), kAnotherAccounts) << diagnostics();
        service->api("function=runPeriodicTasks&cid=0");
        EXPECT_EQ(service->fileAttributes(url)["status"], "COMPLETE") << diagnostics();
        EXPECT_EQ(FileSnapshot::of(target), before) << "the file stays the owner's, at its name, as it was";
    }

    // Daemon's file (0644: only daemon may write it) stands at a path in the sticky folder: where
    // nobody asks for a new download, and where root's finished download stood (root's file gone,
    // daemon's put in its place) when nobody asks for that download again (root's download: nobody
    // is told so).
    struct DownloadCase {
        const char* name;
        bool rootsDownloadWasThere;
    };
    const DownloadCase downloads[] = {
        {"nobody's new download to daemon's file", false},
        {"nobody asks again for root's download whose name daemon's file took", true},
    };
    for (size_t i = 0; i < std::size(downloads); ++i) {
        const DownloadCase& c = downloads[i];
        SCOPED_TRACE(std::string(c.name) + ", desktop user " + desktopUser);
        const std::string name = "daemons" + std::to_string(i) + ".bin";
        const std::string target = sticky() + "/" + name;
        const std::string url = originUrl(name);
        if (c.rootsDownloadWasThere) {
            const CallingAs root(*service, "root");
            ASSERT_NO_FATAL_FAILURE(downloadFinished(url, target));
            ASSERT_EQ(::unlink(target.c_str()), 0);
        }
        ASSERT_TRUE(qbtest::makeFileAsUser("daemon", target, "daemon's own file", 0644));
        const FileSnapshot daemons = FileSnapshot::of(target);
        const std::set<std::string> names = qbtest::entryNames(sticky());

        const CallingAs nobody(*service, "nobody");
        const std::string first = service->downloadFile(url, target);
        if (isChallenge(first)) {
            EXPECT_FALSE(qbtest::writeFileAsUser("nobody", target, qbtest::tokenOf(first)))
                << "nobody wrote daemon's 0644 file";
            const std::string second = service->downloadFile(url, target);
            EXPECT_NE(second, "null") << "the download went ahead without its path proved";
        } else {
            EXPECT_EQ(first, c.rootsDownloadWasThere ? "Permission denied. The download is another account's."
                                                     : "null")
                << diagnostics();
        }
        service->fileAttributes(url);
        service->api("function=runPeriodicTasks&cid=0");
        // Whatever became of the download meanwhile, it never wrote there.
        qbtest::waitUntil(
            [&] {
                const std::string status = service->fileAttributes(url)["status"];
                return status != "DOWNLOADING" && status != "WAITING";
            },
            30s);
        EXPECT_EQ(FileSnapshot::of(target), daemons) << "daemon's file changed";
        EXPECT_EQ(qbtest::entryNames(sticky()), names) << "another name appeared in the sticky folder";
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

INSTANTIATE_TEST_SUITE_P(DesktopUser, CLIEndToEndCallerRightsDesktopTest, testing::Values("nobody", "root"));

// Paths a caller may not name are refused at the first call, before any challenge, and nothing is
// made there: a path in the service's own folders (its installation folder, its cache, its log
// folder, also reached through a link of root's) is refused for root itself; inside a folder of
// root's that only root may enter (0700), a path in a subfolder that exists gets the same answer
// for nobody and daemon as one in a subfolder that does not (root, who may look, gets the
// challenge for the first); and a caller whose user id has no account acts on no path at all,
// neither a new download's nor the deletion of one placed in root's folder.
TEST_F(CLIEndToEndCallerRightsTest, APathTheCallerMayNotNameIsRefusedBeforeAnyChallenge) {
    ASSERT_EQ(::getpwuid(qbtest::kNoAccountUid), nullptr)
        << "the user id taken for one without an account has one";
    ASSERT_NO_FATAL_FAILURE(startService({.desktopUser = "root"}));
    const std::string install = service->machine().install();
    const std::string cache = install + "/Cache";
    const std::string logs = install + "/Logs";
    const std::string hidden = home() + "/hidden";
    ASSERT_TRUE(qbtest::makeFolderFor("root", hidden, 0700)) << hidden;
    ASSERT_EQ(::mkdir((hidden + "/present").c_str(), 0777), 0);
    ASSERT_EQ(::symlink(cache.c_str(), (home() + "/to-the-cache").c_str()), 0);
    const std::string roots = home() + "/roots";
    ASSERT_TRUE(qbtest::makeFolderFor("root", roots, 0755)) << roots;

    struct Case {
        const char* name;
        const char* caller;  // "": a user id without an account
        std::string path;
        const char* answer;  // null: a challenge
    };
    const Case cases[] = {
        {"the cache folder", "root", cache + "/x.bin", kServiceFolder},
        {"the installation folder", "root", install + "/x.bin", kServiceFolder},
        {"the log folder", "root", logs + "/x.bin", kServiceFolder},
        {"the cache folder through a link", "root", home() + "/to-the-cache/x.bin", kServiceFolder},
        {"nobody: an existing folder inside root's 0700 folder", "nobody", hidden + "/present/x.bin",
         kNoFolder},
        {"nobody: a missing folder inside root's 0700 folder", "nobody", hidden + "/missing/x.bin",
         kNoFolder},
        {"daemon: an existing folder inside root's 0700 folder", "daemon", hidden + "/present/x.bin",
         kNoFolder},
        {"daemon: a missing folder inside root's 0700 folder", "daemon", hidden + "/missing/x.bin",
         kNoFolder},
        {"root: a missing folder inside its 0700 folder", "root", hidden + "/missing/x.bin", kNoFolder},
        {"root: an existing folder inside its 0700 folder", "root", hidden + "/present/x.bin", nullptr},
        {"no account: the sticky folder", "", sticky() + "/x.bin", kUnknownCaller},
        {"no account: root's folder", "", roots + "/x.bin", kUnknownCaller},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string url = originUrl("refused" + std::to_string(i) + ".bin");
        const std::string folder = c.path.substr(0, c.path.rfind('/'));
        const std::set<std::string> before = qbtest::entryNames(folder);
        if (*c.caller == '\0') {
            service->setCallingUserId(qbtest::kNoAccountUid, qbtest::kNoAccountGid);
        } else {
            service->setCallingAccount(c.caller);
        }
        const std::string answer = service->downloadFile(url, c.path);
        service->setCallingAccount("root");
        if (c.answer == nullptr) {
            EXPECT_TRUE(isChallenge(answer)) << answer << diagnostics();
        } else {
            EXPECT_EQ(answer, c.answer) << diagnostics();
        }
        EXPECT_FALSE(qbtest::exists(c.path)) << "something was made at the path";
        EXPECT_EQ(qbtest::entryNames(folder), before) << "the folder changed";
    }

    // Root's download placed in root's folder: a caller without an account may not delete it.
    const std::string url = originUrl("placed.bin");
    const std::string target = roots + "/placed.bin";
    ASSERT_NO_FATAL_FAILURE(downloadFinished(url, target));
    const FileSnapshot placed = FileSnapshot::of(target);
    service->setCallingUserId(qbtest::kNoAccountUid, qbtest::kNoAccountGid);
    EXPECT_EQ(service->deleteFileOnceFree(url, 30s), kUnknownCaller) << diagnostics();
    service->setCallingAccount("root");
    service->api("function=runPeriodicTasks&cid=0");
    EXPECT_EQ(service->fileAttributes(url)["status"], "COMPLETE") << "the download was deleted";
    EXPECT_EQ(FileSnapshot::of(target), placed) << "the file changed";
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A folder on the way that others may only pass through (root's, 0711) holds nobody's own folder
// (0755): nobody's download there, to a new file or written in place into nobody's own file (its
// folder 0555 while the path is proved, so that no name may be made there), ends COMPLETE with the
// origin's bytes, in nobody's file.
TEST_F(CLIEndToEndCallerRightsTest, ADownloadThroughAFolderWithSearchRightsOnlyCompletes) {
    ASSERT_NO_FATAL_FAILURE(startService({.desktopUser = "nobody"}));
    const std::string passage = home() + "/passage";
    ASSERT_TRUE(qbtest::makeFolderFor("root", passage, 0711)) << passage;
    const std::string mine = passage + "/mine";
    ASSERT_TRUE(qbtest::makeFolderFor("nobody", mine, 0755)) << mine;
    const CallingAs nobody(*service, "nobody");
    for (bool inPlace : {false, true}) {
        SCOPED_TRACE(inPlace ? "written in place into nobody's file" : "a new file");
        const std::string name = inPlace ? "in-place.bin" : "new.bin";
        const std::string target = mine + "/" + name;
        const std::string url = originUrl(name);
        if (inPlace) {
            ASSERT_TRUE(qbtest::writeFileAsUser("nobody", target, "nobody's own file"));
            ASSERT_EQ(::chmod(mine.c_str(), 0555), 0);
        }
        const std::string answer = service->downloadFileProved(url, target, "nobody");
        ASSERT_EQ(::chmod(mine.c_str(), 0755), 0);
        EXPECT_EQ(answer, "null") << diagnostics();
        if (answer != "null") {
            continue;
        }
        const FileSnapshot proved = FileSnapshot::of(target);
        expectCompleteAt(url, target, "nobody");
        if (inPlace) {
            EXPECT_EQ(FileSnapshot::of(target).inode, proved.inode) << "not written in place";
        }
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// Every caller's own downloads work with its own rights: nobody, daemon, an account with a
// supplementary group, and root. Into the caller's own folder (0700: only the caller may enter it;
// root's is root's) and into the shared sticky folder, each ends COMPLETE with the origin's bytes
// in the caller's file; the account with the supplementary group also downloads into a folder that
// only that group may write (root's, 0770). A player run as the caller gets the downloads in its
// own folders served from their files, while another account's player is sent to the origin and
// the download stays as it was; deleting the download in the sticky folder (the token written into
// its file) removes the file; resetting a paused download (resetdownload=1) removes its partial
// file.
TEST_F(CLIEndToEndCallerRightsTest, EachCallersOwnDownloadsLandPlayDeleteAndReset) {
    qbtest::TestAccount groups("qbtcaller", "qbtgroup");
    std::vector<std::string> callers = {"nobody", "daemon", "root"};
    if (groups.ready()) {
        callers.insert(callers.begin() + 2, groups.name());
    } else {
        std::cout << "[ SKIPPED  ] the account with a supplementary group: useradd or groupadd failed\n";
    }
    // A player whose download cannot be served from its file is sent to the origin soon.
    ASSERT_NO_FATAL_FAILURE(startService({.extraIni = "StreamRedirTimeoutMS=1000\r\n", .desktopUser = "nobody"}));
    const std::string groupFolder = home() + "/group";
    if (groups.ready()) {
        ASSERT_TRUE(qbtest::makeFolderFor("root", groupFolder, 0770)) << groupFolder;
        ASSERT_EQ(::chown(groupFolder.c_str(), 0, groups.group()), 0);
    }

    struct Download {
        std::string caller;
        std::string what;
        std::string url;
        std::string target;
    };
    std::vector<Download> finished;
    std::vector<Download> paused;
    // Every download asked for first, all waited for afterwards.
    for (const std::string& caller : callers) {
        // Only the caller may enter its own folder.
        const std::string own = ownFolder(caller, 0700);
        std::vector<std::pair<std::string, std::string>> places = {{"its own folder", own},
                                                                   {"the sticky folder", sticky()}};
        if (caller == groups.name()) {
            places.emplace_back("its group's folder", groupFolder);
        }
        const CallingAs as(*service, caller);
        for (const auto& [what, folder] : places) {
            const std::string name = caller + "-" + std::to_string(finished.size()) + ".bin";
            Download download{caller, what, originUrl(name), folder + "/" + name};
            ASSERT_EQ(service->downloadFileProved(download.url, download.target, caller), "null")
                << caller << ", " << what << diagnostics();
            finished.push_back(download);
        }
        const std::string slow = caller + "-slow.bin";
        Download download{caller, "its own folder, paused", originUrl(slow, "slow"), own + "/" + slow};
        ASSERT_EQ(service->downloadFileProved(download.url, download.target, caller), "null")
            << caller << diagnostics();
        paused.push_back(download);
    }

    // The slow downloads, paused while they run, then reset.
    for (const Download& download : paused) {
        SCOPED_TRACE(download.caller + ", " + download.what);
        const CallingAs as(*service, download.caller);
        ASSERT_EQ(service->waitForProgress(download.url, 60s)["status"], "DOWNLOADING") << diagnostics();
        ASSERT_NO_FATAL_FAILURE(pause(download.url));
        ASSERT_TRUE(qbtest::exists(download.target + ".part"));
        EXPECT_EQ(FileSnapshot::of(download.target + ".part").owner, uidOf(download.caller));
        qbtest::Service::Caller reset;
        reset.query = "&resetdownload=1&wait=1";
        EXPECT_EQ(service->downloadFile(download.url, "", reset), "null") << diagnostics();
        EXPECT_FALSE(qbtest::exists(download.target + ".part")) << "the partial file stayed";
        EXPECT_FALSE(qbtest::exists(download.target));
    }

    for (const Download& download : finished) {
        SCOPED_TRACE(download.caller + ", " + download.what);
        expectCompleteAt(download.url, download.target, download.caller);
    }

    // A player of the caller's account gets the downloads in the caller's own folders served from
    // their files; the deletion of the one in the sticky folder removes its file.
    for (const Download& download : finished) {
        SCOPED_TRACE(download.caller + ", " + download.what);
        const CallingAs as(*service, download.caller);
        if (download.what == "the sticky folder") {
            EXPECT_EQ(service->deleteFileProved(download.url, download.caller), "null") << diagnostics();
            EXPECT_TRUE(service->waitUntilForgotten(download.url, 30s)) << diagnostics();
            EXPECT_FALSE(qbtest::exists(download.target)) << "the caller's own download was not deleted";
            continue;
        }
        const std::string answer = play(download.url, download.caller);
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 300);
        const size_t body = answer.find("\r\n\r\n");
        EXPECT_TRUE(body != std::string::npos && answer.substr(body + 4) == originBytes())
            << "the player got other bytes";
    }
    // Another account's player is never served from a file in a folder it may not enter: it is
    // sent to the origin, and the download stays as it was.
    for (const Download& download : finished) {
        if (download.caller != "daemon" || download.what != "its own folder") {
            continue;
        }
        SCOPED_TRACE("nobody's player of daemon's download in daemon's own folder");
        const FileSnapshot daemons = FileSnapshot::of(download.target);
        {
            const CallingAs as(*service, "nobody");
            const std::string answer = play(download.url, "nobody");
            EXPECT_EQ(answer.rfind("HTTP/1.1 302 ", 0), 0u) << answer.substr(0, 300);
            EXPECT_NE(answer.find("\r\nLocation: " + download.url + "\r\n"), std::string::npos)
                << answer.substr(0, 300);
        }
        EXPECT_EQ(FileSnapshot::of(download.target), daemons) << "daemon's file changed";
        const CallingAs as(*service, "daemon");
        EXPECT_EQ(service->fileAttributes(download.url)["status"], "COMPLETE");
        const std::string answer = play(download.url, "daemon");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << "daemon's own player: " << answer.substr(0, 300);
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// A download placed at a caller's path whose record has no owner (as an earlier version left it):
// nobody's finished download, and nobody's download stopped while it ran. With the service
// stopped, the owner is taken out of the state file and daemon puts a file of its own, which
// everyone may write (0666), at the finished download's name and at the other's partial-file
// name. Started again, looked at, asked for without a path and through a housekeeping pass, the
// service never writes daemon's files. nobody then asks for each download with a path of its own
// and proves it: the download starts again for nobody and ends COMPLETE there, nobody's file with
// the origin's bytes, daemon's files still as they were.
TEST_F(CLIEndToEndCallerRightsTest, ADownloadWithoutAnOwnerActsOnNoPathUntilACallerAsksAgain) {
    ASSERT_NO_FATAL_FAILURE(startService({.desktopUser = "nobody"}));
    const std::string own = ownFolder("nobody");
    struct Case {
        const char* name;
        bool running;  // else finished
        std::string url;
        std::string placed;  // the name daemon's file takes
    };
    Case cases[] = {
        {"a finished download", false, originUrl("finished.bin"), sticky() + "/finished.bin"},
        {"a download stopped while it ran", true, originUrl("running.bin", "slow"),
         sticky() + "/running.bin.part"},
    };
    {
        const CallingAs nobody(*service, "nobody");
        for (Case& c : cases) {
            SCOPED_TRACE(c.name);
            if (c.running) {
                const std::string target = sticky() + "/running.bin";
                ASSERT_EQ(service->downloadFileProved(c.url, target, "nobody"), "null") << diagnostics();
                ASSERT_EQ(service->waitForProgress(c.url, 60s)["status"], "DOWNLOADING") << diagnostics();
                ASSERT_TRUE(qbtest::waitUntil([&] { return qbtest::exists(c.placed); }, 30s))
                    << diagnostics();
            } else {
                ASSERT_NO_FATAL_FAILURE(downloadFinished(c.url, c.placed));
            }
        }
    }
    const std::string stateFile = service->machine().stateFile();
    ASSERT_EQ(service->stop(), 0) << diagnostics();
    // A change record behind the others takes each record's owner away.
    std::string record = "\n{\n  \"deletions\": {\n    \"files\": {\n";
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_EQ(service->storedMember(cases[i].url, "owner"), "\"nobody\"") << cases[i].name;
        record += std::string(i == 0 ? "" : ",\n") + "      \"0:" + cases[i].url + "\": {\"owner\": null}";
    }
    record += "\n    }\n  }\n}\n";
    std::ofstream(stateFile, std::ios::binary | std::ios::app) << record;
    for (const Case& c : cases) {
        ASSERT_EQ(service->storedMember(c.url, "owner"), "") << c.name << ": the owner is still stored";
        ASSERT_NE(service->storedMember(c.url, "path"), "") << c.name << ": the record is gone";
    }

    std::map<std::string, FileSnapshot> daemons;
    for (const Case& c : cases) {
        ASSERT_EQ(::unlink(c.placed.c_str()), 0) << c.placed;
        ASSERT_TRUE(qbtest::makeFileAsUser("daemon", c.placed, "daemon's own file", 0666));
        daemons[c.placed] = FileSnapshot::of(c.placed);
    }
    ASSERT_TRUE(service->start()) << diagnostics();
    {
        const CallingAs nobody(*service, "nobody");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_FALSE(service->fileAttributes(c.url).empty()) << "the download was lost";
            EXPECT_EQ(service->downloadFile(c.url), "null") << diagnostics();
        }
        service->api("function=runPeriodicTasks&cid=0");
        for (const Case& c : cases) {
            service->waitForEnd(c.url, 10s);
        }
        for (const auto& [path, snapshot] : daemons) {
            EXPECT_EQ(FileSnapshot::of(path), snapshot) << path << ": written without an owner";
        }

        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string target = own + "/" + c.url.substr(c.url.rfind('/') + 1);
            ASSERT_EQ(service->downloadFileProved(c.url, target, "nobody"), "null") << diagnostics();
            expectCompleteAt(c.url, target, "nobody");
        }
    }
    for (const auto& [path, snapshot] : daemons) {
        EXPECT_EQ(FileSnapshot::of(path), snapshot) << path;
    }
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

}  // namespace
