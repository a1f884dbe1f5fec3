// Every download and share the client knows, as CLIFileAttributes records under their file keys,
// saved in the state file under the label "files". Adds to the runtime library's file
// collection: creating or refreshing the record of a requested download, choosing and creating
// its data file, dropping a record (with its files when asked), the resume links that the
// user-interface program keeps, and the repair of records after a load.
//
// It keeps the figures of what each account holds (CLIAccountLoad: downloads by owner, pending
// challenges) right as records come into it, change and go, for the local API's bounds per account.
//
// Built by the client right after the client-wide data; it borrows the configuration, the command
// queues and the client-wide data and hands them to every record that it creates (the figures to
// every record it takes in). Any thread may use it. The map lock is recursive and is always taken
// before a record's lock (removeFile holds it throughout). Messages go to QB_JSON_DICTIONARY.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/stat.h>

#include "CLIPathClaims.h"
#include "QBFileCollection.h"

class CLIAccountLoad;
class CLIDataFile;
class CLIFileAttributes;
class CLIGlobalData;
class CLISharedData;
class PlatformDirHandle;
class QBJsonLockingData;

class CLIFileCollection : public QBFileCollection {
public:
    using FileRecord = std::shared_ptr<CLIFileAttributes>;

    CLIFileCollection(QBJsonLockingData& configuration, CLISharedData& sharedData, CLIGlobalData& globalData);
    ~CLIFileCollection() override;

    // Creates the record of a requested download (WAITING, with its local serving URL, a
    // transaction id and the logged-on user as owner) or finds the one that exists, and gives it
    // the request's speed, origin-only and sequential flags unless it is COMPLETE. False, and no
    // record, for a negative cid or a URL that is not a valid http(s) URL.
    bool addFile(const std::string& url, int32_t cid, int32_t targetSpeed, bool originOnly, bool sequential,
                 const std::string& originUrl, int64_t cidUpgradedFrom);

    // The record of the file key (or of the same URL under customer id 0); empty when none.
    FileRecord getFileAttributes(const std::string& fileKey);

    // Chooses the record's data file in the cache folder (or takes the path to download to that
    // the caller proved, "checkPath" with "validPath"), creates it empty (with the owner's rights
    // where a caller named the path; in the cache the service's own file, never handed to an
    // account) and keeps its identity in the record (CLIDataFile). Nothing is done, and false
    // returned, when the record has a path already or is waiting for the check of a path
    // ("checkToken"), or when the file cannot be created safely; an existing symbolic link is
    // never followed. A new data file (in the cache, or a ".part" name) is only ever one it made
    // itself: a name taken between its choice and its making is left alone and another is chosen,
    // kMaxPlacementTries times at most (then false). A delete check left pending on a record
    // without a file is void first (voidChallengeOfGoneFile): a download is never kept from being
    // placed by it.
    bool setFilePath(CLIFileAttributes& record);

    // Voids the check of a record without a data file that can only be a deletion's: one marked
    // so ("checkForDelete"), or a pending one that named the file just removed (gonePath) or
    // belongs to a record whose path was authorized already ("validPath": the check of a path to
    // download to is never asked of such a record). True when one was voided.
    bool voidChallengeOfGoneFile(CLIFileAttributes& record, const std::string& gonePath = std::string());
    // Drops a "checkPath" that an earlier version left of a deletion's check once its token was
    // used: one without a token on a record that has a data file, or one in the cache folder.
    // True when one was dropped. (A path to download to that a caller proved, waiting for the
    // download to start, is kept.)
    bool dropLeftOverCheck(CLIFileAttributes& record);
    // Voids a pending deletion's check ("checkToken", "checkPath", "checkForDelete" go): the file
    // it named is no longer the download's (renewed, removed, let go), or a download was asked.
    void voidDeleteCheck(CLIFileAttributes& record);

    // Whether something other than the download's own data file stands at the record's path
    // (CLIDataFile: the file it made or took, by its identity). Nothing at the path, a path that
    // cannot be reached, or a file written in place that was taken before identities were kept
    // is not another file.
    static bool otherFileAtPath(const CLIFileAttributes& record);

    // Puts a new empty data file in the place of the record's (the same name, made through its
    // folder without following a link, with the owner's rights where a caller named the path,
    // else the service's own), so that a program that still holds the old file open writes
    // nothing into the file the download is fetched again into. What stands at the name is looked
    // at first: only the download's own file is ever displaced; the names are swapped in one step
    // and what was displaced is looked at again, and anything else is swapped back and stays as
    // it was: the new file goes, and false is returned with the record's error set (a disk error:
    // permission denied). The new file's identity is kept and a pending delete check is void.
    // Nothing is made (true) when nothing stands at the path or the file is written in place
    // (fetched again into the same file). A new file that cannot be made is logged, and the
    // download's own file kept (true).
    bool renewDataFile(CLIFileAttributes& record);

    // What each account holds of the records (downloads owned, challenges pending).
    CLIAccountLoad& accountLoad() { return *m_accountLoad; }

