// The installer's downloads and its log upload, over the library's HTTP client (QBHttpBroker).
//
// Both make up to two passes: the first through the proxy of the calling user, the second with
// direct access when the first read nothing (a connection that failed, a proxy's 407 or an empty
// answer). No credentials dialog exists here, so a proxy's demand for credentials goes straight
// to the direct pass. HTTPS servers are verified as every HTTPS connection of the project is:
// against the root-certificate file (QZE_OVERRIDE_ROOT_CERTS_FILE, else root.pem) and the
// system's trust store.
//
// Blocking, on the caller's thread: each exchange ends once its connection has been silent for
// the broker's socket time (60 s). Failures set the calling thread's error (OvLastError.h):
// 1 bad argument, 4 memory, 5 network. Any thread; no state besides the proxy source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The proxy of the calling user for the first pass: "" for direct access, "host:port" for an
// HTTP proxy, "$host:port" for SOCKS 4 or the URL of a proxy script. Until a source is set (the
// user's Internet settings, or a test), the first pass goes direct too. Set it before the
// threads that download start; null restores the default.
using OvProxySource = std::function<std::string()>;
void _ov_setUserProxySource(OvProxySource source);
std::string _ov_userProxy();

// Receives the percentage of a download, lowest + received * (highest - lowest) / length,
// truncated, after each block of the body when the server gave its length.
using OvProgress = std::function<void(int percentage)>;

// The largest body a download accepts, as received and once decoded (256 MiB unless changed;
// tests make it small). A larger one fails the download with error 5.
inline constexpr int64_t kOvDownloadLimitBytes = int64_t{256} << 20;
void _ov_setDownloadLimitBytes(int64_t bytes);
int64_t _ov_downloadLimitBytes();

// GETs the URL ("http://" or "https://") with the user agent and "Accept-Encoding: gzip",
// following redirects. The new malloc'ed body (a gzip-encoded one decoded) with a NUL behind it,
// its length in *outLength; null for any status other than 200, a body that does not decode, an
// empty body, or one cut short of its Content-Length (error 5).
char* _ov_httpDownload(const char* url, const char* userAgent, size_t* outLength, const OvProgress* progress,
                       int lowestPercentage, int highestPercentage);

// PUTs the body unchanged to the request path on the upload URL's server (the port the URL
// names, else 80) with the agent "Installer" and HTTP/1.1. 200 when the server answered 200,
// else 1.
int _ov_httpPut(const char* uploadUrl, const char* requestPath, const char* body, size_t length);
