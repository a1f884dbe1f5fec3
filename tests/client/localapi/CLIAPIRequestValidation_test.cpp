#include "CLICaller.h"
#include "CLIAPIRequest.h"

#include <gtest/gtest.h>

#include "QBFileDir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../shell/CLIServiceTestSupport.h"
#include "CLIAPIRequestTestSupport.h"
#include "CLIAPIDownloadRequestCollection.h"
#include "CLIActAsOwner.h"
#include "CLIBrainDeleteFileA.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIPathChecks.h"
#include "CLISharedData.h"
#include "PlatformDirHandle.h"
#include "PlatformFs.h"
#include "PlatformFsIdentity.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBFileAttributes.h"
#include "QBFileDir.h"
#include "QBJson.h"
#include "QBPlatformSystemRoots.h"
#include "QBString.h"
#include "QBTestAsUser.h"
#include "QBTestFiles.h"
#include "QBTestReachableDir.h"
#include "QBUrl.h"

namespace {

constexpr const char* kChallenge = "Challenge:";

// Downloads and deletes judged for an unprivileged logged-on user ("nobody", named by
// QB_DESKTOP_USER) while the test, like the service, runs as root: "target" is root's 0755
// folder, "mine" the user's own, both in a folder that nobody can reach wherever TMPDIR lies.
class CLIAPIRequestValidationTest : public CLIAPIRequestFixture {
protected:
    CLIAPIRequestValidationTest() : m_desktopUser("QB_DESKTOP_USER", "nobody") {
        // No configured account, login sessions or processes: the environment names the user.
        qbplatform::resetSystemRoots();
        client.dir.write("empty/.keep", "");
        qbplatform::setLoginSessionsFolder(client.dir.path() + "/empty");
        qbplatform::setProcRoot(client.dir.path() + "/empty");
        setCustomer(kRequestTestCid, {}, {});
        client.globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
        target = m_reachable.path() + "/target";
        mine = m_reachable.path() + "/mine";
        ::mkdir(target.c_str(), 0755);
        ::mkdir(mine.c_str(), 0755);
        if (const struct passwd* nobody = ::getpwnam("nobody")) {
            m_nobodyOwnsMine = ::chown(mine.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
            // The calls come from that user.
            m_caller = CLICaller::ofUser(nobody->pw_uid);
        }
    }
    void SetUp() override {
        if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
            GTEST_SKIP() << "needs root and the account nobody";
        }
        ASSERT_TRUE(m_reachable.ready());
        ASSERT_TRUE(m_nobodyOwnsMine);
    }

    std::unique_ptr<CLITestApiCall> download(const std::string& query,
                                             const std::vector<std::string>& headers = {}) {
        auto call =
            run("function=downloadFile&cid=" + std::to_string(kRequestTestCid) + "&" + query, kPort, headers);
        EXPECT_TRUE(call->request->isDone());
        return call;
    }
    static std::string query(const std::string& url, const std::string& path) {
        return "url=" + QBUrlEncode(url) + (path.empty() ? "" : "&path=" + QBUrlEncode(path));
    }
    std::shared_ptr<CLIFileAttributes> record(const std::string& url) {
        return client.files.getFileAttributes(QBFileAttributes::makeFileKey(kRequestTestCid, url));
    }
    // The token of a "Challenge:" member; "" (with a failure) for anything else.
    static std::string tokenOf(const CLITestApiCall& call, const std::string& url) {
        const std::string value = call.member(url);
        EXPECT_EQ(value.rfind(kChallenge, 0), 0u) << call.replyBody();
        return value.size() > 10 ? value.substr(10) : std::string();
    }
    static bool isNull(const CLITestApiCall& call, const std::string& url) {
        auto json = call.json();
        const QBJsonData* value = json ? json->get(url) : nullptr;
        return value != nullptr && value->isNull();
    }
    size_t postedCommands() { return drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE).size(); }

    std::string target;
    std::string mine;

private:
    ScopedEnvironment m_desktopUser;
    QBTestReachableDir m_reachable;
    bool m_nobodyOwnsMine = false;
};

// ---- The challenge ----

TEST_F(CLIAPIRequestValidationTest, ATokenWrittenAtThePathAuthorizesIt) {
    // Without a path there is nothing to prove.
    const std::string plain = "http://cdn.test/plain.bin";
    auto call = download(query(plain, ""));
    EXPECT_TRUE(isNull(*call, plain)) << call->replyBody();
    EXPECT_EQ(postedCommands(), 1u);

    const std::string url = "http://cdn.test/out.bin";
    const std::string path = mine + "/out.bin";
    call = download(query(url, path));
    const std::string token = tokenOf(*call, url);
    EXPECT_EQ(token.size(), 44u);
    EXPECT_EQ(postedCommands(), 0u);
    EXPECT_FALSE(record(url)->test(QBFileAttributes::VALID_PATH));
    EXPECT_EQ(record(url)->getString(QBFileAttributes::PATH), "");

    // Case does not matter.
    ASSERT_TRUE(qbtest::writeFileAsUser("nobody", path, QBToUpper(token)));
    call = download(query(url, path));
    EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
    EXPECT_TRUE(record(url)->test(QBFileAttributes::VALID_PATH));
    EXPECT_FALSE(QBFileExists(path));
    EXPECT_EQ(record(url)->getString(QBFileAttributes::PATH), path + ".part");
    EXPECT_EQ(postedCommands(), 1u);
    EXPECT_TRUE(log.contains("File '" + path + "' contains valid token, unsafe operation authorized."));

    // Authorized once, the path is not checked again.
    call = download(query(url, path));
    EXPECT_TRUE(isNull(*call, url));
    EXPECT_TRUE(log.contains("Already validated '" + url + "', for path '" + path + "', not validating."));
}

// Root's file in root's folder, written by root: the user may write it (0666) or only read it
// (0644, where the right token counts for nothing).
TEST_F(CLIAPIRequestValidationTest, AFailedTokenRefusesMarksTheRecordAndIsNotTriedTwice) {
    const std::string wrongBytes(44, 'Q');
    struct Case {
        const char* name;
        bool writeFile;
        std::string content;  // appended to the token when tokenFirst
        bool tokenFirst;
        mode_t mode;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"trailing newline", true, "\n", true, 0666,
         "Permission denied. Can't validate token (invalid file size)"},
        {"wrong bytes", true, wrongBytes, false, 0666,
         "Permission denied, Can't validate token (invalid token)"},
        {"no file", false, "", false, 0666, "Permission denied. Can't validate token (no file)"},
        {"the token in a file the user may only read", true, "", true, 0644,
         "Permission denied. Can't validate token (file not writable)"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = "http://cdn.test/f" + std::to_string(++n) + ".bin";
        const std::string path = target + "/f" + std::to_string(n) + ".bin";
        const std::string token = tokenOf(*download(query(url, path)), url);
        if (c.writeFile) {
            ASSERT_TRUE(QBFileSave(path, (c.tokenFirst ? token : std::string()) + c.content));
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        auto call = download(query(url, path));
        EXPECT_EQ(call->member(url), c.error);
        EXPECT_TRUE(record(url)->test(QBFileAttributes::DELETE));
        EXPECT_FALSE(CLIPathChecks::anyPending(*record(url), false));
        EXPECT_EQ(postedCommands(), 0u);
        // The next call is a new request: a new token.
        const std::string next = tokenOf(*download(query(url, path)), url);
        EXPECT_EQ(next.size(), 44u);
        EXPECT_NE(next, token);
    }
    // What the named file holds never reaches the log.
    EXPECT_TRUE(log.contains("does not match the expected 44 characters."));
    EXPECT_FALSE(log.contains(wrongBytes));
}

// With the housekeeping thread lent, a refused token queues the record there, and its pass
// removes it.
TEST_F(CLIAPIRequestValidationTest, AFailedTokenQueuesTheRecordForTheHousekeepingPass) {
    CLIBrain& brain = useBrain();
    const std::string url = "http://cdn.test/gone.bin";
    const std::string path = target + "/gone.bin";
    tokenOf(*download(query(url, path)), url);
    auto call = download(query(url, path));
    EXPECT_EQ(call->member(url), "Permission denied. Can't validate token (no file)");
    const std::string key = QBFileAttributes::makeFileKey(kRequestTestCid, url);
    EXPECT_EQ(brain.getDeleteFileA().getQueuedKeys(), std::vector<std::string>{key});
    brain.getDeleteFileA().deleteMarkedFiles();
    EXPECT_EQ(record(url), nullptr);
}

TEST_F(CLIAPIRequestValidationTest, TargetDirectoryMustExist) {
    const std::string url = "http://cdn.test/x.bin";
    auto call = download(query(url, client.dir.path() + "/missing/x.bin"));
    EXPECT_EQ(call->member(url), "Target directory doesn't exist.");
    EXPECT_TRUE(log.contains("Target directory doesn't exist: " + client.dir.path() + "/missing/"));
    EXPECT_EQ(postedCommands(), 0u);
}

// When the random generator fails there is no token to prove anything with: the download to a
// path and the deletion are refused, the files at those paths stay as they are, and the next
// call (with a working generator) gets a challenge as usual.
TEST_F(CLIAPIRequestValidationTest, WithoutATokenNothingIsDownloadedOrDeleted) {
    struct FailingRandom {
        FailingRandom() {
            CLIAPIRequest::setRandomBytesSource([](unsigned char*, size_t) { return false; });
        }
        ~FailingRandom() { CLIAPIRequest::setRandomBytesSource(nullptr); }
    };
    const std::string refusal = "Permission denied. Can't create a challenge token";
    const std::string url = "http://cdn.test/kept.bin";
    const std::string path = target + "/kept.bin";
    ASSERT_TRUE(QBFileSave(path, "root's own bytes"));
    const std::string doomedUrl = "http://cdn.test/old.bin";
    const std::string doomed = target + "/old.bin";
    ASSERT_TRUE(QBFileSave(doomed, "kept as well"));
    ASSERT_TRUE(client.files.addFile(doomedUrl, kRequestTestCid, 0, false, false, "", 0));
    record(doomedUrl)->setString(QBFileAttributes::PATH, doomed);
    {
        FailingRandom failing;
        auto call = download(query(url, path));
        EXPECT_EQ(call->member(url), refusal);
        EXPECT_EQ(postedCommands(), 0u);
        // The refused call leaves no download behind.
        EXPECT_EQ(record(url), nullptr);

        call = run("function=deleteFile&cid=" + std::to_string(kRequestTestCid) +
                   "&url=" + QBUrlEncode(doomedUrl));
        EXPECT_EQ(call->member(doomedUrl), refusal);
        EXPECT_FALSE(record(doomedUrl)->test(QBFileAttributes::DELETE));
    }
    EXPECT_EQ(qbtest::readFile(path), "root's own bytes");
    EXPECT_FALSE(QBFileExists(path + ".part"));
    EXPECT_EQ(qbtest::readFile(doomed), "kept as well");
    EXPECT_TRUE(log.contains("Random generator failed; no challenge token"));
    EXPECT_EQ(tokenOf(*download(query(url, path)), url).size(), 44u);
}

// Several URLs with a path: the path is their directory and each one's token goes into the file
// named after its URL there.
TEST_F(CLIAPIRequestValidationTest, SeveralUrlsShareADirectoryWithOneFileEach) {
    const std::vector<std::string> urls = {"http://cdn.test/a.bin", "http://cdn.test/b.bin"};
    const std::string both = query(urls[0], mine) + "&url=" + QBUrlEncode(urls[1]);
    auto call = download(both);
    for (const std::string& url : urls) {
        const std::string token = tokenOf(*call, url);
        ASSERT_EQ(token.size(), 44u);
        ASSERT_TRUE(qbtest::writeFileAsUser("nobody", mine + "/" + url.substr(url.rfind('/') + 1), token));
    }
    call = download(both);
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
        EXPECT_EQ(record(url)->getString(QBFileAttributes::PATH),
                  mine + "/" + url.substr(url.rfind('/') + 1) + ".part");
    }
    EXPECT_EQ(postedCommands(), 2u);
}

