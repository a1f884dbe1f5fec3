// What the whole service costs against the number of its records: 1,000, 5,000 and 10,000
// downloads (--sizes), half of them COMPLETE at paths of the account daemon's (hard links of one
// finished file, so that every record's file stands where it says) and half waiting (cache
// downloads of daemon's that never started: DISCONNECTED after the load, as every download stopped
// before its end). The records are those of a real download, taken from the state file of a first
// service and written, with their own URLs and paths, as the state file that each measured service
// loads at its start. The service runs with its watchdog on (DisableAutoShutdown false) and with
// daemon's bounds of client.ini beyond the sizes, so that its start keeps every record. For each
// size, round after round (QB_BENCH_ROUNDS, default 2), a new service:
//   - its start: from the host's start until the local API answers;
//   - its idle CPU: the host's CPU time over --window seconds (default 61: every pass group of the
//     housekeeping thread, the journal's saves every 10 s, the minute's cache upkeep, the engine's
//     passes), as the share of one core and in milliseconds per second (per housekeeping pass);
//   - a forced housekeeping run (runPeriodicTasks: every group at once), its answer's time;
//   - 200 polls (getFileAttributes of a COMPLETE download, one kept connection): median latency
//     and the host's CPU per poll;
//   - 50 downloadFile calls of daemon's for COMPLETE downloads (each saves the journal before it
//     answers): median latency and CPU per call;
//   - its resident size after all that (VmRSS) and its peak (VmHWM), and whether the watchdog
//     spoke ("CPU use is", "memory use is").
// It prints, for each size, the median and the range (min-max) of each figure over the rounds.
//
// What a record costs grows with its URL, which a record holds in several members: --url-bytes=N
// makes every URL N bytes long (a query behind the path). With --builds, each round starts the
// services of several builds one after the other on the same records (a build of main before a
// change, this one after), so that their figures come from one run; --start-only takes only what
// the start costs: its time, the peak resident size when the API first answers (the load and the
// full save behind it) and the resident size once the service has settled (5 s later).
//
// --origin-text-bytes=N gives every record a Content-Type and a Content-Disposition of N bytes
// each, as an origin's answer leaves them (a record keeps each up to 1 KiB: what callers and their
// origins make the service hold at the bound). --all-origin-texts gives every record, beside
// those, each other text an origin's answer (or the control plane's search result) gives it once,
// at its bound (CLIAccountBounds::originTextCovered: its integrity signature, versions and
// hashes, support resource, dates, Content-MD5): all that the base of a record covers. (What an
// origin may send again and again, its cookies and token, weighs as a caller's texts do.)
//
// --at-total-bound writes instead the state the bounds on callers let them keep, in sum
// (CLIAccountBounds, default client.ini): the desktop user (nobody, as the service is started for)
// at its own bounds (MaxDownloadsOfDesktopUser, MaxStateBytesOfDesktopUser) and the other accounts
// (--other-accounts, default every account of /etc/passwd but root and nobody) filling
// MaxStateBytesOfOtherAccounts together, taken in turns within their own bounds as a start takes
// them, each account's downloads half COMPLETE at paths of its own and half waiting, all weighed
// with CLIAccountBounds' own functions; it prints what each account keeps, and whether the start
// set anything aside (qze_state.json.set-aside, the log's "Set aside").
//
// --set-aside=N (with --at-total-bound, taking only what the start costs) starts, in each round and
// for each build, the same state twice: once as it is, and once with a set-aside file beside it
// holding N waiting downloads of the accounts, in turns, each one heavier than any record of the
// state (its URL longer), written as a start writes it (one record, 0600, the service's own): a
// flood that an earlier start set aside and for which the state at its bounds has no room. The file
// comes without anything beside it, as an earlier version leaves it: a first start with it is
// taken on its own (its time and peak), and the start measured is the next one, with the file as
// that first start left it. It prints both measured starts' figures and, per round, the quotients
// of the start with the file by the one without (its time, its peak and its settled resident
// size), and what came back ("Took back"). --set-aside-room=N leaves the last N waiting downloads of
// the state out of it (and of the start without the file), so that their accounts have room for some
// of the file: the first start with it takes those back and reads the rest without keeping it.
//
//   CLIRecordScale_bench [--sizes=1000,5000,10000] [--window=S] [--no-watchdog] [--url-bytes=N]
//                        [--builds=NAME=DIR,NAME=DIR ("this" for this build)] [--start-only]
//                        [--at-total-bound [--other-accounts=NAME,NAME] [--past-bound]]
//                        [--origin-text-bytes=N] [--all-origin-texts] [--set-aside=N [--set-aside-room=N]]
//   (--past-bound: one record more of each account, to see that the start sets them aside)
//   (--no-watchdog: DisableAutoShutdown, to take the figures also of a size beyond the watchdog's
//   lines; the watchdog's warnings are counted all the same)
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CLIAccountBounds.h"
#include "CLIConfig.h"
#include "QBBenchSpread.h"
#include "QBJson.h"
#include "QBJsonLockingData.h"
#include "QBTestAsUser.h"
#include "QBTestCallingAs.h"
#include "QBTestHttpConnection.h"
#include "QBTestNginx.h"
#include "QBTestReachableDir.h"
#include "QBTestService.h"
#include "QBUrl.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kOwner = "daemon";
constexpr const char* kDesktopUser = "nobody";
// The bounds under which a start keeps every record of the sizes (all daemon's).
constexpr const char* kScaleKeepAllIni =
    "MaxDownloadsPerAccount=1000000\r\nMaxStateBytesPerAccount=1000000000000\r\n"
    "MaxStateBytesOfOtherAccounts=1000000000000\r\n";

