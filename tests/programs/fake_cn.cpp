// fake_cn: the test tree's fake control-plane node as a program, for runs of the real service
// against it. Serves until SIGTERM (or SIGINT).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "QBTestFakeCn.h"

namespace {

// Turns the command line into one options struct and a list of reply rules, runs a QBTestFakeCn
// with them and sleeps until a stop signal arrives. Parsing ends at the first bad argument with
// status 2, before the node is built. The order at the end of main matters: signals are blocked,
// the node is built, its rules are added, and only then is the endpoint printed, so a caller that
// waits for that line finds the rules in place. Status 1 means the node did not come up; --help
// and a normal stop give 0.
const char kUsage[] =
    "usage: fake_cn [options]\n"
    "  --listen ADDR:PORT   where to listen (default 127.0.0.1:0, a free port); prints\n"
    "                       \"listening ADDR:PORT\" with the real port once it accepts\n"
    "  --tls PEM            serve TLS with this certificate chain and key\n"
    "  --pickle KEY         the signing key (base64) handed over on TLS logins\n"
    "  --ip ADDR            the \"IP\" of AUTH_STATUS (default: the address seen)\n"
    "  --cn NAME            the \"CN\" of AUTH_STATUS\n"
    "  --auth NAME:VALUE    one more AUTH_STATUS header (repeatable)\n"
    "  --on SUFFIX --send TEXT\n"
    "                       answer a message whose first line ends with SUFFIX with TEXT\n"
    "                       (repeatable; \\r and \\n escapes; {Name} copies a received header)\n"
    "  --record FILE        append each message verbatim, then \"----\" (or \"---- unverified\")\n"
    "  --challenge FILE:X:Y challenge each login with X and Y and check Z against the SHA-1 of\n"
    "                       bytes X to X+Y-1 of FILE before AUTH_STATUS\n"
    "  --silent             record, answer nothing\n"
    "  --peer-search        answer CLI_CN_SEARCH2 from the versions and addresses the clients sent\n"
    "  --help               this text\n";

// "\r", "\n" and "\\" escapes.
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The character after a backslash is consumed with it, so two backslashes and an n give
        // one backslash and an n, not a newline. An unknown escape gives the character itself, and
        // a lone backslash at the end of the text is kept.
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char next = text[++i];
            out += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Returns the exit status so that main can report and leave in one statement. It writes to
// standard error, which leaves standard output to the listening line.
int usageError(const std::string& problem) {
    std::cerr << "fake_cn: " << problem << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QBTestFakeCn::Options options;
    // Rules wait here because they are handed to the node itself, which is built after the whole
    // command line has been read.
    std::vector<std::pair<std::string, std::string>> rules;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (option == "--silent") {
            options.silent = true;
            continue;
        }
        if (option == "--peer-search") {
            options.peerSearch = true;
            continue;
        }
        // The options without a value were dealt with above, so from here on the next argument is
        // taken as the value, even if it starts with dashes.
        if (i + 1 >= argc) {
            return usageError("missing value for " + option);
        }
        const std::string value = argv[++i];
        if (option == "--listen") {
            const size_t colon = value.rfind(':');
            char* end = nullptr;
            // Without a colon the port becomes 70000, which fails the range test below before the
            // null end pointer can be dereferenced. The last colon splits the text, so "::1:80"
            // gives the address "::1" and port 80.
            const unsigned long port =
                colon == std::string::npos ? 70000 : std::strtoul(value.c_str() + colon + 1, &end, 10);
            if (port > 65535 || end == nullptr || *end != '\0' || colon + 1 == value.size()) {
                return usageError("--listen wants ADDR:PORT, got '" + value + "'");
            }
            options.listenAddress = value.substr(0, colon);
            options.port = static_cast<uint16_t>(port);
        } else if (option == "--tls") {
            options.tlsPem = value;
        } else if (option == "--pickle") {
            options.pickle = value;
        } else if (option == "--ip") {
            options.ip = value;
        } else if (option == "--cn") {
            options.cn = value;
        } else if (option == "--auth") {
            // Split at the first colon, so a value may hold colons itself: "A:b:c" gives the name
            // "A" and the value "b:c". An empty value is accepted, an empty name is not.
            const size_t colon = value.find(':');
            if (colon == std::string::npos || colon == 0) {
                return usageError("--auth wants NAME:VALUE, got '" + value + "'");
            }
            options.authHeaders.emplace_back(value.substr(0, colon), value.substr(colon + 1));
        } else if (option == "--on") {
            // Here i stands on SUFFIX, so --send must be at i + 1 and TEXT at i + 2. Skipping two
            // leaves i on TEXT, and the loop's own step moves past it.
            if (i + 2 >= argc || std::strcmp(argv[i + 1], "--send") != 0) {
                return usageError("--on SUFFIX must be followed by --send TEXT");
            }
            rules.emplace_back(value, unescape(argv[i + 2]));
            i += 2;
        } else if (option == "--record") {
            options.recordFile = value;
        } else if (option == "--challenge") {
            // Splits from the right so that the file name may hold colons: "a:b:10:20" gives the
            // file "a:b", X 10 and Y 20.
            const size_t second = value.rfind(':');
            const size_t first = second == std::string::npos || second == 0 ? std::string::npos
                                                                            : value.rfind(':', second - 1);
            // Both numbers must be 1 to 15 decimal digits. That always fits 64 bits, so the
            // std::stoull calls below cannot throw.
            if (first == std::string::npos || first == 0 ||
                value.find_first_not_of("0123456789", first + 1) != second ||
                value.find_first_not_of("0123456789", second + 1) != std::string::npos || second + 1 == value.size() ||
                second == first + 1 || second - first > 16 || value.size() - second > 16) {
                return usageError("--challenge wants FILE:X:Y, got '" + value + "'");
            }
            options.challengeFile = value.substr(0, first);
            options.challengeX = std::stoull(value.substr(first + 1, second - first - 1));
            options.challengeY = std::stoull(value.substr(second + 1));
        } else {
            return usageError("unknown option " + option);
        }
    }

    // SIGTERM and SIGINT are taken by sigwait below; the node's thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Must come before the node is built, because a thread takes over the mask of the thread that
    // creates it. sigwait also needs its signals blocked, or their default action would end the
    // process.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the peer has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    QBTestFakeCn node(options);
    if (!node.ok()) {
        std::cerr << "fake_cn: cannot listen on " << options.listenAddress << ":" << options.port
                  << (options.tlsPem.empty() ? "" : " or load " + options.tlsPem) << "\n";
        return 1;
    }
    for (const auto& [suffix, reply] : rules) {
        node.addRule(suffix, reply);
    }
    // std::endl flushes, so a parent that reads this through a pipe gets the line at once and not
    // when the buffer fills.
    std::cout << "listening " << node.endpoint() << std::endl;
    int signal = 0;
    sigwait(&stopSignals, &signal);
    return 0;
}
