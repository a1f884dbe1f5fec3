// A registry store of its own for each test, the desktop user pinned to one account, no login
// sessions or processes to find one by, and proxy auto-detection that asks a fake resolver.
// Values of the Internet settings are written into a chosen account's hive.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../libqb/QBTestTempDir.h"
#include "CLIRegistryManager.h"
#include "CLIServiceTestSupport.h"
#include "QBLogChannelConfig.h"
#include "QBPlatformProxyDetect.h"
#include "QBPlatformRegistryStore.h"
#include "QBPlatformSystemRoots.h"

class CLIRegistryTestFixture : public testing::Test {
protected:
    CLIRegistryTestFixture() : m_registry("QB_REGISTRY_ROOT", m_dir.path() + "/registry") {
        m_dir.write("sessions/.keep", "");
        m_dir.write("proc/.keep", "");
        qbplatform::setLoginSessionsFolder(m_dir.path() + "/sessions");
        qbplatform::setProcRoot(m_dir.path() + "/proc");
        qbplatform::setConfiguredDesktopAccount(ownAccount());
        qbplatform::setProxyDetectResolver([this](const std::string& name) {
            resolved.push_back(name);
            return wpadResolves;
        });
        CLIRegistrySetProxyCheckCount(20);
        // Info lines of the proxy code pass; everything else from Warn up.
        QBLog::channelConfig().setFilterFromString(
            "*,WARN+ ; CLI_REGISTRY_MANAGER,* ; CLI_PROXY_MANAGER,* ; KEY_EVENTS,*");
    }
    ~CLIRegistryTestFixture() override {
        QBLog::channelConfig().setFilterFromString("");
        CLIRegistrySetProxyCheckCount(0);
        qbplatform::setProxyDetectResolver({});
        qbplatform::resetSystemRoots();
    }

    // The process's own account: its hive is the service's own.
    static std::string ownAccount() { return qbplatform::RegistryStore::currentUserName(); }

    void setUserValue(const std::string& account, const std::string& path, const std::string& name,
                      const qbplatform::RegistryValue& value) {
        qbplatform::RegistryUserScope scope(account);
        ASSERT_EQ(store().setValue(qbplatform::RegistryHive::CurrentUser, path, name, value), 0) << name;
    }
    void setSetting(const std::string& name, const qbplatform::RegistryValue& value) {
        setUserValue(ownAccount(), CLI_INTERNET_SETTINGS_PATH, name, value);
    }
    void setManualProxy(const std::string& server) {
        setSetting("ProxyEnable", qbplatform::RegistryValue::dword(1));
        setSetting("ProxyServer", qbplatform::RegistryValue::string(server));
    }
    // DefaultConnectionSettings with the flags byte at offset 8.
    void setConnectionFlags(unsigned char flags, size_t size = 12) {
        std::string blob(size, '\0');
        blob[0] = 0x46;
        if (size > 8) {
            blob[8] = static_cast<char>(flags);
        }
        setUserValue(ownAccount(), CLI_INTERNET_CONNECTIONS_PATH, "DefaultConnectionSettings",
                     qbplatform::RegistryValue::binary(blob));
    }

    qbplatform::RegistryStore store() const { return qbplatform::RegistryStore(m_dir.path() + "/registry"); }

    QBTestTempDir m_dir;
    ScopedEnvironment m_registry;
    bool wpadResolves = false;
    std::vector<std::string> resolved;
};
