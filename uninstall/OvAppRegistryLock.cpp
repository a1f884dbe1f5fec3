/*
 * Opens the folder read-only and holds an exclusive flock through that descriptor, which the
 * object keeps until destruction.
 */
#include "OvAppRegistryLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

OvAppRegistryLock::OvAppRegistryLock(const std::string& folder) {
    m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
        return;
    }
    int result;
    // A signal can interrupt the blocking flock with EINTR; without the retry the change would go
    // unserialized.
    do {
        result = ::flock(m_fd, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

OvAppRegistryLock::~OvAppRegistryLock() {
    if (m_fd >= 0) {
        ::close(m_fd);  // releases the flock
    }
}
