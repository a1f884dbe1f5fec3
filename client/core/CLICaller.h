// The local account that made a call of the local API. The API listens on 127.0.0.1, so every
// local account can call it; the service runs as root. The account is the one that owns the
// caller's socket, as the kernel tells it (PlatformSocketOwner), found once per connection: when
// its first call that may act for its caller comes, before that call runs (a call that only reads,
// such as a poll, never asks). A connection whose account could not be found has an unknown
// caller, which acts on no path; so has one whose caller's socket is one of the service's own (a
// download, a redirect or a peer of the service's that reached its own local API): nothing the
// service does by itself is a call.
//
// An act made for a call (reading a challenge's token, the looks of the validation, removing the
// token file, a deletion, a reset, the serve's open) is made with the calling account's file-system
// identity: the request makes the caller its thread's for the act (Scope), and CLIActAsOwner takes
// the caller there in place of the download's owner. What the engine does later on its own is made
// with the owner's identity (the account that proved the download's path), outside any such scope.
//
// What a caller may make the service hold is bounded by account (CLIAccountBounds), under the key
// CLIAccountKey::ofCaller gives it: its own user id's, or, for a caller whose user id has no entry
// in the account database (a subordinate id of a user namespace, a rootless container on the
// host's network), the one shared key of every such caller: together they get one account's
// bounds, and a user namespace's 65,536 ids get no more than one account. A caller whose account
// the kernel could not tell owns nothing; it takes its turns with the callers without an entry.
//
// A value; the scope is per thread, made and ended on one thread, and may nest (the inner caller
// holds until it ends).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

class CLICaller {
public:
    // The key that every user id without an entry in the account database counts under. No
    // process has this user id ((uid_t)-1 means "no change" to the kernel), and it is not root's.
    static constexpr uid_t WITHOUT_ENTRY = static_cast<uid_t>(-1);

    // An unknown caller.
    CLICaller() = default;
    static CLICaller ofUser(uid_t uid);

    bool known() const { return m_uid.has_value(); }
    // The account's user id; only for a known caller.
    uid_t uid() const { return m_uid.value_or(static_cast<uid_t>(-1)); }
    // The account's name from the account database ("" when unknown, or when the account has no
    // entry there).
    std::string accountName() const;
    // The line of turns the caller's calls take, by user id (CLIAccountKey::ofCaller(...).uidKey()):
    // its user id when the account database names it, else WITHOUT_ENTRY (also for a caller whose
    // account is not known).
    uid_t boundedAs() const;
    // "uid 1000 (alice)" or "an unknown account", for log lines.
    std::string describe() const;

    // The caller whose call the calling thread is acting for now, or null.
    static const CLICaller* current();

    class Scope {
    public:
        explicit Scope(const CLICaller& caller);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        const CLICaller* m_previous;
    };

private:
    std::optional<uid_t> m_uid;
};
