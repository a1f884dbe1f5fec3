// The helper programs that client.ini names: adopting a verifying copy already in the
// installation folder, downloading a new version, checking its signature and installing it.
#include <string>
#include <vector>

#include "CLIConfig.h"
#include "CLIConfigServer.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLIProxyManager.h"
#include "QBCheck.h"
#include "QBDelete.h"
#include "QBFile.h"
#include "QBFileDir.h"
#include "QBGuards.h"
#include "QBHttpBroker.h"
#include "QBHttpRequest.h"
#include "QBHttpResponse.h"
#include "QBInstallHelper.h"
#include "QBJsonLockingData.h"
#include "QBJsonValues.h"
#include "QBLog.h"
#include "QBString.h"
#include "QBUpdateKey.h"

namespace {

constexpr const char* HELPER_USER_AGENT = "Ovrane Marrowgate Interface";
// Shared by the program table and the adoption pass, so that the path put on the deletion list is
// the same string the download handler later removes from it.
constexpr const char* CONTROL_PANEL_FILE = "Brantle_Installer.exe";
// The largest helper program taken.
constexpr int64_t MAX_HELPER_BYTES = 256LL * 1024 * 1024;

}  // namespace

// One row per helper program, in the order of the adoption pass.
struct CLIOnlineManager::HelperProgram {
    const CLIConfig::StringKey& urlKey;
    // Hex signature over the content that urlKey points to. The two settings have to change
    // together, or the new download fails its check.
    const CLIConfig::StringKey& sigKey;
    // Name below INSTALL_PATH, used both to look for an existing copy and to save a download.
    const char* file;
    // Kept as a reference because _checkHelperPrograms recognises the UI tool's row by the address
    // of this key; a copy would have a different address.
    decltype(CLIGlobalData::ADMIN_TOOL_URL)& installedKey;
    // Names a member rather than holding a pointer to a download, since the one static table
    // serves the whole class. Callers reach the actual slot with this->*.
    QBHttpBroker* CLIOnlineManager::*download;
    const char* adoptName;     // "Not downloading <name> as we already have the correct version."
    const char* upgradeName;   // "Upgrading <name> to '" / "Not starting a new download of <name> ..."
    const char* upgradedName;  // "Upgraded <name> from '"
    const char* checkName;     // "<name> download failed signature check ('"
    const char* fetchName;     // "Couldn't download <name> from '"
};

// Rows are also addressed by number: 0 admin tool, 1 UI tool, 2 uninstaller, 3 control panel.
// Moving or inserting a row means changing the index lists in _checkHelperPrograms and
// _handleHelperAppDownloads as well.
const std::vector<CLIOnlineManager::HelperProgram>& CLIOnlineManager::_helperPrograms() {
    static const std::vector<HelperProgram> programs = {
        {CLIConfig::AdminToolURL, CLIConfig::AdminToolSig, "Quessor.exe", CLIGlobalData::ADMIN_TOOL_URL,
         &CLIOnlineManager::m_adminToolDownload, "Admintool", "admin tool", "AdminTool", "Admin tool", "admin tool"},
        {CLIConfig::UIToolURL, CLIConfig::UIToolSig, "qbwinui", CLIGlobalData::UI_TOOL_URL,
         &CLIOnlineManager::m_uiToolDownload, "UI tool", "UI tool", "uiTool", "UI tool", "UI tool"},
        {CLIConfig::UninstallerURL, CLIConfig::UninstallerSig, "uninstall", CLIGlobalData::UNINSTALLER_URL,
         &CLIOnlineManager::m_uninstallerDownload, "Uninstaller", "Uninstaller", "Uninstaller", "Uninstaller",
         "uninstaller"},
        {CLIConfig::ControlPanelURL, CLIConfig::ControlPanelSig, CONTROL_PANEL_FILE, CLIGlobalData::CONTROL_PANEL_URL,
         &CLIOnlineManager::m_controlPanelDownload, "ControlPanel", "control panel applet", "control panel applet",
         "Control panel applet", "control panel applet"},
    };
    return programs;
}

// The runner is called without arguments once the new installer has been saved, and returns true
// when registration succeeded.
void CLIOnlineManager::setControlPanelRunner(ControlPanelRunner runner) {
    m_runControlPanelInstaller = std::move(runner);
}

bool CLIOnlineManager::verifySignature(const std::string& signatureHex, const std::string& content) {
    // QA mode selects the public key, so the result for the same content and signature can differ
    // between modes.
    return QBUpdateKey::verify(signatureHex, content, QBUpdateKey::publicKeyDer(CLIEscapeHatch::isQA()));
}

