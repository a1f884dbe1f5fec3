/*
 * Turns queued commands and open proxy requests into exchanges with the user-interface program and
 * acts on the replies. Each pass of the main loop serves at most one proxy request, then empties
 * the command queue; a command is deserialized, matched by its method name and given to one
 * handler. Handlers block in _getUIResponse, so later commands wait until the current dialogue
 * ends. Save-as sets stay pending until their dialogue has been dealt with. An accepted prompt
 * stays pending longer: it asks the brain for a run of the periodic tasks and closes when a run
 * that began late enough is reported back.
 */
#include "CLIGUIManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "CLIBrain.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLIPathChecks.h"
#include "CLIProxyManager.h"
#include "CLISharedData.h"
#include "QBAbort.h"
#include "QBData.h"
#include "QBFileAttributes.h"
#include "QBFileName.h"
#include "QBGuards.h"
#include "QBJson.h"
#include "QBJsonParse.h"
#include "QBLog.h"
#include "QBNetUrl.h"
#include "QBProxyCredentialsUserResult.h"
#include "QBString.h"
#include "QBThread.h"
#include "QBTime.h"

// ---- SaveAsStatus ----

void CLIGUIManager::SaveAsStatus::pushToPendingSet(int64_t urlSetId, std::optional<CLIAccountKey> owner) {
    QBSynchronizedLock guard(this);
    if (urlSetId == 0) {
        return;
    }
    QBLOG(CLI_GUI_MANAGER, INFO, "Adding urlSetId ", urlSetId, " to the pendingUrlSetList.");
    // Pushing an ID again keeps one entry but replaces its owner, even with none, so the last call
    // decides for whom the set counts.
    m_pending[urlSetId] = owner;
}

size_t CLIGUIManager::SaveAsStatus::pendingOf(const CLIAccountKey& owner) {
    QBSynchronizedLock guard(this);
    // A set without an owner compares unequal to every key, so it is counted for nobody.
    return static_cast<size_t>(std::count_if(m_pending.begin(), m_pending.end(),
                                             [owner](const auto& pending) { return pending.second == owner; }));
}

size_t CLIGUIManager::SaveAsStatus::pendingOfAccounts() {
    QBSynchronizedLock guard(this);
    return static_cast<size_t>(std::count_if(m_pending.begin(), m_pending.end(), [](const auto& pending) {
        // Leaves out sets pushed without an owner as well as those whose key is not bounded.
        return pending.second.has_value() && pending.second->bounded();
    }));
}

bool CLIGUIManager::SaveAsStatus::isPending(int64_t urlSetId) {
    QBSynchronizedLock guard(this);
    return m_pending.count(urlSetId) != 0;
}

void CLIGUIManager::SaveAsStatus::removeFromPendingSet(int64_t urlSetId) {
    QBSynchronizedLock guard(this);
    // Erasing an ID that is not in the map does nothing, so callers need not check first.
    m_pending.erase(urlSetId);
}

// ---- PromptStatus ----

bool CLIGUIManager::PromptStatus::get(int& kind) {
    QBSynchronizedLock guard(this);
    // Written even when nothing is pending; it is then the kind of the last prompt, or the initial
    // PROMPT_EULA. Callers should use it only when the result is true.
    kind = m_kind;
    return m_pending;
}

// A call while a prompt is pending is logged but still takes effect: the new kind replaces the old
// one.
void CLIGUIManager::PromptStatus::start(int kind) {
    QBSynchronizedLock guard(this);
    if (m_pending) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Calling start on PromptStatus when it's already pending");
    }
    // Clears the request time of an earlier prompt, so that a late report of its run cannot close
    // this one.
    m_requestedUsec = 0;
    m_pending = true;
    m_kind = kind;
}

void CLIGUIManager::PromptStatus::done() {
    QBSynchronizedLock guard(this);
    if (!m_pending) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Calling done on PromptStatus when it's not pending");
    }
    m_requestedUsec = 0;
    m_pending = false;
}

void CLIGUIManager::PromptStatus::runPeriodicTasksRequested() {
    QBSynchronizedLock guard(this);
    if (!m_pending) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Calling runPeriodicTasksRequested on PromptStatus when it's not pending");
    } else if (m_requestedUsec != 0) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Calling runPeriodicTasksRequested on PromptStatus when it's already requested");
    }
    // Set even after a warning. A repeated request moves the time forward, and runs that began
    // between the two requests no longer count.
    m_requestedUsec = QBGetTimeUsec();
}

