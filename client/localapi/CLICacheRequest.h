// Streams a downloaded or still-downloading file to a local player over the socket that a
// CLILocalhostConnection lends it. It waits until the file can be served, answers 200 (the whole
// file), 206 (one range, or several as multipart/byteranges), 302 (to the origin URL when the
// file does not become servable within StreamRedirTimeoutMS) or 403 (a forbidden download), and
// streams only the bytes that the download has made servable; while the download runs, the last
// HOLD_BACK_BYTES servable bytes are held back so that a block still being written never leaves.
// They are sent once the download is COMPLETE: the request waits for them while the download runs
// (DOWNLOADING, WAITING, DISCONNECTED) and while its finished file is moved into place (MOVING);
// a download that stops short of COMPLETE (PAUSED after a refused move, ...) ends the answer.
//
// Each request reads the data file through a read-only descriptor of its own (opened without
// following a link, close-on-exec, read with pread), so two players of one download never share a
// file position and the end of one never cuts the other; it keeps reading the same data after the
// download moves the file into place. Bytes below the memory-buffer length of the download's
// CLIFileHandle (a prefix that lives only in memory) come from that handle. The file of a COMPLETE
// download must still have the download's size when the descriptor is opened: other bytes written
// over it are never served as the download, which the engine fetches again instead
// (CLIEngineQueue::requestRefetch) while the request waits as for any download that is not
// servable yet. Before each chunk the descriptor's length is looked at (fstat): a file that
// another program cut under the download (shorter than a finished download's size, or than the
// length its running download gave it and the chunk's end) is let go for the one at the path
// (the download fetches its bytes again into a new file), and nothing is served until that one
// has them; a finished download whose file stays cut ends the answer. Nothing is served while
// the download has a cut pending, and a request that a new run of the download takes in opens
// its descriptor again at the path. A cut that the download's own writes grew back before it
// looked leaves the right length over a hole: so the chunk of a running download, with the bytes
// held back behind it, is also looked at for holes (lseek SEEK_HOLE and SEEK_DATA from its first
// byte in the file) once it has been read, and none of it is sent while one of them lies anywhere
// but over zeros that the download's running File wrote (File::wroteZerosOver: a file system may
// keep such a run as a hole, and it is sent as the zeros it reads as); the request waits as for
// bytes not there yet, until the download, whose last look before it ends finds the hole, has them
// again. The look follows the read so that a cut made while the chunk was read is seen too.
// A finished (COMPLETE) download's file has no File writing zeros into it: every hole in it is a
// cut, but for those its completion found over zeros the download wrote (kept in the record,
// CLICompletionGate::isOwnHole). It is looked at when the descriptor is opened (the whole file)
// and with each chunk after it was read: a file cut before the answer began is not served, and
// the engine fetches the download again (the owner's edit, as for other bytes written over it);
// one cut while it is served ends the answer before the chunk that holds the hole (its zeros are
// never sent), and the download is fetched again the same way. The finished file's look costs one
// lseek per chunk where it has no hole.
// A hole is seen only in whole file-system blocks: a block that the download wrote in part after
// a cut is no hole, and the rest of it reads as the cut's zeros. Where the download was writing
// when the cut came, such a block lies behind the holes of the bytes it had written before; it
// writes those again only when it fetches a hash block again that failed its check (block mode),
// while its progress, which counts the hash block servable, stays past it: nothing of such a hash
// block is served until it is downloaded again. (A cut that takes no whole file-system block, one
// made before the download had written two blocks past the cut's length, leaves no hole at all:
// its zeros, and a token written over the first bytes, are told from the download's own only by
// their hash block's check, in block mode.)
//
// A download placed at a path of an account's own is served from its file only as
// CLIPlacedDownload::mayServe allows (its owner's players and root's; every account's for root's
// own download), and only while no account but the player's and root's may write that file; any
// other player is sent to the origin URL (302) at once.
//
// One chunk of at most CHUNK_BYTES is read only once the previous one has left, so a slow player
// never makes the request read ahead. Writability is wished for (the engine's event-set entry)
// only while bytes are pending. Readability is wished for all along, to see the player let go:
// a player that closes its connection ends the request when the engine sees it, whether the
// download runs, waits or cannot run at all (a request that waits sends nothing that would
// fail), so that the player counts no more on the record (ACTIVE_STREAM_COUNT, which the pause of
// its serve waits for) from then on. A player that sends more (its next request on a kept-alive
// connection) before it closes is watched no more: those bytes stay for the local connection,
// and such a player's close is seen at the next send. The end of the player's stream alone is no
// close: a player may shut its sending side down once it has asked and read on (shell tools,
// relays, some proxies do). It counts as gone only when its connection is reset, or its own
// socket is held by no process any more (PlatformSocketOwner::peerOfAccepted, the player being a
// program on this host); a player that only shut its sending side down is served as any other,
// every byte (or sent to the origin), and its socket is looked at again every PLAYER_LOOK_USEC
// for a close that the request's own socket no longer shows. Where the player's socket cannot be
// looked at, such a close is seen at the next send. A request that ends before its answer is
// complete (a dead download, a deleted file, a short read) or after an answer that must end with
// the connection (403, multipart) shuts the socket's sending side down before the socket goes
// back, so that the player sees the end at once. Every answer's "Connection" line says whether
// the connection stays open: the request's own value when it asked for keep-alive, else "close"
// (the local connection then closes once the socket is back).
//
// Every value in the answer head comes from elsewhere (the origin's content type and disposition,
// the player's "Connection"): CR, LF and NUL are removed from each, with a warning naming the
// line. The 200 and 206 answers carry "Content-Security-Policy: sandbox" and
// "X-Content-Type-Options: nosniff", so a served page never runs as the local API's origin.
//
// A data file that cannot be opened or may not be served (its folder closed, a second name, ...)
// is tried again no more often than every OPEN_RETRY_USEC, not on every pass of the engine (and
// at once when a new run of the download takes the request in); a file that cannot be opened is
// logged once until it can be again. The request waits as for a
// download that is not servable yet: served once the file opens, sent to the origin after its
// wait limit.
//
// Built on the thread "CLILocalhostManager"; from the hand-over on, touched only by the thread
// CLIDownloadManager (no lock of its own). The record is shared and locks itself. The socket is
// lent: the request never closes it. Log lines go to CLI_CACHE_REQUEST.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "CLICaller.h"
#include "CLIPeer.h"
#include "ICLICacheRequest.h"
#include "QBData.h"

