// fake_qbwinui: the test tree's stand-in for the user-interface program. Started by the bridge
// as "fake_qbwinui VERB ARGUMENT" with the socket's path in QB_UI_SOCKET, it plays what the
// files of the folder QB_FAKE_UI_DIR say and records what it got there:
//   mode            "exit": end at once without connecting; "silent": never connect, sleep;
//                   "mute": connect and take the request, never answer; otherwise answer
//   reply.VERB      the reply to that verb (raw bytes), else reply, else an empty reply
//   call.N          written per start (N = 1, 2, ...): the number of arguments after the
//                   program name and a newline, those arguments each ended by a NUL, then the
//                   request as received (absent when it never connected)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string readFile(const std::string& path, bool& found) {
    std::ifstream in(path, std::ios::binary);
    found = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new call.N file, opened exclusively.
int openCallRecord(const std::string& folder) {
    for (int n = 1; n < 10000; ++n) {
        const std::string path = folder + "/call." + std::to_string(n);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

void writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* folderValue = std::getenv("QB_FAKE_UI_DIR");
    const char* socketPath = std::getenv("QB_UI_SOCKET");
    if (folderValue == nullptr || socketPath == nullptr || argc < 2) {
        return 2;
    }
    const std::string folder = folderValue;
    const std::string verb = argv[1];
    std::string arguments = std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) {
        arguments += argv[i];
        arguments += '\0';
    }
    const int record = openCallRecord(folder);
    if (record < 0) {
        return 3;
    }
    // Arguments first, so that the record is complete as far as it goes whatever happens next.
    writeAll(record, arguments);

    bool found = false;
    std::string mode = readFile(folder + "/mode", found);
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r')) {
        mode.pop_back();
    }
    if (mode == "exit") {
        ::close(record);
        return 0;
    }
    if (mode == "silent") {
        ::close(record);
        ::sleep(600);
        return 0;
    }

    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        return 4;
    }
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
        return 5;
    }
    writeAll(record, std::string(buffer, static_cast<size_t>(n)));
    ::close(record);
    if (mode == "mute") {
        ::sleep(600);
        return 0;
    }
    std::string reply = readFile(folder + "/reply." + verb, found);
    if (!found) {
        reply = readFile(folder + "/reply", found);
    }
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    // Waits for the bridge to close its end, as a dialog would be closed after the answer.
    ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    return 0;
}
