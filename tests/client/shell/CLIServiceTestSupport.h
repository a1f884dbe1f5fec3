// Scoped changes of the process state that the service code reads: environment variables
// and the current directory. Each restores what it changed.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

class ScopedEnvironment {
public:
    // Sets the variable, or removes it when value is null.
    ScopedEnvironment(const char* name, const char* value) : m_name(name) {
        if (const char* old = ::getenv(name)) {
            m_old = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ScopedEnvironment(const char* name, const std::string& value) : ScopedEnvironment(name, value.c_str()) {}
    ~ScopedEnvironment() {
        if (m_old) {
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        } else {
            ::unsetenv(m_name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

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