// True only if the file is present, readable and matches the signature. With no signature
// configured the answer is false, so an existing file is never adopted on its name alone.
bool CLIOnlineManager::binaryAlreadyExists(const std::string& name, const std::string& signatureHex) {
    const std::string path = m_globalData.getString(CLIGlobalData::INSTALL_PATH) + "/" + name;
    if (!QBFileExists(path) || signatureHex.empty()) {
        return false;
    }
    std::string content;
    if (!QBFileLoad(path, content)) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Failed to load file '", path, "'.");
        return false;
    }
    return verifySignature(signatureHex, content);
}

// Returns a started download that the caller stores in the program's slot and deletes when
// finished, or null if the URL can't be used. Null leaves the slot empty, so a later pass tries
// again.
QBHttpBroker* CLIOnlineManager::downloadBinary(const std::string& url) {
    // Only the request uses this address. The installed record and the upgrade comparison keep to
    // the URL as configured.
    const std::string target = contentHostUrl(url, CLIConfig::EnableQ731.test(m_configuration));
    auto* request = new QBHttpRequest();
    if (!QBHttpRequest::setCommonAttributes(*request, target, QBHttpRequest::HttpMethod::GET,
                                            QBHttpRequest::HttpVersion::V1_0, HELPER_USER_AGENT)) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Bad URL '", target, "'");
        delete request;
        return nullptr;
    }
    if (!CLIConfig::DisableEHGzip.test(m_configuration)) {
        request->setValue("Accept-Encoding", "gzip");
    }
    auto* download = new QBHttpBroker(m_proxyManager, true, "");
    // Set before sending, so the limit of 268435456 bytes already applies when the body starts to
    // arrive.
    download->response().setMaxBodySize(MAX_HELPER_BYTES);
    download->send(target, request, m_proxyManager != nullptr ? m_proxyManager->getProxyServer() : "");
    return download;
}

// The recorded URL stands for the installed version: a program is current when its record equals
// the configured URL, ignoring case. A new build published under an unchanged URL is therefore not
// noticed. The first loop may fill in records from files on disk, which spares the second loop
// those downloads.
void CLIOnlineManager::_checkHelperPrograms() {
    const std::string installPath = m_globalData.getString(CLIGlobalData::INSTALL_PATH);
    for (const HelperProgram& program : _helperPrograms()) {
        const std::string url = program.urlKey.getString(m_configuration);
        const std::string installed = m_globalData.getString(program.installedKey);
        // The UI tool may be adopted even when another URL is recorded, for instance after its
        // file was replaced on disk. The other programs are adopted only while nothing is
        // recorded.
        const bool notInstalled = &program.installedKey == &CLIGlobalData::UI_TOOL_URL
                                      ? installed.empty() || !QBEqualsI(installed, url)
                                      : installed.empty();
        // The file is loaded and verified last, so passes with nothing to adopt don't read it.
        if (url.empty() || !notInstalled ||
            !binaryAlreadyExists(program.file, program.sigKey.getString(m_configuration))) {
            continue;
        }
        QBLOG(QB_UPGRADE_INFO, INFO, "Not downloading ", program.adoptName, " as we already have the correct version.");
        // With the record equal to the configured URL, the upgrade loop below skips this program.
        m_globalData.setString(program.installedKey, url);
        if (program.download == &CLIOnlineManager::m_controlPanelDownload) {
            _addFileToDelete(installPath + "/" + CONTROL_PANEL_FILE);
        }
    }
    // Upgrades start with the user-interface program.
    for (const size_t index : {1, 0, 2, 3}) {
        const HelperProgram& program = _helperPrograms()[index];
        const std::string url = program.urlKey.getString(m_configuration);
        const std::string installed = m_globalData.getString(program.installedKey);
        if (url.empty() || QBEqualsI(url, installed)) {
            continue;
        }
        QBLOG(QB_UPGRADE_INFO, INFO, "Upgrading ", program.upgradeName, " to '", url, "', currently is '", installed,
              "'.");
        // A reference to the member itself, so that the assignment below fills the slot
        // _handleHelperAppDownloads looks at.
        QBHttpBroker*& download = this->*program.download;
        // One download per program. If the URL changes meanwhile, the running one is left to
        // finish and is then checked against the signature configured at that time.
        if (download == nullptr) {
            download = downloadBinary(url);
        } else {
            QBLOG(CLI_ONLINE_MANAGER, INFO, "Not starting a new download of ", program.upgradeName,
                  " as we already have one in progress.");
        }
    }
}

