/*
 * Makes, starts, stops and deletes the download engine for callers that know it only as a
 * QBThreadObject. The expected order is create, start, stop, destroy.
 */
#include "CLIDownloadManagerFactory.h"

#include "CLIBrain.h"
#include "CLIDownloadManager.h"
#include "CLILocalhostManager.h"
#include "QBThreadObject.h"

QBThreadObject* CLIDownloadManagerFactory::create(CLISharedData& sharedData, CLIGlobalData& globalData,
                                                  CLIBrain* brain, QBJsonLockingData& configuration,
                                                  CLIFileCollection* files,
                                                  QBSupportResourceCollection* supportResources,
                                                  CLILocalhostManager* localhostManager,
                                                  CLIProxyManager* proxyManager) {
    // The engine is only built here, its thread not yet started. The caller owns the raw pointer
    // and gives it back through destroy.
    return new CLIDownloadManager(sharedData, globalData, brain, configuration, files, supportResources,
                                  localhostManager, proxyManager);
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
    // Built at the first call, once even if several threads arrive together; callers share this
    // one object and must not delete it.
    static CLIDownloadManagerFactory factory;
    return factory;
}
