// Incoming peers and the control plane's help-connect commands: the QBP port's accept, the
// decisions on a peer's first message (CONNECT, HELPCONNECT), the validation of
// CN_CLI_HELPCONNECT and CN_CLI_MEGAHELPCONNECT, and the Mega connection statistics.
#include "CLIDownloadManager.h"
#include "CLIFileAttributes.h"
#include "CLIProtocol.h"

std::shared_ptr<CLIFileAttributes> CLIDownloadManager::validateHelpConnect(QBData& /*message*/,
                                                                           const std::string& /*name*/) {
    return nullptr;
}

void CLIDownloadManager::_onHELPCONNECT(QBData& /*message*/) {}

void CLIDownloadManager::_onMEGAHELPCONNECT(QBData& /*message*/) {}

void CLIDownloadManager::_accept() {}

bool CLIDownloadManager::acceptCONNECT(const QBData& /*request*/, QBNetTcpSocket* /*s*/, std::string& status) {
    status = CLIProtocol::QbpSource::AuthStatus::StatusValue::DECLINED().toString();
    return false;
}

bool CLIDownloadManager::acceptHELPCONNECT(const QBData& /*request*/, QBNetTcpSocket* /*s*/, std::string& status) {
    status = CLIProtocol::QbpSource::AuthStatus::StatusValue::NO_HELPCONNECT().toString();
    return false;
}

bool CLIDownloadManager::validatePeerRequest(const QBData& /*request*/, std::string& /*status*/, bool& byFileId) {
    byFileId = false;
    return false;
}

void CLIDownloadManager::countMegaConnection(bool /*success*/, const std::string& /*descriptor*/) {}

std::string CLIDownloadManager::getMegaConnectivity() {
    return std::string();
}
