#include "CLIAccountBounds.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <utility>

#include "CLIAccountKey.h"
#include "CLIAccountLoad.h"
#include "CLICaller.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIPathChecks.h"
#include "QBGuards.h"
#include "QBJsonArray.h"
#include "QBJsonData.h"
#include "QBJsonObject.h"
#include "QBJsonValues.h"
#include "QBFileAttributes.h"
#include "QBFileState.h"
#include "QBProcessToken.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t atLeastOne(int64_t value) {
    return std::max<int64_t>(1, value);
}

// base + perByte * bytes, saturating.
int64_t weight(int64_t base, size_t bytes, int64_t perByte = CLIAccountBounds::kBytesPerTextByte) {
    const uint64_t limit = static_cast<uint64_t>(kMax - base) / static_cast<uint64_t>(perByte);
    if (static_cast<uint64_t>(bytes) > limit) {
        return kMax;
    }
    return base + static_cast<int64_t>(bytes) * perByte;
}

std::string atMost(const char* what, int64_t bound, const char* unit = "") {
    return std::string(what) + " (at most " + std::to_string(bound) + unit + ").";
}

// The desktop user's key (root's when nobody is logged on), looked up at most once a second: an
// origin's answers may ask for room many times a second, and the look-up reads the sessions.
CLIAccountKey boundsDesktopUser() {
    static std::mutex mutex;
    static std::chrono::steady_clock::time_point until;
    static CLIAccountKey desktop = CLIAccountKey::account(0);
    const std::lock_guard<std::mutex> guard(mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
        const QBTokenPtr token = QBGetCurrentUserAccessToken();
        desktop = CLIAccountKey::account(token ? token->uid : 0);
        until = now + std::chrono::seconds(1);
    }
    return desktop;
}

// The weight check of CLIAccountBounds::weightRefusal for the key, with the desktop user's key
// from desktopUser (asked only where the ordinary account's bounds refuse): as an ordinary
// account's first, then as the desktop user's when the key is that user's, whose own bound holds
// then and whose weight is not among the others'.
template <typename DesktopUser>
std::string weightRefusalWith(QBJsonLockingData& configuration, const CLIAccountLoad& load,
                              const CLIAccountKey& key, int64_t adding, DesktopUser desktopUser,
                              int64_t replacing = 0) {
    if (!key.bounded() || adding <= 0) {
        return std::string();
    }
    const int64_t held = load.of(key).bytes - replacing;
    std::string answer = CLIAccountBounds::weightRefusal(
        configuration, key, false, held, load.bytesOfAllBut(CLIAccountKey::account(0)) - replacing, adding);
    if (!answer.empty()) {
        const CLIAccountKey desktopKey = desktopUser();
        const bool desktop = !desktopKey.isRoot() && desktopKey == key;
        answer = CLIAccountBounds::weightRefusal(configuration, key, desktop, held,
                                                 load.bytesOfAllBut(desktopKey) - (desktop ? 0 : replacing),
                                                 adding);
    }
    return answer;
}