    // The names of data files being placed (created or moved before their record names them);
    // files that no record names are deleted only through it.
    CLIPathClaims& pathClaims() { return m_pathClaims; }

    // Writes the changes of the records to the state file now, through the function the client
    // gives (nothing without one): a download acknowledged to a caller must outlive a crash.
    // Call it holding no lock of the collection or a record.
    void setPersistFunction(std::function<void()> persist) { m_persist = std::move(persist); }
    void persistNow();

    // Drops the record (the caller's pointer is released) unless someone else still holds it:
    // then false and the caller keeps its pointer. With removePhysicalFile its files go too.
    // A record whose key now belongs to another record object counts as gone: true.
    bool removeFile(FileRecord& record, bool removePhysicalFile);

    // Ask the user-interface program to create the record's resume link, or to delete it when no
    // other record still uses its name.
    void createResumeShortcut(CLIFileAttributes& record);
    void deleteResumeShortcut(CLIFileAttributes& record);

    // After a load: SEARCHING downloads were interrupted and become PAUSED; DOWNLOADING and
    // WAITING ones become DISCONNECTED, which the engine starts again once it is connected (as a
    // new downloadFile does at once); a move into place that was interrupted (MOVING) is finished
    // and the record is COMPLETE when its file passes the completion gate
    // (_finishInterruptedMove); finished ones forget their resume link, and "type" goes. A
    // record without a customer id or URL (pieced together from changes whose first record was
    // not loaded) is dropped.
    void postProcessImport() override;
    // A new CLIFileAttributes around the value, with this collection's configuration, queues
    // and client-wide data.
    Record createItem(QBJsonData* value) override;
    // Records of exactly CLIFileAttributes persist as the base's records do.
    bool isSavedAsIs(const std::string& key, const QBJsonDictionary& record,
                     const QBJsonObject* persisted) override;

protected:
    // The account figures follow the membership.
    void onRecordAdded(const Record& record) override;
    void onRecordRemoved(const Record& record) override;
    void onRecordsCleared() override;

private:
    // Room kept in a shortened data file name for the ".part" suffix (".99.part" and more).
    static constexpr size_t kDotPartSuffixRoom = 12;

    // A new record's identity: key members, local serving URL, WAITING, transaction id, owner.
    void _initialiseRecord(CLIFileAttributes& record, const std::string& logKey, const std::string& url,
                           int32_t cid, const std::string& originUrl, int64_t cidUpgradedFrom,
                           const std::string& name);
    // The data file's folder, which may set the record's name.
    std::string _chooseFolder(CLIFileAttributes& record);
    // The first of ".part", ".2.part", ".3.part" ... under which nothing (not even a dangling
    // link) exists beside the path.
    static std::string _freeDotPartSuffix(const CLIFileAttributes& record, const std::string& fullPath);
    // The rest of a move into place that a stop cut short (a MOVING record after a load), through
    // the completion gate (with no knowledge of written zeros left: every hole is a cut): the data
    // file goes from its ".part" name to its own, unless that happened already, and the record
    // becomes COMPLETE. A refused move, or no file of the download's there, leaves it PAUSED for
    // its file (as the running engine's refused move does); a file cut while the service was
    // stopped is fetched again (DISCONNECTED, its bytes forgotten). Called holding the record's
    // lock.
    void _finishInterruptedMove(CLIFileAttributes& record);
    // Whether the download's own file stands at the target of an interrupted move already.
    static bool _movedBeforeStop(CLIFileAttributes& record, const std::string& target);
    // How many names setFilePath chooses for a new data file when each is taken between its choice
    // and its making (another account's file put there meanwhile) before it gives up.
    static constexpr int kMaxPlacementTries = 8;
    // Which data file setFilePath places: a new one (in the cache, or a ".part" name), or the
    // caller's existing file at the path it proved (written in place, in a folder where the user
    // may make no name).
    enum class DataFile { NEW, EXISTING };
    // What _createDataFile came to: the file is the download's; the name of a NEW one was taken
    // (nothing there was opened: choose another); or it cannot be made or opened safely (logged).
    enum class Made { MADE, TAKEN, FAILED };
    // Creates a NEW data file, or truncates the EXISTING one, without following a link, and keeps
    // its identity; a file made with the service's rights stays the service's; an EXISTING one is
    // never made and keeps its owner.
    Made _createDataFile(CLIFileAttributes& record, const std::string& fullPath, DataFile which);
    // The new data file's swap with what stands at the name: true once the download's own file
    // was displaced (and removed); false, with everything else back in place, when what stood
    // there is not the download's. The new file's identity tells it from anything else.
    static bool _swapInNewDataFile(const CLIDataFile& file, const std::string& url,
                                   const PlatformDirHandle& folder, const std::string& renewing,
                                   const struct stat& made);

    QBJsonLockingData& m_configuration;
    CLISharedData& m_sharedData;
    CLIGlobalData& m_globalData;
    CLIPathClaims m_pathClaims;
    // Shared with every record made here, which may outlive the collection.
    std::shared_ptr<CLIAccountLoad> m_accountLoad;
    std::function<void()> m_persist;
};
