// Test helper: the stand-in user-interface program (tests/programs/fake_qbwinui) and what it
// recorded. A folder of its own tells it how to behave (mode, replies) and collects one record
// per start; see the program's header for the files.
#pragma once

#include <string>
#include <vector>

#include "QBTestTempDir.h"

namespace qbtest {

class FakeUi {
public:
    // Sets QB_FAKE_UI_DIR for this process (and so for the programs it starts); the destructor
    // removes it.
    FakeUi();
    ~FakeUi();
    FakeUi(const FakeUi&) = delete;
    FakeUi& operator=(const FakeUi&) = delete;

    // The program of this build.
    static std::string program();

    // "exit", "silent", "mute" or "" (answer).
    void setMode(const std::string& mode) const;
    // The reply to every verb without one of its own, and to one verb.
    void setReply(const std::string& reply) const;
    void setReply(const std::string& verb, const std::string& reply) const;

    struct Call {
        std::vector<std::string> arguments;  // after the program name
        std::string request;
    };
    // Every start so far, in order.
    std::vector<Call> calls() const;

    const std::string& folder() const { return m_dir.path(); }

private:
    QBTestTempDir m_dir;
};

}  // namespace qbtest