// The texts a record keeps from its origin's answers and the control plane's search results: each
// with its bound, and how much of it the record's base covers: all of a text an answer gives once
// (the engine keeps those as they come), the first bytes of a Content-Type and a
// Content-Disposition (a longer one weighs, and is kept only while the account has room for it),
// nothing of what an origin may send again and again. (The invalid Last-Modified is a copy of the
// Last-Modified.)
struct BoundsOriginText {
    const QBJsonDictionary::StringKey* key;
    size_t bound;
    size_t covered;
};
const BoundsOriginText kOriginTexts[] = {
    {&QBFileAttributes::CONTENT_TYPE, CLIAccountBounds::kMaxOriginTextBytes,
     CLIAccountBounds::kCoveredContentTypeBytes},
    {&QBFileAttributes::CONTENT_DISPOSITION, CLIAccountBounds::kMaxOriginTextBytes,
     CLIAccountBounds::kCoveredContentDispositionBytes},
    {&QBFileAttributes::INTEGRITY_SIGNATURE, CLIAccountBounds::kMaxOriginTextBytes,
     CLIAccountBounds::kMaxOriginTextBytes},
    {&QBFileAttributes::SUPPORT_RESOURCE_KEY, CLIAccountBounds::kMaxOriginNameBytes,
     CLIAccountBounds::kMaxOriginNameBytes},
    {&QBFileAttributes::INTEGRITY_VERSION, CLIAccountBounds::kMaxOriginTokenBytes,
     CLIAccountBounds::kMaxOriginTokenBytes},
    {&QBFileAttributes::INTEGRITY_MASTER_VERSION, CLIAccountBounds::kMaxOriginTokenBytes,
     CLIAccountBounds::kMaxOriginTokenBytes},
    {&QBFileAttributes::HASH, CLIAccountBounds::kMaxOriginTokenBytes, CLIAccountBounds::kMaxOriginTokenBytes},
    {&QBFileAttributes::METADATA_HASH, CLIAccountBounds::kMaxOriginTokenBytes,
     CLIAccountBounds::kMaxOriginTokenBytes},
    {&QBFileAttributes::LAST_MODIFIED, CLIAccountBounds::kMaxOriginTokenBytes,
     CLIAccountBounds::kMaxOriginTokenBytes},
    {&QBFileAttributes::INVALID_LAST_MODIFIED, CLIAccountBounds::kMaxOriginTokenBytes,
     CLIAccountBounds::kMaxOriginTokenBytes},
    {&QBFileAttributes::CONTENT_MD5, CLIAccountBounds::kMaxOriginTokenBytes,
     CLIAccountBounds::kMaxOriginTokenBytes},
    {&QBFileAttributes::AUTH_TOKEN, CLIAccountBounds::kMaxOriginTextBytes, 0},
    {&QBFileAttributes::EXTRA_FAILURE_INFO, CLIAccountBounds::kMaxOriginTextBytes, 0},
    {&QBFileAttributes::COOKIE_STRING, CLIAccountBounds::kMaxOriginCookieBytes, 0},
};

// The texts the service gives a record itself once a call made it, each covered by the base up to
// its bound: its state, its session and data file's names, its owner's name, the ".part" suffix
// and the name taken from its URL (the part beyond the bound weighs, as the call's estimate weighs
// it). Its file's path (in the cache, or a caller's) is covered up to kMaxCoveredPathBytes and the
// length of that name, which it holds in the cache and which weighs already: a cache path weighs
// only where its folder is longer than that bound, and a record whose engine gives it its path
// later weighs no more then than the call that made it estimated.
struct BoundsServiceText {
    const QBJsonDictionary::StringKey* key;
    size_t bound;
};
const BoundsServiceText kServiceTexts[] = {
    {&QBFileAttributes::STATUS, CLIAccountBounds::kMaxServiceTokenBytes},
    {&QBFileAttributes::SRID, CLIAccountBounds::kMaxServiceTokenBytes},
    {&QBFileAttributes::DATA_FILE_ID, CLIAccountBounds::kMaxServiceTokenBytes},
    {&QBFileAttributes::DOT_PART_EXT, CLIAccountBounds::kMaxServiceTokenBytes},
    {&QBFileAttributes::OWNER, CLIAccountBounds::kMaxServiceTokenBytes},
    {&QBFileAttributes::NAME, CLIAccountBounds::kMaxServiceTokenBytes},
};

// The texts the engine writes into a record as a download runs, each covered by the base up to its
// bound: what it last failed with and why it paused (a fixed text each), the Content-MD5 it
// verified and its hasher's state, the hash algorithms' names, the account a deletion is made
// with, the addresses of the edges that served it (at most 16) and, where the configuration asks
// for them, its open history and performance log (each kept within its bound by its writer). A
// text beyond its bound is cut to it as it is written (CLIAccountBounds::cutEngineTexts): no write
// of the engine makes a record weigh more than the call that made it was charged.
const BoundsServiceText kEngineTexts[] = {
    {&QBFileAttributes::ERROR_STRING, CLIAccountBounds::kMaxEngineTextBytes},
    {&QBFileAttributes::PAUSE_REASON, CLIAccountBounds::kMaxServiceTokenBytes},
    {&QBFileAttributes::VERIFIED_CONTENT_MD5, CLIAccountBounds::kMaxServiceTokenBytes},
    {&QBFileAttributes::CONTENT_MD5_CONTEXT_DATA, CLIAccountBounds::kMaxEngineTextBytes},
    {&QBFileAttributes::INTEGRITY_HASH_ALGORITHM, CLIAccountBounds::kMaxServiceTokenBytes},
    {&QBFileAttributes::INTEGRITY_MASTER_HASH_ALGORITHM, CLIAccountBounds::kMaxServiceTokenBytes},
    {&QBFileAttributes::DELETE_AS, CLIAccountBounds::kMaxServiceTokenBytes},
    {&QBFileAttributes::PERFORMANCE_LOG, CLIAccountBounds::kMaxEngineListBytes},
    // Not the engine's: the API version a call names, which the record keeps only while the
    // service runs (never saved, so a start could not weigh it). Any real one is a few bytes.
    {&QBFileAttributes::API_VERSION, CLIAccountBounds::kMaxServiceTokenBytes},
};
// The lists the engine keeps, covered up to their bound: their texts together.
struct BoundsEngineList {
    const QBJsonDictionary::Key* key;
    size_t bound;
};
const BoundsEngineList kEngineLists[] = {
    {&QBFileAttributes::DREVIKS, CLIAccountBounds::kMaxEngineListBytes},
    {&QBFileAttributes::OPEN_HISTORY, CLIAccountBounds::kMaxOpenHistoryBytes},
};

