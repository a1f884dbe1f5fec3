// The rule for downloading while the client is not connected to the control plane.
#pragma once

class QBFileAttributes;
class QBJsonLockingData;

// Whether the record may download while offline: the configuration allows offline downloads
// (EnableOfflineDownloads, on by default) and the record uses the new download mechanism.
bool CLIIsOfflineDownloadAllowed(QBJsonLockingData& configuration, const QBFileAttributes& record);
