#include "CLIAccountBounds.h"

#include <algorithm>

#include "CLIAccountLoad.h"
#include "CLIConfig.h"

int64_t CLIAccountBounds::maxDownloads(QBJsonLockingData& configuration, bool desktopUser) {
    return std::max<int64_t>(
        1, (desktopUser ? CLIConfig::MaxDownloadsOfDesktopUser : CLIConfig::MaxDownloadsPerAccount)
               .calc64(configuration));
}

int64_t CLIAccountBounds::maxPendingChallenges(QBJsonLockingData& configuration) {
    return std::max<int64_t>(1, CLIConfig::MaxPendingChallengesPerAccount.calc64(configuration));
}

int64_t CLIAccountBounds::maxRunning(QBJsonLockingData& configuration) {
    return std::max<int64_t>(1, CLIConfig::MaxRunningDownloadsPerAccount.calc64(configuration));
}

std::string CLIAccountBounds::refusal(QBJsonLockingData& configuration, const CLIAccountLoad& load, uid_t uid,
                                      bool desktopUser, bool addsDownload, bool addsChallenge) {
    if (!bounds(uid) || (!addsDownload && !addsChallenge)) {
        return std::string();
    }
    const CLIAccountLoad::Held held = load.of(uid);
    const int64_t downloads = maxDownloads(configuration, desktopUser);
    if (addsDownload && static_cast<int64_t>(held.downloads) >= downloads) {
        return std::string(TOO_MANY_DOWNLOADS) + " (at most " + std::to_string(downloads) + ").";
    }
    const int64_t challenges = maxPendingChallenges(configuration);
    if (addsChallenge && static_cast<int64_t>(held.pendingChecks) >= challenges) {
        return std::string(TOO_MANY_DOWNLOADS) + " waiting for their challenge (at most " +
               std::to_string(challenges) + ").";
    }
    return std::string();
}
