// The checks of the self-update: the signature, the digest of a file and the test load of a
// new library in a process of its own.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <openssl/crypto.h>

#include "CLIEscapeHatchUpdate.h"
#include "QBCrypt.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBLog.h"
#include "QBPlatformProcess.h"

namespace CLIEscapeHatch {

namespace {

constexpr size_t kSha1Bytes = 20;
constexpr auto kReapPoll = std::chrono::milliseconds(20);

// A variable set to an empty string counts as unset, so both cases fall back to the program in the
// system folder.
std::string hostProgram() {
    const char* program = std::getenv(kHostProgramVariable);
    if (program != nullptr && *program != '\0') {
        return program;
    }
    return QBGetSystemDirectory() + "/qbsvchost";
}

}  // namespace

std::string publicKeyDecrypt(const std::string& signature, const std::string& key) {
    return QBCryptPublicKeyDecrypt(signature, key);
}

bool verifySha1(const std::string& data, const std::string& expected) {
    // The length is checked before the comparison because CRYPTO_memcmp reads 20 bytes from both
    // buffers; a shorter expected digest would be read past its end. The empty result of a
    // signature that did not open is turned away here too.
    if (expected.size() != kSha1Bytes) {
        return false;
    }
    const std::string digest = QBCryptSHA1Hash(data);
    return digest.size() == kSha1Bytes && CRYPTO_memcmp(digest.data(), expected.data(), kSha1Bytes) == 0;
}

bool verifyFileSha1(const std::string& fileName, const std::string& expected) {
    if (fileName.empty()) {
        return false;
    }
    std::string data;
    if (!QBFileLoad(fileName, data)) {
        return false;  // a missing file is data that never matches a real digest
    }
    return verifySha1(data, expected);
}

// Starts the child, then polls it until it ends or the deadline passes. A child that cannot be
// started or reaped counts as a failed check, just like one that exits with a nonzero code.
bool testLoadLibrary(const std::string& libraryPath) {
    qbplatform::SpawnRequest request;
    request.arguments = {hostProgram(), "--check", libraryPath};
    request.environment = qbplatform::currentEnvironment();
    request.newSession = false;
    pid_t pid = 0;
    if (const int code = qbplatform::spawnProcess(request, pid)) {
        QBLOG(CLI_ESCAPE_HATCH, WARN, "Couldn't start '", request.arguments[0], "' to check '", libraryPath,
              "' [errno ", code, "]");
        return false;
    }
    // The steady clock keeps a change of the system time from shortening or stretching the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(kTestLoadMaxUsec);
    for (;;) {
        bool ended = false;
        int status = 0;
        if (qbplatform::tryReapProcess(pid, ended, status) != 0) {
            return false;
        }
        // Tested before the deadline, so a child that has ended is judged by its exit code even
        // when the time is just up.
        if (ended) {
            return qbplatform::exitCodeOf(status) == 0;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            QBLOG(CLI_ESCAPE_HATCH, WARN, "Checking '", libraryPath, "' did not end in time.");
            ::kill(pid, SIGKILL);
            // Collects the killed child, which would otherwise stay behind as a zombie; its status
            // no longer matters.
            qbplatform::waitProcess(pid, status);
            return false;
        }
        std::this_thread::sleep_for(kReapPoll);
    }
}

}  // namespace CLIEscapeHatch
