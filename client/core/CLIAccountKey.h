// Whose a download, a URL set, a save-as dialogue or a call is, as the bounds on what callers make
// the service hold count it (CLIAccountBounds, CLIAccountLoad, the URL sets' and the save-as
// dialogues' figures), as the turns of running downloads take it (CLICaller::boundedAs,
// CLIActAsOwner::Who::boundedAs) and as a start's set-aside does (CLIStateSetAside): one rule for
// the running service and a start alike. One of three:
//   - an account the account database names, by its user id (root's, 0, is never bounded);
//   - every user id without an entry in the account database, together (a user namespace's
//     subordinate ids, a rootless container on the host's network): one key, which gets one
//     account's bounds and one line of turns, so that 65,536 ids get no more than one account;
//   - no owner named: a download or URL set kept without an owner (an earlier version's, one whose
//     account was gone when its name was completed, and what a caller whose account the kernel
//     could not tell asked for: such a caller owns nothing). At run time a download without an
//     owner counts for no account, and the URL sets of callers whose account is not known are
//     bounded together under this key; a start keeps what names no owner within the desktop
//     user's room.
// Where figures are kept by user id (the turns), the callers without an entry are
// CLICaller::WITHOUT_ENTRY ((uid_t)-1, which no process has) and no owner has none (uidKey()).
//
// A value; any thread. ofUid and ofCaller ask the account database through the process's cache
// (PlatformAccountCache).
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class CLICaller;
class CLIFileAttributes;

class CLIAccountKey {
public:
    // (In this order: keys sort the accounts by user id first, then the shared keys.)
    enum class Kind : uint8_t { ACCOUNT, WITHOUT_ENTRY, NO_OWNER };

    // No owner named.
    CLIAccountKey() = default;
    static CLIAccountKey withoutEntry() { return CLIAccountKey(Kind::WITHOUT_ENTRY, 0); }
    // The account of the user id, taken to be one the account database names.
    static CLIAccountKey account(uid_t uid) { return CLIAccountKey(Kind::ACCOUNT, uid); }
    // A user id as a call or a URL set names it: its account when the account database names it
    // (root always), else the callers without an entry (also when the database did not answer).
    static CLIAccountKey ofUid(uid_t uid);
    // What the caller's calls make is whose: its user id's (ofUid); nobody's for a caller whose
    // account is not known (it owns nothing). CLIActAsOwner::setOwner gives a download the same.
    static CLIAccountKey ofCaller(const CLICaller& caller);
    // A download's owner as the record keeps it ("owner", "ownerUid"): the user id kept with a
    // name is its account's; a user id kept without a name is the callers' without an entry; no
    // owner for none, a name kept without its user id (an earlier version's, until its load
    // completes it), or a user id -1 (its account was gone then).
    static CLIAccountKey ofStored(const std::string& name, std::optional<int64_t> uid);
    static CLIAccountKey ofOwner(const CLIFileAttributes& record);
    // A URL set's owner ("owneruid"): ofUid; none: no owner.
    static CLIAccountKey ofUrlSetOwner(std::optional<uid_t> owner);

    Kind kind() const { return m_kind; }
    bool isRoot() const { return m_kind == Kind::ACCOUNT && m_uid == 0; }
    // Whether bounds hold for it: every key but root's.
    bool bounded() const { return !isRoot(); }
    // The user id of an account; CLICaller::WITHOUT_ENTRY for the callers without an entry; none
    // for no owner.
    std::optional<uid_t> uidKey() const;
    // For log lines: "the account 'daemon' (uid 1)", "the account (uid 5000)", "the callers without
    // an account entry", "no owner".
    std::string describe() const;

    friend bool operator==(const CLIAccountKey&, const CLIAccountKey&) = default;
    friend auto operator<=>(const CLIAccountKey&, const CLIAccountKey&) = default;

    struct Hash {
        size_t operator()(const CLIAccountKey& key) const {
            return static_cast<size_t>((static_cast<uint64_t>(key.m_kind) << 32) | key.m_uid);
        }
    };

private:
    CLIAccountKey(Kind kind, uid_t uid) : m_kind(kind), m_uid(uid) {}

    Kind m_kind = Kind::NO_OWNER;
    uid_t m_uid = 0;  // an account's; 0 for the others
};