double scaleMs(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// VmRSS or VmHWM of the process, MiB.
double scaleResidentMiB(pid_t pid, const char* field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return static_cast<double>(std::atoll(line.c_str() + std::strlen(field))) / 1024.0;
        }
    }
    return 0;
}

// The bytes of the Content-Type and the Content-Disposition each record keeps (--origin-text-bytes).
size_t g_originTextBytes = 0;
// Whether each record keeps every other text of an origin's that the base covers, at its bound
// (--all-origin-texts).
bool g_allOriginTexts = false;
// The texts an origin's answers may leave on a record, by member name.
const char* const kScaleOriginTexts[] = {
    "authToken",
    "extraFailureInfo",
    "integritySignature",
    "supportResourceKey",
    "integrityVersion",
    "integrityMasterVersion",
    "hash",
    "metadataHash",
    "lastModified",
    "invalidLastModified",
    "contentMd5",
    "cookieString",
};

// The record with another URL and path: its key members follow. The copies of the URL
// ("originurl", "localurl") only where the template keeps them (a build that keeps the URL once
// drops them at its load); the owner's name and user id when given; the origin's texts when
// asked for.
QBJsonObject* scaleClone(const QBJsonObject& record, const std::string& url, const std::string& path,
                         uint16_t apiPort, const std::string& owner = std::string(), uid_t ownerUid = 0) {
    auto* clone = static_cast<QBJsonObject*>(record.clone());
    if (g_originTextBytes > 0) {
        clone->set("contenttype", new QBJsonString("video/" + std::string(g_originTextBytes - 6, 't')));
        clone->set("contentDisposition",
                   new QBJsonString("attachment; filename=" + std::string(g_originTextBytes - 21, 'd')));
    }
    if (g_allOriginTexts) {
        for (const char* name : kScaleOriginTexts) {
            const size_t covered = CLIAccountBounds::originTextCovered(name);
            if (covered > 0) {
                clone->set(name, new QBJsonString(std::string(covered, 'o')));
            }
        }
    }
    clone->set("url", new QBJsonString(url));
    if (record.get("originurl") != nullptr) {
        clone->set("originurl", new QBJsonString(url));
    }
    if (record.get("localurl") != nullptr) {
        clone->set("localurl", new QBJsonString("http://127.0.0.1:" + std::to_string(apiPort) +
                                                "/api?function=serveFile&cid=0&url=" + QBUrlEncode(url)));
    }
    if (!owner.empty()) {
        clone->set("owner", new QBJsonString(owner));
        clone->set("ownerUid", new QBJsonNumber(static_cast<double>(ownerUid)));
    }
    if (path.empty()) {
        clone->erase("path");
    } else {
        clone->set("path", new QBJsonString(path));
    }
    return clone;
}

// The URL numbered n, padded by a query to bytes long (no padding for 0 or a shorter length).
std::string scaleUrl(const QBTestNginx& nginx, size_t n, size_t bytes) {
    std::string url = nginx.url("/r" + std::to_string(n) + ".bin");
    if (url.size() + 3 < bytes) {
        url += "?p=" + std::string(bytes - url.size() - 3, static_cast<char>('a' + n % 26));
    }
    return url;
}

// One record of the state a round writes: its URL, its file's path (empty: a waiting download) and
// its owner (empty: the template's, daemon).
struct ScaleRecord {
    std::string url;
    std::string path;
    std::string owner;
    uid_t uid = 0;
};

// An account of the state at the total bound: its folder, the file its records' files are links
// of, and what it keeps.
struct BoundAccount {
    std::string name;
    uid_t uid = 0;
    std::string folder;
    std::string file;
    size_t complete = 0;
    size_t waiting = 0;
    int64_t bytes = 0;
    bool full = false;  // left the turns: its next record would not be kept
};

// The weight the record counts for at a start, as the service weighs it (its string values, as
// the load keeps them: the state file's "originurl" equal to "url" is not kept).
int64_t scaleWeight(const QBJsonObject& templateRecord, const ScaleRecord& record, uint16_t apiPort) {
    const std::unique_ptr<QBJsonObject> clone(
        scaleClone(templateRecord, record.url, record.path, apiPort, record.owner, record.uid));
    clone->erase("originurl");
    return CLIAccountBounds::recordWeight(*clone);
}

