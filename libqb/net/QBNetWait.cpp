/*
 * Registers the live ports and sockets in one QBNetWaitSets, polls once, then turns the results
 * into state changes on those same objects. Slots gathered while registering run parallel to the
 * input lists, so the pass after the poll has to walk the same lists in the same order. Both
 * public forms share one routine and differ only in whether it gets a vector to fill. Write
 * sockets can end the wait, but their state is not changed through that list.
 */
#include "QBNetWait.h"

#include <vector>

#include "QBCheck.h"
#include "QBNetWaitSets.h"
#include "QBThread.h"

namespace {

// Adds the alive ports of a list (read and error sets); a slot per entry of the list, -1
// for the ones not watched.
template <typename Port>
void addPorts(const std::list<Port*>& ports, const char* nullText, QBNetWaitSets& sets,
              std::vector<int>& slots, int& count) {
    for (Port* p : ports) {
        int slot = -1;
        if (p == nullptr) {
            QBLOG(QB_NET, WARN, nullText);
        } else if (p->alive) {
            slot = sets.add(p->sock, QBNetWaitSets::READ | QBNetWaitSets::EXCEPTION);
            // Counted even when add returned -1 because the sets were full: count only tells
            // whether anything live was passed in.
            ++count;
        }
        // Pushed for null and dead ports too, so that the i-th slot still belongs to the i-th port
        // when markPortsFailed walks the list again.
        slots.push_back(slot);
    }
}

template <typename Port>
void markPortsFailed(const std::list<Port*>& ports, const std::vector<int>* slots,
                     const QBNetWaitSets* sets) {
    size_t index = 0;
    for (Port* p : ports) {
        // Null slots mean the wait itself failed: every non-null port is marked, and sets, null as
        // well then, is not touched. Otherwise a slot of -1 never fires, so an unwatched port
        // keeps its state.
        if (p != nullptr && (slots == nullptr || sets->fired((*slots)[index], QBNetWaitSets::EXCEPTION))) {
            p->alive = false;
        }
        ++index;
    }
}

// The wait of both forms; readable may be null (the first form).
bool qbNetWaitReporting(const std::list<QBNetUdpPort*>& udpPorts, const std::list<QBNetTcpPort*>& tcpPorts,
                        const std::list<QBNetTcpSocket*>& readSockets,
                        const std::list<QBNetTcpSocket*>& writeSockets, int64_t timeout,
                        std::vector<QBNetTcpSocket*>* readable) {
    QBASSERT(QB_NET, timeout >= 0);
    QBNetWaitSets sets;
    int count = 0;
    std::vector<int> udpSlots, tcpSlots, readSlots;
    addPorts(udpPorts, "UdpPort NULL!", sets, udpSlots, count);
    addPorts(tcpPorts, "TcpPort NULL!", sets, tcpSlots, count);
    for (QBNetTcpSocket* ns : readSockets) {
        int slot = -1;
        if (ns == nullptr) {
            QBLOG(QB_NET, WARN, "TcpSocket NULL!");
        } else if (ns->state != QBNetTcpSocket::DEAD) {
            unsigned wanted = QBNetWaitSets::READ | QBNetWaitSets::EXCEPTION;
            // A finished connect shows as room to write, so without WRITE a successful one would
            // not end the wait.
            if (ns->state == QBNetTcpSocket::CONNECTING) {
                wanted |= QBNetWaitSets::WRITE;
            }
            slot = sets.add(ns->sock, wanted);
            ++count;
        }
        readSlots.push_back(slot);
    }
    for (QBNetTcpSocket* ns : writeSockets) {
        if (ns == nullptr) {
            QBLOG(QB_NET, WARN, "TcpSocket NULL!");
        } else if (ns->state != QBNetTcpSocket::DEAD) {
            // The slot is not needed later. A socket that is also in readSockets shares its entry:
            // its mask grows from 5 (READ and EXCEPTION) to 7, and the slot stored for it stays
            // valid.
            sets.add(ns->sock, QBNetWaitSets::WRITE);
            ++count;
        }
    }

    if (count == 0) {
        QBThreadSleep(timeout);
        return false;
    }

    int error = 0;
    int result = sets.wait(timeout, &error);
    if (result < 0 && _QBNetIsFatalError(error)) {
        QBLOG(QB_NET, WARN, "WARNING Error while polling, resetting everything .", _QBNetErrorText(error));
        markPortsFailed(udpPorts, nullptr, nullptr);
        markPortsFailed(tcpPorts, nullptr, nullptr);
        for (QBNetTcpSocket* ns : readSockets) {
            if (ns != nullptr) {
                _QBNetWaitMarkReset(ns);
                if (readable != nullptr) {
                    readable->push_back(ns);
                }
            }
        }
        return true;
    }

    // A failure with a benign code (interrupted) counts as a return with nothing ready.
    markPortsFailed(udpPorts, &udpSlots, &sets);
    markPortsFailed(tcpPorts, &tcpSlots, &sets);
    size_t index = 0;
    for (QBNetTcpSocket* ns : readSockets) {
        // The index moves on before the null check, which keeps the slots aligned with the list.
        int slot = readSlots[index++];
        if (ns == nullptr) {
            continue;
        }
        if (slot < 0) {
            // Not watched (dead, or past the sets' capacity): only receiving can tell.
            if (readable != nullptr) {
                readable->push_back(ns);
            }
            continue;
        }
        bool collect = sets.fired(slot, QBNetWaitSets::READ);
        // Errors come first, since they also fire READ and WRITE and would otherwise reach the
        // connect branch. A CONNECTING socket with POLLHUP alone fires WRITE but not EXCEPTION, as
        // it is watched for reading; writable is then false and completing the connect makes it
        // DEAD.
        if (sets.fired(slot, QBNetWaitSets::EXCEPTION)) {
            _QBNetWaitMarkFailed(ns);
            collect = true;
        } else if (ns->state == QBNetTcpSocket::CONNECTING && sets.fired(slot, QBNetWaitSets::WRITE)) {
            _QBNetWaitCompleteConnect(ns, sets.writable(slot));
            collect = true;
        }
        if (collect && readable != nullptr) {
            readable->push_back(ns);
        }
    }
    // A benign failure gives -1 and so returns true as well, although no slot fired.
    return result != 0;
}

}  // namespace

bool QBNetWait(const std::list<QBNetUdpPort*>& udpPorts, const std::list<QBNetTcpPort*>& tcpPorts,
               const std::list<QBNetTcpSocket*>& readSockets, const std::list<QBNetTcpSocket*>& writeSockets,
               int64_t timeout) {
    return qbNetWaitReporting(udpPorts, tcpPorts, readSockets, writeSockets, timeout, nullptr);
}

bool QBNetWait(const std::list<QBNetUdpPort*>& udpPorts, const std::list<QBNetTcpPort*>& tcpPorts,
               const std::list<QBNetTcpSocket*>& readSockets, const std::list<QBNetTcpSocket*>& writeSockets,
               int64_t timeout, std::vector<QBNetTcpSocket*>& readable) {
    return qbNetWaitReporting(udpPorts, tcpPorts, readSockets, writeSockets, timeout, &readable);
}
