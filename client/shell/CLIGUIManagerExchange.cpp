// One exchange with the user-interface program: a private socket, the program started as the
// logged-on user, one request message out, one reply message in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "CLIGUIManager.h"
#include "QBLog.h"
#include "QBProcess.h"
#include "QBProcessToken.h"

namespace {

constexpr const char* kSocketName = "ui.sock";
// How often a wait looks whether the program has ended.
constexpr int kSliceMs = 50;

// The exchange's waits run on the monotonic clock: the service clock may be set by tests.
int64_t monotonicUsec() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The socket folder, the socket and the program of one exchange; whatever is left is undone
// when the exchange ends, on every path.
struct ExchangeResources {
    std::string folder;
    std::string socketPath;
    int listener = -1;
    int connection = -1;
    std::unique_ptr<QBProcess> process;

    ~ExchangeResources() {
        closeSockets();
        if (process && !QBHasProcessEnded(process.get())) {
            // The exchange was given up: the program's answer would reach nobody.
            ::kill(process->pid, SIGKILL);
            QBWaitForProcessToExit(process.get());
        }
        QBCloseProcess(process);
    }

    void closeSockets() {
        if (connection >= 0) {
            ::close(connection);
            connection = -1;
        }
        if (listener >= 0) {
            ::close(listener);
            listener = -1;
        }
        if (!socketPath.empty()) {
            ::unlink(socketPath.c_str());
            socketPath.clear();
        }
        if (!folder.empty()) {
            ::rmdir(folder.c_str());
            folder.clear();
        }
    }
};

std::string socketParentFolder(const std::string& configured) {
    if (!configured.empty()) {
        return configured;
    }
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
}

// Waits until the descriptor is ready for events, the program has ended or the deadline has
// passed. 1: ready; 0: the program ended first; -1: the deadline passed or poll failed.
int waitReady(int fd, short events, QBProcess* process, int64_t deadlineUsec) {
    for (;;) {
        const int64_t left = deadlineUsec - monotonicUsec();
        if (left <= 0) {
            return -1;
        }
        struct pollfd entry = {fd, events, 0};
        const int slice = static_cast<int>(std::min<int64_t>(kSliceMs, (left + 999) / 1000));
        const int result = ::poll(&entry, 1, slice);
        if (result > 0) {
            return 1;
        }
        if (result < 0 && errno != EINTR) {
            return -1;
        }
        if (QBHasProcessEnded(process)) {
            // One more look: the program may have connected or answered just before it ended.
            entry.revents = 0;
            return ::poll(&entry, 1, 0) > 0 ? 1 : 0;
        }
    }
}

}  // namespace

std::string CLIGUIManager::_getUIResponse(const std::string& verb, const std::string& argument,
                                          const std::string& request) {
    QBLOG(CLI_GUI_MANAGER, INFO, "Waiting for response...");
    QBTokenPtr token = QBGetCurrentUserAccessToken();
    if (!token) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Couldn't find current user's token.");
        return "";
    }
    std::unique_ptr<QBTokenUser> user = QBGetTokenUser(token.get());
    token.reset();
    if (!user) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Couldn't find current token user.");
        return "";
    }

    // The private folder stands for the pipe's access list: only the user (and the service)
    // may enter it.
    ExchangeResources resources;
    std::string pattern = socketParentFolder(m_socketParent) + "/qbwinui.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error setting ACL entries", " [", QBLog::errorMessageLibC(), "]");
        return "";
    }
    resources.folder = buffer.data();
    if (::chown(resources.folder.c_str(), user->sid.uid, user->sid.primaryGroup) != 0) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error setting ACL entries", " [", QBLog::errorMessageLibC(), "]");
        return "";
    }

    const std::string path = resources.folder + "/" + kSocketName;
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error creating pipe.");
        return "";
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    resources.listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (resources.listener < 0 ||
        ::bind(resources.listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error creating pipe.");
        return "";
    }
    resources.socketPath = path;
    if (::chmod(path.c_str(), 0600) != 0 || ::chown(path.c_str(), user->sid.uid, user->sid.primaryGroup) != 0 ||
        ::listen(resources.listener, 1) != 0) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error creating pipe.");
        return "";
    }

    // Verb and argument are two arguments of their own: a file name from a web page stays one
    // argument whatever it holds.
    const std::vector<std::string> arguments = {programPath(), verb, argument};
    if (!QBCreateProcess(arguments, {std::string(SOCKET_VARIABLE) + "=" + path}, &resources.process)) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Couldn't launch ", PROGRAM_NAME);
        return "";
    }

    int64_t deadline = monotonicUsec() + m_exchangeLimitUsec;
    int ready = waitReady(resources.listener, POLLIN, resources.process.get(), deadline);
    if (ready > 0) {
        resources.connection = ::accept4(resources.listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (resources.connection < 0) {
        QBLOG(CLI_GUI_MANAGER, WARN,
              ready == 0 ? "The UI Tool exited without connecting." : "Timed out waiting for the UI Tool to connect.");
        return "";
    }

    deadline = monotonicUsec() + m_exchangeLimitUsec;
    ready = waitReady(resources.connection, POLLOUT, resources.process.get(), deadline);
    if (ready <= 0 || ::send(resources.connection, request.data(), request.size(), MSG_NOSIGNAL) !=
                          static_cast<ssize_t>(request.size())) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error writing the request to the UI Tool.");
        return "";
    }

    std::string reply;
    deadline = monotonicUsec() + m_exchangeLimitUsec;
    ready = waitReady(resources.connection, POLLIN, resources.process.get(), deadline);
    if (ready > 0) {
        char message[REPLY_MAX_BYTES + 1];
        const ssize_t count = ::recv(resources.connection, message, REPLY_MAX_BYTES, 0);
        if (count > 0) {
            message[count] = '\0';
            reply = message;  // up to the first NUL
        }
    } else {
        QBLOG(CLI_GUI_MANAGER, WARN, "No reply from the UI Tool.");
    }
    ::shutdown(resources.connection, SHUT_RDWR);
    resources.closeSockets();
    QBLOG(CLI_GUI_MANAGER, INFO, "Received '", reply, "' from UI. Waiting for UI Tool to exit.");

    deadline = monotonicUsec() + m_exchangeLimitUsec;
    while (!QBHasProcessEnded(resources.process.get()) && monotonicUsec() < deadline) {
        ::poll(nullptr, 0, kSliceMs);
    }
    if (!QBHasProcessEnded(resources.process.get()) || !QBWaitForProcessToExit(resources.process.get())) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error in waiting for UI Tool to exit.");
    }
    return reply;
}