// The number members the weight of a record's integrity data is made of.
const QBJsonDictionary::Key* const kIntegrityNumbers[] = {
    &QBFileAttributes::SIZE,
    &QBFileAttributes::HASH_BLOCK_SIZE,
    &QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM,
    &QBFileAttributes::OWNER_UID,
};

int64_t boundsNumberMember(const QBJsonObject& record, const QBJsonDictionary::Key& key) {
    const QBJsonData* value = record.get(key.toString());
    const QBJsonNumber* number = value != nullptr ? value->asNumber() : nullptr;
    return number != nullptr ? QBJsonNumberToInt64(number->getValue()) : 0;
}

bool boundsFlagMember(const QBJsonObject& record, const QBJsonDictionary::Key& key) {
    const QBJsonData* value = record.get(key.toString());
    const QBJsonBool* flag = value != nullptr ? value->asBool() : nullptr;
    return flag != nullptr && flag->getValue();
}

// The bytes of the record's string member of that name ("" when it has none).
size_t boundsMemberBytes(const QBJsonObject& record, const QBJsonDictionary::Key& key) {
    const QBJsonData* value = record.get(key.toString());
    const QBJsonString* text = value != nullptr ? value->asString() : nullptr;
    return text != nullptr ? text->getValue().size() : 0;
}

std::string boundsMemberText(const QBJsonObject& record, const QBJsonDictionary::Key& key) {
    const QBJsonData* value = record.get(key.toString());
    const QBJsonString* text = value != nullptr ? value->asString() : nullptr;
    return text != nullptr ? text->getValue() : std::string();
}

}  // namespace

int64_t CLIAccountBounds::maxDownloads(QBJsonLockingData& configuration, bool desktopUser) {
    return atLeastOne((desktopUser ? CLIConfig::MaxDownloadsOfDesktopUser : CLIConfig::MaxDownloadsPerAccount)
                          .calc64(configuration));
}

int64_t CLIAccountBounds::maxPendingChallenges(QBJsonLockingData& configuration) {
    return atLeastOne(CLIConfig::MaxPendingChallengesPerAccount.calc64(configuration));
}

int64_t CLIAccountBounds::maxRunning(QBJsonLockingData& configuration) {
    return atLeastOne(CLIConfig::MaxRunningDownloadsPerAccount.calc64(configuration));
}

int64_t CLIAccountBounds::maxUrlBytes(QBJsonLockingData& configuration) {
    return atLeastOne(CLIConfig::MaxUrlBytes.calc64(configuration));
}

int64_t CLIAccountBounds::maxKeptTextBytes(QBJsonLockingData& configuration) {
    return atLeastOne(CLIConfig::MaxKeptTextBytesPerDownload.calc64(configuration));
}

int64_t CLIAccountBounds::maxStateBytes(QBJsonLockingData& configuration, bool desktopUser) {
    return atLeastOne(
        (desktopUser ? CLIConfig::MaxStateBytesOfDesktopUser : CLIConfig::MaxStateBytesPerAccount)
            .calc64(configuration));
}

int64_t CLIAccountBounds::maxStateBytesOfOthers(QBJsonLockingData& configuration) {
    return atLeastOne(CLIConfig::MaxStateBytesOfOtherAccounts.calc64(configuration));
}

