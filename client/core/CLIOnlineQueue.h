// What the other threads (and the online manager itself) leave for the online manager in the
// client-wide data: the latest user activity, which the online manager reports to the control
// plane, and the install report, which waits in onlineOnlyCommandList until the online manager
// sends it. No instance; it lives below the online manager so that every floor can call it.
//
// Threads: any thread; each operation takes only the global data's lock, once. Messages go to the
// channel CLI_ONLINE_MANAGER.
#pragma once

#include <string>

class CLIGlobalData;

class CLIOnlineQueue {
public:
    // Records why the user is active: the reason in userActivity and the time (whole seconds)
    // in userActivityTime, both in one hold of the global data's lock.
    static void setUserActivity(CLIGlobalData& globalData, const std::string& reason);
    // While installCpCode is known and installTimeStampSec is not, appends a CLI_CN_INSTALL
    // message with the code to onlineOnlyCommandList unless the same message already waits
    // there; the check and the append happen in one hold of the global data's lock.
    static void queueInstallMessage(CLIGlobalData& globalData);
};