void CLIGUIManager::PromptStatus::runPeriodicTasksDone(bool success, int64_t startTime) {
    QBSynchronizedLock guard(this);
    if (!m_pending) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Calling runPeriodicTasksDone on PromptStatus when it's not pending");
    } else if (m_requestedUsec == 0) {
        QBLOG(CLI_GUI_MANAGER, WARN,
              "Calling runPeriodicTasksDone on PromptStatus when it hasn't first been requested");
    }
    // A run already under way at the request may have missed the newly accepted settings, so its
    // end must not close the prompt. With a request at 5000, a run started at 4000 is ignored and
    // one started at 5000 closes the prompt. The success flag is only logged: a failed run closes
    // it too.
    if (m_requestedUsec != 0 && startTime >= m_requestedUsec) {
        QBLOG(CLI_GUI_MANAGER, TRACE, "Marking PromptStatus as done: ", success ? "true" : "false", "; ",
              m_requestedUsec, " <= ", startTime);
        // Takes the lock a second time on the same thread, which works because the lock is
        // recursive.
        done();
    }
}

// ---- the bridge ----

CLIGUIManager::CLIGUIManager(CLISharedData& sharedData, CLIGlobalData& globalData, CLIBrain* brain,
                             CLIFileCollection& files, CLIProxyManager* proxyManager)
    : m_sharedData(sharedData),
      m_globalData(globalData),
      m_brain(brain),
      m_files(files),
      m_proxyManager(proxyManager) {
    // Captures the brain pointer itself and not the bridge. With a null brain the marker does
    // nothing, so cancelled downloads keep their records.
    m_markForDeletion = [brain](const std::shared_ptr<CLIFileAttributes>& record) {
        if (brain != nullptr) {
            brain->markFileForDeletion(record, true);
        }
    };
}

CLIGUIManager::~CLIGUIManager() = default;

bool CLIGUIManager::getPromptStatus(int& kind) {
    return m_promptStatus.get(kind);
}

bool CLIGUIManager::isSaveAsPending(int64_t urlSetId) {
    return m_saveAsStatus.isPending(urlSetId);
}

void CLIGUIManager::pushToSaveAsPendingSet(int64_t urlSetId) {
    m_saveAsStatus.pushToPendingSet(urlSetId);
}

void CLIGUIManager::pushToSaveAsPendingSet(int64_t urlSetId, const CLIAccountKey& owner) {
    m_saveAsStatus.pushToPendingSet(urlSetId, owner);
}

size_t CLIGUIManager::saveAsPendingOf(const CLIAccountKey& owner) {
    return m_saveAsStatus.pendingOf(owner);
}

size_t CLIGUIManager::saveAsPendingOfAccounts() {
    return m_saveAsStatus.pendingOfAccounts();
}

// A path set explicitly wins over the installation folder. Otherwise "/opt/a" gives
// "/opt/a/qbwinui", "/" gives "/qbwinui" and an empty folder gives "./qbwinui".
std::string CLIGUIManager::programPath() const {
    if (!m_programPath.empty()) {
        return m_programPath;
    }
    const std::string folder = m_globalData.getString(CLIGlobalData::INSTALL_PATH);
    const std::string separator = !folder.empty() && folder.back() == '/' ? "" : "/";
    return (folder.empty() ? std::string(".") : folder) + separator + PROGRAM_NAME;
}

void CLIGUIManager::run() {
    test();
    // The exit flag and the termination request are looked at between passes, so a stop takes
    // effect only after the current pass, with any dialogue it has open, has finished.
    while (!m_globalData.test(CLIGlobalData::EXIT)) {
        if (QBTakeTerminationRequest()) {
            break;
        }
        // Sleeping before the pass means that a newly queued command may wait up to 250 ms before
        // it is looked at.
        QBThreadSleep(PASS_USEC);
        runPass();
    }
}

void CLIGUIManager::runPass() {
    if (m_proxyManager != nullptr) {
        // One request per pass; an empty URL means that no credentials are wanted at the moment.
        const std::string url = m_proxyManager->getCredentialsRequestUrl();
        if (!url.empty()) {
            _proxyAuth(url);
        }
    }
    std::string entry;
    // Runs until the queue is empty, so commands added while a handler is busy are served in the
    // same pass.
    while (m_sharedData.dequeue(CLISharedData::GUI_MANAGER_QUEUE, entry)) {
        _dispatch(entry);
    }
}

