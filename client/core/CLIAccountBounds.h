// The bounds on what local accounts other than root may make the service hold, from client.ini.
//
// Counts, per account: downloads it owns (MaxDownloadsPerAccount; the desktop user, whose pages
// make the most, MaxDownloadsOfDesktopUser), challenges pending for it across downloads
// (MaxPendingChallengesPerAccount), its downloads running at once (MaxRunningDownloadsPerAccount),
// its URL sets (MaxUrlSetsPerAccount) and the URLs registered in them (MaxUrlSetEntriesPerAccount).
//
// Bytes: a URL any call names (MaxUrlBytes, 8 KiB: origins and proxies commonly refuse request
// lines beyond that, so a longer URL could never be fetched anyway), the texts one call makes a
// download keep (URL, origin URL, cookies, credentials, referer, user agent, resume link, path:
// MaxKeptTextBytesPerDownload), the texts an origin's answers leave on a download (each within
// originTextBound, its cookies within kMaxOriginCookieBytes), and the weight of all an account
// holds: what its downloads, its pending challenges and its URL sets are taken to cost in memory
// (recordWeight & co. below, from the service's measured figures). The weight is bounded per account
// (MaxStateBytesPerAccount; the desktop user MaxStateBytesOfDesktopUser) and in sum over every account but
// root's and the desktop user's (MaxStateBytesOfOtherAccounts): however many accounts call, together they
// never take the desktop user's share, and everything callers other than root hold stays below
// MaxStateBytesOfDesktopUser + MaxStateBytesOfOtherAccounts (22 MiB by default), well inside the
// memory lines of the service's watchdog (CLIBrain: warn at 40 MiB, end at 100 MiB, with some
// 14 MiB of its own).
//
// The local API refuses a call that would take the calling account beyond a bound, at once and
// changing nothing, with the answer that names the bound (the constants below, then "(at most
// N).", or "(at most N bytes)."); the engine lets an account's downloads beyond its running bound
// wait their turn (WAITING). A start loads a state beyond the bounds within them and sets the rest
// aside (CLIStateSetAside). Every bound is asked of whose the call, the download or the URL set is
// (CLIAccountKey): root's calls and root's downloads are never bounded (root could make the
// service do anything); callers and owners whose user id has no account entry count together, as
// one account, at run time and at a start alike. A setting below 1 reads as 1.
//
// An ordinary account's own weight (MaxStateBytesPerAccount, 1.5 MiB) is a quarter of what the
// other accounts may hold together: any one or two of them leave at least half of that room to the
// rest, so that a few accounts' floods never refuse every other account its first download.
//
// No state (but the desktop user's key, looked up at most once a second): every function reads the
// configuration and the figures it is given. Any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "CLIAccountKey.h"

class CLIAccountLoad;
class CLICaller;
class CLIFileAttributes;
class QBJsonData;
class QBJsonObject;
class QBJsonLockingData;

class CLIAccountBounds {
public:
    // What every refusal begins with; the rest names the bound: "... (at most 1000)." for the
    // downloads, "... waiting for their challenge (at most 200)." for the challenges.
    static constexpr const char* TOO_MANY_DOWNLOADS = "Too many downloads for this account";
    static constexpr const char* URL_TOO_LONG = "URL too long";
    static constexpr const char* TOO_MUCH_TEXT = "Too much text kept for this download";
    static constexpr const char* TOO_MUCH_STATE = "Too much kept for this account";
    static constexpr const char* TOO_MUCH_STATE_IN_SUM = "Too much kept for the local accounts together";
    static constexpr const char* TOO_MANY_URL_SETS = "Too many URL sets for this account";
    static constexpr const char* TOO_MANY_URL_SET_ENTRIES = "Too many URLs in URL sets for this account";

