// accepteula.txt as applications write it: one "<customer id>_<EULA name>" line per acceptance.
// The input is the file's whole text; the housekeeping thread reads, deletes and accepts it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "CLIBrain.h"
#include "CLIFuzzClient.h"
#include "CLIPersistentData.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBFuzzSupport.h"
#include "QBString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    CLIFuzzClient& client = CLIFuzzClient::get();
    // The process id keeps fuzzing processes that share a working directory from reading or
    // deleting each other's file.
    static const std::string folder = "./brain_eula_fuzz_" + std::to_string(::getpid());
    // Built once and kept for all inputs, like the client it refers to, so whatever an input
    // changes there has to be reset by hand before or after the run.
    static CLIPersistentData persistent({{"globalData", &client.globalData}}, folder, client.configuration);
    static CLIBrain brain(client.sharedData, client.globalData, client.configuration, persistent,
                          client.files, nullptr);
    // Needed for every input, since the rmdir at the end takes the folder away again.
    QBDirCreate(folder);
    client.globalData.setString(CLIGlobalData::INSTALL_PATH, folder);
    client.globalData.setBool(CLIGlobalData::EULA_ACCEPTED, true);
    // Without this, versions accepted from an earlier input would still be in the list and be
    // checked as if this text had produced them.
    client.globalData.getData().erase(CLIGlobalData::RECENT_EULA_VERSIONS.toString());

    const std::string path = folder + "/accepteula.txt";
    const std::string text = QBFuzz::text(data, size);
    QBFileSave(path, text);
    brain.acceptEULAs();
    QBFuzz::check(!QBFileExists(path), "accepteula.txt left behind");

    std::vector<std::string> versions;
    client.globalData.getStringsInArray(CLIGlobalData::RECENT_EULA_VERSIONS, versions);
    for (const std::string& version : versions) {
        QBFuzz::check(version.find(';') == std::string::npos, "semicolon kept", version);
        QBFuzz::check(version.find_first_of("\r\n") == std::string::npos, "line break in a version", version);
        QBFuzz::check(QBStringToInt(version) != 0, "customer id 0 accepted", version);
        QBFuzz::check(version.find('_') != std::string::npos, "version without a name", version);
        const std::string report = CLIBrain::eulaReportText(version, "");
        // The first blank line of the report must be its last four characters: in a report of 100
        // characters it has to be found at 96. A line break carried over from the version would
        // show up earlier.
        QBFuzz::check(report.find("\r\n\r\n") == report.size() - 4, "report ends early", report);
    }
    std::string drained;
    // The queue belongs to the client that all inputs share, so it is emptied here to keep entries
    // from piling up over a long run.
    while (client.sharedData.dequeue(CLISharedData::ONLINE_MANAGER_QUEUE, drained)) {
    }
    client.globalData.getData().erase(CLIGlobalData::ONLINE_ONLY_COMMAND_LIST.toString());
    ::rmdir(folder.c_str());
    return 0;
}
