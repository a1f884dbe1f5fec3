// Test helpers for crash tests: a writer in a child process killed at a random moment, and a
// counter the child shares with the test to tell how far it got.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>

namespace qbtest {

// An int64 counter in memory shared with forked children (starting at -1), released at the end.
class SharedCounter {
public:
    SharedCounter();
    ~SharedCounter();
    SharedCounter(const SharedCounter&) = delete;
    SharedCounter& operator=(const SharedCounter&) = delete;

    bool ok() const { return m_counter != nullptr; }
    std::atomic<int64_t>* get() const { return m_counter; }

private:
    std::atomic<int64_t>* m_counter = nullptr;
};

// Forks a child that runs writer (which should never return; the child ends if it does), lets
// it run for a random time of up to maxDelayUsec microseconds, kills it with SIGKILL and reaps
// it. With ready, the random time starts only once ready() holds (or the child ended): a point
// the child reports through shared memory, reached however slow the machine is (waited for up
// to two minutes). False when the child could not be started or reaped.
bool runAndKill(const std::function<void()>& writer, std::mt19937& random, int maxDelayUsec,
                const std::function<bool()>& ready = {});

}  // namespace qbtest
