#include "QBTestReachableDir.h"

#include <sys/stat.h>

QBTestReachableDir::QBTestReachableDir(mode_t mode) : QBTestTempDir("/tmp") {
    // mkdtemp made the folder 0700; the mode is set explicitly, whatever the umask.
    m_ready = !path().empty() && ::chmod(path().c_str(), mode) == 0;
}
