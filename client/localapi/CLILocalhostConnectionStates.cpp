/*
 * Gives the three states their behaviour in a pass, where read decides whether the connection
 * lives on and process then acts. READING does its work in read and PROCESSING mainly in process,
 * while CLOSING merely checks its limits. The two states that parse nothing let bytes pile up in
 * the receive buffer, so both hold it to the same bound.
 */
#include "CLILocalhostConnectionStates.h"

#include "QBLog.h"

// One shared object per state serves all connections; a state is recognised by its address, so no
// second instance may be made.
const CLILocalhostConnection::ReadingState CLILocalhostConnection::ReadingState::INSTANCE;
const CLILocalhostConnection::ProcessingState CLILocalhostConnection::ProcessingState::INSTANCE;
const CLILocalhostConnection::ClosingState CLILocalhostConnection::ClosingState::INSTANCE;

namespace {

// While nothing more is read as a request, what arrives only waits; a peer that keeps sending
// is cut off.
bool holdWaitingBytes(const std::string& receiveBuffer, const CLILocalhostConnection::State& state) {
    // Exactly 65536 waiting bytes still pass; 65537 end the connection.
    if (receiveBuffer.size() <= CLILocalhostConnection::MAX_BUFFERED_BYTES) {
        return true;
    }
    QBLOG(CLI_LOCALHOST_CONNECTION, WARN, "More than ",
          static_cast<unsigned long>(CLILocalhostConnection::MAX_BUFFERED_BYTES), " bytes waiting in state ",
          state.toString(), ", closing the connection.");
    return false;
}

}  // namespace

bool CLILocalhostConnection::hasUnparsedInput() const {
    return m_unparsedInput && m_state == &ReadingState::INSTANCE && !m_socketLent;
}

bool CLILocalhostConnection::ReadingState::read(CLILocalhostConnection& connection) const {
    return connection._readInReading();
}

void CLILocalhostConnection::ReadingState::process(CLILocalhostConnection&, bool&, bool&, bool&) const {}

bool CLILocalhostConnection::ProcessingState::read(CLILocalhostConnection& connection) const {
    return holdWaitingBytes(connection.m_receiveBuffer, *this);
}

void CLILocalhostConnection::ProcessingState::process(CLILocalhostConnection& connection, bool& wantsWrite,
                                                      bool& notifyDownloadManager, bool& transferred) const {
    if (!connection.m_responseReady && connection.m_apiRequest) {
        // A call that may act for its caller waits until the caller is known.
        if (!connection._callerReadyForCall()) {
            return;
        }
        connection._processApiRequest(notifyDownloadManager, transferred);
    }
    // Not an else: an answer completed just above goes out in the same pass. Once transferred, the
    // cache request writes to the socket, and sending here as well would mix two senders.
    if (connection.m_responseReady && !transferred) {
        connection._send(wantsWrite);
    }
}

bool CLILocalhostConnection::ClosingState::read(CLILocalhostConnection& connection) const {
    if (connection._waitedTooLong()) {
        QBLOG(CLI_LOCALHOST_CONNECTION, INFO, "Peer did not close within ",
              static_cast<long long>(CLILocalhostConnection::HEAD_TIMEOUT_USEC / 1000000),
              " seconds of the shutdown, closing the connection.");
        return false;
    }
    return holdWaitingBytes(connection.m_receiveBuffer, *this);
}

void CLILocalhostConnection::ClosingState::process(CLILocalhostConnection&, bool&, bool&, bool&) const {}
