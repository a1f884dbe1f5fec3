// Commands on the engine's queue as other threads and the control plane post them, handled by one
// engine pass over a few records. The input is the queue entries separated by NUL bytes.
//
// What the control plane sends (search results, READD, HELPCONNECT and the other messages that
// the online manager hands on unchanged) arrives as the input gives it, and so does an entry that
// the engine cannot read or does not know. A command that only the service's own threads post
// (DOWNLOAD, PAUSE, REFETCH, NOTFOUND, ADDALLFILES ...) arrives in the form of its poster: the
// poster's first line and headers, each header with the entry's value of that name as the poster
// writes such a value (a number, "true" or "false", a record's key). The engine relies on that
// form (NOTFOUND always names a record's key, for one).
//
// Every input starts from the same records and an empty folder of this process, where the data
// files go: two records have theirs there, one finished download over a file of another length
// (which REFETCH takes back to a download) and one whose file is gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIDownloadManager.h"
#include "CLIEngineQueue.h"
#include "CLIFuzzClient.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBFile.h"
#include "QBFileAttributes.h"
#include "QBFuzzSupport.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBJsonParse.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBNetEventSet.h"
#include "QBString.h"

namespace {

// "@FOLDER@" stands for the folder of this process.
const char* const COMMAND_RECORDS[] = {
    R"({"cid":5,"url":"http://127.0.0.1/old","status":"COMPLETE","hash":"00000000000004","transId":1})",
    R"({"cid":5,"url":"http://127.0.0.1/f1","status":"COMPLETE","newDownloadMechanism":true,"gotSettings":true,
        "integritySignature":"S","integrityVersion":"0b","size":10,"integrityMasterVersion":"0a"})",
    R"({"cid":5,"url":"http://127.0.0.1/f2","status":"PAUSED","progress":262144,"newDownloadMechanism":true,
        "gotSettings":true,"integritySignature":"S","integrityVersion":"0c","size":300000,
        "integrityMasterVersion":"0a"})",
    R"({"cid":5,"url":"http://127.0.0.1/f3","status":"COMPLETE","progress":10,"newDownloadMechanism":true,
        "gotSettings":true,"integritySignature":"S","integrityVersion":"0d","size":10,
        "integrityMasterVersion":"0a","path":"@FOLDER@/f3.bin"})",
    R"({"cid":5,"url":"http://127.0.0.1/f4","status":"COMPLETE","progress":10,"newDownloadMechanism":true,
        "gotSettings":true,"integritySignature":"S","integrityVersion":"0e","size":10,
        "integrityMasterVersion":"0a","path":"@FOLDER@/f4.bin"})",
};
// What stands at the path of the record of f3 when an input starts: 3 bytes, not its 10.
constexpr const char* COMMAND_OTHER_LENGTH_FILE = "f3.bin";

const char* const SENT_METHODS[] = {"QBP/1.0 CLI_CN_ADD",         "QBP/1.0 CLI_CN_ADD2",
                                    "QBP/1.0 CLI_CN_REMOVE",      "QBP/1.0 CLI_CN_REMOVE2",
                                    "QBP/1.0 CLI_CN_SEARCH",      "QBP/1.0 CLI_CN_SEARCH2",
                                    "QBP/1.0 CLI_CN_CHECKMODIFIED"};

// How a poster writes a header, given the entry's value of it.
enum class PostedValue {
    TEXT,      // the value (empty when the entry has none)
    OPTIONAL,  // the value, and only when the entry has the header
    NUMBER,    // the value read as a number, in decimal
    FLAG,      // "true" or "false", read as the engine reads a flag
    FILE_KEY,  // a record's key: the customer id before the value's first ':' (0 without one) and
               // the URL after it
};

struct PostedHeader {
    const char* name;
    PostedValue value;
};

// A command that only the service's own threads post, as its poster makes it: the first line is
// the name of the engine's command-table row that it reaches.
struct PostedForm {
    const char* row;
    const char* onlyWith;  // the form of an entry with this header (null: any entry)
    std::vector<PostedHeader> headers;
};

const PostedForm POSTED_FORMS[] = {
    // CLIEngineQueue::downloadFile; the engine's own restart of interrupted downloads leaves
    // AppName out.
    {"DOWNLOAD",
     nullptr,
     {{"CustomerID", PostedValue::NUMBER}, {"URL", PostedValue::TEXT}, {"AppName", PostedValue::OPTIONAL}}},
    // CLIEngineQueue::pauseFile and the brain's auto-pause.
    {"PAUSE",
     nullptr,
     {{"CustomerID", PostedValue::NUMBER}, {"URL", PostedValue::TEXT}, {"Reason", PostedValue::TEXT}}},
    // CLIEngineQueue::requestRefetch.
    {CLIEngineQueue::REFETCH_COMMAND,
     nullptr,
     {{"CustomerID", PostedValue::NUMBER},
      {"URL", PostedValue::TEXT},
      {"AppName", PostedValue::TEXT},
      {"Download", PostedValue::FLAG}}},
    // A File whose origin answered that the file is not there.
    {"NOTFOUND", nullptr, {{"CIDURL", PostedValue::FILE_KEY}}},
    // A File whose bytes are all verified, and one that falls back to the simple download.
    {"TRY_COMPLETE", nullptr, {{"cid", PostedValue::NUMBER}, {"url", PostedValue::TEXT}}},
    {"GO_SIMPLE", nullptr, {{"cid", PostedValue::NUMBER}, {"url", PostedValue::TEXT}}},
    // The brain, the local API and the online manager, with a reason or without.
    {"ADDALLFILES", nullptr, {{"AddReason", PostedValue::OPTIONAL}}},
    {"REMOVEALLFILES", nullptr, {}},
    // The online manager once it is logged in.
    {"CONNECTED", nullptr, {}},
    // CLIEngineQueue::sendRemoveFileMessage, through the online manager: a record of the new
    // mechanism by its integrity data, any other by customer id and URL.
    {"REMOVEFILE",
     "FileId",
     {{"IntegritySig", PostedValue::TEXT},
      {"FileId", PostedValue::TEXT},
      {"FileSize", PostedValue::NUMBER},
      {"FileSubId", PostedValue::OPTIONAL},
      {"TransId", PostedValue::NUMBER}}},
    {"REMOVEFILE",
     nullptr,
     {{"Cid", PostedValue::NUMBER}, {"Url", PostedValue::TEXT}, {"TransId", PostedValue::NUMBER}}},
};