void CLIGUIManager::_dispatch(const std::string& entry) {
    QBData command;
    // A result of 0 means that nothing could be read from the entry; it is dropped and the queue
    // moves on.
    if (command.deserialize(entry, false) == 0) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Couldn't deserialize command '", entry, "', ignoring.");
        return;
    }
    // Upper case plus a substring search makes the match independent of case and tolerant of extra
    // text around the name: "openFile" and "x_openfile" both reach _openFile. When a name contains
    // two of the words, the earlier branch wins, so a new command must not contain an existing
    // word.
    const std::string name = QBToUpper(command.getMethod());
    auto has = [&name](const char* what) { return name.find(what) != std::string::npos; };
    if (has("OPENFILE")) {
        _openFile(command.getValue("filename"));
    } else if (has("SAVEAS")) {
        _saveAs(command);
    } else if (has("CREATERESUMELINK")) {
        _createResumeLink(command);
    } else if (has("DELETERESUMELINKS")) {
        _deleteResumeLinks(command);
    } else if (has("PROMPTEULA")) {
        _promptEULA();
    } else if (has("PROMPTENABLEUPLOADS")) {
        _promptEnableUploads();
    } else if (has("RUN_PERIODIC_TASKS_DONE")) {
        // The one command that reports a result rather than asking for an exchange: the brain's
        // answer to the request made in _prompt.
        _runPeriodicTasksDone(command);
    } else {
        QBLOG(CLI_GUI_MANAGER, WARN, "Unknown message received: ", command.getMethod(), ", ignoring.");
    }
}

// Each path through this method ends in exactly one call to the proxy manager for this URL, either
// updateCredentials or failCredentialsUpdate. Keep that when adding a branch, or the request goes
// unanswered. The proxy manager is used without a null check because runPass calls this only when
// there is one.
void CLIGUIManager::_proxyAuth(const std::string& url) {
    QBLOG(CLI_GUI_MANAGER, INFO, "Proxy credentials prompt started");
    const std::string reply = _getUIResponse("p", url, "");
    if (reply.empty()) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Proxy credentials dialog failed silently");
        m_proxyManager->failCredentialsUpdate(url);
        return;
    }
    std::string errors;
    std::unique_ptr<QBJsonData> parsed(QBJsonParse(reply, &errors));
    if (!parsed || !parsed->isObject()) {
        QBLOG(CLI_GUI_MANAGER, WARN, "JSON error occurred: ", parsed ? std::string("not an object") : errors);
        m_proxyManager->failCredentialsUpdate(url);
        return;
    }
    // release() gives up this method's ownership of the parsed object; parsed is null from here
    // on, so the fields must be read through result.
    QBProxyCredentialsUserResult result(parsed.release());
    // Checked before reading, so that a reply without a status is logged as such and not as an
    // unknown code.
    if (!result.getData().contains(QBProxyCredentialsUserResult::STATUS_CODE.toString())) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error occurred when retrieving proxy credentials: No field '",
              QBProxyCredentialsUserResult::STATUS_CODE.toString(), "' returned");
        m_proxyManager->failCredentialsUpdate(url);
        return;
    }
    const std::string status = result.getString(QBProxyCredentialsUserResult::STATUS_CODE);
    const QBNet::RequestProxyCredentialsResult* code = QBNet::RequestProxyCredentialsResult::getByName(status);
    // The codes are compared by address: getByName is expected to give the shared constant, and a
    // name that matches none of the three falls through to the unknown branch.
    if (code == &QBNet::RequestProxyCredentialsResult::OK) {
        m_proxyManager->updateCredentials(url, result.getString(QBProxyCredentialsUserResult::USERNAME),
                                          result.getString(QBProxyCredentialsUserResult::PASSWORD));
        return;
    }
    if (code == &QBNet::RequestProxyCredentialsResult::CANCELED) {
        QBLOG(CLI_GUI_MANAGER, INFO, "Proxy credentials dialog canceled by user");
    } else if (code == &QBNet::RequestProxyCredentialsResult::ERROR) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error occurred when retrieving proxy credentials");
    } else {
        QBLOG(CLI_GUI_MANAGER, WARN, "Unknown status code ", status, " returned");
    }
    // Shared end for cancelled, failed and unknown results; only the log line differs between
    // them.
    m_proxyManager->failCredentialsUpdate(url);
}

bool CLIGUIManager::_isOpenableFile(const std::string& fileName) {
    struct stat info;
    // lstat looks at the name itself and does not follow a link, so a link to a regular file fails
    // the S_ISREG test. A missing or unreachable file counts as not openable.
    if (::lstat(fileName.c_str(), &info) != 0) {
        return false;
    }
    // One execute bit for owner, group or others is enough to decline: mode 0644 passes, 0744 and
    // 0645 do not.
    return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0;
}