// The records the bounds let callers keep, in sum, weighed by the templates as a load leaves them:
// the desktop user (accounts[0]) at its own bounds; the others, in turns, within their own bounds
// and MaxStateBytesOfOtherAccounts together, each leaving the turns at its first record that does
// not fit (as a start takes them). Each account's records alternate COMPLETE and waiting; the
// desktop user, once a COMPLETE one does not fit, still takes the waiting ones that do.
std::vector<ScaleRecord> scaleAtBound(QBJsonLockingData& configuration, std::vector<BoundAccount>& accounts,
                                      const QBJsonObject& complete, const QBJsonObject& waiting,
                                      const QBTestNginx& nginx, size_t urlBytes, uint16_t apiPort,
                                      bool pastBound) {
    std::vector<ScaleRecord> records;
    size_t number = 0;
    // The account's next record (the k-th it was offered), COMPLETE for even k.
    const auto offer = [&](BoundAccount& account, size_t k, int64_t& weighs) {
        ScaleRecord record;
        record.url = scaleUrl(nginx, number, urlBytes);
        if (k % 2 == 0) {
            record.path = account.folder + "/r" + std::to_string(number) + ".bin";
        }
        ++number;
        record.owner = account.name;
        record.uid = account.uid;
        weighs = scaleWeight(record.path.empty() ? waiting : complete, record, apiPort);
        return record;
    };
    const auto keep = [&](BoundAccount& account, ScaleRecord record, int64_t weighs) {
        (record.path.empty() ? account.waiting : account.complete) += 1;
        account.bytes = CLIAccountBounds::sum(account.bytes, weighs);
        records.push_back(std::move(record));
    };
    for (BoundAccount& account : accounts) {
        account.complete = account.waiting = 0;
        account.bytes = 0;
        account.full = false;
    }
    BoundAccount& desktop = accounts[0];
    const int64_t desktopDownloads = CLIAccountBounds::maxDownloads(configuration, true);
    const int64_t desktopBytes = CLIAccountBounds::maxStateBytes(configuration, true);
    int misses = 0;
    for (size_t k = 0; misses < 2 && static_cast<int64_t>(desktop.complete + desktop.waiting) < desktopDownloads; ++k) {
        int64_t weighs = 0;
        ScaleRecord record = offer(desktop, k, weighs);
        if (CLIAccountBounds::sum(desktop.bytes, weighs) <= desktopBytes) {
            keep(desktop, std::move(record), weighs);
            misses = 0;
        } else {
            ++misses;
        }
    }
    const int64_t ownDownloads = CLIAccountBounds::maxDownloads(configuration, false);
    const int64_t ownBytes = CLIAccountBounds::maxStateBytes(configuration, false);
    const int64_t together = CLIAccountBounds::maxStateBytesOfOthers(configuration);
    int64_t others = 0;
    for (bool anyTurn = true; anyTurn;) {
        anyTurn = false;
        for (size_t i = 1; i < accounts.size(); ++i) {
            BoundAccount& account = accounts[i];
            if (account.full) {
                continue;
            }
            int64_t weighs = 0;
            ScaleRecord record = offer(account, account.complete + account.waiting, weighs);
            if (static_cast<int64_t>(account.complete + account.waiting) < ownDownloads &&
                CLIAccountBounds::sum(account.bytes, weighs) <= ownBytes &&
                CLIAccountBounds::sum(others, weighs) <= together) {
                others = CLIAccountBounds::sum(others, weighs);
                keep(account, std::move(record), weighs);
                anyTurn = true;
            } else {
                account.full = true;
            }
        }
    }
    // With pastBound, one record more of each account, beyond what it may keep: the start must set
    // them aside.
    for (size_t i = 0; pastBound && i < accounts.size(); ++i) {
        int64_t weighs = 0;
        records.push_back(offer(accounts[i], accounts[i].complete + accounts[i].waiting, weighs));
    }
    return records;
}

// The file the account's records' files are links of.
const std::string& scaleFileOf(const std::vector<BoundAccount>& accounts, const std::string& name) {
    for (const BoundAccount& account : accounts) {
        if (account.name == name) {
            return account.file;
        }
    }
    return accounts.front().file;
}

// The downloads the start set aside: the sum of the log's "Set aside N downloads" and "Dropped N
// downloads" lines, at least 1 when the set-aside file beside the state file is there and not empty.
size_t scaleSetAside(qbtest::Service& service, bool fileWritten = false) {
    size_t downloads = 0;
    std::ifstream debugLog(service.machine().debugLog());
    std::string line;
    while (std::getline(debugLog, line)) {
        for (const char* said : {"Set aside ", "Dropped "}) {
            const size_t at = line.find(said);
            if (at != std::string::npos && line.find("beyond what the state may hold") != std::string::npos) {
                downloads += std::strtoull(line.c_str() + at + std::strlen(said), nullptr, 10);
            }
        }
    }
    struct stat file {};
    const std::string path = service.machine().stateFile() + ".set-aside";
    if (!fileWritten && ::stat(path.c_str(), &file) == 0 && file.st_size > 0) {
        downloads = std::max<size_t>(downloads, 1);
    }
    return downloads;
}

