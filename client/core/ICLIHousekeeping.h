// What the download engine and the local API ask of the housekeeping thread: to delete a record's
// download later (or to forget that wish), and to pause it when its autoPause time has come. The
// housekeeping thread (CLIBrain) implements it; the callers borrow it and may hold none (null).
//
// Threads: any thread. The implementation takes only the lock of its auto-pause table or of its
// deletion list; callers hold no record lock then.
#pragma once

#include <memory>

class CLIFileAttributes;

class ICLIHousekeeping {
public:
    using FileRecord = std::shared_ptr<CLIFileAttributes>;

    virtual ~ICLIHousekeeping() = default;

    // flag set: cancels the record's auto-pause and marks it for deletion; flag clear: takes the
    // mark away. A null record does nothing.
    virtual void markFileForDeletion(const FileRecord& record, bool flag) = 0;
    // When the record's autoPause (seconds) is above 0: its pause time = now + autoPause; without
    // one, when a player's serve asked for its pause ("serveAutoPause"): now + one second.
    virtual void scheduleAutoPause(const FileRecord& record) = 0;
};
