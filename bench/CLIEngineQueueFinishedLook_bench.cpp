// The look at a finished download's data file that every poll of its attributes makes
// (getFileAttributes with complete=1 and the serve's look go through it): whether a COMPLETE
// record's file still is the download's own, of its length, at its path. Three such looks, against
// a plain stat of the same path, the least any look at a file costs: the cache's file (the
// service's own look), the desktop user's file at its own path polled by that user (a call's
// look, made as the calling account), and the same file looked at by the engine (its owner's look,
// made without a call). Each record is pinned to its file (its "dataFileId"). Rounds alternate the
// looks, the order turning every round; prints each one's time per look (median and spread over
// the rounds) and the median and spread of the per-round ratio of each look's time to the stat's.
// Needs root and the account nobody for the user's looks (else only the cache's is timed).
//
//   CLIEngineQueueFinishedLook_bench [--rounds=N] [--looks=N]   (defaults 9 and 200000)
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CLICaller.h"
#include "CLIConfig.h"
#include "CLIDataFile.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "PlatformFileId.h"
#include "QBBenchSpread.h"
#include "QBBenchTempDir.h"
#include "QBFileAttributes.h"
#include "QBFileState.h"
#include "QBJsonLockingData.h"
#include "QBLogChannelConfig.h"

namespace {

int intArgument(int argc, char** argv, const char* prefix, int fallback) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix, std::strlen(prefix)) == 0) {
            return std::atoi(argv[i] + std::strlen(prefix));
        }
    }
    return fallback;
}

// Nanoseconds per call of the look over that many calls.
double nanosecondsPerLook(int looks, const std::function<bool()>& look) {
    int seen = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < looks; ++i) {
        seen += look() ? 1 : 0;
    }
    const auto end = std::chrono::steady_clock::now();
    if (seen != 0 && seen != looks) {
        std::printf("the look changed its answer while it was timed\n");
    }
    return std::chrono::duration<double, std::nano>(end - start).count() / looks;
}

// A finished download of 1 MiB at the path, pinned to its file, in the collection under the URL.
std::shared_ptr<CLIFileAttributes> finishedRecord(CLIFileCollection& files, const std::string& url,
                                                  const std::string& path, const std::string& owner) {
    files.addFile(url, 0, 0, false, false, "", 0);
    auto record = files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
    record->setString(QBFileAttributes::STATUS, QBFileState::S_COMPLETE.toString());
    record->setString(QBFileAttributes::PATH, path);
    record->setInt64(QBFileAttributes::SIZE, 1 << 20);
    record->setBool(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, true);
    if (!owner.empty()) {
        record->setString(QBFileAttributes::OWNER, owner);
    }
    PlatformFileId file;
    if (PlatformFileId::ofEntry(AT_FDCWD, path.c_str(), file) == 0) {
        CLIDataFile::pin(*record, file);
    }
    return record;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = intArgument(argc, argv, "--rounds=", 9);
    const int looks = intArgument(argc, argv, "--looks=", 200000);
    QBBenchTempDir folder;
    QBLog::channelConfig().setFilterFromString("*,ERROR+");
    QBJsonLockingData configuration;
    CLIConfig::setDefaults(configuration);
    CLIGlobalData globalData(configuration);
    globalData.setString(CLIGlobalData::CACHE_PATH, folder.path() + "/cache");
    CLISharedData sharedData(folder.path(), "data.dat", configuration);
    CLIFileCollection files(configuration, sharedData, globalData);

    const std::string cachePath = folder.path() + "/cache/0/finished.bin";
    std::filesystem::create_directories(folder.path() + "/cache/0");
    std::ofstream(cachePath, std::ios::binary) << std::string(1 << 20, 'f');
    auto cached = finishedRecord(files, "http://cdn.test/finished.bin", cachePath, "");

    // The desktop user's download folder, below a folder every account may search.
    const struct passwd* nobody = ::getpwnam("nobody");
    const bool users = ::geteuid() == 0 && nobody != nullptr;
    const std::string userPath = folder.path() + "/user/Downloads/finished.bin";
    std::shared_ptr<CLIFileAttributes> usersRecord;
    if (users) {
        ::chmod(folder.path().c_str(), 0755);
        std::filesystem::create_directories(folder.path() + "/user/Downloads");
        ::chown((folder.path() + "/user").c_str(), nobody->pw_uid, nobody->pw_gid);
        ::chown((folder.path() + "/user/Downloads").c_str(), nobody->pw_uid, nobody->pw_gid);
        std::ofstream(userPath, std::ios::binary) << std::string(1 << 20, 'u');
        ::chown(userPath.c_str(), nobody->pw_uid, nobody->pw_gid);
        usersRecord = finishedRecord(files, "http://cdn.test/users.bin", userPath, "nobody");
    } else {
        std::printf("not root, or no account nobody: the user's looks are not timed\n");
    }
    const CLICaller caller = users ? CLICaller::ofUser(nobody->pw_uid) : CLICaller();

    struct Look {
        const char* name;
        std::function<bool()> look;
    };
    std::vector<Look> timed = {
        {"the cache's file", [&] { return CLIEngineQueue::isCompleteOverOtherBytes(*cached); }},
        {"plain stat",
         [&] {
             struct stat status {};
             return ::stat(cachePath.c_str(), &status) == 0;
         }},
    };
    if (users) {
        timed.push_back({"the user's file, polled by the user", [&] {
                             const CLICaller::Scope poll(caller);
                             return CLIEngineQueue::isCompleteOverOtherBytes(*usersRecord);
                         }});
        timed.push_back({"the user's file, the engine's look",
                         [&] { return CLIEngineQueue::isCompleteOverOtherBytes(*usersRecord); }});
    }
    for (const Look& look : timed) {
        if (look.name != std::string("plain stat") && look.look()) {
            std::printf("%s counts as holding other bytes\n", look.name);
            return 1;
        }
        nanosecondsPerLook(looks / 10, look.look);  // warm-up
    }
    const size_t statAt = 1;
    std::vector<std::vector<double>> ns(timed.size());
    std::vector<std::vector<double>> ratios(timed.size());
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> now(timed.size());
        for (size_t i = 0; i < timed.size(); ++i) {
            const size_t which = (i + static_cast<size_t>(round)) % timed.size();
            now[which] = nanosecondsPerLook(looks, timed[which].look);
        }
        for (size_t i = 0; i < timed.size(); ++i) {
            ns[i].push_back(now[i]);
            ratios[i].push_back(now[i] / now[statAt]);
        }
    }
    std::printf("%d rounds of %d looks each\n", rounds, looks);
    for (size_t i = 0; i < timed.size(); ++i) {
        const QBBenchSpread time = QBBenchSpreadOf(ns[i]);
        const QBBenchSpread ratio = QBBenchSpreadOf(ratios[i]);
        std::printf("%-38s %6.0f ns (%.0f-%.0f), / plain stat %.3f (%.3f-%.3f)\n", timed[i].name, time.median,
                    time.min, time.max, ratio.median, ratio.min, ratio.max);
    }
    return 0;
}