void CLIOnlineManager::_handleHelperAppDownloads() {
    const std::string installPath = m_globalData.getString(CLIGlobalData::INSTALL_PATH);
    // Finished downloads are taken in the order admin tool, user interface, control panel, uninstaller.
    for (const size_t index : {0, 1, 3, 2}) {
        const HelperProgram& program = _helperPrograms()[index];
        QBHttpBroker*& download = this->*program.download;
        if (download == nullptr || !download->isFinished()) {
            continue;
        }
        const bool controlPanel = program.download == &CLIOnlineManager::m_controlPanelDownload;
        const std::string path = installPath + "/" + program.file;
        if (controlPanel) {
            // An earlier install may have listed this same path for deletion. The entry is taken
            // out before the file is rewritten, so that it can't cost us the new installer, and is
            // added again after registration.
            m_globalData.removeStringFromArray(CLIGlobalData::FILES_TO_DELETE, path);
        }
        const QBHttpResponse* response = download->getResponse();
        const std::string url = program.urlKey.getString(m_configuration);
        // Finished also covers failed transfers, hence the separate tests for completeness, a
        // response and an OK status.
        if (download->isComplete() && response != nullptr && response->isOk()) {
            const std::string& body = response->getBody();
            if ((controlPanel && _skipControlPanelCheck()) ||
                verifySignature(program.sigKey.getString(m_configuration), body)) {
                // Written beside the old one and renamed over it, so that a failed write keeps a
                // working program and a running one is replaced.
                if (!QBFileSaveAtomic(path, body, 0755)) {
                    QBLOG(CLI_ONLINE_MANAGER, WARN, "Couldn't write '", path, "', not setting installed.");
                } else if (!controlPanel) {
                    // Recorded only after the file is in place. On a failed download, check or
                    // write the old record stays, so the URL still counts as not installed.
                    m_globalData.setString(program.installedKey, url);
                    QBLOG(QB_UPGRADE_INFO, INFO, "Upgraded ", program.upgradedName, " from '", url, "' successfully.");
                } else if (_registerControlPanelApplet()) {
                    m_globalData.setString(program.installedKey, url);
                    _addFileToDelete(path);
                    QBLOG(QB_UPGRADE_INFO, INFO, "Upgraded control panel applet from '", url, "' successfully.");
                } else {
                    QBLOG(CLI_ONLINE_MANAGER, WARN,
                          "Unable to register the newly downloaded control panel applet from '", url, "'");
                }
            } else {
                QBLOG(CLI_ONLINE_MANAGER, WARN, program.checkName, " download failed signature check ('", url,
                      "'), not upgrading.");
            }
        } else {
            QBLOG(CLI_ONLINE_MANAGER, WARN, "Couldn't download ", program.fetchName, " from '", download->getUrlKey(),
                  "'.");
        }
        // Released on every outcome, since a new download starts only in an empty slot. It comes
        // last because body refers to data obtained from this download.
        QBDelete(download);
    }
}

// True only when the debug setting and QA mode are both on; the caller then accepts the control
// panel download without verifying its signature.
bool CLIOnlineManager::_skipControlPanelCheck() {
    if (!CLIConfig::debugcontrolpanelupgrade.test(m_configuration)) {
        return false;
    }
    // Whoever can change client.ini could otherwise have any program run with the service's rights.
    if (!CLIEscapeHatch::isQA()) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Ignoring debugcontrolpanelupgrade outside QA mode");
        return false;
    }
    return true;
}

bool CLIOnlineManager::_registerControlPanelApplet() {
    if (!m_runControlPanelInstaller()) {
        QBLOG(CLI_ONLINE_MANAGER, WARN, "Control panel installer failure");
        return false;
    }
    return true;
}

// Doesn't look for an existing entry; the download handler avoids duplicates by removing the path
// first.
void CLIOnlineManager::_addFileToDelete(const std::string& path) {
    // Held while the array is changed, because getData gives direct access to the shared data.
    QBScopedLock lock(m_globalData);
    m_globalData.getData().pushBack(CLIGlobalData::FILES_TO_DELETE.toString(), new QBJsonString(path));
}

bool CLIOnlineManager::defaultControlPanelRunner() {
    // Uses the directory of the running module, whereas the download handler saves under
    // INSTALL_PATH.
    return QBInstallHelper::runControlPanelInstaller(QBGetModuleDirectory(), "");
}
