// Test helper: while it lives, QZE_OVERRIDE_ROOT_CERTS_FILE names a root-certificate file of the
// test's own (a CA made at test time in a temporary folder). Tests that make SSL contexts the way
// the running service does use it instead of a "root.pem" in their working folder, which other
// test processes may be writing at the same moment.
#pragma once

#include <string>

#include "QBTestCa.h"
#include "QBTestTempDir.h"

class QBTestRootCerts {
public:
    QBTestRootCerts();
    ~QBTestRootCerts();
    QBTestRootCerts(const QBTestRootCerts&) = delete;
    QBTestRootCerts& operator=(const QBTestRootCerts&) = delete;

    const qbtest::TestCaFiles& files() const { return m_files; }

private:
    QBTestTempDir m_dir;
    qbtest::TestCaFiles m_files;
};
