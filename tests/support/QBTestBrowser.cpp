/*
 * Finds a Chromium program, runs it detached from the test's own environment, and ends it again.
 * open() first ends any earlier browser, prepares arguments, environment and file paths, then
 * forks; the child redirects its streams and executes the program, while the parent keeps the
 * process id in m_pid. close() uses that id to signal and reap, and the destructor relies on it.
 * The profile folder holds the home, temporary files and captured output, so errorOutput() works
 * after close() too.
 */
#include "QBTestBrowser.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <vector>

#include "QBTestFiles.h"
#include "QBTestProgram.h"

namespace {

bool isExecutable(const std::string& path) {
    return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

QBTestBrowser::~QBTestBrowser() {
    close();
}

std::string QBTestBrowser::programPath() {
    // A chosen program that cannot be executed gives "" rather than falling back to the PATH; an
    // empty variable counts as unset.
    if (const char* chosen = ::getenv("QB_TEST_CHROMIUM"); chosen != nullptr && *chosen != '\0') {
        return isExecutable(chosen) ? chosen : std::string();
    }
    const char* path = ::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    // Folder order outranks name order: with "/a:/b", /a/chromium-browser is found before
    // /b/chromium.
    while (std::getline(folders, folder, ':')) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            const std::string candidate = folder + "/" + name;
            if (isExecutable(candidate)) {
                return candidate;
            }
        }
    }
    return std::string();
}

bool QBTestBrowser::open(const std::string& url) {
    close();
    const std::string program = programPath();
    if (program.empty() || m_profile.path().empty()) {
        return false;
    }
    const std::string profile = m_profile.path() + "/profile";
    std::vector<std::string> arguments = {
        program,
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--disable-dev-shm-usage",
        "--user-data-dir=" + profile,
        std::string("--host-resolver-rules=") + HOST_RESOLVER_RULES,
        url,
    };
    // Chromium makes folders of its own (org.chromium.Chromium.*) in TMPDIR and leaves them when
    // it is ended by force: they go into the profile folder, removed with the browser.
    const std::string temporary = m_profile.path() + "/tmp";
    std::error_code made;
    // create_directories also returns false when the folder already exists, as on a second open(),
    // so only a set error code counts as failure.
    if (!std::filesystem::create_directories(temporary, made) && made) {
        return false;
    }
    std::vector<std::string> environment;
    for (const std::string& entry : qbtest::currentEnvironment()) {
        // The profile folder stands in for the user's own; the sanitizer runtime stays with the tests.
        if (entry.rfind("HOME=", 0) != 0 && entry.rfind("XDG_", 0) != 0 &&
            entry.rfind("LD_PRELOAD=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0) {
            environment.push_back(entry);
        }
    }
    environment.push_back("HOME=" + m_profile.path());
    environment.push_back("TMPDIR=" + temporary);
    // These pointers borrow the strings' storage, so neither vector of strings may change from
    // here until the child has called execve.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const std::string outFile = m_profile.path() + "/stdout.txt";
    const std::string errFile = m_profile.path() + "/stderr.txt";
    // Everything the child touches is prepared before the fork: only async-signal-safe calls follow.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(126);
        }
        ::close_range(3, ~0U, 0);
        // A signal mask survives execve; signals blocked in the test's thread would otherwise stay
        // blocked in the browser, SIGTERM from close() included.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) {
        return false;
    }
    ::setpgid(pid, pid);
    // Parent and child both set the group, so it exists whichever runs first and close() can
    // signal it at once.
    m_pid = pid;
    return true;
}

void QBTestBrowser::close() {
    // Without this guard the idle value -1 would be negated to 1, and the signals would go to
    // process 1.
    if (m_pid <= 0) {
        return;
    }
    ::kill(-m_pid, SIGTERM);
    int status = 0;
    // WNOHANG returns 0 while the browser still runs, so the poll goes on until the call that
    // reaps it.
    const bool ended = qbtest::waitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                         std::chrono::seconds(3));
    // Whatever is left of the group (renderers, the zygote) goes by force.
    ::kill(-m_pid, SIGKILL);
    // A browser that ended in time was already reaped by the poll; only one just killed still
    // needs a blocking wait.
    if (!ended) {
        ::waitpid(m_pid, &status, 0);
    }
    m_pid = -1;
}

std::string QBTestBrowser::errorOutput() const {
    return qbtest::readFile(m_profile.path() + "/stderr.txt");
}
