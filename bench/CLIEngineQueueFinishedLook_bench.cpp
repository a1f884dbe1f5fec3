// The look at a finished download's data file that every poll of its attributes makes
// (getFileAttributes with complete=1 and the serve's look go through it): whether a COMPLETE
// record's file still is the download's own, of its length, at its path. Against a plain stat of
// the same path, the least any look at a file costs. The record is pinned to its file (its
// "dataFileId") and lies in a cache folder of the benchmark's own. Rounds alternate the two, the
// order turning every round; prints each one's time per look (median and spread over the rounds)
// and the median and spread of the per-round ratio of the finished look's time to the stat's.
//
//   CLIEngineQueueFinishedLook_bench [--rounds=N] [--looks=N]   (defaults 9 and 200000)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIEngineQueue.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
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

    const std::string path = folder.path() + "/cache/0/finished.bin";
    std::filesystem::create_directories(folder.path() + "/cache/0");
    std::ofstream(path, std::ios::binary) << std::string(1 << 20, 'f');
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        std::printf("no data file at %s\n", path.c_str());
        return 1;
    }
    const std::string url = "http://cdn.test/finished.bin";
    files.addFile(url, 0, 0, false, false, "", 0);
    auto record = files.getFileAttributes(QBFileAttributes::makeFileKey(0, url));
    record->setString(QBFileAttributes::STATUS, QBFileState::S_COMPLETE.toString());
    record->setString(QBFileAttributes::PATH, path);
    record->setInt64(QBFileAttributes::SIZE, 1 << 20);
    record->setBool(QBFileAttributes::SIMPLE_DOWNLOAD_MECHANISM, true);
    // Its identity as the record keeps it (set by name: a build without identities ignores it).
    record->getData().setString(
        "dataFileId",
        std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino) + ":" + std::to_string(file.st_uid));

    const std::function<bool()> finishedLook = [&] {
        return CLIEngineQueue::isCompleteOverOtherBytes(*record);
    };
    const std::function<bool()> plainStat = [&] {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0;
    };
    if (finishedLook()) {
        std::printf("the finished file counts as holding other bytes\n");
        return 1;
    }
    nanosecondsPerLook(looks / 10, finishedLook);  // warm-up
    nanosecondsPerLook(looks / 10, plainStat);
    std::vector<double> lookNs;
    std::vector<double> statNs;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        double look = 0;
        double plain = 0;
        if (round % 2 == 0) {
            look = nanosecondsPerLook(looks, finishedLook);
            plain = nanosecondsPerLook(looks, plainStat);
        } else {
            plain = nanosecondsPerLook(looks, plainStat);
            look = nanosecondsPerLook(looks, finishedLook);
        }
        lookNs.push_back(look);
        statNs.push_back(plain);
        ratios.push_back(look / plain);
    }
    const QBBenchSpread look = QBBenchSpreadOf(lookNs);
    const QBBenchSpread plain = QBBenchSpreadOf(statNs);
    const QBBenchSpread ratio = QBBenchSpreadOf(ratios);
    std::printf("%d rounds of %d looks each\n", rounds, looks);
    std::printf("finished look: %.0f ns (%.0f-%.0f)\n", look.median, look.min, look.max);
    std::printf("plain stat:    %.0f ns (%.0f-%.0f)\n", plain.median, plain.min, plain.max);
    std::printf("finished look / plain stat: %.3f (%.3f-%.3f)\n", ratio.median, ratio.min, ratio.max);
    return 0;
}
