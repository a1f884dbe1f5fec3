// The client's state that a benchmark of the local API's server in its own process gives it: the
// configuration with its defaults, the global data of an installed client whose local API takes
// the port (the web server's name, a cache below the folder, an install code and time), the shared
// data and the download records, kept in the folder. Made after QB_REGISTRY_ROOT is set; the
// benchmark adds what it needs (a customer's domains, records) before the server starts.
#pragma once

#include <string>

#include "CLIConfig.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBJsonLockingData.h"

class QBBenchClientState {
public:
    QBBenchClientState(const std::string& folder, int port)
        : globalData(withDefaults(configuration)),
          sharedData(folder, "data.dat", configuration),
          files(configuration, sharedData, globalData) {
        globalData.setString(CLIGlobalData::WEB_SERVER, CLIGlobalData::DISPLAY_NAME);
        globalData.setString(CLIGlobalData::CACHE_PATH, folder + "/cache");
        globalData.setInt64(CLIGlobalData::INSTALL_CP_CODE, 1);
        globalData.setString(CLIGlobalData::INSTALL_TIME_STAMP_SEC, "1");
        globalData.setInt64(CLIGlobalData::PROXY_PORT, port);
    }
    QBBenchClientState(const QBBenchClientState&) = delete;
    QBBenchClientState& operator=(const QBBenchClientState&) = delete;

    QBJsonLockingData configuration;
    CLIGlobalData globalData;
    CLISharedData sharedData;
    CLIFileCollection files;

private:
    static QBJsonLockingData& withDefaults(QBJsonLockingData& configuration) {
        CLIConfig::setDefaults(configuration);
        return configuration;
    }
};
