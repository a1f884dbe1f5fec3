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
// A value; the scope is per thread, made and ended on one thread, and may nest (the inner caller
// holds until it ends).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

class CLICaller {
public:
    // An unknown caller.
    CLICaller() = default;
    static CLICaller ofUser(uid_t uid);

    bool known() const { return m_uid.has_value(); }
    // The account's user id; only for a known caller.
    uid_t uid() const { return m_uid.value_or(static_cast<uid_t>(-1)); }
    // The account's name from the account database ("" when unknown, or when the account has no
    // entry there).
    std::string accountName() const;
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
