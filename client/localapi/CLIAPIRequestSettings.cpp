// The API functions that act on the user and the client as a whole: the licence and "enable
// uploads" prompts and their status, the save-as status of a URL set, user.dat, uninstall, the
// periodic tasks and the desktop resume links.

#include <string>
#include <vector>

#include "CLIAPIDownloadRequest.h"
#include "CLIAPIDownloadRequestCollection.h"
#include "CLIAPIRequest.h"
#include "CLIAccountKey.h"
#include "CLIFileAttributes.h"
#include "CLIFileCollection.h"
#include "CLIGlobalData.h"
#include "CLISharedData.h"
#include "ICLIGUIStatus.h"
#include "QBControlPlaneProtocol.h"
#include "QBData.h"
#include "QBFileAttributes.h"
#include "QBJson.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBTimeClock.h"

namespace {

const char* truth(bool value) {
    return value ? "true" : "false";
}

}  // namespace

// ---- Prompts ----

void CLIAPIRequest::promptEULA(QBJsonObject& reply) {
    int kind = -1;
    // Without a GUI status object the call is skipped and kind stays -1, which the log line below
    // then shows. A prompt of either kind counts as pending here, so an open uploads prompt also
    // holds back the licence prompt.
    const bool pending = m_guiStatus != nullptr && m_guiStatus->getPromptStatus(kind);
    const bool accepted = m_globalData.test(CLIGlobalData::EULA_ACCEPTED);
    if (!pending && !accepted) {
        QBLOG(CLI_API_REQUEST, INFO, "Sending promptEULA message to GUIManager.");
        m_sharedData.enqueue(CLISharedData::GUI_MANAGER_QUEUE, QBData("PROMPTEULA").serialize());
    } else {
        QBLOG(CLI_API_REQUEST, INFO, "Skipping EULA prompt: pending = ", truth(pending),
              "; accepted = ", truth(accepted), "; promptType = ", kind);
    }
    // The result is null whether a prompt was queued or skipped, so a caller learns the outcome
    // only by asking getEulaSelectionStatus.
    reply.set("result", nullptr);
}

void CLIAPIRequest::promptEnableUploads(QBJsonObject& reply) {
    int kind = -1;
    const bool pending = m_guiStatus != nullptr && m_guiStatus->getPromptStatus(kind);
    const bool accepted = m_globalData.test(CLIGlobalData::EULA_ACCEPTED);
    // A return of 0 means that uploads are on; every other value counts as paused.
    const bool enabled = m_globalData.checkIfUploadsPausedPerUserSetting() == 0;
    // The licence has to be accepted first: with pending false, enabled false and accepted false,
    // nothing is queued and the caller still gets a null result.
    if (!pending && !enabled && accepted) {
        QBLOG(CLI_API_REQUEST, INFO, "Sending promptEnableUploads message to GUIManager.");
        m_sharedData.enqueue(CLISharedData::GUI_MANAGER_QUEUE, QBData("PROMPTENABLEUPLOADS").serialize());
    } else {
        QBLOG(CLI_API_REQUEST, INFO, "Skipping uploads prompt: pending = ", truth(pending),
              "; accepted = ", truth(accepted), "; enabled = ", truth(enabled), "; promptType = ", kind);
    }
    reply.set("result", nullptr);
}

void CLIAPIRequest::getEulaSelectionStatus(QBJsonObject& reply) {
    QBLOG(CLI_API_REQUEST, TRACE, "Asking GUIManager for status of promptEULA message");
    int kind = -1;
    // The order of the tests matters: kind is compared only after getPromptStatus has returned
    // true. Unlike in promptEULA, another kind of prompt does not count. While the uploads prompt
    // is open, this reports pending false although promptEULA would be skipped.
    const bool pending = m_guiStatus != nullptr && m_guiStatus->getPromptStatus(kind) &&
                         kind == ICLIGUIStatus::PROMPT_EULA;
    const bool accepted = m_globalData.test(CLIGlobalData::EULA_ACCEPTED);
    QBLOG(CLI_API_REQUEST, TRACE, "isPromptSelectionPending: pending = ", truth(pending), "; accepted = ",
          truth(accepted));
    reply.set("pending", new QBJsonBool(pending));
    reply.set("accepted", new QBJsonBool(accepted));
}

