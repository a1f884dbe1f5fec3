// The client objects that the engine's fuzz targets work among, made once per process: the
// configuration with its defaults, the client-wide data, the command queues (in the working
// folder) and the record collection. Log lines below Error are filtered out.
#pragma once

#include "CLIConfig.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"

struct CLIFuzzClient {
    QBJsonLockingData configuration;
    CLIGlobalData globalData{configuration};
    CLISharedData sharedData{".", "data.dat", configuration};
    CLIFileCollection files{prepare(configuration), sharedData, globalData};

    static CLIFuzzClient& get() {
        static CLIFuzzClient client;
        return client;
    }

private:
    CLIFuzzClient() = default;
    static QBJsonLockingData& prepare(QBJsonLockingData& configuration) {
        QBLog::channelConfig().setFilterFromString("*,ERROR+");
        CLIConfig::setDefaults(configuration);
        return configuration;
    }
};
