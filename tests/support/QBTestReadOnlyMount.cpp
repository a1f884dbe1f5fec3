#include "QBTestReadOnlyMount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

QBTestReadOnlyMount::QBTestReadOnlyMount(const std::string& source, const std::string& target)
    : m_target(target) {
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        m_error = "no bind mount of " + source + " at " + target + ": " + std::strerror(errno);
        return;
    }
    m_mounted = true;
    // A bind mount takes the flags of its source; read-only only by a remount of its own.
    if (::mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        m_error = "the bind mount at " + target + " could not be made read-only: " + std::strerror(errno);
        ::umount2(target.c_str(), MNT_DETACH);
        m_mounted = false;
    }
}

QBTestReadOnlyMount::~QBTestReadOnlyMount() {
    if (m_mounted) {
        ::umount2(m_target.c_str(), MNT_DETACH);
    }
}
