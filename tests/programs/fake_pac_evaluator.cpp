// A stand-in for the proxy script evaluator that answers in another wire version, or in none: it
// reads the head of the question the service sends, answers as its file name says, and ends.
//   ...speaks-N (N one digit from 2 on): the head of an answer of wire version N;
//   ...speaks-1: an answer of the first version ("QBPAC1\n", an outcome, two texts, no length);
//   anything else: "PROXY a:1", which is no frame.
// The service runs its evaluator through a descriptor, with the evaluator's own name as argv[0],
// so the file name is the one /proc/self/exe names. Its options (the service's --memory-bytes,
// --cpu-seconds, --service-pid, --user-id and --group-id) are ignored. Tests copy it under those
// names.
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <string>

int main() {
    char head[11];
    for (size_t got = 0; got < sizeof head;) {
        const ssize_t n = ::read(STDIN_FILENO, head + got, sizeof head - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    char self[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string name(self, length > 0 ? static_cast<size_t>(length) : 0);
    const auto endsWith = [&name](const char* end) {
        return name.size() >= std::strlen(end) &&
               name.compare(name.size() - std::strlen(end), std::string::npos, end) == 0;
    };
    std::string answer = "PROXY a:1";
    const char version = name.empty() ? '\0' : name.back();
    if (endsWith("speaks-1")) {
        answer = std::string("QBPAC1\nA\0\0\0\6DIRECT\0\0\0\0", 22);
    } else if (name.size() >= 8 && name.compare(name.size() - 8, 7, "speaks-") == 0 && version >= '2' &&
               version <= '9') {
        answer = std::string("QBPAC") + version + std::string("\n\0\0\0\1I", 6);
    }
    return ::write(STDOUT_FILENO, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0
                                                                                                       : 1;
}
