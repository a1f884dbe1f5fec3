// The states of a QBProxyConnector, one singleton each. Each advance steps the connection once
// without waiting; the connector repeats the call while it answers "Advanced - Check again".
#pragma once

#include "QBProxyConnector.h"

class QBProxyConnector::DisconnectedState : public QBProxyConnector::State {
public:
    DisconnectedState() : State("Disconnected") {}
    const AdvanceResult& advance(QBProxyConnector& connector, QBNetTcpSocket* socket) const override;
    static const DisconnectedState INSTANCE;
};

// The TCP connect (and on the direct route the SSL handshake) is under way.
class QBProxyConnector::ConnectingState : public QBProxyConnector::State {
public:
    ConnectingState() : State("Connecting") {}
    const AdvanceResult& advance(QBProxyConnector& connector, QBNetTcpSocket* socket) const override;
    static const ConnectingState INSTANCE;
};

// The connection carries the owner's bytes (once an SSL handshake through a tunnel is done).
class QBProxyConnector::ConnectedState : public QBProxyConnector::State {
public:
    ConnectedState() : State("Connected") {}
    const AdvanceResult& advance(QBProxyConnector& connector, QBNetTcpSocket* socket) const override;
    static const ConnectedState INSTANCE;
};

// The CONNECT or SOCKS 4 request is being sent to the proxy.
class QBProxyConnector::GenericProxyTunnelSendState : public QBProxyConnector::State {
public:
    GenericProxyTunnelSendState() : State("Generic proxy tunnel negotiation - sending") {}
    const AdvanceResult& advance(QBProxyConnector& connector, QBNetTcpSocket* socket) const override;
    static const GenericProxyTunnelSendState INSTANCE;
};

// The proxy's reply to the tunnel request is being read.
class QBProxyConnector::GenericProxyTunnelReceiveState : public QBProxyConnector::State {
public:
    GenericProxyTunnelReceiveState() : State("Generic proxy tunnel negotiation - receiving") {}
    const AdvanceResult& advance(QBProxyConnector& connector, QBNetTcpSocket* socket) const override;
    static const GenericProxyTunnelReceiveState INSTANCE;

private:
    static const AdvanceResult& _httpReply(QBProxyConnector& connector, QBNetTcpSocket* socket);
    static const AdvanceResult& _socksReply(QBProxyConnector& connector, QBNetTcpSocket* socket);
};
