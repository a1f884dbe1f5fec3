// A benchmark's origin: a temporary folder holding a 1 GiB file (root/file.bin), served by nginx
// on 127.0.0.1 through scripts/nginx-serve (the including target defines QB_BENCH_NGINX_SERVE);
// nginx is stopped and the folder removed when the object goes. Header-only; one benchmark's
// thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

class QBBenchNginxOrigin {
public:
    static constexpr int64_t kBytes = int64_t{1} << 30;

    // prefix names the folder; copies is how many fetched copies of the file the benchmark keeps
    // beside it at a time (the free space asked for is the file, the copies and a quarter GiB).
    QBBenchNginxOrigin(const std::string& prefix, int copies) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
        struct statvfs fs {};
        if (::statvfs(pattern.substr(0, pattern.rfind('/')).c_str(), &fs) == 0 &&
            uint64_t(fs.f_bavail) * fs.f_frsize < uint64_t((1 + copies) * kBytes + (kBytes >> 2))) {
            m_error = "less than " + std::to_string(1 + copies) + ".25 GiB free in the temporary folder";
            return;
        }
        if (::mkdtemp(pattern.data()) == nullptr) {
            m_error = "no temporary folder";
            return;
        }
        m_dir = pattern;
        ::mkdir((m_dir + "/root").c_str(), 0700);
        const int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> chunk(1 << 20);
        for (size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>('a' + i % 23);
        }
        for (int64_t written = 0; fd >= 0 && written < kBytes; written += int64_t(chunk.size())) {
            if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
                break;
            }
        }
        if (fd >= 0) {
            ::close(fd);
        }
        const std::string port = runForLine("/bin/bash " QB_BENCH_NGINX_SERVE " start --state " + m_dir +
                                            "/state --root " + m_dir + "/root");
        if (!port.empty() && std::atoi(port.c_str()) > 0) {
            m_url = "http://127.0.0.1:" + port + "/file.bin";
        } else {
            m_error = "nginx did not start";
        }
    }
    ~QBBenchNginxOrigin() {
        if (!m_dir.empty()) {
            runForLine("/bin/bash " QB_BENCH_NGINX_SERVE " stop --state " + m_dir + "/state");
            runForLine("rm -rf " + m_dir);
        }
    }
    QBBenchNginxOrigin(const QBBenchNginxOrigin&) = delete;
    QBBenchNginxOrigin& operator=(const QBBenchNginxOrigin&) = delete;

    // Empty when the origin could not be set up (error() then says why).
    const std::string& url() const { return m_url; }
    const std::string& error() const { return m_error; }
    // The served file, and the folder for the benchmark's own files.
    std::string path() const { return m_dir + "/root/file.bin"; }
    const std::string& dir() const { return m_dir; }

private:
    // The first line of the command's output without its line end, or empty.
    static std::string runForLine(const std::string& command) {
        std::string line;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[256];
            if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
                line = buffer;
            }
            ::pclose(pipe);
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        return line;
    }

    std::string m_dir;
    std::string m_url;
    std::string m_error;
};
