// Test helper: the online manager with the state its tests read and drive opened to them, and
// stand-ins for what the login and its answer do, for tests that run without a real login.
#pragma once

#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "QBGuards.h"

class CLITestOnlineManager : public CLIOnlineManager {
public:
    using CLIOnlineManager::CLIOnlineManager;

    using CLIOnlineManager::_clientIniUrl;
    using CLIOnlineManager::_takeUserActivity;
    using CLIOnlineManager::checkUtility;
    using CLIOnlineManager::handleUtilityOffline;
    using CLIOnlineManager::handleUtilityOnline;

    using CLIOnlineManager::m_clientIniGate;
    using CLIOnlineManager::m_cnSocket;
    using CLIOnlineManager::m_confDownload;
    using CLIOnlineManager::m_connectCalls;
    using CLIOnlineManager::m_controlPanelDownload;
    using CLIOnlineManager::m_firewallCheckTimer;
    using CLIOnlineManager::m_goOfflineTimer;
    using CLIOnlineManager::m_inactivityTimer;
    using CLIOnlineManager::m_loginSent;
    using CLIOnlineManager::m_portMappingTimer;
    using CLIOnlineManager::m_reconnectTimer;
    using CLIOnlineManager::m_refreshTimer;
    using CLIOnlineManager::m_scheduledCommands;
    using CLIOnlineManager::m_silenceTimer;
    using CLIOnlineManager::m_statsTimer;
    using CLIOnlineManager::m_uiToolDownload;
    using CLIOnlineManager::m_uninstallerDownload;
    using CLIOnlineManager::m_utilityTimer;

    // What the login does to the state: the login is out and the client counts as connected.
    void standInForLogin(CLIGlobalData& global) {
        QBSynchronizedLock lock(this);
        _standInLoggedIn(global);
    }

    // The login and its AUTH_STATUS, which also starts the silence timer.
    void standInForLoginAndAuthStatus(CLIGlobalData& global) {
        QBSynchronizedLock lock(this);
        _standInLoggedIn(global);
        m_silenceTimer.duration = SILENCE_USEC;
        m_silenceTimer.restart();
    }

private:
    void _standInLoggedIn(CLIGlobalData& global) {
        m_loginSent = true;
        global.setBool(CLIGlobalData::CONNECTED_TO_CN, true);
    }
};
