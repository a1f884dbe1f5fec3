// The download engine's queue as the other threads (and the engine itself) see it: the requests
// they post for it (start, pause, fetch a finished download again, the withdrawal of a record
// from the control plane) and the questions about the records that need no engine (is anything
// downloading, is anything shareable). The requests go as messages to the engine's queue
// ("DOWNLOAD", "PAUSE", "REFETCH") or to the online manager's queue ("REMOVEFILE"), which hands
// them on; the engine drains them on its thread. No instance; it lives below the engine so that
// every floor can call it.
//
// Threads: any thread. The functions touch only the record (under its own lock where it says so),
// the configuration, the client-wide data and the shared queues (and, for the check of a finished
// download's file, that file's status), and wake nobody (the poster signals the engine). Messages
// go to the channel CLI_DOWNLOAD_MANAGER.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

class CLIFileAttributes;
class CLIFileCollection;
class CLIGlobalData;
class CLISharedData;
class PlatformFileId;
class QBData;
class QBJsonLockingData;

class CLIEngineQueue {
public:
    // The hash block size a record without one counts with.
    static constexpr int64_t DEFAULT_HASH_BLOCK_SIZE = 262144;
    // The engine's command that takes a finished download over other bytes back to a fresh start.
    static constexpr const char* REFETCH_COMMAND = "REFETCH";
    // The header of a "DOWNLOAD" that is the engine's own start again (restartDownload).
    static constexpr const char* RESTART_HEADER = "Restart";

    // A local API call that asks for the start: the account whose turn the start takes
    // (CLICaller::boundedAs; 0, root's, takes none) and whether the call is a player's serve, which
    // reads the download now (CLIDownloadTurns). The message carries them as "TurnOf" and "Play".
    struct Call {
        uid_t turnOf = 0;
        bool play = false;
    };

    // Asks the engine to start or restart the record's download ("DOWNLOAD" on its queue) when
    // the client is online or the record may download offline; otherwise moves the record to
    // DISCONNECTED. A record COMPLETE over other bytes goes to the engine as a refetch that
    // starts the download once reset (requestRefetch), whatever the connection: only the engine
    // changes it. A null record is warned about. Without a call, the start is the engine's own
    // (a resume, a restart after a wait): it takes the turn the download last had.
    static void downloadFile(CLIGlobalData& globalData, CLISharedData& sharedData,
                             QBJsonLockingData& configuration, CLIFileAttributes* record,
                             const std::optional<Call>& call = std::nullopt);
    // The engine's own start of a download that ended WAITING to start again at once ("DOWNLOAD"
    // marked "Restart"), under the same rule as downloadFile. Such a start comes behind whatever
    // was queued before it: a download paused meanwhile stays paused (the engine drops the
    // restart of a record that is no longer waiting to start).
    static void restartDownload(CLIGlobalData& globalData, CLISharedData& sharedData,
                                QBJsonLockingData& configuration, CLIFileAttributes* record);
    // Asks the engine to pause the record's download ("PAUSE" with the reason's text) under the
    // same rule; otherwise moves the record to PAUSED and, when the state guard took that, stores
    // the reason. A null record is warned about.
    static void pauseFile(const std::string& reason, CLIGlobalData& globalData, CLISharedData& sharedData,
                          QBJsonLockingData& configuration, CLIFileAttributes* record);
    // Asks the engine, through the online manager's queue, to withdraw the record.
    static void sendRemoveFileMessage(CLIFileAttributes& record, CLIGlobalData& globalData,
                                      CLISharedData& sharedData);

    // Whether any record of the collection is downloading, or may be offered to other clients.
    static bool hasDownloadingFiles(CLIFileCollection& collection);
    static bool hasShareableFiles(CLIFileCollection& collection, CLIGlobalData& globalData);

