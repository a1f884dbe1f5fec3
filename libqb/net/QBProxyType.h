// The kind of an outgoing connection as reported outward (the control-plane connection sends
// its id): direct, SOCKS 4, HTTP with or without CONNECT, with or without credentials, each
// also in the form where the proxy came from a proxy auto-configuration script.
#pragma once

#include "QBEnumerationWithId.h"

class QBProxyType : public QBEnumerationWithId<unsigned int> {
public:
    QBProxyType(std::string name, unsigned int id) : QBEnumerationWithId(std::move(name), id) {}

    static const QBProxyType UNKNOWN;
    static const QBProxyType DIRECT;
    static const QBProxyType SOCKSV4;
    static const QBProxyType HTTP_NON_CONNECT;
    static const QBProxyType HTTP_NON_CONNECT_AUTH;
    static const QBProxyType HTTP_CONNECT;
    static const QBProxyType HTTP_CONNECT_AUTH;
    static const QBProxyType DIRECT_PAC;
    static const QBProxyType SOCKSV4_PAC;
    static const QBProxyType HTTP_NON_CONNECT_PAC;
    static const QBProxyType HTTP_NON_CONNECT_AUTH_PAC;
    static const QBProxyType HTTP_CONNECT_PAC;
    static const QBProxyType HTTP_CONNECT_AUTH_PAC;
};
