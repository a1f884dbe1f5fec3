#include "CLITcpSender.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "QBCheck.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTimeClock.h"
#include "QBUrl.h"

namespace {

// Whether a is at or after b in 16-bit serial order (less than half the range ahead).
bool isAtOrAfter(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>(a - b) < 32768;
}

}  // namespace

CLITcpSender::CLITcpSender(std::string description, int64_t minRtoUsec, int64_t minStoUsec)
    : _description(std::move(description)),
      _pipeStartSeqNum(static_cast<uint16_t>(QBRandom() & 0xFFFF)),
      _pipeEndSeqNum(_pipeStartSeqNum),
      _minRto(minRtoUsec),
      _minSto(minStoUsec) {}

CLITcpSender::~CLITcpSender() = default;

// clang-format off
void CLITcpSender::test() {
    QBObject::test();
    QBINVARIANT_ASSERT(CLI_TCP, "CLITcpSender", _cwnd >= 1);
    QBINVARIANT_ASSERT(CLI_TCP, "CLITcpSender", _ssthresh >= 1);
    QBINVARIANT_ASSERT(CLI_TCP, "CLITcpSender", _cwnd < CLITCP_MAXPIPE);
    QBINVARIANT_ASSERT(CLI_TCP, "CLITcpSender", _rttVar >= 0);
    QBINVARIANT_ASSERT(CLI_TCP, "CLITcpSender", _rtt >= 0);
    QBINVARIANT_ASSERT(CLI_TCP, "CLITcpSender", _numSent == (_pipe + _numACKs + _numDrops));
}
// clang-format on

bool CLITcpSender::takeEvents(std::vector<CLITcpDeliveryEvent>& out) {
    if (_events.empty()) {
        return false;
    }
    out.insert(out.end(), _events.begin(), _events.end());
    _events.clear();
    return true;
}

// ---- canSend ----

bool CLITcpSender::canSend(uint16_t seqNum, int64_t& retryUsec) {
    test();
    QBEXPECT(CLI_TCP, seqNum == _pipeEndSeqNum);
    _traceState();
    QBEXPECT(CLI_TCP, _rtoTimestampUsec || (_pipe < _cwnd));

    const int64_t nowUsec = QBGetTimeUsec();
    _checkRetransmissionTimeout(nowUsec);
    _backOffWhenIdle(nowUsec);
    retryUsec = _retryValue(nowUsec);

    if (_pipe >= _cwnd) {
        QBLOG(CLI_TCP, TRACE, "Should not send: too many packets in flight (", _pipe, "), max is ", _cwnd,
              ". Packet sequence number is: ", seqNum, ". Try again in: ", retryUsec, "usec");
        test();
        return false;
    }
    _admit(nowUsec);
    test();
    return true;
}

void CLITcpSender::_traceState() const {
    QBLOG(CLI_TCP, TRACE, "'", _description, "': pipe=", _pipe, "/", _cwnd, " (", _ssthresh,
          "), bwe=", QBBytesToString(_bwe), "ps, minRTT=", _minRTT / 1000, "ms, RTT=", _rtt / 1000, "+/-",
          _rttVar / 1000, "ms");
}

// Every packet still in flight has timed out: report them all, start again from a window of 4
// and back the timeout off.
void CLITcpSender::_checkRetransmissionTimeout(int64_t nowUsec) {
    if (_rtoTimestampUsec == 0 || nowUsec - _rtoTimestampUsec <= _rto) {
        return;
    }
    const int oldPipe = _pipe;
    for (uint16_t seq = _pipeStartSeqNum; seq != _pipeEndSeqNum; ++seq) {
        if (_pipeBits.test(_bit(seq))) {
            _dropPacket(seq, QBTCPR_TIMEDOUT);
        }
    }
    _pipeStartSeqNum = _pipeEndSeqNum;
    QBASSERT(CLI_TCP, _pipe == 0);

    const int renoss = std::max(oldPipe / 2, MIN_LOSS_SSTHRESH);
    const int64_t westss = _westwoodThreshold();
    const int oldCwnd = _cwnd;
    _cwnd = INITIAL_CWND;
    _ssthresh = renoss;
    QBLOG(CLI_TCP, INFO, "RTO timeout on '", _description, "' (_rtoSet=", _rto, ", cwnd=", oldCwnd, "->",
          _cwnd, ", renoss=", renoss, ", westss=", westss, ", ssthresh=", _ssthresh, ")");

    _rto = std::min(2 * _rto, MAX_RTO_USEC);
    _rtt = 0;
    _rttVar = 0;
    _endRttMeasurement();
    _rtoTimestampUsec = 0;
}