void CLIGUIManager::_openFile(const std::string& fileName) {
    if (fileName.empty()) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Trying to open empty filename. Ignoring.");
        return;
    }
    // The name may come from any web page and the file holds what an origin sent: it is shown,
    // never run, so links, folders, devices and executables are declined here.
    if (!_isOpenableFile(fileName)) {
        QBLOG(CLI_GUI_MANAGER, INFO, "User cancelled launching '", fileName, "'.");
        return;
    }
    // Opening takes two exchanges: "o" asks the user and "l" launches. Anything but an exact "OK"
    // to the first, including the empty reply of a failed exchange, stops before the launch.
    if (_getUIResponse("o", fileName, "") != "OK") {
        QBLOG(CLI_GUI_MANAGER, INFO, "User cancelled launching '", fileName, "'.");
        return;
    }
    const std::string reply = _getUIResponse("l", fileName, "");
    if (reply != "OK") {
        QBLOG(CLI_GUI_MANAGER, WARN, "Couldn't launch file '", fileName, "', got error: ", reply);
    }
}

void CLIGUIManager::_saveAs(const QBData& command) {
    const int64_t cid = command.getInt64("cid");
    const int64_t urlSetId = command.getInt64("urlsetid");
    const std::string message = command.getValue("msg");
    std::unique_ptr<QBJsonData> parsed(QBJsonParse(message));
    if (!parsed || !parsed->isObject()) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Could not deserialize the Json message");
        return;
    }
    // The URLs of the set in name order.
    std::vector<std::string> urls;
    // Only the member names are used here, since they are the URLs; the values travel to the
    // program inside the serialized command.
    for (const auto& member : *parsed->asObject()) {
        urls.push_back(member.first);
    }
    // The first URL supplies the file name suggested in the dialogue, so sorting makes that choice
    // independent of the order in the message.
    std::sort(urls.begin(), urls.end());
    std::string reply;
    if (!urls.empty()) {
        QBLOG(CLI_GUI_MANAGER, INFO, "Opening save as dialog.");
        // The reply's text is not used further: any non-empty reply means that the user made a
        // choice, while an empty one covers both a cancelled dialogue and a failed exchange.
        reply = _getUIResponse("s", QBFileNameFromUrl(urls.front()), command.serialize());
        if (reply.empty()) {
            QBLOG(CLI_GUI_MANAGER, INFO, "User cancelled dialog, not downloading.");
        }
    }
    // Also reached with an empty set, for which no dialogue was opened; the loop then has nothing
    // to do.
    if (reply.empty()) {
        for (const std::string& url : urls) {
            // Records are looked up by cid and URL together. A URL without a record is passed over
            // silently.
            CLIFileCollection::FileRecord record = m_files.getFileAttributes(QBFileAttributes::makeFileKey(cid, url));
            // The dialogue may have been open for a long time, so the record's state is read again
            // now; a download that got a place meanwhile is kept.
            if (record && _stillWithoutPlace(*record)) {
                m_markForDeletion(record);
            } else if (record) {
                QBLOG(CLI_GUI_MANAGER, INFO, "Not deleting '", url,
                      "' for the cancelled dialog: it has a place by now, or an account's path check or a ",
                      "call without a path waits.");
            }
        }
    }
    // Comes after the marking, so that isSaveAsPending stays true until the cancelled downloads
    // have been handled.
    m_saveAsStatus.removeFromPendingSet(urlSetId);
}

bool CLIGUIManager::_stillWithoutPlace(CLIFileAttributes& record) {
    // Held over all the reads below, so that they describe one state of the record and not a mix
    // from before and after a change by another thread.
    QBScopedLock lock(record);
    // Every condition has to hold. A record with an empty PATH but a waiting CHECK_TOKEN, for
    // example, gives false and survives the cancelled dialogue.
    return record.getString(QBFileAttributes::PATH).empty() && !record.test(QBFileAttributes::VALID_PATH) &&
           record.getString(QBFileAttributes::CHECK_PATH).empty() &&
           record.getString(QBFileAttributes::CHECK_TOKEN).empty() && CLIPathChecks::all(record).empty() &&
           !CLIPathChecks::cacheWanted(record);
}

// Shares one prompt status with _promptEnableUploads, so while either prompt is pending a request
// for the other is skipped, not queued.
void CLIGUIManager::_promptEULA() {
    _prompt(PROMPT_EULA, "e", "promptEULA", "Skipping EULA prompt because a prompt is already pending",
            "Opening dialog to prompt for EULA", "EULA dialog result: ");
}

