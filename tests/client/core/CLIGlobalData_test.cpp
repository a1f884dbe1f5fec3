/*
 * Tests the client's global record: the values it sets up or repairs at start, the settings it
 * reads from user.dat, the list of commands waiting to be sent, and its EULA and customer entries.
 * The record keeps a reference to a separate configuration, and limits such as the length of the
 * command list are read from there when needed. Time comes from a test clock fixed at kNow, so
 * pauses and delays can be compared as exact numbers. Tests that need a clean start per case build
 * their own record, configuration and directory inside the loop.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIGlobalData.h"
#include "QBFile.h"
#include "QBHex.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBTimeTestClock.h"

namespace {

constexpr int64_t kNow = 1700000000;  // seconds since 1970

// Gives each test a record with its own directory as install path and a clock that moves only when
// told to. The log filter is changed for the test and cleared afterwards, since it is not part of
// the fixture's own state.
class CLIGlobalDataTest : public testing::Test {
protected:
    // The clock counts in microseconds, hence the factor; the values in the record are in seconds.
    CLIGlobalDataTest() : m_clock(kNow * 1000000) {
        QBLog::channelConfig().setFilterFromString("*,WARN+ ; QB_JSON_DICTIONARY,*");
        m_global.setString(CLIGlobalData::INSTALL_PATH, m_dir.path());
    }
    ~CLIGlobalDataTest() override { QBLog::channelConfig().setFilterFromString(""); }

    // Returns a value as JSON text, which shows its type as well: a string comes out in quotes, so
    // the bare word for a missing key cannot be mistaken for a stored string.
    std::string member(const std::string& name) {
        const QBJsonData* value = m_global.getData().getJsonObject()->get(name);
        return value == nullptr ? "absent" : value->serialize(-1);
    }

    // Members are built in this order. The clock comes first, so that it is there before the
    // record, and the configuration has to precede the record that is constructed from it.
    QBTimeTestClock m_clock;
    QBTestTempDir m_dir;
    QBJsonLockingData m_config;
    CLIGlobalData m_global{m_config};
};

// guid.ini: its first 32 characters when they are a valid GUID, else the GUID already held,
// else a new one; the file is written only when it did not exist.
TEST_F(CLIGlobalDataTest, GuidComesFromGuidIniTheRecordOrANewOne) {
    const std::string fileGuid = "0123456789abcdef0123456789abcdef";
    const std::string heldGuid = "fedcba9876543210fedcba9876543210";
    struct Case {
        const char* name;
        const char* file;  // null: no guid.ini
        std::string held;
        const char* result;  // "file", "held" or "new"
    };
    const Case cases[] = {
        {"no file, nothing held", nullptr, "", "new"},
        {"no file, held", nullptr, heldGuid, "held"},
        {"40 characters", "0123456789abcdef0123456789abcdef01234567", "", "file"},
        {"installer comment behind", "0123456789abcdef0123456789abcdef\r\n# written by setup\r\n", heldGuid,
         "file"},
        {"upper case", "0123456789ABCDEF0123456789ABCDEF", "", "new"},
        {"upper case, held", "0123456789ABCDEF0123456789ABCDEF", heldGuid, "held"},
        {"too short", "0123456789abcdef", "", "new"},
        {"empty file", "", "", "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Everything is new for each case, as a GUID or a guid.ini left by one case would decide
        // the next.
        QBTestTempDir dir;
        QBJsonLockingData config;
        CLIGlobalData global(config);
        global.setString(CLIGlobalData::INSTALL_PATH, dir.path());
        if (!c.held.empty()) {
            global.setString(CLIGlobalData::GUID, c.held);
        }
        // A missing file and an empty one are different cases: the first is created, the second is
        // left empty.
        if (c.file != nullptr) {
            dir.write("guid.ini", c.file);
        }
        QBLogCapture capture;
        global.initializeGuid();
        const std::string guid = global.getString(CLIGlobalData::GUID);
        EXPECT_TRUE(QBIsValidGuid(guid));
        const std::string result = c.result;
        if (result == "file") {
            EXPECT_EQ(guid, fileGuid);
            EXPECT_TRUE(capture.contains("Using guid '" + fileGuid + "' from explicit guid.ini."));
        } else if (result == "held") {
            EXPECT_EQ(guid, heldGuid);
        } else {
            // The value of a new GUID cannot be foretold, so it is checked for its form above and
            // against the one in the log message.
            EXPECT_NE(guid, heldGuid);
            EXPECT_TRUE(capture.contains("No GUID found, generated new GUID '" + guid +
                                         "' (component-version '1.7.1.1')."));
        }
        const std::string onDisk = QBTestTempDir::read(dir.path() + "/guid.ini");
        // An existing file stays as it was byte for byte, even when its content was rejected: with
        // 16 characters in it the record gets a new GUID and the file keeps the 16. Without a file
        // the GUID in use is written, whether held or new.
        EXPECT_EQ(onDisk, c.file != nullptr ? std::string(c.file) : guid);
    }
}

TEST_F(CLIGlobalDataTest, UserDatLinesAreReadLikeAnIniFile) {
    // Comment, section, blank line and the line without "=" are skipped, and blanks and CR around
    // key and value are cut off. A key set twice keeps its last value, so 0 replaces 100, and the
    // spelling in lower case counts as a key of its own.
    m_dir.write("user.dat",
                "# comment = ignored\n"
                "[section]\n"
                "\n"
                "  \tpeeruploadratio =  25 \r\n"
                "no separator here\n"
                "UploadsPausedUntil=100\n"
                "UploadsPausedUntil = 0\n"
                "uploadspauseduntil=5\n");
    std::map<std::string, std::string> settings;
    ASSERT_TRUE(CLIGlobalData::importFile(m_dir.path() + "/user.dat", settings));
    EXPECT_EQ(settings,
              (std::map<std::string, std::string>{
                  {"peeruploadratio", "25"}, {"UploadsPausedUntil", "0"}, {"uploadspauseduntil", "5"}}));

    QBLogCapture capture;
    EXPECT_TRUE(m_global.updateUserSettings());
    EXPECT_EQ(m_global.calc64(CLIGlobalData::USER_SETTING_PEER_RATIO), 25);
    // importFile() passes unknown keys on; it is updateUserSettings() that knows the supported
    // ones and drops the rest with a message.
    EXPECT_TRUE(
        capture.contains("Unsupported user setting key uploadspauseduntil found with value 5, discarding."));

    settings.clear();
    EXPECT_FALSE(CLIGlobalData::importFile(m_dir.path() + "/missing.dat", settings));
    m_dir.remove("user.dat");
    // The import reads user.dat from the install path, so removing it there makes the update
    // report failure.
    EXPECT_FALSE(m_global.updateUserSettings());
}

// The user's upload pause: -1 pauses indefinitely, a past time is cleared, a future time
// reports what remains; 0 or absent is no pause.
TEST_F(CLIGlobalDataTest, UploadPauseFromUserDat) {
    struct Case {
        const char* value;
        int64_t result;
        bool keyKept;
        const char* message;
    };
    // With the clock at 1700000000, 1699999999 is one second past and is cleared, while 1700003600
    // leaves 3600 s, shown as 1.00h. A time equal to now still counts as a pause, with 0us left.
    const Case cases[] = {
        {"-1", -1, true, "Uploads are paused indefinitely."},
        {"1699999999", 0, false, "Uploads are not currently paused per user settings."},
        {"1700003600", 1700003600, true, "Uploads are paused for the next 1.00h per user settings."},
        {"1700000000", 1700000000, true, "Uploads are paused for the next 0us per user settings."},
        {"0", 0, false, "Uploads are not currently paused per user settings."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        m_dir.write("user.dat", std::string("UploadsPausedUntil=") + c.value + "\n");
        QBLogCapture capture;
        ASSERT_TRUE(m_global.updateUserSettings());
        EXPECT_TRUE(capture.contains(c.message));
        // Checked before the call below, so it is the update itself that has removed an expired or
        // zero value.
        EXPECT_EQ(m_global.getData().contains(CLIGlobalData::USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME),
                  c.keyKept);
        EXPECT_EQ(m_global.checkIfUploadsPausedPerUserSetting(), c.result);
    }
    // A pause that runs out is cleared at the next check.
    m_dir.write("user.dat", "UploadsPausedUntil=1700000010\n");
    ASSERT_TRUE(m_global.updateUserSettings());
    // Eleven seconds and not ten: at 1700000010 exactly the pause would still hold, as the case of
    // equal times above shows.
    m_clock.advanceSeconds(11);
    EXPECT_EQ(m_global.checkIfUploadsPausedPerUserSetting(), 0);
    EXPECT_FALSE(m_global.getData().contains(CLIGlobalData::USER_SETTING_UPLOADS_PAUSED_UNTIL_TIME));
}

TEST_F(CLIGlobalDataTest, PostInitializeSetsTheDelayFolderCacheAndGuid) {
    // The upgrade time in the record before and after postInitialize(), for a delay in seconds and
    // an optional upper limit.
    struct Case {
        int64_t delay;
        int64_t maxDelay;  // ClientIniMaxUpdateDelaySec, 0 for absent
        int64_t before;
        int64_t after;
    };
    // A negative delay cancels a stored time, zero leaves it alone, and a positive one counts from
    // now. The limit only cuts longer delays: 90000 becomes 21600, while 600 stays 600.
    const Case cases[] = {
        {-5, 0, 1800000000, 0},          {0, 0, 1800000000, 1800000000}, {600, 0, 0, kNow + 600},
        {90000, 21600, 0, kNow + 21600}, {600, 21600, 0, kNow + 600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        QBTestTempDir dir;
        QBJsonLockingData config;
        // Zero leaves the key out, so these cases run without a configured limit.
        if (c.maxDelay != 0) {
            config.setInt64("ClientIniMaxUpdateDelaySec", c.maxDelay);
        }
        CLIGlobalData global(config);
        global.setInt64(CLIGlobalData::DELAY_UPGRADE_UNTIL_TIME, c.before);
        QBLogCapture capture;
        global.postInitialize(config, dir.path(), c.delay);
        EXPECT_EQ(global.calc64(CLIGlobalData::DELAY_UPGRADE_UNTIL_TIME), c.after);
        // The text names -5, the one negative delay in the table; for the other cases the message
        // must be missing.
        EXPECT_EQ(capture.contains("Upgrade delay set to: -5,  cancelling upgrade delay"), c.delay < 0);
        EXPECT_EQ(global.getString(CLIGlobalData::INSTALL_PATH), dir.path());
        EXPECT_EQ(global.getString(CLIGlobalData::CACHE_PATH), dir.path() + "/Cache");
        EXPECT_TRUE(QBIsValidGuid(global.getString(CLIGlobalData::GUID)));
        EXPECT_TRUE(QBFileExists(dir.path() + "/guid.ini"));
    }
    // The cache folder is derived from the install path only when the record holds none; a folder
    // set earlier is kept.
    m_global.setString(CLIGlobalData::CACHE_PATH, "D:/elsewhere");
    m_global.postInitialize(m_config, m_dir.path(), 0);
    EXPECT_EQ(m_global.getString(CLIGlobalData::CACHE_PATH), "D:/elsewhere");
}

TEST_F(CLIGlobalDataTest, PostProcessImportRepairsLoadedValues) {
    struct Case {
        const char* loaded;
        const char* maxSources;
        const char* proxyPort;
    };
    // A missing maxSources gets the default 40, but a stored 0 or -3 is raised to 1. A port of 0
    // is treated like a missing one. The port 9421 is expected only while the environment does not
    // override it.
    const Case cases[] = {
        {"{}", "40", "9421"},
        {"{\"maxSources\":0,\"proxyPort\":0}", "1", "9421"},
        {"{\"maxSources\":-3,\"proxyPort\":8080,\"connectedToCn\":true}", "1", "8080"},
        {"{\"maxSources\":12,\"shouldConnectToCn\":false}", "12", "9421"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.loaded);
        QBJsonLockingData config;
        CLIGlobalData global(config);
        global.loadJson(QBJsonParse(c.loaded)->asObject());
        global.postProcessImport();
        const QBJsonObject* record = global.getData().getJsonObject();
        EXPECT_EQ(record->get("maxSources")->serialize(-1), c.maxSources);
        EXPECT_EQ(record->get("proxyPort")->serialize(-1), c.proxyPort);
        // The connection flags do not survive loading: the third case stores connectedToCn as true
        // and the fourth shouldConnectToCn as false, and both are turned round.
        EXPECT_FALSE(global.test(CLIGlobalData::CONNECTED_TO_CN));
        EXPECT_TRUE(global.test(CLIGlobalData::SHOULD_CONNECT_TO_CN));
        EXPECT_EQ(global.getString(CLIGlobalData::USER_AGENT), "Ovrane Marrowgate Interface");
        EXPECT_EQ(global.getString(CLIGlobalData::WEB_SERVER), "Ovrane Marrowgate Interface");
        // The name depends on the test program, so only its form is checked: not empty and without
        // a folder in front.
        EXPECT_FALSE(global.getString(CLIGlobalData::BINARY_NAME).empty());
        EXPECT_EQ(global.getString(CLIGlobalData::BINARY_NAME).find('/'), std::string::npos);
    }
}

// The local API port of a record that holds none can be set from the environment (tests and
// a second service on one machine); the API also takes the two ports above it.
TEST_F(CLIGlobalDataTest, ProxyPortOverrideFromTheEnvironment) {
    // 65533 is the highest port accepted, because the two ports above it end at 65535; 65534 would
    // need 65536. The value has to be a number as a whole, so trailing letters and a leading blank
    // are refused, and the default is used.
    const std::vector<std::pair<const char*, int64_t>> cases = {
        {"", 9421},     {"18000", 18000}, {"1", 1},         {"65533", 65533}, {"65534", 9421},
        {"0", 9421},    {"-5", 9421},     {"12ab", 9421},   {"999999", 9421}, {" 8080", 9421},
    };
    for (const auto& [value, port] : cases) {
        SCOPED_TRACE(value);
        ::setenv(CLIGlobalData::PROXY_PORT_VARIABLE, value, 1);
        QBLogCapture capture;
        // A new record for each value: the first postProcessImport() stores a port, and a stored
        // port wins over the environment.
        QBJsonLockingData config;
        CLIGlobalData global(config);
        global.postProcessImport();
        EXPECT_EQ(global.calc64(CLIGlobalData::PROXY_PORT), port);
        // No accepted value in the table is 9421, so that port means the variable was refused. An
        // empty variable counts as not set and is passed over without a message.
        EXPECT_EQ(capture.contains("QZE_OVERRIDE_PROXY_PORT is '"), *value != '\0' && port == 9421);
        // A port held by the record stays.
        global.setInt64(CLIGlobalData::PROXY_PORT, 7000);
        global.postProcessImport();
        EXPECT_EQ(global.calc64(CLIGlobalData::PROXY_PORT), 7000);
    }
    ::unsetenv(CLIGlobalData::PROXY_PORT_VARIABLE);
}

// A report put back goes in front of the others, and the limit still holds: on a full list
// the report put back is the oldest and is the one dropped.
TEST_F(CLIGlobalDataTest, CommandListPutBackGoesInFrontWithinTheLimit) {
    m_config.setInt64("dlStatListMaxSize", 3);
    m_global.onlineOnlyCommandListPushBack("newer");
    // An empty report is ignored; the list reaches 3 with "newer", "second" and "first" alone.
    m_global.onlineOnlyCommandListPushFront("");
    m_global.onlineOnlyCommandListPushFront("second");
    m_global.onlineOnlyCommandListPushFront("first");
    EXPECT_EQ(m_global.onlineOnlyCommandListSize(), 3u);
    m_global.onlineOnlyCommandListPushFront("dropped");
    EXPECT_EQ(m_global.onlineOnlyCommandListSize(), 3u);
    // The last pop meets an empty list and gives an empty string, which cannot be a report since
    // empty ones are not stored.
    for (const char* expected : {"first", "second", "newer", ""}) {
        EXPECT_EQ(m_global.onlineOnlyCommandListPopFront(), expected);
    }
}

TEST_F(CLIGlobalDataTest, CommandListKeepsTheNewestUpToTheConfiguredLimit) {
    // The limit is looked up in the configuration when a report is pushed, so the changes further
    // down take effect on the same record.
    m_config.setInt64("dlStatListMaxSize", 2);
    QBLogCapture capture;
    m_global.onlineOnlyCommandListPushBack("");
    EXPECT_EQ(m_global.onlineOnlyCommandListSize(), 0u);
    m_global.onlineOnlyCommandListPushBack("first");
    m_global.onlineOnlyCommandListPushBack("second");
    // Two reports at a limit of 2 are still within it; the third is the first to push one out.
    EXPECT_EQ(capture.count("exceeds size limit"), 0u);
    m_global.onlineOnlyCommandListPushBack("third");
    EXPECT_EQ(capture.count("onlineOnlyCommandList exceeds size limit 2, discarding first value."), 1u);
    EXPECT_TRUE(capture.contains("Pushing DLSTAT message: third"));
    EXPECT_EQ(m_global.onlineOnlyCommandListSize(), 2u);
    EXPECT_EQ(m_global.onlineOnlyCommandListPopFront(), "second");
    EXPECT_EQ(m_global.onlineOnlyCommandListPopFront(), "third");
    EXPECT_EQ(m_global.onlineOnlyCommandListPopFront(), "");

    // Without the key the limit is 500; an unusable limit empties the list instead of hanging.
    m_config.erase("dlStatListMaxSize");
    // The list is empty here. Of m0 to m500 one is too many, so m0 is dropped and m1 is the oldest
    // left.
    for (int i = 0; i < 501; ++i) {
        m_global.onlineOnlyCommandListPushBack("m" + std::to_string(i));
    }
    EXPECT_EQ(m_global.onlineOnlyCommandListSize(), 500u);
    EXPECT_EQ(m_global.onlineOnlyCommandListPopFront(), "m1");
    m_config.setInt64("dlStatListMaxSize", -1);
    // With a negative limit no length is small enough, so trimming goes on until the list is
    // empty, the new report included.
    m_global.onlineOnlyCommandListPushBack("late");
    EXPECT_EQ(m_global.onlineOnlyCommandListSize(), 0u);
}

// Concurrent pushes trim the list to exactly the limit, never below it.
TEST_F(CLIGlobalDataTest, ConcurrentPushesEndAtTheLimit) {
    // 800 pushes against a limit of 50 discard 750 reports, each with a message, so logging is cut
    // down to errors for this test.
    QBLog::channelConfig().setFilterFromString("*,ERROR");
    m_config.setInt64("dlStatListMaxSize", 50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, as the loop changes it while the threads run.
        threads.emplace_back([this, t] {
            for (int i = 0; i < 200; ++i) {
                m_global.onlineOnlyCommandListPushBack("t" + std::to_string(t) + ":" + std::to_string(i));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Only the size is checked, because which reports remain depends on how the threads
    // interleave.
    EXPECT_EQ(m_global.onlineOnlyCommandListSize(), 50u);
}

TEST_F(CLIGlobalDataTest, EulaAcknowledgedToTheMaximumLeavesTheRecentList) {
    // v1 is listed twice to show that reaching the maximum removes every copy.
    m_global.getData().pushBack("recentEulaVersions", new QBJsonString("v1"));
    m_global.getData().pushBack("recentEulaVersions", new QBJsonString("v2"));
    m_global.getData().pushBack("recentEulaVersions", new QBJsonString("v1"));
    // Time and last acknowledgement are set so that the empty object below shows they are wiped
    // along with the count.
    m_global.setEulaTime("v1", "Tue, 02 Jan 2024");
    m_global.setEulaLastAckTime("v1", 1699999000);

    QBLogCapture capture;
    m_global.incEulaAckCountAndRemoveFromRecentListIfMaxExceeded("v1", 3);
    m_global.incEulaAckCountAndRemoveFromRecentListIfMaxExceeded("v1", 3);
    EXPECT_TRUE(capture.contains("EULA 'v1' has been ACK'ed 2 times."));
    EXPECT_EQ(m_global.findEulaVersionObject("v1")->get("ackCount")->serialize(-1), "2");
    m_global.incEulaAckCountAndRemoveFromRecentListIfMaxExceeded("v1", 3);
    EXPECT_TRUE(capture.contains("Max ACK count (3) reached for 'v1', no longer sending to the CN."));
    // The version's entry itself remains, but empty; findEulaVersionObject() therefore still finds
    // it.
    EXPECT_EQ(m_global.findEulaVersionObject("v1")->serialize(-1), "{}");
    EXPECT_EQ(member("recentEulaVersions"), "[\"v2\"]");

    // A count of the wrong type restarts at 1; a missing recent list is warned about.
    m_global.getEulaVersionObject("v2")->set("ackCount", new QBJsonString("many"));
    m_global.getData().erase("recentEulaVersions");
    // With a maximum of 1 the reset count reaches it at once, so the same call also goes on to the
    // removal and meets the missing list.
    m_global.incEulaAckCountAndRemoveFromRecentListIfMaxExceeded("v2", 1);
    EXPECT_TRUE(
        capture.contains("EULA Ack count for eula 'v2' was a non-number JSON type! Will be reset to 1."));
    EXPECT_TRUE(capture.contains(
        "Couldn't find recentEulaVersionList or wrong JSON type. Will not remove eula 'v2'."));

    EXPECT_FALSE(m_global.hasTarnEulaVersion());
    m_global.getEulaVersionObject("Eula-TARN-2");
    EXPECT_TRUE(m_global.hasTarnEulaVersion());
    EXPECT_EQ(m_global.getEulaTime("missing"), "");
    EXPECT_EQ(m_global.getEulaLastAckTime("missing"), 0);
    // Still null after the two getters above, so reading a time of an unknown version does not
    // create its entry.
    EXPECT_EQ(m_global.findEulaVersionObject("missing"), nullptr);
}

TEST_F(CLIGlobalDataTest, CustomerRecordsAndStringArrays) {
    EXPECT_EQ(m_global.findCustomerObject("17"), nullptr);
    // A customer without an entry reads as false, and as time 0 further down, so callers cannot
    // tell a missing value from one stored as false or 0.
    EXPECT_FALSE(m_global.getCustomerBool("edgeOnly", "17"));
    m_global.setCustomerAuthorizedDomains({"a.example", "b.example"}, "17");
    m_global.setCustomerValidDomains({"v.example"}, "17");
    m_global.setCustomerChallengeEnabled("17", true);
    m_global.setCustomerEdgeOnly("17", true);
    m_global.setCustomerOpenFileEnabled("17", false);
    m_global.setCustomerLastDomainAuthTime("17", 1690000000);
    EXPECT_TRUE(m_global.getCustomerBool("challengeEnabled", "17"));
    EXPECT_TRUE(m_global.getCustomerBool("edgeOnly", "17"));
    EXPECT_FALSE(m_global.getCustomerBool("openFileEnabled", "17"));
    EXPECT_EQ(m_global.getCustomerLastDomainAuthTime("17"), 1690000000);
    EXPECT_EQ(m_global.getCustomerLastDomainAuthTime("18"), 0);
    // Setting the domains again replaces the list, so a.example and b.example are gone.
    m_global.setCustomerAuthorizedDomains({"c.example"}, "17");

    QBLogCapture capture;
    std::vector<std::string> domains;
    m_global.getCustomerStringArray("authorizedDomains", "17", domains);
    EXPECT_EQ(domains, std::vector<std::string>{"c.example"});
    // Puts a number among the strings through the entry itself, which the setters taking strings
    // could not do. The reader skips it with a message and still returns the strings.
    m_global.getCustomerObject("17")->asObject()->get("validDomains")->asArray()->append(new QBJsonNumber(3));
    domains.clear();
    m_global.getCustomerStringArray("validDomains", "17", domains);
    EXPECT_EQ(domains, std::vector<std::string>{"v.example"});
    EXPECT_TRUE(capture.contains("Value in 'validDomains' wasn't a string, was: 3"));
    // edgeOnly holds a boolean, so asking for it as a list yields only a message.
    m_global.getCustomerStringArray("edgeOnly", "17", domains);
    EXPECT_TRUE(capture.contains("List 'edgeOnly'wasn't a list, was: true"));

    // Arrays of the record: duplicates of known-good files are not added; removal takes every copy.
    m_global.addKnownGoodFile("C:/a");
    m_global.addKnownGoodFile("C:/b");
    m_global.addKnownGoodFile("C:/a");
    m_global.getData().pushBack("filesToDelete", new QBJsonString("x"));
    m_global.getData().pushBack("filesToDelete", new QBJsonNumber(1));
    m_global.getData().pushBack("filesToDelete", new QBJsonString("x"));
    m_global.removeStringFromArray(CLIGlobalData::FILES_TO_DELETE, "x");
    // Both copies of "x" are gone, and the number between them is kept, as it is not a string to
    // compare.
    EXPECT_EQ(member("filesToDelete"), "[1]");
    std::vector<std::string> files;
    m_global.getStringsInArray(CLIGlobalData::KNOWN_GOOD_FILES, files);
    // Reads into the vector already filled by the call above. The array holds only a number, so
    // nothing is added, and the two known files are still there.
    m_global.getStringsInArray(CLIGlobalData::FILES_TO_DELETE, files);
    EXPECT_EQ(files, (std::vector<std::string>{"C:/a", "C:/b"}));
    EXPECT_TRUE(
        capture.contains("Getting strings from array 'filesToDelete'. but found non-string value: 1"));
}

}  // namespace
