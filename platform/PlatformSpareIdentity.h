// A user id and group id of their own, for a program that must share its identity with no other
// process (the proxy script evaluator): the kernel lets a process signal or trace another only
// when one of its user ids is one of the other's (or with root's rights), so a process of such an
// identity can be signalled by root alone.
//
// An id is spare when
//   - no account and no group of the account database has it (getpwuid_r, getgrgid_r: through the
//     name services, so a directory's accounts count too);
//   - no subordinate range of /etc/subuid or /etc/subgid holds it (an account's user namespaces
//     could take it);
//   - no process runs as it: none of the real, effective, saved and file-system user ids (for the
//     group: group ids and supplementary groups) of a thread of a process in /proc (the kernel
//     keeps them per thread).
// The candidates are FIRST_ID, FIRST_ID + 1, ... (user and group the same number), CANDIDATES of
// them, in a range that the usual allocations leave alone (above the ranges that systemd hands to
// containers, below 2^31, which some programs take for a negative number). The first candidate
// that is spare as user and as group is the one found.
//
// A look-up that fails (an error, not "no such entry": a directory that does not answer) ends the
// search at once: find is refused with that error after that one look-up. Taking the id for an
// account's instead would cost a look-up per candidate, each as slow as the directory's time-out,
// and refuse all the same.
//
// find() reads the files and asks the account database when it is called: the identity is spare
// then; a process that takes it later needs root's rights to do so. The files' places and the
// look-ups are given (tests put their own); any thread; no state but those.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

class PlatformSpareIdentity {
public:
    static constexpr uid_t FIRST_ID = 2000000000;
    static constexpr unsigned CANDIDATES = 4096;

    // What the account database says of a user or group id: 0 with taken set when an account (a
    // group) has it, cleared when there is no such entry; otherwise the error of the look-up that
    // failed (taken then means nothing).
    using LookUp = std::function<int(unsigned id, bool& taken)>;
    // Through the name services: getpwuid_r and getgrgid_r.
    static int lookUpUser(unsigned id, bool& taken);
    static int lookUpGroup(unsigned id, bool& taken);

    // Where the ids in use are read, and how accounts and groups are looked up.
    struct Places {
        std::string proc = "/proc";
        std::string subuid = "/etc/subuid";
        std::string subgid = "/etc/subgid";
        LookUp user = lookUpUser;
        LookUp group = lookUpGroup;
    };

    PlatformSpareIdentity() = default;
    explicit PlatformSpareIdentity(Places places) : m_places(std::move(places)) {}

    // The first spare candidate: true with uid and gid set; false (error says why) when none is,
    // or when a look-up failed before one was found.
    bool find(uid_t& uid, gid_t& gid, std::string& error) const;

private:
    Places m_places;
};
