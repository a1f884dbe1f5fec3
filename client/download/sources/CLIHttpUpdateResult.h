// What one update pass of an HTTP source came to, as the source reports it to its File: "Ok" keeps
// the source; every other value asks the File to act on it (check a changed file, mark it
// missing, block HTTP for a while, switch to simple mode) and, unless the File decides otherwise,
// to remove the source. The values are singletons compared by address; their names are the texts
// used in log lines.
#pragma once

#include <string>

#include "CLIDownloadManager.h"
#include "QBEnumeration.h"

class CLIDownloadManager::HttpUpdateResult : public QBEnumeration {
public:
    static const HttpUpdateResult OK;
    static const HttpUpdateResult INITIALIZATION_ERROR;
    static const HttpUpdateResult NOT_NEEDED;
    static const HttpUpdateResult CONNECTION_IDLE_TIMEOUT;
    static const HttpUpdateResult SUCCESS_CLOSE;
    static const HttpUpdateResult CONNECTION_FAILURE;
    static const HttpUpdateResult REDIRECT_ERROR;
    static const HttpUpdateResult INVALID_RESPONSE;
    static const HttpUpdateResult CONTENT_CHANGED;
    static const HttpUpdateResult HTTP_FORBIDDEN;
    static const HttpUpdateResult HTTP_NOT_FOUND;
    static const HttpUpdateResult REQUEST_TIMEOUT;
    static const HttpUpdateResult HTTP_RETRY_AFTER;
    static const HttpUpdateResult NO_SCHEDULER_SOURCE;
    // The origin sent a new credential (token, cookie) that the download could not keep: the
    // stale one is gone, and the download stops.
    static const HttpUpdateResult CREDENTIAL_NOT_KEPT;

private:
    explicit HttpUpdateResult(std::string name) : QBEnumeration(std::move(name)) {}
};
