// Messages from a control-plane node as the online manager dispatches them: the login result,
// challenges, settings overrides, EULA acknowledgements, administrative commands and whatever
// else arrives. The input is the message heads separated by NUL bytes; after each one the due
// administrative command runs. Whatever arrives, the manager keeps its connection object, the
// queues it posts to stay bounded, and nothing aborts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "CLIControlPlaneConnection.h"
#include "CLIDownloadManagerFactory.h"
#include "CLIGlobalData.h"
#include "CLIOnlineManager.h"
#include "CLISharedData.h"
#include "QBData.h"
#include "QBDelete.h"
#include "QBFuzzSupport.h"
#include "QBGuards.h"
#include "QBJsonLockingData.h"
#include "QBLog.h"
#include "QBLogChannelConfig.h"

namespace {

// The manager with its message handling open to the target; the thread never runs.
class FuzzOnlineManager : public CLIOnlineManager {
public:
    using CLIOnlineManager::CLIOnlineManager;
    void handle(const QBData& message) {
        QBSynchronizedLock lock(this);
        _handleCNMessage(message);
        _sendScheduledCommands();
    }
    bool hasConnection() const { return m_cnSocket != nullptr; }
    void connect() { m_cnSocket = new CLIControlPlaneConnection("127.0.0.1:1", nullptr, nullptr); }
    void disconnect() { QBDelete(m_cnSocket); }
    size_t scheduled() const { return m_scheduledCommands.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    QBFuzz::setUp();
    QBLog::channelConfig().setFilterFromString("*,FATAL+");
    static QBJsonLockingData configuration;
    static CLIGlobalData globalData(configuration);
    static CLISharedData sharedData(".", "data.dat", configuration);
    configuration.setString("LogFilterString", "*,FATAL+");
    int draw = 0;
    FuzzOnlineManager online(sharedData, globalData, nullptr, configuration, nullptr, nullptr, nullptr, nullptr);
    online.setRandomSource([&draw] { return draw += 37; });
    online.setHostResolver([](const std::string&) { return 0u; });
    online.setModulePathSource([] { return std::string(); });
    online.connect();
    size_t messages = 0;
    for (const std::string& piece : QBFuzz::split(QBFuzz::text(data, size), '\0')) {
        QBData message;
        if (message.deserialize(piece + "\r\n\r\n", false) == 0) {
            continue;
        }
        online.handle(message);
        ++messages;
        QBFuzz::check(online.hasConnection(), "a message dropped the connection object");
        QBFuzz::check(online.scheduled() <= messages, "more commands scheduled than received");
    }
    online.disconnect();
    std::string entry;
    for (const char* queue : {CLISharedData::ONLINE_MANAGER_QUEUE, CLISharedData::DOWNLOAD_MANAGER_QUEUE,
                              CLISharedData::BRAIN_QUEUE, CLISharedData::LOCALHOST_MANAGER_QUEUE}) {
        size_t count = 0;
        while (sharedData.dequeue(queue, entry)) {
            ++count;
        }
        QBFuzz::check(count <= 2 * messages, "a message posted more than twice", queue);
    }
    return 0;
}
