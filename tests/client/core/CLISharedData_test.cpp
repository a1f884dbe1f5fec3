/*
 * Checks the two jobs of CLISharedData: passing text entries between threads through named queues,
 * and importing the data.dat file once into CLIGlobalData. The file holds name=value lines, and an
 * empty line closes each transaction. Import tests write it into a temporary directory, call _load
 * and then compare members of the global data and the captured log lines. The DATA_DAT_IMPORTED
 * flag in the global data decides whether a load reads the file at all. The last tests make sure
 * that credentials are masked wherever file contents are logged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"

namespace {

// ---- Queues ----

class CLISharedDataQueueTest : public testing::Test {
protected:
    QBTestTempDir m_dir;
    QBJsonLockingData m_config;
    // Declared last because its initializer uses m_dir and m_config; members are built in
    // declaration order and destroyed in reverse, so both outlive it.
    CLISharedData m_shared{m_dir.path(), "data.dat", m_config};
};

TEST_F(CLISharedDataQueueTest, NamesAreComparedWithoutCaseAndEntriesComeOutInOrder) {
    QBData download("DOWNLOAD");
    download.setValue("CustomerID", 7);
    download.setValue("URL", "http://example.com/a");
    m_shared.enqueue("CLIBrain_commandQueue", download.serialize());
    m_shared.enqueue("CLIBRAIN_COMMANDQUEUE", QBData("RECONNECT").serialize());
    // A second queue with one entry, which must be neither counted nor removed while the brain
    // queue is drained below.
    m_shared.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, "other queue");

    EXPECT_EQ(m_shared.queueSize(CLISharedData::BRAIN_QUEUE), 2u);
    std::string entry;
    ASSERT_TRUE(m_shared.dequeue("CLIBrain_CommandQueue", entry));
    QBData received;
    ASSERT_GT(received.deserialize(entry, false), 0u);
    EXPECT_EQ(received, download);
    ASSERT_TRUE(m_shared.dequeue("clibrain_commandqueue", entry));
    EXPECT_EQ(entry, QBData("RECONNECT").serialize());

    // Empty now: false, and the caller's text stays as it was.
    entry = "untouched";
    EXPECT_FALSE(m_shared.dequeue(CLISharedData::BRAIN_QUEUE, entry));
    EXPECT_EQ(entry, "untouched");
    EXPECT_EQ(m_shared.queueSize("CLIDownloadManager_CommandQueue"), 1u);

    m_shared.clearQueue("clidownloadmanager_commandqueue");
    EXPECT_EQ(m_shared.queueSize(CLISharedData::DOWNLOAD_MANAGER_QUEUE), 0u);
    // Asking for the size of an unknown queue gives 0 and is not an error.
    EXPECT_EQ(m_shared.queueSize("never used before"), 0u);
}

// Several posters, spelling the name differently, and one reader draining at the same time:
// every entry arrives once, and each poster's entries arrive in the order it posted them.
TEST_F(CLISharedDataQueueTest, EntriesOfEveryPosterArriveOnceAndInOrderAcrossThreads) {
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 2000;
    // All four spellings have to reach the one queue the reader polls; if any of them opened a
    // queue of its own, the reader would never get to 4 * 2000 = 8000 entries.
    const char* spellings[kPosters] = {"CLIDownloadManager_commandQueue", "CLIDownloadManager_CommandQueue",
                                       "clidownloadmanager_commandqueue", "CLIDOWNLOADMANAGER_COMMANDQUEUE"};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
        // p is captured by value because the loop changes it while the thread may still be
        // starting; the rest is shared by reference and outlives the joined threads.
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPerPoster; ++i) {
                QBData command("DOWNLOAD");
                command.setValue("Poster", p);
                command.setValue("Sequence", i);
                m_shared.enqueue(spellings[p], command.serialize());
            }
        });
    }
    // Holds, per poster, the sequence number due next. After entries 0 and 1 of poster 2, next[2]
    // is 2; a repeated 1 or an early 3 would clear ordered.
    std::vector<int> next(kPosters, 0);
    int received = 0;
    bool ordered = true;
    std::string entry;
    // Bounded: the posters finish long before this many empty polls.
    for (long polls = 0; received < kPosters * kPerPoster && polls < 50000000; ++polls) {
        // An empty queue only means that the posters have not caught up yet, so the reader gives
        // way and tries again.
        if (!m_shared.dequeue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, entry)) {
            std::this_thread::yield();
            continue;
        }
        QBData command;
        ASSERT_GT(command.deserialize(entry, false), 0u);
        const int poster = command.getInt("Poster");
        // Checked before poster is used as an index into next.
        ASSERT_TRUE(poster >= 0 && poster < kPosters);
        ordered = ordered && command.getInt("Sequence") == next[poster];
        ++next[poster];
        ++received;
    }
    for (std::thread& poster : posters) {
        poster.join();
    }
    EXPECT_TRUE(ordered);
    EXPECT_EQ(received, kPosters * kPerPoster);
    // The loop stops at the expected count, so a duplicate beyond it would show up only here,
    // after every poster has been joined.
    EXPECT_EQ(m_shared.queueSize(CLISharedData::DOWNLOAD_MANAGER_QUEUE), 0u);
}

TEST(CLISharedDataDeathTest, EmptyFileNameEndsTheProcess) {
    QBJsonLockingData config;
    // The constructor itself exits with status 255 on an empty file name. EXPECT_EXIT runs it in a
    // child process, so the test program survives.
    EXPECT_EXIT(CLISharedData("/tmp", "", config), testing::ExitedWithCode(255), "");
}

// ---- data.dat ----

class CLISharedDataImportTest : public testing::Test {
protected:
    // The tests look for messages of the CLI_SHARED_DATA channel below warning level, so the
    // filter must let that channel through completely before _load runs.
    CLISharedDataImportTest() { QBLog::channelConfig().setFilterFromString("*,WARN+ ; CLI_SHARED_DATA,*"); }
    // The filter is set on a configuration reached through QBLog, not on this object, so it has to
    // be reset or it would carry over into later tests.
    ~CLISharedDataImportTest() override { QBLog::channelConfig().setFilterFromString(""); }

    std::string datPath() const { return m_dir.path() + "/data.dat"; }

    // The compact JSON of a member of the global data; "absent" when there is none.
    std::string member(const std::string& name) {
        const QBJsonData* value = m_global.getData().getJsonObject()->get(name);
        return value == nullptr ? "absent" : value->serialize(-1);
    }

    QBTestTempDir m_dir;
    QBJsonLockingData m_config;
    CLIGlobalData m_global{m_config};
    CLISharedData m_shared{m_dir.path(), "data.dat", m_config};
};

// Every row of the import table, spread over several transactions; names are URL-encoded in
// the file and compared without case; a later line wins; empty values are skipped.
TEST_F(CLISharedDataImportTest, TransactionsMapOntoTheGlobalData) {
    // The doubled backslash puts "\," into the file, which keeps a comma inside an item: "QBP/1.0
    // DLSTAT\, first, second" becomes two items, not three. The list of EULA versions is split at
    // semicolons instead; its blank entry is dropped and "Alpha" is stored as "alpha".
    m_dir.write("data.dat",
                "global_guid=ffffffffffffffffffffffffffffffff\n"
                "global_cachefolderpath=C:/old\n"
                "\n"
                "global%5Fguid=0123456789abcdef0123456789abcdef\n"
                "global_cachefolderpath=C:/Cache folder\n"
                "global_qb_attributes_acceptedeula=TRUE\n"
                "global_lastforcedcnreconnecttime=1700000000\n"
                "global_periodic_dlstat_interval=300\n"
                "global_proxyauth=Basic dXNlcjpwdw==\n"
                "global_removecontrolpanelinstaller=C:/cp.exe\n"
                "\n"
                "global_qb_attributes_qb_contentbytesdownloaded=123456789012\n"
                "global_qb_attributes_qb_contentbytesuploaded=42\n"
                "global_uninstallmsgsent=false\n"
                "currentAdminToolUrl=http://a/admin\n"
                "currentuitoolurl=http://a/ui\n"
                "currentuninstallerurl=http://a/uninst\n"
                "currentcontrolpanelurl=http://a/cp\n"
                "dlstatlist=QBP/1.0 DLSTAT\\, first, second\n"
                "global_recenteulalist=Alpha, beta\n"
                "global_knowngoodlist=C:/a.bin, C:/b\\,c.bin\n"
                "global_eulaversions=Alpha;beta; ;gamma\n"
                "global_eula_beta_attributes_ackcount=3\n"
                "global_eula_beta_attributes_lastack=1600000000\n"
                "global_eula_beta_attributes_timestamp=Mon, 01 Jan 2024\n"
                "global_eula_attributes_ackcount=9\n"
                "currentuitoolurl=\n"
                "\n");

    QBLogCapture capture;
    m_shared._load(m_global);

    struct Row {
        const char* member;
        const char* json;
    };
    // Values change type on the way in: numbers and booleans lose their quotes, and the single
    // control panel path becomes a list with one element. The download count of 123456789012
    // exceeds the 32-bit limit of 4294967295, so it must be carried in a wider type.
    const Row rows[] = {
        {"dataDatImported", "true"},
        {"guid", "\"0123456789abcdef0123456789abcdef\""},
        {"cachePath", "\"C:/Cache folder\""},
        {"eulaAccepted", "true"},
        {"lastForcedCnReconnectTime", "1700000000"},
        {"onlineOnlyCommandListIntervalSecs", "300"},
        {"proxyAuthorizationHeader", "\"Basic dXNlcjpwdw==\""},
        {"filesToDelete", "[\"C:/cp.exe\"]"},
        {"lifetimeDownloadBytes", "123456789012"},
        {"lifetimeUploadBytes", "42"},
        {"uninstallMessageSent", "false"},
        {"adminToolUrl", "\"http://a/admin\""},
        {"uIToolUrl", "absent"},  // the later, empty line won and empty values are skipped
        {"uninstallerUrl", "\"http://a/uninst\""},
        {"controlPanelUrl", "\"http://a/cp\""},
        {"onlineOnlyCommandList", "[\"QBP/1.0 DLSTAT, first\",\"second\"]"},
        {"recentEulaVersions", "[\"alpha\",\"beta\"]"},
        {"knownGoodFiles", "[\"C:/a.bin\",\"C:/b,c.bin\"]"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(member(row.member), row.json) << row.member;
    }
    std::vector<std::string> versions;
    m_global.getEulaVersionNames(versions);
    // Sorted first so that the comparison does not depend on the order in which the names are
    // returned.
    std::sort(versions.begin(), versions.end());
    EXPECT_EQ(versions, (std::vector<std::string>{"alpha", "beta", "gamma"}));
    const QBJsonObject* beta = m_global.findEulaVersionObject("beta");
    ASSERT_NE(beta, nullptr);
    // The timestamp is plain text, so its comma does not split it as it would in a list row.
    EXPECT_EQ(m_global.getEulaTime("beta"), "Mon, 01 Jan 2024");
    EXPECT_EQ(m_global.getEulaLastAckTime("beta"), 1600000000);
    EXPECT_EQ(beta->get("ackCount")->serialize(-1), "3");
    // A name that only looks like an EULA row (no room for a version) is not one.
    EXPECT_TRUE(capture.contains("Unsupported data.dat key 'global_eula_attributes_ackcount'"));
    EXPECT_TRUE(capture.contains("Attempting to load '" + datPath() + "'..."));
    // The store keeps the contents for the dump; the file stays.
    EXPECT_EQ(m_shared.getStore().at("global_guid"), "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(QBFileExists(datPath()));
}

TEST_F(CLISharedDataImportTest, UnfinishedLastTransactionIsDroppedAndEarlierOnesImported) {
    // Three cases in one file: a complete transaction, a complete one with a bad GUID, and one
    // without its closing empty line. The upload count stays 5 because the 6 belongs to the
    // unfinished part, and the bad GUID is refused without harming the value imported before it.
    m_dir.write("data.dat",
                "global_qb_attributes_qb_contentbytesuploaded=5\n"
                "\n"
                "global_guid=nothex\n"
                "\n"
                "global_qb_attributes_qb_contentbytesuploaded=6\n"
                "global_qb_attributes_qb_contentbytesdownloaded=7\n");
    QBLogCapture capture;
    m_shared._load(m_global);
    EXPECT_EQ(member("lifetimeUploadBytes"), "5");
    EXPECT_EQ(member("lifetimeDownloadBytes"), "absent");
    EXPECT_TRUE(capture.contains("Invalid GUID: 'nothex' found in data.dat, not importing."));
    EXPECT_TRUE(capture.contains("Incomplete transation; rolling back to last transaction. Discarding '@"));
    EXPECT_EQ(member("guid"), "absent");
}

// A transaction that straddles the boundary between two read chunks is read whole.
TEST_F(CLISharedDataImportTest, TransactionsAcrossReadChunksAreReadWhole) {
    std::string text;
    int transactions = 0;
    // Builds more padding than needed, which is then cut to an exact length; the cut may fall
    // anywhere in a padding line.
    while (text.size() < 65536 + 4096) {
        text += "global_padding_" + std::to_string(transactions++) + "=" + std::string(100, 'p') + "\n\n";
    }
    // Place a transaction so that its line crosses the 65536-byte boundary.
    text.resize(65536 - 20);
    // The two newlines close the cut padding line and its transaction. The upload line therefore
    // starts at offset 65518 and is 54 bytes long, so it runs over 65536. The line after it
    // belongs to the same transaction and shows that nothing past the boundary is lost.
    text += "\n\nglobal_qb_attributes_qb_contentbytesuploaded=987654321\nglobal_uninstallmsgsent=true\n\n";
    m_dir.write("data.dat", text);
    m_shared._load(m_global);
    EXPECT_EQ(member("lifetimeUploadBytes"), "987654321");
    EXPECT_EQ(member("uninstallMessageSent"), "true");
}

TEST_F(CLISharedDataImportTest, ImportRunsOnlyOnceAndTakesTheTempFileOfAKilledWrite) {
    struct Case {
        const char* name;
        bool alreadyImported;
        bool datFile;
        bool tempFile;
        const char* uploaded;  // lifetimeUploadBytes afterwards
        const char* message;
    };
    // The number shows which file was read: data.dat holds 1 and the temp file 2. With both
    // present data.dat wins, and the temp file is taken only when data.dat is missing.
    const Case cases[] = {
        {"imported before", true, true, true, "absent", nullptr},
        {"temp only", false, false, true, "2", "Previous run killed during write; taking temp file."},
        {"both files", false, true, true, "1", "Attempting to load"},
        {"no file", false, false, false, "absent", "No data.dat file found, not importing."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own directory and global data, since both the files and the imported
        // flag would otherwise leak into the next row.
        QBTestTempDir dir;
        QBJsonLockingData config;
        CLIGlobalData global(config);
        CLISharedData shared(dir.path(), "data.dat", config);
        global.setBool(CLIGlobalData::DATA_DAT_IMPORTED, c.alreadyImported);
        if (c.datFile) {
            dir.write("data.dat", "global_qb_attributes_qb_contentbytesuploaded=1\n\n");
        }
        if (c.tempFile) {
            dir.write("data.dat.temp", "global_qb_attributes_qb_contentbytesuploaded=2\n\n");
        }
        QBLogCapture capture;
        shared._load(global);
        const QBJsonData* uploaded = global.getData().getJsonObject()->get("lifetimeUploadBytes");
        EXPECT_EQ(uploaded == nullptr ? "absent" : uploaded->serialize(-1), c.uploaded);
        // The flag is set even when no file was found, so a later load does not look again.
        EXPECT_TRUE(global.test(CLIGlobalData::DATA_DAT_IMPORTED));
        if (c.message == nullptr) {
            // An import done earlier is skipped silently, although both files are there.
            EXPECT_TRUE(capture.lines().empty());
        } else {
            EXPECT_TRUE(capture.contains(c.message));
        }
        // Taking the temp file means that it ends up under the real name and is gone from the old
        // one.
        if (c.tempFile && !c.datFile && !c.alreadyImported) {
            EXPECT_TRUE(QBFileExists(dir.path() + "/data.dat"));
            EXPECT_FALSE(QBFileExists(dir.path() + "/data.dat.temp"));
        }
    }
}

TEST_F(CLISharedDataImportTest, LoadEmptiesEveryQueue) {
    m_shared.enqueue(CLISharedData::GUI_MANAGER_QUEUE, "stale");
    // With the flag set the import is skipped, which shows that the queues are emptied regardless
    // of it.
    m_global.setBool(CLIGlobalData::DATA_DAT_IMPORTED, true);
    m_shared._load(m_global);
    EXPECT_EQ(m_shared.queueSize(CLISharedData::GUI_MANAGER_QUEUE), 0u);
}

// A NUL byte inside a transaction: the file is logged and deleted, nothing is imported.
TEST_F(CLISharedDataImportTest, NulCorruptedBlockDeletesTheFileAndImportsNothing) {
    std::string text = "global_qb_attributes_qb_contentbytesuploaded=5\n\nglobal_guid=0123";
    // The NUL is appended on its own because a string built from a literal would end there;
    // besides, "\0" followed by the digits 456 would be read as the octal escape \045.
    text += '\0';
    text += "456789abcdef0123456789abcdef\n\n";
    m_dir.write("data.dat", text);
    QBLogCapture capture;
    m_shared._load(m_global);
    // The first transaction is complete and valid, yet its 5 is not imported either: unlike an
    // unfinished tail, a NUL voids the whole file.
    EXPECT_EQ(member("lifetimeUploadBytes"), "absent");
    EXPECT_FALSE(QBFileExists(datPath()));
    EXPECT_TRUE(capture.contains("Got into seemingly-impossible state while reading '" + datPath() +
                                 "', size: " + std::to_string(text.size()) + " bailing out."));
    EXPECT_TRUE(capture.contains("====== CONTENTS OF '" + datPath() + "' ======"));
    EXPECT_TRUE(capture.contains("global_guid=0123\\x00456789abcdef0123456789abcdef"));
    EXPECT_TRUE(capture.contains("======== END OF '" + datPath() + "' ========="));
    EXPECT_TRUE(capture.contains("Failed to read '" + datPath() + "', not importing."));
}

// Secret values (proxy and basic-auth credentials, auth tokens, cookies, owners) never reach
// the log, whichever message would show them: the dump of a corrupt file, malformed lines,
// unsupported keys, the discarded tail, and the store's dump.
TEST_F(CLISharedDataImportTest, NoSecretValueReachesTheLog) {
    // Every secret contains the word SECRET, so one search finds any leak, and the digit tells
    // which line it came from. The flag with the value "visible" is the counterpart that must not
    // be masked.
    const std::string healthy =
        "global_proxyauth=Basic SECRET1\n"
        "fileattributes_5_basicauth=SECRET2\n"
        "Global_Cookiestring=SECRET3\n"
        "qb_owner=SECRET4\n"
        "x_queryauth=SECRET5\n"
        "global_someflag=visible\n"
        "\n"
        "SECRET6 continuation of a value\n"
        "\n"
        "global_authtoken=SECRET7\n";  // unfinished

    {
        m_dir.write("data.dat", healthy);
        QBLogCapture capture;
        m_shared._load(m_global);
        m_shared.logData();
        // Masking concerns the log only; the imported header keeps its real value.
        EXPECT_EQ(member("proxyAuthorizationHeader"), "\"Basic SECRET1\"");
        EXPECT_TRUE(
            capture.contains("Unsupported data.dat key 'fileattributes_5_basicauth' found with value '*'"));
        EXPECT_TRUE(
            capture.contains("Unsupported data.dat key 'global_someflag' found with value 'visible'"));
        EXPECT_TRUE(
            capture.contains("Found fileattributes key when these should no longer exist! Key name is: "
                             "fileattributes_5_basicauth"));
        // A line without a name cannot be judged secret or not, so the message gives its position
        // instead of its text.
        EXPECT_TRUE(
            capture.contains("Invalid name/value, next separator after line end; ignoring: line at @"));
        // The discarded tail shows the length in place of the value: "SECRET7" has 7 bytes.
        EXPECT_TRUE(capture.contains("global_authtoken=* (7 bytes)"));
        EXPECT_TRUE(capture.contains("global_proxyauth=*\n"));
        for (const QBLogCapture::Line& line : capture.lines()) {
            EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
        }
    }
    {
        // The same secrets in a corrupt file, one of them with the NUL inside its name.
        std::string corrupt = healthy + "\n\nglobal_proxy";
        // With the NUL inside, the name no longer equals "global_proxyauth" byte for byte, so a
        // dump that compared raw names would print SECRET8.
        corrupt += '\0';
        corrupt += "auth=SECRET8\n\n";
        // A fresh set of objects is needed because the first load marked m_global as imported, and
        // a second load into it would skip the file.
        QBTestTempDir dir;
        dir.write("data.dat", corrupt);
        QBJsonLockingData config;
        CLIGlobalData global(config);
        CLISharedData shared(dir.path(), "data.dat", config);
        QBLogCapture capture;
        shared._load(global);
        EXPECT_TRUE(capture.contains("====== CONTENTS OF"));
        // Proves that the dump really shows contents, so the missing secrets below are not due to
        // an empty dump.
        EXPECT_TRUE(capture.contains("global_someflag=visible"));
        for (const QBLogCapture::Line& line : capture.lines()) {
            EXPECT_EQ(line.text.find("SECRET"), std::string::npos) << line.text;
        }
    }
}

TEST(CLISharedDataSecretNames, PrefixOrSuffixIgnoringCase) {
    // The underscore is part of the match: "global_proxyauth" ends with "_proxyauth" and is
    // secret, while the bare "proxyauth" is not. The word must also stand at the start or the end,
    // so "x_authtoken_y" does not count.
    const std::pair<const char*, bool> cases[] = {
        {"global_proxyauth", true},
        {"_ProxyAuth_x", true},
        {"fileattributes_1_basicauth", true},
        {"x_QUERYAUTH", true},
        {"a_authtoken", true},
        {"qb_owner", true},
        {"fileattributes_qb_owner", true},
        {"x_cookiestring", true},
        {"global_guid", false},
        {"proxyauth", false},
        {"x_authtoken_y", false},
        {"", false},
    };
    for (const auto& [name, secret] : cases) {
        EXPECT_EQ(CLISharedData::isSecretName(name), secret) << name;
    }
}

}  // namespace
