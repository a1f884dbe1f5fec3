// Scoped changes of the process state that the service code reads: environment variables
// and the current directory. Each restores what it changed.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "QBTestScopedEnvironment.h"

class ScopedCurrentDirectory {
public:
    explicit ScopedCurrentDirectory(const std::string& folder) {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer) != nullptr) {
            m_old = buffer;
        }
        m_entered = ::chdir(folder.c_str()) == 0;
    }
    ~ScopedCurrentDirectory() {
        if (!m_old.empty() && ::chdir(m_old.c_str()) != 0) {
            m_entered = false;
        }
    }
    ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
    ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

    bool entered() const { return m_entered; }

private:
    std::string m_old;
    bool m_entered = false;
};