// ---- Each account's own challenge ----

// Two accounts ask for one download (nobody and daemon, each for a path in its own folder; nobody's
// file that everyone may write, 0666, in nobody's folder, for the path daemon names to front-run
// it). A challenge is the asking account's: another account's call gets its own, for its own path,
// never null through someone else's proof; the first account to prove has the download placed at
// its path and owns it, and the other one is told the download is another account's. A call that
// names another path asks anew; one without a path from an account with a check of its own
// pending proves nothing and starts nothing; a failed check of one account leaves the other's
// pending.
TEST_F(CLIAPIRequestValidationTest, AChallengeIsAnsweredOnlyByTheAccountThatAskedForItsPath) {
    const struct passwd* daemonEntry = ::getpwnam("daemon");
    ASSERT_NE(daemonEntry, nullptr);
    const uid_t daemonUid = daemonEntry->pw_uid;
    const gid_t daemonGid = daemonEntry->pw_gid;
    const uid_t nobodyUid = m_caller.uid();
    const std::string theirs = target + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirs.c_str(), daemonUid, daemonGid), 0);

    enum class Who { NOBODY, DAEMON };
    enum class Act {
        ASK,      // downloadFile with the path: a challenge expected
        WRITE,    // the account writes its newest token at the path
        CALL,     // downloadFile with the path: the answer expected
        NO_PATH,  // downloadFile without a path: null, nothing started
    };
    enum class Where {
        OWN,
        SECOND,
        SHARED
    };  // the account's own path, another of its own, nobody's 0666 file
    struct Step {
        Who who;
        Act act;
        Where where;
        const char* answer;  // for CALL: null for "null"
    };
    const char* another = CLIAPIRequest::ANOTHER_ACCOUNTS_DOWNLOAD;
    const char* noFile = "Permission denied. Can't validate token (no file)";
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Who owner;     // who owns the download at the end
        Where placed;  // the owner's path where it is placed
    };
    const std::vector<Case> cases = {
        {"another account asks while a token is pending and written",
         {{Who::NOBODY, Act::ASK, Where::OWN, nullptr},
          {Who::NOBODY, Act::WRITE, Where::OWN, nullptr},
          {Who::DAEMON, Act::ASK, Where::OWN, nullptr},
          {Who::DAEMON, Act::WRITE, Where::OWN, nullptr},
          {Who::DAEMON, Act::CALL, Where::OWN, nullptr},
          {Who::NOBODY, Act::CALL, Where::OWN, another}},
         Who::DAEMON,
         Where::OWN},
        {"interleaved: nobody asks, daemon asks, nobody answers, daemon answers",
         {{Who::NOBODY, Act::ASK, Where::OWN, nullptr},
          {Who::DAEMON, Act::ASK, Where::OWN, nullptr},
          {Who::NOBODY, Act::WRITE, Where::OWN, nullptr},
          {Who::NOBODY, Act::CALL, Where::OWN, nullptr},
          {Who::DAEMON, Act::WRITE, Where::OWN, nullptr},
          {Who::DAEMON, Act::CALL, Where::OWN, another}},
         Who::NOBODY,
         Where::OWN},
        {"daemon front-runs at nobody's 0666 file, nobody asks for its own path",
         {{Who::DAEMON, Act::ASK, Where::SHARED, nullptr},
          {Who::DAEMON, Act::WRITE, Where::SHARED, nullptr},
          {Who::NOBODY, Act::ASK, Where::OWN, nullptr},
          {Who::NOBODY, Act::WRITE, Where::OWN, nullptr},
          {Who::NOBODY, Act::CALL, Where::OWN, nullptr},
          {Who::DAEMON, Act::CALL, Where::SHARED, another}},
         Who::NOBODY,
         Where::OWN},
        {"a call for another path asks anew",
         {{Who::NOBODY, Act::ASK, Where::OWN, nullptr},
          {Who::NOBODY, Act::WRITE, Where::OWN, nullptr},
          {Who::NOBODY, Act::ASK, Where::SECOND, nullptr},
          {Who::NOBODY, Act::WRITE, Where::SECOND, nullptr},
          {Who::NOBODY, Act::CALL, Where::SECOND, nullptr}},
         Who::NOBODY,
         Where::SECOND},
        {"a call without a path of an account with a check of its own proves nothing",
         {{Who::NOBODY, Act::ASK, Where::OWN, nullptr},
          {Who::DAEMON, Act::ASK, Where::OWN, nullptr},
          {Who::NOBODY, Act::WRITE, Where::OWN, nullptr},
          {Who::DAEMON, Act::NO_PATH, Where::OWN, nullptr},
          {Who::NOBODY, Act::CALL, Where::OWN, nullptr}},
         Who::NOBODY,
         Where::OWN},
        {"a failed check of one account leaves the other's pending",
         {{Who::NOBODY, Act::ASK, Where::OWN, nullptr},
          {Who::DAEMON, Act::ASK, Where::OWN, nullptr},
          {Who::DAEMON, Act::CALL, Where::OWN, noFile},
          {Who::NOBODY, Act::WRITE, Where::OWN, nullptr},
          {Who::NOBODY, Act::CALL, Where::OWN, nullptr}},
         Who::NOBODY,
         Where::OWN},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "each" + std::to_string(++n) + ".bin";
        const std::string url = "http://cdn.test/" + name;
        const std::string shared = mine + "/shared" + std::to_string(n) + ".bin";
        ASSERT_TRUE(qbtest::makeFileAsUser("nobody", shared, "nobody's own file", 0666));
        const auto pathOf = [&](Who who, Where where) {
            switch (where) {
                case Where::OWN:
                    return (who == Who::NOBODY ? mine : theirs) + "/" + name;
                case Where::SECOND:
                    return (who == Who::NOBODY ? mine : theirs) + "/second-" + name;
                case Where::SHARED:
                    break;
            }
            return shared;
        };
        std::map<Who, std::string> tokens;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            const std::string account = step.who == Who::NOBODY ? "nobody" : "daemon";
            m_caller = CLICaller::ofUser(step.who == Who::NOBODY ? nobodyUid : daemonUid);
            const std::string path = pathOf(step.who, step.where);
            switch (step.act) {
                case Act::ASK:
                    tokens[step.who] = tokenOf(*download(query(url, path)), url);
                    EXPECT_EQ(postedCommands(), 0u);
                    break;
                case Act::WRITE:
                    ASSERT_TRUE(qbtest::writeFileAsUser(account, path, tokens[step.who]));
                    break;
                case Act::CALL: {
                    auto call = download(query(url, path));
                    if (step.answer == nullptr) {
                        EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
                        EXPECT_EQ(postedCommands(), 1u);
                    } else {
                        EXPECT_EQ(call->member(url), step.answer);
                        EXPECT_EQ(postedCommands(), 0u);
                    }
                    break;
                }
                case Act::NO_PATH: {
                    auto call = download(query(url, ""));
                    EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
                    EXPECT_EQ(postedCommands(), 0u) << "started without the path proved";
                    EXPECT_FALSE(record(url)->test(QBFileAttributes::VALID_PATH));
                    break;
                }
            }
        }
        m_caller = CLICaller::ofUser(nobodyUid);
        const std::string owner = c.owner == Who::NOBODY ? "nobody" : "daemon";
        EXPECT_EQ(record(url)->getString(QBFileAttributes::OWNER), owner);
        EXPECT_EQ(record(url)->calc64(QBFileAttributes::OWNER_UID),
                  static_cast<int64_t>(c.owner == Who::NOBODY ? nobodyUid : daemonUid));
        EXPECT_EQ(record(url)->getString(QBFileAttributes::PATH), pathOf(c.owner, c.placed) + ".part");
        EXPECT_FALSE(CLIPathChecks::anyPending(*record(url), false)) << "a check left pending";
        EXPECT_FALSE(record(url)->test(QBFileAttributes::DELETE));
        // nobody's 0666 file holds at most the token daemon wrote into it: never taken.
        const std::string left = qbtest::readFile(shared);
        EXPECT_TRUE(left == "nobody's own file" || left == tokens[Who::DAEMON]) << left;
    }
}

