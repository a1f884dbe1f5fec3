// The content network's server that the client asks about download hosts (and that the
// service's EnableQ731 and the installer use): a host name of ours, reached with https on port
// 443. The environment variable QZE_OVERRIDE_CONTENT_SERVER ("host" or "host:port") replaces it,
// so that test and development runs point it at a server of their own on the loopback.
// Keeps no state; any thread may call it.
#pragma once

#include <string>

namespace QBContentServer {

// The built-in server. The top-level domain ".invalid" is reserved and never resolves, so an
// installation without the real name configured fails closed instead of asking a stranger.
constexpr const char* DEFAULT_HOST = "drevik.marrowgate.invalid";
constexpr const char* OVERRIDE_VARIABLE = "QZE_OVERRIDE_CONTENT_SERVER";

// The value of QZE_OVERRIDE_CONTENT_SERVER when it is set and not empty, else DEFAULT_HOST:
// "host" or "host:port", as it goes into an https URL.
std::string getServer();

// "https://" + getServer() + path (path begins with "/").
std::string makeUrl(const std::string& path);

}  // namespace QBContentServer
