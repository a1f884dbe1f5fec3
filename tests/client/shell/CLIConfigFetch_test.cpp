/*
 * Exercises the configuration side of CLIEscapeHatch: reading the GUID, choosing and building the
 * configuration URL, adding download parameters, splitting URLs and the check at startup. Most
 * tests walk a table of inputs and expected results. Those that depend on files or settings build
 * a new InstallFolder for each case, so nothing written for one row reaches the next. Files and
 * environment variables have to be in place before the call under test, because the call finds
 * them through the current directory and the environment rather than through arguments.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../libqb/QBTestTempDir.h"
#include "CLIConfigFetch.h"
#include "CLIEscapeHatchInfoLines.h"
#include "CLIServiceTestSupport.h"
#include "QBLogCapture.h"
#include "QBLogChannelConfig.h"
#include "QBPlatformRegistryStore.h"

namespace {

// A folder standing in for the installation folder (the current directory, where the
// library's folder is "" in a test program), with no configuration server set anywhere.
struct InstallFolder {
    // Must stay the first member: members are constructed in declaration order, and registry and
    // cwd take their paths from it. Destruction runs in reverse, so cwd and the variables end
    // before the folder does.
    QBTestTempDir dir;
    ScopedEnvironment registry{"QB_REGISTRY_ROOT", dir.path() + "/registry"};
    ScopedEnvironment server{"QB_CONFIG_SERVER_URL", nullptr};
    ScopedEnvironment qaServer{"QB_CONFIG_SERVER_QA_URL", nullptr};
    ScopedCurrentDirectory cwd{dir.path()};
};

// Two fallbacks are told apart: all zeros when guid.ini does not exist, and a final 1 when it
// exists but does not start with a usable GUID. Sixteen digits are too few and upper-case digits
// are not accepted, while text after the line break that follows 32 good digits is ignored.
TEST(CLIConfigFetchTest, GuidFromGuidIni) {
    struct Case {
        const char* content;  // null: no guid.ini
        const char* guid;
    };
    const Case cases[] = {
        {nullptr, "00000000000000000000000000000000"},
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {"0123456789abcdef0123456789abcdef\r\ntrailing", "0123456789abcdef0123456789abcdef"},
        {"0123456789ABCDEF0123456789abcdef", "00000000000000000000000000000001"},
        {"0123456789abcdef", "00000000000000000000000000000001"},
        {"", "00000000000000000000000000000001"},
    };
    for (const Case& c : cases) {
        InstallFolder folder;
        if (c.content != nullptr) {
            folder.dir.write("guid.ini", c.content);
        }
        EXPECT_EQ(CLIEscapeHatch::getGuid(), c.guid) << (c.content ? c.content : "(none)");
    }
}

// A staging key puts "staging/" before "conf/" in the URL and is also handed back to the caller.
// "rc_7.2\n" gives the key "rc_7.2", without its line break; the hyphen in "rc-7" makes the key
// invalid, so the plain URL is used. Of the QA.ini contents tried, "1" switches to the QA server,
// while "0" and "yes" do not.
TEST(CLIConfigFetchTest, ConfigurationUrlFromServerSettingStagingKeyAndQaSwitch) {
    struct Case {
        const char* customVersion;  // null: no custom-version.txt
        const char* qa;             // null: no QA.ini
        const char* url;
        const char* stagingKey;
        bool warns;
    };
    const Case cases[] = {
        {nullptr, nullptr, "https://conf.example/conf/client_ini.html", "", false},
        {"rc_7.2\n", nullptr, "https://conf.example/staging/conf/client_ini.html", "rc_7.2", false},
        {"rc-7\n", nullptr, "https://conf.example/conf/client_ini.html", "", true},
        {"  \n", nullptr, "https://conf.example/conf/client_ini.html", "", false},
        {nullptr, "1", "http://qa.example/conf/client_ini.html", "", false},
        {nullptr, "0", "https://conf.example/conf/client_ini.html", "", false},
        {nullptr, "yes", "https://conf.example/conf/client_ini.html", "", false},
    };
    for (const Case& c : cases) {
        InstallFolder folder;
        // Declared after folder, whose own members clear both variables; in the other order the
        // servers set here would be cleared again.
        ScopedEnvironment server("QB_CONFIG_SERVER_URL", "https://conf.example");  // the "/" is added
        ScopedEnvironment qaServer("QB_CONFIG_SERVER_QA_URL", "http://qa.example/");
        if (c.customVersion != nullptr) {
            folder.dir.write("custom-version.txt", c.customVersion);
        }
        if (c.qa != nullptr) {
            folder.dir.write("QA.ini", c.qa);
        }
        QBLogCapture capture;
        // Starts with a value no row expects, so a call that left the argument untouched would
        // fail the check below.
        std::string stagingKey = "stale";
        EXPECT_EQ(CLIEscapeHatch::getConfigUrl(&stagingKey), c.url);
        EXPECT_EQ(stagingKey, c.stagingKey);
        // The text names rc-7, so the rows expecting false only show that this one warning is
        // absent.
        EXPECT_EQ(
            capture.contains("Staging key [rc-7] from file [custom-version.txt] contains invalid characters "
                             "(matches regex /[^\\w.]/).  Ignoring."),
            c.warns);
    }
}

TEST(CLIConfigFetchTest, ServerFromRegistryWhenTheEnvironmentSetsNone) {
    InstallFolder folder;
    std::string stagingKey;
    EXPECT_EQ(CLIEscapeHatch::getConfigUrl(&stagingKey), "");

    // Opened on the same path that InstallFolder puts in QB_REGISTRY_ROOT, so the value stored
    // here is the one getConfigUrl reads.
    const qbplatform::RegistryStore store(folder.dir.path() + "/registry");
    ASSERT_EQ(
        store.setValue(qbplatform::RegistryHive::LocalMachine, "SOFTWARE\\Quillbrae\\XDQ Client",
                       "ConfigServerUrl", qbplatform::RegistryValue::string("https://reg.example/cfg/")),
        0);
    EXPECT_EQ(CLIEscapeHatch::getConfigUrl(&stagingKey), "https://reg.example/cfg/conf/client_ini.html");

    // Set only now, while the registry value is still there, to show that the environment wins
    // over it.
    ScopedEnvironment server("QB_CONFIG_SERVER_URL", "http://env.example/");
    EXPECT_EQ(CLIEscapeHatch::getConfigUrl(&stagingKey), "http://env.example/conf/client_ini.html");
}

// EXPECT_EXIT runs the call in a child process, so the exit does not take the test program down
// with it.
TEST(CLIConfigFetchTest, ConfigurationUrlWithoutStagingKeyArgumentEndsTheProcess) {
    EXPECT_EXIT(CLIEscapeHatch::getConfigUrl(nullptr), testing::ExitedWithCode(255), "");
}

// New parameters follow the URL's own in a fixed order: guid, stagingKey, stage, rand, iniKey. The
// first is joined with "?" if the URL has no query yet, otherwise with "&", as after "x=1".
TEST(CLIConfigFetchTest, DownloadParametersAreAddedOnceEach) {
    const std::string guid = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* url;
        const char* stagingKey;
        const char* iniKey;
        const char* result;
    };
    const Case cases[] = {
        {"http://h/conf/client_ini.html", "", "",
         "http://h/conf/client_ini.html?guid=0123456789abcdef0123456789abcdef&stage=startup&rand=77"},
        {"http://h/c.html?x=1", "rc1", "win_42_1.7.1.1-d7",
         "http://h/c.html?x=1&guid=0123456789abcdef0123456789abcdef&stagingKey=rc1&stage=startup&rand=77"
         "&iniKey=win_42_1.7.1.1-d7"},
        // Parameters the URL carries already stay as they are.
        {"http://h/c.html?a=1&stage=update&rand=5", "", "",
         "http://h/c.html?a=1&stage=update&rand=5&guid=0123456789abcdef0123456789abcdef"},
        {"http://h/c.html?guid=mine&iniKey=k", "", "other",
         "http://h/c.html?guid=mine&iniKey=k&stage=startup&rand=77"},
        // Only a whole parameter name counts.
        {"http://h/c.html?mystage=1", "", "",
         "http://h/c.html?mystage=1&guid=0123456789abcdef0123456789abcdef&stage=startup&rand=77"},
        // Values cannot add parameters of their own.
        {"http://h/c", "", "a b&c=d",
         "http://h/c?guid=0123456789abcdef0123456789abcdef&stage=startup&rand=77&iniKey=a%20b%26c%3dd"},
    };
    for (const Case& c : cases) {
        // Stage and rand are the same for every row, so the results can be compared exactly; the
        // row that already carries stage=update and rand=5 shows that these arguments do not
        // replace them.
        EXPECT_EQ(CLIEscapeHatch::addDownloadParameters(c.url, guid, c.stagingKey, "startup", 77, c.iniKey),
                  c.result)
            << c.url;
    }
}

// The host keeps its port and the path keeps its query. The file name can come from the query:
// "/get?file=qbwinui.exe" gives "qbwinui.exe". A URL without a slash after the host is refused, as
// is a scheme other than lower-case http or https.
TEST(CLIConfigFetchTest, SplitUrl) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* path;
        const char* fileName;
        bool https;
    };
    const Case cases[] = {
        {"https://dl.example/bin/marrowgate_win_12.so", true, "dl.example", "/bin/marrowgate_win_12.so",
         "marrowgate_win_12.so", true},
        {"http://dl.example:8080/get?file=qbwinui.exe", true, "dl.example:8080", "/get?file=qbwinui.exe",
         "qbwinui.exe", false},
        {"http://dl.example/", true, "dl.example", "/", "", false},
        {"http://dl.example", false, "", "", "", false},
        {"ftp://dl.example/x", false, "", "", "", false},
        {"HTTP://dl.example/x", false, "", "", "", false},
    };
    for (const Case& c : cases) {
        std::string host;
        std::string path;
        std::string fileName;
        bool https = false;
        EXPECT_EQ(CLIEscapeHatch::splitUrl(c.url, host, path, fileName, https), c.ok) << c.url;
        // What a refused URL leaves in the output arguments is not checked, so callers should not
        // rely on it.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.url;
            EXPECT_EQ(path, c.path) << c.url;
            EXPECT_EQ(fileName, c.fileName) << c.url;
            EXPECT_EQ(https, c.https) << c.url;
        }
    }
}

// The delay is read from client.ini even when no download takes place: -30 keeps its sign, and a
// file without the setting gives 0.
TEST(CLIConfigFetchTest, StartupCheckWithoutServerKeepsTheFileOnDiskAndReadsTheDelay) {
    struct Case {
        const char* clientIni;  // null: none on disk
        int64_t delay;
        // Null marks the row that disables the download, where the message about a missing server
        // must not appear.
        const char* message;
    };
    const Case cases[] = {
        {"DelayUpgradeAtStartupSec=-30\r\nHttpLimit=4\r\n", -30, "No configuration server is set"},
        {"HttpLimit=4\n", 0, "No configuration server is set"},
        {"DisableClientIniDownload=true\nDelayUpgradeAtStartupSec=600\n", 600, nullptr},
        {nullptr, 0, "Couldn't find any client.ini at all, not restarting."},
    };
    EscapeHatchInfoLines infoLines;
    for (const Case& c : cases) {
        InstallFolder folder;
        if (c.clientIni != nullptr) {
            folder.dir.write("client.ini", c.clientIni);
        }
        QBLogCapture capture;
        std::string library = "stale";
        // Matches no row's expected delay, so the 0 rows prove that the call writes it.
        int64_t delay = 12345;
        EXPECT_FALSE(CLIEscapeHatch::checkConfig(library, delay));
        EXPECT_EQ(delay, c.delay);
        if (c.message != nullptr) {
            EXPECT_TRUE(capture.contains(c.message)) << c.message;
            EXPECT_EQ(library, "");
        } else {
            EXPECT_FALSE(capture.contains("No configuration server is set"));
        }
        if (c.clientIni != nullptr) {
            // Compared byte for byte, line endings included: a check that fetched nothing must not
            // rewrite the file.
            EXPECT_EQ(QBTestTempDir::read(folder.dir.path() + "/client.ini"), c.clientIni);
        }
    }
}

}  // namespace
