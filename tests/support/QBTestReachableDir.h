// Test helper: a temporary folder that another account can reach, for a test that acts as that
// account (qbtest::runAsUser) or starts a program as it. The checkout and TMPDIR may lie in a
// folder that only root may enter (below /root, or a mode-0700 TMPDIR), so the folder is made
// below /tmp, which every account may search, and gets the mode given (0755: every account may
// search and read it, only its owner change it). Removed with everything in it at the end; only
// the thread that made it uses it.
#pragma once

#include <sys/types.h>

#include <string>

#include "QBTestTempDir.h"

class QBTestReachableDir : public QBTestTempDir {
public:
    explicit QBTestReachableDir(mode_t mode = 0755);

    // False when the folder could not be made or given its mode (path() is then "" or the
    // folder stays closed): the test fails rather than skips.
    bool ready() const { return m_ready; }

private:
    bool m_ready = false;
};
