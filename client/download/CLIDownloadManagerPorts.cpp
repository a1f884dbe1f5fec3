// The engine's listening ports: the QBP port (TCP, for peers' QBP connections) and the Mega port
// (UDP, for Fennic connections and the NAT detection), opened while wanted, with the firewall
// entries and the client-wide values kept in step.
#include "CLIDownloadManager.h"
#include "CLIMegaPort.h"
#include "QBLog.h"

void CLIDownloadManager::handleQbpPort() {}

void CLIDownloadManager::handleMegaPort() {}

void CLIDownloadManager::openQbpPort() {}

void CLIDownloadManager::closeQbpPort() {}

void CLIDownloadManager::openMegaPort() {}

void CLIDownloadManager::closeMegaPort() {}

void CLIDownloadManager::sendMegaAddressToCn() {}

void CLIDownloadManager::closeMegaSocket(ICLIMegaSocket* /*s*/) {
    QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "No megaport, can't close mega socket");
}