void CLIAPIRequest::getEnableUploadsSelectionStatus(QBJsonObject& reply) {
    QBLOG(CLI_API_REQUEST, TRACE, "Asking GUIManager for status of promptEnableUploads message");
    int kind = -1;
    // Only an open uploads prompt counts, so an open licence prompt gives pending false here.
    const bool pending = m_guiStatus != nullptr && m_guiStatus->getPromptStatus(kind) &&
                         kind == ICLIGUIStatus::PROMPT_ENABLE_UPLOADS;
    const bool enabled = m_globalData.checkIfUploadsPausedPerUserSetting() == 0;
    QBLOG(CLI_API_REQUEST, TRACE, "isPromptSelectionPending: pending = ", truth(pending), "; enabled = ",
          truth(enabled));
    reply.set("pending", new QBJsonBool(pending));
    reply.set("enabled", new QBJsonBool(enabled));
}

// The reply takes one of three shapes: an error without a URL set id, pending true alone while the
// save-as prompt is open, or pending false, with hasvalidpath added if the download has a record.
void CLIAPIRequest::getPathSelectionStatus(QBJsonObject& reply) {
    if (!hasParameter(URL_SET_ID)) {
        QBLOG(CLI_API_REQUEST, WARN, "No UrlSetId in getPathSelectionStatus.");
        reply.set("error", new QBJsonString("No urlSetId"));
        return;
    }
    // The id is turned into a number in the same way as in promptUserForPath, so that both refer
    // to the same entry of the pending set.
    const int64_t urlSetId = QBStringToInt64(getSingleParameter(URL_SET_ID));
    if (m_guiStatus != nullptr && m_guiStatus->isSaveAsPending(urlSetId)) {
        reply.set("pending", new QBJsonBool(true));
        return;
    }
    // The customer id of the parameter itself, not the one the request acts for.
    const std::string& url = getParameter(URL);
    const int cid = getSingleIntParameter(CID);
    CLIFileCollection::FileRecord record = m_files.getFileAttributes(QBFileAttributes::makeFileKey(cid, url));
    // With no record, hasvalidpath is left out rather than set to false, so a caller can tell an
    // unknown download from one whose path is not valid.
    if (record) {
        const bool validPath = record->test(QBFileAttributes::VALID_PATH);
        reply.set("hasvalidpath", new QBJsonBool(validPath));
        if (!validPath) {
            QBLOG(CLI_API_REQUEST, WARN, "Valid path not set for ", url);
        }
    } else {
        QBLOG(CLI_API_REQUEST, WARN, "File attributes not set for ", url);
    }
    reply.set("pending", new QBJsonBool(false));
}

void CLIAPIRequest::promptUserForPath(const std::string& urlSetId, const std::string& message) {
    QBData command("SAVEAS");
    command.setValue("cid", QBToString(m_customerId));
    command.setValue("urlsetid", urlSetId);
    command.setValue("msg", message);
    QBLOG(CLI_API_REQUEST, INFO, "Sending download message to GUIManager.");
    // The set is marked as pending before the SAVEAS message is queued. In the other order, a
    // getPathSelectionStatus call in between could answer pending false for a prompt already on
    // its way.
    if (m_guiStatus != nullptr) {
        // Counted for whose the caller's calls are (the callers without an account entry together,
        // and those whose account is not known together).
        m_guiStatus->pushToSaveAsPendingSet(QBStringToInt64(urlSetId), CLIAccountKey::ofCaller(getCaller()));
    }
    m_sharedData.enqueue(CLISharedData::GUI_MANAGER_QUEUE, command.serialize());
    // Once the prompt is queued, the download request kept under this id is taken out of the
    // collection; an id with no request is passed over.
    if (m_downloadRequests != nullptr) {
        CLIAPIDownloadRequestCollection::Request request = m_downloadRequests->findRequest(urlSetId);
        if (request) {
            m_downloadRequests->removeDownloadRequest(request);
        }
    }
}

// ---- Settings and uninstall ----

void CLIAPIRequest::updateUserSettings(QBJsonObject& reply) {
    // The settings are reloaded first, because the checks below have to see the new values. If
    // that fails, nothing is queued and no flag changes.
    if (!m_globalData.updateUserSettings()) {
        reply.set("result", new QBJsonString("Unable to load user settings file"));
        return;
    }
    const bool enabled = m_globalData.checkIfUploadsPausedPerUserSetting() == 0;
    // Only uploads that are off under an accepted licence lead to action; settings that turn
    // uploads on queue nothing here.
    if (m_globalData.test(CLIGlobalData::EULA_ACCEPTED) && !enabled) {
        m_sharedData.enqueue(CLISharedData::DOWNLOAD_MANAGER_QUEUE, QBData("REMOVEALLFILES").serialize());
        m_globalData.setBool(CLIGlobalData::ALL_FILES_REMOVED, true);
        QBData update(std::string("QBP/1.0 ") + QBControlPlaneProtocol::CliCnConfigUpdate::S_METHOD);
        // This 0 goes out when uploads are off, the opposite sense of the 0 that
        // checkIfUploadsPausedPerUserSetting returns when they are on.
        update.setValue(QBControlPlaneProtocol::CliCnConfigUpdate::S_UPLOAD_STATUS, 0);
        m_sharedData.enqueue(CLISharedData::ONLINE_MANAGER_QUEUE, update.serialize());
    }
    reply.set("result", nullptr);
}

