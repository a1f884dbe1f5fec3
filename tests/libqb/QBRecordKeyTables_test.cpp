// The key tables of the file, global-data and support-resource records: every key with its JSON
// name, kind and flags, and nothing else.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include "QBFileAttributes.h"
#include "QBGlobalData.h"
#include "QBSupportResource.h"

namespace {

// One value for each key class that kindOf can recognise. Number and Double are kept apart because
// they are separate key classes, although both hold numeric values.
enum class Kind { String, Number, Double, Bool, Object, Array };

// One expected key. The rows are filled by position, so the two flags must stay in the order
// exported, persisted; swapping them still compiles and shows up only when the tests run.
struct KeyRow {
    // Serves both as the text looked up in the key map and as the expected result of toString().
    const char* name;
    Kind kind;
    // Compared with the key's isExported().
    bool exported;
    // Compared with the key's isPersisted(). It is independent of exported: downloadrate is
    // exported but not persisted, and checkToken is the reverse.
    bool persisted;
};

// The order of these rows is free, since they are looked up by name and tallied without regard to
// position. The first 18 carry both flags, downloadrate alone is only exported, and most of the
// others are only persisted. A new key needs a row here and also new totals in the FileRecordKeys
// test, one for the size, one for its kind and one for its pair of flags.
const std::vector<KeyRow> kFileKeys = {
    {"path", Kind::String, true, true},
    {"status", Kind::String, true, true},
    {"localurl", Kind::String, true, true},
    {"originurl", Kind::String, true, true},
    {"contenttype", Kind::String, true, true},
    {"resetdownload", Kind::Bool, true, true},
    {"progress", Kind::Number, true, true},
    {"uniquerecv", Kind::Number, true, true},
    {"totalrecv", Kind::Number, true, true},
    {"cid", Kind::Number, true, true},
    {"size", Kind::Number, true, true},
    {"peerrecv", Kind::Number, true, true},
    {"peersent", Kind::Number, true, true},
    {"error", Kind::Number, true, true},
    {"suberror", Kind::Number, true, true},
    {"errorstring", Kind::String, true, true},
    {"unpausable", Kind::Bool, true, true},
    {"verifiedcontentmd5", Kind::String, true, true},
    {"apiVersion", Kind::String, false, false},
    {"added", Kind::Bool, false, false},
    {"useCount", Kind::Number, false, false},
    {"activeStreamCount", Kind::Number, false, false},
    {"peerRatioExceeded", Kind::Bool, false, false},
    {"restreaming", Kind::Bool, false, false},
    {"dlQueueNum", Kind::Number, false, false},
    {"downloadrate", Kind::Number, true, false},
    {"checkToken", Kind::String, false, true},
    {"closeForDelete", Kind::Bool, false, true},
    {"checkPath", Kind::String, false, true},
    {"downloadingTime", Kind::Number, false, true},
    {"dreviks", Kind::Array, false, true},
    {"referer", Kind::String, false, true},
    {"searches", Kind::Number, false, true},
    {"searchBlackout", Kind::Bool, false, true},
    {"sentSRStartMsg", Kind::Bool, false, true},
    {"srid", Kind::String, false, true},
    {"appName", Kind::String, false, true},
    {"autoPause", Kind::Number, false, true},
    {"cacheTimestamp", Kind::Number, false, true},
    {"contentDisposition", Kind::String, false, true},
    {"delayHttp", Kind::Number, false, true},
    {"httpBlockedUntil", Kind::Number, false, true},
    {"dotPartExt", Kind::String, false, true},
    {"expiration", Kind::Number, false, true},
    {"failedBytes", Kind::Number, false, true},
    {"firstByteCount", Kind::Number, false, true},
    {"hash", Kind::String, false, true},
    {"initiated", Kind::Bool, false, true},
    {"integrityHashAlgorithm", Kind::String, false, true},
    {"integrityInfoMismatch", Kind::Bool, false, true},
    {"integrityMasterHashAlgorithm", Kind::String, false, true},
    {"integrityMasterVersion", Kind::String, false, true},
    {"integritySignature", Kind::String, false, true},
    {"integrityVersion", Kind::String, false, true},
    {"lastByteCount", Kind::Number, false, true},
    {"lastMTime", Kind::Number, false, true},
    {"completeMTime", Kind::Number, false, true},
    {"lastModified", Kind::String, false, true},
    {"invalidLastModified", Kind::String, false, true},
    {"metadataHash", Kind::String, false, true},
    {"completeWaitingForQbmd", Kind::Bool, false, true},
    {"name", Kind::String, false, true},
    {"newDownloadMechanism", Kind::Bool, false, true},
    {"originOnly", Kind::Bool, false, true},
    {"url", Kind::String, false, true},
    {"owner", Kind::String, false, true},
    {"copyPath", Kind::String, false, true},
    {"pauseReason", Kind::String, false, true},
    {"sentPeerRatioWarn", Kind::Bool, false, true},
    {"prevFailedBytes", Kind::Number, false, true},
    {"prevPeerRecv", Kind::Number, false, true},
    {"prevTotalRecv", Kind::Number, false, true},
    {"prevVerifiedBytes", Kind::Number, false, true},
    {"sequential", Kind::Bool, false, true},
    {"startTime", Kind::Double, false, true},
    {"targetSpeed", Kind::Number, false, true},
    {"timeTaken", Kind::Number, false, true},
    {"totalRecvWithOverhead", Kind::Number, false, true},
    {"transId", Kind::Number, false, true},
    {"type", Kind::String, false, true},
    {"useDotPart", Kind::Bool, false, true},
    {"validPath", Kind::Bool, false, true},
    {"verifiedBitmask", Kind::String, false, true},
    {"verifiedBytes", Kind::Number, false, true},
    {"resuming", Kind::Bool, false, true},
    {"resumeUrl", Kind::String, false, true},
    {"resumeFilename", Kind::String, false, true},
    {"oldPath", Kind::String, false, true},
    {"pauseTotalRecv", Kind::Number, false, true},
    {"basicAuth", Kind::String, false, true},
    {"queryAuth", Kind::String, false, true},
    {"cookieString", Kind::String, false, true},
    {"authToken", Kind::String, false, true},
    {"urlSetIds", Kind::Array, false, true},
    {"adminDownload", Kind::Bool, false, true},
    {"dontShare", Kind::Bool, false, true},
    {"openHistory", Kind::Array, false, true},
    {"extraFailureInfo", Kind::String, false, true},
    {"inactivityCount", Kind::Number, false, true},
    {"streamCount", Kind::Number, false, true},
    {"delete", Kind::Bool, false, true},
    {"keepPhysicalFileOnDelete", Kind::Bool, false, true},
    {"sentSrDlComplete", Kind::Bool, false, true},
    {"hashBlockSize", Kind::Number, false, true},
    {"streamed", Kind::Bool, false, true},
    {"simpleDownloadMechanism", Kind::Bool, false, true},
    {"disableStateReports", Kind::Bool, false, true},
    {"gotSettings", Kind::Bool, false, true},
    {"enableOpenFile", Kind::Bool, false, true},
    {"checkContentMd5", Kind::Bool, false, true},
    {"contentMd5ContextData", Kind::String, false, true},
    {"contentMd5HashedOffset", Kind::Number, false, true},
    {"contentMd5", Kind::String, false, true},
    {"contentMd5Failure", Kind::Bool, false, true},
    {"servableProgress", Kind::Number, false, true},
    {"cidUpgradedFrom", Kind::Number, false, true},
    {"httpOnlyBytes", Kind::Number, false, true},
    {"hashOffset", Kind::Number, false, true},
    {"supportResourceKey", Kind::String, false, true},
    {"performanceLog", Kind::String, false, true},
    {"contentMd5FailedTimes", Kind::Number, false, true},
    {"disableChallengeResponse", Kind::Bool, false, true},
    {"peerForSpeed", Kind::Bool, false, true},
    {"dataFileId", Kind::String, false, true},
    {"checkForDelete", Kind::Bool, false, true},
    {"renewDataFile", Kind::Bool, false, true},
    {"provePathAgain", Kind::Bool, false, true},
    {"deleteAs", Kind::String, false, true},
    {"ownerUid", Kind::Number, false, true},
    {"deleteAsUid", Kind::Number, false, true},
    {"pendingChecks", Kind::Array, false, true},
    {"ownHoles", Kind::Array, false, true},
    {"cutFound", Kind::Bool, false, true},
    {"serveAutoPause", Kind::Bool, false, false},
    {"autoPauseQueued", Kind::Bool, false, false},
    {"askedBy", Kind::Array, false, true},
};

// Order matters in this table: the GlobalDataKeys test expects the rows that are not persisted at
// indexes 0 to 44 and the persisted ones from 45, where dataDatImported stands. A new row that is
// not persisted goes before dataDatImported and moves that boundary, so the 45 in the test has to
// grow with it. No row here is exported.
const std::vector<KeyRow> kGlobalDataKeys = {
    {"recvCurrentBytesSec", Kind::Number, false, false},
    {"cpuCurrentPercent", Kind::Number, false, false},
    {"sendCurrentBytesSec", Kind::Number, false, false},
    {"connectedToCn", Kind::Bool, false, false},
    {"shouldConnectToCn", Kind::Bool, false, false},
    {"clientIniUrlOverride", Kind::String, false, false},
    {"offlineReasons", Kind::Number, false, false},
    {"cpuMaxPercent", Kind::Number, false, false},
    {"maxMemoryBytes", Kind::Number, false, false},
    {"memoryBytes", Kind::Number, false, false},
    {"proxyPort", Kind::Number, false, false},
    {"qbpPort", Kind::Number, false, false},
    {"userAgent", Kind::String, false, false},
    {"webServer", Kind::String, false, false},
    {"exit", Kind::Bool, false, false},
    {"restartOnExit", Kind::Bool, false, false},
    {"currentQbpSources", Kind::Number, false, false},
    {"currentFennicSources", Kind::Number, false, false},
    {"externalIpAddress", Kind::String, false, false},
    {"ipAddress", Kind::String, false, false},
    {"qbpOpen", Kind::Bool, false, false},
    {"qbpWasOpen", Kind::Bool, false, false},
    {"maxSources", Kind::Number, false, false},
    {"megaAddress", Kind::String, false, false},
    {"binaryName", Kind::String, false, false},
    {"allFilesRemoved", Kind::Bool, false, false},
    {"maxUlDlRatio", Kind::Number, false, false},
    {"messageThrottleRateUsec", Kind::Number, false, false},
    {"userActivity", Kind::String, false, false},
    {"downloadManagerSignalHost", Kind::String, false, false},
    {"localhostManagerSignalHost", Kind::String, false, false},
    {"upnpFinished", Kind::Bool, false, false},
    {"upnpAvailable", Kind::Bool, false, false},
    {"upnpSucceeded", Kind::Bool, false, false},
    {"stunHostList", Kind::Array, false, false},
    {"runPeriodicTaskThrottleLastRunTime", Kind::Number, false, false},
    {"userSettingUploadsPausedUntilTime", Kind::Number, false, false},
    {"userSettingPeerRatio", Kind::Number, false, false},
    {"overrideLogFileUploadPeriodSec", Kind::Number, false, false},
    {"overrideLogFilter", Kind::String, false, false},
    {"customerTransientData", Kind::Object, false, false},
    {"installPath", Kind::String, false, false},
    {"megaFinished", Kind::Bool, false, false},
    {"userActivityTime", Kind::Number, false, false},
    {"delayUpgradeUntilTime", Kind::Number, false, false},
    {"dataDatImported", Kind::Bool, false, true},
    {"cachePath", Kind::String, false, true},
    {"eulaAccepted", Kind::Bool, false, true},
    {"eulaVersions", Kind::Object, false, true},
    {"recentEulaVersions", Kind::Array, false, true},
    {"guid", Kind::String, false, true},
    {"knownGoodFiles", Kind::Array, false, true},
    {"lastForcedCnReconnectTime", Kind::Number, false, true},
    {"onlineOnlyCommandListIntervalSecs", Kind::Number, false, true},
    {"proxyAuthorizationHeader", Kind::String, false, true},
    {"proxyCredentialsDatabase", Kind::Object, false, true},
    {"filesToDelete", Kind::Array, false, true},
    {"lifetimeDownloadBytes", Kind::Number, false, true},
    {"lifetimeUploadBytes", Kind::Number, false, true},
    {"uninstallMessageSent", Kind::Bool, false, true},
    {"adminToolUrl", Kind::String, false, true},
    {"uIToolUrl", Kind::String, false, true},
    {"uninstallerUrl", Kind::String, false, true},
    {"controlPanelUrl", Kind::String, false, true},
    {"customerPersistentData", Kind::Object, false, true},
    {"onlineOnlyCommandList", Kind::Array, false, true},
    {"installCpCode", Kind::Number, false, true},
    {"installTimeStampSec", Kind::String, false, true},
};

// All four keys are persisted and none is exported. No totals are kept for this table, so a change
// here needs no second edit in its test. The time is a Number here, unlike lastModified in the
// file table, which is a String.
const std::vector<KeyRow> kSupportResourceKeys = {
    {"resourceUrl", Kind::String, false, true},
    {"resourceName", Kind::String, false, true},
    {"domainName", Kind::String, false, true},
    {"lastModifiedTime", Kind::Number, false, true},
};

// Finds the kind by trying one key class after another; a dynamic_cast on a pointer gives null
// when the object is not of that class. The first match wins, so no key class may derive from one
// tested earlier. If DoubleKey derived from NumberKey, startTime would come out as Number and its
// row would fail.
Kind kindOf(const QBJsonDictionary::Key& key) {
    if (dynamic_cast<const QBJsonDictionary::StringKey*>(&key) != nullptr)
        return Kind::String;
    if (dynamic_cast<const QBJsonDictionary::NumberKey*>(&key) != nullptr)
        return Kind::Number;
    if (dynamic_cast<const QBJsonDictionary::DoubleKey*>(&key) != nullptr)
        return Kind::Double;
    if (dynamic_cast<const QBJsonDictionary::BoolKey*>(&key) != nullptr)
        return Kind::Bool;
    if (dynamic_cast<const QBJsonDictionary::ObjectKey*>(&key) != nullptr)
        return Kind::Object;
    // Array is what remains after the other five, so this line confirms it. It uses EXPECT and not
    // ASSERT because a fatal assertion returns without a value, which a function returning Kind
    // cannot do. For an unknown class the failure prints the object's real type, since typeid on a
    // reference to a polymorphic object looks at the object itself.
    EXPECT_NE(dynamic_cast<const QBJsonDictionary::ArrayKey*>(&key), nullptr) << typeid(key).name();
    return Kind::Array;
}

// Checks that a key map holds the keys of a table and no others. Equal sizes together with every
// row being found leave no room for an extra key, provided that the names in the table are
// distinct: with "a" listed twice, a map of "a" and "b" would pass both checks. Keep the names
// unique when adding rows.
void expectMapMatches(const QBJsonDictionary::KeyMap& map, const std::vector<KeyRow>& rows) {
    // Not fatal, so after a size mismatch the loop still runs and can name a row that the map
    // lacks. An extra key in the map shows only here, as a difference in the counts.
    EXPECT_EQ(map.size(), rows.size());
    for (const KeyRow& row : rows) {
        // Adds the key's name to each failure inside this pass, including one raised within
        // kindOf.
        SCOPED_TRACE(row.name);
        const auto* key = QBJsonKeyBase::getByName<QBJsonDictionary::Key>(map, row.name);
        // Stops before the null pointer is used below. The fatal assertion leaves only this
        // function: the rows after the missing one go unchecked, but the calling test continues
        // with its next statement.
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->toString(), row.name);
        EXPECT_EQ(kindOf(*key), row.kind);
        EXPECT_EQ(key->isExported(), row.exported);
        EXPECT_EQ(key->isPersisted(), row.persisted);
    }
}

