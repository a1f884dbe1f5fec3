// The one object through which a download's data file is written and read: a stream opened
// read-write by the download (the download handle), plus an optional memory buffer that holds the
// first bytes of the file in memory only. The download's HTTP-only prefix lives there and is never
// written to the data file; reads and writes below the buffer's length go to it.
//
// Bytes go to and come from the stream's descriptor at their offsets (pwrite through the file
// system object, PlatformFs::writeAt, and pread; no seek and no stdio buffer), so every write
// reaches the system before it returns and a crash loses nothing that was accepted. A stream
// without a descriptor of its own is refused at the open. The data file may lie in a folder
// that a local user controls: it is opened once, through its folder and without following a
// link on the way or at its name, only when it is a regular file (the "n" letter of
// PlatformFs::openStream), and from then on sized and cut through the descriptor held here,
// never by its path again.
//
// Local serving requests do not read through this handle's stream: each opens a read-only
// descriptor of its own on the record's path and takes from the handle only the bytes below the
// memory-buffer length (readMemBuf), so no request depends on another's file position or life.
//
// Shared by pointer between the download's file object and the serving requests of the same
// file; used only on the thread CLIDownloadManager, so it has no lock. Messages go to
// CLI_FILE_HANDLE.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <sys/stat.h>

class PlatformFileId;

class CLIFileHandle {
public:
    CLIFileHandle();
    ~CLIFileHandle();
    CLIFileHandle(const CLIFileHandle&) = delete;
    CLIFileHandle& operator=(const CLIFileHandle&) = delete;

    bool isOpenForDownload() const { return _downloadFp != nullptr; }

    // Opens the data file with the stdio mode ("rb", "rb+" or "wb+"; "wb+" empties an existing
    // file). A missing file is made by "wb+", and by "rb+" when create is set; a file that this
    // open makes is made as a new one (never one planted meanwhile), mode 0644, and belongs to
    // the identity the thread acts with: the owner's at a caller's path (CLIActAsOwner), the
    // service's own in its cache, where it is never handed to an account (one that could write
    // it would write what every account is served). A file with a second name is never opened,
    // for reading neither (a user may have linked it to a file of root's, which would then be
    // written, or served and uploaded to peers).
    // An existing file is taken only when accept (if given) says it is the one wanted, looked at
    // through the descriptor of this open before anything is read, written or cut (else EEXIST).
    // False when a download handle is open already (that one stays) or the file cannot be opened
    // (not logged here: the caller reports it; errno says why; EBADF for a stream without a
    // descriptor).
    using Accept = std::function<bool(const PlatformFileId& file)>;
    bool openForDownload(const std::string& path, const std::string& mode, bool create = false,
                         const Accept& accept = Accept());
    // Whether the last successful open made the file.
    bool madeByLastOpen() const { return _madeByLastOpen; }
    // The identity and status (PlatformFileId) of the file of the download handle; false without
    // one.
    bool status(PlatformFileId& out) const;

    // The data file's length, through the download handle; -1 without one, or when it cannot be
    // learned.
    int64_t getLength();
    // Gives the data file this length through the download handle (zeros extend it without
    // writing blocks, a shorter length cuts it); false (errno set, logged) when the system
    // refused or no handle is open.
    bool setLength(int64_t length);
    // Whether the file of the download handle is still the one at its path, looked up through its
    // folder without following a link. False (errno ENOENT when nothing is there) when the name
    // or a folder on the way was removed or replaced, by a link for instance, or no handle is
    // open.
    bool isAtItsPath() const;

    // Sizes the memory buffer to the length (new bytes are zero; a negative length counts as 0).
    void setMemBufLen(int32_t length);
    int32_t getMemBufLen() const { return _memBufLen; }

    // Writes the bytes at the offset: the part below the memory-buffer length into memory, the
    // rest to the data file. The number of bytes accepted: 0 without a download handle, for a
    // length of 0 or less or a negative offset. Bytes for the data file that the system refuses
    // are not counted, and errno is left as the failing write set it.
    int32_t write(int64_t offset, const char* buffer, int32_t length);

    // Reads into the buffer what write would have written there: the memory buffer first, then
    // the data file. The number of bytes read (fewer at the end of the file; 0 as for write).
    int32_t readForDownload(int64_t offset, char* buffer, int32_t length);

    // Copies the bytes of [offset, offset + length) that lie below the memory-buffer length, without
    // touching the data file or its position. The number copied (0 for a range that begins at or
    // beyond the buffer's end, a negative offset or a length of 0 or less).
    int32_t readMemBuf(int64_t offset, char* buffer, int32_t length) const;

    void flushToDisk();
    void closeForDownload();

    // The offset of the first hole of the data file at or after from (lseek SEEK_HOLE through the
    // download handle; the end of the file counts as one): the length when the rest is data, -1
    // without a handle, for a from at or past the end, or when the system cannot tell. Moves the
    // descriptor's offset, which no transfer here uses.
    int64_t findHole(int64_t from) const;
    // The offset of the first data at or after from (lseek SEEK_DATA; the end of a hole that
    // starts there): -1 when only a hole follows up to the end, without a handle, or when the
    // system cannot tell. Moves the descriptor's offset as findHole does.
    int64_t findData(int64_t from) const;

private:
    // An open download handle (else "No file open.") and a range that moves bytes.
    bool _canTransfer(int64_t offset, int32_t length) const;
    // The part of [offset, offset + length) that the memory buffer holds: its length (0 when none).
    int32_t _memoryPart(int64_t offset, int32_t length) const;
    // pwrite until all is written or the system refuses (logged, errno kept); the bytes written.
    int32_t _writeAt(int64_t offset, const char* buffer, int32_t length);
    // pread until all is read, the end of the file or an error; the bytes read.
    int32_t _readAt(int64_t offset, char* buffer, int32_t length);
    // Opens the data file for the mode; created tells whether this open made it.
    FILE* _open(const std::string& path, const std::string& mode, bool create, const Accept& accept,
                bool& created);

    FILE* _downloadFp = nullptr;
    // The stream's descriptor; -1 when no stream is open.
    int _downloadFd = -1;
    bool _madeByLastOpen = false;
    int32_t _memBufLen = 0;
    std::string _memBuf;
    std::string _downloadPath;
};