void CLIAPIRequest::uninstall(QBJsonObject& /*reply*/) {
    const std::string& appName = m_requestHead.getValue("User-Agent");
    // Without the REMOVING parameter no message is queued and no resume link is deleted; the flag
    // goes straight to true.
    if (!hasParameter(REMOVING)) {
        m_globalData.setBool(CLIGlobalData::UNINSTALL_MESSAGE_SENT, true);
        return;
    }
    // Cleared before the message is pushed, since clearing it afterwards could overwrite the true
    // that the online manager sets after sending.
    m_globalData.setBool(CLIGlobalData::UNINSTALL_MESSAGE_SENT, false);
    QBData message("QBP/1.0 CLI_CN_UNINSTALL");
    message.setValue("AppName", appName);
    message.setValue("Removed", "true");
    // The online manager sends it once it is connected, and then sets uninstallMessageSent.
    m_globalData.onlineOnlyCommandListPushBack(message.serialize());
    deleteAllResumeLinks();
}

void CLIAPIRequest::deleteAllResumeLinks() {
    std::vector<std::string> keys;
    m_files.getKeys(keys);
    QBData command("DELETERESUMELINKS");
    for (const std::string& key : keys) {
        QBJsonDictionaryCollection::Record record = m_files.get(key);
        // The keys are a list taken earlier, so a record may be gone by the time it is looked up.
        if (record) {
            command.addListValue("resumeFileNames", record->getString(QBFileAttributes::RESUME_FILENAME));
        }
    }
    QBLOG(CLI_API_REQUEST, INFO, "Sending DELETERESUMELINKS message to GUIManager.");
    // One message carries the names of all records found, and it is sent even if there were none.
    // The records themselves stay in the collection.
    m_sharedData.enqueue(CLISharedData::GUI_MANAGER_QUEUE, command.serialize());
}

// ---- Periodic tasks ----

bool CLIAPIRequest::runPeriodicTasks(QBJsonObject& reply) {
    const int64_t now = QBGetTimeUsec();
    // A start time of 0 marks the request's first pass. Returning false means that the request has
    // to wait and call again; true means that the reply is filled in.
    if (m_periodicTasksStartTime == 0) {
        const int64_t lastRun = m_globalData.calc64(CLIGlobalData::RUN_PERIODIC_TASK_THROTTLE_LAST_RUN_TIME);
        // A last run time of 0 means no run so far and is never throttled. A run exactly
        // PERIODIC_TASKS_THROTTLE_USEC ago no longer blocks a new one.
        if (lastRun != 0 && now - lastRun < PERIODIC_TASKS_THROTTLE_USEC) {
            reply.set("result", new QBJsonString("Running of periodic tasks is throttled"));
            return true;
        }
        // Stored before the brain is told to start, so that another request arriving during the
        // run is already throttled.
        m_globalData.setInt64(CLIGlobalData::RUN_PERIODIC_TASK_THROTTLE_LAST_RUN_TIME, now);
        m_periodicTasksStartTime = now;
        m_sharedData.enqueue(CLISharedData::BRAIN_QUEUE, QBData("RUN_PERIODIC_TASKS").serialize());
        return false;
    }
    // A waiting request keeps the throttle going until its last pass.
    m_globalData.setInt64(CLIGlobalData::RUN_PERIODIC_TASK_THROTTLE_LAST_RUN_TIME, now);
    // The time above is written before this test, so the final pass renews it too. If a run starts
    // at second 0 and its last pass comes at second 30, the throttle counts from 30.
    if (!m_periodicTasksDone) {
        return false;
    }
    // The success flag is read only once the run is marked as done; before that it says nothing
    // about the outcome.
    if (m_periodicTasksSuccess) {
        reply.set("result", nullptr);
    } else {
        reply.set("result", new QBJsonString("Error while running periodic operations"));
    }
    return true;
}