// Tallies of a table by kind and by (exported, persisted), to catch a slip in the table itself.
std::map<Kind, int> kindCounts(const std::vector<KeyRow>& rows) {
    // A kind that no row uses gets no entry at all, not a zero. The expected map for the file keys
    // therefore has no Object entry, and adding one with 0 would make the comparison fail.
    std::map<Kind, int> counts;
    for (const KeyRow& row : rows) ++counts[row.kind];
    return counts;
}
// Counts the rows by their pair of flags, exported first. The pair {false, true} thus means
// persisted but not exported, and as with the kinds, a combination without rows is absent from the
// result.
std::map<std::pair<bool, bool>, int> flagCounts(const std::vector<KeyRow>& rows) {
    std::map<std::pair<bool, bool>, int> counts;
    for (const KeyRow& row : rows) ++counts[{row.exported, row.persisted}];
    return counts;
}

TEST(QBRecordKeyTablesTest, FileRecordKeys) {
    // These totals are written out separately from the table, so a row that is lost or given the
    // wrong kind fails here even if the record class has the same mistake.
    EXPECT_EQ(kFileKeys.size(), 136u);
    // The counts add up to the size checked above: 46 + 45 + 38 + 6 + 1 = 136. The single Double
    // is startTime. Changing a row's kind moves one from one count to another and leaves the sum
    // as it was.
    EXPECT_EQ(
        kindCounts(kFileKeys),
        (std::map<Kind, int>{
            {Kind::Number, 46}, {Kind::String, 45}, {Kind::Bool, 38}, {Kind::Array, 6}, {Kind::Double, 1}}));
    // Here too the sum is 18 + 1 + 108 + 9 = 136. The 9 without flags are the seven from
    // apiVersion to dlQueueNum plus serveAutoPause and autoPauseQueued near the end of the table.
    EXPECT_EQ(flagCounts(kFileKeys),
              (std::map<std::pair<bool, bool>, int>{
                  {{true, true}, 18}, {{true, false}, 1}, {{false, true}, 108}, {{false, false}, 9}}));
    expectMapMatches(QBFileAttributes::keyMap(), kFileKeys);
    // Compares addresses and not contents: the accessor of an instance must return the very map
    // that the static function returns. An equal copy held by the object would fail.
    EXPECT_EQ(&QBFileAttributes().getKeyMap(), &QBFileAttributes::keyMap());
    // The static members are the registered keys.
    const auto& map = QBFileAttributes::keyMap();
    // The three samples cover a String, a Number and a Double key. Pointer equality means that
    // using the static member and looking up its name reach the same key object.
    EXPECT_EQ(map.at("status"), &QBFileAttributes::STATUS);
    EXPECT_EQ(map.at("cidUpgradedFrom"), &QBFileAttributes::CID_UPGRADED_FROM);
    EXPECT_EQ(map.at("startTime"), &QBFileAttributes::START_TIME);
}