int64_t CLIAccountBounds::maxUrlSets(QBJsonLockingData& configuration) {
    return atLeastOne(CLIConfig::MaxUrlSetsPerAccount.calc64(configuration));
}

int64_t CLIAccountBounds::maxUrlSetEntries(QBJsonLockingData& configuration) {
    return atLeastOne(CLIConfig::MaxUrlSetEntriesPerAccount.calc64(configuration));
}

int64_t CLIAccountBounds::urlSetIdleSeconds(QBJsonLockingData& configuration) {
    return atLeastOne(CLIConfig::UrlSetIdleSeconds.calc64(configuration));
}

int64_t CLIAccountBounds::recordWeight(size_t keptTextBytes) {
    return weight(kRecordBaseBytes, keptTextBytes, kBytesPerKeptByte);
}

int64_t CLIAccountBounds::recordWeight(const QBJsonObject& record) {
    return sum(recordWeight(keptTextBytes(record)), integrityWeight(record));
}

int64_t CLIAccountBounds::hashBlockCount(int64_t fileSize, int64_t hashBlockSize) {
    if (fileSize <= 0 || hashBlockSize <= 0) {
        return 0;
    }
    return fileSize / hashBlockSize + (fileSize % hashBlockSize != 0 ? 1 : 0);
}

size_t CLIAccountBounds::maskTextBytes(int64_t hashBlocks) {
    const uint64_t bytes = (static_cast<uint64_t>(std::max<int64_t>(0, hashBlocks)) + 7) / 8;
    return static_cast<size_t>((bytes + 2) / 3 * 4);
}

int64_t CLIAccountBounds::integrityWeight(int64_t fileSize, int64_t hashBlockSize, bool complete) {
    const int64_t count = hashBlockCount(fileSize, hashBlockSize);
    if (count == 0) {
        return 0;
    }
    // Saturating: a count this large is refused long before (the checker's own limit).
    if (count > (kMax - kIntegrityBookkeepingBytes) / (kIntegrityDigestBytes + 8)) {
        return kMax;
    }
    const int64_t states = (count * 3 + 7) / 8;
    if (complete) {
        return states;
    }
    return states + count * kIntegrityDigestBytes + kIntegrityBookkeepingBytes + count / 64 +
           static_cast<int64_t>(maskTextBytes(count)) * kBytesPerKeptByte;
}

bool CLIAccountBounds::hasIntegrityWeight(const QBJsonObject& record) {
    return !boundsFlagMember(record, QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM) &&
           boundsNumberMember(record, QBFileAttributes::SIZE) > 0 &&
           boundsNumberMember(record, QBFileAttributes::HASH_BLOCK_SIZE) > 0;
}

int64_t CLIAccountBounds::integrityWeight(const QBJsonObject& record) {
    if (!hasIntegrityWeight(record)) {
        return 0;
    }
    const bool complete =
        boundsMemberText(record, QBFileAttributes::STATUS) == QBFileState::S_COMPLETE.toString();
    return integrityWeight(boundsNumberMember(record, QBFileAttributes::SIZE),
                           boundsNumberMember(record, QBFileAttributes::HASH_BLOCK_SIZE), complete);
}

bool CLIAccountBounds::weighsNumber(const std::string& member) {
    for (const QBJsonDictionary::Key* key : kIntegrityNumbers) {
        if (key->toString() == member) {
            return true;
        }
    }
    return false;
}

std::vector<std::pair<std::string, size_t>> CLIAccountBounds::engineTextsBeyondBounds(
    const QBJsonObject& record) {
    std::vector<std::pair<std::string, size_t>> beyond;
    for (const BoundsServiceText& text : kEngineTexts) {
        if (boundsMemberBytes(record, *text.key) > text.bound) {
            beyond.emplace_back(text.key->toString(), text.bound);
        }
    }
    return beyond;
}

int64_t CLIAccountBounds::challengeWeight(size_t textBytes) {
    return weight(kChallengeBaseBytes, textBytes);
}

CLIAccountBounds::CheckWeights CLIAccountBounds::pendingCheckWeights(CLIFileAttributes& record) {
    CheckWeights weights;
    for (const CLIPathChecks::Check& check : CLIPathChecks::all(record)) {
        weights.emplace_back(
            CLIAccountKey::ofUid(check.uid),
            challengeWeight(check.token.size() + check.asked.size() + check.checkPath.size()));
    }
    return weights;
}

