// The real service end to end (through the service host, nginx on loopback as the origin) for a
// finished download whose move into place the desktop user's folder refused (made read-only while
// it ran): it waits PAUSED with "Disk Error.Permission denied", every byte under its ".part" name.
// Whatever another program does to that file while it waits, with the service running or stopped
// (killed), the download ends COMPLETE with the origin's bytes: a ".part" file cut to 0 and grown
// back to its length, or with a 64 KiB hole punched, is fetched again rather than moved into place
// over zeros, in simple and in block mode; an untouched one is moved without being fetched again.
// A record found MOVING at a start (stopped between its end and its move) goes the same way: moved
// when whole, fetched again when cut, and PAUSED with the running engine's reason when its folder
// refuses the move.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "QBJson.h"
#include "QBTestAccountsService.h"
#include "QBTestAsUser.h"
#include "QBTestFileSnapshot.h"
#include "QBTestFiles.h"
#include "QBTestNginx.h"
#include "QBTestProgram.h"
#include "QBTestService.h"
#include "QBTestTempDir.h"

namespace {

using namespace std::chrono_literals;
using qbtest::FileSnapshot;

constexpr const char* kGateUser = "nobody";
constexpr const char* kGateDiskError = "Disk Error.Permission denied";
// 1 MiB at 256 KiB/s per connection (64 KiB/s for each of the ranges of block mode): long enough
// to make the folder read-only while it runs.
constexpr size_t kGateSize = 1u << 20;
constexpr off_t kGateHoleAt = 256 * 1024;
constexpr off_t kGateHole = 64 * 1024;

// What another program does to the ".part" file while the download waits for its move.
enum class Damage {
    NONE,
    CUT_AND_GROWN,  // cut to 0 and grown back to its length: zeros, as a hole
    HOLE,           // 64 KiB punched out of it
};

class CLIEndToEndCompletionGateTest : public qbtest::AccountsServiceTest {
protected:
    struct Download {
        std::string name;
        bool blocks;  // from the origin of the content network (block mode), else simple mode
        Damage damage;
        std::string folder;  // the user's own, made for it
        std::string url;
        std::string content;
        std::string target() const { return folder + "/" + name; }
        std::string part() const { return target() + ".part"; }
    };

    // The fixture's origin serves simple mode, each download's file of its own, at "gate" at
    // 256 KiB/s per connection while the file's switch ("<name>.slow" beside it) is there: the
    // download that must still run when its folder is made read-only is slow, what is fetched
    // again once the file waits for its move is not.
    CLIEndToEndCompletionGateTest()
        : AccountsServiceTest({.accounts = {kGateUser},
                               .originSize = 0,
                               .locations = {{"gate",
                                              "set $gate_rate 0;\n    if (-e $request_filename.slow) {\n"
                                              "        set $gate_rate 256k;\n    }\n    limit_rate $gate_rate;"}}}) {}

    // A folder of the user's own below the reachable home.
    std::string usersFolder(const std::string& name) {
        const std::string folder = home() + "/" + name;
        EXPECT_TRUE(qbtest::makeFolderFor(kGateUser, folder, 0755)) << folder;
        return folder;
    }
    static bool setMode(const std::string& folder, mode_t mode) {
        return qbtest::runAsUser(kGateUser, [&] { return ::chmod(folder.c_str(), mode) == 0; });
    }