TEST(QBRecordKeyTablesTest, GlobalDataKeys) {
    // The total covers both halves of the table: 45 rows in memory and 23 saved make 68.
    EXPECT_EQ(kGlobalDataKeys.size(), 68u);
    // 25 + 20 + 14 + 5 + 4 = 68. Unlike the file keys, this table has Object rows and no Double.
    EXPECT_EQ(
        kindCounts(kGlobalDataKeys),
        (std::map<Kind, int>{
            {Kind::Number, 25}, {Kind::String, 20}, {Kind::Bool, 14}, {Kind::Array, 5}, {Kind::Object, 4}}));
    // The first 45 live only in memory, the last 23 are saved.
    for (size_t i = 0; i < kGlobalDataKeys.size(); ++i) {
        // Index 44, delayUpgradeUntilTime, must be false and index 45, dataDatImported, must be
        // true. A row put in the wrong half is named in the failure message.
        EXPECT_EQ(kGlobalDataKeys[i].persisted, i >= 45) << kGlobalDataKeys[i].name;
        // Together with the check above this fixes both flags of each row, so no tally by flags is
        // needed here.
        EXPECT_FALSE(kGlobalDataKeys[i].exported);
    }
    expectMapMatches(QBGlobalData::keyMap(), kGlobalDataKeys);
    EXPECT_EQ(&QBGlobalData().getKeyMap(), &QBGlobalData::keyMap());
    // One sample that ties a name in the map to its static member, as is done for three of the
    // file keys.
    EXPECT_EQ(QBGlobalData::keyMap().at("exit"), &QBGlobalData::EXIT);
}

// With no totals to compare, the size check inside expectMapMatches is what notices a key added to
// the class but not to the table.
TEST(QBRecordKeyTablesTest, SupportResourceKeys) {
    expectMapMatches(QBSupportResource::keyMap(), kSupportResourceKeys);
    EXPECT_EQ(&QBSupportResource().getKeyMap(), &QBSupportResource::keyMap());
}

}  // namespace