int64_t CLIAccountBounds::urlSetEntryWeight(size_t textBytes) {
    return weight(kUrlSetEntryBaseBytes, textBytes);
}

size_t CLIAccountBounds::textBytes(const QBJsonData& value, size_t numberBytes) {
    if (value.isNumber()) {
        return numberBytes;
    }
    if (const QBJsonString* text = value.asString()) {
        return text->getValue().size();
    }
    size_t bytes = 0;
    if (const QBJsonObject* object = value.asObject()) {
        for (const auto& [name, member] : *object) {
            (void)name;
            bytes += member != nullptr ? textBytes(*member, numberBytes) : 0;
        }
    } else if (const QBJsonArray* array = value.asArray()) {
        for (size_t i = 0; i < array->size(); ++i) {
            bytes += array->at(i) != nullptr ? textBytes(*array->at(i), numberBytes) : 0;
        }
    }
    return bytes;
}

size_t CLIAccountBounds::ownHolesBytes(const QBJsonData& value) {
    return textBytes(value, kOwnHoleNumberBytes);
}

size_t CLIAccountBounds::originTextBound(const std::string& member) {
    for (const BoundsOriginText& text : kOriginTexts) {
        if (text.key->toString() == member) {
            return text.bound;
        }
    }
    return 0;
}

size_t CLIAccountBounds::originTextCovered(const std::string& member) {
    for (const BoundsOriginText& text : kOriginTexts) {
        if (text.key->toString() == member) {
            return text.covered;
        }
    }
    return 0;
}

size_t CLIAccountBounds::keptTextBytes(const QBJsonObject& record) {
    size_t bytes = textBytes(record);
    for (const BoundsOriginText& text : kOriginTexts) {
        bytes -= std::min(boundsMemberBytes(record, *text.key), text.covered);
    }
    for (const BoundsServiceText& covered : kServiceTexts) {
        bytes -= std::min(boundsMemberBytes(record, *covered.key), covered.bound);
    }
    bytes -= std::min(boundsMemberBytes(record, QBFileAttributes::PATH),
                      kMaxCoveredPathBytes + boundsMemberBytes(record, QBFileAttributes::NAME));
    for (const BoundsServiceText& covered : kEngineTexts) {
        bytes -= std::min(boundsMemberBytes(record, *covered.key), covered.bound);
    }
    for (const BoundsEngineList& covered : kEngineLists) {
        const QBJsonData* value = record.get(covered.key->toString());
        bytes -= std::min(value != nullptr ? textBytes(*value) : 0, covered.bound);
    }
    // The finished file's own holes: their numbers count too, and what the gate keeps is covered.
    if (const QBJsonData* holes = record.get(QBFileAttributes::OWN_HOLES.toString())) {
        bytes -= textBytes(*holes);
        bytes += ownHolesBytes(*holes) - std::min(ownHolesBytes(*holes), kMaxOwnHolesBytes);
    }
    // The map of verified hash blocks of a download that is not complete is weighed with its
    // integrity data (integrityWeight), up to its length for the download's hash blocks.
    if (hasIntegrityWeight(record) &&
        boundsMemberText(record, QBFileAttributes::STATUS) != QBFileState::S_COMPLETE.toString()) {
        const int64_t count = hashBlockCount(boundsNumberMember(record, QBFileAttributes::SIZE),
                                             boundsNumberMember(record, QBFileAttributes::HASH_BLOCK_SIZE));
        bytes -=
            std::min(boundsMemberBytes(record, QBFileAttributes::VERIFIED_BITMASK), maskTextBytes(count));
    }
    // A path check weighs as a challenge of its account's (challengeWeight), not in the record.
    for (const QBJsonDictionary::Key* check : std::initializer_list<const QBJsonDictionary::Key*>{
             &QBFileAttributes::CHECK_TOKEN, &QBFileAttributes::CHECK_PATH,
             &QBFileAttributes::PENDING_CHECKS}) {
        const QBJsonData* value = record.get(check->toString());
        bytes -= value != nullptr ? textBytes(*value) : 0;
    }
    return bytes;
}

int64_t CLIAccountBounds::sum(int64_t a, int64_t b) {
    a = std::max<int64_t>(0, a);
    b = std::max<int64_t>(0, b);
    return a > kMax - b ? kMax : a + b;
}