// Whether the online manager hands a message of the control plane with this first line to the
// engine as it came. Its dispatch (CLIOnlineManagerMessages.cpp) tries the ends of the line in
// this order, the administrative commands, which it keeps, between the search results and the
// rest.
bool fromControlPlane(const std::string& firstLine) {
    if (QBEndsWithI(firstLine, "CN_CLI_SEARCHRESULT2") || QBEndsWithI(firstLine, "CN_CLI_SEARCHRESULT")) {
        return true;
    }
    if (QBStartsWithI(firstLine, "QBP/1.0 ADMIN_CLI_")) {
        return false;
    }
    for (const char* end :
         {"CN_CLI_ADMINDOWNLOAD", "CN_CLI_HELPCONNECT", "CN_CLI_READD", "CN_CLI_MEGAHELPCONNECT"}) {
        if (QBEndsWithI(firstLine, end)) {
            return true;
        }
    }
    return false;
}

std::string postedValue(const QBData& entry, const PostedHeader& header) {
    const std::string& given = entry.getValue(header.name);
    switch (header.value) {
        case PostedValue::NUMBER:
            return std::to_string(QBStringToInt64(given));
        case PostedValue::FLAG:
            return entry.getBool(header.name) ? "true" : "false";
        case PostedValue::FILE_KEY: {
            const size_t colon = given.find(':');
            return colon == std::string::npos
                       ? QBFileAttributes::makeFileKey(0, given)
                       : QBFileAttributes::makeFileKey(QBStringToInt64(given.substr(0, colon)),
                                                       given.substr(colon + 1));
        }
        case PostedValue::TEXT:
        case PostedValue::OPTIONAL:
            break;
    }
    return given;
}

// The queue entry as it reaches the engine: a command of the service's own threads rebuilt in its
// poster's form, anything else unchanged.
std::string queuedEntry(const std::string& text) {
    QBData entry;
    if (entry.deserialize(text, false) == 0 || fromControlPlane(entry.getMethod())) {
        return text;
    }
    const CLIDownloadManager::Command* command = CLIDownloadManager::matchCommand(entry.getMethod());
    if (command == nullptr) {
        return text;
    }
    for (const PostedForm& form : POSTED_FORMS) {
        if (std::strcmp(form.row, command->name) != 0 ||
            (form.onlyWith != nullptr && !entry.hasKey(form.onlyWith))) {
            continue;
        }
        QBData posted(form.row);
        for (const PostedHeader& header : form.headers) {
            if (header.value != PostedValue::OPTIONAL || entry.hasKey(header.name)) {
                posted.setValue(header.name, postedValue(entry, header));
            }
        }
        return posted.serialize();
    }
    return text;
}

// The folder of this process, emptied for every input and removed at the exit. Its name is never
// destroyed: the removal at the exit still reads it.
const std::string& commandsFolder() {
    static const std::string* const folder = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qbfuzz-commands-XXXXXX";
        QBFuzz::check(::mkdtemp(pattern.data()) != nullptr, "cannot make a folder for the data files");
        std::atexit([] { std::filesystem::remove_all(commandsFolder()); });
        return new std::string(pattern);
    }();
    return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    CLIFuzzClient& client = CLIFuzzClient::get();
    QBJsonLockingData& configuration = client.configuration;
    CLIGlobalData& globalData = client.globalData;
    CLISharedData& sharedData = client.sharedData;
    CLIFileCollection& files = client.files;
    const std::string& folder = commandsFolder();
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        std::filesystem::remove_all(item.path());
    }
    QBFuzz::check(QBFileSave(folder + "/" + COMMAND_OTHER_LENGTH_FILE, "abc"), "cannot write a data file");
    files.clear();
    for (std::string json : COMMAND_RECORDS) {
        for (size_t at = json.find("@FOLDER@"); at != std::string::npos; at = json.find("@FOLDER@", at)) {
            json.replace(at, std::strlen("@FOLDER@"), folder);
        }
        auto record =
            std::make_shared<CLIFileAttributes>(globalData, configuration, sharedData, QBJsonParse(json));
        files.add(record->getKey(), record);
    }
    globalData.setString(CLIGlobalData::CACHE_PATH, folder);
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
            sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, queuedEntry(entry));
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
