// Commands on the engine's queue as other threads and the control plane post them (READD,
// REMOVEFILE, ADDALLFILES, CONNECTED, search results and whatever else arrives), handled by one engine pass over
// a few shareable records. The input is the queue entries separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIFuzzClient.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBFuzzSupport.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBJsonParse.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBNetEventSet.h"

namespace {

const char* const COMMAND_RECORDS[] = {
    R"({"cid":5,"url":"http://127.0.0.1/old","status":"COMPLETE","hash":"00000000000004","transId":1})",
    R"({"cid":5,"url":"http://127.0.0.1/f1","status":"COMPLETE","newDownloadMechanism":true,"gotSettings":true,
        "integritySignature":"S","integrityVersion":"0b","size":10,"integrityMasterVersion":"0a"})",
    R"({"cid":5,"url":"http://127.0.0.1/f2","status":"PAUSED","progress":262144,"newDownloadMechanism":true,
        "gotSettings":true,"integritySignature":"S","integrityVersion":"0c","size":300000,
        "integrityMasterVersion":"0a"})",
};

const char* const SENT_METHODS[] = {"QBP/1.0 CLI_CN_ADD",         "QBP/1.0 CLI_CN_ADD2",
                                    "QBP/1.0 CLI_CN_REMOVE",      "QBP/1.0 CLI_CN_REMOVE2",
                                    "QBP/1.0 CLI_CN_SEARCH",      "QBP/1.0 CLI_CN_SEARCH2",
                                    "QBP/1.0 CLI_CN_CHECKMODIFIED"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    CLIFuzzClient& client = CLIFuzzClient::get();
    QBJsonLockingData& configuration = client.configuration;
    CLIGlobalData& globalData = client.globalData;
    CLISharedData& sharedData = client.sharedData;
    CLIFileCollection& files = client.files;
    static const bool filled = [&] {
        for (const char* json : COMMAND_RECORDS) {
            auto record =
                std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData, QBJsonParse(json));
            files.add(record->getKey(), record);
        }
        return true;
    }();
    (void)filled;
    globalData.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
    globalData.setInt64(CLIGlobalData::MESSAGE_THROTTLE_RATE_USEC, 0);

    CLIDownloadManager engine(sharedData, globalData, nullptr, configuration, &files, nullptr, nullptr,
                              nullptr);
    engine.setWaiter([](QBNetEventSet*, int64_t, std::list<QBNetEvent>&) { return false; });
    {
        QBSynchronizedLock lock(engine);
        engine.onThreadStartup();
        for (const std::string& entry : QBFuzz::split(QBFuzz::text(data, size), '\0')) {
            sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, entry);
        }
        engine.onThreadLoop();
        QBFuzz::check(sharedData.queueSize(CLISharedData::DOWNLOAD_MANAGER_QUEUE) == 0, "queue not drained");
        for (const auto& [master, versions] : engine.getAddedMasterVersions()) {
            QBFuzz::check(!master.empty() && !versions.empty(), "empty stream kept", master);
        }
        engine.onThreadShutdown();
    }

    // Only announcements, withdrawals, searches and content checks leave for the control plane.
    std::string entry;
    while (sharedData.dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, entry)) {
        QBData message;
        QBFuzz::check(message.deserialize(entry, false) > 0, "incomplete message", entry);
        bool known = false;
        for (const char* method : SENT_METHODS) {
            known = known || message.getMethod() == method;
        }
        QBFuzz::check(known, "unexpected message", message.getMethod());
    }
    return 0;
}
