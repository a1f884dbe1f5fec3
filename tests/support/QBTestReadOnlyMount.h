// Test helper: a folder shown read-only at another folder (a bind mount made read-only), for a
// test of what a read-only file system refuses where the test's own folders lie on a writable one.
// Needs root (CAP_SYS_ADMIN); error() says why it could not be mounted, for the test's skip
// message. Unmounted (lazily, should something still be open there) when it goes: declare it after
// the temporary folder that holds the mount point. Owned by one test, on its thread.
#pragma once

#include <string>

class QBTestReadOnlyMount {
public:
    // Mounts source at target (an existing folder) and makes that mount read-only.
    QBTestReadOnlyMount(const std::string& source, const std::string& target);
    ~QBTestReadOnlyMount();
    QBTestReadOnlyMount(const QBTestReadOnlyMount&) = delete;
    QBTestReadOnlyMount& operator=(const QBTestReadOnlyMount&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; }

private:
    std::string m_target;
    bool m_mounted = false;
    std::string m_error;
};