    // What the state of callers is taken to cost in memory, taken high. A download's record: the
    // base, 4.5 KiB, and 6 bytes a byte of the texts it keeps that weigh (keptTextBytes): the one
    // weight of a record, at run time and at a start alike (recordWeight). Measured with
    // CLIRecordScale_bench --start-only, the service's resident size 5 s after it loaded 1,000 and
    // 5,000 records, half COMPLETE, half waiting: 21.8 and 41.7 MiB with URLs of 100 bytes (5,228
    // bytes a record), 27.9 and 87.3 MiB with URLs of 2,000 bytes (15,567 a record), 53.5 MiB at
    // 1,000 with URLs of 8,000 bytes (some 38,500 a record). A byte of URL costs some 5.4 bytes up
    // to 2,000 (the record's "url", the collection's key, the engine's copies), 3.8 beyond, and up
    // to 7 at the peak of a start; a record costs some 4,700 bytes besides its URL, its service
    // texts among them. Those the service gives a record itself (its state, its session's and data
    // file's names, its owner's name, the name taken from its URL and its file's path, each up to
    // its bound: kMaxServiceTokenBytes, kMaxCoveredPathBytes) and the texts an origin's answer (or
    // the control plane's search result) gives a download once (each kept only up to its bound,
    // originTextBound: no real one is longer; of a Content-Type and a Content-Disposition only
    // their first bytes, originTextCovered) are covered by the base and not weighed: what a call
    // estimates a new download to weigh (the texts it makes the record keep, with its name and its
    // path) is what its record weighs for its whole life, and a start keeps what the running
    // service accepted under the same bounds. What an origin may send again and again (its cookies,
    // its authorization token, the X-Cache of a refusal), and the rest of a longer Content-Type or
    // Content-Disposition, weighs as a caller's texts do, within its bound: it is kept only while
    // the download's account has room for it, and counted at once
    // (CLIFileAttributes::keepOriginText, mergeOriginCookies). A record's path checks weigh as
    // challenges of their accounts. So an ordinary account's 250 downloads fit in its 1.5 MiB
    // (MaxStateBytesPerAccount) while each keeps up to 280 bytes of texts that weigh (a URL of 100
    // bytes, 5,208 bytes, and a browser's user agent and referer beside it); of URLs of 2,000 bytes
    // it keeps 94, of 8,000 bytes 29. At the bound in sum (CLIRecordScale_bench --at-total-bound,
    // default client.ini: the desktop user at its bounds, the other accounts filling their share):
    // 2,301 downloads of short URLs, 25.9 MiB at the start's peak, 28.8 after polls and calls; 437
    // of 8,000-byte URLs with every origin text the base covers at its bound (--all-origin-texts),
    // 39.0 MiB at the start's peak, 36.7 after (41.3 at its highest meanwhile, for a moment the
    // watchdog did not see). With the desktop user's 18 MiB of before, that start's peak was 41.5
    // MiB: its bound is 16 MiB, which still holds 1,000 downloads of ordinary URLs. A pending
    // challenge beyond its paths; a URL set and each of its URLs beyond their texts (an options
    // object of some fifteen members, kept and saved), their texts at 12 a byte.
    static constexpr int64_t kRecordBaseBytes = 4608;
    static constexpr int64_t kBytesPerTextByte = 12;
    static constexpr int64_t kBytesPerKeptByte = 6;
    static constexpr int64_t kChallengeBaseBytes = 1024;
    static constexpr int64_t kUrlSetBaseBytes = 1024;
    static constexpr int64_t kUrlSetEntryBaseBytes = 2048;
    // The longest text of an origin's (or of the control plane's search results) that a record
    // keeps: a longer one is not kept (CLIFileAttributes::keepOriginText). kMaxOriginTextBytes for
    // its Content-Type, Content-Disposition, authorization token, X-Cache on a refusal and
    // integrity signature; kMaxOriginNameBytes for its support resource (a name and a host);
    // kMaxOriginTokenBytes for what is a name, a digest or a date in any real answer: its
    // integrity versions, its hashes, its Last-Modified, its Content-MD5.
    static constexpr size_t kMaxOriginTextBytes = 1024;
    static constexpr size_t kMaxOriginNameBytes = 512;
    static constexpr size_t kMaxOriginTokenBytes = 128;
    // How much of an origin's Content-Type and Content-Disposition the base covers: any media type
    // with its parameters, a disposition with a file name of an ordinary length. The rest of a
    // longer one weighs as a caller's text does: it is kept only while the download's account has
    // room for it (CLIFileAttributes::keepOriginText), as a record of 5 KiB could not hold every
    // text at its bound (some 6 KB more, CLIRecordScale_bench --all-origin-texts).
    static constexpr size_t kCoveredContentTypeBytes = 128;
    static constexpr size_t kCoveredContentDispositionBytes = 256;
    // How much of the texts the service gives a record itself the base covers: of each name (its
    // state, its session's, its data file's, its owner's, its file's as taken from its URL) and
    // of its path (in the cache, or a caller's) beyond the length of its file's name.
    static constexpr size_t kMaxServiceTokenBytes = 128;
    static constexpr size_t kMaxCoveredPathBytes = 256;
    // How much of the texts the engine writes into a record as the download runs the base covers
    // (keptTextBytes; each is cut to its bound as it is written, engineTextsBeyondBounds):
    // kMaxServiceTokenBytes for its pause reason, its verified Content-MD5, its hash algorithms'
    // names, the account a deletion is made with, and the API version a call names (kept only while
    // the service runs, so that a start, which cannot weigh it, weighs what the run did); kMaxEngineTextBytes
    // for its error text (the longest real one is some 140 bytes) and its Content-MD5 hasher's state;
    // kMaxEngineListBytes for its performance log and the addresses of the edges that served it (their texts
    // together); kMaxOpenHistoryBytes for its open history (50 openings, each named by the configuration's
    // version).
    static constexpr size_t kMaxEngineTextBytes = 256;
    static constexpr size_t kMaxEngineListBytes = 1024;
    static constexpr size_t kMaxOpenHistoryBytes = 2048;
    // What the completion gate keeps of a finished file's holes over its own zeros ("ownHoles",
    // CLICompletionGate), covered up to kMaxOwnHolesBytes: its texts and each of its numbers at
    // kOwnHoleNumberBytes (a JSON number held in a list costs some 40 bytes, and a hole's pair
    // some 150: taken high). The gate keeps what it writes within that bound; what lies beyond
    // (a record an earlier version wrote, with up to 1,024 holes or 1,024 digests) weighs as a
    // caller's text does (ownHolesBytes).
    static constexpr size_t kMaxOwnHolesBytes = 2048;
    static constexpr size_t kOwnHoleNumberBytes = 16;
    // A download's integrity data (integrityWeight): what the integrity checker may hold at the
    // worst while the download is not complete (every expected digest, kIntegrityDigestBytes each:
    // the longest of the algorithms the service knows; three bits of state a hash block; its chunk
    // table, 16 bytes a chunk of at least 1,024 hash blocks, and kIntegrityBookkeepingBytes; the
    // offsets of hash blocks beyond the first, which no real origin names, are the record's base's)
    // and the map of its verified hash blocks in the record (base64, a bit a hash block, at
    // kBytesPerKeptByte); once it is complete, the states alone.
    static constexpr int64_t kIntegrityDigestBytes = 20;
    static constexpr int64_t kIntegrityBookkeepingBytes = 256;
    // How long an origin's Set-Cookie answers may make a download's cookies: 4 KiB, what browsers
    // keep of one cookie, so that any one real cookie fits. Cookies the caller gave count among
    // them; beyond, an origin's cookie is not kept (CLIFileAttributes::mergeOriginCookies), and
    // cookies a caller made longer than that stay as long as they are.
    static constexpr size_t kMaxOriginCookieBytes = 4096;

