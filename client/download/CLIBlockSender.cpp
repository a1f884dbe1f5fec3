/*
 * Turns a peer's WANT vectors and REQUEST ranges into a sequence of single blocks to send.
 * getNextSendBlock drains the queued ranges first, then walks the vector with a cursor that it
 * leaves on the block it found; onBlockSent clears that bit, marks it in flight and moves the
 * cursor. Blocks in flight are remembered in two separate places: a bit vector parallel to the
 * WANT vector and replaced with it, and a bounded set for REQUEST blocks, from which onFeedback
 * releases those not acknowledged.
 */
#include "CLIBlockSender.h"

#include <algorithm>

#include "CLITcpDeliveryEvent.h"
#include "QBCheck.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTimeClock.h"
#include "QBUrl.h"

namespace {

const std::string RULE(70, '-');

// Bits are numbered from the high end of each byte: bit 0 is 0x80 of byte 0, bit 9 is 0x40 of byte
// 1. The index is not checked here or in setBit, so callers keep it inside the string.
bool testBit(const std::string& bits, int64_t i) {
    return (static_cast<uint8_t>(bits[static_cast<size_t>(i / 8)]) & (0x80u >> (i % 8))) != 0;
}

void setBit(std::string& bits, int64_t i, bool value) {
    char& byte = bits[static_cast<size_t>(i / 8)];
    const uint8_t mask = static_cast<uint8_t>(0x80u >> (i % 8));
    byte = static_cast<char>(value ? (static_cast<uint8_t>(byte) | mask) : (static_cast<uint8_t>(byte) & ~mask));
}

}  // namespace

CLIBlockSender::CLIBlockSender(int64_t size) : fileSize(size), _startTime(QBGetTimeUsec()) {
    QBASSERT(CLI_BLOCK_SENDER, fileSize > 0);
}

void CLIBlockSender::setWANTVector(uint32_t first, bool reverse, const std::string& bits) {
    QBASSERT(CLI_BLOCK_SENDER, !bits.empty());
    const int32_t offset = static_cast<int32_t>(first);
    if (offset < 0 || offset > _lastWantBlock()) {
        QBLOG(CLI_BLOCK_SENDER, WARN, "Received invalid WANT vector: offset=", offset, " but only ",
              _lastWantBlock(), " blocks; ignoring.");
        return;
    }
    QBLOG(CLI_BLOCK_SENDER, TRACE, "Received updated WANT vector, offset=", offset);
    const int32_t oldOffset = _sendOffset;
    const std::string oldInFlight = _inFlightVector;
    _sendReverse = reverse;
    _sendOffset = offset;
    if (reverse) {
        // The walk goes down from the last bit of the new vector; past the file's last block
        // it would stop at once, so it starts at that block instead.
        const int64_t lastBit = static_cast<int64_t>(bits.size()) * 8 - 1;
        // In a file of 10240 bytes the last block allowed is 10: a two-byte vector from block 8
        // has last bit 15, but the walk starts at bit min(15, 10 - 8) = 2.
        _sendVectorSkipOffset = static_cast<int32_t>(std::min(lastBit, _lastWantBlock() - offset));
    } else {
        _sendVectorSkipOffset = 0;
    }
    _sendVector = bits;
    // Needs the new offset and vector in place and the old pair saved above, because it translates
    // between the two numberings. The in-flight bits then start empty, so a block is held back for
    // one vector only: if the vector after that still asks for it, it is sent again.
    _clearReRequested(oldOffset, oldInFlight);
    _inFlightVector.assign(_sendVector.size(), '\0');
}

// Visits the blocks both vectors cover. With one old byte from block 0 and two new bytes from
// block 4, begin is 4 and end is min(8, 20) = 8; without an overlap the loop does not run.
void CLIBlockSender::_clearReRequested(int32_t oldOffset, const std::string& oldInFlight) {
    const int64_t begin = std::max<int64_t>(oldOffset, _sendOffset);
    const int64_t end = std::min<int64_t>(oldOffset + static_cast<int64_t>(oldInFlight.size()) * 8,
                                          _sendOffset + static_cast<int64_t>(_sendVector.size()) * 8);
    for (int64_t block = begin; block < end; ++block) {
        if (testBit(oldInFlight, block - oldOffset)) {
            QBLOG(CLI_BLOCK_SENDER, TRACE, "In-flight block #", block, " has been re-requested; clearing.");
            setBit(_sendVector, block - _sendOffset, false);
        }
    }
}

