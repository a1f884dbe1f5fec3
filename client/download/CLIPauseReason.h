// Why a download was paused: a named value stored as text in the record's "pauseReason". The 18
// values are static objects created before the service starts; each registers itself by name, so
// a stored text can be turned back into its value. Read-only after start-up: any thread.
#pragma once

#include <string>

#include "CLIDownloadManager.h"
#include "QBEnumerationWithLookup.h"

class CLIDownloadManager::PauseReason : public QBEnumerationWithLookup {
public:
    explicit PauseReason(std::string name) : QBEnumerationWithLookup(std::move(name), lookupMap()) {}

    // The value of exactly this name; for any other text a warning and NONE (the empty reason).
    static const PauseReason& getInstance(const std::string& name);
    static LookupMap& lookupMap();

    static const PauseReason UNKNOWN;
    static const PauseReason AUTOPAUSE;
    static const PauseReason DELETE_REQUESTED;
    static const PauseReason DISCONNECTED;
    static const PauseReason HTTP_503;
    static const PauseReason INTEGRITY_INFO_MISMATCH;
    static const PauseReason NO_FILE_PERMISSIONS;
    static const PauseReason NOQBMD;
    static const PauseReason NO_SOURCES;
    static const PauseReason OVER512TB;
    static const PauseReason STATE_VIOLATION;
    static const PauseReason TOTALRECV_TOO_LARGE;
    static const PauseReason USER;
    static const PauseReason WAIT_IS_SET;
    static const PauseReason UNEXPECTED_HEAD_RESPONSE;
    static const PauseReason MD5_FAILURES;
    static const PauseReason SIMPLE_MODE_FAILURE;
    static const PauseReason NONE;
};