    // Whether a key kept by user id (CLIAccountKey::uidKey, as the turns keep theirs) is bounded:
    // every one but root's.
    static bool bounds(uid_t key) { return key != 0; }

    static int64_t maxDownloads(QBJsonLockingData& configuration, bool desktopUser);
    static int64_t maxPendingChallenges(QBJsonLockingData& configuration);
    static int64_t maxRunning(QBJsonLockingData& configuration);
    static int64_t maxUrlBytes(QBJsonLockingData& configuration);
    static int64_t maxKeptTextBytes(QBJsonLockingData& configuration);
    static int64_t maxStateBytes(QBJsonLockingData& configuration, bool desktopUser);
    static int64_t maxStateBytesOfOthers(QBJsonLockingData& configuration);
    static int64_t maxUrlSets(QBJsonLockingData& configuration);
    static int64_t maxUrlSetEntries(QBJsonLockingData& configuration);
    // How long a URL set no call used is kept (seconds).
    static int64_t urlSetIdleSeconds(QBJsonLockingData& configuration);

    // The weights (saturating: never beyond INT64_MAX): a download's record, of the bytes of its
    // texts that weigh (keptTextBytes), or of the record itself: the one weight of a record, for
    // the running service's figures (CLIAccountLoad), a call's estimate of the record it makes
    // (the record's texts as the call makes them) and a start's (CLIStateSetAside) alike; a
    // challenge, of its token and paths; a URL set's URL, of the URL and its options' string values.
    static int64_t recordWeight(size_t keptTextBytes);
    // The record's: of its texts that weigh, and of its integrity data (integrityWeight).
    static int64_t recordWeight(const QBJsonObject& record);
    // The weight of a download's integrity data: of a file of that size in hash blocks of that size
    // (0 where either is unknown), complete or not; of a record, where it has both and is not
    // downloaded with a single GET ("simpleDownloadMechanism"). A record is charged it from the
    // moment it has both: the engine asks for room first (CLIFileAttributes::integrityRefusal) and
    // downloads with a single GET where there is none.
    static int64_t integrityWeight(int64_t fileSize, int64_t hashBlockSize, bool complete);
    static int64_t integrityWeight(const QBJsonObject& record);
    static bool hasIntegrityWeight(const QBJsonObject& record);
    static int64_t hashBlockCount(int64_t fileSize, int64_t hashBlockSize);
    // The length of the base64 map of verified hash blocks for that many hash blocks.
    static size_t maskTextBytes(int64_t hashBlocks);
    // Whether a number or flag member of a record weighs (the ones its integrity data's weight is
    // made of, and its owner's user id).
    static bool weighsNumber(const std::string& member);
    // The texts the engine wrote that are longer than the base covers, each with its bound: the
    // record cuts them to it as they are written (CLIFileAttributes).
    static std::vector<std::pair<std::string, size_t>> engineTextsBeyondBounds(const QBJsonObject& record);
    static int64_t challengeWeight(size_t textBytes);
    // The path checks pending on a record (CLIPathChecks::all: a void one, and the notes kept
    // beside the checks, weigh nothing), each as a challenge of its token and paths
    // (challengeWeight) under whose it is (CLIAccountKey::ofUid of the account that asked), oldest
    // first: the one weight of a record's pending checks, for the running service's figures
    // (CLIAccountLoad), a start's and what a start takes back from the set-aside file
    // (CLIStateSetAside) alike. Root's among them (it is never bounded). Takes the record's lock.
    using CheckWeights = std::vector<std::pair<CLIAccountKey, int64_t>>;
    static CheckWeights pendingCheckWeights(CLIFileAttributes& record);
    static int64_t urlSetEntryWeight(size_t textBytes);
    // The bytes of the string values a JSON value holds, at every depth, and numberBytes for each
    // of its numbers.
    static size_t textBytes(const QBJsonData& value, size_t numberBytes = 0);
    // What a record's "ownHoles" value counts against kMaxOwnHolesBytes: its texts, and each of
    // its numbers at kOwnHoleNumberBytes, at every depth.
    static size_t ownHolesBytes(const QBJsonData& value);
    // The bound of a record's text that comes from an origin (or from the control plane's search
    // results), as above; 0 for any other member of a record.
    static size_t originTextBound(const std::string& member);
    // How much of that text the base of a record covers: all of it up to its bound for a text an
    // answer gives once, but the first kCoveredContentTypeBytes of a Content-Type and the first
    // kCoveredContentDispositionBytes of a Content-Disposition; 0 for one that weighs (the cookies,
    // the token, the X-Cache of a refusal) and for any other member.
    static size_t originTextCovered(const std::string& member);
    // The bytes of a record's texts that weigh (recordWeight): its string values but what the base
    // covers of its origin's texts (the part of a longer one an earlier version kept weighs), of
    // the service's own and of the engine's lists, and but its path checks; and what its finished
    // file's own holes count (ownHolesBytes) beyond kMaxOwnHolesBytes.
    static size_t keptTextBytes(const QBJsonObject& record);
    // a + b, never beyond INT64_MAX nor below 0 for figures that are not negative.
    static int64_t sum(int64_t a, int64_t b);

