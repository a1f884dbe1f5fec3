// Automatic discovery of a proxy auto-configuration script (what WinHttpDetectAutoProxyConfigUrl
// does with its DNS detection): when the name "wpad" resolves on the local network, the script is
// "http://wpad/wpad.dat". DHCP option 252 has no counterpart here. The resolver is replaceable,
// so that tests never send a query off the machine. Any thread may call; the resolver is swapped
// under a lock.
#pragma once

#include <functional>
#include <string>

namespace qbplatform {

// What the detection reports when it finds no script (ERROR_WINHTTP_AUTODETECTION_FAILED).
inline constexpr int kErrorAutodetectionFailed = 12180;

// True when the host name resolves to an address.
using ProxyDetectResolver = std::function<bool(const std::string& hostName)>;

// 0 with the script's URL, or kErrorAutodetectionFailed with the URL left empty.
int detectAutoProxyConfigUrl(std::string& url);

// Replaces the resolver; an empty one puts the system's (getaddrinfo) back.
void setProxyDetectResolver(ProxyDetectResolver resolver);

}  // namespace qbplatform