std::string CLIAccountBounds::refusal(QBJsonLockingData& configuration, const CLIAccountLoad& load,
                                      const CLIAccountKey& key, bool desktopUser, bool addsDownload,
                                      bool addsChallenge) {
    if (!key.bounded() || (!addsDownload && !addsChallenge)) {
        return std::string();
    }
    const CLIAccountLoad::Held held = load.of(key);
    const int64_t downloads = maxDownloads(configuration, desktopUser);
    if (addsDownload && static_cast<int64_t>(held.downloads) >= downloads) {
        return atMost(TOO_MANY_DOWNLOADS, downloads);
    }
    const int64_t challenges = maxPendingChallenges(configuration);
    if (addsChallenge && static_cast<int64_t>(held.pendingChecks) >= challenges) {
        return std::string(TOO_MANY_DOWNLOADS) + " waiting for their challenge (at most " +
               std::to_string(challenges) + ").";
    }
    return std::string();
}

std::string CLIAccountBounds::weightRefusal(QBJsonLockingData& configuration, const CLIAccountKey& key,
                                            bool desktopUser, int64_t held, int64_t others, int64_t adding) {
    if (!key.bounded() || adding <= 0) {
        return std::string();
    }
    const int64_t own = maxStateBytes(configuration, desktopUser);
    if (sum(held, adding) > own) {
        return atMost(TOO_MUCH_STATE, own, " bytes");
    }
    const int64_t together = maxStateBytesOfOthers(configuration);
    if (!desktopUser && sum(others, adding) > together) {
        return atMost(TOO_MUCH_STATE_IN_SUM, together, " bytes");
    }
    return std::string();
}

std::string CLIAccountBounds::weightRefusalOf(QBJsonLockingData& configuration, const CLIAccountLoad& load,
                                              const CLIAccountKey& key, int64_t adding) {
    return weightRefusalWith(configuration, load, key, adding, [] {
        const QBTokenPtr desktop = QBGetCurrentUserAccessToken();
        return CLIAccountKey::account(desktop ? desktop->uid : 0);
    });
}

std::string CLIAccountBounds::weightRefusal(QBJsonLockingData& configuration, const CLIAccountLoad& load,
                                            const CLIAccountKey& key, int64_t adding) {
    return weightRefusalWith(configuration, load, key, adding, boundsDesktopUser);
}

std::string CLIAccountBounds::replacingRefusal(QBJsonLockingData& configuration, const CLIAccountLoad& load,
                                               const CLIAccountKey& key, int64_t replacing, int64_t bytes) {
    return weightRefusalWith(configuration, load, key, bytes, boundsDesktopUser,
                             std::max<int64_t>(0, replacing));
}

std::string CLIAccountBounds::takeRefusal(QBJsonLockingData& configuration, const CLIAccountLoad& load,
                                          const CLICaller& caller, CLIFileAttributes& record) {
    const CLIAccountKey key = CLIAccountKey::ofCaller(caller);
    if (!caller.known() || !key.bounded()) {
        return std::string();
    }
    int64_t adding = 0;
    {
        QBScopedLock lock(record);
        if (CLIAccountKey::ofOwner(record) == key) {
            return std::string();
        }
        const QBJsonObject* data = record.getData().getConstJsonObject();
        adding = data != nullptr ? recordWeight(*data) : recordWeight(size_t{0});
    }
    std::string answer = refusal(configuration, load, key, false, true, false);
    if (!answer.empty()) {
        const QBTokenPtr desktop = QBGetCurrentUserAccessToken();
        if (desktop && CLIAccountKey::account(desktop->uid) == key) {
            answer = refusal(configuration, load, key, true, true, false);
        }
    }
    return answer.empty() ? weightRefusalOf(configuration, load, key, adding) : answer;
}

std::string CLIAccountBounds::urlRefusal(QBJsonLockingData& configuration, size_t urlBytes) {
    const int64_t bound = maxUrlBytes(configuration);
    return static_cast<uint64_t>(urlBytes) > static_cast<uint64_t>(bound)
               ? atMost(URL_TOO_LONG, bound, " bytes")
               : std::string();
}

std::string CLIAccountBounds::textRefusal(QBJsonLockingData& configuration, size_t textBytes) {
    const int64_t bound = maxKeptTextBytes(configuration);
    return static_cast<uint64_t>(textBytes) > static_cast<uint64_t>(bound)
               ? atMost(TOO_MUCH_TEXT, bound, " bytes")
               : std::string();
}
