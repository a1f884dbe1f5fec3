/*
 * Both conditions must hold; the record is not consulted when the configuration forbids offline
 * downloads.
 */
#include "CLIOfflineDownload.h"

#include "CLIConfig.h"
#include "QBFileAttributes.h"

bool CLIIsOfflineDownloadAllowed(QBJsonLockingData& configuration, const QBFileAttributes& record) {
    return CLIConfig::EnableOfflineDownloads.test(configuration) &&
           record.test(QBFileAttributes::NEW_DOWNLOAD_MECHANISM);
}
