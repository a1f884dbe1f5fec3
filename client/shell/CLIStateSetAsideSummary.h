// The summary beside the set-aside file (CLIStateSetAside): "qze_state.json.set-aside-summary",
// which spares a start with no room for anything set aside the reading of that file. Per owner
// ("account <uid>", "without entry", "no owner"), how many downloads and URL sets the file holds
// and the weight of the lightest of each (the least it could come back with) and the fewest URLs of
// a URL set; the data files its downloads name (kept from the purge as the file's own records'
// are); and which file it describes: that file's size, inode and time of change, with the weights
// of a record with no texts and with 1 KiB of them, so that a summary of another file (a stop
// between the file's write and its summary's, an earlier version's append) or of records weighed
// otherwise is not taken.
//
// The summary is the service's own file as the set-aside file is: it is read only when it and the
// file it describes are reached without a link, regular files of the service's with one name
// (CLIStateSetAsideFile::open), and written as a new file beside it, 0600 from its first byte,
// renamed over the old one; without a set-aside file there is no summary. Its stored form is one
// JSON object {"file": {...}, "owners": {name: {"downloads", "lightestDownload", "urlSets",
// "lightestUrlSet", "fewestEntries"}}, "paths": [...]}, a lightest weight of none as null; a start
// of an earlier version and of this one read each other's.
//
// No instance: CLIStateSetAside reads and writes it on the thread that loads, before any other
// thread starts. Messages go to QB_PERSISTENT_DATA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "CLIAccountKey.h"

class CLIStateSetAsideSummary {
public:
    // A lightest weight, or fewest URLs, when the owner has none of them.
    static constexpr int64_t NONE = INT64_MAX;

    // What the set-aside file holds of one owner: how many, and the lightest.
    struct Aside {
        size_t downloads = 0;
        int64_t lightestDownload = NONE;
        size_t urlSets = 0;
        int64_t lightestUrlSet = NONE;
        int64_t fewestEntries = NONE;  // a URL set's URLs
        // One more download (urlSet false) or URL set (of that many URLs) of that weight.
        void add(bool urlSet, int64_t bytes, size_t entries);
        void add(const Aside& other);
    };
    // By owner.
    using Owners = std::map<CLIAccountKey, Aside>;
    // What a summary says: per owner, and the data files of the downloads.
    struct Read {
        Owners owners;
        std::set<std::string> paths;
    };

    // The summary at summaryPath when it describes the set-aside file at asidePath as it stands
    // (weighed as this version weighs); null when there is none, it cannot be read, or it describes
    // another file. A temporary file a write that a stop cut short left beside it goes.
    static std::unique_ptr<Read> read(const std::string& summaryPath, const std::string& asidePath);
    // Writes the summary of the set-aside file at asidePath as it stands now, with those owners and
    // paths; removes it when there is no such file, so that none describes another one. A summary
    // that could not be written is logged: the next start reads the file.
    static void write(const std::string& summaryPath, const std::string& asidePath, const Owners& owners,
                      const std::set<std::string>& paths);
};
