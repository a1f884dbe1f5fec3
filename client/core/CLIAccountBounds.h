// The bounds on what one local account other than root may make the service hold, from client.ini:
// downloads it owns (MaxDownloadsPerAccount; the desktop user, whose pages make the most,
// MaxDownloadsOfDesktopUser), challenges pending for it across downloads
// (MaxPendingChallengesPerAccount) and its downloads running at once
// (MaxRunningDownloadsPerAccount). The local API refuses a call that would take the calling account
// beyond the first two, at once and changing nothing, with the answer TOO_MANY_DOWNLOADS and the
// bound; the engine lets an account's downloads beyond the third wait their turn (WAITING). Root's
// calls and root's downloads are never bounded (root could make the service do anything); callers
// and owners whose user id has no account entry count together, as one account
// (CLICaller::WITHOUT_ENTRY). A setting below 1 reads as 1.
//
// No state: every function reads the configuration and the figures it is given. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class CLIAccountLoad;
class QBJsonLockingData;

class CLIAccountBounds {
public:
    // What every refusal begins with; the rest names the bound: "... (at most 1000)." for the
    // downloads, "... waiting for their challenge (at most 200)." for the challenges.
    static constexpr const char* TOO_MANY_DOWNLOADS = "Too many downloads for this account";

    // Whether the account's load is bounded: every account but root's.
    static bool bounds(uid_t uid) { return uid != 0; }

    static int64_t maxDownloads(QBJsonLockingData& configuration, bool desktopUser);
    static int64_t maxPendingChallenges(QBJsonLockingData& configuration);
    static int64_t maxRunning(QBJsonLockingData& configuration);

    // The answer to a call of the account (the desktop user's or another's) that would give it one
    // more download (addsDownload) and/or one more pending challenge (addsChallenge), when that
    // takes it beyond a bound; "" when it stays within (and always for root).
    static std::string refusal(QBJsonLockingData& configuration, const CLIAccountLoad& load, uid_t uid,
                               bool desktopUser, bool addsDownload, bool addsChallenge);
};
