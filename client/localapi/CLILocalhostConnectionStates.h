// The states of a CLILocalhostConnection, one singleton each. READING parses and routes the next
// request; PROCESSING drives the API request and sends the answer; CLOSING waits, after a
// graceful shutdown of the socket, for the peer to close.
#pragma once

#include "CLILocalhostConnection.h"

class CLILocalhostConnection::ReadingState : public CLILocalhostConnection::State {
public:
    ReadingState() : State("READING") {}
    bool read(CLILocalhostConnection& connection) const override;
    void process(CLILocalhostConnection& connection, bool& wantsWrite, bool& notifyDownloadManager,
                 bool& transferred) const override;
    static const ReadingState INSTANCE;
};

class CLILocalhostConnection::ProcessingState : public CLILocalhostConnection::State {
public:
    ProcessingState() : State("PROCESSING") {}
    bool read(CLILocalhostConnection& connection) const override;
    void process(CLILocalhostConnection& connection, bool& wantsWrite, bool& notifyDownloadManager,
                 bool& transferred) const override;
    static const ProcessingState INSTANCE;
};

class CLILocalhostConnection::ClosingState : public CLILocalhostConnection::State {
public:
    ClosingState() : State("CLOSING") {}
    bool read(CLILocalhostConnection& connection) const override;
    void process(CLILocalhostConnection& connection, bool& wantsWrite, bool& notifyDownloadManager,
                 bool& transferred) const override;
    static const ClosingState INSTANCE;
};