    // The downloads' folders (one each, the user's own), their files at their origins, then the
    // content network's origin (it computes its hash blocks at its start), and their URLs. Call
    // it under ASSERT_NO_FATAL_FAILURE.
    void startOrigins(std::vector<Download>& downloads) {
        for (Download& d : downloads) {
            d.folder = usersFolder(d.name.substr(0, d.name.find('.')));
            if (d.blocks) {
                d.content = folderFile("blocks", d.name, kGateSize);
            } else {
                qbtest::writeFile(originFolder() + "/" + d.name + ".slow", "");
                d.url = originFile(d.name, kGateSize, "gate");
                d.content = originBytes(d.name);
            }
        }
        // Each range at 64 KiB/s (the download runs several at once), sent in small pieces: with
        // sendfile, nginx hands a whole range to the socket at once where its buffer holds it (as
        // on loopback), and a block-mode download could finish before its folder is made
        // read-only.
        // (At that rate while the switch file is there, as for the simple mode's files.)
        qbtest::writeFile(m_blockSwitch.path() + "/slow", "");
        ASSERT_NO_FATAL_FAILURE(startOrigin("blocks", 256 * 1024,
                                            "set $gate_rate 0;\nif (-e \"" + m_blockSwitch.path() +
                                                "/slow\") {\n    set $gate_rate 64k;\n}\nlimit_rate $gate_rate;\n"
                                                "sendfile off;\noutput_buffers 1 16k;\n",
                                            m_blocks));
        for (Download& d : downloads) {
            if (d.blocks) {
                d.url = m_blocks->url("/" + d.name);
            }
        }
    }

    // The service, for the desktop user, its calls the user's. Call it under ASSERT_NO_FATAL_FAILURE.
    void startService() {
        ASSERT_NO_FATAL_FAILURE(
            AccountsServiceTest::startService({.desktopUser = kGateUser, .callingAccount = kGateUser}));
    }

    // Each download asked for at its proved path, its folder made read-only while it runs: each
    // ends PAUSED with the disk error and every byte under its ".part" name. Call it under
    // ASSERT_NO_FATAL_FAILURE.
    void runToARefusedMove(const std::vector<Download>& downloads) {
        for (const Download& d : downloads) {
            ASSERT_EQ(service->downloadFileProved(d.url, d.target(), kGateUser), "null") << diagnostics();
        }
        // Each folder read-only as soon as its download writes there.
        std::vector<bool> locked(downloads.size(), false);
        ASSERT_TRUE(qbtest::waitUntil(
            [&] {
                bool all = true;
                for (size_t i = 0; i < downloads.size(); ++i) {
                    if (!locked[i] && FileSnapshot::of(downloads[i].part()).exists) {
                        locked[i] = setMode(downloads[i].folder, 0555);
                    }
                    all = all && locked[i];
                }
                return all;
            },
            60s))
            << diagnostics();
        for (const Download& d : downloads) {
            SCOPED_TRACE(d.name);
            const std::map<std::string, std::string> attributes = service->waitForEnd(d.url, 120s);
            ASSERT_EQ(attributes.at("status"), "PAUSED") << attributes.at("errorstring") << diagnostics();
            ASSERT_EQ(attributes.at("errorstring"), kGateDiskError);
            ASSERT_EQ(attributes.at("path"), d.part());
            ASSERT_TRUE(qbtest::readFile(d.part()) == d.content) << "the bytes are kept";
        }
        // What is fetched again from here on comes at full speed.
        for (const Download& d : downloads) {
            ::unlink((originFolder() + "/" + d.name + ".slow").c_str());
        }
        ::unlink((m_blockSwitch.path() + "/slow").c_str());
    }

    // Does the case's damage to the ".part" file; false when the file system cannot.
    static bool damage(const Download& d) {
        switch (d.damage) {
            case Damage::NONE:
                return true;
            case Damage::CUT_AND_GROWN:
                return ::truncate(d.part().c_str(), 0) == 0 &&
                       ::truncate(d.part().c_str(), static_cast<off_t>(kGateSize)) == 0;
            case Damage::HOLE:
                return qbtest::punchHole(d.part(), kGateHoleAt, kGateHole);
        }
        return false;
    }

    // The GETs the download's origin got for its file so far.
    size_t fetchesOf(const Download& d) const {
        std::istringstream log((d.blocks ? *m_blocks : nginx()).accessLog());
        size_t count = 0;
        for (std::string line; std::getline(log, line);) {
            count += line.find("\"GET /") != std::string::npos &&
                     line.find("/" + d.name + " ") != std::string::npos;
        }
        return count;
    }