class CLIFileAttributes;
class CLIGlobalData;
class QBJsonLockingData;
struct QBNetEventSetEntry;

class CLICacheRequest : public CLIDownloadManager::Peer, public ICLICacheRequest {
public:
    // The most file bytes read and sent as one chunk.
    static constexpr int32_t CHUNK_BYTES = 131072;
    // Servable bytes held back while the download is not COMPLETE.
    static constexpr int64_t HOLD_BACK_BYTES = 4096;
    // Decimal digits of a multipart boundary.
    static constexpr size_t BOUNDARY_DIGITS = 64;
    // The most parts of one multipart answer (after overlapping ranges were merged), and the most
    // pieces a "Range" header may list at all; past either, the whole file is served.
    static constexpr size_t MAX_RANGES = 16;
    static constexpr size_t MAX_RANGE_PIECES = 64;
    // How long a request whose data file could not be opened waits before it tries again: the
    // engine asks a waiting request on every pass (one for nearly each piece received), and a
    // file that cannot be opened (its folder closed to the player, say) stays so for a while.
    static constexpr int64_t OPEN_RETRY_USEC = 250000;
    // How often the socket of a player that shut its sending side down is looked at for its close
    // (a netlink request; its own socket no longer tells).
    static constexpr int64_t PLAYER_LOOK_USEC = 250000;

    // What remains of one requested range.
    struct Range {
        int64_t start = 0;
        int64_t length = 0;
        int64_t sent = 0;
    };
    // The ranges of a "Range" header value for a file of the size (> 0), in request order, ranges
    // that overlap merged into one (at the place of the first); empty when the whole file is to
    // be served (no header, another unit, a piece without "-", an end before its start, no piece
    // at all, more than MAX_RANGE_PIECES pieces or more than MAX_RANGES merged ranges). Warnings
    // and the parsed ranges are logged.
    static std::vector<Range> parseByteRanges(bool hasRange, const std::string& value, int64_t size);

    // The socket is lent by the connection; the request head and the response buffer (bytes to
    // send before the answer) are copied. Counts one more active stream and one more stream on
    // the record, which must not be null.
    CLICacheRequest(QBNetTcpSocket* socket, bool headOnly, CLIGlobalData& globalData, QBJsonLockingData& config,
                    std::shared_ptr<CLIFileAttributes> fileAttributes, const QBData& requestHead,
                    const std::string& responseBuffer);
    // Closes the descriptor and counts one active stream less.
    ~CLICacheRequest() override;
    CLICacheRequest(const CLICacheRequest&) = delete;
    CLICacheRequest& operator=(const CLICacheRequest&) = delete;

