// Which accounts belong to a group: the group entry's members (getgrgid_r) and every account
// whose primary group it is (each passwd entry, enumerated through NSS). A member named in the
// group entry that the enumeration did not list (a directory that does not enumerate) is looked
// up by name; a name that is no account counts for none. The serve asks it of a file whose group
// may write it: whether an account other than the player's and root's may write through that
// group.
//
// The answer keeps only what that question needs: the accounts other than root's (user 0) that
// belong to the group, none, one (which), or more. A directory whose accounts are not enumerated
// gives only the members its group entries name. Answers are kept a while by the process's
// account cache (PlatformAccountCache::lookupGroup), with its accounts, by its rules.
//
// Static functions, any thread: a mutex serializes the passwd enumeration, whose position the C
// library keeps for the whole process. No messages.
#pragma once

#include <sys/types.h>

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

    // Through the process's account cache: 0, or an errno value when the account database did not
    // answer (out is then left alone). A group that is not in the database has no members but the
    // accounts whose primary group it is.
    static int lookup(gid_t gid, Accounts& out);

    // The account database itself, asked each time (members named but not enumerated are looked
    // up by name through the process's account cache).
    static int askDatabase(gid_t gid, Accounts& out);
};