    // The answer to a call of the key's (the desktop user's or another's) that would give it one
    // more download (addsDownload) and/or one more pending challenge (addsChallenge), when that
    // takes it beyond a bound; "" when it stays within (and always for root).
    static std::string refusal(QBJsonLockingData& configuration, const CLIAccountLoad& load,
                               const CLIAccountKey& key, bool desktopUser, bool addsDownload,
                               bool addsChallenge);

    // The answer to a call that would add `adding` bytes of weight to the key's, which holds
    // `held` now, while the accounts other than root's and the desktop user's hold `others` in sum
    // (the caller's own among them unless it is the desktop user); "" when all stays within.
    static std::string weightRefusal(QBJsonLockingData& configuration, const CLIAccountKey& key,
                                     bool desktopUser, int64_t held, int64_t others, int64_t adding);

    // The same for what would add `adding` bytes of weight to the key's, with the figures of the
    // load: looked at with an ordinary account's bounds first, and with the desktop user's only
    // where those refuse, as the desktop user's own bound holds for it and its weight is not among
    // the others'. weightRefusalOf, for a call, asks who the desktop user is each time;
    // weightRefusal, for what an origin's answers add (many a second), at most once a second.
    static std::string weightRefusalOf(QBJsonLockingData& configuration, const CLIAccountLoad& load,
                                       const CLIAccountKey& key, int64_t adding);
    static std::string weightRefusal(QBJsonLockingData& configuration, const CLIAccountLoad& load,
                                     const CLIAccountKey& key, int64_t adding);
    // The same for what would replace `replacing` bytes the key holds (and counts already) by
    // `bytes`: the figures without them, asked for `bytes`.
    static std::string replacingRefusal(QBJsonLockingData& configuration, const CLIAccountLoad& load,
                                        const CLIAccountKey& key, int64_t replacing, int64_t bytes);

    // The answer to the caller's taking the record as a download of its own (a call without a path
    // that waits for it while another account's proof is in the making, or takes it into the cache
    // over such checks, and the download handed over to such a caller): its key's bounds as for
    // one more download (refusal, the desktop user's own where the others' refuses) of the weight
    // the record has (weightRefusalOf). "" when it stays within them, when the key owns the record
    // already, for root and for a caller whose account is not known (such a caller owns nothing).
    // Takes the record's lock.
    static std::string takeRefusal(QBJsonLockingData& configuration, const CLIAccountLoad& load,
                                   const CLICaller& caller, CLIFileAttributes& record);

    // The answer to a URL beyond MaxUrlBytes, or to texts beyond MaxKeptTextBytesPerDownload; "".
    static std::string urlRefusal(QBJsonLockingData& configuration, size_t urlBytes);
    static std::string textRefusal(QBJsonLockingData& configuration, size_t textBytes);
};