    // One step on an event of the socket; true when finished (and from then on). A readable
    // socket whose player closed its connection (or reset it) ends the request at once.
    bool update(bool readable, bool writable) override;
    // ICLICacheRequest::update: one step as the File or the engine asks for it (the socket is
    // not looked at for the player's close, which comes as an event, but for a player that shut
    // its sending side down: its own socket, every PLAYER_LOOK_USEC).
    bool update() override;

    // The engine's wait entry for the socket; null while the request is not in a wait. The entry
    // is told at once what the request waits for (readability, to see the player let go).
    void setEventSetEntry(QBNetEventSetEntry* entry) override;
    QBNetEventSetEntry* getEventSetEntry() const override { return m_eventSetEntry; }

    // The account that asked for the serve: the data file at a caller's path is opened with its
    // rights. Unknown until set (then that file is not opened).
    void setCaller(const CLICaller& caller) { m_caller = caller; }

    const std::string& getUrl() const override { return m_url; }
    std::shared_ptr<CLIFileAttributes> getFileAttributes() const override { return m_fileAttributes; }
    CLIDownloadManager::File* getFile() const override { return m_file; }
    // "progress" with DisableServableProgress, else "servableProgress".
    int64_t getServableBytes() const;
    int64_t getTotalSent() const { return m_totalSent; }
    // Whether the answer was complete when the request finished (and the socket stays usable).
    bool isAnswerComplete() const { return m_answerComplete; }

    // ICLICacheRequest.
    QBNetTcpSocket* getSocket() const override { return m_socket; }
    std::shared_ptr<CLIFileHandle> getFileHandle() const override { return m_fileHandle; }
    void setFile(CLIDownloadManager::File* file, std::shared_ptr<CLIFileHandle> handle) override;
    int64_t getNextOffset() const override;
    bool hasRangeHeader() const override { return m_hasRange; }
    bool hasAnswerHead() const override { return m_started || m_done; }

private:
    // The step of both updates.
    bool _update(bool readable, bool writable);
    // The steps of update.
    bool _step(bool readable, bool writable);
    // Ends the request (its answer not complete) when the player left (_playerLeft; logged).
    void _endIfPlayerLeft(bool readable);
    // Whether the player closed its connection or reset it: a look at the socket without waiting,
    // made when it is readable. The end of the player's stream is a close only when the player's
    // own socket is no longer held (PlatformSocketOwner::peerOfAccepted); else the player only
    // shut its sending side down: it is watched no more (logged), and its socket is looked at
    // again every PLAYER_LOOK_USEC (at any step). A player that sent further bytes is watched no
    // more either (logged).
    bool _playerLeft(bool readable);
    bool _stream();
    // Sends what the response buffer holds; true when it is empty.
    bool _sendResponseBuffer();
    // Sets the entry's wanted flags: writability as wished, readability while the player is
    // watched.
    void _wishWrite(bool wish);
    // Ends the request; the sending side is shut down unless the answer was complete.
    void _end(bool answerComplete);

