/*
 * Turns a list of registered handles into one wait on read, write and error sets, and its outcome
 * into events. An entry's type decides how its untyped handle is cast back. Each wait goes through
 * the entries twice: first to register descriptors by socket state and wanted flags, then, in the
 * same order, to read what fired, move sockets to their new state and append events. Entries and
 * sets are heap objects freed by explicit calls, so an entry has to outlive the events that point
 * to it.
 */
#include "QBNetEventSet.h"

#include <algorithm>
#include <vector>

#include "QBCheck.h"
#include "QBDelete.h"
#include "QBNetTcpSocket.h"
#include "QBNetWaitSets.h"
#include "QBThread.h"

namespace {

QBNetEventSetEntry* addEntry(QBNetEventSet* es, void* handle, int32_t type) {
    QBNetEventSetEntry* entry = new QBNetEventSetEntry;
    entry->handle = handle;
    entry->type = type;
    entry->wantedFlags = 0;
    // The list and the caller share this pointer; QBNetEventSetRemoveEntry later searches for it
    // by value and frees it.
    es->entryList.push_back(entry);
    return entry;
}

// The sets a socket is watched in, by its state (a broken record ends the process).
unsigned socketSets(const QBNetTcpSocket* ns, int32_t wantedFlags) {
    switch (ns->state) {
        case QBNetTcpSocket::CONNECTING:
            // The owner's flags are ignored here: a finished connect shows up as writability and
            // has to be noticed even when the owner asked for nothing.
            return QBNetWaitSets::READ | QBNetWaitSets::WRITE | QBNetWaitSets::EXCEPTION;
        case QBNetTcpSocket::CONNECTED:
            return ((wantedFlags & QBNetWantRead) != 0 ? QBNetWaitSets::READ : 0u) |
                   ((wantedFlags & QBNetWantWrite) != 0 ? QBNetWaitSets::WRITE : 0u) |
                   QBNetWaitSets::EXCEPTION;
        // Wanted flags do not count in this state either. Reading stays watched because the peer's
        // end of stream also makes a socket readable; writing is not watched.
        case QBNetTcpSocket::SHUTTING_DOWN:
            return QBNetWaitSets::READ | QBNetWaitSets::EXCEPTION;
        case QBNetTcpSocket::DEAD:
            // An empty mask keeps the socket out of the wait, so a DEAD socket produces no further
            // events while its entry remains.
            return 0;
        default:
            QBLOG_ALWAYS(QB_NET, ERROR, "Invalid socket state #", ns->state, ", aborting.");
            QBSimulateAbortSignal();
    }
}

// Takes whatever is not TCP_PORT for a UDP port, so callers must have sorted out socket entries
// and invalid types first. portLocalHost relies on the same.
PlatformSocket portSocket(const QBNetEventSetEntry* entry) {
    return entry->type == QBNetEventSetEntry::TCP_PORT ? static_cast<QBNetTcpPort*>(entry->handle)->sock
                                                       : static_cast<QBNetUdpPort*>(entry->handle)->sock;
}

const std::string& portLocalHost(const QBNetEventSetEntry* entry) {
    return entry->type == QBNetEventSetEntry::TCP_PORT ? static_cast<QBNetTcpPort*>(entry->handle)->localHost
                                                       : static_cast<QBNetUdpPort*>(entry->handle)->localHost;
}

[[noreturn]] void invalidType(int32_t type) {
    QBLOG_ALWAYS(QB_NET, ERROR, "Invalid entry type #", type, ", aborting.");
    QBSimulateAbortSignal();
}

// The event borrows the entry and its handle. Once QBNetEventSetRemoveEntry has freed the entry,
// events still in the list that name it must not be followed.
void addEvent(std::list<QBNetEvent>& events, QBNetEventSetEntry* entry, int32_t flags) {
    QBNetEvent event;
    event.entry = entry;
    event.type = entry->type;
    event.flags = flags;
    event.handle = entry->handle;
    events.push_back(event);
}

}  // namespace

QBNetEventSet* QBNetEventSetOpen() {
    return new QBNetEventSet;
}

void QBNetEventSetClose(QBNetEventSet* es) {
    QBASSERT(QB_NET, es);
    QBEXPECT(QB_NET, es->entryList.empty());
    QBDeleteOrDie(es);
}

QBNetEventSetEntry* QBNetEventSetAddTCPSocketEntry(QBNetEventSet* es, QBNetTcpSocket* s) {
    QBASSERT(QB_NET, es);
    QBASSERT(QB_NET, s);
    return addEntry(es, s, QBNetEventSetEntry::TCP_SOCKET);
}

QBNetEventSetEntry* QBNetEventSetAddTCPPortEntry(QBNetEventSet* es, QBNetTcpPort* p) {
    QBASSERT(QB_NET, es);
    QBASSERT(QB_NET, p);
    return addEntry(es, p, QBNetEventSetEntry::TCP_PORT);
}

QBNetEventSetEntry* QBNetEventSetAddUDPPortEntry(QBNetEventSet* es, QBNetUdpPort* p) {
    QBASSERT(QB_NET, es);
    QBASSERT(QB_NET, p);
    return addEntry(es, p, QBNetEventSetEntry::UDP_PORT);
}

void QBNetEventSetRemoveEntry(QBNetEventSetEntry* entry, QBNetEventSet* es) {
    QBASSERT(QB_NET, es);
    QBASSERT(QB_NET, entry);
    auto found = std::find(es->entryList.begin(), es->entryList.end(), entry);
    if (found == es->entryList.end()) {
        QBLOG(QB_NET, WARN, "Expected condition false. (QBSequenceContains(es->entryList, entry))");
    } else {
        es->entryList.erase(found);
    }
    QBDeleteOrDie(entry);
}