void CLIGUIManager::_promptEnableUploads() {
    _prompt(PROMPT_ENABLE_UPLOADS, "u", "promptEnableUploads",
            "Skipping enable-uploads prompt because a prompt is already pending",
            "Opening dialog to prompt for enabling uploads", "Enable-uploads dialog result: ");
}

namespace {

// Strict on purpose of the type: a missing member and a non-boolean such as the string "true" both
// give false, so an odd reply cannot count as consent.
bool boolMember(const QBJsonObject& object, const char* name) {
    const QBJsonData* value = object.get(name);
    return value != nullptr && value->isBool() && value->asBool()->getValue();
}

}  // namespace

void CLIGUIManager::_prompt(int kind, const char* verb, const char* argument, const char* skipText,
                            const char* openText, const char* resultText) {
    int pendingKind = 0;
    // The check and the start below take the lock separately. They fit together because handlers
    // run one after another on the service thread.
    if (m_promptStatus.get(pendingKind)) {
        QBLOG(CLI_GUI_MANAGER, INFO, skipText);
        return;
    }
    QBLOG(CLI_GUI_MANAGER, INFO, openText);
    // Set before the exchange, so that other threads see the prompt as pending for as long as the
    // dialogue is open.
    m_promptStatus.start(kind);
    const std::string reply = _getUIResponse(verb, argument, "");
    QBLOG(CLI_GUI_MANAGER, INFO, resultText, reply);
    std::string errors;
    std::unique_ptr<QBJsonData> parsed(QBJsonParse(reply, &errors));
    // An unusable reply closes the prompt again; without done() here later prompts would be
    // skipped as already pending.
    if (!parsed || !parsed->isObject()) {
        QBLOG(CLI_GUI_MANAGER, WARN, "Error parsing dialog result or incorrect JSON type: ",
              parsed ? std::string("not an object") : errors);
        m_promptStatus.done();
        return;
    }
    const QBJsonObject& result = *parsed->asObject();
    const bool success = boolMember(result, "success");
    const bool accepted = boolMember(result, "accepted");
    // Needs both flags. {"success":true,"accepted":false} is a plain refusal: it skips the warning
    // below and just closes the prompt.
    if (success && accepted) {
        // The settings are read again before the brain is asked for a run, so that the run can see
        // the user's choice. If reading fails, the run is requested all the same.
        if (!m_globalData.updateUserSettings()) {
            QBLOG(CLI_GUI_MANAGER, WARN, "Failed to update user settings from file");
        }
        // The time must be recorded before the command is queued. Otherwise the brain could start
        // its run first, the run would look older than the request, and its report would not close
        // the prompt.
        m_promptStatus.runPeriodicTasksRequested();
        m_sharedData.enqueue(CLISharedData::BRAIN_QUEUE, QBData("RUN_PERIODIC_TASKS").serialize());
        // Returns without done(): the prompt stays pending until _runPeriodicTasksDone brings a
        // run that is recent enough.
        return;
    }
    if (!success) {
        const QBJsonData* message = result.get("message");
        QBLOG(CLI_GUI_MANAGER, WARN, "Error during dialog processing: ",
              message != nullptr && message->isString() ? message->asString()->getValue() : std::string());
    }
    m_promptStatus.done();
}

// Passes the run's start time on for comparison with the request time, so both must come from the
// same clock in microseconds. The end time serves only the log.
void CLIGUIManager::_runPeriodicTasksDone(const QBData& command) {
    const bool success = command.getBool("success");
    const int64_t startTime = command.getInt64("starttime");
    const int64_t endTime = command.getInt64("endtime");
    QBLOG(CLI_GUI_MANAGER, TRACE, "Received RUN_PERIODIC_TASKS_DONE from brain: ", success ? "true" : "false",
          "; ", startTime, " - ", endTime);
    m_promptStatus.runPeriodicTasksDone(success, startTime);
}

void CLIGUIManager::_createResumeLink(const QBData& command) {
    // The reply is dropped, so a failed exchange changes nothing here; the link's details travel
    // in the serialized command.
    _getUIResponse("c", "createResumeLink", command.serialize());
}

void CLIGUIManager::_deleteResumeLinks(const QBData& command) {
    // As with creating a link, the outcome is not looked at, but the loop still waits for the
    // exchange to end.
    _getUIResponse("d", "deleteResumeLink", command.serialize());
}
