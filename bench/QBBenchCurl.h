// curl as the reference downloader of a benchmark against servers on 127.0.0.1: started as a
// child ("curl -s -o"), waited for with its CPU time. Header-only; one benchmark's thread.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "QBBenchCpu.h"

namespace qbbench {

// Starts curl fetching the URL into the file (/dev/null to drop the body); the child's pid.
inline pid_t startCurl(const std::string& url, const std::string& path = "/dev/null") {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("curl", "curl", "-s", "-o", path.c_str(), url.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// Waits for a curl started above: whether it succeeded, and its CPU time in usage. With a
// period, it looks every period whether curl has ended instead of waking at its exit, for a
// benchmark that sees the end of its other side by polling at that period.
inline bool finishCurl(pid_t pid, rusage& usage, std::chrono::milliseconds period = std::chrono::milliseconds(0)) {
    int status = 0;
    if (period.count() > 0) {
        while (::wait4(pid, &status, WNOHANG, &usage) == 0) {
            std::this_thread::sleep_for(period);
        }
    } else {
        ::wait4(pid, &status, 0, &usage);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One fetch by curl into a file: whether the file then held exactly the bytes asked for, the
// wall seconds from starting curl until its end was seen, and curl's CPU seconds.
struct CurlFetch {
    bool complete = false;
    double seconds = 0;
    double cpu = 0;
};

// curl fetching the URL into the file, timed from the start of curl until its end is seen (at
// the period, when one is given); the file is checked and removed after that, outside the time.
inline CurlFetch curlFetch(const std::string& url, const std::string& path, int64_t bytes,
                           std::chrono::milliseconds period = std::chrono::milliseconds(0)) {
    CurlFetch fetch;
    rusage usage{};
    const auto start = std::chrono::steady_clock::now();
    const bool exited = finishCurl(startCurl(url, path), usage, period);
    fetch.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct stat info {};
    fetch.complete = exited && ::stat(path.c_str(), &info) == 0 && info.st_size == bytes;
    ::unlink(path.c_str());
    fetch.cpu = cpuSeconds(usage);
    return fetch;
}

}  // namespace qbbench
