// The congestion control of one Mega socket: decides when the next DATA packet (or keep-alive)
// may leave, keeps the window of packets in flight, estimates the round-trip time and the
// retransmission timeout, detects lost packets and produces exactly one delivery result per
// admitted sequence number. It follows TCP's window rules (slow start from 4 packets,
// congestion avoidance, halving on loss, exponential back-off of the timeout up to 5 s) but
// never retransmits: a lost packet is reported as dropped or timed out and the socket's owner
// decides what to send again.
//
// The socket calls canSend with the sequence number of each packet it is about to send (its
// first number is getPipeEndSeqNum() of a fresh sender) and onACK for every ACK that arrives,
// then moves the results out with takeEvents. Sequence numbers are 16-bit and compared in
// serial order. The set of packets in flight is a fixed 256-bit map indexed by sequence number
// modulo 256, so at most 255 packets are in flight and nothing is allocated per packet. Only
// an ACK whose number lies between the oldest packet that may be in flight and the next one
// to be sent counts; anything else is a late acknowledgement and changes nothing.
//
// The retransmission timer is restarted by every acknowledgement and stopped only by a
// timeout, so an idle sender whose timeout is shorter than the pause before its next packet
// goes through the timeout steps (window 4, threshold 8, timeout doubled, RTT forgotten).
//
// Owned by its socket; used only on the download manager's thread, under its lock; no lock
// of its own. Time is QBGetTimeUsec. Messages go to CLI_TCP; a broken invariant ends the
// process.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>
#include <vector>

#include "CLITcpDeliveryEvent.h"
#include "QBObject.h"

// The size of the in-flight map, and the bound of the congestion window.
constexpr int CLITCP_MAXPIPE = 256;

class CLITcpSender : public QBObject {
public:
    // The first sequence number is a random 16-bit draw (QBRandom). minRtoUsec bounds the
    // timeout computed from RTT samples; minStoUsec is the least pause between two canSend
    // calls that halves the window.
    CLITcpSender(std::string description, int64_t minRtoUsec, int64_t minStoUsec);
    ~CLITcpSender() override;

    void test() override;

    // True when the packet with this number may be sent now; it then counts as sent and in
    // flight. retryUsec tells when to ask again: 0 while room is left after this packet,
    // otherwise the time until the retransmission timer runs out (or the whole timeout when
    // it does not run). The number should be getPipeEndSeqNum(); other numbers are warned
    // about and the packet is still accounted under getPipeEndSeqNum().
    bool canSend(uint16_t seqNum, int64_t& retryUsec);
    // An ACK for this sequence number arrived.
    void onACK(uint16_t seqNum);

    // Appends the pending delivery results, in the order they were produced, and forgets them.
    // False (nothing appended) when there are none.
    bool takeEvents(std::vector<CLITcpDeliveryEvent>& out);

    int64_t getNumSent() const { return _numSent; }
    int64_t getNumACKs() const { return _numACKs; }
    int64_t getNumDrops() const { return _numDrops; }
    int64_t getRtt() const { return _rtt; }
    int64_t getRttVar() const { return _rttVar; }
    int64_t getRto() const { return _rto; }
    int64_t getMinRTT() const { return _minRTT; }
    int64_t getBwe() const { return _bwe; }
    int getCwnd() const { return _cwnd; }
    int getSsthresh() const { return _ssthresh; }
    int getPipe() const { return _pipe; }
    uint16_t getPipeStartSeqNum() const { return _pipeStartSeqNum; }
    // The number the next packet must carry.
    uint16_t getPipeEndSeqNum() const { return _pipeEndSeqNum; }
    bool isInFlight(uint16_t seqNum) const { return _pipeBits.test(_bit(seqNum)); }
    const std::string& getDescription() const { return _description; }

private:
    static constexpr int64_t INITIAL_RTO_USEC = 1000000;
    static constexpr int64_t MAX_RTO_USEC = 5000000;
    static constexpr int INITIAL_CWND = 4;
    static constexpr int MIN_LOSS_SSTHRESH = 8;
    static constexpr int STRATEGY_RENO = 0;

    static size_t _bit(uint16_t seqNum) { return seqNum % CLITCP_MAXPIPE; }

    // canSend, in order.
    void _traceState() const;
    void _checkRetransmissionTimeout(int64_t nowUsec);
    void _backOffWhenIdle(int64_t nowUsec);
    int64_t _retryValue(int64_t nowUsec) const;
    void _admit(int64_t nowUsec);
    void _dropOnPipeCollision();

    // onACK, in order.
    bool _isInWindow(uint16_t seqNum) const;
    void _takeRttSample(uint16_t seqNum, int64_t nowUsec);
    void _updateBandwidthEstimate();
    void _acknowledge(uint16_t seqNum, int64_t nowUsec);
    bool _detectLosses(uint16_t seqNum);
    void _advancePipeStart();
    void _updateWindow(bool dropped);

    void _dropPacket(uint16_t seqNum, int result);
    void _endRttMeasurement();
    // The bandwidth-based threshold; logged beside the one applied.
    int64_t _westwoodThreshold() const;

    std::string _description;
    std::bitset<CLITCP_MAXPIPE> _pipeBits;
    uint16_t _pipeStartSeqNum;
    uint16_t _pipeEndSeqNum;
    int _cwnd = INITIAL_CWND;
    int _ssthresh = 2147483647;
    int _pipe = 0;
    int64_t _rtt = 0;
    int64_t _rttVar = 0;
    int _rttSeqNum = -1;
    int64_t _rttTimestampUsec = 0;
    int64_t _rtoTimestampUsec = 0;
    int64_t _rto = INITIAL_RTO_USEC;
    int64_t _minRto;
    int64_t _minSto;
    int64_t _lastCheckUsec = 0;
    int64_t _numSent = 0;
    int64_t _ackCount = 0;
    int64_t _numACKs = 0;
    int64_t _numDrops = 0;
    std::vector<CLITcpDeliveryEvent> _events;
    int _strategy = STRATEGY_RENO;
    int64_t _minRTT = 0;
    int64_t _bwe = 0;
};
