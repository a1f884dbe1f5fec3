// The engine's decisions on what other clients and the control plane send about sharing: the first
// message of an incoming connection (CONNECT, HELPCONNECT) over a real loopback connection, and
// the control plane's CN_CLI_HELPCONNECT and CN_CLI_MEGAHELPCONNECT. Input: one byte of choices
// (bits 0-1: CONNECT, HELPCONNECT, CN_CLI_HELPCONNECT, CN_CLI_MEGAHELPCONNECT; bit 2: the File of
// the first record is open; bit 3: late help-connect disabled; bit 4: the share limit reached),
// then the header lines of the message.
//
// Properties: a refusal carries a status that begins with one of the status texts; a request
// accepted by hash names a record of its own customer; an accepted CONNECT passes the field
// checks with a non-empty Hash or FileId; the engine ends clean (sockets, sources and Files all
// go with it). A CN_CLI_HELPCONNECT makes an outgoing connection: it is run only when its address
// is on 127.0.0.0/8, and otherwise only validated.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIDownloadManagerFile.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIFuzzClient.h"
#include "CLIGlobalData.h"
#include "CLIProtocol.h"
#include "QBData.h"
#include "QBFuzzSupport.h"
#include "QBFuzzTcpPair.h"
#include "QBGuards.h"
#include "QBJsonParse.h"
#include "QBMegaUtils.h"
#include "QBNetEventSet.h"
#include "QBString.h"

namespace {

using Status = CLIProtocol::QbpSource::AuthStatus::StatusValue;

// Two fragments of one stream and a file of another customer with the same hash; no data file
// exists, so only the File the target opens itself is ever open.
const char* const ACCEPT_RECORDS[] = {
    R"({"cid":5,"url":"http://127.0.0.1/a","status":"COMPLETE","size":1048576,"progress":1048576,
        "hash":"0123456789abcdef0123456789abcdef01234567","integrityVersion":"v1","integrityMasterVersion":"m1",
        "path":"/nonexistent/a"})",
    R"({"cid":5,"url":"http://127.0.0.1/b","status":"DOWNLOADING","size":1048576,"integrityVersion":"v2",
        "integrityMasterVersion":"m1","path":"/nonexistent/b"})",
    R"({"cid":6,"url":"http://127.0.0.1/c","status":"COMPLETE","size":1048576,"progress":1048576,
        "hash":"0123456789abcdef0123456789abcdef01234567","dontShare":true,"path":"/nonexistent/c"})",
};

const char* const METHODS[] = {"QBP/1.0 CLI_CLI_CONNECT", "QBP/1.0 AUTH_STATUS", "QBP/1.0 CN_CLI_HELPCONNECT",
                               "QBP/1.0 CN_CLI_MEGAHELPCONNECT"};

// An open File that reads and writes nothing.
class QuietFile : public CLIDownloadManager::File {
public:
    using File::File;
    bool onUpdate(int64_t) override { return false; }
    void write(const char*, int64_t, int64_t, CLIDownloadManager::Source*) override {}
    int64_t send(int64_t, int64_t, QBNetTcpSocket*) override { return 0; }
};

bool isStatus(const std::string& status) {
    for (const Status* value : Status::values()) {
        if (status.compare(0, value->toString().size(), value->toString()) == 0) {
            return true;
        }
    }
    return false;
}

bool onLoopback(const std::string& descriptor) {
    std::string prefix, firstClass, firstAddress, secondClass, secondAddress;
    QBMegaUtilsParseConnectivity(descriptor, prefix, firstClass, firstAddress, secondClass, secondAddress);
    return firstAddress.compare(0, 4, "127.") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    if (size < 1 || size > 16 * 1024) {
        return 0;
    }
    CLIFuzzClient& client = CLIFuzzClient::get();
    // Fresh records each time: a File that fails to open changes its record's state.
    CLIFileCollection files(client.configuration, client.sharedData, client.globalData);
    for (const char* json : ACCEPT_RECORDS) {
        auto record = std::make_shared<CLIFileAttributes>(client.globalData, client.configuration,
                                                          client.sharedData, QBJsonParse(json));
        files.add(record->getKey(), record);
    }
    const uint8_t choices = data[0];
    QBData message;
    if (message.deserialize(
            std::string(METHODS[choices & 3]) + "\r\n" + QBFuzz::text(data + 1, size - 1) + "\r\n\r\n",
            false) == 0) {
        return 0;
    }
    client.configuration.setBool(CLIConfig::DisableLateHelpConnect.toString(), (choices & 8) != 0);
    client.globalData.setInt64(CLIGlobalData::CURRENT_QBP_SOURCES, (choices & 16) != 0 ? 40 : 0);
    client.globalData.setInt64(CLIGlobalData::CURRENT_FENNIC_SOURCES, (choices & 16) != 0 ? 160 : 0);

    CLIDownloadManager engine(client.sharedData, client.globalData, nullptr, client.configuration, &files,
                              nullptr, nullptr, nullptr);
    engine.setWaiter([](QBNetEventSet*, int64_t, std::list<QBNetEvent>&) { return false; });
    QBFuzz::TcpPair pair;
    {
        QBSynchronizedLock lock(engine);
        engine.onThreadStartup();
        if ((choices & 4) != 0) {
            auto record = files.getFileAttributes("5:http://127.0.0.1/a");
            engine.addFile(record->getKey(),
                           std::make_unique<QuietFile>(client.configuration, client.sharedData,
                                                       client.globalData, engine, record));
        }
        const int entry = choices & 3;
        if (entry < 2) {
            if (pair.ready()) {
                std::string status;
                const bool accepted = entry == 0 ? engine.acceptCONNECT(message, pair.near, status)
                                                 : engine.acceptHELPCONNECT(message, pair.near, status);
                if (accepted) {
                    pair.near = nullptr;
                    QBFuzz::check(CLIProtocol::QbpSource::checkRequestFields(message) == nullptr,
                                  "accepted with a field missing", message.serialize());
                    if (entry == 0 && message.hasValue("Hash")) {
                        auto record = engine._lookupFileByHash(message.getValue("Hash"), 0);
                        QBFuzz::check(record && record->calc64(CLIFileAttributes::CID) ==
                                                    message.getInt64("CustomerId"),
                                      "shared another customer's file", message.serialize());
                    }
                } else {
                    QBFuzz::check(isStatus(status), "refused without a status", status);
                }
            }
        } else if (entry == 3) {
            engine._onMEGAHELPCONNECT(message);
        } else if (onLoopback(message.getValue("Address"))) {
            engine._onHELPCONNECT(message);
        } else {
            engine.validateHelpConnect(message, "CN_CLI_HELPCONNECT");
        }
        engine.onThreadShutdown();
    }
    std::string drained;
    while (client.sharedData.dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, drained)) {
    }
    return 0;
}
