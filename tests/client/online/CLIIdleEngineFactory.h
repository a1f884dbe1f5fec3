// Test helper: an engine factory whose engine idles until it is stopped, for online-manager
// tests that do not need the download engine.
#pragma once

#include "CLIDownloadManagerFactory.h"
#include "QBThreadObject.h"

class CLIIdleEngine : public QBThreadObject {
public:
    int64_t onThreadLoop() override { return 1000; }
};

class CLIIdleEngineFactory : public CLIDownloadManagerFactory {
public:
    QBThreadObject* create(CLISharedData&, CLIGlobalData&, CLIBrain*, QBJsonLockingData&, CLIFileCollection*,
                           QBSupportResourceCollection*, CLILocalhostManager*, CLIProxyManager*) override {
        return new CLIIdleEngine();
    }
};