// A pause longer than one round trip (and than the minimum idle time) since the previous call
// means the window no longer reflects the path: halve it, down to the initial window.
void CLITcpSender::_backOffWhenIdle(int64_t nowUsec) {
    if (_lastCheckUsec != 0 && _rtt != 0 && nowUsec > _lastCheckUsec + _rtt &&
        nowUsec > _lastCheckUsec + _minSto) {
        QBLOG(CLI_TCP, TRACE, "Idle connection, backing off CWND for '", _description, "'");
        _cwnd = std::max(_cwnd / 2, INITIAL_CWND);
    }
    _lastCheckUsec = nowUsec;
}

int64_t CLITcpSender::_retryValue(int64_t nowUsec) const {
    if (_pipe + 1 < _cwnd) {
        return 0;
    }
    if (_rtoTimestampUsec != 0) {
        return std::max<int64_t>(0, _rtoTimestampUsec + _rto - nowUsec);
    }
    return _rto;
}

void CLITcpSender::_admit(int64_t nowUsec) {
    _dropOnPipeCollision();

    _pipeBits.set(_bit(_pipeEndSeqNum));
    ++_pipe;
    ++_pipeEndSeqNum;
    ++_numSent;

    if (_rtoTimestampUsec == 0) {
        _rtoTimestampUsec = nowUsec;
    }
    if (_rttSeqNum < 0) {
        QBEXPECT(CLI_TCP, !_rttTimestampUsec);
        // The measurement ends with the acknowledgement of the packet after this one.
        _rttSeqNum = _pipeEndSeqNum;
        _rttTimestampUsec = nowUsec;
    }
}

// The new packet's bit would be the next one to come round to the oldest packet in flight:
// give that packet up so that no two packets in flight ever share a bit.
void CLITcpSender::_dropOnPipeCollision() {
    if (_bit(static_cast<uint16_t>(_pipeEndSeqNum + 1)) != _bit(_pipeStartSeqNum)) {
        return;
    }
    QBLOG(CLI_TCP, WARN, "Pipe collision on #", _pipeEndSeqNum, " for '", _description, "', dropping first.");
    _dropPacket(_pipeStartSeqNum, QBTCPR_DROPPED);
    ++_pipeStartSeqNum;
    // The packets after it may have left already; the oldest must be one still in flight, or
    // the next collision would report a packet a second time.
    _advancePipeStart();
}

// ---- onACK ----

void CLITcpSender::onACK(uint16_t seqNum) {
    test();
    const int64_t nowUsec = QBGetTimeUsec();
    QBLOG(CLI_TCP, TRACE, "Acknowledging #", seqNum, " for '", _description, "'");

    // An ACK for a number outside the window cannot be matched to a packet in flight: its bit
    // may belong to a newer packet whose fate is unknown.
    if (!_isInWindow(seqNum)) {
        QBLOG(CLI_TCP, INFO, "Late acknowledgement on #", seqNum, " for '", _description, "', ignoring.");
        test();
        return;
    }
    _takeRttSample(seqNum, nowUsec);
    _updateBandwidthEstimate();
    if (!_pipeBits.test(_bit(seqNum))) {
        QBLOG(CLI_TCP, INFO, "Late acknowledgement on #", seqNum, " for '", _description, "', ignoring.");
        test();
        return;
    }
    _acknowledge(seqNum, nowUsec);
    const bool dropped = seqNum != _pipeStartSeqNum && _detectLosses(seqNum);
    _advancePipeStart();
    QBASSERT(CLI_TCP, _pipe >= 0);
    _updateWindow(dropped);
    test();
}

bool CLITcpSender::_isInWindow(uint16_t seqNum) const {
    return static_cast<uint16_t>(seqNum - _pipeStartSeqNum) <
           static_cast<uint16_t>(_pipeEndSeqNum - _pipeStartSeqNum);
}

