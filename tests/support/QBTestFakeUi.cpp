/*
 * Steers a separate program through files in a temporary folder and reads back the records found
 * there. The constructor names the folder in the environment, so the object must exist before the
 * program starts. The setters write small files into it, and calls() parses the records afresh
 * each time.
 */
#include "QBTestFakeUi.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace qbtest {

FakeUi::FakeUi() {
    // The program may run as another account than the test's.
    ::chmod(m_dir.path().c_str(), 0777);
    ::setenv("QB_FAKE_UI_DIR", m_dir.path().c_str(), 1);
}

FakeUi::~FakeUi() {
    ::unsetenv("QB_FAKE_UI_DIR");
}

std::string FakeUi::program() {
    return QB_TEST_FAKE_UI_PROGRAM;
}

void FakeUi::setMode(const std::string& mode) const {
    m_dir.write("mode", mode);
}

void FakeUi::setReply(const std::string& reply) const {
    m_dir.write("reply", reply);
}

void FakeUi::setReply(const std::string& verb, const std::string& reply) const {
    m_dir.write("reply." + verb, reply);
}

std::vector<FakeUi::Call> FakeUi::calls() const {
    std::vector<Call> calls;
    // Records are numbered from 1, and the first missing number ends the list.
    for (int n = 1;; ++n) {
        const std::string path = m_dir.path() + "/call." + std::to_string(n);
        if (!std::filesystem::exists(path)) {
            break;
        }
        const std::string text = QBTestTempDir::read(path);
        Call call;
        // The count, the NUL-ended arguments, then the request.
        const size_t newline = text.find('\n');
        // Without a newline the count is not complete, so the list ends before this record.
        if (newline == std::string::npos) {
            break;
        }
        const int count = std::atoi(text.substr(0, newline).c_str());
        size_t start = newline + 1;
        for (int i = 0; i < count; ++i) {
            // For "2\na\0bc\0req", start moves from 2 to 4 to 7, which gives the arguments "a" and
            // "bc" and the request "req".
            const size_t end = text.find('\0', start);
            if (end == std::string::npos) {
                break;
            }
            call.arguments.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        call.request = start <= text.size() ? text.substr(start) : "";
        calls.push_back(call);
    }
    return calls;
}

}  // namespace qbtest
