// Files: opening, existence, size and times, moving, copying, deleting, loading and saving,
// length, access and ownership. Paths are UTF-8 with "/" separators. A path that is not
// valid UTF-8, holds a NUL byte or is longer than 259 UTF-16 units fails before any system
// call. Failures come back as the result (false, null, 0) and are logged on QB_FILE.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

// An open stdio stream, or null (errno says why). Files are created with mode 0644, or 0600 with
// the letter "p". The modes are PlatformFs::openStream's: the letter "n" is for a path in a folder
// that a local user may control.
FILE* QBFileOpen(const char* path, const char* mode);
FILE* QBFileOpen(const std::string& path, const std::string& mode);

// The volume's free bytes (all of them, not a quota) and its size.
bool QBFileGetFreeSpace(const std::string& directory, int64_t& freeBytes, int64_t& totalBytes);

// True when a regular file exists at the path (a directory is not one).
bool QBFileExists(const std::string& path);

// Moves a file, replacing an existing target. Across file systems the file is copied,
// flushed to the disk and only then removed at its old place.
bool QBFileMove(const std::string& fromPath, const std::string& toPath);

// A move inside one folder that a local user may control (a download's ".part" name to its
// own): the folder is opened once (PlatformDirHandle) and the entry renamed relative to it, so a
// folder on the way that was swapped for a link is refused (false, logged). Unlike QBFileMove it
// never replaces what stands at the target (false, errno EEXIST, logged): the service would put
// the bytes in place of a file that it was never asked to replace, maybe another account's in a
// shared folder. A move between two folders, and an empty path, are refused as well (false,
// logged).
bool QBFileMoveWithoutLinks(const std::string& fromPath, const std::string& toPath);

// Copies a file, replacing an existing target (which stays whole when the copy fails).
bool QBFileCopy(const std::string& fromPath, const std::string& toPath);

// The same for paths in folders that a local user may control, giving the copy to the account
// owner (when not empty): the source is opened through its folder as a regular file of one name
// (a second name could be a hard link to a file of root's), the copy is
// made under a new name of its own in the target's folder (opened once, PlatformDirHandle),
// given to the owner and flushed to the disk through its descriptor, and renamed there over
// the target. No link on the way or at either name is followed (false, logged). owned (when
// given) tells whether the copy went to the owner; a copy the owner could not take is still
// made.
bool QBFileCopyWithoutLinks(const std::string& fromPath, const std::string& toPath, const std::string& owner,
                            bool* owned = nullptr);

// True when no regular file remains at the path; false when that cannot be established.
bool QBFileDelete(const std::string& path);
// The same for a path in a folder that a local user may control: the folder is opened once and
// the entry removed relative to it (PlatformDirHandle), so a folder on the way that was swapped
// for a link to another folder is refused (false, logged) instead of followed. An empty path
// is refused as well.
bool QBFileDeleteWithoutLinks(const std::string& path);

// Size, modification and access time (seconds since 1970); 0 on failure.
int64_t QBFileSize(const std::string& filePath);
int64_t QBFileMTime(const std::string& filePath);
int64_t QBFileATime(const std::string& filePath);

// Gives an existing regular file this length: zeros extend it, a shorter length cuts it. The
// extension takes no disk space until written (a sparse file). The path may lie in a folder
// that a local user controls: no link on the way or at the name is followed, and a FIFO, a
// device or a file with a second name is not touched (PlatformFs::setLength); a missing file
// is not created. False (errno set) when the length was not set.
bool QBFileSetLength(const std::string& path, int64_t length);

// This system keeps no hidden attribute: nothing changes and nothing is looked at; true for any
// path this system can name.
bool QBFileSetHidden(const std::string& path, bool hidden);

// The whole file; false (and an empty result) when it cannot be opened or read.
bool QBFileLoad(const std::string& path, std::string& out);

// Writes the bytes as the whole file (an existing file is truncated first); true when all
// of them reached the file.
bool QBFileSave(const std::string& path, const char* buffer, int64_t length);
bool QBFileSave(const std::string& path, const std::string& content);

// Replaces the whole file in one step: the bytes go to a new temporary file in the same folder
// ("<path>.tmp.<process>.<number>", created exclusively, so that two savers of one path, in this
// process or another, never write into the same temporary file and a planted name is never
// followed), are flushed to the disk, and that file is renamed over the path; then the folder is
// flushed. True only when all of that succeeded. When writing the temporary file fails, the file
// at the path stays as it was and the temporary file is removed. Concurrent savers of one path
// each replace it whole; the last rename wins. A "<path>.tmp" left by an older version is removed.
// A temporary file left by a saver that was killed is removed by
// QBFileRemoveAbandonedTemporaries.
bool QBFileSaveAtomic(const std::string& path, const std::string& content);
// The same, giving the new file the permission bits mode (e.g. 0755 for a program, 0600 for a
// file that holds secrets) before it takes the path's place; a negative mode leaves the default
// (0644). With a mode, the temporary file is made 0600 and readable by no other account from its
// first byte on.
bool QBFileSaveAtomic(const std::string& path, const std::string& content, int mode);
// Takes bytes for a file being written; false once writing failed.
using QBFileSink = std::function<bool(const char* data, size_t size)>;
// The same, with the bytes handed over piece by piece, so that a large file is never held whole:
// produce calls put with each piece in turn and answers true when all were given; false gives the
// save up (the file at the path stays as it was). True only when all reached the file. The mode
// as above.
bool QBFileSaveAtomic(const std::string& path, const std::function<bool(const QBFileSink& put)>& produce,
                      int mode = -1);

// Removes the temporary files "<path>.tmp.<process>.<number>" of QBFileSaveAtomic that savers
// which ended before their rename left (a killed process's): those of a process that no longer
// runs, and with ownProcess those of this process too (for a caller that knows none of its saves
// of the path runs now). A file of a process that runs is left alone, as is anything that is not
// a regular file of this process's user with one name (a link is never followed). Each removal is
// logged. The number of files removed.
size_t QBFileRemoveAbandonedTemporaries(const std::string& path, bool ownProcess);

// Makes the regular file at the path private to this process's user (0600) when another account
// may read or write it; changedFrom is then the permission bits it had, else -1. Nothing at the
// path is fine (true). A link at the name, a FIFO, a device, a folder, a file with a second name
// and a file of another user are not touched (false, errno ELOOP, EINVAL, EISDIR, EMLINK, EPERM).
bool QBFileMakePrivate(const std::string& path, int& changedFrom);

// Appends the bytes, creating the file when missing (0600 with createPrivate, else 0644); true
// when all of them reached the file. With createPrivate the file is also one of its own: never
// reached through a link, and only a regular file with no second name is appended to (a service's
// file in a folder where others may make names). Failures are logged; a failed append may have
// added part of the bytes.
bool QBFileAppend(const std::string& path, const char* buffer, int length, bool createPrivate = false);

// Whether the logged-on user may write the entry (a directory: write and search), judged by
// that user's token, and the service can write it too. False without a logged-on user.
bool QBFileCanWrite(const std::string& path);

