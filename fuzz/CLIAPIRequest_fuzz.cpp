// An API call as a page or program sends it: the input is the query of "GET /api?" (first line)
// and the request's header lines (the rest, "Name: value"). Customer 5 has fresh metadata, so
// requests run to their answer without the control plane; the content server named is a closed
// loopback port, so domain questions fail at once without leaving the machine.
//
// An answer is either the API's "200 OK" head with exactly its fixed lines and a Content-Length
// that counts the body, or the plain 400 page of serveFile; nothing of the request reaches the
// head. The masked form of the request line keeps no value of a masked parameter and masks
// itself unchanged. Whatever URL sets register loads again from its saved form, as after a restart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "CLIAPIDownloadRequestCollection.h"
#include "CLIAPIRequest.h"
#include "CLIConfig.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "CLIValidDomains.h"
#include "ICLIGUIStatus.h"
#include "QBJson.h"
#include "QBData.h"
#include "QBFuzzSupport.h"
#include "QBJsonLockingData.h"
#include "QBString.h"
#include "QBTimeClock.h"
#include "QBUrl.h"

namespace {

// No prompt pending; the save-as dialogues opened so far stay open.
struct GUIStatus : ICLIGUIStatus {
    bool getPromptStatus(int& /*kind*/) override { return false; }
    bool isSaveAsPending(int64_t urlSetId) override { return saveAs.count(urlSetId) != 0; }
    void pushToSaveAsPendingSet(int64_t urlSetId) override { saveAs.insert(urlSetId); }
    std::set<int64_t> saveAs;
};

struct Client {
    Client() {
        const char* base = std::getenv("TMPDIR");
        std::string folder =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qbfuzz-api-XXXXXX";
        const char* made = ::mkdtemp(folder.data());
        QBFuzz::check(made != nullptr, "no temporary folder");
        ::setenv("QB_REGISTRY_ROOT", (std::string(made) + "/registry").c_str(), 1);
        ::setenv("QZE_OVERRIDE_CONTENT_SERVER", "127.0.0.1:1", 1);
        directory = made;
        static std::string removeAtExit;
        removeAtExit = directory;
        std::atexit([] { std::filesystem::remove_all(removeAtExit); });
        CLIConfig::setDefaults(configuration);
        globalData.setString(CLIGlobalData::WEB_SERVER, CLIGlobalData::DISPLAY_NAME);
        // The data files of the downloads it places, inside the folder it removes.
        globalData.setString(CLIGlobalData::CACHE_PATH, directory + "/cache");
        globalData.setInt64(CLIGlobalData::PROXY_PORT, 9421);
        globalData.setCustomerAuthorizedDomains({"example.com"}, "5");
        globalData.setCustomerValidDomains({"cdn.test"}, "5");
        // A record for the attribute queries to report.
        files.addFile("http://cdn.test/kept", 5, 0, false, false, "", 0);
    }

    std::string directory;
    QBJsonLockingData configuration;
    CLIGlobalData globalData{configuration};
    CLISharedData sharedData{directory, "data.dat", configuration};
    CLIFileCollection files{configuration, sharedData, globalData};
    CLIProxyManager proxyManager{configuration, globalData};
    CLIValidDomains validDomains{globalData, configuration, proxyManager};
    CLIAPIDownloadRequestCollection downloadRequests;
    GUIStatus guiStatus;
};

void checkRegistrationsReload(CLIAPIDownloadRequestCollection& requests) {
    CLIAPIDownloadRequestCollection reloaded;
    reloaded.loadJson(requests.getPersistedJsonRepresentation());
    QBFuzz::check(reloaded.size() == requests.size(), "a registration does not load again");
}

const char* const kFixedLines[] = {
    "Server: Ovrane Marrowgate Interface", "Connection: keep-alive",
    "Cache-Control: max-age=0, must-revalidate, no-store, no-cache", "Pragma: no-cache, no-store",
    "Content-Type: text/javascript; charset=utf-8", "X-Content-Type-Options: nosniff",
};

void checkAnswer(const std::string& response) {
    if (response.rfind("HTTP/1.1 400 Bad Request\r\n", 0) == 0) {
        return;
    }
    const size_t end = response.find("\r\n\r\n");
    QBFuzz::check(response.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && end != std::string::npos, "no API head",
                  response.substr(0, 200));
    const std::string head = response.substr(0, end + 2);
    QBFuzz::check(QBFuzz::split(head, '\n').size() == 12, "head lines added or missing", head);
    for (const char* fixed : kFixedLines) {
        QBFuzz::check(head.find(std::string("\r\n") + fixed + "\r\n") != std::string::npos, "fixed line missing",
                      fixed);
    }
    const std::string length = "\r\nContent-Length: " + std::to_string(response.size() - end - 4) + "\r\n";
    QBFuzz::check(head.find(length) != std::string::npos, "Content-Length does not count the body", head);
}

void checkMask(const std::string& line) {
    const std::string masked = CLIAPIRequest::maskCredentials(line);
    QBFuzz::check(CLIAPIRequest::maskCredentials(masked) == masked, "masking changed a masked line", masked);
    QBUrlParameterMap parameters;
    std::string version, method, path;
    if (!QBParseHTTPMethodLine(masked, parameters, version, method, path)) {
        return;
    }
    for (const char* const* name = CLIAPIRequest::MASKED_PARAMETERS; *name != nullptr; ++name) {
        for (const std::string& value : parameters[*name]) {
            QBFuzz::check(value == "***" || value.empty(), "a masked value shows", value);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    static Client client;
    const std::vector<std::string> lines = QBFuzz::split(QBFuzz::text(data, size), '\n');
    const std::string requestLine = "GET /api?" + lines[0] + " HTTP/1.1";
    checkMask(requestLine);

    QBUrlParameterMap query;
    std::string version, method, path;
    if (!QBParseHTTPMethodLine(requestLine, query, version, method, path)) {
        return 0;
    }
    QBData head(requestLine);
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon != std::string::npos && colon > 0) {
            head.setValue(lines[i].substr(0, colon), lines[i].substr(colon + 1));
        }
    }
    client.globalData.setCustomerLastDomainAuthTime("5", QBGetTimeUsec() / 1000000);
    std::set<int> authenticated;
    for (int port : {9421, 9422, 9423}) {
        std::string response;
        CLIAPIRequest request(head, response, nullptr, query, port, client.sharedData, client.globalData,
                              authenticated, client.configuration, client.files, client.validDomains);
        request.setGUIStatus(&client.guiStatus);
        request.setDownloadRequests(&client.downloadRequests);
        for (int pass = 0; pass < 3 && !request.isDone(); ++pass) {
            request.update();
        }
        if (request.isDone()) {
            checkAnswer(response);
        }
    }
    checkRegistrationsReload(client.downloadRequests);
    std::string entry;
    while (client.sharedData.dequeue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, entry) ||
           client.sharedData.dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, entry) ||
           client.sharedData.dequeue(CLISharedData::GUI_MANAGER_QUEUE, entry) ||
           client.sharedData.dequeue(CLISharedData::BRAIN_QUEUE, entry)) {
    }
    return 0;
}
