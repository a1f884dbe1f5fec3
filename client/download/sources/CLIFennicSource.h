// A source that trades the blocks of one file with one other client over one Mega connection:
// in the same connection it downloads the blocks the File's scheduler asks for (a REQUEST per
// interval of the scheduler), uploads the blocks the peer asks for (WANTS or REQUEST) while the
// socket's send queue has room, and tells the peer once per connection which hash blocks it
// holds verified (HAS, again after a failed delivery). A connection taken from the pool or
// from a switch first completes the SWITCH handshake. When the source ends, its connection moves
// to a source of another version (switch), to the pool (reuse) or is closed, and a connection
// this source opened itself is reported to the control plane.
//
// Owned by its File, which deletes it when update returns true. Download-manager thread only,
// under the download manager's lock; no lock of its own. Messages go to
// CLI_DOWNLOAD_MANAGER_FENNIC_SOURCE.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "CLISource.h"
#include "QBTimer.h"

class CLIMegaSocket;
class CLISharedData;
class ICLIBlockSender;
struct CLIFennicPacket;

class CLIDownloadManager::FennicSource : public CLIDownloadManager::Source {
public:
    // No packet for this long, or no connection for this long, ends the source.
    static constexpr int64_t INACTIVE_USEC = 5000000;
    static constexpr int64_t CONNECT_USEC = 10000000;
    // Received blocks written to the file in one piece at most.
    static constexpr size_t WRITE_RUN_BYTES = 64 * 1024;
    // Verified blocks read from the file in one piece at most, for the upload.
    static constexpr int64_t READ_AHEAD_BYTES = 64 * 1024;

    // peer: the peer's Mega connectivity descriptor. s: a pooled or switched socket (taken), or
    // null to open one to the peer with token. initiator: this source asks the peer to switch
    // (a reused pooled connection). initialSpeed: the pool's saved speed.
    FennicSource(CLISharedData* sharedData, CLIGlobalData* globalData, ICLISourceFile* file,
                 QBJsonLockingData* configuration, std::shared_ptr<CLIFileAttributes> fileAttr,
                 const std::string& peer, int token, CLIMegaSocket* s, bool initiator, int initialSpeed);
    ~FennicSource() override;

    bool update(bool readable, bool writable) override;
    std::string getDescription() override;
    bool isUploading() override;
    bool isDownloading() override;
    bool isPeer() override;
    void stopDownloading() override;

    // At destruction the connection goes to the pool instead of being closed.
    void setForReuse();
    // At destruction the connection moves to a new source of the file of this version.
    void setForSwitch(const std::string& version);
    // The File's reschedule step: a source without a scheduler state starts downloading (while
    // the file downloads), then what arrived is taken in (only the SWITCH answer while a taken
    // connection's handshake runs). A source that must end then ends at its next update.
    void reschedule();

    CLIMegaSocket* getSocket() const { return _s; }
    bool isUploadActive() const { return _uploadActive; }
    bool isSwitchAccepted() const { return _switchAccepted; }

private:
    bool _updateHandshake(bool& handled);
    void _followFile();
    bool _sendRequestWhenDue();
    bool _upload();
    // The block's bytes, from the run read ahead or from the file; false when they cannot be read.
    bool _readBlock(char* out, uint32_t block, int64_t offset, int64_t length, int64_t size);
    bool _checkLiveness();

    // Takes in the received packets, then writes the blocks gathered on the way.
    bool _processRecv(bool switchOnly);
    bool _processPackets(bool switchOnly);
    void _flushBlocks();
    bool _dispatch(const CLIFennicPacket& p);
    void _onBLOCK(const CLIFennicPacket& p);
    void _onWANTS(const CLIFennicPacket& p, size_t length);
    void _onREQUEST(const CLIFennicPacket& p, size_t length);
    // An empty WANTS or REQUEST: the peer asks to stop the upload.
    void _onEmptyAsk(const char* kind);
    // Hands the delivery results to their packets' owners; a failed HAS sends all vectors again
    // (once per call) unless resendHas is clear.
    void _processFeedback(bool resendHas = true);
    bool _processSWITCH(const CLIFennicPacket& p, int seq);
    void sendHASVectors(const std::vector<std::string>& vectors);
    void _createAndSendHASVectors();
    bool _sendREQUEST();
    bool _sendSWITCH(const std::string& version, int type2);
    bool _startDownloading();
    void _stopDownloading();
    void _startUploading();
    void _stopUploading();
    std::string _statisticsLine() const;
    void _reportConnectivity(bool success);
    void _handOver();

    CLISharedData* _sharedData;
    bool _hasSent = false;
    std::string _peer;
    CLIMegaSocket* _s = nullptr;
    std::unique_ptr<ICLIBlockSender> _sender;
    std::map<int, int> _sentPackets;
    QBTimer _requestTimer;
    // The assignment's size when the last REQUEST left (0: none since downloading started).
    int32_t _requestedBlocks = 0;
    // Received blocks that follow each other in the file, not yet written, and the offset of the
    // first; at most WRITE_RUN_BYTES.
    std::string _pendingBlocks;
    int64_t _pendingBlocksOffset = 0;
    // Verified bytes of the file read ahead for the upload, and the offset of the first.
    std::string _readAhead;
    int64_t _readAheadOffset = 0;
    bool _downloadWanted = false;
    bool _reused = false;
    bool _reuseRequested = false;
    std::string _switchVersion;
    bool _initiator = false;
    bool _switchAccepted = false;
    int64_t _switchStart = 0;
    int64_t _takeOverSent = 0;
    int64_t _takeOverReceived = 0;
    int _switchSeq = -1;
    int _speed = 0;
    bool _uploadActive = false;
    bool _ending = false;  // reschedule found the source must end
};