void CLIBlockSender::clearRequests() { _requestQueue.clear(); }

void CLIBlockSender::addRequest(uint32_t first, uint32_t count) {
    // The ranges come from the peer as they are: a negative first block or an empty or negative
    // count would name blocks outside the file.
    const int32_t signedFirst = static_cast<int32_t>(first);
    const int32_t signedCount = static_cast<int32_t>(count);
    if (signedFirst < 0 || signedCount <= 0 || signedFirst >= _blockCount()) {
        QBLOG(CLI_BLOCK_SENDER, WARN, "Dropping REQUEST range outside the file: first=", signedFirst,
              ", count=", signedCount, ", blocks=", _blockCount());
        return;
    }
    // A file of 2500 bytes has 3 blocks, so a request for 10 blocks from block 1 is queued as 2.
    const int64_t clipped = std::min<int64_t>(signedCount, _blockCount() - signedFirst);
    _requestQueue.push_back(Range{signedFirst, static_cast<int32_t>(clipped)});
}

// The queue decides the way before a block is found: when all its blocks turn out to be in flight,
// the call returns false with fromWants false, and the next call reaches the WANT vector.
bool CLIBlockSender::getNextSendBlock(uint32_t& block, bool& fromWants) {
    if (!_requestQueue.empty()) {
        fromWants = false;
        return _nextRequestedBlock(block);
    }
    fromWants = true;
    return _nextWantedBlock(block);
}

bool CLIBlockSender::_nextRequestedBlock(uint32_t& block) {
    int32_t offset = -1;
    while (!_requestQueue.empty()) {
        Range& range = _requestQueue.front();
        // Copied before the range moves on, since pop_front destroys the element that range refers
        // to. A block already in flight is used up here and not queued again.
        const int32_t taken = range.first;
        ++range.first;
        if (--range.count <= 0) {
            _requestQueue.pop_front();
        }
        if (!_inFlightBlockSet.contains(taken)) {
            offset = taken;
            break;
        }
    }
    if (offset < 0) {
        return false;
    }
    // Makes room before the insert; the block that leaves can be sent again for a later REQUEST
    // even without feedback.
    if (_inFlightBlockSet.size() >= MAX_IN_FLIGHT) {
        _inFlightBlockSet.erase(_inFlightBlockSet.oldestKey());
    }
    QBEXPECT(CLI_BLOCK_SENDER, _inFlightBlockSet.insert( offset ).second);
    block = static_cast<uint32_t>(offset);
    return true;
}

bool CLIBlockSender::_nextWantedBlock(uint32_t& block) {
    // A reverse walk that sent bit 0 leaves the cursor at -1: the vector is done, until the
    // next one comes.
    if (_sendVectorSkipOffset < 0) {
        return false;
    }
    for (;;) {
        if (static_cast<size_t>(_sendVectorSkipOffset / 8) >= _sendVector.size()) {
            return false;
        }
        const int64_t candidate = static_cast<int64_t>(_sendOffset) + _sendVectorSkipOffset;
        if (candidate * BLOCK_SIZE > fileSize) {
            return false;
        }
        if (testBit(_sendVector, _sendVectorSkipOffset)) {
            block = static_cast<uint32_t>(candidate);
            return true;
        }
        _sendVectorSkipOffset += _sendReverse ? -1 : 1;
        if (_sendVectorSkipOffset < 0) {
            return false;
        }
    }
}

void CLIBlockSender::onBlockSent(uint32_t blockOffset, bool fromWants) {
    QBLOG(CLI_BLOCK_SENDER, TRACE, "Sent block #", blockOffset);
    if (fromWants) {
        QBASSERT(CLI_BLOCK_SENDER, blockOffset == static_cast<uint32_t>(_sendOffset + _sendVectorSkipOffset));
        QBASSERT(CLI_BLOCK_SENDER, _sendVector.size( ) == _inFlightVector.size( ));
        setBit(_sendVector, _sendVectorSkipOffset, false);
        setBit(_inFlightVector, _sendVectorSkipOffset, true);
        _sendVectorSkipOffset += _sendReverse ? -1 : 1;
    }
    _fileBytesSent += _blockLength(blockOffset);
}

