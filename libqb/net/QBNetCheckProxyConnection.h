// Whether a proxy address accepts TCP connections (blocking: up to about 15 seconds).
#pragma once

#include <string>

// Tries a TCP connection to proxy ("host:port"; a leading "$", the mark of a SOCKS proxy, is
// skipped for the test and kept in the text). Leaves the text as it is when the connection is
// made; empties it when the proxy cannot be reached: the name does not resolve, the connection
// fails, or it is not made within `checks` checks 10000 microseconds apart. Must not be called
// on a thread that has to answer quickly.
inline constexpr int QB_PROXY_CONNECTION_CHECKS = 1500;
void QBNetCheckProxyConnection(std::string& proxy, int checks = QB_PROXY_CONNECTION_CHECKS);