    bool _readyToServeFile();
    // Opens the data file (the caller's rights, without following a link) and checks that it may
    // be served; false when it cannot be (logged once for a file that cannot be opened, until it
    // can again). After a failure the next try waits OPEN_RETRY_USEC: until then, false at once.
    bool _openDescriptor();
    bool _tryOpenDescriptor();
    // The length the download's file must have for bytes up to end to be the download's: a
    // finished one's size; a running one's end, and at least the length that its download gave
    // the file (its size and block map in block mode, the end of what it wrote while the file
    // grows as it is written). A file that another program cut and the download's writes grew
    // again in the middle stays shorter than that until the download finds the cut.
    int64_t _lengthNeeded(int64_t end) const;
    // Whether the file under the descriptor is shorter than _lengthNeeded(end).
    bool _dataFileShort(int64_t end) const;
    // Whether the descriptor's file is long enough for bytes up to end; a cut one is let go and
    // the file at the path opened instead (false when that one is short too, or cannot be
    // opened).
    bool _dataFileWhole(int64_t end);
    // The start of the first hash block in [position, end) that the download fetches again after
    // it failed its check (a cut took its bytes, or the origin sent others); INT64_MAX when there
    // is none, or the download has no hash blocks. Progress and size are the record's. Such a
    // hash block lies below the progress, which counts it servable, while its refetch rewrites
    // it: its bytes are the download's again only once it is downloaded again.
    int64_t _hashBlockFetchedAgainIn(int64_t position, int64_t end, int64_t progress, int64_t size) const;
    // Whether the descriptor's file has a hole in [position, end) (lseek SEEK_HOLE from the first
    // of those bytes that lies in the file; logged once for each place) that is not the
    // download's own (_ownHole). False when the system cannot tell.
    bool _holeIn(int64_t position, int64_t end);
    // The first hole of the file open at fd in [from, end) that is not the download's own; -1 when
    // there is none or the system cannot tell.
    int64_t _firstCut(int fd, int64_t from, int64_t end) const;
    // Whether the hole [start, end) holds the download's own bytes: zeros that the File serving the
    // request wrote, or for a COMPLETE download a hole that its completion found over such zeros
    // (CLICompletionGate::isOwnHole, which may look at the holes of the file open at fd).
    bool _ownHole(int fd, int64_t start, int64_t end) const;
    // For a COMPLETE download (the caller's to know): whether the file open at fd has a hole in
    // [position, end) (from the memory-buffer length on) that is not its own. Such a file is cut
    // (logged): the record is marked so ("cutFound"), and no longer counts as finished
    // (CLIEngineQueue).
    bool _cutIntoFinishedFile(int fd, int64_t position, int64_t end);
    bool _redirectServed();
    // Answers with the redirect to the origin URL (why, when given, goes to the log) and ends.
    void _redirectToOrigin(const char* why);
    std::string _cachePath() const;
    int64_t _redirectWaitMs() const;
    void _computeByteRanges(int64_t size);
    void _constructResponseHeader(int64_t size);
    void _constructForbiddenResponse();
    // The "Connection" line (without its line end) of a 200, 206 or 302: the request's own value
    // when it asks for keep-alive (the local connection then stays open), else "close".
    std::string _connectionLine() const;
    std::string _partHeader(const Range& range, int64_t size) const;
    // Reads [offset, offset + length) into the read buffer: the memory-buffer part, then the
    // descriptor. The number of bytes read.
    int32_t _read(int64_t offset, int32_t length);

    QBData m_requestHead;
    std::string m_responseBuffer;
    QBNetTcpSocket* m_socket;
    bool m_done = false;
    bool m_headOnly;
    std::shared_ptr<CLIFileHandle> m_fileHandle;
    int m_fd = -1;
    std::vector<char> m_readBuffer;
    int32_t m_bufferSent = 0;
    int32_t m_bufferFill = 0;
    std::shared_ptr<CLIFileAttributes> m_fileAttributes;
    CLICaller m_caller;
    int64_t m_createdUsec;
    int64_t m_totalRangeBytes = 0;
    bool m_multipart = false;
    std::string m_multipartBoundary;
    std::deque<Range> m_rangeQueue;
    CLIGlobalData& m_globalData;
    QBJsonLockingData& m_config;
    bool m_servableByProgress;
    QBNetEventSetEntry* m_eventSetEntry = nullptr;
    // Readability is wished for to see the player close (until it sent bytes of its own, or the
    // end of its stream).
    bool m_watchPlayer = true;
    // The player shut its sending side down: its socket is looked at from m_nextPlayerLookUsec on.
    bool m_playerHalfClosed = false;
    int64_t m_nextPlayerLookUsec = 0;
    bool m_wishWrite = false;
    CLIDownloadManager::File* m_file = nullptr;
    int64_t m_totalSent = 0;
    bool m_hasRange;
    std::string m_url;
    bool m_started = false;
    bool m_finished = false;
    bool m_answerComplete = false;
    // The answer announced "Connection: close" (403, multipart): the socket is shut down after it.
    bool m_closeAfterAnswer = false;
    // The player is not served this download's file (another account's, or another account may
    // write it): it is sent to the origin.
    bool m_toOrigin = false;
    // Where the last hole that was logged lies (_holeIn); -1: none.
    int64_t m_holeLogged = -1;
    // After a try to open the data file failed: when the next one may be made (0: at once), and
    // whether the failure was logged (once, until an open succeeds again).
    int64_t m_openRetryUsec = 0;
    bool m_openFailureLogged = false;
};
