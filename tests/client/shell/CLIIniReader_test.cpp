/*
 * Checks how single settings are read straight from the text of a client.ini, without a loaded
 * configuration. A key and the text go in; the text reader gives the value of the first line that
 * sets the key, or a built-in value if none does, and the typed readers give a number or a truth
 * value. The last test imports an empty file into a real configuration and compares its defaults
 * with the built-in values, so the two can't drift apart unnoticed.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../libqb/QBTestTempDir.h"
#include "CLIConfig.h"
#include "CLIIniReader.h"
#include "QBJsonLockingData.h"

namespace {

TEST(CLIIniReaderTest, ValueOfTheFirstLineThatSetsTheKey) {
    struct Case {
        const CLIConfig::Key& key;
        const char* text;
        const char* value;
    };
    // Keys are matched at the start of a line, after blanks. In the "FileHttpLimit=3" case a plain
    // search for "HttpLimit=" would hit the first line and give 3, where 15 is right. A line that
    // sets the key to nothing gives an empty value, whereas a missing line gives the built-in
    // "200".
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

// Numbers are read from the front of the value, so "12 files" gives 12 and "soon" gives 0. A
// missing key gives 0 too, unless it has a built-in value.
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
    // Only the word "true", in any case, turns a setting on; "1" does not.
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
    // With an empty file, whatever the import puts into the configuration is a default.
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
        // Makes sure the import really set the default, so that the comparison is not made with a
        // value for a missing key.
        ASSERT_TRUE(key->contains(config)) << key->toString();
        // The text has a line, just not one for this key, so the built-in value is used for a
        // missing line and not only for empty text.
        EXPECT_EQ(CLIEscapeHatch::getIniValue(*key, "Other=1\n"), std::to_string(key->calc64(config)))
            << key->toString();
    }
    // Other keys have none, whatever the configuration's default.
    EXPECT_EQ(CLIEscapeHatch::getIniValue(CLIConfig::HttpLimit, ""), "");
    EXPECT_EQ(CLIEscapeHatch::getIniValue(CLIConfig::LegacyLogfileUploads, ""), "");
}

}  // namespace
