/*
 * Brackets the life of the service module: start brings up the base library, TLS and logging
 * before the housekeeping of old files, and stop takes them down again. The steps depend on one
 * another, because the log's prefix and filter come from client.ini and the upload before a
 * restart still needs the log writers and the library.
 */
#include "CLIEscapeHatch.h"

#include <string>

#include "CLIConfig.h"
#include "CLIConfigurationVersion.h"
#include "CLIEscapeHatchCleanup.h"
#include "CLIEscapeHatchModule.h"
#include "CLIIniReader.h"
#include "CLILogUploader.h"
#include "QBBreakpad.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBLibrary.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"
#include "QBLogFileWriter.h"
#include "QBNetSsl.h"

namespace CLIEscapeHatch {

namespace {

// Sends the rotated logs and the dumps before the service goes away. The crash handler was
// removed above and stays removed: the runtime is about to stop.
void _uploadBeforeRestart() {
    CLILogUploader uploader(nullptr);
    uploader.setCrashHandlerInstaller([] {});
    uploader.processLogFiles();
}

}  // namespace

void start() {
    QBLibraryStart();
    QBNetSslInit();

    std::string text;
    std::string version;
    if (loadIniFile(kConfigFile, text)) {
        version = getVersionString(text);
    } else {
        // With an empty text the start goes on: the version stays empty and the settings below are
        // looked up in nothing.
        text.clear();
    }

    // The folder has to exist before the writer below is given a file in it.
    QBDirCreateRecursive(kLogFolder);
    QBDirCreateRecursive(kDumpFolder);
    QBLog::registerWriter(new QBLog::FileWriter(std::string(kLogFolder) + "/" + kLogFile));
    QBLog::setWritersPrefix(getLogPrefix(version));
    // Prefix and filter are set before the first line is logged, so they apply to the start-up
    // line too.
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
    if (willRestart) {
        _uploadBeforeRestart();
    }
    // Comes after the upload, whose own messages still need a writer; the library, started first,
    // is stopped last.
    QBLog::unregisterAllWriters();
    QBLibraryStop();
}

}  // namespace CLIEscapeHatch
