// The states of a QBHttpBroker, one singleton each. Each advance makes one step of the exchange
// and waits at most the given time for the socket; the broker repeats the call at once while
// it answers "Advanced - Check again".
#pragma once

#include "QBHttpBroker.h"

class QBHttpBroker::DisconnectedState : public QBHttpBroker::State {
public:
    DisconnectedState() : State("Disconnected") {}
    const AdvanceResult& advance(QBHttpBroker& broker, int64_t timeoutMs) const override;
    static const DisconnectedState INSTANCE;
};

// The connector waits for its proxy script's answer; there is no socket yet. Each advance waits
// for it at most the given time (and one wait slice), then connects once it is in.
class QBHttpBroker::ProxyScriptState : public QBHttpBroker::State {
public:
    ProxyScriptState() : State("Proxy script") {}
    const AdvanceResult& advance(QBHttpBroker& broker, int64_t timeoutMs) const override;
    static const ProxyScriptState INSTANCE;
};

// The connection is negotiated and the head and body are sent.
class QBHttpBroker::SendState : public QBHttpBroker::State {
public:
    SendState() : State("Send") {}
    const AdvanceResult& advance(QBHttpBroker& broker, int64_t timeoutMs) const override;
    static const SendState INSTANCE;

private:
    static const AdvanceResult* _fillBody(QBHttpBroker& broker);
};

// The response is read and its status acted on.
class QBHttpBroker::ReceiveState : public QBHttpBroker::State {
public:
    ReceiveState() : State("Receive") {}
    const AdvanceResult& advance(QBHttpBroker& broker, int64_t timeoutMs) const override;
    static const ReceiveState INSTANCE;

private:
    static const AdvanceResult& _redirect(QBHttpBroker& broker);
    static const AdvanceResult& _proxyAuthentication(QBHttpBroker& broker);
};

class QBHttpBroker::CompleteState : public QBHttpBroker::State {
public:
    CompleteState() : State("Complete") {}
    const AdvanceResult& advance(QBHttpBroker& broker, int64_t timeoutMs) const override;
    static const CompleteState INSTANCE;
};

class QBHttpBroker::ErrorState : public QBHttpBroker::State {
public:
    ErrorState() : State("Error") {}
    const AdvanceResult& advance(QBHttpBroker& broker, int64_t timeoutMs) const override;
    static const ErrorState INSTANCE;
};
