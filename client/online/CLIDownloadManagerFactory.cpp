#include "CLIDownloadManagerFactory.h"

#include "QBThreadObject.h"

QBThreadObject* CLIDownloadManagerFactory::create(CLISharedData& /*sharedData*/, CLIGlobalData& /*globalData*/,
                                                  CLIBrain* /*brain*/, QBJsonLockingData& /*configuration*/,
                                                  CLIFileCollection* /*files*/,
                                                  QBSupportResourceCollection* /*supportResources*/,
                                                  CLILocalhostManager* /*localhostManager*/,
                                                  CLIProxyManager* /*proxyManager*/) {
    // The engine class is not part of the build yet: until it is, a bare thread object stands
    // in for it (its thread ends at once, and stopping and deleting it work as for the engine).
    return new QBThreadObject();
}

void CLIDownloadManagerFactory::start(QBThreadObject& engine, const std::string& name) {
    engine.start(name);
}

void CLIDownloadManagerFactory::stop(QBThreadObject& engine, bool join) {
    engine.stop(join);
}

void CLIDownloadManagerFactory::destroy(QBThreadObject* engine) {
    delete engine;
}

CLIDownloadManagerFactory& CLIDownloadManagerFactory::production() {
    static CLIDownloadManagerFactory factory;
    return factory;
}