// The downloads the start took back from the set-aside file: the sum of the log's "Took back N
// downloads" lines.
size_t scaleTookBack(qbtest::Service& service) {
    size_t downloads = 0;
    std::ifstream debugLog(service.machine().debugLog());
    std::string line;
    while (std::getline(debugLog, line)) {
        const size_t at = line.find("Took back ");
        if (at != std::string::npos) {
            downloads += std::strtoull(line.c_str() + at + 10, nullptr, 10);
        }
    }
    return downloads;
}

// The set-aside file of the records: waiting downloads of the accounts in turns, numbered from
// first, their URLs of urlBytes, as one record of the file's journal.
std::string scaleSetAsideFile(const QBJsonObject& waiting, const std::vector<BoundAccount>& accounts,
                              const QBTestNginx& nginx, size_t records, size_t first, size_t urlBytes,
                              uint16_t apiPort) {
    auto files = std::make_unique<QBJsonObject>();
    for (size_t i = 0; i < records; ++i) {
        const BoundAccount& account = accounts[i % accounts.size()];
        const std::string url = scaleUrl(nginx, first + i, urlBytes);
        files->set("0:" + url, scaleClone(waiting, url, std::string(), apiPort, account.name, account.uid));
    }
    auto updates = std::make_unique<QBJsonObject>();
    updates->set("files", files.release());
    updates->set("downloadrequests", new QBJsonObject());
    QBJsonObject record;
    record.set("updates", updates.release());
    return "\n" + record.serialize(-1) + "\n";
}

struct Figures {
    std::vector<double> startPeakMiB, settledMiB;
    std::vector<double> firstStartMs, firstPeakMiB;  // --set-aside: the first start with the file
    std::vector<double> startMs, idleShare, idleMsPerSecond, forcedRunMs, pollMs, pollCpuMs, callMs,
        callCpuMs, residentMiB, peakMiB;
    size_t watchdogLines = 0;
    size_t ended = 0;
    size_t setAside = 0;  // rounds whose start set something aside
    size_t setAsideDownloads = 0;
    size_t refused = 0;   // downloadFile calls answered with a bound's refusal
    size_t tookBack = 0;  // downloads taken back from the set-aside file, all rounds
};

