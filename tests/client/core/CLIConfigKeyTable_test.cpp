// The configuration key table: every key's name, kind and default, as an import of an empty
// client.ini leaves them.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "../../libqb/QBTestTempDir.h"
#include "CLIConfig.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBLogFilterTokens.h"

namespace {

// The four value types a row can expect. The class a key really has is found separately by kindOf,
// and the two meet as text.
enum class Kind { Number, Bool, String, Array };

// Its spellings have to equal those of kindOf letter for letter, since the test compares the two
// texts. They also serve as the keys of the per-kind counters, so a changed spelling here breaks
// the totals at the end as well.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Number:
            return "Number";
        case Kind::Bool:
            return "Bool";
        case Kind::String:
            return "String";
        case Kind::Array:
            return "Array";
    }
    // Reached just for a value outside the enumerators. The text equals nothing that kindOf can
    // return, so such a row fails its comparison instead of passing by accident.
    return "?";
}

// Finds the kind from the object's dynamic type: a pointer dynamic_cast gives null when the object
// is not of the class asked for, so the first cast that succeeds names the kind. Should one key
// class ever derive from another, the derived one has to be tried first.
const char* kindOf(const CLIConfig::Key& key) {
    if (dynamic_cast<const CLIConfig::NumberKey*>(&key) != nullptr) {
        return "Number";
    }
    if (dynamic_cast<const CLIConfig::BoolKey*>(&key) != nullptr) {
        return "Bool";
    }
    if (dynamic_cast<const CLIConfig::StringKey*>(&key) != nullptr) {
        return "String";
    }
    if (dynamic_cast<const CLIConfig::ArrayKey*>(&key) != nullptr) {
        return "Array";
    }
    // A key of some other class ends here. No kindName result reads "none", so the mismatch shows
    // up as a failed comparison.
    return "none";
}

// One expected key. Its texts are string literals, which live for the whole run, so a row owns
// nothing. Keeping the default as JSON text checks value and type together: the number 15
// serializes as 15, while a string would carry quotes, as in the row of httpversion.
struct Row {
    const char* name;
    // Checked and counted whether or not the key has a default.
    Kind kind;
    // The stored default as compact JSON; null for a key without one.
    const char* defaultJson;
};

// Stands for the text form of the logging library's default filter.
const char* const kDefaultFilter = "<default filter>";

