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
#include <vector>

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
// when the exchange ends, on every path. The socket folder ends up the user's, in a folder that
// others may write as well: from its creation on it is acted on only through the descriptor held
// here (and the socket by its name relative to it), never again by its path.
struct ExchangeResources {
    std::string folder;  // the path, for the program and the log
    std::string folderName;
    int parentFd = -1;
    int folderFd = -1;
    struct stat folderStatus {};
    bool bound = false;
    int listener = -1;
    int connection = -1;
    std::unique_ptr<QBProcess> process;

    ~ExchangeResources() {
        closeSockets();
        for (int* fd : {&folderFd, &parentFd}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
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
        if (bound) {
            // Whatever stands at the name in the held folder goes, never what a link there names.
            ::unlinkat(folderFd, kSocketName, 0);
            bound = false;
        }
        if (!folderName.empty()) {
            // Only the folder made here: one the user put in its place stays.
            struct stat entry {};
            if (::fstatat(parentFd, folderName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISDIR(entry.st_mode) && entry.st_dev == folderStatus.st_dev && entry.st_ino == folderStatus.st_ino) {
                ::unlinkat(parentFd, folderName.c_str(), AT_REMOVEDIR);
            }
            folderName.clear();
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

// Makes the exchange's folder (root's, closed to others) in the parent folder and holds it open.
bool makeSocketFolder(const std::string& parent, ExchangeResources& resources) {
    std::string pattern = parent + "/qbwinui.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    resources.parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (resources.parentFd < 0 || ::mkdtemp(buffer.data()) == nullptr) {
        return false;
    }
    resources.folder = buffer.data();
    resources.folderName = resources.folder.substr(resources.folder.rfind('/') + 1);
    resources.folderFd =
        ::openat(resources.parentFd, resources.folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (resources.folderFd < 0 || ::fstat(resources.folderFd, &resources.folderStatus) != 0) {
        return false;
    }
    if (resources.folderStatus.st_uid != ::geteuid() || (resources.folderStatus.st_mode & 077) != 0) {
        errno = EPERM;  // not the folder just made
        return false;
    }
    return true;
}

// Binds the listening socket at the path in the exchange's folder. The socket's node takes the
// socket's own mode (less the umask): it is closed to everybody else from the start.
bool bindSocket(ExchangeResources& resources, const std::string& path) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    resources.listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (resources.listener < 0 || ::fchmod(resources.listener, 0600) != 0 ||
        ::bind(resources.listener, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        return false;
    }
    resources.bound = true;
    return true;
}

// Makes the socket in the held folder the user's; anything else at its name (a link, a file) is
// refused.
bool giveSocket(const ExchangeResources& resources, uid_t uid, gid_t gid) {
    struct stat entry {};
    if (::fstatat(resources.folderFd, kSocketName, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    if (!S_ISSOCK(entry.st_mode) || (entry.st_mode & 077) != 0) {
        errno = EPERM;
        return false;
    }
    return ::fchownat(resources.folderFd, kSocketName, uid, gid, AT_SYMLINK_NOFOLLOW) == 0;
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
    // may enter it. The socket is made the user's first and its folder last: until then nobody
    // else may put anything in the folder or in its place.
    ExchangeResources resources;
    if (!makeSocketFolder(socketParentFolder(m_socketParent), resources)) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error setting ACL entries", " [", QBLog::errorMessageLibC(), "]");
        return "";
    }
    const std::string path = resources.folder + "/" + kSocketName;
    if (!bindSocket(resources, path)) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error creating pipe.");
        return "";
    }
    if (m_socketBoundHook) {
        m_socketBoundHook(path);
    }
    if (!giveSocket(resources, user->sid.uid, user->sid.primaryGroup)) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error creating pipe.");
        return "";
    }
    if (::fchown(resources.folderFd, user->sid.uid, user->sid.primaryGroup) != 0) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error setting ACL entries", " [", QBLog::errorMessageLibC(), "]");
        return "";
    }
    if (::listen(resources.listener, 1) != 0) {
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
