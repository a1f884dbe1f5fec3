// Turns the configured NAT-discovery servers (STUNHostList, "host:port" entries) into a set of
// "a.b.c.d:port" addresses. A name that answers with different addresses in turn (round-robin
// naming) is resolved again and again, a few passes per round and one round per period, until a
// nominal number of distinct addresses is known. Entries that already are addresses are taken
// once and then left out of further rounds. Between configuration changes rounds only add
// addresses; a new configuration starts again from an empty set.
//
// Lookups block the calling thread. They go through a resolve function: by default the system
// resolver (QBNetDnsResolveNameToIpList), or, once a name server is set, direct queries to that
// server (CLIDnsLookup); tests may install their own function.
//
// Ownership: the online manager embeds one and reads its resolved set and round timer. Threads:
// only the online-manager thread, under the owner's lock; no lock of its own. Messages go to the
// channel CLI_ITERATIVE_HOST_RESOLVER.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "QBTimer.h"

class CLIIterativeHostResolver {
public:
    using HostSet = std::unordered_set<std::string>;
    // Appends every IPv4 address (network byte order) of the name; nothing when it does not resolve.
    using ResolveFunction = std::function<void(const std::string& name, std::vector<uint32_t>* results)>;

    CLIIterativeHostResolver();
    virtual ~CLIIterativeHostResolver();
    CLIIterativeHostResolver(const CLIIterativeHostResolver&) = delete;
    CLIIterativeHostResolver& operator=(const CLIIterativeHostResolver&) = delete;

    // Takes a configuration and runs a first round. True when the resolved set differs from the
    // set before the call. The same hosts with the same three numbers change nothing (false).
    bool updateConfig(const std::vector<std::string>& hosts, int64_t timeBetweenResolutionsSec,
                      uint32_t maxResolutionsPerRound, uint32_t nominalNumResolvedHosts);
    // One round; true when the number of resolved addresses changed.
    bool resolve();

    const HostSet& getResolvedSet() const { return m_resolved; }
    const HostSet& getHostsToResolve() const { return m_hostsToResolve; }
    const QBTimer& getRoundTimer() const { return m_roundTimer; }
    // Whether the next round is due.
    bool isRoundDue() const { return m_roundTimer.isExpired(); }

    // Replaces the lookup (an empty function restores the default).
    void setResolveFunction(ResolveFunction resolve);
    // Sends lookups straight to this name server ("a.b.c.d:port"); empty: the system resolver.
    void setNameServer(const std::string& endpoint);

    // Appends "a.b.c.d:port" for every address of the entry's host; an entry that QBSplitHost
    // rejects adds nothing.
    void resolveHostToIpPorts(const std::string& hostPort, std::vector<std::string>& out) const;

private:
    // One pass over the hosts still to resolve, counted from 0.
    void _resolvePass(uint32_t pass);
    // Arms the round timer when more addresses are wanted and names remain; else disarms it.
    void _scheduleNextRound();

    HostSet m_resolved;
    HostSet m_configuredHosts;
    HostSet m_hostsToResolve;
    QBTimer m_roundTimer;  // duration 0: no round due
    int64_t m_timeBetweenResolutionsSec = 0;
    uint32_t m_maxResolutionsPerRound = 0;
    uint32_t m_nominalNumResolvedHosts = 0;
    ResolveFunction m_resolve;
};