void scalePrint(const char* name, const std::vector<double>& values, const char* unit) {
    if (values.empty()) {
        return;
    }
    const QBBenchSpread spread = QBBenchSpreadOf(values);
    std::printf("  %-34s median %9.3f %s, range %.3f-%.3f (%zu rounds)\n", name, spread.median, unit,
                spread.min, spread.max, spread.count);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> sizes = {1000, 5000, 10000};
    int window = 61;
    bool watchdog = true;
    size_t urlBytes = 0;
    bool startOnly = false;
    bool atBound = false;
    bool pastBound = false;  // with --at-total-bound: one record more of each account
    size_t setAsideRecords = 0;  // --set-aside=N: each start also with a set-aside file of N
    size_t setAsideRoom = 0;     // --set-aside-room=N: the state leaves out N of its waiting downloads
    std::vector<std::string> otherNames;  // empty: every account but root and the desktop user
    // Name and folder of each build whose services run (empty folder: this build's).
    std::vector<std::pair<std::string, std::string>> builds = {{"this build", ""}};
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--sizes=", 0) == 0) {
            sizes.clear();
            std::istringstream each(argument.substr(8));
            std::string size;
            while (std::getline(each, size, ',')) {
                sizes.push_back(std::strtoull(size.c_str(), nullptr, 10));
            }
        } else if (argument == "--no-watchdog") {
            watchdog = false;
        } else if (argument.rfind("--window=", 0) == 0) {
            window = std::atoi(argument.c_str() + 9);
        } else if (argument.rfind("--url-bytes=", 0) == 0) {
            urlBytes = std::strtoull(argument.c_str() + 12, nullptr, 10);
        } else if (argument.rfind("--origin-text-bytes=", 0) == 0) {
            g_originTextBytes = std::max<size_t>(32, std::strtoull(argument.c_str() + 20, nullptr, 10));
        } else if (argument == "--all-origin-texts") {
            g_allOriginTexts = true;
        } else if (argument == "--start-only") {
            startOnly = true;
        } else if (argument == "--at-total-bound") {
            atBound = true;
        } else if (argument.rfind("--set-aside=", 0) == 0) {
            setAsideRecords = std::strtoull(argument.c_str() + 12, nullptr, 10);
        } else if (argument.rfind("--set-aside-room=", 0) == 0) {
            setAsideRoom = std::strtoull(argument.c_str() + 17, nullptr, 10);
        } else if (argument == "--past-bound") {
            pastBound = true;
        } else if (argument.rfind("--other-accounts=", 0) == 0) {
            std::istringstream each(argument.substr(17));
            std::string name;
            while (std::getline(each, name, ',')) {
                otherNames.push_back(name);
            }
        } else if (argument.rfind("--builds=", 0) == 0) {
            builds.clear();
            std::istringstream each(argument.substr(9));
            std::string build;
            while (std::getline(each, build, ',')) {
                const size_t equals = build.find('=');
                const std::string dir = equals == std::string::npos ? "this" : build.substr(equals + 1);
                builds.emplace_back(build.substr(0, equals), dir == "this" ? std::string() : dir);
            }
        }
    }
    const char* roundsText = std::getenv("QB_BENCH_ROUNDS");
    const int rounds = roundsText != nullptr && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 2;
    if (setAsideRecords > 0 && !atBound) {
        std::fprintf(stderr, "CLIRecordScale_bench: --set-aside needs --at-total-bound\n");
        return 1;
    }
    startOnly = startOnly || setAsideRecords > 0;
    // With --set-aside, each build's start without the file, then the one with it.
    const size_t variants = setAsideRecords > 0 ? 2 : 1;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "CLIRecordScale_bench: needs root (the records are the account %s's)\n", kOwner);
        return 1;
    }
    QBTestReachableDir origin(0755);
    QBTestReachableDir home(0755);
    const std::string folder = home.path() + "/own";
    if (!origin.ready() || !home.ready() || !qbtest::makeFolderFor(kOwner, folder, 0755)) {
        std::fprintf(stderr, "CLIRecordScale_bench: no folders\n");
        return 1;
    }
    std::ofstream(origin.path() + "/file.bin", std::ios::binary) << std::string(4096, 'x');
    // At the total bound: the desktop user first, then the others, each with a folder of its own
    // and a file of its own that its records' files are links of.
    QBJsonLockingData configuration;  // client.ini's defaults, as the measured services have them
    CLIConfig::setDefaults(configuration);
    // Each set-aside download heavier than any of the state: its URL longer, within what a call
    // may give.
    const size_t asideUrlBytes =
        std::min<size_t>(std::max<size_t>(urlBytes, 64) + 512,
                         static_cast<size_t>(CLIAccountBounds::maxUrlBytes(configuration)));
    std::vector<BoundAccount> accounts;
    if (atBound) {
        if (static_cast<int64_t>(urlBytes) > CLIAccountBounds::maxUrlBytes(configuration)) {
            std::fprintf(stderr, "CLIRecordScale_bench: no call may give a URL of %zu bytes (at most %lld)\n",
                         urlBytes, static_cast<long long>(CLIAccountBounds::maxUrlBytes(configuration)));
            return 1;
        }
        if (otherNames.empty()) {
            ::setpwent();
            for (const struct passwd* entry = ::getpwent(); entry != nullptr; entry = ::getpwent()) {
                if (entry->pw_uid != 0 && std::strcmp(entry->pw_name, kDesktopUser) != 0) {
                    otherNames.emplace_back(entry->pw_name);
                }
            }
            ::endpwent();
        }
        otherNames.insert(otherNames.begin(), kDesktopUser);
        for (const std::string& name : otherNames) {
            const struct passwd* entry = ::getpwnam(name.c_str());
            if (entry == nullptr || entry->pw_uid == 0) {
                std::fprintf(stderr, "CLIRecordScale_bench: no account %s (other than root)\n", name.c_str());
                return 1;
            }
            BoundAccount account;
            account.name = name;
            account.uid = entry->pw_uid;
            const gid_t gid = entry->pw_gid;
            account.folder = home.path() + "/of-" + name;
            account.file = account.folder + "/template.bin";
            if (!qbtest::makeFolderFor(name, account.folder, 0755)) {
                std::fprintf(stderr, "CLIRecordScale_bench: no folder for %s\n", name.c_str());
                return 1;
            }
            std::ofstream(account.file, std::ios::binary) << std::string(4096, 'x');
            if (::chown(account.file.c_str(), account.uid, gid) != 0) {
                std::fprintf(stderr, "CLIRecordScale_bench: cannot give %s its file\n", name.c_str());
                return 1;
            }
            accounts.push_back(std::move(account));
        }
        sizes = {0};  // one state, its size that of the bound
    }
    QBTestNginx nginx(origin.path());
    if (!nginx.started()) {
        std::fprintf(stderr, "CLIRecordScale_bench: nginx: %s\n", nginx.error().c_str());
        return 1;
    }

    // The records of a real download: a finished one at daemon's path, and one of the cache.
    std::unique_ptr<QBJsonObject> complete;
    std::unique_ptr<QBJsonObject> waiting;
    std::unique_ptr<QBJsonObject> loadedComplete;  // as a load leaves them (--at-total-bound)
    std::unique_ptr<QBJsonObject> loadedWaiting;
    const std::string templatePath = folder + "/template.bin";
    {
        qbtest::Service service;
        service.machine().setEnvironment("QB_DESKTOP_USER", "nobody");
        if (!service.start()) {
            std::fprintf(stderr, "CLIRecordScale_bench: no service%s\n", service.diagnostics().c_str());
            return 1;
        }
        const std::string url = nginx.url("/file.bin");
        const std::string cacheUrl = nginx.url("/never.bin");
        {
            const qbtest::CallingAs owner(service, kOwner);
            service.downloadFileProved(url, templatePath, kOwner);
            service.api("function=downloadFile&cid=0&wait&url=" + qbtest::Service::encode(cacheUrl));
        }
        const std::string status = service.waitForEnd(url, 60s)["status"];
        service.stop();
        complete = service.storedRecord(url);
        waiting = service.storedRecord(cacheUrl);
        if (status != "COMPLETE" || !complete || !waiting) {
            std::fprintf(stderr, "CLIRecordScale_bench: no template records (%s)\n", status.c_str());
            return 1;
        }
        waiting->set("status", new QBJsonString("WAITING"));
        // At the total bound, the records are weighed as a start weighs them: as its load leaves
        // them (a waiting download DISCONNECTED, what the load drops dropped), from the state a
        // start on these two records saves.
        if (atBound) {
            QBJsonObject files;
            files.set("0:" + url, complete->clone());
            files.set("0:" + cacheUrl, waiting->clone());
            service.machine().dir().write("install/qze_state.json",
                                          "{\"updates\":{\"files\":" + files.serialize(-1) + "}}\n");
            if (!service.start()) {
                std::fprintf(stderr, "CLIRecordScale_bench: no service%s\n", service.diagnostics().c_str());
                return 1;
            }
            service.stop();
            loadedComplete = service.storedRecord(url);
            loadedWaiting = service.storedRecord(cacheUrl);
            if (!loadedComplete || !loadedWaiting) {
                std::fprintf(stderr, "CLIRecordScale_bench: the template records were not loaded\n");
                return 1;
            }
        }
    }

    // By size and run: a build's, and with --set-aside its start without, then with the file.
    std::map<std::pair<size_t, size_t>, Figures> figures;
    for (int round = 0; round < rounds; ++round) {
        for (const size_t size : sizes) {
            for (size_t run = 0; run < builds.size() * variants; ++run) {
                const size_t build = run / variants;
                const bool withFile = run % variants == 1;
                Figures& out = figures[{size, run}];
                qbtest::Service::Options options;
                options.disableAutoShutdown = !watchdog;
                // Every record is daemon's: bounds that keep them all, so that what is measured is
                // what the records cost (at the total bound, the defaults).
                if (!atBound) {
                    options.extraIni = kScaleKeepAllIni;
                }
                options.build = builds[build].second;
                qbtest::Service service(options);
                service.machine().setEnvironment("QB_DESKTOP_USER", "nobody");
                std::vector<ScaleRecord> records;
                if (atBound) {
                    records = scaleAtBound(configuration, accounts, *loadedComplete, *loadedWaiting, nginx, urlBytes,
                                           service.machine().apiPort(), pastBound);
                    // The last waiting downloads left out: their accounts have room for some of
                    // the set-aside file.
                    for (size_t left = setAsideRoom, at = records.size(); left > 0 && at > 0; --at) {
                        if (records[at - 1].path.empty()) {
                            records.erase(records.begin() + static_cast<std::ptrdiff_t>(at - 1));
                            --left;
                        }
                    }
                } else {
                    for (size_t i = 0; i < size; ++i) {
                        ScaleRecord record;
                        record.url = scaleUrl(nginx, i, urlBytes);
                        if (i % 2 == 0) {
                            record.path = folder + "/r" + std::to_string(i) + ".bin";
                        }
                        records.push_back(std::move(record));
                    }
                }
                // The calls below are the desktop user's at the bound (its own COMPLETE downloads),
                // daemon's otherwise.
                const std::string caller = atBound ? kDesktopUser : kOwner;
                QBJsonObject files;
                std::vector<std::string> completeUrls;
                for (const ScaleRecord& record : records) {
                    if (!record.path.empty()) {
                        ::unlink(record.path.c_str());
                        const std::string& linked = atBound ? scaleFileOf(accounts, record.owner) : templatePath;
                        if (::link(linked.c_str(), record.path.c_str()) != 0) {
                            std::fprintf(stderr, "CLIRecordScale_bench: cannot link %s\n", record.path.c_str());
                            return 1;
                        }
                        if (!atBound || record.owner == caller) {
                            completeUrls.push_back(record.url);
                        }
                    }
                    files.set("0:" + record.url,
                              scaleClone(record.path.empty() ? *waiting : *complete, record.url, record.path,
                                         service.machine().apiPort(), record.owner, record.uid));
                }
                service.machine().dir().write("install/qze_state.json",
                                              "{\"updates\":{\"files\":" + files.serialize(-1) + "}}\n");
                if (withFile) {
                    const std::string aside = service.machine().stateFile() + ".set-aside";
                    service.machine().dir().write(
                        "install/qze_state.json.set-aside",
                        scaleSetAsideFile(*waiting, accounts, nginx, setAsideRecords, 1000000, asideUrlBytes,
                                          service.machine().apiPort()));
                    if (::chmod(aside.c_str(), 0600) != 0) {
                        std::fprintf(stderr, "CLIRecordScale_bench: cannot make %s 0600\n", aside.c_str());
                        return 1;
                    }
                }
                if (withFile) {
                    // The file comes without a summary, as an earlier version leaves it: a first start
                    // reads it; the start measured is the next, with the file as that one left it.
                    const Clock::time_point first = Clock::now();
                    if (!service.start(180s)) {
                        std::fprintf(stderr, "CLIRecordScale_bench: %zu records: no first start%s\n", size,
                                     service.diagnostics().c_str());
                        ++out.ended;
                        continue;
                    }
                    out.firstStartMs.push_back(scaleMs(Clock::now() - first));
                    out.firstPeakMiB.push_back(scaleResidentMiB(service.hostPid(), "VmHWM:"));
                    service.stop();
                }
                const Clock::time_point started = Clock::now();
                if (!service.start(180s)) {
                    std::fprintf(stderr, "CLIRecordScale_bench: %zu records: no start%s\n", size,
                                 service.diagnostics().c_str());
                    ++out.ended;
                    continue;
                }
                out.startMs.push_back(scaleMs(Clock::now() - started));
                out.tookBack += scaleTookBack(service);
                if (const size_t aside = scaleSetAside(service, withFile); aside > 0) {
                    ++out.setAside;
                    out.setAsideDownloads += aside;
                    std::fprintf(stderr, "CLIRecordScale_bench: %zu records: the start set some aside\n",
                                 records.size());
                }
                const pid_t host = service.hostPid();
                out.startPeakMiB.push_back(scaleResidentMiB(host, "VmHWM:"));
                std::this_thread::sleep_for(5s);
                out.settledMiB.push_back(scaleResidentMiB(host, "VmRSS:"));
                if (startOnly) {
                    if (service.api("function=ping").find("pong") == std::string::npos) {
                        ++out.ended;
                        std::fprintf(stderr, "CLIRecordScale_bench: %zu records, %s: the service ended%s\n",
                                     size, builds[build].first.c_str(), service.diagnostics().c_str());
                    }
                    service.stop();
                    continue;
                }

                const double idleStart = service.hostCpuSeconds();
                std::this_thread::sleep_for(std::chrono::seconds(window));
                const double idle = service.hostCpuSeconds() - idleStart;
                out.idleShare.push_back(100.0 * idle / window);
                out.idleMsPerSecond.push_back(1000.0 * idle / window);

                Clock::time_point before = Clock::now();
                service.api("function=runPeriodicTasks", 120000);
                out.forcedRunMs.push_back(scaleMs(Clock::now() - before));

                std::vector<double> polls;
                std::unique_ptr<qbtest::HttpConnection> kept = service.keptConnection();
                double cpuBefore = service.hostCpuSeconds();
                const std::string polled = "function=getFileAttributes&cid=0&complete=1&url=" +
                                           qbtest::Service::encode(completeUrls[completeUrls.size() / 2]);
                for (int i = 0; kept && i < 200; ++i) {
                    before = Clock::now();
                    service.apiOn(*kept, polled);
                    polls.push_back(scaleMs(Clock::now() - before));
                }
                out.pollCpuMs.push_back(1000.0 * (service.hostCpuSeconds() - cpuBefore) / 200);
                out.pollMs.push_back(QBBenchMedian(polls));

                std::vector<double> calls;
                {
                    const qbtest::CallingAs owner(service, caller);
                    std::unique_ptr<qbtest::HttpConnection> own = service.keptConnection();
                    cpuBefore = service.hostCpuSeconds();
                    for (int i = 0; own && i < 50; ++i) {
                        before = Clock::now();
                        const std::string answer =
                            service.downloadFileOn(*own, completeUrls[(i * 37) % completeUrls.size()]);
                        calls.push_back(scaleMs(Clock::now() - before));
                        if (answer.find("Too m") != std::string::npos) {
                            ++out.refused;
                        }
                    }
                    out.callCpuMs.push_back(1000.0 * (service.hostCpuSeconds() - cpuBefore) / 50);
                }
                out.callMs.push_back(QBBenchMedian(calls));
                out.residentMiB.push_back(scaleResidentMiB(host, "VmRSS:"));
                out.peakMiB.push_back(scaleResidentMiB(host, "VmHWM:"));
                const std::string log = service.log();
                for (const char* line : {"CPU use is", "emory use is"}) {
                    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
                        ++out.watchdogLines;
                    }
                }
                if (service.api("function=ping").find("pong") == std::string::npos) {
                    ++out.ended;
                }
                service.stop();
            }
        }
    }
    size_t boundRecords = 0;
    size_t boundComplete = 0;
    if (atBound) {
        int64_t others = 0;
        std::printf("At the total bound (MaxDownloadsOfDesktopUser %lld, MaxStateBytesOfDesktopUser %lld, "
                    "MaxDownloadsPerAccount %lld, MaxStateBytesPerAccount %lld, MaxStateBytesOfOtherAccounts %lld), "
                    "URLs of %zu bytes, records kept per account:\n",
                    static_cast<long long>(CLIAccountBounds::maxDownloads(configuration, true)),
                    static_cast<long long>(CLIAccountBounds::maxStateBytes(configuration, true)),
                    static_cast<long long>(CLIAccountBounds::maxDownloads(configuration, false)),
                    static_cast<long long>(CLIAccountBounds::maxStateBytes(configuration, false)),
                    static_cast<long long>(CLIAccountBounds::maxStateBytesOfOthers(configuration)),
                    scaleUrl(nginx, 0, urlBytes).size());
        for (size_t i = 0; i < accounts.size(); ++i) {
            const BoundAccount& account = accounts[i];
            std::printf("  %-18s %5zu records (%zu COMPLETE, %zu waiting), weighing %lld bytes\n",
                        (account.name + (i == 0 ? " (desktop)" : "")).c_str(), account.complete + account.waiting,
                        account.complete, account.waiting, static_cast<long long>(account.bytes));
            boundRecords += account.complete + account.waiting;
            boundComplete += account.complete;
            others = i == 0 ? 0 : CLIAccountBounds::sum(others, account.bytes);
        }
        std::printf("  the other accounts together: %zu records, weighing %lld bytes; in all %zu records\n",
                    boundRecords - accounts[0].complete - accounts[0].waiting, static_cast<long long>(others),
                    boundRecords);
        if (pastBound) {
            std::printf("  (--past-bound: written with one record more of each account, %zu in all, which the start "
                        "must set aside)\n", accounts.size());
        }
    }
    for (const size_t size : sizes) {
        for (size_t run = 0; run < builds.size() * variants; ++run) {
            const size_t build = run / variants;
            const bool withFile = run % variants == 1;
            const Figures& out = figures[{size, run}];
            std::string name = builds[build].first;
            if (variants > 1) {
                name += withFile ? ", with a set-aside file of " + std::to_string(setAsideRecords) + " downloads"
                                 : ", without a set-aside file";
            }
            const size_t records = atBound ? boundRecords : size;
            const size_t finished = atBound ? boundComplete : (size + 1) / 2;
            std::printf(
                "%zu records%s (%zu COMPLETE, %zu waiting), URLs of %zu bytes, origin texts of %zu "
                "bytes%s, %s:\n",
                records, atBound ? " at the total bound" : "", finished, records - finished,
                scaleUrl(nginx, 0, urlBytes).size(), g_originTextBytes,
                g_allOriginTexts ? " and every other one the base covers at its bound" : "",
                name.c_str());
            scalePrint("first start with the file", out.firstStartMs, "ms");
            scalePrint("its peak resident size", out.firstPeakMiB, "MiB");
            scalePrint("start until the API answers", out.startMs, "ms");
            scalePrint("peak resident size at start", out.startPeakMiB, "MiB");
            scalePrint("resident size, settled (5 s)", out.settledMiB, "MiB");
            scalePrint("idle CPU, share of one core", out.idleShare, "%");
            scalePrint("idle CPU per second (per pass)", out.idleMsPerSecond, "ms");
            scalePrint("forced housekeeping run", out.forcedRunMs, "ms");
            scalePrint("poll, latency", out.pollMs, "ms");
            scalePrint("poll, service CPU", out.pollCpuMs, "ms");
            scalePrint("downloadFile call, latency", out.callMs, "ms");
            scalePrint("downloadFile call, service CPU", out.callCpuMs, "ms");
            scalePrint("resident size at the end", out.residentMiB, "MiB");
            scalePrint("peak resident size", out.peakMiB, "MiB");
            std::printf("  watchdog lines: %zu; rounds in which the service did not start or ended: %zu\n",
                        out.watchdogLines, out.ended);
            std::printf("  rounds whose start set records aside (qze_state.json.set-aside, the log): %zu%s; "
                        "downloadFile calls refused by a bound: %zu\n",
                        out.setAside, out.setAside == 0 ? " (the set-aside file absent or empty each round)" : "",
                        out.refused);
            if (out.setAside > 0) {
                std::printf("  downloads set aside, all rounds: %zu\n", out.setAsideDownloads);
            }
            if (withFile) {
                const Figures& without = figures[{size, run - 1}];
                std::printf("  downloads taken back from the set-aside file, all rounds: %zu\n", out.tookBack);
                std::printf("  with the file against without, per round:\n");
                scalePrint("start until the API answers", QBBenchRoundRatios(out.startMs, without.startMs), "x");
                scalePrint("peak resident size at start", QBBenchRoundRatios(out.startPeakMiB, without.startPeakMiB),
                           "x");
                scalePrint("resident size, settled (5 s)", QBBenchRoundRatios(out.settledMiB, without.settledMiB),
                           "x");
            }
        }
    }
    return 0;
}