// A deletion's challenge is the asking account's too: another account's deleteFile, with the first
// account's token in the download's file, gets a challenge of its own, and the first account's
// proof deletes. A check that an earlier version kept without its account answers nobody: the
// token in the file is asked anew.
TEST_F(CLIAPIRequestValidationTest, ADeletionsChallengeAndAnEarlierVersionsCheckAnswerOnlyTheirAccount) {
    const struct passwd* daemonEntry = ::getpwnam("daemon");
    ASSERT_NE(daemonEntry, nullptr);
    const uid_t daemonUid = daemonEntry->pw_uid;
    const uid_t nobodyUid = m_caller.uid();
    const std::string url = "http://cdn.test/doomed.bin";
    const std::string doomed = target + "/doomed.bin";
    ASSERT_TRUE(QBFileSave(doomed, "shared bytes"));
    ASSERT_EQ(::chmod(doomed.c_str(), 0666), 0);
    ASSERT_TRUE(client.files.addFile(url, kRequestTestCid, 0, false, false, "", 0));
    record(url)->setString(QBFileAttributes::PATH, doomed);
    const std::string deleteQuery =
        "function=deleteFile&cid=" + std::to_string(kRequestTestCid) + "&url=" + QBUrlEncode(url);
    const std::string nobodys = tokenOf(*run(deleteQuery), url);
    ASSERT_TRUE(qbtest::writeFileAsUser("nobody", doomed, nobodys));
    m_caller = CLICaller::ofUser(daemonUid);
    const std::string daemons = tokenOf(*run(deleteQuery), url);
    EXPECT_NE(daemons, nobodys);
    EXPECT_FALSE(record(url)->test(QBFileAttributes::DELETE)) << "deleted through nobody's token";
    m_caller = CLICaller::ofUser(nobodyUid);
    auto call = run(deleteQuery);
    EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
    EXPECT_TRUE(record(url)->test(QBFileAttributes::DELETE));
    EXPECT_EQ(record(url)->getString(QBFileAttributes::DELETE_AS), "nobody");
    EXPECT_EQ(record(url)->calc64(QBFileAttributes::DELETE_AS_UID), static_cast<int64_t>(nobodyUid));

    // An earlier version's pending check of a path to download to, its token in the file.
    const std::string oldUrl = "http://cdn.test/old-check.bin";
    const std::string path = mine + "/old-check.bin";
    ASSERT_TRUE(client.files.addFile(oldUrl, kRequestTestCid, 0, false, false, "", 0));
    const std::string token(44, 'k');
    record(oldUrl)->setString(QBFileAttributes::CHECK_TOKEN, token);
    record(oldUrl)->setString(QBFileAttributes::CHECK_PATH, path);
    ASSERT_TRUE(qbtest::writeFileAsUser("nobody", path, token));
    const std::string fresh = tokenOf(*download(query(oldUrl, path)), oldUrl);
    EXPECT_NE(fresh, token);
    EXPECT_EQ(record(oldUrl)->getString(QBFileAttributes::CHECK_TOKEN), "");
    EXPECT_FALSE(record(oldUrl)->test(QBFileAttributes::VALID_PATH));
    EXPECT_EQ(postedCommands(), 0u);
    ASSERT_TRUE(qbtest::writeFileAsUser("nobody", path, fresh));
    call = download(query(oldUrl, path));
    EXPECT_TRUE(isNull(*call, oldUrl)) << call->replyBody();
    EXPECT_EQ(postedCommands(), 1u);
}

// ---- Folders that the user controls ----

// The user's own file (bytes written with the user's rights, as the user would).
bool writeAsUser(const std::string& path, const std::string& bytes) {
    return qbtest::runAsUser("nobody", [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        return ::close(fd) == 0 && written;
    });
}

// Once the deletion is authorized, the user swaps the folder for a link to a folder only root
// may enter, before the housekeeping pass carries the deletion out: root's file of the same name
// survives, and so does everything in the swapped-out folder.
TEST_F(CLIAPIRequestValidationTest, ADeletionNeverFollowsAFolderSwappedForALink) {
    CLIBrain& brain = useBrain();
    const std::string folder = mine + "/downloads";
    const std::string rootOnly = client.dir.path() + "/root-only";
    ASSERT_EQ(::mkdir(rootOnly.c_str(), 0700), 0);
    ASSERT_TRUE(QBFileSave(rootOnly + "/film.bin", "root's own file"));
    ASSERT_TRUE(qbtest::runAsUser("nobody", [&] { return ::mkdir(folder.c_str(), 0755) == 0; }));

    const std::string url = "http://cdn.test/film.bin";
    ASSERT_TRUE(client.files.addFile(url, kRequestTestCid, 0, false, false, "", 0));
    record(url)->setString(QBFileAttributes::PATH, folder + "/film.bin");
    const std::string deleteQuery =
        "function=deleteFile&cid=" + std::to_string(kRequestTestCid) + "&url=" + QBUrlEncode(url);
    const std::string token = tokenOf(*run(deleteQuery), url);
    ASSERT_TRUE(writeAsUser(folder + "/film.bin", token));
    auto call = run(deleteQuery);
    EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
    ASSERT_TRUE(record(url)->test(QBFileAttributes::DELETE));

    ASSERT_TRUE(qbtest::runAsUser("nobody", [&] {
        return ::rename(folder.c_str(), (mine + "/elsewhere").c_str()) == 0 &&
               ::symlink(rootOnly.c_str(), folder.c_str()) == 0;
    }));
    brain.getDeleteFileA().deleteMarkedFiles();
    EXPECT_EQ(record(url), nullptr) << "the record goes all the same";
    EXPECT_EQ(qbtest::readFile(rootOnly + "/film.bin"), "root's own file");
    EXPECT_EQ(qbtest::readFile(mine + "/elsewhere/film.bin"), token);
    EXPECT_TRUE(log.contains("Not deleting '" + folder + "/film.bin': a folder on its way is a link"));
}

// The token is read from a regular file of one name at its own path only, in one open that never
// waits: a FIFO put at the name just before the file is opened does not hold the local API's
// thread (which answers every caller), and a link at the name, a second name of another file or a
// link in place of a folder on the way is no token file. Each ends with the "no file" refusal.
TEST_F(CLIAPIRequestValidationTest, TheTokenIsReadOnlyFromARegularFileAtItsOwnPath) {
    // Runs the swap once, right before the file at the path is opened, whichever way it is opened.
    struct BeforeTheOpen : PlatformFs {
        std::string path;
        std::function<void()> swap;
        void fire(const std::string& opened) {
            if (swap && opened == path) {
                const std::function<void()> once = std::move(swap);
                swap = nullptr;
                once();
            }
        }
        FILE* openStream(const char* opened, const char* mode) override {
            fire(opened);
            return PlatformFs::openStream(opened, mode);
        }
    } beforeTheOpen;
    PlatformFsOverride useIt(beforeTheOpen);
    struct HookReset {
        ~HookReset() { PlatformDirHandle::setOpenedHook(nullptr); }
    } hookReset;
    PlatformDirHandle::setOpenedHook([&](const std::string& folder) {
        // The validation's own looks open folders too, before any case names its path.
        if (!beforeTheOpen.path.empty()) {
            beforeTheOpen.fire(folder + beforeTheOpen.path.substr(beforeTheOpen.path.rfind('/')));
        }
    });

    const std::string real = target + "/real";
    ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string path;
        // Puts the entry in place once the token is known (the token file is written at the path
        // first).
        std::function<void(const std::string& path, const std::string& token)> plant;
        bool atTheOpen;  // plant right before the file is opened, not before the request
    };
    const std::vector<Case> cases = {
        {"FIFO at the name", target + "/fifo.bin",
         [](const std::string& path, const std::string&) {
             ASSERT_EQ(::rename(path.c_str(), (path + ".moved").c_str()), 0);
             ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
         },
         true},
        {"link at the name", mine + "/linked.bin",
         [&](const std::string& path, const std::string& token) {
             ASSERT_TRUE(QBFileSave(real + "/linked.bin", token));
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::symlink((real + "/linked.bin").c_str(), path.c_str()), 0);
         },
         false},
        // A second name of another file holding the token proves nothing about the path's own
        // file: it may be a hard link to a file of root's.
        {"a second name at the name", mine + "/hard.bin",
         [&](const std::string& path, const std::string& token) {
             ASSERT_TRUE(QBFileSave(real + "/hard.bin", token));
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::link((real + "/hard.bin").c_str(), path.c_str()), 0);
         },
         false},
        {"link in place of a folder", mine + "/via/folder.bin",
         [&](const std::string& path, const std::string& token) {
             ASSERT_TRUE(QBFileSave(real + "/folder.bin", token));
             ASSERT_EQ(::unlink(path.c_str()), 0);
             ASSERT_EQ(::rmdir((mine + "/via").c_str()), 0);
             ASSERT_EQ(::symlink(real.c_str(), (mine + "/via").c_str()), 0);
         },
         false},
    };
    ASSERT_EQ(::mkdir((mine + "/via").c_str(), 0755), 0);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = "http://cdn.test/t" + std::to_string(++n) + ".bin";
        const std::string token = tokenOf(*download(query(url, c.path)), url);
        ASSERT_TRUE(QBFileSave(c.path, token));
        if (c.atTheOpen) {
            beforeTheOpen.path = c.path;
            // Another program's act, with root's rights (the check opens the token file with the
            // user's, and the hook runs in the middle of it).
            beforeTheOpen.swap = [&] {
                const PlatformFsIdentity root(PlatformFsIdentity::Account{0, 0, {0}});
                c.plant(c.path, token);
            };
        } else {
            c.plant(c.path, token);
        }
        // The check runs on a thread of its own so that a check held by the FIFO can be released
        // (a writer opens and closes it) and reported instead of hanging the test.
        std::promise<std::string> answer;
        std::future<std::string> answered = answer.get_future();
        std::thread check([&] { answer.set_value(download(query(url, c.path))->member(url)); });
        const bool ended = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (!ended) {
            const int writer = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) {
                ::close(writer);
            }
        }
        check.join();
        EXPECT_TRUE(ended) << "the check waited on what stands at the name";
        EXPECT_EQ(answered.get(), "Permission denied. Can't validate token (no file)");
        EXPECT_TRUE(record(url)->test(QBFileAttributes::DELETE));
        EXPECT_FALSE(record(url)->test(QBFileAttributes::VALID_PATH));
        EXPECT_EQ(postedCommands(), 0u);
        EXPECT_TRUE(log.contains("File '" + c.path + "' doesn't exist, can't validate token."));
    }
}

