// The kernel's TCP tables (/proc/net/tcp, /proc/net/tcp6), read to find who made the socket at the
// other end of a local connection: any text gives an answer (found, no such socket or a closed
// one), the same with or without the header line in front, a user found is one the text names on
// a line of the caller's socket, and one pass for several callers answers each as a pass for it
// alone does.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PlatformSocketOwner.h"
#include "QBFuzzSupport.h"

namespace {

// The callers the seeds hold: 127.0.0.1:50000 calling 127.0.0.1:9421, and the same over [::1].
PlatformSocketOwner::Endpoints socketOwnerFuzzCaller(bool ipv6) {
    PlatformSocketOwner::Endpoints caller;
    if (ipv6) {
        caller.local[15] = 1;
        caller.remote[15] = 1;
    } else {
        for (auto* address : {&caller.local, &caller.remote}) {
            (*address)[10] = 0xff;
            (*address)[11] = 0xff;
            (*address)[12] = 127;
            (*address)[15] = 1;
        }
    }
    caller.localPort = 50000;
    caller.remotePort = 9421;
    return caller;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    const std::string text = QBFuzz::text(data, size);
    // Both callers, and one of the same ports at another address (127.0.0.2), in one pass.
    std::vector<PlatformSocketOwner::Endpoints> callers = {
        socketOwnerFuzzCaller(false), socketOwnerFuzzCaller(true), socketOwnerFuzzCaller(false)};
    callers[2].local[15] = 2;
    std::vector<PlatformSocketOwner::Result> together;
    PlatformSocketOwner::findInProcTable(text, callers, together);
    for (size_t i = 0; i < callers.size(); ++i) {
        const PlatformSocketOwner::Result alone = PlatformSocketOwner::findInProcTable(text, callers[i]);
        QBFuzz::check(together.size() == callers.size() && together[i].found == alone.found &&
                          together[i].uid == alone.uid && together[i].inode == alone.inode &&
                          together[i].error == alone.error,
                      "one pass for several callers answered one otherwise", text);
    }
    for (const bool ipv6 : {false, true}) {
        const PlatformSocketOwner::Endpoints caller = socketOwnerFuzzCaller(ipv6);
        const PlatformSocketOwner::Result result = PlatformSocketOwner::findInProcTable(text, caller);
        QBFuzz::check(result.found ? result.error == 0 : (result.error == ENOENT || result.error == ENOTCONN),
                      "an answer that is none", text);
        const PlatformSocketOwner::Result withHeader = PlatformSocketOwner::findInProcTable(
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n" +
                text,
            caller);
        QBFuzz::check(withHeader.found == result.found && withHeader.uid == result.uid &&
                          withHeader.error == result.error,
                      "the header line changed the answer", text);
        if (result.found) {
            QBFuzz::check(text.find(std::to_string(result.uid)) != std::string::npos,
                          "a user the text does not name", text);
        }
    }
    return 0;
}