void QBNetEventSetUpdateEntry(QBNetEventSetEntry* entry, int32_t wantedFlags) {
    QBASSERT(QB_NET, entry);
    entry->wantedFlags = wantedFlags;
}

int32_t QBNetEventSetGetFlags(QBNetEventSetEntry* entry) {
    QBASSERT(QB_NET, entry);
    return entry->wantedFlags;
}

bool QBNetEventSetWait(QBNetEventSet* es, int64_t timeout, std::list<QBNetEvent>& events) {
    QBASSERT(QB_NET, es);
    QBASSERT(QB_NET, timeout >= 0);
    QBNetWaitSets sets;
    // One slot per entry, in list order, with -1 for an entry that is not watched. The second pass
    // finds its results through this parallel order, so the entry list must not change in between.
    std::vector<int> slots;
    slots.reserve(es->entryList.size());
    // Counts the handles watched (a real descriptor 0 counts like any other).
    int count = 0;
    for (QBNetEventSetEntry* entry : es->entryList) {
        int slot = -1;
        if (entry == nullptr) {
            QBLOG(QB_NET, WARN, "Event set entry was NULL!");
        } else if (entry->type == QBNetEventSetEntry::TCP_SOCKET) {
            QBNetTcpSocket* ns = static_cast<QBNetTcpSocket*>(entry->handle);
            unsigned wanted = socketSets(ns, entry->wantedFlags);
            if (wanted != 0) {
                slot = sets.add(ns->sock, wanted);
                ++count;
            }
        } else if (entry->type == QBNetEventSetEntry::TCP_PORT ||
                   entry->type == QBNetEventSetEntry::UDP_PORT) {
            slot = sets.add(portSocket(entry), QBNetWaitSets::READ | QBNetWaitSets::EXCEPTION);
            ++count;
        } else {
            invalidType(entry->type);
        }
        // Pushed for NULL entries and DEAD sockets too; leaving them out would shift the slots of
        // all later entries.
        slots.push_back(slot);
    }

    // Reached when the set is empty or holds just NULL entries and DEAD sockets. Sleeping keeps a
    // caller that loops on the wait from spinning.
    if (count == 0) {
        QBThreadSleep(timeout);
        return false;
    }

    int error = 0;
    int result = sets.wait(timeout, &error);
    // A fatal error belongs to the wait as a whole and not to one entry, so every TCP socket is
    // marked reset and reported with flags 0. Ports are left alone and get no event.
    if (result < 0 && _QBNetIsFatalError(error)) {
        QBLOG(QB_NET, WARN, "WARNING Error while polling, resetting everything .", _QBNetErrorText(error));
        for (QBNetEventSetEntry* entry : es->entryList) {
            if (entry != nullptr && entry->type == QBNetEventSetEntry::TCP_SOCKET) {
                _QBNetWaitMarkReset(static_cast<QBNetTcpSocket*>(entry->handle));
                addEvent(events, entry, 0);
            }
        }
        return !events.empty();
    }

    // A failure with a benign code (interrupted) counts as a return with nothing ready.
    size_t index = 0;
    for (QBNetEventSetEntry* entry : es->entryList) {
        // The index moves on before the NULL check, which keeps it in step with the entries that
        // are skipped.
        int slot = slots[index++];
        if (entry == nullptr) {
            QBLOG(QB_NET, WARN, "Event set entry was NULL!");
            continue;
        }
        if (slot < 0) {
            continue;
        }
        if (entry->type != QBNetEventSetEntry::TCP_SOCKET) {
            // An error wins over readability: a port that fired for both gives no event in this
            // wait.
            if (sets.fired(slot, QBNetWaitSets::EXCEPTION)) {
                QBLOG(QB_NET, WARN, "Port '", portLocalHost(entry), "' died, ignoring.");
                // Collect the error, or every following wait would report it again at once.
                PlatformSocketPendingError(portSocket(entry));
            } else if (sets.fired(slot, QBNetWaitSets::READ)) {
                addEvent(events, entry, QBNetEventReadable);
            }
            continue;
        }
        QBNetTcpSocket* ns = static_cast<QBNetTcpSocket*>(entry->handle);
        // Tested before the connect and readiness cases, so a socket with an error is reported
        // just once, with flags 0, even if it was readable or writable as well.
        if (sets.fired(slot, QBNetWaitSets::EXCEPTION)) {
            _QBNetWaitMarkFailed(ns);
            addEvent(events, entry, 0);
        } else if (ns->state == QBNetTcpSocket::CONNECTING && sets.fired(slot, QBNetWaitSets::WRITE)) {
            // The connect is settled here and not by the owner. Readability that fired along with
            // it is left out of this event; a later wait reports it if the owner wants reading.
            bool connected = _QBNetWaitCompleteConnect(ns, sets.writable(slot));
            addEvent(events, entry, connected ? QBNetEventWritable : 0);
        } else {
            // No check against the wanted flags is needed, since socketSets registered a connected
            // socket just for what its owner wants.
            int32_t flags = (sets.fired(slot, QBNetWaitSets::READ) ? QBNetEventReadable : 0) |
                            (sets.fired(slot, QBNetWaitSets::WRITE) ? QBNetEventWritable : 0);
            if (flags != 0) {
                addEvent(events, entry, flags);
            }
        }
    }
    return !events.empty();
}
