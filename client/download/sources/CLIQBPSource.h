// A source that speaks QBP/1.0 with one other client over one TCP connection: it downloads
// ranges of the file from the peer (at most two GETDATA outstanding), serves ranges to the peer
// (one GETDATA at a time, its DATA head written before any byte), or first one and then the
// other when the direction reverses. The File creates it for an outgoing CONNECT or HELPCONNECT,
// on a socket the download manager accepted (CONNECT, SWITCH or HELPCONNECT) and on a pooled
// connection moved to another version of the same master version (SWITCH).
//
// A source ends by returning true from update; its destructor hands an idle connection on (to a
// new source of the version the peer switched to, or to the pool when reuse was asked for) and
// otherwise closes it with a last CLI_CLI_DISCONNECT. The global data's currentQbpSources and the
// File's counts of downloading and uploading peers follow the live sources at every moment.
//
// Owned by its File. Download-manager thread only, under the download manager's lock; no lock of
// its own. Messages go to CLI_DOWNLOAD_MANAGER_QBP.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CLITCPSource.h"

class CLIDownloadManager::QBPSource : public CLIDownloadManager::TCPSource {
public:
    // The states; their names (stateName) are those printed in messages.
    enum State {
        CLINDLM_INVALID = 0,             // before the first state change and after a reset
        CLINDLM_OPENINGCONNECT = 1,      // CONNECT sent on an own connection, waiting for AUTH_STATUS
        CLINDLM_OPENINGHELPCONNECT = 2,  // Authorized sent on a help-connect, waiting for a GETDATA
        CLINDLM_DOWNLOADING = 3,         // requesting ranges
        CLINDLM_UPLOADING = 4,           // serving ranges
        CLINDLM_SWITCHING = 5,           // SWITCH sent on a pooled connection, waiting for AUTH_STATUS
    };
    static const char* stateName(int state);

    // Nothing moving for this long ends the source (not while downloading without requests).
    static constexpr int64_t TIMER_USEC = 10000000;
    // Outstanding GETDATA requests at most.
    static constexpr size_t MAX_REQUESTS = 2;
    // Body reads or writes of one held message in one pass at most (while bytes keep moving).
    static constexpr int BODY_STEPS_PER_PASS = 16;

    // peer: "<guid>(TCP4:<ip>:<port>)". s: an accepted or pooled socket (taken), or null to
    // open one to the peer. upload: this side uploads (an accepted CONNECT or SWITCH with a
    // socket, an outgoing HELPCONNECT without). switching: SWITCH on a pooled socket (needs s).
    // initialSpeed: the pool's saved speed, the scheduler's starting estimate.
    QBPSource(CLIGlobalData* globalData, ICLISourceFile* file, QBJsonLockingData* configuration,
              int initialSpeed, std::shared_ptr<CLIFileAttributes> fileAttr, const std::string& peer,
              QBNetTcpSocket* s, bool upload, bool switching);
    ~QBPSource() override;

    bool update(bool readable, bool writable) override;
    std::string getDescription() override;
    bool isUploading() override;
    bool isDownloading() override;
    bool isPeer() override;
    void stopDownloading() override;

    // At destruction the connection goes to the pool instead of being closed.
    void setForReuse();
    // At destruction the connection moves to a new source for version (not empty).
    void setForSwitch(const std::string& version);

    int getState() const { return _state; }
    // Ends the process when the state is out of range.
    void test() override;

protected:
    QBProxyConnector* _createConnector(bool direct) override;

private:
    // Construction by case.
    void _constructOutgoing(bool help);
    void _constructAccepted(bool help, bool switching, QBNetTcpSocket* s);
    // Steps of update; each returns true when the source ends.
    bool _update();
    bool _checkSocketAlive();
    bool _checkSwitchDeadline();
    bool _checkTimer();
    bool _readMessage();
    bool _handleBody();
    void _issueRequests();
    void _finishPass();
    // Handling of one new head by its name; true ends the source.
    bool _handleHead();
    bool _onAuthStatus();
    bool _onGetData();
    bool _onData();
    bool _onSwitch();
    // The reason to refuse a GETDATA range after the source turned uploading ("" to serve it);
    // reversed: the source turned downloading instead and the head was dropped.
    std::string _rangeCheck(int64_t offset, int64_t length, bool& reversed);
    // Sends the reason as the last message, sets status 12 when none was set; always true.
    bool _refuse(const std::string& reason);
    bool _sendFileBytes();

    void _changeState(State next);
    void _leaveDownloadSide();
    void _reset();
    void _sendAuthStatus(bool declined);
    // Hands the connection to the switch or the pool; true when it left the source.
    bool _handOver(const std::string& masterVersion);
    bool _byFileId() const;
    int32_t _customerId() const;
    std::string _fileIdOrHash() const;
    int64_t _shareableProgress() const;
    static int32_t _statusFromRefusal(const std::string& text);

    std::string _peer;
    State _state = CLINDLM_INVALID;
    int64_t _switchStart = 0;
    bool _reuseRequested = false;
    std::string _switchVersion;
    std::string _address;
    std::string _guid;
};
