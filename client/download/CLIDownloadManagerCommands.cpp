// The engine's command queue: the table that maps a command's first line to its handler.
#include <iterator>
#include <string>

#include "CLIAddReason.h"
#include "CLIDownloadManager.h"
#include "CLISharedData.h"
#include "CLIStun.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTimeClock.h"

// Turns queued text into calls on the engine: _drainCommandQueue takes entries one by one,
// _handleCommand parses each into a message, and matchCommand picks the table row whose member
// function then receives that message. Malformed or unmatched entries are logged and dropped, and
// the drain goes on with the next one. The handlers for adding all files, removing all files and a
// finished login are here as well.
const CLIDownloadManager::Command* CLIDownloadManager::matchCommand(const std::string& firstLine) {
    // Tried in this order; the first row whose test holds decides. Because the tests look at the
    // end of the line, a protocol prefix in front of a name does not matter, and
    // "CN_CLI_ADMINDOWNLOAD" is caught before "DOWNLOAD".
    static const Command COMMANDS[] = {
        {"PAUSE", Match::ENDS_WITH_I, &CLIDownloadManager::_onPAUSE},
        {"ADMIN_CLI_DOWNLOAD", Match::ENDS_WITH_I, &CLIDownloadManager::_onADMINDOWNLOAD},
        {"CN_CLI_ADMINDOWNLOAD", Match::ENDS_WITH_I, &CLIDownloadManager::_onADMINDOWNLOAD},
        {"DOWNLOAD", Match::ENDS_WITH_I, &CLIDownloadManager::_onDOWNLOAD},
        {"CN_CLI_SEARCHRESULT2", Match::ENDS_WITH_I, &CLIDownloadManager::processSearchResultV2},
        {"SEARCHRESULT", Match::ENDS_WITH_I, &CLIDownloadManager::_onSEARCHRESULT},
        {"CN_CLI_MEGAHELPCONNECT", Match::ENDS_WITH_I, &CLIDownloadManager::_onMEGAHELPCONNECT},
        {"ADDALLFILES", Match::ENDS_WITH_I, &CLIDownloadManager::_onADDALLFILES},
        {"REMOVEALLFILES", Match::ENDS_WITH_I, &CLIDownloadManager::_onREMOVEALLFILES},
        {"READD", Match::ENDS_WITH_I, &CLIDownloadManager::_onREADD},
        {"REMOVEFILE", Match::CONTAINS_I, &CLIDownloadManager::_onREMOVEFILE},
        {"CN_CLI_HELPCONNECT", Match::ENDS_WITH_I, &CLIDownloadManager::_onHELPCONNECT},
        {"NOTFOUND", Match::ENDS_WITH, &CLIDownloadManager::_onNOTFOUND},
        {"CONNECTED", Match::ENDS_WITH, &CLIDownloadManager::_onCONNECTED},
        {"TRY_COMPLETE", Match::ENDS_WITH, &CLIDownloadManager::_onTRYCOMPLETE},
        {"GO_SIMPLE", Match::ENDS_WITH, &CLIDownloadManager::_onGOSIMPLE},
        {"REFETCH", Match::ENDS_WITH, &CLIDownloadManager::_onREFETCH},
    };
    // Row order matters most for REMOVEFILE, which may stand anywhere in the line: "REMOVEFILE
    // PAUSE" ends with PAUSE, so the first row takes it and the REMOVEFILE row is never tried.
    for (const Command& command : COMMANDS) {
        bool matches = false;
        switch (command.rule) {
            case Match::ENDS_WITH_I:
                matches = QBEndsWithI(firstLine, command.name);
                break;
            // Case counts for these rows: "refetch" matches nothing, while "pause" still finds
            // PAUSE.
            case Match::ENDS_WITH:
                matches = QBEndsWith(firstLine, command.name);
                break;
            case Match::CONTAINS_I:
                matches = QBContainsI(firstLine, command.name);
                break;
        }
        if (matches) {
            // The table is static, so the pointer stays valid after the return.
            return &command;
        }
    }
    return nullptr;
}

void CLIDownloadManager::_drainCommandQueue() {
    std::string entry;
    // Runs until the queue is empty, including commands that handlers post meanwhile: the
    // DOWNLOADs that _onCONNECTED causes through resumeDisconnectedFiles go into this same queue.
    while (_sharedData.dequeue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, entry)) {
        _handleCommand(entry);
    }
}

void CLIDownloadManager::_handleCommand(const std::string& text) {
    QBData message;
    // A result of 0 is taken as unreadable text, and no handler sees the message.
    if (message.deserialize(text, false) == 0) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received malformed command, ignoring: ", text);
        return;
    }
    const Command* command = matchCommand(message.getMethod());
    if (command == nullptr || command->handler == nullptr) {
        QBLOG(CLI_DOWNLOAD_MANAGER, WARN, "Received unrecognized command '", message.getMethod(),
              "', ignoring.");
        return;
    }
    (this->*command->handler)(message);
}

void CLIDownloadManager::_onADDALLFILES(QBData& message) {
    _addFiles(AddReason::getInstance(message.getValue("AddReason")), std::string(), 0, -1);
}

void CLIDownloadManager::_onREMOVEALLFILES(QBData& /*message*/) {
    _removeFiles();
}

void CLIDownloadManager::_onCONNECTED(QBData& /*message*/) {
    // _warnConnectivity later measures the time online from this value.
    _lastCnConnectTime = QBGetTimeUsec();
    clearAdded();
    // Only posts DOWNLOAD commands, so no download starts inside this handler.
    resumeDisconnectedFiles();
    // Without a known Mega address there is nothing to announce.
    if (!_stun->getMegaAddress().empty()) {
        sendMegaAddressToCn();
    }
}
