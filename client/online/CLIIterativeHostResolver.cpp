/*
 * Turns a configured set of host:port entries into a set of address:port entries, working in
 * rounds until a wanted number is reached. A new configuration discards the earlier results and
 * runs a round at once, so the lookup function or name server has to be chosen before it. Each
 * round repeats passes over the hosts still to resolve, merges what they yield and then sets the
 * timer for the next round or clears it. Nothing here waits on that timer; a later round starts
 * when resolve is called again.
 */
#include "CLIIterativeHostResolver.h"

#include <utility>

#include "CLIDnsLookup.h"
#include "QBLog.h"
#include "QBNetAddress.h"
#include "QBTimeClock.h"

CLIIterativeHostResolver::CLIIterativeHostResolver() {
    setResolveFunction(nullptr);
}

CLIIterativeHostResolver::~CLIIterativeHostResolver() = default;

void CLIIterativeHostResolver::setResolveFunction(ResolveFunction resolve) {
    // An empty function is replaced by the system lookup, so m_resolve can always be called
    // without a check.
    m_resolve = resolve ? std::move(resolve) : ResolveFunction(QBNetDnsResolveNameToIpList);
}

void CLIIterativeHostResolver::setNameServer(const std::string& endpoint) {
    if (endpoint.empty()) {
        setResolveFunction(nullptr);
        return;
    }
    // The endpoint is captured by value because the stored function outlives this call.
    setResolveFunction([endpoint](const std::string& name, std::vector<uint32_t>* results) {
        CLIDnsLookup::resolve(endpoint, name, *results);
    });
}

// Returns whether the resolved set changed, not whether the configuration was accepted: new
// settings that lead to the same addresses give false.
bool CLIIterativeHostResolver::updateConfig(const std::vector<std::string>& hosts,
                                            int64_t timeBetweenResolutionsSec,
                                            uint32_t maxResolutionsPerRound,
                                            uint32_t nominalNumResolvedHosts) {
    const HostSet hostSet(hosts.begin(), hosts.end());
    if (hostSet == m_configuredHosts && timeBetweenResolutionsSec == m_timeBetweenResolutionsSec &&
        maxResolutionsPerRound == m_maxResolutionsPerRound &&
        nominalNumResolvedHosts == m_nominalNumResolvedHosts) {
        return false;
    }
    m_timeBetweenResolutionsSec = timeBetweenResolutionsSec;
    m_maxResolutionsPerRound = maxResolutionsPerRound;
    m_nominalNumResolvedHosts = nominalNumResolvedHosts;
    m_configuredHosts = hostSet;
    // A working copy: passes remove entries from it, while m_configuredHosts stays whole so that
    // the same configuration is recognised next time.
    m_hostsToResolve = hostSet;
    QBLOG(CLI_ITERATIVE_HOST_RESOLVER, INFO, "New config: hostsToResolve [", QBJoin(m_hostsToResolve),
          "]; timeBetweenResolutionsSec = ", m_timeBetweenResolutionsSec,
          " sec; maxResolutionsPerRound = ", m_maxResolutionsPerRound,
          "; nominalNumResolvedHosts = ", m_nominalNumResolvedHosts, ".");

    // The answer compares with the set the owner last saw, not with the emptied one: a new
    // configuration that resolves to nothing must still withdraw the old addresses.
    const HostSet before = std::move(m_resolved);
    // A moved-from set has no guaranteed content, so it is emptied explicitly before the new round
    // fills it.
    m_resolved.clear();
    resolve();
    return m_resolved != before;
}

bool CLIIterativeHostResolver::resolve() {
    QBLOG(CLI_ITERATIVE_HOST_RESOLVER, INFO, "Resolving [", QBJoin(m_hostsToResolve),
          "].  Current resolved set: [", QBJoin(m_resolved), "].");
    // Passes only add to m_resolved, so comparing sizes is enough to notice a change within a
    // round.
    const size_t resolvedBefore = m_resolved.size();
    const size_t hostsBefore = m_hostsToResolve.size();

    // The limit is tested after a pass, so a limit of 0 still allows one pass and a limit of 2
    // allows passes 0, 1 and 2. When enough addresses are already known, no pass runs.
    for (uint32_t pass = 0; m_resolved.size() < m_nominalNumResolvedHosts; ++pass) {
        _resolvePass(pass);
        if (pass >= m_maxResolutionsPerRound) {
            break;
        }
    }
    _scheduleNextRound();
    if (m_resolved.empty() && hostsBefore > 0) {
        QBLOG(CLI_ITERATIVE_HOST_RESOLVER, WARN, "Currently have no resolved hosts after resolve attempt.");
    }
    QBLOG(CLI_ITERATIVE_HOST_RESOLVER, INFO, "After resolution:  Current set to resolve: [",
          QBJoin(m_hostsToResolve), "].  Current resolved set: [", QBJoin(m_resolved), "].");
    return m_resolved.size() != resolvedBefore;
}

// Goes through all hosts even once the wanted number is reached, so the set can exceed it: with 3
// wanted, two hosts giving two different addresses each leave 4.
void CLIIterativeHostResolver::_resolvePass(uint32_t pass) {
    std::vector<std::string> alreadyIps;
    for (const std::string& host : m_hostsToResolve) {
        std::vector<std::string> results;
        resolveHostToIpPorts(host, results);
        QBLOG(CLI_ITERATIVE_HOST_RESOLVER, INFO, "Attempt ", pass, ", source host '", host, "'; results: [",
              QBJoin(results), "].");
        if (results.size() == 1 && results.front() == host) {
            QBLOG(CLI_ITERATIVE_HOST_RESOLVER, INFO, "Host '", host,
                  "' already contains an IP.  Won't resolve it again.");
            alreadyIps.push_back(host);
        }
        m_resolved.insert(results.begin(), results.end());
    }
    // Erased only after the loop above, since removing the current entry there would invalidate
    // the iterator it stands on.
    for (const std::string& host : alreadyIps) {
        m_hostsToResolve.erase(host);
    }
}

void CLIIterativeHostResolver::_scheduleNextRound() {
    if (m_resolved.size() < m_nominalNumResolvedHosts && !m_hostsToResolve.empty()) {
        QBLOG(CLI_ITERATIVE_HOST_RESOLVER, INFO, "Still not enough hosts (want ", m_nominalNumResolvedHosts,
              ").  Next round of resolutions in ", m_timeBetweenResolutionsSec, " sec.");
        // The timer counts in microseconds: 30 seconds become 30000000.
        m_roundTimer.duration = m_timeBetweenResolutionsSec * 1000000;
        m_roundTimer.restart();
    } else {
        QBLOG(CLI_ITERATIVE_HOST_RESOLVER, INFO, "Got enough hosts (wanted ", m_nominalNumResolvedHosts,
              "), or all hosts were already IPs.");
        // Replaces the interval an earlier round may have left, and the timer is not restarted.
        m_roundTimer.duration = 0;
    }
}

// Every address found takes over the port of the entry, so a name with port 443 and two addresses
// gives two results, both with 443. An entry that cannot be split gives none and stays in the set
// for later passes.
void CLIIterativeHostResolver::resolveHostToIpPorts(const std::string& hostPort,
                                                    std::vector<std::string>& out) const {
    std::string host;
    int port = 0;
    if (!QBSplitHost(hostPort, host, port)) {
        return;
    }
    std::vector<uint32_t> addresses;
    m_resolve(host, &addresses);
    for (uint32_t address : addresses) {
        out.push_back(QBMakeHostPort(QBNetInAddrToString(address), port));
    }
}
