#include <gtest/gtest.h>

#include <string>

#include "../../libqb/QBTestTempDir.h"
#include "CLIConfig.h"
#include "CLIIniReader.h"
#include "QBJsonLockingData.h"
#include "QBLogCapture.h"

namespace {

TEST(CLIIniReaderTest, ValueOfTheFirstLineThatSetsTheKey) {
    struct Case {
        const CLIConfig::Key& key;
        const char* text;
        const char* value;
    };
    const Case cases[] = {
        {CLIConfig::MaxLogFiles, "maxlogfiles=7\r\n", "7"},
        {CLIConfig::MaxLogFiles, "MaxLogFiles=\r\n", ""},  // set, if empty: no built-in value
        {CLIConfig::MaxLogFiles, "", "200"},
        // Line ends: LF, CR LF, none; the value stops at its own line.
        {CLIConfig::ClientBinId, "ClientBinId=abc\nDeployId=d1\n", "abc"},
        {CLIConfig::ClientBinId, "ClientBinId=abc\r\nDeployId=d1\r\n", "abc"},
        {CLIConfig::LogfileUploadURL, "A=1\nLogfileUploadURL=http://host/up", "http://host/up"},
        // Blanks around key and value; the key's case does not matter.
        {CLIConfig::ClientBinId, "  \tclientbinid = abc  \t\r\n", "abc"},
        // Only a line that begins with the key counts.
        {CLIConfig::DisableClientIniDownload,
         "#DisableClientIniDownload=true\nDisableClientIniDownload=false\n", "false"},
        {CLIConfig::DisableClientIniDownload, "# DisableClientIniDownload=true\n", ""},
        {CLIConfig::ClientBinId, "[ClientBinId=x]\nClientBinId=y\n", "y"},
        {CLIConfig::HttpLimit, "FileHttpLimit=3\nHttpLimit=15\n", "15"},
        {CLIConfig::ClientBinId, "12345_ClientBinId=x\nClientBinId=y\n", "y"},
        {CLIConfig::ClientBinId, "Note=ClientBinId=x\n", ""},
        {CLIConfig::ClientBinId, "ClientBinIdX=x\n", ""},
        {CLIConfig::ClientBinId, "ClientBinId x\n", ""},
        // The value is everything behind the first "=" of its line.
        {CLIConfig::ClientBinId, "ClientBinId=a=b # c\n", "a=b # c"},
        {CLIConfig::ClientBinId, "ClientBinId=first\nClientBinId=second\n", "first"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CLIEscapeHatch::getIniValue(c.key, c.text), c.value)
            << c.key.toString() << " in " << c.text;
    }
}

TEST(CLIIniReaderTest, TypedReaders) {
    EXPECT_EQ(
        CLIEscapeHatch::getIniNumber(CLIConfig::DelayUpgradeAtStartupSec, "DelayUpgradeAtStartupSec=-30\r\n"),
        -30);
    EXPECT_EQ(
        CLIEscapeHatch::getIniNumber(CLIConfig::DelayUpgradeAtStartupSec, "DelayUpgradeAtStartupSec=soon"),
        0);
    EXPECT_EQ(CLIEscapeHatch::getIniNumber(CLIConfig::DelayUpgradeAtStartupSec, ""), 0);
    EXPECT_EQ(CLIEscapeHatch::getIniNumber(CLIConfig::MaxTotalLogFileSize, ""), 10485760);
    EXPECT_EQ(CLIEscapeHatch::getIniInt(CLIConfig::MaxLogFiles, "MaxLogFiles=12 files\n"), 12);
    struct BoolCase {
        const char* text;
        bool value;
    };
    const BoolCase bools[] = {
        {"DisableClientIniDownload=TRUE\n", true},   {"DisableClientIniDownload=true\r\n", true},
        {"DisableClientIniDownload=false\n", false}, {"DisableClientIniDownload=1\n", false},
        {"#DisableClientIniDownload=true\n", false}, {"", false},
    };
    for (const BoolCase& c : bools) {
        EXPECT_EQ(CLIEscapeHatch::getIniBool(CLIConfig::DisableClientIniDownload, c.text), c.value) << c.text;
    }
}

// The raw reader's built-in values for missing lines are the configuration's defaults.
TEST(CLIIniReaderTest, BuiltInValuesAgreeWithTheConfigurationDefaults) {
    QBTestTempDir dir;
    dir.write("client.ini", "");
    QBJsonLockingData config;
    ASSERT_TRUE(CLIConfig::importFile(config, dir.path() + "/client.ini"));
    const CLIConfig::NumberKey* keys[] = {
        &CLIConfig::MaxTotalLogUploadSize,
        &CLIConfig::MaxTotalLogUploadConnections,
        &CLIConfig::MaxLogFiles,
        &CLIConfig::MaxLogFileAgeSec,
        &CLIConfig::MaxTotalLogFileSize,
        &CLIConfig::MaxConsecutiveLogUploadFailures,
        &CLIConfig::MaxGetClListFailures,
        &CLIConfig::GetClListRetryIntervalSec,
        &CLIConfig::MaxLogSocketTimeoutSec,
    };
    for (const CLIConfig::NumberKey* key : keys) {
        ASSERT_TRUE(key->contains(config)) << key->toString();
        EXPECT_EQ(CLIEscapeHatch::getIniValue(*key, "Other=1\n"), std::to_string(key->calc64(config)))
            << key->toString();
    }
    // Other keys have none, whatever the configuration's default.
    EXPECT_EQ(CLIEscapeHatch::getIniValue(CLIConfig::HttpLimit, ""), "");
    EXPECT_EQ(CLIEscapeHatch::getIniValue(CLIConfig::LegacyLogfileUploads, ""), "");
}

// The two readers of client.ini on one line each: the raw reader of the start-up and the log
// uploader folds the key's case, the typed configuration matches the registered name byte for
// byte and names a line it drops in a Warn. So "enableq731=true" routes the start-up's downloads
// through the content-delivery host while the control plane, reading the typed value, does not;
// the Warn is what tells the operator.
TEST(CLIIniReaderTest, KeyCaseMattersToTheTypedConfigurationOnly) {
    struct Case {
        const char* line;
        const CLIConfig::Key& key;
        const char* raw;    // what the raw reader gives
        const char* typed;  // the typed value after the import, as text
        bool dropped;       // the import warns that it discarded the line
    };
    const Case cases[] = {
        {"EnableQ731=true", CLIConfig::EnableQ731, "true", "true", false},
        {"enableq731=true", CLIConfig::EnableQ731, "true", "false", true},
        {"ENABLEQ731=true", CLIConfig::EnableQ731, "true", "false", true},
        // A key registered in lower case is matched in lower case only.
        {"enablemega=true", CLIConfig::enablemega, "true", "true", false},
        {"EnableMega=true", CLIConfig::enablemega, "true", "false", true},
        {"MaxLogFiles=7", CLIConfig::MaxLogFiles, "7", "7", false},
        {"maxlogfiles=7", CLIConfig::MaxLogFiles, "7", "200", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string text = std::string(c.line) + "\r\n";
        EXPECT_EQ(CLIEscapeHatch::getIniValue(c.key, text), c.raw);

        QBTestTempDir dir;
        dir.write("client.ini", text);
        QBJsonLockingData config;
        QBLogCapture capture;
        ASSERT_TRUE(CLIConfig::importFile(config, dir.path() + "/client.ini"));
        std::string typed;
        if (const auto* number = dynamic_cast<const CLIConfig::NumberKey*>(&c.key)) {
            typed = std::to_string(number->calc64(config));
        } else {
            typed = static_cast<const CLIConfig::BoolKey&>(c.key).test(config) ? "true" : "false";
        }
        EXPECT_EQ(typed, c.typed);
        const std::string name = std::string(c.line).substr(0, std::string(c.line).find('='));
        EXPECT_EQ(capture.contains("Found Unsupported configuration key '" + name + "', discarding."), c.dropped);
    }
}

}  // namespace
