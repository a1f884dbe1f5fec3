/*
 * Runs a writer in a forked child and kills it after a random delay, while an atomic in a shared
 * anonymous mapping lets the parent see its progress. The counter has to exist before the fork, or
 * the two processes would not share it.
 */
#include "QBTestKilledWriter.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <thread>

namespace qbtest {

SharedCounter::SharedCounter() {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared != MAP_FAILED) {
        m_counter = new (shared) std::atomic<int64_t>(-1);
    }
}

SharedCounter::~SharedCounter() {
    if (m_counter != nullptr) {
        ::munmap(m_counter, sizeof(std::atomic<int64_t>));
    }
}

bool runAndKill(const std::function<void()>& writer, std::mt19937& random, int maxDelayUsec,
                const std::function<bool()>& ready) {
    std::uniform_int_distribution<int> delayUsec(0, maxDelayUsec);
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    // The child leaves through _exit, so the exit handlers and buffered output copied from the
    // parent do not run a second time.
    if (child == 0) {
        writer();
        ::_exit(0);
    }
    int status = 0;
    if (ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!ready() && std::chrono::steady_clock::now() < deadline) {
            const pid_t ended = ::waitpid(child, &status, WNOHANG);
            // The child is already reaped here, so going on to kill would aim at a process id that
            // may belong to another process by then.
            if (ended == child) {
                return true;
            }
            if (ended < 0) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delayUsec(random)));
    ::kill(child, SIGKILL);
    return ::waitpid(child, &status, 0) == child;
}

}  // namespace qbtest
