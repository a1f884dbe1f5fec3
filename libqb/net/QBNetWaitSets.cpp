/*
 * Merges the read, write and error interest in a descriptor into one pollfd and answers queries
 * from the results of the latest poll. Calls go add, then wait, then fired or writable. A slot
 * indexes both m_entries and m_members, which grow together and never shrink, so it stays valid
 * for the life of the object. The free functions at the end turn such results into a socket's
 * state and status text.
 */
#include "QBNetWaitSets.h"

#include <cerrno>

#include "QBLog.h"

namespace {

int setIndex(unsigned set) {
    return set == QBNetWaitSets::READ ? 0 : set == QBNetWaitSets::WRITE ? 1 : 2;
}

}  // namespace

int QBNetWaitSets::add(PlatformSocket sock, unsigned sets) {
    auto found = m_slots.find(sock);
    int slot = found != m_slots.end() ? found->second : -1;
    unsigned joined = slot >= 0 ? m_members[static_cast<size_t>(slot)] : 0;
    for (unsigned set : {READ, WRITE, EXCEPTION}) {
        // A set joined earlier is skipped, so adding a descriptor twice does not use up capacity
        // twice.
        if ((sets & set) == 0 || (joined & set) != 0) {
            continue;
        }
        int& count = m_counts[setIndex(set)];
        if (count >= QBNetWaitSetCapacity) {
            // The other sets are still tried: with 300 descriptors in READ and EXCEPTION but 10 in
            // WRITE, a mask of 7 gives joined 2, polled for POLLOUT alone.
            continue;
        }
        ++count;
        joined |= set;
    }
    // Only a new descriptor can end here; one with a slot already has a set in joined and gets its
    // slot back.
    if (joined == 0) {
        return -1;
    }
    if (slot < 0) {
        slot = static_cast<int>(m_entries.size());
        m_entries.push_back(pollfd{sock, 0, 0});
        m_members.push_back(0);
        m_slots.emplace(sock, slot);
    }
    size_t index = static_cast<size_t>(slot);
    m_members[index] = joined;
    // EXCEPTION adds no event bit because poll() reports POLLERR, POLLHUP and POLLNVAL unasked.
    m_entries[index].events =
        static_cast<short>(((joined & READ) != 0 ? POLLIN : 0) | ((joined & WRITE) != 0 ? POLLOUT : 0));
    return slot;
}

int QBNetWaitSets::wait(int64_t timeoutUsec, int* error) {
    *error = 0;
    for (pollfd& entry : m_entries) {
        entry.revents = 0;
    }
    int result = PlatformPoll(m_entries.data(), m_entries.size(), timeoutUsec);
    if (result < 0) {
        *error = errno;
        // Cleared so that fired and writable answer false after a failure, which the caller relies
        // on when it goes on after an interrupted wait.
        for (pollfd& entry : m_entries) {
            entry.revents = 0;
        }
    }
    return result;
}

bool QBNetWaitSets::fired(int slot, Set set) const {
    if (slot < 0) {
        return false;
    }
    size_t index = static_cast<size_t>(slot);
    unsigned joined = m_members[index];
    // Sets share one revents, so a set the descriptor could not join must be ruled out here.
    if ((joined & set) == 0) {
        return false;
    }
    short revents = m_entries[index].revents;
    constexpr short failed = POLLERR | POLLNVAL;
    switch (set) {
        case READ:
            return (revents & (POLLIN | POLLHUP | failed)) != 0;
        case WRITE:
            return (revents & (POLLOUT | POLLHUP | failed)) != 0;
        case EXCEPTION:
            return (revents & failed) != 0 || ((revents & POLLHUP) != 0 && (joined & READ) == 0);
    }
    return false;
}

bool QBNetWaitSets::writable(int slot) const {
    // Stricter than fired with WRITE, which an error or hang-up alone also satisfies.
    return slot >= 0 && (m_entries[static_cast<size_t>(slot)].revents & POLLOUT) != 0;
}

bool _QBNetWaitCompleteConnect(QBNetTcpSocket* ns, bool writable) {
    // A failed connect shows as an error (and often as writable too); only a socket that can
    // be written and holds no pending error is connected.
    int error = PlatformSocketPendingError(ns->sock);
    if (writable && error == 0) {
        ns->state = QBNetTcpSocket::CONNECTED;
        ns->status = "Connected to '" + ns->remoteHost + "'";
        return true;
    }
    // Sets the status before the log line below prints it. The pending error may be 0 here, when
    // the socket was merely not writable, and then there is no code to log.
    _QBNetWaitMarkFailed(ns);
    if (error > 0) {
        QBLOG(QB_NET, TRACE, ns->status, _QBNetErrorText(error));
    }
    return false;
}

void _QBNetWaitMarkFailed(QBNetTcpSocket* ns) {
    // Only state and text change; the descriptor is not closed here.
    ns->state = QBNetTcpSocket::DEAD;
    ns->status = "Error or failed to connect to '" + ns->remoteHost + "'";
}

void _QBNetWaitMarkReset(QBNetTcpSocket* ns) {
    ns->state = QBNetTcpSocket::DEAD;
    ns->status = "Closed by general select error (" + ns->remoteHost + ")";
}
