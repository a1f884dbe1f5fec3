/*
 * Writes the CA files before the variable names them, and removes the variable before the folder
 * member is destroyed.
 */
#include "QBTestRootCerts.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {
constexpr const char* OVERRIDE = "QZE_OVERRIDE_ROOT_CERTS_FILE";
}

QBTestRootCerts::QBTestRootCerts() {
    EXPECT_TRUE(qbtest::writeTestCa(m_dir.path(), m_files));
    ::setenv(OVERRIDE, m_files.caPem.c_str(), 1);
}

QBTestRootCerts::~QBTestRootCerts() {
    ::unsetenv(OVERRIDE);
}