void CLITcpSender::_takeRttSample(uint16_t seqNum, int64_t nowUsec) {
    if (_rttSeqNum < 0 || !isAtOrAfter(seqNum, static_cast<uint16_t>(_rttSeqNum))) {
        return;
    }
    const int64_t sample = nowUsec - _rttTimestampUsec;
    if (sample > 0) {
        if (_rtt == 0) {
            _rtt = sample;
            _rttVar = sample / 2;
        } else {
            const int64_t err = sample - _rtt;
            _rtt += err / 8;
            _rttVar += (std::llabs(err) - _rttVar) / 4;
        }
        _minRTT = _minRTT == 0 ? _rtt : std::min(_minRTT, _rtt);
        _rto = std::max(_rtt + 4 * _rttVar, _minRto);
    } else if (sample == 0) {
        QBLOG(CLI_TCP, INFO, "Ack received immediately: _rtt ", _rtt, ", _rttVar ", _rttVar, ", nowUsec ",
              nowUsec, ", _rttTimestampUsec ", _rttTimestampUsec, ", _minRTT ", _minRTT, ", _rttSeqNum ",
              _rttSeqNum);
    } else {
        QBLOG(CLI_TCP, WARN, "Time runs backwards! _rtt ", _rtt, ", _rttVar ", _rttVar, ", nowUsec ", nowUsec,
              ", _rttTimestampUsec ", _rttTimestampUsec, ", _minRTT ", _minRTT, ", _rttSeqNum ", _rttSeqNum);
    }
    _endRttMeasurement();
}

// The packets in flight, counted as 1024 bytes each, per smoothed round trip.
void CLITcpSender::_updateBandwidthEstimate() {
    if (_rtt == 0) {
        return;
    }
    const int64_t sample = _pipe * int64_t{1024000000} / _rtt;
    _bwe = _bwe == 0 ? sample : (9 * _bwe + sample) / 10;
}

void CLITcpSender::_acknowledge(uint16_t seqNum, int64_t nowUsec) {
    --_pipe;
    ++_numACKs;
    _events.push_back({seqNum, QBTCPR_ACKNOWLEDGED});
    _pipeBits.reset(_bit(seqNum));
    _rtoTimestampUsec = nowUsec;
}

// Walks back from the acknowledged packet to the oldest one: a packet still in flight below
// three packets that have left (acknowledged or dropped) is declared lost.
bool CLITcpSender::_detectLosses(uint16_t seqNum) {
    bool dropped = false;
    int passed = 0;
    for (uint16_t seq = seqNum;; --seq) {
        if (!_pipeBits.test(_bit(seq))) {
            if (passed < 3) {
                ++passed;
            }
        } else if (passed >= 3) {
            _dropPacket(seq, QBTCPR_DROPPED);
            dropped = true;
        }
        if (seq == _pipeStartSeqNum) {
            break;
        }
    }
    return dropped;
}

void CLITcpSender::_advancePipeStart() {
    while (_pipeStartSeqNum != _pipeEndSeqNum && !_pipeBits.test(_bit(_pipeStartSeqNum))) {
        ++_pipeStartSeqNum;
    }
}

void CLITcpSender::_updateWindow(bool dropped) {
    if (dropped) {
        const int oldCwnd = _cwnd;
        const int renoss = std::max(_pipe / 2, MIN_LOSS_SSTHRESH);
        const int64_t westss = _westwoodThreshold();
        _ssthresh = renoss;
        _cwnd = _ssthresh;
        QBLOG(CLI_TCP, INFO, "Packet dropped by '", _description, "' (cwnd=", oldCwnd, "->", _cwnd,
              ", renoss=", renoss, ", westss=", westss, ", ssthresh=", _ssthresh, ")");
        return;
    }
    if (_cwnd < _ssthresh) {
        _ackCount = 0;
    } else if (++_ackCount >= _cwnd) {
        _ackCount = 0;
    } else {
        return;
    }
    if (_cwnd < CLITCP_MAXPIPE - 1) {
        ++_cwnd;
    }
}

// ---- shared steps ----

void CLITcpSender::_dropPacket(uint16_t seqNum, int result) {
    test();
    QBLOG(CLI_TCP, TRACE, "Dropping packet #", seqNum, " for '", _description, "'");
    _events.push_back({seqNum, result});
    _pipeBits.reset(_bit(seqNum));
    --_pipe;
    ++_numDrops;
    _ackCount = 0;
    if (seqNum == _rttSeqNum) {
        QBLOG(CLI_TCP, INFO, "Dropped RTT #", seqNum, ", resetting '", _description, "'.");
        _endRttMeasurement();
    }
    test();
}

void CLITcpSender::_endRttMeasurement() {
    _rttSeqNum = -1;
    _rttTimestampUsec = 0;
}

int64_t CLITcpSender::_westwoodThreshold() const {
    return std::max<int64_t>(_bwe * _minRTT / 1024 / 1000000, MIN_LOSS_SSTHRESH);
}
