/*
 * Defines the fixed set of proxy types, each a name paired with a distinct number from 0 to 12.
 */
#include "QBProxyType.h"

const QBProxyType QBProxyType::UNKNOWN("UNKNOWN", 0);
const QBProxyType QBProxyType::DIRECT("DIRECT", 1);
const QBProxyType QBProxyType::SOCKSV4("SOCKSv4", 2);
const QBProxyType QBProxyType::HTTP_NON_CONNECT("HTTP_NON_CONNECT", 3);
const QBProxyType QBProxyType::HTTP_NON_CONNECT_AUTH("HTTP_NON_CONNECT_AUTH", 4);
const QBProxyType QBProxyType::HTTP_CONNECT("HTTP_CONNECT", 5);
const QBProxyType QBProxyType::HTTP_CONNECT_AUTH("HTTP_CONNECT_AUTH", 6);
// From here on the types repeat 1 to 6 for routes with the _PAC suffix, each numbered 6 higher:
// HTTP_CONNECT is 5 and HTTP_CONNECT_PAC is 11.
const QBProxyType QBProxyType::DIRECT_PAC("DIRECT_PAC", 7);
const QBProxyType QBProxyType::SOCKSV4_PAC("SOCKSv4_PAC", 8);
const QBProxyType QBProxyType::HTTP_NON_CONNECT_PAC("HTTP_NON_CONNECT_PAC", 9);
const QBProxyType QBProxyType::HTTP_NON_CONNECT_AUTH_PAC("HTTP_NON_CONNECT_AUTH_PAC", 10);
const QBProxyType QBProxyType::HTTP_CONNECT_PAC("HTTP_CONNECT_PAC", 11);
const QBProxyType QBProxyType::HTTP_CONNECT_AUTH_PAC("HTTP_CONNECT_AUTH_PAC", 12);
