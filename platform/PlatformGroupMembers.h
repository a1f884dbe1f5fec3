// Which accounts belong to a group, with a short memory: the group entry's members (getgrgid_r)
// and every account whose primary group it is (each passwd entry, enumerated through NSS). A
// member named in the group entry that the enumeration did not list (a directory that does not
// enumerate) is looked up by name (PlatformAccountCache); a name that is no account counts for
// none. The serve asks it of a file whose group may write it: whether an account other than the
// player's and root's may write through that group.
//
// The answer keeps only what that question needs: the accounts other than root's (user 0) that
// belong to the group, none, one (which), or more. Answers found are kept kKeptForMs (30 s) and
// at most kMaxEntries groups (the oldest answer goes first); a failure (the account database not
// answering) is not kept. A directory whose accounts are not enumerated gives only the members
// its group entries name.
//
// One process-wide set of answers (process()); tests make their own with an account database and
// a clock of their own. Any thread: one mutex guards the answers and is never held while the
// database is asked; another serializes the passwd enumeration, whose position the C library keeps
// for the whole process. No messages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class PlatformGroupMembers {
public:
    // The accounts other than root's that belong to a group.
    struct Accounts {
        enum class Count { NONE, ONE, MORE };
        Count count = Count::NONE;
        uid_t uid = 0;  // the one account, for ONE

        // Whether no account but this one and root's belongs to the group.
        bool onlyOf(uid_t account) const {
            return count == Count::NONE || (count == Count::ONE && uid == account);
        }
    };

    static constexpr int64_t kKeptForMs = 30000;
    static constexpr size_t kMaxEntries = 256;

    // Milliseconds of a clock that only goes forward.
    using Clock = std::function<int64_t()>;
    // Where answers come from: 0, or an errno value (out is then left alone).
    using Source = std::function<int(gid_t, Accounts&)>;

    // The account database and the steady clock.
    PlatformGroupMembers();
    PlatformGroupMembers(Source source, Clock clock);
    PlatformGroupMembers(const PlatformGroupMembers&) = delete;
    PlatformGroupMembers& operator=(const PlatformGroupMembers&) = delete;

    // The process's answers.
    static PlatformGroupMembers& process();

    // 0, or an errno value when the account database did not answer (out is then left alone). A
    // group that is not in the database has no members but the accounts whose primary group it is.
    int lookup(gid_t gid, Accounts& out);

    // The account database itself, asked each time.
    static int askDatabase(gid_t gid, Accounts& out);

private:
    struct Entry {
        Accounts accounts;
        int64_t fetchedAt = 0;
    };

    Source m_source;
    Clock m_clock;
    std::mutex m_lock;  // guards m_answers
    std::map<gid_t, Entry> m_answers;
};
