// The lock that serializes the changes of appregistry.dat, the list of the applications that use
// the service: the installer's registration and the uninstall engine's removal, in this process
// or another, each hold it while they read and rewrite the list, so that neither loses the
// other's change. It is an flock on the installation folder itself (the removal replaces the list
// by a rename, so a lock on the list would not span a change, and a lock file would be one more
// file in the folder).
//
// Taking it blocks until the holder is done; the destructor releases it. Any thread; each
// object is one holder.
#pragma once

#include <string>

class OvAppRegistryLock {
public:
    // Takes the lock of the list in the installation folder; held() says whether it got it (a
    // folder that cannot be opened leaves the change unserialized; the change then fails on
    // its own).
    explicit OvAppRegistryLock(const std::string& folder);
    ~OvAppRegistryLock();
    OvAppRegistryLock(const OvAppRegistryLock&) = delete;
    OvAppRegistryLock& operator=(const OvAppRegistryLock&) = delete;

    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};
