// How the online manager makes and runs the download manager. The online manager's thread
// creates, starts, stops and deletes the engine only through these operations, so a test can
// stand in a recording engine; the production factory makes the real one. Its operations are
// defined with the start-up (shell/CLIDownloadManagerFactory.cpp), the one place that sees both
// the engine and the local server it is wired to; the online manager knows only this interface.
//
// The engine is handed out as its thread object. The factory keeps no state and takes no lock;
// the online manager calls it on its own thread (create and start at its thread start, both
// stops and the deletion at its thread end).
#pragma once

#include <string>

class CLIBrain;
class CLIFileCollection;
class CLIGlobalData;
class CLILocalhostManager;
class CLIProxyManager;
class CLISharedData;
class QBJsonLockingData;
class QBSupportResourceCollection;
class QBThreadObject;

class CLIDownloadManagerFactory {
public:
    virtual ~CLIDownloadManagerFactory() = default;

    // A new engine with the online manager's own collaborators (all borrowed; the pointers may
    // be null where the caller has none). The caller owns it until it hands it to destroy.
    virtual QBThreadObject* create(CLISharedData& sharedData, CLIGlobalData& globalData, CLIBrain* brain,
                                   QBJsonLockingData& configuration, CLIFileCollection* files,
                                   QBSupportResourceCollection* supportResources,
                                   CLILocalhostManager* localhostManager, CLIProxyManager* proxyManager);
    // Starts the engine's thread under the name.
    virtual void start(QBThreadObject& engine, const std::string& name);
    // Asks the engine's thread to end; with join, waits for it.
    virtual void stop(QBThreadObject& engine, bool join);
    // Deletes an engine whose thread has ended.
    virtual void destroy(QBThreadObject* engine);

    // The factory of the running service.
    static CLIDownloadManagerFactory& production();
};
