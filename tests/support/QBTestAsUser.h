// Test helper: runs a step with the rights of another account (the tests run as root): a thread of
// its own takes the account's user, group and supplementary groups (those a login of the account
// gets) and runs the step; the caller waits for it. The kernel keeps credentials per thread, so no
// other thread of the test changes, and the step may do anything a thread may (no fork: a child of
// a process with threads could find a lock of the allocator held for ever).
//
// Two file steps that tests of the desktop user's rights take again and again, each with the
// account's rights and never through a link at the name: writing a file's whole content (what a
// user does to answer a challenge, or to edit a file), and making a new file of the account's with
// a given mode. And what such tests ask of the account database, and a folder made (with the
// test's own rights) for an account.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace qbtest {

// True when the account exists, the thread could take its rights and the step returned true.
bool runAsUser(const std::string& account, const std::function<bool()>& step);

// The same with the user, group and supplementary groups given: also for a user id that has no
// entry in the account database.
bool runAsIds(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, const std::function<bool()>& step);

// Writes the bytes as the whole content of the file at path: an existing regular file is emptied
// first and keeps its inode, owner and mode; a missing one is made (mode 0644 less the umask, the
// account's). True when every byte went in.
bool writeFileAsUser(const std::string& account, const std::string& path, const std::string& bytes);

// Makes a new file at path holding the bytes, with exactly this mode (a set-user-id bit too); false
// when something stands at the name already or the account may not make it there.
bool makeFileAsUser(const std::string& account, const std::string& path, const std::string& bytes,
                    mode_t mode);

// A user id and group that no account of the test machines has: those of a caller that the account
// database cannot name.
constexpr uid_t kNoAccountUid = 54321;
constexpr gid_t kNoAccountGid = 54321;

// The account's user id and primary group; -1 when there is no such account.
uid_t uidOf(const std::string& account);
gid_t gidOf(const std::string& account);

// Makes a new folder at path (with the test's own rights, root's) and gives it to the account, its
// user and primary group, with exactly this mode (a sticky bit too); false when something stands at
// the name already, or the folder could not be made or given away.
bool makeFolderFor(const std::string& account, const std::string& path, mode_t mode);

}  // namespace qbtest
