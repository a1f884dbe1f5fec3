// Why a file is announced to the control plane: the value of the header "AddReason". Only READD
// changes what the engine does (an announced file is not announced again). Static objects
// created before the service starts; read-only afterwards, any thread.
#pragma once

#include <string>

#include "CLIDownloadManager.h"
#include "QBEnumerationWithLookup.h"

class CLIDownloadManager::AddReason : public QBEnumerationWithLookup {
public:
    explicit AddReason(std::string name) : QBEnumerationWithLookup(std::move(name), lookupMap()) {}

    // The value of exactly this name; OTHERS for any other text.
    static const AddReason& getInstance(const std::string& name);
    static LookupMap& lookupMap();

    static const AddReason OTHERS;
    static const AddReason QBP_GATEWAY;
    static const AddReason SET_ADDRESS;
    static const AddReason UNPAUSED;
    static const AddReason ACCEPT_EULA;
    static const AddReason READD;
    static const AddReason DOWNLOADING;
};
