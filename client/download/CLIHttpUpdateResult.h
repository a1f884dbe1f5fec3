// The outcome of one update of an HTTP source, acted on by its File. Static objects created
// before the service starts, compared by address; read-only afterwards, any thread.
#pragma once

#include <string>

#include "CLIDownloadManager.h"
#include "QBEnumeration.h"

class CLIDownloadManager::HttpUpdateResult : public QBEnumeration {
public:
    explicit HttpUpdateResult(std::string name) : QBEnumeration(std::move(name)) {}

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
};
