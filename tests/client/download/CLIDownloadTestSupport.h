// The client objects that download records live among, over a temporary installation folder:
// the configuration (with its defaults), the client-wide data (cache folder "<dir>/cache", local
// API port 9421, not connected), the command queues and the record collection.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../libqb/QBTestTempDir.h"
#include "CLIConfig.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBJsonLockingData.h"
#include "QBJsonParse.h"

struct CLIDownloadTestClient {
    CLIDownloadTestClient() {
        CLIConfig::setDefaults(configuration);
        globalData.setString(CLIGlobalData::CACHE_PATH, cachePath());
        globalData.setInt64(CLIGlobalData::PROXY_PORT, 9421);
        globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, false);
    }

    std::string cachePath() const { return dir.path() + "/cache"; }

    // A record outside the collection, over the JSON text (an object).
    std::shared_ptr<CLIFileAttributes> makeRecord(const std::string& json = "{}");
    // The same, owned by the test's own account unless the JSON names an owner: a download that
    // acts on a path in the test's folders (outside the cache) has one, as a real download gets
    // the account that asked for it or proved its path.
    std::shared_ptr<CLIFileAttributes> makeOwnedRecord(const std::string& json = "{}");

    // The name of the account the test runs as (root when the tests run as root).
    static std::string ownAccount();

    QBTestTempDir dir;
    QBJsonLockingData configuration;
    CLIGlobalData globalData{configuration};
    CLISharedData sharedData{dir.path(), "data.dat", configuration};
    CLIFileCollection files{configuration, sharedData, globalData};
};

inline std::shared_ptr<CLIFileAttributes> CLIDownloadTestClient::makeRecord(const std::string& json) {
    return std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData, QBJsonParse(json));
}

inline std::shared_ptr<CLIFileAttributes> CLIDownloadTestClient::makeOwnedRecord(const std::string& json) {
    auto record = makeRecord(json);
    if (!record->getData().contains(QBFileAttributes::OWNER)) {
        record->setString(QBFileAttributes::OWNER, ownAccount());
    }
    return record;
}

inline std::string CLIDownloadTestClient::ownAccount() {
    const struct passwd* account = ::getpwuid(::geteuid());
    EXPECT_NE(account, nullptr) << "the test's own account has no entry";
    return account != nullptr ? account->pw_name : std::string();
}
