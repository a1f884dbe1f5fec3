/*
 * Looks up one fixed host name and, when it resolves, hands out one fixed URL; the script itself
 * is not fetched. The lookup goes through a process-wide replaceable resolver, or getaddrinfo
 * while none is set.
 */
#include "QBPlatformProxyDetect.h"

#include <netdb.h>
#include <sys/socket.h>

#include <mutex>

#include "PlatformOwnSockets.h"

namespace qbplatform {
namespace {

const char kDetectName[] = "wpad";
const char kDetectUrl[] = "http://wpad/wpad.dat";

bool systemResolves(const std::string& hostName) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const PlatformOwnSockets::LibraryCall libraryCall;  // the resolver's own sockets
    if (::getaddrinfo(hostName.c_str(), nullptr, &hints, &found) != 0) {
        return false;
    }
    ::freeaddrinfo(found);
    return true;
}

std::mutex& resolverLock() {
    static std::mutex lock;
    return lock;
}

ProxyDetectResolver& resolverSlot() {
    static ProxyDetectResolver resolver;
    return resolver;
}

}  // namespace

int detectAutoProxyConfigUrl(std::string& url) {
    url.clear();
    ProxyDetectResolver resolver;
    {
        // The resolver is copied under the lock and called outside it, so a slow lookup does not
        // hold up setProxyDetectResolver, and a resolver may itself call that function without
        // deadlock.
        std::lock_guard<std::mutex> guard(resolverLock());
        resolver = resolverSlot();
    }
    const bool found = resolver ? resolver(kDetectName) : systemResolves(kDetectName);
    if (!found) {
        return kErrorAutodetectionFailed;
    }
    url = kDetectUrl;
    return 0;
}

void setProxyDetectResolver(ProxyDetectResolver resolver) {
    std::lock_guard<std::mutex> guard(resolverLock());
    resolverSlot() = std::move(resolver);
}

}  // namespace qbplatform