    // DOWNLOADING, DISCONNECTED, MOVING or WAITING; a null record is warned about and false.
    static bool isFileDownloading(const CLIFileAttributes* record);
    // Whether the record is COMPLETE while its data file no longer holds the download: what lies
    // at its path (looked at without following a link, through its folder, as the account the
    // look is for: the caller of a call, else the owner; CLIDataFile::lookAt) is no regular file
    // of the record's size (or, checked block by block, of that size with its block map still
    // behind), because other bytes were written over it (e.g. a token of the delete check that was
    // never used), or is not the file the download made (CLIDataFile's identity), whatever its
    // size; or it waits for its path to be proved again (the user's edit); or a serve found a hole
    // cut into it ("cutFound", CLICacheRequest). False for a record
    // without a path or size, when nothing is at the path (a vanished file is re-created on the
    // caller's request instead), and when that account may not reach it: a look never tells what
    // lies where the account may not look. A pin kept by an earlier version is completed by the
    // look that matches it (CLIDataFile::completePin).
    static bool isCompleteOverOtherBytes(CLIFileAttributes& record);
    // The same from the identity (PlatformFileId::ofDescriptor) of a descriptor open on the
    // record's file. A file whose identity could not be read whole is not taken for another.
    static bool isCompleteOverOtherBytes(const CLIFileAttributes& record, const PlatformFileId& file);
    // Whether a poll's checks of the record's file (the check for a vanished file, this check and
    // the look for a user's save: requestRefetch) would find nothing to do for any account that
    // may ask: a look some account made at its path still holds (CLIDataFile::keptLookOfAnyAccount)
    // and finds there what the checks leave alone (a file, and for a finished download its own
    // file of its length). Every account that may reach the path finds the same there, and one
    // that may not is answered the same way: a poll may then leave the checks out and need not ask
    // for its caller's account. False without such a look; no look is made.
    static bool pollFindsNothingToDo(CLIFileAttributes& record);
    // Asks the engine ("REFETCH") to take a record COMPLETE over other bytes back to a download
    // that starts afresh; with download set, the engine then starts it as downloadFile would.
    // The record's state stays as it is until the engine's thread gets to it (it may hold the
    // file open to serve a peer, and its integrity checker still holds the finished state): until
    // then a caller reports it as the reset leaves it. The record is marked at once to get a new
    // data file at its next start ("renewDataFile"); a file a caller named that is still the
    // download's own (the user edited it), or that the user saved over it (takeUsersSave), also
    // needs its path proved again first ("provePathAgain", needsPathProof). No file is touched.
    // True when the record is such a record (the request went out); any other record is left
    // alone, but for one taken back already at whose path the user saved a file since
    // (takeUsersSave).
    static bool requestRefetch(CLIFileAttributes& record, bool download);
    // A finished download (COMPLETE, or taken back for a new data file) at a path a caller named,
    // where the user saved a file of its own over the download's: a regular file of one name of
    // the owner's account that is not the download's pinned file (an editor, an office program,
    // "sed -i" or a copy moved over the name write a new file and rename it over the old one).
    // That is the user's edit, as one written in place: the record pins that file as its own,
    // is marked to get a new data file and waits for its path to be proved again
    // ("provePathAgain"); the proof, the token written into that very file, lets the download
    // put a new file in its place. Another account's file, a file with a second name, one
    // written in place and a path in the cache are left alone. Under the record's lock; no file
    // is touched. True when the record took the file.
    static bool takeUsersSave(CLIFileAttributes& record);
    // Whether the record's data file, which a caller named, holds the user's own edit and waits
    // for the caller to prove its path again (a challenge) before the download writes it.
    static bool needsPathProof(const CLIFileAttributes& record);
    // Whether the record has no place for its file yet and an account's check of a path to
    // download to waits for its answer: nothing starts it until a proof, or a call without a
    // path, decides where it goes.
    static bool waitsForPathDecision(CLIFileAttributes& record);
    // The reset itself, run by the engine on its thread once no File holds the record: the record
    // is PAUSED and nothing of it counts as downloaded any more, so that the next downloadFile or
    // serveFile fetches it again (into a new file at its path, made when it starts). Not finished,
    // it weighs its whole integrity data again: where its owner has no room for that, it is marked
    // for a single GET in the same locked change (the state guard's rule of every move out of
    // COMPLETE, CLIFileStateGuard::leaveCompleteWithinRoom), and fetched again so. No file is
    // touched. True when it was reset; any other record is left as it is.
    static bool resetCompleteOverOtherBytes(CLIFileAttributes& record);
    // Forgets every byte of the record's download: progress, servable progress, unique bytes and
    // verified bytes go to 0, the verified hash blocks, the report of the downloaded file, the
    // finished file's own holes and a cut found in it are forgotten, and what it received so far
    // counts no more toward its pause for too much received. For a finished download over other
    // bytes, and for a data file that another program cut under the download. Takes the record's
    // lock.
    static void forgetDownloadedBytes(CLIFileAttributes& record);
    // COMPLETE, or a progress of at least one hash block (DEFAULT_HASH_BLOCK_SIZE when the
    // record's hashBlockSize is 0 or less; a negative one is warned about).
    static bool isFilePartiallyDownloaded(const CLIFileAttributes& record);
    static bool isFileShareable(CLIFileAttributes& record, CLIGlobalData& globalData);
    // Adds "IntegritySig", "FileId", "FileSize" (and "FileSubId" when the record holds a
    // master version); false, with a warning, when the record lacks one of the first three.
    static bool addCnCommandIntegrityHeaders(CLIFileAttributes* record, QBData& message);
    // The headers of a withdrawal; false while offline or when the record cannot be named.
    static bool addRemoveFileCommandHeaders(QBData& message, CLIFileAttributes& record,
                                            CLIGlobalData& globalData);
    // The collection's records in the order of their keys.
    static std::list<std::shared_ptr<CLIFileAttributes>> recordsInKeyOrder(CLIFileCollection& collection);

private:
    // downloadFile and restartDownload: the "DOWNLOAD", marked as a restart when it is one.
    static void _postDownload(CLIGlobalData& globalData, CLISharedData& sharedData, QBJsonLockingData& configuration,
                              CLIFileAttributes* record, const std::optional<Call>& call, bool restart);
};