// clang-format off
const Row kTable[] = {
        {"LogFilterString", Kind::String, kDefaultFilter},
        {"LogfileUploadPeriod", Kind::Number, "3600"},
        {"LogfileUploadURL", Kind::String, nullptr},
        {"LegacyLogfileUploads", Kind::Bool, "true"},
        {"KeepLogFiles", Kind::Bool, nullptr},
        {"MaxTotalLogUploadSize", Kind::Number, "1000000"},
        {"MaxConsecutiveLogUploadFailures", Kind::Number, "0"},
        {"MaxGetClListFailures", Kind::Number, "3"},
        {"GetClListRetryIntervalSec", Kind::Number, "1"},
        {"MaxTotalLogUploadConnections", Kind::Number, "10"},
        {"MaxLogFiles", Kind::Number, "200"},
        {"MaxLogFileAgeSec", Kind::Number, "604800"},
        {"MaxTotalLogFileSize", Kind::Number, "10485760"},
        {"MaxLogSocketTimeoutSec", Kind::Number, "120"},
        {"DeleteLogFiles", Kind::Bool, nullptr},
        {"EnableLogDeflate", Kind::Bool, nullptr},
        {"ClientIniKey", Kind::String, nullptr},
        {"ClientBinId", Kind::String, nullptr},
        {"DeployId", Kind::String, nullptr},
        {"BuildTimeString", Kind::String, nullptr},
        {"VersionForUserDisplay", Kind::String, nullptr},
        {"ClientINIRefreshRate", Kind::Number, "3600"},
        {"ClientIniMaxUpdateDelaySec", Kind::Number, "21600"},
        {"ClientIniUpdateCheckIntervalSec", Kind::Number, "15"},
        {"ClientIniUpdateActivityIntervalSec", Kind::Number, "90"},
        {"DisableClientIniDownload", Kind::Bool, nullptr},
        {"DelayUpgradeAtStartupSec", Kind::Number, nullptr},
        {"DisableEHGzip", Kind::Bool, nullptr},
        {"EnableQ731", Kind::Bool, nullptr},
        {"ClientDLLURL", Kind::String, nullptr},
        {"ClientDLLSig", Kind::String, nullptr},
        {"UIToolURL", Kind::String, nullptr},
        {"UIToolSig", Kind::String, nullptr},
        {"AdminToolURL", Kind::String, nullptr},
        {"AdminToolSig", Kind::String, nullptr},
        {"ControlPanelURL", Kind::String, nullptr},
        {"ControlPanelSig", Kind::String, nullptr},
        {"UninstallerURL", Kind::String, nullptr},
        {"UninstallerSig", Kind::String, nullptr},
        {"debugcontrolpanelupgrade", Kind::Bool, nullptr},
        {"spoofbinary", Kind::String, nullptr},
        {"UninstallTimeOutSec", Kind::Number, nullptr},
        {"CNHostList", Kind::Array, nullptr},
        {"MaxCnReconSec", Kind::Number, "1800"},
        {"ClientStatPeriod", Kind::Number, nullptr},
        {"OnlineMode", Kind::Number, "0"},
        {"UtilityCheckPeriodSec", Kind::Number, "60"},
        {"UtilityThreshold", Kind::Number, "0"},
        {"MinUserInactivityTimeSec", Kind::Number, "1800"},
        {"MaxUserInactivityTimeSec", Kind::Number, "7200"},
        {"OnlineStatusCheckTimeSec", Kind::Number, "43200"},
        {"OnlineStatusCheckJitterSec", Kind::Number, "21600"},
        {"GoOfflineTimeSec", Kind::Number, "3600"},
        {"GoOfflineJitterSec", Kind::Number, "1800"},
        {"ondemandsources", Kind::Number, nullptr},
        {"EULAMaxAck", Kind::Number, "7"},
        {"dlStatListMaxSize", Kind::Number, nullptr},
        {"DisableAutoShutdown", Kind::Bool, nullptr},
        {"EULASendInterval", Kind::Number, "86400"},
        {"MaxCacheFiles", Kind::Number, nullptr},
        {"DefaultInstallationCpCode", Kind::Number, "78333"},
        {"InstallCPCodeBurnInDelaySec", Kind::Number, "600"},
        {"minuseridle", Kind::Number, "15"},
        {"STUNHostList", Kind::Array, nullptr},
        {"STUNHostResolutionPeriodSec", Kind::Number, "30"},
        {"STUNHostMaxResolutionsPerRound", Kind::Number, "5"},
        {"STUNHostNominalNumResolvedHosts", Kind::Number, "16"},
        {"STUNRetryTimeoutMsec", Kind::Number, "500"},
        {"STUNGiveupTimeoutMsec", Kind::Number, "5000"},
        {"STUNKeepAliveTimeoutMsec", Kind::Number, "1000"},
        {"MinRtoMsec", Kind::Number, "0"},
        {"MinStoMsec", Kind::Number, "0"},
        {"EnableLegacyChallengeResponse", Kind::Bool, "false"},
        {"ValidDomainsFailureTimeoutMsec", Kind::Number, "10000"},
        {"ValidDomainsInvalidTimeoutSec", Kind::Number, "600"},
        {"httpversion", Kind::String, "\"HTTP/1.1\""},
        {"DisableGetPerformanceAttributes", Kind::Bool, nullptr},
        {"DisableServeFile", Kind::Bool, nullptr},
        {"DisableDeleteFile", Kind::Bool, nullptr},
        {"DisableCrossDomain", Kind::Bool, nullptr},
        {"DisableCrossDomainSL", Kind::Bool, nullptr},
        {"DisableMediaUrlRewrite", Kind::Bool, nullptr},
        {"StreamRedirTimeoutMS", Kind::Number, "30000"},
        {"PendingProofWaitSec", Kind::Number, "10"},
        {"StreamFragmentRedirTimeoutMS", Kind::Number, "10000"},
        {"DisableServableProgress", Kind::Bool, "false"},
        {"DisableMaxSpeed", Kind::Bool, "false"},
        {"MaxSpeedPercentOverhead", Kind::Number, "100"},
        {"PeerForSpeed", Kind::Bool, "false"},
        {"MapToCidZero", Kind::Number, nullptr},
        {"MaxDownloadsPerAccount", Kind::Number, "250"},
        {"MaxDownloadsOfDesktopUser", Kind::Number, "1000"},
        {"MaxPendingChallengesPerAccount", Kind::Number, "200"},
        {"MaxRunningDownloadsPerAccount", Kind::Number, "16"},
        {"MaxApiConnectionsPerAccount", Kind::Number, "64"},
        {"MaxApiConnectionsOfDesktopUser", Kind::Number, "128"},
        {"MaxUrlBytes", Kind::Number, "8192"},
        {"MaxKeptTextBytesPerDownload", Kind::Number, "16384"},
        {"MaxStateBytesPerAccount", Kind::Number, "1572864"},
        {"MaxStateBytesOfDesktopUser", Kind::Number, "16777216"},
        {"MaxStateBytesOfOtherAccounts", Kind::Number, "6291456"},
        {"MaxUrlSetsPerAccount", Kind::Number, "16"},
        {"MaxUrlSetEntriesPerAccount", Kind::Number, "500"},
        {"UrlSetIdleSeconds", Kind::Number, "3600"},
        {"enablemega", Kind::Bool, nullptr},
        {"disableqbpport", Kind::Bool, nullptr},
        {"enablefennic", Kind::Bool, nullptr},
        {"DisableLateSearchResult", Kind::Bool, nullptr},
        {"DisableStoredLateSearchResults", Kind::Bool, nullptr},
        {"StoredLateSearchResultTimeoutMsec", Kind::Number, "2500"},
        {"DisableLateHelpConnect", Kind::Bool, nullptr},
        {"EnableAdminCmd", Kind::Bool, nullptr},
        {"maxqbpshares", Kind::Number, "40"},
        {"MaxFennicShares", Kind::Number, "160"},
        {"MaxUploadRatio", Kind::Number, nullptr},
        {"connectivitywarnthreshold", Kind::Number, nullptr},
        {"connectivitysamplesize", Kind::Number, "200"},
        {"DisableFennicSourceSwitch", Kind::Bool, "false"},
        {"DisableQbpSourceSwitch", Kind::Bool, "false"},
        {"FennicSwitchTimeoutMS", Kind::Number, "5000"},
        {"QbpSwitchTimeoutMS", Kind::Number, "5000"},
        {"HttpLimit", Kind::Number, "15"},
        {"FileHttpLimit", Kind::Number, "3"},
        {"MinFileHttpSources", Kind::Number, "3"},
        {"StreamHttpMax", Kind::Number, "2"},
        {"httptimeoutsec", Kind::Number, "20"},
        {"MinByteRange", Kind::Number, "16384"},
        {"NoHttpCache", Kind::Bool, nullptr},
        {"EnableEndgameForHttp", Kind::Bool, "true"},
        {"HttpErrorLimit", Kind::Number, "12"},
        {"disablexcache", Kind::Bool, nullptr},
        {"disablegetreqid", Kind::Bool, nullptr},
        {"disablesetreqid", Kind::Bool, nullptr},
        {"DisableGetHead", Kind::Bool, nullptr},
        {"QBMDServerURL", Kind::String, nullptr},
        {"EnableOfflineDownloads", Kind::Bool, "true"},
        {"originOnlyRatio", Kind::Number, "5"},
        {"pauseRatio", Kind::Number, "10"},
        {"maxInactivityBeforePause", Kind::Number, nullptr},
        {"BSFFrequency", Kind::Number, nullptr},
        {"RecordOpenFile", Kind::Bool, nullptr},
        {"ReverifyOnShare", Kind::Bool, nullptr},
        {"ReverifyOnComplete", Kind::Bool, nullptr},
        {"UseEndgameV2", Kind::Bool, "false"},
        {"MinSizeCountBeforeWarn", Kind::Number, "6"},
        {"IncreaseLoggingOnMinSizeWarn", Kind::Bool, "false"},
        {"EnablePerformanceLog", Kind::Bool, "false"},
        {"enforcestatetransitions", Kind::Bool, nullptr},
        {"dumpstackonstateviolation", Kind::Bool, nullptr},
        {"DisableHttpPconnPool", Kind::Bool, "false"},
        {"DisableMegaPconnPool", Kind::Bool, nullptr},
        {"DisableQbpPconnPool", Kind::Bool, nullptr},
        {"HttpPconnPoolLimit", Kind::Number, "0"},
        {"MegaPconnPoolLimit", Kind::Number, "100"},
        {"QbpPconnPoolLimit", Kind::Number, "80"},
        {"HttpPconnPoolMaxIdleAgeSec", Kind::Number, "120"},
        {"MegaPconnPoolMaxIdleAgeSec", Kind::Number, "15"},
        {"QbpPconnPoolMaxIdleAgeSec", Kind::Number, "10"},
        {"StateFullRewriteRatio", Kind::Number, nullptr},
        {"MaxProxyCredentialsRetries", Kind::Number, "3"},
        {"ProxyScriptWaitMsec", Kind::Number, "5000"},
};
// clang-format on

