#include "CLIEscapeHatch.h"

#include <string>

#include "CLIConfig.h"
#include "CLIConfigurationVersion.h"
#include "CLIEscapeHatchCleanup.h"
#include "CLIEscapeHatchModule.h"
#include "CLIIniReader.h"
#include "QBBreakpad.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBLibrary.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBLogFileWriter.h"
#include "QBNetSsl.h"

namespace CLIEscapeHatch {

void start() {
    QBLibraryStart();
    QBNetSslInit();

    std::string text;
    std::string version;
    if (loadIniFile(kConfigFile, text)) {
        version = getVersionString(text);
    } else {
        text.clear();
    }

    QBDirCreateRecursive(kLogFolder);
    QBDirCreateRecursive(kDumpFolder);
    QBLog::registerWriter(new QBLog::FileWriter(std::string(kLogFolder) + "/" + kLogFile));
    QBLog::setWritersPrefix(getLogPrefix(version));
    QBLog::channelConfig().setFilterFromString(getIniValue(CLIConfig::LogFilterString, text));

    QBLOG(KEY_EVENTS, INFO, "Starting up.  ", kProductName, ": ", "Client binary name: [",
          getModulePath(false), "].  Built-in component version: [", CLI_COMPONENT_VERSION,
          "].  client.ini contains: Build time [", getIniValue(CLIConfig::BuildTimeString, text), "].");

    migrateOldLogs();
    deleteOldClientLibraries();
    addEntryToSystemControlPanel();
}

void stop(bool willRestart) {
    QBLOG(KEY_EVENTS, INFO, "Stopping (willRestart = ", willRestart ? 1 : 0, ").  ", kProductName, ": ",
          "Client binary name: [", getModulePath(false), "].  Built-in component version: [",
          CLI_COMPONENT_VERSION, "].");
    QBBreakpad::breakpadShutdown();
    if (std::shared_ptr<QBLog::FileWriter> writer = QBLog::getFileWriter()) {
        writer->reopen();
    }
    // Before a restart the pending logs and dumps would be uploaded here; the log uploader
    // comes with the control plane.
    QBLog::unregisterAllWriters();
    QBLibraryStop();
}

}  // namespace CLIEscapeHatch
