// curl as the reference downloader of a benchmark against servers on 127.0.0.1: started as a
// child ("curl -s -o"), waited for with its CPU time. Header-only; one benchmark's thread.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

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

// Waits for a curl started above: whether it succeeded, and its CPU time in usage.
inline bool finishCurl(pid_t pid, rusage& usage) {
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// curl fetching the URL into the file, which must then hold exactly bytes; the file is removed
// afterwards. cpu receives curl's CPU seconds.
inline bool curlFetch(const std::string& url, const std::string& path, int64_t bytes, double& cpu) {
    rusage usage{};
    const bool exited = finishCurl(startCurl(url, path), usage);
    struct stat info {};
    const bool complete = exited && ::stat(path.c_str(), &info) == 0 && info.st_size == bytes;
    ::unlink(path.c_str());
    cpu = cpuSeconds(usage);
    return complete;
}

}  // namespace qbbench
