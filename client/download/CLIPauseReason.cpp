#include "CLIPauseReason.h"

#include "QBLog.h"

const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::UNKNOWN("unknown");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::AUTOPAUSE("autopause");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::DELETE_REQUESTED("delete_requested");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::DISCONNECTED("disconnected");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::HTTP_503("HTTP_503");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::INTEGRITY_INFO_MISMATCH(
    "integrity_info_mismatch");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::NO_FILE_PERMISSIONS(
    "no_file_permissions");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::NOQBMD("noqbmd");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::NO_SOURCES("no_sources");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::OVER512TB("over512tb");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::STATE_VIOLATION("state_violation");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::TOTALRECV_TOO_LARGE(
    "totalRecv_too_large");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::USER("user");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::WAIT_IS_SET("wait_is_set");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::UNEXPECTED_HEAD_RESPONSE(
    "unexpected_head_response");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::MD5_FAILURES("md5_failures");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::SIMPLE_MODE_FAILURE(
    "simple_mode_failure");
const CLIDownloadManager::PauseReason CLIDownloadManager::PauseReason::NONE("");

QBEnumerationWithLookup::LookupMap& CLIDownloadManager::PauseReason::lookupMap() {
    static LookupMap map;
    return map;
}

const CLIDownloadManager::PauseReason& CLIDownloadManager::PauseReason::getInstance(const std::string& name) {
    const PauseReason* reason = getByName<PauseReason>(lookupMap(), name);
    if (reason == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Could not find pause reason with name '", name, "'");
        return NONE;
    }
    return *reason;
}