    // Each asked for again (downloadFile): COMPLETE at its name, the origin's bytes, the user's
    // file; an untouched one without a byte fetched again. Call it under ASSERT_NO_FATAL_FAILURE.
    void expectFinishedWhenAskedAgain(const std::vector<const Download*>& downloads) {
        std::vector<size_t> fetches;
        for (const Download* d : downloads) {
            fetches.push_back(fetchesOf(*d));
            ASSERT_EQ(service->downloadFile(d->url), "null") << diagnostics();
        }
        for (size_t i = 0; i < downloads.size(); ++i) {
            const Download& d = *downloads[i];
            SCOPED_TRACE(d.name);
            std::map<std::string, std::string> attributes = service->waitForStatus(d.url, "COMPLETE", 120s);
            ASSERT_EQ(attributes["status"], "COMPLETE") << attributes["errorstring"] << diagnostics();
            EXPECT_EQ(attributes["errorstring"], "");
            EXPECT_EQ(attributes["path"], d.target());
            const FileSnapshot finished = FileSnapshot::of(d.target());
            EXPECT_TRUE(finished.bytes == d.content) << "finished over other bytes" << diagnostics();
            EXPECT_EQ(finished.owner, qbtest::uidOf(kGateUser));
            EXPECT_FALSE(FileSnapshot::of(d.part()).exists);
            if (d.damage == Damage::NONE) {
                EXPECT_EQ(fetchesOf(d), fetches[i]) << "fetched again";
            }
        }
    }

    // A string member of the URL's (cid 0) record as the state file holds it now; "" when none.
    std::string storedString(const std::string& url, const std::string& key) const {
        const std::unique_ptr<QBJsonObject> record = service->storedRecord(url);
        const QBJsonData* value = record ? record->get(key) : nullptr;
        return value != nullptr && value->asString() != nullptr ? value->asString()->getValue()
                                                                : std::string();
    }
    // With the service stopped: the record as a stop between the end and the move leaves it
    // (MOVING, no error), appended to the state file as the service's own change records are.
    void storeAsStoppedBeforeItsMove(const Download& d) const {
        std::ofstream(service->machine().stateFile(), std::ios::app)
            << "\n{\"updates\": {\"files\": {\"0:" << d.url
            << "\": {\"status\": \"MOVING\", \"error\": 0, \"suberror\": 0}}}, \"deletions\": {\"files\": "
               "{\"0:"
            << d.url << "\": {\"errorstring\": null, \"pauseReason\": null}}}}\n";
    }

    std::string diagnostics() const { return service ? service->diagnostics(8000) : ""; }