TEST(CLIConfigKeyTableTest, NamesKindsAndDefaultsMatchTheTable) {
    // Worked out at run time, since the constant table can't hold it. Wrapping the text in a
    // QBJsonString adds the quotes and escapes that a stored string has, so it can be compared
    // with the serialized member directly.
    const std::string filterJson =
        QBJsonString(QBLog::FilterTokens::defaultFilter().toString()).serialize(-1);
    // Two quotes with nothing between them are the JSON of an empty text. With an empty filter the
    // row of LogFilterString would also match a default that had been lost to a blank, so the test
    // stops here.
    ASSERT_NE(filterJson, "\"\"");

    QBTestTempDir dir;
    // The file has to exist, because importFile returns false for a missing one. With no lines in
    // it, whatever is stored afterwards comes from the defaults.
    dir.write("client.ini", "");
    QBJsonLockingData config;
    ASSERT_TRUE(CLIConfig::importFile(config, dir.path() + "/client.ini"));
    const QBJsonObject* values = config.getJsonObject();
    ASSERT_NE(values, nullptr);

    // Counts by kind name. operator[] creates a missing entry with zero, so the first row of a
    // kind needs no set-up.
    std::map<std::string, int> kinds;
    size_t withDefault = 0;
    for (const Row& row : kTable) {
        // The same assertions run for more than a hundred rows; without the name attached, a
        // failure would not tell which key it belongs to.
        SCOPED_TRACE(row.name);
        const CLIConfig::Key* key = CLIConfig::Key::find(row.name);
        // ASSERT, not EXPECT, because the next two checks dereference the key. It leaves the whole
        // test, so one unregistered name also ends the check of the rows after it.
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->toString(), row.name);
        // Both sides are C strings, so STREQ compares the characters; EXPECT_EQ would compare two
        // addresses.
        EXPECT_STREQ(kindOf(*key), kindName(row.kind));
        ++kinds[kindName(row.kind)];

        // Null means the name is no member at all, which differs from a stored 0 or false:
        // OnlineMode has the default 0, ClientStatPeriod has none.
        const QBJsonData* stored = values->get(row.name);
        if (row.defaultJson == nullptr) {
            // The streamed text is evaluated only when the check fails, and then stored is not
            // null, so serialize has an object to work on.
            EXPECT_EQ(stored, nullptr) << stored->serialize(-1);
            continue;
        }
        // Counted from the table, to be held against the number of stored members after the loop.
        // Rows without a default have already left through continue.
        ++withDefault;
        ASSERT_NE(stored, nullptr);
        // The marker is recognized by its address, not its text, since the row holds the very
        // pointer kDefaultFilter. One branch of the conditional is a std::string, so the result is
        // one too and the comparison goes by content.
        EXPECT_EQ(stored->serialize(-1), row.defaultJson == kDefaultFilter ? filterJson : row.defaultJson);
    }
    // Nothing registered or stored beyond the table, and no name twice.
    EXPECT_EQ(CLIConfig::Key::registry().size(), std::size(kTable));
    // The loop has found a member for each row with a default, so equal numbers leave no room for
    // a stored member that the table does not know.
    EXPECT_EQ(values->size(), withDefault);
    // The 96 are 81 numbers, 13 booleans and 2 strings; neither array key has a default. The test
    // that counts the members of client.ini.json builds on the same figure, so a new default
    // changes both.
    EXPECT_EQ(withDefault, 96u);
    // The four totals add up to 161 rows, so 65 keys have no default. As literals they also catch
    // a key dropped from the table and the registry together; adding a key means raising the
    // figure of its kind.
    EXPECT_EQ(kinds["Number"], 93);
    EXPECT_EQ(kinds["Bool"], 46);
    EXPECT_EQ(kinds["String"], 20);
    EXPECT_EQ(kinds["Array"], 2);
}

// Names are matched with their exact case.
TEST(CLIConfigKeyTableTest, LookupIsCaseSensitive) {
    // Compares addresses: the lookup has to give back the static key object itself, not an equal
    // copy.
    EXPECT_EQ(CLIConfig::Key::find("enablemega"), &CLIConfig::enablemega);
    // Differs from the registered name in two capitals. For the same reason a line EnableMega=true
    // in client.ini is discarded as unsupported.
    EXPECT_EQ(CLIConfig::Key::find("EnableMega"), nullptr);
    // The reverse case: the registered name is HttpLimit. The table mixes both styles, so a
    // spelling has to be copied from it, not derived.
    EXPECT_EQ(CLIConfig::Key::find("httplimit"), nullptr);
    EXPECT_EQ(CLIConfig::Key::find(""), nullptr);
}

}  // namespace
