// The descriptor sets of one wait: a read set, a write set and an exception set, each holding
// at most QBNetWaitSetCapacity descriptors, watched together by one poll().
//
// A descriptor already in a set is not added again; a full set silently takes nothing more,
// so a descriptor past the capacity is not watched through that set and never fires from it.
// Descriptors of any value are fine (there is no highest-descriptor limit).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "PlatformPoll.h"
#include "PlatformSocket.h"
#include "QBNetSocketCommon.h"

// How many descriptors each of the three sets of one wait holds.
constexpr int QBNetWaitSetCapacity = 300;

class QBNetWaitSets {
public:
    enum Set : unsigned { READ = 1, WRITE = 2, EXCEPTION = 4 };

    // Adds the descriptor to the sets of the mask. Returns the descriptor's slot for the
    // queries below, or -1 when it is in none of the sets (they were all full).
    int add(PlatformSocket sock, unsigned sets);

    // One wait of at most timeoutUsec microseconds: poll()'s result (ready count, 0 on
    // timeout, -1 on failure with the code in *error).
    int wait(int64_t timeoutUsec, int* error);

    // After a successful wait: whether the slot's descriptor fired through the set.
    // Read: data, end of stream or an error to collect. Write: room to write, or an error.
    // Exception: an error on the socket; also a hang-up when the socket is not watched for
    // reading (no read will ever collect it, and poll() would report it on every pass).
    bool fired(int slot, Set set) const;

    // After a successful wait: the slot's descriptor reports room to write (a completed
    // connect shows this way; a failed one shows an error instead or as well).
    bool writable(int slot) const;

private:
    std::vector<pollfd> m_entries;
    std::vector<unsigned> m_members;  // the sets each entry joined
    std::unordered_map<PlatformSocket, int> m_slots;
    int m_counts[3] = {0, 0, 0};
};

// How the waits move a socket on. A CONNECTING socket that a wait found writable: CONNECTED
// with "Connected to '...'" when its connect completed (true), else DEAD (false).
bool _QBNetWaitCompleteConnect(QBNetTcpSocket* ns, bool writable);
// DEAD with "Error or failed to connect to '...'" (the socket reported an error).
void _QBNetWaitMarkFailed(QBNetTcpSocket* ns);
// DEAD with "Closed by general select error (...)" (the wait itself failed).
void _QBNetWaitMarkReset(QBNetTcpSocket* ns);