// ---- What the logged-on user may write ----

// A caller without a challenge (an exempt User-Agent, a customer without "challengeEnabled")
// may only name places that the logged-on user could write, however much the service may.
TEST_F(CLIAPIRequestValidationTest, WithoutAChallengeTheLoggedOnUsersRightsDecide) {
    const std::vector<std::string> exempt = {"User-Agent: (null)"};
    const std::string refusedUrl = "http://cdn.test/cron.bin";
    auto call = download(query(refusedUrl, target + "/cron.bin"), exempt);
    EXPECT_EQ(call->member(refusedUrl), "Permission denied, directory.");
    EXPECT_TRUE(log.contains("Overwrite permission denied, directory."));
    EXPECT_FALSE(QBFileExists(target + "/cron.bin.part"));

    const std::string acceptedUrl = "http://cdn.test/mine.bin";
    call = download(query(acceptedUrl, mine + "/mine.bin"), exempt);
    EXPECT_TRUE(isNull(*call, acceptedUrl)) << call->replyBody();
    EXPECT_EQ(record(acceptedUrl)->getString(QBFileAttributes::PATH), mine + "/mine.bin.part");
    EXPECT_EQ(postedCommands(), 1u);

    // Deleting: root's file is refused, the user's own may go.
    struct Case {
        std::string path;
        bool refused;
    };
    ASSERT_TRUE(QBFileSave(target + "/root.bin", "x"));
    ASSERT_TRUE(QBFileSave(mine + "/own.bin", "x"));
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_EQ(::chown((mine + "/own.bin").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    auto request = makeCall("function=deleteFile&cid=5", kPort, exempt);
    for (const Case& c : std::vector<Case>{{target + "/root.bin", true}, {mine + "/own.bin", false}}) {
        SCOPED_TRACE(c.path);
        auto held = record(acceptedUrl);
        std::string token;
        std::string error;
        EXPECT_EQ(request->request->validateUnsafeOperation(token, held, c.path, CLIAPIRequest::UNSAFE_DELETE,
                                                            false, error),
                  c.refused);
        EXPECT_EQ(error, c.refused ? "Permission denied." : "");
        EXPECT_EQ(token, "");
    }
    EXPECT_TRUE(log.contains("User '******' doesn't have permission to delete: " + target + "/root.bin"));
}

// The User-Agent that spares a caller the challenge proves nothing about a file that exists: the
// download would end by putting its bytes in that file's place. Only a name where nothing stands
// is taken without a token; anything else gets the challenge, which then works as for any caller.
TEST_F(CLIAPIRequestValidationTest, WithoutAChallengeOnlyANewNameIsTaken) {
    const std::vector<std::string> exempt = {"User-Agent: (null)"};
    ASSERT_TRUE(writeAsUser(mine + "/own.bin", "the user's own"));
    ASSERT_EQ(::symlink((mine + "/nowhere").c_str(), (mine + "/dangling.bin").c_str()), 0);
    ASSERT_EQ(::mkdir((mine + "/folder.bin").c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string file;
        bool challenged;
    };
    const std::vector<Case> cases = {
        {"a new name", "new.bin", false},
        {"the user's own file", "own.bin", true},
        {"a link that points nowhere", "dangling.bin", true},
        {"a folder", "folder.bin", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = "http://cdn.test/" + c.file;
        const std::string path = mine + "/" + c.file;
        auto call = download(query(url, path), exempt);
        EXPECT_EQ(call->member(url).rfind(kChallenge, 0) == 0, c.challenged) << call->replyBody();
        EXPECT_EQ(record(url)->test(QBFileAttributes::VALID_PATH), !c.challenged);
        EXPECT_EQ(record(url)->getString(QBFileAttributes::PATH), c.challenged ? "" : path + ".part");
        EXPECT_EQ(postedCommands(), c.challenged ? 0u : 1u);
        if (c.challenged) {
            // Nor does a call without the path start a download whose token is still out.
            download(query(url, ""), exempt);
            EXPECT_FALSE(record(url)->test(QBFileAttributes::VALID_PATH));
            EXPECT_EQ(postedCommands(), 0u);
        }
    }
    EXPECT_EQ(qbtest::readFile(mine + "/own.bin"), "the user's own");

    // The user who answers the challenge for its own file has it replaced, as asked.
    const std::string url = "http://cdn.test/own.bin";
    CLIPathChecks::removeAll(*record(url), false);
    const std::string token = tokenOf(*download(query(url, mine + "/own.bin"), exempt), url);
    ASSERT_TRUE(writeAsUser(mine + "/own.bin", token));
    auto call = download(query(url, mine + "/own.bin"), exempt);
    EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
    EXPECT_EQ(record(url)->getString(QBFileAttributes::PATH), mine + "/own.bin.part");
    EXPECT_EQ(postedCommands(), 1u);
}

// Root's folder, which the user may not write, holds root's file that the user may (mode 0666).
// The ".part" name that the first call refused stays refused when the token comes, and the file
// that held the token is the one written: no name is made in the folder, and the file keeps its
// owner and mode.
TEST_F(CLIAPIRequestValidationTest, AFolderTheUserMayNotWriteGetsNoNameOfTheService) {
    const std::string path = target + "/shared.bin";
    ASSERT_TRUE(QBFileSave(path, "root's bytes"));
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const std::string url = "http://cdn.test/shared.bin";
    const std::string token = tokenOf(*download(query(url, path)), url);
    EXPECT_FALSE(record(url)->test(QBFileAttributes::USE_DOT_PART));
    EXPECT_TRUE(log.contains("Permission denied, directory '" + target + "/' not using .part"));
    ASSERT_TRUE(writeAsUser(path, token));

    auto call = download(query(url, path));
    EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
    EXPECT_FALSE(record(url)->test(QBFileAttributes::USE_DOT_PART));
    EXPECT_EQ(record(url)->getString(QBFileAttributes::PATH), path);
    EXPECT_EQ(postedCommands(), 1u);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(target)) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"shared.bin"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(st.st_size, 0) << "emptied for the download, in place";
}

// A path the file functions cannot take is refused at the first call, with the limit: a download
// target needs room for its ".part" name (254 units), a file to delete may have 259. Units are
// UTF-16 ones: a two-byte character counts once. Below the limit the challenge comes as always.
TEST_F(CLIAPIRequestValidationTest, APathTooLongIsRefusedAtTheFirstCall) {
    const std::string downloadRefusal = "Path too long (over 254 bytes).";
    // A path of exactly that many UTF-16 units in target.
    const auto pathOf = [&](size_t units) {
        return target + "/" + std::string(units - target.size() - 1, 'a');
    };
    ASSERT_LT(target.size(), 100u);
    // Two-byte characters (é) in a folder and a name.
    const std::string wide = "\xc3\xa9";
    std::string wideFolder = target + "/";
    for (int i = 0; i < 120; ++i) {
        wideFolder += wide;
    }
    ASSERT_EQ(::mkdir(wideFolder.c_str(), 0755), 0);
    std::string wideAtLimit = wideFolder + "/";
    while (PlatformUtf16Length(wideAtLimit) < 254) {
        wideAtLimit += wide;
    }
    struct Case {
        const char* name;
        std::string path;
        std::string answer;  // "" for a challenge
    };
    const std::vector<Case> cases = {
        {"254 units", pathOf(254), ""},
        {"255 units", pathOf(255), downloadRefusal},
        {"259 units", pathOf(259), downloadRefusal},
        {"260 units", pathOf(260), downloadRefusal},
        {"1,078 units", pathOf(1078), downloadRefusal},
        {"4,189 units", pathOf(4189), downloadRefusal},
        {"254 units of two-byte characters", wideAtLimit, ""},
        {"255 units of two-byte characters", wideAtLimit + wide, downloadRefusal},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = "http://cdn.test/long" + std::to_string(++n) + ".bin";
        auto call = download(query(url, c.path));
        if (c.answer.empty()) {
            EXPECT_EQ(tokenOf(*call, url).size(), 44u);
            continue;
        }
        EXPECT_EQ(call->member(url), c.answer);
        EXPECT_EQ(record(url), nullptr) << "the refused call left a download";
        EXPECT_EQ(postedCommands(), 0u);
    }

    // Several URLs into a folder: the file named after the URL counts.
    const std::string longName = "http://cdn.test/" + std::string(255 - target.size(), 'n');
    const std::string shortName = "http://cdn.test/short.bin";
    auto call = download(query(longName, target) + "&url=" + QBUrlEncode(shortName));
    EXPECT_EQ(call->member(longName), downloadRefusal);
    EXPECT_EQ(tokenOf(*call, shortName).size(), 44u);

    // Deleting: the download's own file may have 259 units, not more.
    struct DeleteCase {
        size_t units;
        std::string answer;
    };
    for (const DeleteCase& c : std::vector<DeleteCase>{{259, ""}, {260, "Path too long (over 259 bytes)."}}) {
        SCOPED_TRACE(c.units);
        const std::string url = "http://cdn.test/delete" + std::to_string(c.units) + ".bin";
        ASSERT_TRUE(client.files.addFile(url, kRequestTestCid, 0, false, false, "", 0));
        record(url)->setString(QBFileAttributes::PATH, pathOf(c.units));
        call = run("function=deleteFile&cid=" + std::to_string(kRequestTestCid) + "&url=" + QBUrlEncode(url));
        if (c.answer.empty()) {
            EXPECT_EQ(tokenOf(*call, url).size(), 44u);
        } else {
            EXPECT_EQ(call->member(url), c.answer);
            EXPECT_FALSE(record(url)->test(QBFileAttributes::DELETE));
        }
    }
}

// ---- The caller's own looks ----

// Every look of the check is made with the caller's rights: inside a folder the caller cannot
// enter, a path in a subfolder that exists and one in a subfolder that does not get the same
// answer, so nobody learns what lies there. A path in the service's own folders is never a
// caller's, and a caller whose account is unknown names no path at all.
TEST_F(CLIAPIRequestValidationTest, TheChecksLookWithTheCallersRightsAndKeepToTheCallersPlaces) {
    const std::string closed = target + "/closed";
    ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((closed + "/there").c_str(), 0755), 0);
    ASSERT_TRUE(QBDirCreateRecursive(client.cachePath() + "/5"));
    const std::string missing = "Target directory doesn't exist.";
    struct Case {
        const char* name;
        std::string path;
        CLICaller caller;
        std::string answer;  // "" for a challenge
        bool recordMade;  // a refused call leaves none
    };
    const CLICaller nobody = m_caller;
    const std::vector<Case> cases = {
        {"a subfolder that exists in a folder the caller cannot enter", closed + "/there/x.bin", nobody, missing,
         false},
        {"a subfolder that does not", closed + "/gone/x.bin", nobody, missing, false},
        {"the same subfolder for root", closed + "/there/x.bin", CLICaller::ofUser(0), "", true},
        {"the cache", client.cachePath() + "/5/x.bin", CLICaller::ofUser(0),
         "Permission denied, the service's own folder.", false},
        {"below the cache through another name", client.cachePath() + "/5/../5/y.bin", CLICaller::ofUser(0),
         "Permission denied, the service's own folder.", false},
        {"an unknown caller", mine + "/x.bin", CLICaller(), "Permission denied. The calling account is not known.",
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_caller = c.caller;
        const std::string url = "http://cdn.test/looks" + std::to_string(n++) + ".bin";
        auto call = download(query(url, c.path));
        if (c.answer.empty()) {
            EXPECT_EQ(call->member(url).rfind(kChallenge, 0), 0u) << call->replyBody();
        } else {
            EXPECT_EQ(call->member(url), c.answer);
        }
        EXPECT_EQ(record(url) != nullptr, c.recordMade);
        EXPECT_EQ(postedCommands(), 0u);
    }
    EXPECT_FALSE(QBFileExists(client.cachePath() + "/5/x.bin"));
}


// ---- A download placed at an account's own path ----

// nobody's download placed in nobody's own folder: another account's calls reach no further than
// what every account may know of it. daemon's reset (downloadFile or registerUrl), pause,
// deletion (also one that keeps the file) and a path of its own are refused with the answer of a
// path call; its call without a path is answered null and changes nothing (no option taken, no
// command posted); its poll does not say where the download lies. The owner's and root's calls
// reach it as before.
TEST_F(CLIAPIRequestValidationTest, AnotherAccountsCallsNeitherResetNorChangeNorLocateAPlacedDownload) {
    const struct passwd* daemonEntry = ::getpwnam("daemon");
    ASSERT_NE(daemonEntry, nullptr);
    const uid_t daemonUid = daemonEntry->pw_uid;
    const uid_t nobodyUid = m_caller.uid();
    const std::string url = "http://cdn.test/placed.bin";
    const std::string placed = mine + "/placed.bin";
    ASSERT_TRUE(qbtest::makeFileAsUser("nobody", placed, "the download's bytes", 0644));
    ASSERT_TRUE(client.files.addFile(url, kRequestTestCid, 0, false, false, "", 0));
    record(url)->setString(QBFileAttributes::PATH, placed);
    record(url)->setBool(QBFileAttributes::VALID_PATH, true);
    record(url)->setString(QBFileAttributes::STATUS, "DOWNLOADING");
    CLIActAsOwner::setOwner(*record(url), CLICaller::ofUser(nobodyUid));
    const std::string cid = "&cid=" + std::to_string(kRequestTestCid) + "&url=" + QBUrlEncode(url);
    const char* another = CLIAPIRequest::ANOTHER_ACCOUNTS_DOWNLOAD;

    m_caller = CLICaller::ofUser(daemonUid);
    const struct {
        const char* name;
        std::string query;
        const char* answer;  // the URL's member; null for null
    } calls[] = {
        {"a reset", "function=downloadFile&resetdownload" + cid, another},
        {"a path of its own", "function=downloadFile&path=" + QBUrlEncode(target + "/mine.bin") + cid, another},
        {"options without a path", "function=downloadFile&cookiestring=a%3Db&basicauth=eA%3D%3D" + cid, nullptr},
        {"a pause", "function=pauseFile" + cid, another},
        {"a deletion", "function=deleteFile" + cid, another},
        {"a deletion that keeps the file", "function=deleteFile&keepphysicalfileondelete=true" + cid, another},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        auto call = run(c.query);
        if (c.answer == nullptr) {
            EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
        } else {
            EXPECT_EQ(call->member(url), c.answer) << call->replyBody();
        }
        ASSERT_TRUE(record(url)) << "the download was forgotten";
        EXPECT_EQ(record(url)->getString(QBFileAttributes::PATH), placed);
        EXPECT_FALSE(record(url)->test(QBFileAttributes::DELETE));
        EXPECT_FALSE(record(url)->test(QBFileAttributes::CLOSE_FOR_DELETE)) << "let go of for a deletion";
        EXPECT_EQ(record(url)->getString(QBFileAttributes::BASIC_AUTH), "");
        EXPECT_EQ(postedCommands(), 0u);
    }
    EXPECT_EQ(qbtest::readFile(placed), "the download's bytes");
    auto urlSet = run("function=registerUrl&urlSetId=9&resetdownload" + cid);
    EXPECT_EQ(urlSet->replyBody(), std::string(R"({"result":")") + another + R"("})");

    // Where it lies: told to its owner and to root only.
    for (const uid_t uid : {daemonUid, nobodyUid, uid_t{0}}) {
        SCOPED_TRACE("poll of uid " + std::to_string(uid));
        m_caller = CLICaller::ofUser(uid);
        auto poll = run("function=getFileAttributes&complete" + cid);
        auto answer = poll->json();
        const QBJsonObject* member = answer && answer->get(url) ? answer->get(url)->asObject() : nullptr;
        ASSERT_NE(member, nullptr) << poll->replyBody();
        EXPECT_EQ(member->get("status") != nullptr, true);
        EXPECT_EQ(member->get("path") != nullptr, uid != daemonUid) << poll->replyBody();
    }

    // Root resets it as before: a new download, no longer at nobody's path.
    m_caller = CLICaller::ofUser(0);
    auto reset = run("function=downloadFile&resetdownload" + cid);
    EXPECT_TRUE(isNull(*reset, url)) << reset->replyBody();
    EXPECT_NE(record(url)->getString(QBFileAttributes::PATH), placed);
}

// A cache download that has no file yet (asked for, not started) is its owner's: another
// account's plain deleteFile has no file to prove the deletion on and deletes nothing, nor makes
// the engine let go of it (the download's asker was told its call was taken), and neither does its
// deletion that keeps the file: that flag spares only the owner and root the proof. Its owner and
// root delete it as before.
TEST_F(CLIAPIRequestValidationTest, AnotherAccountsDeletionOfADownloadWithoutAFileYetDeletesNothing) {
    const struct passwd* daemonEntry = ::getpwnam("daemon");
    ASSERT_NE(daemonEntry, nullptr);
    const uid_t daemonUid = daemonEntry->pw_uid;
    const uid_t nobodyUid = m_caller.uid();
    const std::string cid = "&cid=" + std::to_string(kRequestTestCid);
    struct Case {
        const char* name;
        uid_t caller;
        const char* extra;
        bool deletes;
    };
    const Case cases[] = {
        {"another account's", daemonUid, "", false},
        {"another account's that keeps the file", daemonUid, "&keepphysicalfileondelete=true", false},
        {"the owner's", nobodyUid, "", true},
        {"the owner's that keeps the file", nobodyUid, "&keepphysicalfileondelete=true", true},
        {"root's", 0, "", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url = "http://cdn.test/no-file-yet-" + std::to_string(n++) + ".bin";
        ASSERT_TRUE(client.files.addFile(url, kRequestTestCid, 0, false, false, "", 0));
        record(url)->setString(QBFileAttributes::STATUS, "WAITING");
        CLIActAsOwner::setOwner(*record(url), CLICaller::ofUser(nobodyUid));
        m_caller = CLICaller::ofUser(c.caller);
        auto call = run("function=deleteFile" + cid + "&url=" + QBUrlEncode(url) + c.extra);
        ASSERT_TRUE(record(url));
        if (c.deletes) {
            EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
            EXPECT_TRUE(record(url)->test(QBFileAttributes::DELETE));
        } else {
            EXPECT_EQ(call->member(url), CLIAPIRequest::ANOTHER_ACCOUNTS_DOWNLOAD) << call->replyBody();
            EXPECT_FALSE(record(url)->test(QBFileAttributes::DELETE));
            EXPECT_FALSE(record(url)->test(QBFileAttributes::CLOSE_FOR_DELETE)) << "let go of for a deletion";
            EXPECT_TRUE(CLIActAsOwner::isOwner(*record(url), CLICaller::ofUser(nobodyUid)));
        }
        m_caller = CLICaller::ofUser(nobodyUid);
    }
}

// A download proved at a path and not placed yet, whose owner is gone (its account removed), is
// nobody's: a path call of another account is not refused as another account's; it starts the
// download again, and the caller who proves its own path owns it.
TEST_F(CLIAPIRequestValidationTest, AProvedDownloadWhoseOwnerIsGoneStartsAgainForTheNextPathCall) {
    const std::string url = "http://cdn.test/proved-for-gone.bin";
    ASSERT_TRUE(client.files.addFile(url, kRequestTestCid, 0, false, false, "", 0));
    record(url)->setBool(QBFileAttributes::VALID_PATH, true);
    record(url)->setString(QBFileAttributes::CHECK_PATH, target + "/gone.bin");
    record(url)->setString(QBFileAttributes::OWNER, "gone-account");
    record(url)->setInt64(QBFileAttributes::OWNER_UID, -1);

    const std::string path = mine + "/again.bin";
    auto call = download(query(url, path));
    const std::string token = tokenOf(*call, url);
    ASSERT_FALSE(token.empty()) << call->replyBody();
    EXPECT_FALSE(record(url)->test(QBFileAttributes::VALID_PATH)) << "the gone owner's proof stayed";
    ASSERT_TRUE(qbtest::writeFileAsUser("nobody", path, token));
    call = download(query(url, path));
    EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
    EXPECT_EQ(record(url)->getString(QBFileAttributes::PATH), path + ".part");
    EXPECT_EQ(record(url)->calc64(QBFileAttributes::OWNER_UID), static_cast<int64_t>(m_caller.uid()));
}

// A call without a path from an account with no check of its own pending waits for other
// accounts' checks only while they are proofs in the making (asked within PendingProofWaitSec):
// answered null, the download not started, their checks kept. Once they are older, the download
// goes into the cache (started, its path decided) and their checks are void. The account that
// asked for its path is then told that its challenge was void, once; its next call with the path
// is answered as one for a download in the cache. A player's serve does the same, and so does a
// caller whose account is unknown.
TEST_F(CLIAPIRequestValidationTest, ACallWithoutAPathWaitsForAnotherAccountsProofInTheMakingOnly) {
    const struct passwd* daemonEntry = ::getpwnam("daemon");
    ASSERT_NE(daemonEntry, nullptr);
    const uid_t daemonUid = daemonEntry->pw_uid;
    const uid_t nobodyUid = m_caller.uid();
    const int64_t wait = CLIConfig::PendingProofWaitSec.calc64(client.configuration);
    ASSERT_GE(wait, 1);
    const struct {
        const char* name;
        std::optional<uid_t> caller;  // none: unknown
        bool serve;
    } cases[] = {
        {"another account's downloadFile", daemonUid, false},
        {"another account's player", daemonUid, true},
        {"an unknown caller's downloadFile", std::nullopt, false},
        {"root's downloadFile", uid_t{0}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "waits" + std::to_string(++n) + ".bin";
        const std::string url = "http://cdn.test/" + name;
        const std::string path = mine + "/" + name;
        const int64_t asked = clock.nowUsec();
        m_caller = CLICaller::ofUser(nobodyUid);
        const std::string token = tokenOf(*download(query(url, path)), url);
        ASSERT_FALSE(token.empty());

        const auto otherCall = [&] {
            m_caller = c.caller ? CLICaller::ofUser(*c.caller) : CLICaller();
            if (c.serve) {
                auto serve =
                    run("function=serveFile&cid=" + std::to_string(kRequestTestCid) + "&url=" + QBUrlEncode(url));
            } else {
                auto call = download(query(url, ""));
                EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
            }
        };
        // Within the wait: the proof in the making holds the download back.
        clock.setUsec(asked + wait * 1000000);
        otherCall();
        EXPECT_FALSE(record(url)->test(QBFileAttributes::VALID_PATH)) << "decided over the proof in the making";
        EXPECT_TRUE(CLIPathChecks::anyPending(*record(url), false));
        drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);

        // Older: the check is void, and the download goes into the cache.
        clock.setUsec(asked + (wait + 1) * 1000000);
        otherCall();
        EXPECT_EQ(postedCommands(), 1u) << "not started";
        EXPECT_TRUE(record(url)->test(QBFileAttributes::VALID_PATH));
        EXPECT_FALSE(CLIPathChecks::anyPending(*record(url), false)) << "the other account's check still waits";
        EXPECT_FALSE(record(url)->test(QBFileAttributes::USE_DOT_PART));

        // nobody's proof comes after: told its challenge was void, then answered as a call for a
        // download in the cache.
        m_caller = CLICaller::ofUser(nobodyUid);
        ASSERT_TRUE(qbtest::writeFileAsUser("nobody", path, token));
        auto proof = download(query(url, path));
        EXPECT_EQ(proof->member(url), CLIAPIRequest::CHALLENGE_VOIDED_FOR_CACHE) << proof->replyBody();
        auto again = download(query(url, path));
        EXPECT_TRUE(isNull(*again, url)) << again->replyBody();
        EXPECT_EQ(record(url)->getString(QBFileAttributes::CHECK_PATH), "");
        EXPECT_EQ(qbtest::readFile(path), token) << "nobody's token file was touched";
        drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);
        clock.setUsec(asked);
    }
}

// A call without a path answered null while another account's proof was in the making keeps its
// download however that proof ends: failed (the page called again without writing its token:
// at once), made again by a reset with the path (the waiting calls wait for the new record, no
// longer than the first wait) or without one (at once), left to expire (the housekeeping pass),
// voided by another call after the wait, or withdrawn by the page's account: its deleteFile (with
// or without keepphysicalfileondelete, also while a player holds the download: answered null as
// a deletion, never "File is in use.") or its reset in a URL set withdraws only its own part, at
// once. The
// download then goes into the cache, is the first waiting account's and is started in the turn
// of each account that waited (never in the turn of the page's account, whose path it was to go
// to), and nothing drops it.
TEST_F(CLIAPIRequestValidationTest, AWaitingCallKeepsItsDownloadHoweverTheProofItWaitedForEnds) {
    CLIBrain& brain = useBrain();
    const struct passwd* daemonEntry = ::getpwnam("daemon");
    ASSERT_NE(daemonEntry, nullptr);
    const uid_t daemonUid = daemonEntry->pw_uid;
    const uid_t nobodyUid = m_caller.uid();
    const int64_t wait = CLIConfig::PendingProofWaitSec.calc64(client.configuration);
    ASSERT_GE(wait, 1);
    enum class End {
        FAILS,
        RESET,
        RESET_WITHOUT_PATH,
        EXPIRES,
        ANOTHER_CALL,
        DELETED,
        DELETED_KEEPING_FILE,
        DELETED_WHILE_HELD,
        RESET_IN_URL_SET
    };
    const struct {
        const char* name;
        End end;
        std::vector<uid_t> waiters;  // whose calls without a path wait, in order
        std::vector<uid_t> turns;    // the turns of the starts asked for
    } cases[] = {
        {"the proof fails", End::FAILS, {daemonUid}, {daemonUid}},
        {"the proof fails, two accounts waited", End::FAILS, {daemonUid, 0, daemonUid}, {daemonUid, 0}},
        {"a reset with the path", End::RESET, {daemonUid}, {daemonUid}},
        {"the proof expires", End::EXPIRES, {daemonUid}, {daemonUid}},
        {"another call after the wait", End::ANOTHER_CALL, {daemonUid}, {daemonUid, 0}},
        {"a reset without the path", End::RESET_WITHOUT_PATH, {daemonUid}, {daemonUid, nobodyUid}},
        {"the page's account deletes it", End::DELETED, {daemonUid}, {daemonUid}},
        {"the page's account deletes it keeping its file", End::DELETED_KEEPING_FILE, {daemonUid}, {daemonUid}},
        {"the page's account deletes it while a player holds it", End::DELETED_WHILE_HELD, {daemonUid},
         {daemonUid}},
        {"the page's account resets it in a URL set", End::RESET_IN_URL_SET, {daemonUid}, {daemonUid}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "kept" + std::to_string(++n) + ".bin";
        const std::string url = "http://cdn.test/" + name;
        const std::string path = mine + "/" + name;
        const int64_t asked = clock.nowUsec();
        m_caller = CLICaller::ofUser(nobodyUid);
        ASSERT_FALSE(tokenOf(*download(query(url, path)), url).empty());
        for (const uid_t waiter : c.waiters) {
            m_caller = CLICaller::ofUser(waiter);
            auto call = download(query(url, ""));
            EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
        }
        EXPECT_EQ(postedCommands(), 0u) << "started over the proof in the making";

        m_caller = CLICaller::ofUser(nobodyUid);
        clock.setUsec(asked + 1000000);
        switch (c.end) {
            case End::FAILS: {
                auto call = download(query(url, path));
                EXPECT_EQ(call->member(url), "Permission denied. Can't validate token (no file)");
                break;
            }
            case End::RESET:
                ASSERT_FALSE(tokenOf(*download(query(url, path) + "&resetdownload=1"), url).empty());
                EXPECT_EQ(postedCommands(), 0u) << "started over the new proof in the making";
                clock.setUsec(asked + (wait + 1) * 1000000);
                brain.dropVoidChecks();
                break;
            case End::EXPIRES:
                clock.setUsec(asked + (wait + 1) * 1000000);
                brain.dropVoidChecks();
                break;
            case End::ANOTHER_CALL: {
                clock.setUsec(asked + (wait + 1) * 1000000);
                m_caller = CLICaller::ofUser(0);
                auto call = download(query(url, ""));
                EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
                break;
            }
            case End::RESET_WITHOUT_PATH: {
                auto call = download(query(url, "") + "&resetdownload=1");
                EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
                break;
            }
            case End::DELETED:
            case End::DELETED_KEEPING_FILE:
            case End::DELETED_WHILE_HELD: {
                // (A player's serve holds the record while it waits.)
                std::shared_ptr<CLIFileAttributes> held;
                if (c.end == End::DELETED_WHILE_HELD) {
                    held = record(url);
                }
                auto call = run("function=deleteFile&cid=" + std::to_string(kRequestTestCid) +
                                "&url=" + QBUrlEncode(url) +
                                (c.end == End::DELETED_KEEPING_FILE ? "&keepphysicalfileondelete=true" : ""));
                EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
                break;
            }
            case End::RESET_IN_URL_SET: {
                CLIAPIDownloadRequestCollection sets;
                auto call = makeCall("function=registerUrl&urlSetId=7&resetdownload&cid=" +
                                     std::to_string(kRequestTestCid) + "&url=" + QBUrlEncode(url));
                call->request->setDownloadRequests(&sets);
                call->request->update();
                EXPECT_EQ(call->replyBody(), R"({"result":null})");
                break;
            }
        }
        std::vector<uid_t> turns;
        for (const std::string& text : drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE)) {
            QBData command;
            command.deserialize(text + "\r\n\r\n", false);
            EXPECT_EQ(command.getMethod(), "DOWNLOAD");
            EXPECT_TRUE(command.hasKey("TurnOf"))
                << "the engine's own start, in the turn of the page's account";
            turns.push_back(static_cast<uid_t>(command.getInt64("TurnOf")));
        }
        EXPECT_EQ(turns, c.turns);
        ASSERT_NE(record(url), nullptr) << "the waiting calls' download was dropped";
        EXPECT_FALSE(record(url)->test(QBFileAttributes::DELETE)) << "the waiting calls' download is to go";
        EXPECT_TRUE(record(url)->test(QBFileAttributes::VALID_PATH));
        EXPECT_EQ(record(url)->calc64(QBFileAttributes::OWNER_UID), static_cast<int64_t>(c.waiters.front()));
        EXPECT_FALSE(CLIPathChecks::cacheWanted(*record(url)));
        brain.dropVoidChecks();
        EXPECT_EQ(postedCommands(), 0u) << "started twice";
        clock.setUsec(asked);
    }
}

// The desktop user's download in the cache, running (the engine or a player holds it) or
// COMPLETE: whose it is and whether the call may delete it is decided before anything of it
// changes. An account that has no part in it, plain or keeping the file, gets the challenge on the
// cache file (which it cannot meet), a caller whose account is not known is refused; neither makes
// the engine let go of it, nor forgets it. The owner's and root's deletions of the held download
// still have the engine let go of it ("File is in use."); the owner's of the one nobody holds goes
// at once, root's proves the file.
TEST_F(CLIAPIRequestValidationTest, AnotherAccountsDeletionOfACacheDownloadChangesNothingOfIt) {
    const struct passwd* daemonEntry = ::getpwnam("daemon");
    ASSERT_NE(daemonEntry, nullptr);
    const uid_t daemonUid = daemonEntry->pw_uid;
    const uid_t nobodyUid = m_caller.uid();
    const std::string cid = "&cid=" + std::to_string(kRequestTestCid);
    ASSERT_TRUE(QBDirCreateRecursive(client.cachePath() + "/5"));
    const std::string unknown = "Permission denied. The calling account is not known.";
    const struct {
        const char* name;
        CLICaller caller;
        const char* extra;
        bool held;
        std::string member;  // "challenge" for a token
        bool letGo;          // CLOSE_FOR_DELETE set
        bool marked;         // DELETE set
    } cases[] = {
        {"another account's, running", CLICaller::ofUser(daemonUid), "", true, "challenge", false, false},
        {"another account's keeping the file, running", CLICaller::ofUser(daemonUid),
         "&keepphysicalfileondelete=true", true, "challenge", false, false},
        {"another account's, finished", CLICaller::ofUser(daemonUid), "", false, "challenge", false, false},
        {"another account's keeping the file, finished", CLICaller::ofUser(daemonUid),
         "&keepphysicalfileondelete=true", false, "challenge", false, false},
        {"an unknown caller's, running", CLICaller(), "", true, unknown, false, false},
        {"an unknown caller's keeping the file, finished", CLICaller(), "&keepphysicalfileondelete=true",
         false, unknown, false, false},
        {"the owner's, running", CLICaller::ofUser(nobodyUid), "", true, "File is in use.", true, false},
        {"the owner's keeping the file, finished", CLICaller::ofUser(nobodyUid),
         "&keepphysicalfileondelete=true", false, "null", false, true},
        {"the owner's, finished", CLICaller::ofUser(nobodyUid), "", false, "null", false, true},
        {"root's, running", CLICaller::ofUser(0), "", true, "File is in use.", true, false},
        {"root's, finished", CLICaller::ofUser(0), "", false, "challenge", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "cached-" + std::to_string(++n) + ".bin";
        const std::string url = "http://cdn.test/" + name;
        const std::string path = client.cachePath() + "/5/" + name;
        ASSERT_TRUE(QBFileSave(path, "movie bytes"));
        ASSERT_TRUE(client.files.addFile(url, kRequestTestCid, 0, false, false, "", 0));
        record(url)->setString(QBFileAttributes::STATUS, c.held ? "DOWNLOADING" : "COMPLETE");
        record(url)->setString(QBFileAttributes::PATH, path);
        record(url)->setBool(QBFileAttributes::VALID_PATH, true);
        CLIActAsOwner::setOwner(*record(url), CLICaller::ofUser(nobodyUid));
        std::shared_ptr<CLIFileAttributes> held;
        if (c.held) {
            held = record(url);
        }
        m_caller = c.caller;
        auto call = run("function=deleteFile" + cid + "&url=" + QBUrlEncode(url) + c.extra);
        held.reset();
        ASSERT_NE(record(url), nullptr) << "forgotten";
        if (c.member == "challenge") {
            EXPECT_EQ(call->member(url).rfind(kChallenge, 0), 0u) << call->replyBody();
        } else if (c.member == "null") {
            EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
        } else {
            EXPECT_EQ(call->member(url), c.member) << call->replyBody();
        }
        EXPECT_EQ(record(url)->test(QBFileAttributes::CLOSE_FOR_DELETE), c.letGo);
        EXPECT_EQ(record(url)->test(QBFileAttributes::DELETE), c.marked);
        EXPECT_FALSE(record(url)->test(QBFileAttributes::KEEP_PHYSICAL_FILE_ON_DELETE) && !c.marked);
        EXPECT_TRUE(CLIActAsOwner::isOwner(*record(url), CLICaller::ofUser(nobodyUid)));
        EXPECT_EQ(qbtest::readFile(path), "movie bytes");
    }
    m_caller = CLICaller::ofUser(nobodyUid);
}

// While one account's proof is in the making and another account's call without a path waits for
// the download, a deletion by a caller that has no part in it (neither waits, nor proves, nor owns
// it) withdraws nothing: it gets the answer it would get without the wait, and the proof and the
// wait go on untouched. Root's deletion acts as it would without the wait: the download goes.
TEST_F(CLIAPIRequestValidationTest, ADeletionThatHasNoPartInAPendingProofGetsTheAnswerWithoutTheWait) {
    // (Each entry read before the next look-up, which reuses its storage.)
    const struct passwd* daemonEntry = ::getpwnam("daemon");
    ASSERT_NE(daemonEntry, nullptr);
    const uid_t daemonUid = daemonEntry->pw_uid;
    const struct passwd* binEntry = ::getpwnam("bin");
    ASSERT_NE(binEntry, nullptr);
    const uid_t binUid = binEntry->pw_uid;
    ASSERT_NE(daemonUid, binUid);
    const uid_t nobodyUid = m_caller.uid();
    const struct {
        const char* name;
        CLICaller caller;
        const char* extra;
        std::string member;  // "null": deleted
    } cases[] = {
        {"a third account's", CLICaller::ofUser(binUid), "", CLIAPIRequest::ANOTHER_ACCOUNTS_DOWNLOAD},
        {"a third account's keeping the file", CLICaller::ofUser(binUid), "&keepphysicalfileondelete=true",
         CLIAPIRequest::ANOTHER_ACCOUNTS_DOWNLOAD},
        {"a caller whose account is not known", CLICaller(), "", CLIAPIRequest::ANOTHER_ACCOUNTS_DOWNLOAD},
        {"root's", CLICaller::ofUser(0), "", "null"},
        {"root's keeping the file", CLICaller::ofUser(0), "&keepphysicalfileondelete=true", "null"},
        // (A reset in a URL set of the caller's: its registration is answered, the download is
        // left as it is.)
        {"a third account's reset in a URL set", CLICaller::ofUser(binUid), "reset", "{\"result\":null}"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "no-part" + std::to_string(++n) + ".bin";
        const std::string url = "http://cdn.test/" + name;
        m_caller = CLICaller::ofUser(nobodyUid);
        ASSERT_FALSE(tokenOf(*download(query(url, mine + "/" + name)), url).empty());
        m_caller = CLICaller::ofUser(daemonUid);
        auto waiting = download(query(url, ""));
        ASSERT_TRUE(isNull(*waiting, url)) << waiting->replyBody();
        drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);

        m_caller = c.caller;
        CLIAPIDownloadRequestCollection sets;
        std::unique_ptr<CLITestApiCall> call;
        if (std::string(c.extra) == "reset") {
            call = makeCall("function=registerUrl&urlSetId=7&resetdownload&cid=" +
                            std::to_string(kRequestTestCid) + "&url=" + QBUrlEncode(url));
            call->request->setDownloadRequests(&sets);
            call->request->update();
        } else {
            call = run("function=deleteFile&cid=" + std::to_string(kRequestTestCid) +
                       "&url=" + QBUrlEncode(url) + c.extra);
        }
        ASSERT_NE(record(url), nullptr) << "dropped";
        if (c.member.front() == '{') {
            EXPECT_EQ(call->replyBody(), c.member);
            EXPECT_FALSE(record(url)->test(QBFileAttributes::DELETE));
            EXPECT_TRUE(CLIPathChecks::of(*record(url), nobodyUid).has_value()) << "the proof was withdrawn";
            EXPECT_TRUE(CLIPathChecks::cacheWanted(*record(url))) << "the wait was withdrawn";
        } else if (c.member == "null") {
            EXPECT_TRUE(isNull(*call, url)) << call->replyBody();
            EXPECT_TRUE(record(url)->test(QBFileAttributes::DELETE)) << "root's deletion deleted nothing";
        } else {
            EXPECT_EQ(call->member(url), c.member) << call->replyBody();
            EXPECT_FALSE(record(url)->test(QBFileAttributes::DELETE));
            EXPECT_FALSE(record(url)->test(QBFileAttributes::CLOSE_FOR_DELETE));
            EXPECT_TRUE(CLIPathChecks::of(*record(url), nobodyUid).has_value()) << "the proof was withdrawn";
            EXPECT_TRUE(CLIPathChecks::cacheWanted(*record(url))) << "the wait was withdrawn";
            EXPECT_TRUE(CLIActAsOwner::isOwner(*record(url), CLICaller::ofUser(nobodyUid)));
        }
        EXPECT_EQ(postedCommands(), 0u) << "started over the proof in the making";
    }
    m_caller = CLICaller::ofUser(nobodyUid);
}

// A call without a path that would wait for another account's proof in the making would have the
// download as its own once it goes into the cache: it is bounded as a new download of its
// caller's would be (refused with the bound's answer, and not noted among the waiting calls). At
// the handover the download is the first waiting account's that is still within its bounds; when
// none is, the first's all the same (it moves from the page's account, and adds nothing to what
// the accounts hold together). The housekeeping's handover, once the proof expires, chooses alike.
TEST_F(CLIAPIRequestValidationTest, ACallThatWouldWaitIsBoundedAsIfItTookTheDownload) {
    CLIBrain& brain = useBrain();
    const int64_t wait = CLIConfig::PendingProofWaitSec.calc64(client.configuration);
    const struct passwd* daemonEntry = ::getpwnam("daemon");
    ASSERT_NE(daemonEntry, nullptr);
    const uid_t daemonUid = daemonEntry->pw_uid;
    const uid_t nobodyUid = m_caller.uid();
    // A caller whose user id has no entry: the callers without an entry are one account.
    uid_t bare = 4000000;
    while (::getpwuid(bare) != nullptr) {
        ++bare;
    }
    client.configuration.setInt64(CLIConfig::MaxDownloadsPerAccount.toString(), 1);
    const std::string full = "Too many downloads for this account (at most 1).";
    enum class Full { NONE, DAEMON_BEFORE, DAEMON_AFTER, BOTH_AFTER };
    const struct {
        const char* name;
        Full full;                  // which waiting accounts are at their bound, and from when
        std::string daemonsAnswer;  // to its call without a path ("": null)
        uid_t owner;
        std::vector<uid_t> turns;
        bool expires = false;  // nobody's proof expires, else it fails
    } cases[] = {
        {"both within", Full::NONE, "", daemonUid, {daemonUid, CLICaller::WITHOUT_ENTRY}},
        {"an account at its bound is refused the wait", Full::DAEMON_BEFORE, full, bare, {CLICaller::WITHOUT_ENTRY}},
        {"the first waiting account reached its bound meanwhile", Full::DAEMON_AFTER, "", bare,
         {daemonUid, CLICaller::WITHOUT_ENTRY}},
        {"every waiting account reached its bound meanwhile", Full::BOTH_AFTER, "", daemonUid,
         {daemonUid, CLICaller::WITHOUT_ENTRY}},
        {"the first waiting account reached its bound meanwhile, the proof expires", Full::DAEMON_AFTER, "", bare,
         {daemonUid, CLICaller::WITHOUT_ENTRY}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "bounded" + std::to_string(++n) + ".bin";
        const std::string url = "http://cdn.test/" + name;
        const std::string path = mine + "/" + name;
        // A download of the caller's own in the cache: its account is at its bound then.
        const auto fill = [&](uid_t uid) {
            m_caller = CLICaller::ofUser(uid);
            const std::string other = "http://cdn.test/fill-" + std::to_string(uid) + "-" + name;
            auto call = download(query(other, ""));
            EXPECT_TRUE(isNull(*call, other)) << call->replyBody();
        };
        if (c.full == Full::DAEMON_BEFORE) {
            fill(daemonUid);
        }
        const int64_t asked = clock.nowUsec();
        m_caller = CLICaller::ofUser(nobodyUid);
        ASSERT_FALSE(tokenOf(*download(query(url, path)), url).empty());
        m_caller = CLICaller::ofUser(daemonUid);
        auto daemons = download(query(url, ""));
        EXPECT_EQ(daemons->member(url), c.daemonsAnswer) << daemons->replyBody();
        EXPECT_EQ(isNull(*daemons, url), c.daemonsAnswer.empty()) << daemons->replyBody();
        m_caller = CLICaller::ofUser(bare);
        auto bares = download(query(url, ""));
        EXPECT_TRUE(isNull(*bares, url)) << bares->replyBody();
        const std::optional<CLIPathChecks::Waiting> waiting = CLIPathChecks::cacheWaiting(*record(url));
        ASSERT_TRUE(waiting.has_value());
        EXPECT_EQ(waiting->callers.size(), c.full == Full::DAEMON_BEFORE ? 1u : 2u) << "a refused call waits";
        if (c.full == Full::DAEMON_AFTER || c.full == Full::BOTH_AFTER) {
            fill(daemonUid);
        }
        if (c.full == Full::BOTH_AFTER) {
            fill(bare);
        }
        drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE);

        if (c.expires) {
            clock.setUsec(asked + (wait + 1) * 1000000);
            brain.dropVoidChecks();
        } else {
            m_caller = CLICaller::ofUser(nobodyUid);
            auto proof = download(query(url, path));
            EXPECT_EQ(proof->member(url), "Permission denied. Can't validate token (no file)");
        }
        std::vector<uid_t> turns;
        for (const std::string& text : drain(CLISharedData::DOWNLOAD_MANAGER_QUEUE)) {
            QBData command;
            command.deserialize(text + "\r\n\r\n", false);
            turns.push_back(static_cast<uid_t>(command.getInt64("TurnOf")));
        }
        EXPECT_EQ(turns, c.turns);
        ASSERT_NE(record(url), nullptr);
        EXPECT_EQ(record(url)->calc64(QBFileAttributes::OWNER_UID), static_cast<int64_t>(c.owner));

        // The next case starts with no download of anyone's.
        std::vector<std::string> keys;
        client.files.getKeys(keys);
        for (const std::string& key : keys) {
            auto each = client.files.getFileAttributes(key);
            EXPECT_TRUE(client.files.removeFile(each, false)) << key;
        }
        clock.setUsec(asked);
    }
}

}  // namespace
