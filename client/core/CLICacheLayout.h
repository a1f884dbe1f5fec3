// Which folders of the cache folder are the service's own. The cache folder is a setting
// (global_cachefolderpath, or an earlier product's download folder imported at the first start):
// it may be a user's own folder, or one every account may write, and then nothing in it is the
// service's to change or delete. It is the service's own when the service's user owns it and it
// has no sticky bit. In it the service makes only the folders of its layout, known by their
// place and name: a simple-mode download's "<cid>/" (the customer's number), a block-mode
// download's "<a>/" and "<a>/<b>/" (one character each) and "known_good/" (the copies kept for
// comparison); any other folder there (a user's project copied in, say) is not the service's,
// nor is anything below it. A folder of the layout holds only the service's files as long as it
// is the service's user's and no other account may write it.
//
// The rule the start's take-back of the cache (CLICacheTakeBack) and the housekeeping's cache
// purge (CLIBrain) share. Stateless: any thread.
#pragma once

#include <string>

#include <sys/stat.h>

class CLICacheLayout {
public:
    // Whether the cache folder with this status is the service's own: its user's, without the
    // sticky bit of a folder shared by all (like /tmp).
    static bool isOwnCacheFolder(const struct stat& status);
    // Whether the folder at that path below the cache folder ("7", "a/4", "known_good"; no
    // leading or doubled "/") is one of the layout's, which only the service makes.
    static bool isLayoutFolder(const std::string& below);
    // Whether another account than the service's owns what has this status, or may write it
    // (its group or every account).
    static bool isExposed(const struct stat& status);

    // The folder of a simple-mode download's copy kept for comparison (CLIBadSourceFinder).
    static constexpr const char* KNOWN_GOOD = "known_good";
};