    QBTestTempDir m_blockSwitch;  // "slow" in it: the content network's origin is slow
    QBTestNginx* m_blocks = nullptr;  // the fixture's further origin over "blocks"
};

// The service running throughout: the next downloadFile of each finds its folder writable again.
TEST_F(CLIEndToEndCompletionGateTest, ACutPartFileWaitingForItsMoveIsFetchedAgainNotMovedOverZeros) {
    std::vector<Download> downloads = {
        {"untouched.bin", false, Damage::NONE, "", "", ""},
        {"cut.bin", false, Damage::CUT_AND_GROWN, "", "", ""},
        {"hole.bin", false, Damage::HOLE, "", "", ""},
        {"blocks-cut.bin", true, Damage::CUT_AND_GROWN, "", "", ""},
        {"blocks-hole.bin", true, Damage::HOLE, "", "", ""},
    };
    ASSERT_NO_FATAL_FAILURE(startOrigins(downloads));
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_NO_FATAL_FAILURE(runToARefusedMove(downloads));
    for (const Download& d : downloads) {
        if (!damage(d)) {
            GTEST_SKIP() << "the file system of " << d.part() << " cannot do this";
        }
    }
    std::vector<const Download*> askedAgain;
    for (const Download& d : downloads) {
        ASSERT_TRUE(setMode(d.folder, 0755));
        askedAgain.push_back(&d);
    }
    ASSERT_NO_FATAL_FAILURE(expectFinishedWhenAskedAgain(askedAgain));
    EXPECT_EQ(service->stop(), 0) << diagnostics();
}

// The service killed while the downloads wait, their ".part" files cut meanwhile; three records
// stored as stopped between the end and the move (MOVING), one of them in a folder that is still
// read-only at the next start (the others' folders are writable again).
TEST_F(CLIEndToEndCompletionGateTest, ACutPartFileFoundAtAStartIsFetchedAgainNotMovedOverZeros) {
    std::vector<Download> downloads = {
        {"paused-untouched.bin", false, Damage::NONE, "", "", ""},
        {"paused-cut.bin", false, Damage::CUT_AND_GROWN, "", "", ""},
        {"paused-hole.bin", true, Damage::HOLE, "", "", ""},
        {"moving-untouched.bin", false, Damage::NONE, "", "", ""},
        {"moving-hole.bin", false, Damage::HOLE, "", "", ""},
        {"moving-refused.bin", false, Damage::NONE, "", "", ""},
    };
    const auto moving = [](const Download& d) { return d.name.rfind("moving-", 0) == 0; };
    ASSERT_NO_FATAL_FAILURE(startOrigins(downloads));
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_NO_FATAL_FAILURE(runToARefusedMove(downloads));
    // Killed once the state file holds every wait (nothing is saved at a kill).
    ASSERT_TRUE(qbtest::waitUntil(
        [&] {
            for (const Download& d : downloads) {
                if (storedString(d.url, "status") != "PAUSED") {
                    return false;
                }
            }
            return true;
        },
        30s))
        << diagnostics();
    service->kill();
    for (const Download& d : downloads) {
        if (!damage(d)) {
            GTEST_SKIP() << "the file system of " << d.part() << " cannot do this";
        }
        if (moving(d)) {
            storeAsStoppedBeforeItsMove(d);
        }
        if (d.name != "moving-refused.bin") {
            ASSERT_TRUE(setMode(d.folder, 0755));
        }
    }
    ASSERT_TRUE(service->start()) << diagnostics();

    // At the start: the whole MOVING file moved into place, the cut one not finished, the refused
    // one waiting for its folder as the running engine's refused move does.
    const Download& movingWhole = downloads[3];
    std::map<std::string, std::string> attributes = service->fileAttributes(movingWhole.url);
    EXPECT_EQ(attributes["status"], "COMPLETE") << diagnostics();
    EXPECT_EQ(attributes["path"], movingWhole.target());
    EXPECT_TRUE(qbtest::readFile(movingWhole.target()) == movingWhole.content) << "other bytes";
    const Download& movingCut = downloads[4];
    attributes = service->fileAttributes(movingCut.url);
    EXPECT_EQ(attributes["status"], "DISCONNECTED") << "finished over a hole" << diagnostics();
    const Download& refused = downloads[5];
    attributes = service->fileAttributes(refused.url);
    EXPECT_EQ(attributes["status"], "PAUSED") << diagnostics();
    EXPECT_EQ(attributes["errorstring"], kGateDiskError);
    EXPECT_EQ(attributes["path"], refused.part());
    EXPECT_TRUE(qbtest::readFile(refused.part()) == refused.content);

    std::vector<const Download*> askedAgain;
    for (const Download& d : downloads) {
        if (&d != &movingWhole && &d != &refused) {
            askedAgain.push_back(&d);
        }
    }
    ASSERT_NO_FATAL_FAILURE(expectFinishedWhenAskedAgain(askedAgain));
    EXPECT_EQ(service->stop(), 0) << diagnostics();
    EXPECT_EQ(storedString(refused.url, "pauseReason"), "no_file_permissions");
    ::chmod(refused.folder.c_str(), 0755);
}

}  // namespace
