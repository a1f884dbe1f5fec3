/*
 * Defines the reason constants and finds one by its name: each constant hands the shared map to
 * its base on construction, and getInstance searches that same map.
 */
#include "CLIAddReason.h"

const CLIDownloadManager::AddReason CLIDownloadManager::AddReason::OTHERS("OTHERS");
const CLIDownloadManager::AddReason CLIDownloadManager::AddReason::QBP_GATEWAY("QBP_GATEWAY");
const CLIDownloadManager::AddReason CLIDownloadManager::AddReason::SET_ADDRESS("SET_ADDRESS");
const CLIDownloadManager::AddReason CLIDownloadManager::AddReason::UNPAUSED("UNPAUSED");
const CLIDownloadManager::AddReason CLIDownloadManager::AddReason::ACCEPT_EULA("ACCEPT_EULA");
const CLIDownloadManager::AddReason CLIDownloadManager::AddReason::READD("READD");
const CLIDownloadManager::AddReason CLIDownloadManager::AddReason::DOWNLOADING("DOWNLOADING");

QBEnumerationWithLookup::LookupMap& CLIDownloadManager::AddReason::lookupMap() {
    // Built on the first call, so the map already exists when the constants above are constructed,
    // whatever the order of static initialization.
    static LookupMap map;
    return map;
}

const CLIDownloadManager::AddReason& CLIDownloadManager::AddReason::getInstance(const std::string& name) {
    const AddReason* reason = getByName<AddReason>(lookupMap(), name);
    return reason != nullptr ? *reason : OTHERS;
}