// In a file of 2500 bytes block 2 has 2500 - 2048 = 452 bytes; a block at or past the end gives 0,
// not a negative length.
int64_t CLIBlockSender::_blockLength(int64_t block) const {
    return std::max<int64_t>(0, std::min<int64_t>(BLOCK_SIZE, fileSize - block * BLOCK_SIZE));
}

void CLIBlockSender::onFeedback(uint32_t block, int result) {
    QBASSERT(CLI_BLOCK_SENDER, QBInRange( static_cast<int>( QBTCPR_ACKNOWLEDGED ), static_cast<int>( result ), static_cast<int>( QBTCPR_CLEARED ) ));
    ++_feedbackCounts[static_cast<size_t>(result)];
    // An acknowledged block stays in the set, so a REQUEST for it is passed over for as long as
    // the set holds it.
    if (result != QBTCPR_ACKNOWLEDGED) {
        const int offset = static_cast<int>(block);
        QBEXPECT(CLI_BLOCK_SENDER, _inFlightBlockSet.erase( offset ));
    }
}

int64_t CLIBlockSender::getFeedbackCount(int result) const {
    if (result < QBTCPR_ACKNOWLEDGED || result > QBTCPR_CLEARED) {
        return 0;
    }
    return _feedbackCounts[static_cast<size_t>(result)];
}

void CLIBlockSender::logPerformance(int64_t totalSent, int64_t totalRecv) {
    if (!QBLOG_ENABLED(QB_PERFORMANCE, INFO)) {
        return;
    }
    const std::string table = performanceTable(totalSent, totalRecv);
    if (!table.empty()) {
        QBLOG_ALWAYS(QB_PERFORMANCE, INFO, table);
    }
}

std::string CLIBlockSender::performanceTable(int64_t totalSent, int64_t totalRecv) const {
    const int64_t elapsed = QBGetTimeUsec() - _startTime;
    // Keeps rate from dividing by 0; share divides by fileSize, which the constructor requires to
    // be above 0.
    if (elapsed == 0) {
        return std::string();
    }
    auto share = [this](int64_t bytes) { return std::to_string(bytes * 100 / fileSize); };
    auto rate = [elapsed](int64_t bytes) { return QBBytesToString(bytes * 1000000 / elapsed); };
    const int64_t overhead = totalSent - _fileBytesSent;
    std::string text = "\n" + RULE + "\n              filesize=" + std::to_string(fileSize);
    text += "\n total file bytes sent=" + std::to_string(_fileBytesSent) + " (" + share(_fileBytesSent) + "%), " +
            rate(_fileBytesSent) + "ps\n" + RULE + "\n      total bytes sent=" + std::to_string(totalSent) + " (" +
            share(totalSent) + "%), " + rate(totalSent);
    text += "ps\n      total bytes recv=" + std::to_string(totalRecv) + " (" + share(totalRecv) + "%), " +
            rate(totalRecv);
    text += "ps\n   overhead bytes sent=" + std::to_string(overhead) + " (" + share(overhead) + "%), " +
            rate(overhead) + "ps\n" + RULE;
    int64_t sum = 0;
    for (int64_t count : _feedbackCounts) {
        sum += count;
    }
    // Without feedback the section is left out, as the percentages divide by the sum. They are
    // rounded down and may add up to less than 100: three equal counts give 33% each.
    if (sum > 0) {
        text += "\n";
        for (int result = QBTCPR_ACKNOWLEDGED; result <= QBTCPR_CLEARED; ++result) {
            const int64_t count = _feedbackCounts[static_cast<size_t>(result)];
            text += std::string(QBTCPRName(result)) + ": " + std::to_string(count) + " (" +
                    std::to_string(count * 100 / sum) + "%)\n";
        }
        text += RULE;
    }
    return text;
}
